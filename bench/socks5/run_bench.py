"""Throughput of the SOCKS5 mode, between two network namespaces:
sender in the client namespace -> TUN -> brimocore (user-space stack, flow
handler) -> dante -> sink in the server namespace.

Both directions: upload (the client sends to a sink) and download (the
client reads from a source). Printed beside references measured in the
same run, rounds alternating: the same client over the plain veth pair,
and the same client through the same dante directly with CONNECT (the
proxy's own ceiling; target: the SOCKS5 mode at 0.5x of it or more, each
way). Then 100 concurrent streams through the mode, and the core's peak
RSS (target < 32 MB). Beside each mode run: CPU share of each core thread
and its microseconds per data packet through the TUN device. Needs root,
danted.

  sudo /usr/bin/python3 bench/socks5/run_bench.py [--build build] [--seconds 5] [--rounds 3]
"""
import argparse
import asyncio
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SRC, "testing", "peers", "control-client"))
sys.path.insert(0, os.path.join(SRC, "testing", "gtest", "py"))
from brimo_netns import NetnsPair, as_app, enter_netns, sh  # noqa: E402

PID = os.getpid()
CLI_IP, SRV_IP, TARGET = "10.203.0.2", "10.203.0.1", "198.51.100.10"
NET = NetnsPair("b5", CLI_IP, SRV_IP)
CLI, SRV, VC = NET.cli, NET.srv, NET.vc
TUN = "tb5%d" % (PID % 100000)
USER, PASS = "brb5%d" % (PID % 10000), "Pw-%d" % PID


def vm_hwm_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def thread_ticks(pid):
    """{tid: (name, utime+stime ticks)} of a process's threads."""
    out = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out
    for t in tids:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, t)) as f:
                s = f.read()
        except OSError:
            continue
        rest = s[s.rfind(")") + 2:].split()
        out[int(t)] = (s[s.find("(") + 1:s.rfind(")")], int(rest[11]) + int(rest[12]))
    return out


def dev_packets(dev):
    """(rx, tx) bytes of a device of this namespace in 1500-byte packets (the
    host hands the core super-packets upward); rx: what the core wrote."""
    with open("/proc/net/dev") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name.strip() == dev:
                v = rest.split()
                return int(v[0]) // 1500, int(v[8]) // 1500
    return 0, 0


