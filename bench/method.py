"""What the throughput benchmarks share, so that every path runs under the
same conditions and is summed up the same way: the round options, CPU
pinning, the namespaces joined directly or through a delaying, lossy
bridge, per-thread CPU of any process, and the tables (per-path medians
with their range, per-round ratios with their range, failed runs counted
apart).
"""
import os
import socket
import statistics
import subprocess
import threading
import time

from brimo_netns import NetnsPair, group_pids

# The inner MTU of every path (wireguard-go's default).
MTU = 1420
# The impaired tables: each way half of a 20 ms round trip.
NETEM_DELAY_MS = 10


def add_args(ap, seconds=20, rounds=7):
    ap.add_argument("--seconds", type=int, default=seconds, help="seconds measured per run")
    ap.add_argument("--omit", type=int, default=2, help="seconds left out at the start of each run (iperf3 -O)")
    ap.add_argument("--rounds", type=int, default=rounds)
    ap.add_argument("--cpus", default="4-7",
                    help="cores to pin to: the first half takes the client side, the second the server side")


def parse_cpus(text):
    cpus = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus += range(int(lo), int(hi or lo) + 1)
    if len(cpus) < 2 or len(set(cpus)) != len(cpus):
        raise SystemExit("--cpus needs at least two distinct cores, e.g. 4-7")
    half = len(cpus) // 2
    return cpus[:half], cpus[half:]


def cpu_list(cpus):
    return ",".join(str(c) for c in cpus)


