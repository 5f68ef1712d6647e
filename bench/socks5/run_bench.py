"""Throughput of the SOCKS5 mode, between two network namespaces:
sender in the client namespace -> TUN -> brimocore (user-space stack, flow
handler) -> dante -> sink in the server namespace.

Both directions: upload (the client sends to a sink) and download (the
client reads from a source), every rate counted where the bytes arrive
(the sink counts an upload and sends its count back). Beside it, in the
same rounds: the same client over the plain veth pair, and the same client
through the same dante directly with CONNECT (the proxy's own ceiling;
target: the SOCKS5 mode at 0.8x of it or more, each way).

The same conditions for every path, printed with the figures: MTU 1420 on
the mode's TUN and on the veth, the client side (core, clients) pinned to
the first half of --cpus and the server side (dante, sink, source) to the
second half. The tables: headline (TUN offloads off: BRIMO_TAP_LINUX_TUN_OFFLOAD=0),
offload (the Linux TUN offloads, which the Windows adapter lacks), netem-0.1
and netem-1 (20 ms round trip, 0.1 % / 1 % loss each way: the veth pair through
a delaying, lossy bridge, bench/netpath; this kernel has no tc netem). Each
table runs in namespaces, devices, dante and a core of its own.
Each round runs every path, the order rotated by one each round; ratios
per round with their minimum and maximum; a failed run is left out and
counted (one of the mode's failing makes the bench exit 1). Beside each
run: CPU share of each core and dante thread and its microseconds per
MTU-size packet. After the headline rounds: 100 bulk streams each way,
then the core process's VmRSS and VmHWM and the namespace's
/proc/net/sockstat with --flows streams open and idle, then with as many
each moving data. Needs root, danted, ethtool.

  sudo /usr/bin/python3 bench/socks5/run_bench.py [--build build] [--seconds 20] [--omit 2] [--rounds 7]
      [--cpus 4-7] [--tables headline,offload,netem-0.1,netem-1] [--flows 1000]
"""
import argparse
import asyncio
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SRC, "testing", "peers", "control-client"))
sys.path.insert(0, os.path.join(SRC, "testing", "gtest", "py"))
sys.path.insert(0, os.path.join(SRC, "bench"))
import method  # noqa: E402
from brimo_netns import as_app, enter_netns, sh  # noqa: E402
from method import MTU, ThreadCpu, dev_bytes, loadavg, pinned  # noqa: E402

PID = os.getpid()
CLI_IP, SRV_IP, TARGET = "10.203.0.2", "10.203.0.1", "198.51.100.10"
TUN = "tb5%d" % (PID % 100000)
USER, PASS = "brb5%d" % (PID % 10000), "Pw-%d" % PID
MODE = "socks5 mode"
# The core's memory budgets for flows that move data (core/lwip/netstack_tcp.h kWndStart,
# core/cmd/socks5tun/service.cpp kWriteQueue and kReadBuf).
STACK_WND_START, ADAPTER_QUEUE, ADAPTER_BUF = 64 * 1024, 4096, 1504
TABLES = {
    "headline": ("headline: TUN offloads off (BRIMO_TAP_LINUX_TUN_OFFLOAD=0), no delay or loss", "0", None),
    "offload": ("Linux TUN offloads, not available to the Windows adapter: the mode's TUN with TSO and checksum "
                "offload, no delay or loss", "1", None),
    "netem-0.1": ("20 ms round trip, 0.1 % loss each way (both ways through a delaying, lossy bridge), TUN offloads "
                  "off", "0", "0.1"),
    "netem-1": ("20 ms round trip, 1 % loss each way (both ways through a delaying, lossy bridge), TUN offloads off",
                "0", "1"),
}