class ThreadCpu:
    """Samples the core's threads while a run goes (relay threads come and
    go: each keeps its last figure) and prints CPU %% and us per packet."""

    def __init__(self, pid):
        self.pid, self.stop = pid, threading.Event()
        self.first = thread_ticks(pid)
        self.last = dict(self.first)
        self.pk0, self.t0 = dev_packets(TUN), time.time()
        self.th = threading.Thread(target=self.loop, daemon=True)
        self.th.start()

    def loop(self):
        while not self.stop.wait(0.1):
            self.last.update(thread_ticks(self.pid))

    def report(self, down):
        self.stop.set()
        self.th.join()
        self.last.update(thread_ticks(self.pid))
        secs = time.time() - self.t0
        pk1 = dev_packets(TUN)
        pkts = (pk1[0] - self.pk0[0]) if down else (pk1[1] - self.pk0[1])
        hz = os.sysconf("SC_CLK_TCK")
        by = {}
        for tid, (name, t) in self.last.items():
            d = t - self.first.get(tid, (name, 0))[1]
            if d <= 0:
                continue
            e = by.setdefault(name, [0, 0])
            e[0] += d
            e[1] += 1
        parts = []
        for name, (d, n) in sorted(by.items(), key=lambda x: -x[1][0]):
            pct = 100.0 * d / hz / secs
            if pct < 0.5:
                continue
            us = d / hz * 1e6 / pkts if pkts else 0
            parts.append("%s%s=%.0f%% %.2fus/pkt" % (name, "x%d" % n if n > 1 else "", pct, us))
        return "%d data packets of 1500 bytes; %s" % (pkts, " ".join(parts))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(SRC, "build"))
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("needs root")
        return 1
    blast = os.path.join(args.build, "bench", "socks5", "socks5_blast")
    os.environ["BRIMO_BUILD_DIR"] = args.build
    from control_client import Core, encrypt_frame
    import websockets

    tmp = tempfile.mkdtemp(prefix="brimo-b5-")
    os.chmod(tmp, 0o755)
    procs = []
    try:
        sh("useradd -M -N -s /usr/sbin/nologin %s && echo '%s:%s' | chpasswd" % (USER, USER, PASS))
        NET.build(cli_cmds=["ip tuntap add dev %s mode tun" % TUN, "ip addr add 10.88.0.2/30 dev %s" % TUN,
                            "ip link set %s up" % TUN, "ip route add 198.51.100.0/24 dev %s" % TUN,
                            "ip rule add uidrange 0-0 lookup 100 pref 100",
                            "ip route add 198.51.100.0/24 via %s dev %s table 100" % (SRV_IP, VC)],
                  srv_cmds=["ip addr add %s/32 dev lo" % TARGET])
        conf = os.path.join(tmp, "danted.conf")
        with open(conf, "w") as f:
            f.write("logoutput: stderr\ninternal: %s port = 1080\nexternal: %s\nclientmethod: none\n"
                    "socksmethod: username\nuser.privileged: root\nuser.unprivileged: nobody\n"
                    "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\nsocks pass {\n from: 0.0.0.0/0 to: 0.0.0.0/0\n"
                    " command: connect\n}\n" % (SRV_IP, SRV_IP))
        procs.append(subprocess.Popen("ip netns exec %s /usr/sbin/danted -f %s -p %s/d.pid" % (SRV, conf, tmp),
                                      shell=True, stderr=subprocess.DEVNULL, start_new_session=True))
        sink = subprocess.Popen("ip netns exec %s %s sink 0.0.0.0 5001" % (SRV, blast), shell=True,
                                stdout=subprocess.PIPE, text=True, start_new_session=True)
        procs.append(sink)
        sink.stdout.readline()
        source = subprocess.Popen("ip netns exec %s %s source 0.0.0.0 5002" % (SRV, blast), shell=True,
                                  stdout=subprocess.PIPE, text=True, start_new_session=True)
        procs.append(source)
        source.stdout.readline()
        time.sleep(0.5)
        enter_netns(CLI)
        home = tempfile.mkdtemp(dir=tmp)
        os.environ.update({"BRIMO_HOST_STATE": os.path.join(home, "host.json"), "BRIMO_TAP_LINUX_TUN": TUN,
                           "BRIMO_NET_JOURNAL": os.path.join(home, "j.json"), "BRIMO_LEDGER": os.path.join(home, "l.json"),
                           "BRIMO_SOCKS5_NET_JOURNAL": os.path.join(home, "j5.json")})
        core = Core(args=("-logLevel", "WARN"), home=home).wait_ready()

        async def start():
            async with websockets.connect("ws://127.0.0.1:%d/" % core.port, compression=None,
                                          ping_interval=None) as ws:
                req = {"Endpoint": "socks5://%s:%s@%s:1080" % (USER, PASS, SRV_IP), "rules": {"def": 9999},
                       "dnsve": []}
                await ws.send(encrypt_frame({"event": "start", "data": req}))
                import json
                while True:
                    ev = json.loads(await asyncio.wait_for(ws.recv(), 30))
                    if ev["event"] == "allocated":
                        return
                    if ev["event"] in ("error", "stoped"):
                        raise RuntimeError(ev)
        asyncio.run(start())

        def run(cmd, app=False):
            r = as_app(cmd) if app else sh(cmd, check=False)
            if r.returncode != 0:
                raise RuntimeError("%s: %s" % (cmd, r.stdout))
            try:
                return float(r.stdout.strip().splitlines()[-1])
            except (ValueError, IndexError):
                raise RuntimeError("%s: %s" % (cmd, r.stdout))

        s = args.seconds
        print("load average at start: %s" % " ".join(open("/proc/loadavg").read().split()[:3]), flush=True)
        res = {}
        for i in range(args.rounds):
            for way, verb, port in (("up", "send", 5001), ("down", "recv", 5002)):
                r = res.setdefault(way, ([], [], []))
                r[0].append(run("%s %s %s:%d %d 1" % (blast, verb, SRV_IP, port, s)))
                r[1].append(run("%s %s %s:%d %d 1 %s:1080 %s %s" % (blast, verb, TARGET, port, s, SRV_IP, USER, PASS)))
                cpu = ThreadCpu(core.proc.pid)
                r[2].append(run("%s %s %s:%d %d 1" % (blast, verb, TARGET, port, s), app=True))
                usage = cpu.report(way == "down")
                print("round %d %-4s: veth %.0f  dante direct %.0f  socks5 mode %.0f Mbit/s"
                      % (i + 1, way, r[0][-1], r[1][-1], r[2][-1]), flush=True)
                print("  core threads (mode): %s" % usage, flush=True)
        def many(verb, port):
            try:
                return "%.0f Mbit/s" % run("%s %s %s:%d %d 100" % (blast, verb, TARGET, port, s), app=True)
            except RuntimeError as e:  # reported, not fatal: the single-stream figures stand
                lines = str(e).strip().splitlines()
                errs = [l for l in lines if l.startswith(("recv:", "send:", "dial:", "socks:"))]
                return "failed (%s; %d stream errors%s)" % (lines[-1][:40], len(errs),
                                                            ", first: " + errs[0][:60] if errs else "")
        many_up, many_down = many("send", 5001), many("recv", 5002)
        hwm = vm_hwm_kb(core.proc.pid) / 1024.0
        print("load average at end: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
        for way in ("up", "down"):
            v, c, m = (statistics.median(x) for x in res[way])
            print("1 stream %-4s: socks5 mode %.0f Mbit/s, dante direct %.0f, veth %.0f" % (way, m, c, v))
            print("ratio %-4s socks5 mode / dante direct: %.2f (target >= 0.5)" % (way, m / c))
            print("ratio %-4s socks5 mode / veth: %.2f" % (way, m / v))
        print("100 streams through the mode: up %s, down %s" % (many_up, many_down))
        # The < 32 MB target is for 1,000 open flows (bench_tun); this peak
        # includes the 100 bulk streams' buffers.
        print("core peak RSS, 100 bulk streams included: %.1f MB" % hwm)
        core.close()
        return 0
    finally:
        for p in procs:
            try:
                os.killpg(p.pid, 15)
            except ProcessLookupError:
                pass
            p.wait(10)
        NET.destroy()
        sh("userdel %s" % USER, check=False)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