def pinned(cmd, cpus):
    """cmd run on the given cores only (what it starts inherits them)."""
    return "taskset -c %s %s" % (cpu_list(cpus), cmd)


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def sh(cmd, check=True):
    r = subprocess.run(cmd, shell=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s" % (cmd, r.stdout))
    return r


class Pair(NetnsPair):
    """The client and server namespaces. Plain: one veth pair between them.
    Impaired (impair=(bench_impair, loss %, cores)): two veth pairs through a
    middle namespace where bench_impair bridges them, each frame delayed by
    half the round trip each way and lost with the given chance (the kernel
    here has no tc netem); the veth ends leave segmentation and checksums
    to nobody, so that single packets are lost, as on a real path."""

    def __init__(self, tag, cli_ip, srv_ip, impair=None):
        super().__init__(tag, cli_ip, srv_ip)
        pid = os.getpid()
        self.mid, self.ma, self.mb = "brimo-%sm-%d" % (tag, pid), "m%sa%d" % (tag, pid % 100000), \
            "m%sb%d" % (tag, pid % 100000)
        self.impair, self.bridge = impair, None

    def build(self, cli_cmds=(), srv_cmds=()):
        if not self.impair:
            return super().build(cli_cmds, srv_cmds)
        binary, loss, cpus = self.impair
        self.made = True
        sh("ip netns add %s && ip netns add %s && ip netns add %s" % (self.cli, self.srv, self.mid))
        sh("ip link add %s netns %s type veth peer name %s netns %s" % (self.vc, self.cli, self.ma, self.mid))
        sh("ip link add %s netns %s type veth peer name %s netns %s" % (self.mb, self.mid, self.vs, self.srv))
        for dev in (self.ma, self.mb):
            sh("ip netns exec %s ip link set %s up" % (self.mid, dev))
        for ns, dev, ip, extra in ((self.cli, self.vc, self.cli_ip, cli_cmds), (self.srv, self.vs, self.srv_ip, srv_cmds)):
            for c in ["ip link set lo up", "ip addr add %s/24 dev %s" % (ip, dev), "ip link set %s up" % dev,
                      "ethtool -K %s tso off gso off tx off >/dev/null" % dev] + list(extra):
                sh("ip netns exec %s %s" % (ns, c))
        self.bridge = subprocess.Popen(pinned("ip netns exec %s %s %s %s %d %s" % (
            self.mid, binary, self.ma, self.mb, NETEM_DELAY_MS, loss), cpus), shell=True, stdout=subprocess.PIPE,
            text=True, start_new_session=True)
        if self.bridge.stdout.readline().strip() != "ready":
            raise RuntimeError("bench_impair did not start")

    def destroy(self):
        """Ends the bridge (its counts: frames passed, lost, over the bound) and the namespaces."""
        out = ""
        if self.bridge:
            os.killpg(self.bridge.pid, 15)
            out = self.bridge.communicate(timeout=10)[0].strip()
            self.bridge = None
        if self.made and self.impair:
            sh("ip netns del %s" % self.mid, check=False)
        super().destroy()
        return out


def congestion_control():
    """The TCP congestion control of this process's namespace (what every stream here uses)."""
    with open("/proc/sys/net/ipv4/tcp_congestion_control") as f:
        return f.read().strip()


def rtt_text(ip, port=9):
    """The round trip the path has now: TCP connects to a closed port (the refusal is one round trip)."""
    times = []
    for _ in range(5):
        t0 = time.time()
        try:
            socket.create_connection((ip, port), timeout=5).close()
        except ConnectionRefusedError:
            pass
        except OSError:
            continue
        times.append((time.time() - t0) * 1000)
    return "round trip %.1f ms (median of %d TCP connects refused)" % (statistics.median(times), len(times)) if times \
        else "round trip unknown (no connect)"


def offload_text(dev, ns=None):
    """A device's segmentation and checksum offloads as ethtool reports them."""
    keys = ("tx-checksumming", "tcp-segmentation-offload", "generic-segmentation-offload",
            "generic-receive-offload")
    cmd = "ethtool -k %s" % dev
    out = sh(("ip netns exec %s " % ns if ns else "") + cmd, check=False).stdout
    got = {}
    for line in out.splitlines():
        k, _, v = line.partition(":")
        if k.strip() in keys:
            got[k.strip()] = v.split()[0] if v.split() else "?"
    short = {"tx-checksumming": "tx-csum", "tcp-segmentation-offload": "tso",
             "generic-segmentation-offload": "gso", "generic-receive-offload": "gro"}
    return " ".join("%s %s" % (short[k], got.get(k, "?")) for k in keys)


def dev_bytes(dev):
    """Bytes received + sent by a device of this process's namespace
    (/proc/net/dev follows the namespace, /sys not)."""
    with open("/proc/self/net/dev") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name.strip() == dev:
                v = rest.split()
                return int(v[0]) + int(v[8])
    return 0


def thread_ticks(pid):
    """CPU ticks of each thread of a process: {tid: (name, ticks)}."""
    out = {}
    base = "/proc/%d/task" % pid
    try:
        tids = os.listdir(base)
    except OSError:
        return out
    for tid in tids:
        try:
            with open("%s/%s/stat" % (base, tid)) as f:
                st = f.read()
        except OSError:
            continue
        name = st[st.index("(") + 1:st.rindex(")")]
        rest = st[st.rindex(")") + 2:].split()
        out[(pid, tid)] = (name, int(rest[11]) + int(rest[12]))
    return out


class ThreadCpu:
    """Samples the threads of some processes while a run goes (threads that
    end keep their last figure) and sums CPU per thread name."""

    def __init__(self, pids=(), pgids=()):
        self.pids, self.pgids = list(pids), list(pgids)
        self.first = self.sample()
        self.last = dict(self.first)
        self.t0 = time.time()
        self.stop = threading.Event()
        self.th = threading.Thread(target=self.loop, daemon=True)
        self.th.start()

    def sample(self):
        out = {}
        for pid in self.pids + [p for g in self.pgids for p in group_pids(g)]:
            out.update(thread_ticks(pid))
        return out

    def loop(self):
        while not self.stop.wait(0.2):
            self.last.update(self.sample())

    def text(self, packets):
        """'name=CPU% us/pkt' per thread name (xN: N threads of that name)."""
        self.stop.set()
        self.th.join()
        self.last.update(self.sample())
        secs = max(time.time() - self.t0, 1e-3)
        hz = os.sysconf("SC_CLK_TCK")
        by = {}
        for key, (name, ticks) in self.last.items():
            d = ticks - self.first.get(key, (name, 0))[1]
            if d <= 0:
                continue
            e = by.setdefault(name, [0, 0])
            e[0] += d
            e[1] += 1
        parts = []
        for name, (d, n) in sorted(by.items(), key=lambda kv: -kv[1][0]):
            pct = 100.0 * d / hz / secs
            if pct < 1:
                continue
            us = d / hz * 1e6 / packets if packets else 0
            parts.append("%s%s=%.0f%% %.2fus/pkt" % (name, "x%d" % n if n > 1 else "", pct, us))
        return " ".join(parts) or "-"


def rotated(paths, r):
    """The round's order: each round starts one path later."""
    k = r % len(paths) if paths else 0
    return paths[k:] + paths[:k]


class Table:
    """The runs of one table: {path: {way: [value or None per round]}}."""

    def __init__(self, title, ways=("up", "down")):
        self.title, self.ways = title, ways
        self.runs = {}

    def add(self, path, way, rnd, value):
        """value None (or <= 0) is a failed run: kept out of every figure, counted."""
        per = self.runs.setdefault(path, {}).setdefault(way, {})
        per[rnd] = value if value and value > 0 else None

    def values(self, path, way):
        return [v for v in self.runs.get(path, {}).get(way, {}).values() if v is not None]

    def failed(self, path):
        return sum(1 for w in self.runs.get(path, {}).values() for v in w.values() if v is None)

    def ratios(self, ours, ref, way):
        """ours / ref of each round where both ran."""
        a, b = self.runs.get(ours, {}).get(way, {}), self.runs.get(ref, {}).get(way, {})
        return [a[r] / b[r] for r in a if a[r] is not None and b.get(r)]

    def print(self, unit="Mbit/s", ratios=(), targets=None):
        """ratios: [(ours, ref)]; targets: {(ours, ref): minimum, both ways}."""
        print("\n== %s ==" % self.title)
        for path, ways in self.runs.items():
            cells = []
            for w in self.ways:
                v = self.values(path, w)
                cells.append("%s %s" % (w, "%8.1f (%.0f-%.0f)" % (statistics.median(v), min(v), max(v)) if v
                                        else "       - (no run)"))
            print("%-17s %s %s, %d rounds, failed runs %d" % (path, "  ".join(cells), unit,
                                                            max(len(x) for x in ways.values()), self.failed(path)))
        for ours, ref in ratios:
            cells = []
            for w in self.ways:
                r = self.ratios(ours, ref, w)
                cells.append("%s %s" % (w, "%.2f (min %.2f max %.2f, %d rounds)" % (statistics.median(r), min(r),
                                                                                   max(r), len(r)) if r else "-"))
            t = (targets or {}).get((ours, ref))
            print("ratio %-9s / %-17s %s%s" % (ours, ref, "  ".join(cells),
                                              " (target >= %.1f)" % t if t is not None else ""))