def status_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def sockstat():
    """TCP sockets and their memory in this namespace (pages, as the kernel counts)."""
    with open("/proc/self/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                v = line.split()[1:]
                d = dict(zip(v[::2], v[1::2]))
                mem = int(d.get("mem", 0)) * os.sysconf("SC_PAGE_SIZE") / 1048576
                return "TCP inuse %s, orphan %s, tw %s, mem %.1f MB" % (d.get("inuse"), d.get("orphan"),
                                                                        d.get("tw"), mem)
    return "?"


def start_core(home, offload, level):
    from control_client import Core, encrypt_frame
    import websockets
    os.environ.update({"BRIMO_HOST_STATE": os.path.join(home, "host.json"), "BRIMO_TAP_LINUX_TUN": TUN,
                       "BRIMO_TAP_LINUX_TUN_OFFLOAD": offload,
                       "BRIMO_NET_JOURNAL": os.path.join(home, "j.json"), "BRIMO_LEDGER": os.path.join(home, "l.json"),
                       "BRIMO_SOCKS5_NET_JOURNAL": os.path.join(home, "j5.json")})
    core = Core(args=("-logLevel", level), home=home).wait_ready()

    async def start():
        async with websockets.connect("ws://127.0.0.1:%d/" % core.port, compression=None, ping_interval=None) as ws:
            req = {"Endpoint": "socks5://%s:%s@%s:1080" % (USER, PASS, SRV_IP), "rules": {"def": 9999},
                   "dnsve": []}
            await ws.send(encrypt_frame({"event": "start", "data": req}))
            while True:
                ev = json.loads(await asyncio.wait_for(ws.recv(), 30))
                if ev["event"] == "allocated":
                    return
                if ev["event"] in ("error", "stoped"):
                    raise RuntimeError(ev)
    try:
        asyncio.run(start())
    except BaseException:
        core.close()
        raise
    return core


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(SRC, "build"))
    method.add_args(ap)
    ap.add_argument("--tables", default=",".join(TABLES), help="comma-separated: " + ", ".join(TABLES))
    ap.add_argument("--flows", type=int, default=1000, help="streams open for the memory figures")
    ap.add_argument("--keep", default="", help="a directory for each table's core and dante logs (default: a new "
                    "one under /tmp, kept only when a part failed)")
    ap.add_argument("--log-level", default="WARN", help="the core's -logLevel")
    args = ap.parse_args()
    tables = [t for t in args.tables.split(",") if t]
    if [t for t in tables if t not in TABLES] or args.rounds < 0 or args.seconds < 1 or args.omit < 0 or \
            not 0 < args.flows <= 10000:
        print("unknown table (%s); rounds must not be negative (0: only the parts after them), seconds positive, flows 1-10000" % ", ".join(TABLES))
        return 2
    missing = [p for p in ("/usr/sbin/danted", "ethtool", "taskset") if not shutil.which(p)]
    if os.geteuid() != 0 or missing:
        print("needs root and %s" % ", ".join(missing or ["danted"]))
        return 1
    cli_cpus, srv_cpus = method.parse_cpus(args.cpus)
    os.sched_setaffinity(0, cli_cpus)  # the core and the clients this process starts
    # The flows for the memory figures: one descriptor each in the core, the clients and dante.
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))
    os.environ["BRIMO_BUILD_DIR"] = args.build
    st = {"done": [], "mode_failed": 0}
    print("load average at start: %s" % loadavg(), flush=True)
    print("pinned: client side (core, clients) on cores %s, server side (dante, sink, source, the impaired "
          "link's bridge) on cores %s" % (method.cpu_list(cli_cpus), method.cpu_list(srv_cpus)))
    print("every run: one stream, %d s counted at the receiving end after %d s left out; %d rounds, order "
          "rotated each round" % (args.seconds, args.omit, args.rounds), flush=True)
    # Debian's default password hash (yescrypt) costs dante about 0.1 s of CPU per connection, one at a
    # time: a thousand streams would measure the proxy's password checks.
    print("dante checks the bench user's password against a SHA-512 hash of 1,000 rounds (the same for "
          "every path through it)", flush=True)
    sh("useradd -M -N -s /usr/sbin/nologin %s && echo '%s:%s' | chpasswd -c SHA512 -s 1000" % (USER, USER, PASS))
    try:
        for key in tables:
            run_table(args, key, cli_cpus, srv_cpus, st)
    finally:
        sh("userdel %s" % USER, check=False)
    print("\nload average at end: %s" % loadavg())
    for key, table in st["done"]:
        print_table(key, table)
    if st["mode_failed"]:
        print("%d runs of the socks5 mode failed" % st["mode_failed"])
    return 1 if st["mode_failed"] else 0


def print_table(key, table):
    table.print(ratios=[(MODE, "dante direct"), (MODE, "veth")],
                targets={(MODE, "dante direct"): 0.8} if key == "headline" else None)


def run_table(args, key, cli_cpus, srv_cpus, st):
    """One table in namespaces, devices, dante and a core of its own."""
    title, offload, loss = TABLES[key]
    blast = os.path.join(args.build, "bench", "socks5", "socks5_blast")
    impair = (os.path.join(args.build, "bench", "netpath", "bench_impair"), loss, srv_cpus) if loss else None
    net = method.Pair("b5", CLI_IP, SRV_IP, impair)
    cli, srv, vc = net.cli, net.srv, net.vc
    print("\n-- %s (load %s)" % (title, loadavg()), flush=True)
    tmp = tempfile.mkdtemp(prefix="brimo-b5-")
    os.chmod(tmp, 0o755)
    procs = []
    core = None
    failed_part = False
    table = method.Table(title)
    try:
        net.build(cli_cmds=["ip link set %s mtu %d" % (vc, MTU), "ip tuntap add dev %s mode tun" % TUN,
                            "ip addr add 10.88.0.2/30 dev %s" % TUN, "ip link set %s mtu %d up" % (TUN, MTU),
                            "ip route add 198.51.100.0/24 dev %s" % TUN,
                            "ip rule add uidrange 0-0 lookup 100 pref 100",
                            "ip route add 198.51.100.0/24 via %s dev %s table 100" % (SRV_IP, vc)],
                  srv_cmds=["ip link set %s mtu %d" % (net.vs, MTU), "ip addr add %s/32 dev lo" % TARGET])
        conf = os.path.join(tmp, "danted.conf")
        with open(conf, "w") as f:
            f.write("logoutput: stderr\ninternal: %s port = 1080\nexternal: %s\nclientmethod: none\n"
                    "socksmethod: username\nuser.privileged: root\nuser.unprivileged: nobody\n"
                    "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\nsocks pass {\n from: 0.0.0.0/0 to: 0.0.0.0/0\n"
                    " command: connect\n}\n" % (SRV_IP, SRV_IP))
        dante_log = open(os.path.join(tmp, "danted.log"), "wb")
        dante = subprocess.Popen(pinned("ip netns exec %s /usr/sbin/danted -f %s -p %s/d.pid" % (srv, conf, tmp),
                                        srv_cpus), shell=True, stderr=dante_log, start_new_session=True)
        dante_log.close()
        procs.append(dante)
        for verb, port in (("sink", 5001), ("source", 5002)):
            p = subprocess.Popen(pinned("ip netns exec %s %s %s 0.0.0.0 %d" % (srv, blast, verb, port), srv_cpus),
                                 shell=True, stdout=subprocess.PIPE, text=True, start_new_session=True)
            procs.append(p)
            p.stdout.readline()
        time.sleep(0.5)
        enter_netns(cli)
        print("veth %s: mtu %d, %s; TCP congestion control %s" % (vc, MTU, method.offload_text(vc),
                                                                  method.congestion_control()), flush=True)
        if loss:
            print("impaired link, %s" % method.rtt_text(SRV_IP), flush=True)

        def run(cmd, app=False):
            r = as_app(cmd) if app else sh(cmd, check=False)
            if r.returncode != 0:
                raise RuntimeError("%s: %s" % (cmd, r.stdout.strip()[-300:]))
            try:
                return float(r.stdout.strip().splitlines()[-1])
            except (ValueError, IndexError):
                raise RuntimeError("%s: %s" % (cmd, r.stdout.strip()[-300:]))

        s, o = args.seconds, args.omit
        dante_pgid = dante.pid
        paths = {
            "veth": lambda verb, port: ("%s %s %s:%d %d 1 %d" % (blast, verb, SRV_IP, port, s, o), False, vc, []),
            "dante direct": lambda verb, port: ("%s %s %s:%d %d 1 %d %s:1080 %s %s" % (
                blast, verb, TARGET, port, s, o, SRV_IP, USER, PASS), False, vc, [dante_pgid]),
            MODE: lambda verb, port: ("%s %s %s:%d %d 1 %d" % (blast, verb, TARGET, port, s, o), True, TUN,
                                      [dante_pgid]),
        }
        home = tempfile.mkdtemp(dir=tmp)
        core = start_core(home, offload, args.log_level)
        print("the mode's TUN %s: mtu %d, %s" % (TUN, MTU, method.offload_text(TUN)), flush=True)
        for r in range(args.rounds):
            for name in method.rotated(list(paths), r):
                for way, verb, port in (("up", "send", 5001), ("down", "recv", 5002)):
                    cmd, app, dev, srv_pgids = paths[name](verb, port)
                    b0 = dev_bytes(dev)
                    cpu = ThreadCpu([core.proc.pid] if app else [])
                    dcpu = ThreadCpu((), srv_pgids)
                    try:
                        mbps, err = run(cmd, app), ""
                    except RuntimeError as e:
                        mbps, err = None, str(e)
                    packets = (dev_bytes(dev) - b0) // MTU
                    table.add(name, way, r, mbps)
                    if name == MODE and not mbps:
                        st["mode_failed"] += 1
                    print("  round %d %-12s %-4s %s; %d packets of %d B; core CPU: %s; dante CPU: %s (load %s)"
                          % (r + 1, name, way, "%7.1f Mbit/s" % mbps if mbps else "FAILED " + err, packets, MTU,
                             cpu.text(packets) if app else "-", dcpu.text(packets) if srv_pgids else "-",
                             loadavg()), flush=True)
        st["done"].append((key, table))
        print_table(key, table)
        if key == "headline" and not memory(core, blast, args.flows, s, o, run, srv,
                                             os.path.join(args.keep, key) if args.keep else ""):
            failed_part = True
    finally:
        if core:
            time.sleep(3.5)  # the core writes its log out every 3 s
            core.close()
        for p in procs:
            try:
                os.killpg(p.pid, 15)
            except ProcessLookupError:
                pass
            p.wait(10)
        counts = net.destroy()
        if counts:
            print("impaired link: %s" % counts, flush=True)
        failed_part = failed_part or table.failed(MODE) > 0
        keep_logs(args, key, tmp, core, failed_part)
        shutil.rmtree(tmp, ignore_errors=True)


def keep_logs(args, key, tmp, core, failed):
    """The core's and dante's logs of a table, kept with --keep or when one of its parts failed."""
    if not args.keep and not failed:
        return
    dest = os.path.join(args.keep or tempfile.mkdtemp(prefix="brimo-b5-logs-"), key)
    os.makedirs(dest, exist_ok=True)
    if core:
        logs = os.path.join(core.home, ".brimovpnlog")
        for name in os.listdir(logs) if os.path.isdir(logs) else ():
            shutil.copy(os.path.join(logs, name), dest)
        shutil.copy(core.stderr_path, os.path.join(dest, "core-stderr.txt"))
    if os.path.exists(os.path.join(tmp, "danted.log")):
        shutil.copy(os.path.join(tmp, "danted.log"), dest)
    print("%s: the core's and dante's logs are in %s" % (key, dest), flush=True)


def tcp_inuse():
    with open("/proc/self/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                v = line.split()[1:]
                return int(dict(zip(v[::2], v[1::2])).get("inuse", 0))
    return 0


def proxy_relays():
    """The core's connections to dante (this namespace's sockets to port 1080)."""
    r = sh("ss -Htn state connected exclude time-wait '( dport = :1080 )'", check=False)
    return len([l for l in r.stdout.splitlines() if l.strip()])


def relayed(srv, port):
    """Streams the sink in the server namespace has open (each one relayed all the way)."""
    r = sh("ip netns exec %s ss -Htn state established '( sport = :%d )'" % (srv, port), check=False)
    return len([l for l in r.stdout.splitlines() if l.strip()])


def memory(core, blast, flows, s, o, run, srv, keep):
    """100 bulk streams each way, then the core process's memory with many flows open: idle, then each
    moving data (the bulk streams first, so that their figure does not follow a thousand flows)."""
    pid = core.proc.pid

    ok = [True]

    def many(verb, port):
        try:
            return "%.0f Mbit/s" % run("%s %s %s:%d %d 100 %d" % (blast, verb, TARGET, port, s, o), app=True)
        except RuntimeError as e:  # reported, not fatal: the single-stream figures stand
            ok[0] = False
            lines = str(e).strip().splitlines()
            errs = [l for l in lines if l.startswith(("recv:", "send:", "dial:", "socks:"))]
            idle = [l[l.index("streams:") + 9:] for l in lines if "streams:" in l]
            return "failed (%s%d stream errors%s)" % (idle[0] + "; " if idle else "", len(errs),
                                                      ", first: " + errs[0][:60] if errs else "")

    print("\n100 streams through the mode: up %s, down %s; core VmHWM %.1f MB" % (
        many("send", 5001), many("recv", 5002), status_kb(pid, "VmHWM") / 1024), flush=True)
    # The core's relays of those streams end first (a host's lost reset is found by the stack's probes):
    # one still open holds its data, and the memory figures would count it.
    t0, end = time.time(), time.time() + 90
    while proxy_relays() > 0 and time.time() < end:
        time.sleep(0.5)
    print("the bulk streams' relays ended after %.0f s (%d to the proxy left, %d sockets in all)" % (
        time.time() - t0, proxy_relays(), tcp_inuse()))
    before = status_kb(pid, "VmRSS") / 1024
    print("core memory (the core process, pid %d) before the flows: VmRSS %.1f MB, VmHWM %.1f MB; %s"
          % (pid, before, status_kb(pid, "VmHWM") / 1024, sockstat()), flush=True)
    hold = subprocess.Popen("setpriv --reuid=65534 --regid=65534 --clear-groups %s hold %s:5001 %d"
                            % (blast, TARGET, flows), shell=True, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    line = hold.stdout.readline().strip()
    # Idle once every stream reached the sink through the proxy (bounded: a stream that never does is
    # printed as missing).
    end = time.time() + 60
    while relayed(srv, 5001) < flows and time.time() < end and hold.poll() is None:
        time.sleep(0.2)
    line += ", %d at the sink" % relayed(srv, 5001)
    time.sleep(1)  # the last data handed on
    print("%d flows idle (%s): core VmRSS %.1f MB, VmHWM %.1f MB (target < 32 MB); %s"
          % (flows, line or "the client failed to open them", status_kb(pid, "VmRSS") / 1024,
             status_kb(pid, "VmHWM") / 1024, sockstat()), flush=True)
    if keep:  # where the idle flows' memory is, by mapping
        os.makedirs(keep, exist_ok=True)
        shutil.copy("/proc/%d/smaps" % pid, os.path.join(keep, "core-smaps-idle.txt"))
    hold.stdin.close()
    hold.wait(30)
    busy = subprocess.Popen("setpriv --reuid=65534 --regid=65534 --clear-groups %s send %s:5001 %d %d %d"
                            % (blast, TARGET, s, flows, o), shell=True, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    peak, seen = 0, ""
    while busy.poll() is None:
        rss = status_kb(pid, "VmRSS")
        if rss > peak:
            peak, seen = rss, sockstat()
        time.sleep(0.2)
    out, err = busy.communicate()
    rate = out.strip().splitlines()[-1] if out.strip() else "?"
    failed = ""
    if busy.returncode != 0:
        ok[0] = False
        lines = err.strip().splitlines()
        idle = [l[l.index("streams:") + 9:] for l in lines if "streams:" in l]
        failed = ", " + (idle[0] if idle else "some streams failed") + (
            ", first error: " + lines[0][:80] if lines and not lines[0].startswith("streams:") else "")
    # What the stack's budgets let them hold on top (core/lwip/README.md): each host may send one
    # receive window ahead of its relay (64 KiB until the stack holds little, 32 KiB once it holds
    # much), and the adapter's write queue its packets.
    budget = before + (flows * STACK_WND_START + ADAPTER_QUEUE * ADAPTER_BUF) / 1048576
    print("%d flows each sending (%s Mbit/s in all at the sink%s): core VmRSS at most %.1f MB (budget %.1f MB: "
          "%.1f before + %d x %d KiB windows + %d x %d B adapter queue: %s), VmHWM %.1f MB; at the peak %s"
          % (flows, rate, failed, peak / 1024, budget, before, flows, STACK_WND_START // 1024, ADAPTER_QUEUE,
             ADAPTER_BUF, "within" if peak / 1024 <= budget else "OVER", status_kb(pid, "VmHWM") / 1024, seen),
          flush=True)
    # The same flows through dante directly: what of a shortfall is the proxy's.
    ref = subprocess.run("%s send %s:5001 %d %d %d %s:1080 %s %s" % (blast, TARGET, s, flows, o, SRV_IP, USER, PASS),
                         shell=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    idle = [l[l.index("streams:") + 9:] for l in ref.stderr.splitlines() if "streams:" in l]
    print("the same %d flows through dante directly: %s Mbit/s in all at the sink%s" % (
        flows, ref.stdout.strip().splitlines()[-1] if ref.stdout.strip() else "?",
        ", " + idle[0] if idle else ("" if ref.returncode == 0 else ", failed: " + ref.stderr.strip()[:80])),
        flush=True)
    return ok[0]



if __name__ == "__main__":
    sys.exit(main())
