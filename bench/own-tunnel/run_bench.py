"""Throughput of one TCP stream through the whole own tunnel, between two
network namespaces: iperf3 in the client namespace -> TUN -> brimocore ->
WebSocket/TLS or HTTP/3 -> the tunnel server -> TUN -> iperf3 server, each
way (upload, and download with iperf3 -R).

Beside it, in the same rounds and between the same two namespaces, the VPNs
users compare with, each through TUN devices of its own: OpenVPN 2.6 with
AES-256-GCM over UDP and over TCP (as shipped, and tuned as its users do:
--fast-io on UDP and 4 MB socket buffers), wireguard-go (user-space
WireGuard), and iperf3 over the plain veth pair.

Every path runs under the same conditions, printed with the figures: inner
MTU 1420 on every TUN, the same iperf3 parameters, the client side (the
core or the reference's client, and iperf3) pinned to the first half of
--cpus and the server side (tunnel server or reference server, iperf3
server) to the second half. The tables:
  headline   TUN offloads off on every TUN (ours too)
  offload    ours with the Linux TUN offloads, which the Windows adapter lacks
  netem-0.1  20 ms round trip, 0.1 % loss each way (the veth pair through a
             delaying, lossy bridge: bench/netpath; this kernel has no tc netem)
  netem-1    20 ms round trip, 1 % loss each way
Each round runs every path once, the order rotated by one each round; a
ratio is taken per round and printed as median, minimum and maximum; a
failed run is left out of every figure and counted (one of ours failing
makes the bench exit 1). For every run its client-side and server-side
threads' CPU as a share of one core and in microseconds per MTU-size packet
through the client TUN (both directions counted). The load average is
printed at start and end: the figures mean little on a loaded machine.
Once, before the rounds: a plain TLS WebSocket echo and the WebSocket
tunnel server alone (its own ceiling: decrypt and TUN write, no core).
Each table runs in namespaces, devices and peers of its own.
Needs root, iperf3, openvpn, wireguard-go, wg, ethtool (scripts/setup.sh).

  sudo /usr/bin/python3 bench/own-tunnel/run_bench.py [--build build] [--seconds 20] [--omit 2] [--rounds 7]
      [--cpus 4-7] [--tables headline,offload,netem-0.1,netem-1] [--only HTTP/3,wireguard-go]
"""
import argparse
import asyncio
import json
import os
import shutil
import signal
import socket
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
from brimo_netns import Peer, enter_netns, sh  # noqa: E402
from method import MTU, ThreadCpu, dev_bytes, loadavg, pinned  # noqa: E402

PID = os.getpid()
TUN_C, TUN_S = "tbc%d" % (PID % 100000), "tbs%d" % (PID % 100000)
CLI_IP, SRV_IP = "10.202.0.2", "10.202.0.1"
TUN_CLIENT_IP, TUN_SERVER_IP = "10.8.0.6", "10.8.0.1"
KEY_B64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="
NET = None  # the namespaces of the table that runs (method.Pair)
OURS = ("WebSocket", "HTTP/3")
CLI_CPUS, SRV_CPUS = [], []
TABLES = {
    "headline": ("headline: TUN offloads off on every TUN (ours: BRIMO_TAP_LINUX_TUN_OFFLOAD=0), no delay or loss",
                 "0", None),
    "offload": ("Linux TUN offloads, not available to the Windows adapter: ours with TSO and checksum offload on "
                "its TUN, the references as in the headline (they have none), no delay or loss", "1", None),
    "netem-0.1": ("20 ms round trip, 0.1 % loss each way (both ways through a delaying, lossy bridge), TUN offloads off", "0", "0.1"),
    "netem-1": ("20 ms round trip, 1 % loss each way (both ways through a delaying, lossy bridge), TUN offloads off", "0", "1"),
}
TARGETS = {"headline": {("HTTP/3", "wireguard-go"): 1.5, ("WebSocket", "wireguard-go"): 1.2},
           "netem-0.1": {("HTTP/3", "wireguard-go"): 1.0}}


def srv(cmd):
    """A server-side command, on the server side's cores."""
    return pinned(NET.in_srv(cmd), SRV_CPUS)


def Proc(cmd, lines=0):
    return Peer(cmd, lines, stderr=subprocess.DEVNULL, stop=9)


def setup():
    tun = lambda dev, ip: ["ip tuntap add dev %s mode tun" % dev, "ip addr add %s/24 dev %s" % (ip, dev),
                           "ip link set %s mtu %d up" % (dev, MTU)]
    NET.build(cli_cmds=tun(TUN_C, TUN_CLIENT_IP), srv_cmds=tun(TUN_S, TUN_SERVER_IP))
    enter_netns(NET.cli)


class Iperf:
    """iperf3 with the one set of parameters every path gets."""
    seconds, omit = 20, 2

    @classmethod
    def params(cls):
        return "-t %d -O %d -J --connect-timeout 5000 (one TCP stream, the system's congestion control; " \
               "-R for download)" % (cls.seconds, cls.omit)

    @classmethod
    def run(cls, target, down):
        """(Mbit/s at the receiver or None, 'mss .. iperf3 CPU ..' or the error)."""
        cmd = "iperf3 -c %s -t %d -O %d -J --connect-timeout 5000%s" % (target, cls.seconds, cls.omit,
                                                                        " -R" if down else "")
        # A server of its own for every run (one test, then it exits): a test that hung cannot hold
        # the server the next run needs. It listens once it printed its banner.
        server = Proc(srv("iperf3 -s -1 --forceflush"), lines=2)
        p = subprocess.Popen(cmd, shell=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                             start_new_session=True)  # a client that hangs is killed whole
        try:
            out = p.communicate(timeout=cls.seconds + cls.omit + 30)[0]
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.communicate()
            return None, "iperf3 did not end (killed)"
        finally:
            server.close()
        try:
            j = json.loads(out)
        except ValueError:
            return None, "iperf3 printed no result"
        try:
            mbps = j["end"]["sum_received"]["bits_per_second"] / 1e6
        except KeyError:
            return None, j.get("error", "") or "no result"
        cpu = j["end"].get("cpu_utilization_percent", {})
        return mbps, "mss %s, iperf3 CPU here %.0f%% far %.0f%%" % (
            j.get("start", {}).get("tcp_mss_default", "?"), cpu.get("host_total", 0), cpu.get("remote_total", 0))


class Meter:
    """The CPU of a run's client-side and server-side processes and the
    MTU-size packets through the client's TUN."""

    def __init__(self, dev, cli_pids=(), cli_pgids=(), srv_pgids=()):
        self.dev, self.b0 = dev, dev_bytes(dev)
        self.cli = ThreadCpu(cli_pids, cli_pgids)
        self.srv = ThreadCpu((), srv_pgids)

    def text(self):
        packets = (dev_bytes(self.dev) - self.b0) // MTU
        return "%d packets of %d B; client CPU: %s; server CPU: %s" % (packets, MTU, self.cli.text(packets),
                                                                      self.srv.text(packets))


def udp_drops(text):
    """Datagrams a namespace's UDP dropped for a full socket buffer (receive + send)."""
    rows = [l.split() for l in text.splitlines() if l.startswith("Udp:")]
    if len(rows) < 2:
        return 0
    row = dict(zip(rows[0][1:], rows[1][1:]))
    return int(row.get("RcvbufErrors", 0)) + int(row.get("SndbufErrors", 0))


def drops():
    """UDP buffer drops (client namespace, server namespace)."""
    with open("/proc/self/net/snmp") as f:
        cli = udp_drops(f.read())
    return cli, udp_drops(sh(NET.in_srv("cat /proc/net/snmp"), check=False).stdout)


def run_line(rnd, label, way, mbps, info, meter_text, extra=""):
    print("  round %d %-17s %-4s %s, %s; %s%s (load %s)"
          % (rnd + 1, label, way, "%7.1f Mbit/s" % mbps if mbps else "FAILED", info, meter_text, extra, loadavg()),
          flush=True)


def peer_client(peer, args):
    out = sh("%s client %s" % (peer, args)).stdout
    return float(out.split()[-1])


def through_core(endpoint, label, server_pgid, offload, rnd, conditions):
    """Both ways through a core started for this run: {way: Mbit/s or None}."""
    from control_client import Core, encrypt_frame
    import websockets
    home = tempfile.mkdtemp(prefix="brimo-bench-")
    os.environ["BRIMO_HOST_STATE"] = os.path.join(home, "host-state.json")
    os.environ["BRIMO_TAP_LINUX_TUN"] = TUN_C
    os.environ["BRIMO_TAP_LINUX_TUN_OFFLOAD"] = offload
    os.environ["BRIMO_NET_JOURNAL"] = os.path.join(home, "netjournal.json")
    os.environ["BRIMO_LEDGER"] = os.path.join(home, "ledger.json")
    result = {"up": None, "down": None}
    core = None

    async def run():
        async with websockets.connect("ws://127.0.0.1:%d/" % core.port, compression=None, max_size=None,
                                      ping_interval=None) as ws:
            req = {"Endpoint": endpoint, "User": "alice", "Password": "pw", "sig": KEY_B64, "token": "",
                   "deviceId": "bench", "versionNum": "1.3.20.1", "rules": {"def": 9999}, "dnsve": []}
            await ws.send(encrypt_frame({"event": "start", "data": req}))
            while True:
                ev = json.loads(await asyncio.wait_for(ws.recv(), 30))
                if ev["event"] == "allocated":
                    break
                if ev["event"] in ("error", "stoped"):
                    raise RuntimeError("start failed: %s" % ev)
            if label not in conditions:
                conditions[label] = "client TUN %s: %s" % (TUN_C, tun_conditions(TUN_C))
            loop = asyncio.get_running_loop()
            for way in ("up", "down"):
                meter, d0 = Meter(TUN_C, cli_pids=[core.proc.pid], srv_pgids=[server_pgid]), drops()
                mbps, info = await loop.run_in_executor(None, Iperf.run, TUN_SERVER_IP, way == "down")
                d = [b - a for a, b in zip(d0, drops())]
                result[way] = mbps
                run_line(rnd, label, way, mbps, info, meter.text(),
                         "; UDP buffer drops client %d server %d" % (d[0], d[1]))
            await ws.send(encrypt_frame({"event": "stop", "data": None}))

    try:
        core = Core(args=(), home=home).wait_ready()
        asyncio.run(asyncio.wait_for(run(), 90 + 2 * (Iperf.seconds + Iperf.omit)))
        with open("/proc/%d/status" % core.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    result["rss_mb"] = int(line.split()[1]) / 1024
    except Exception as e:  # noqa: BLE001 - any failure of ours is a failed run, counted
        print("  round %d %-17s FAILED: %s" % (rnd + 1, label, str(e)[:300]), flush=True)
    finally:
        if core:
            core.close()
        if None in (result["up"], result["down"]):
            # The core's own log of a failed run, to see whether the tunnel or the bench let it down.
            kept = "/tmp/brimo-bench-failed-%d-%s-%d" % (PID, label.replace("/", ""), rnd + 1)
            shutil.copytree(home, kept, dirs_exist_ok=True)
            print("  round %d %-17s the core's files of the failed run: %s" % (rnd + 1, label, kept), flush=True)
        shutil.rmtree(home, ignore_errors=True)
    return result


def tun_conditions(dev):
    mtu = sh("ip -o link show dev %s" % dev, check=False).stdout.split(" mtu ")
    return "mtu %s, %s" % (mtu[1].split()[0] if len(mtu) > 1 else "?", method.offload_text(dev))


def wait_reach(ip, what, timeout=30):
    """Waits until ip answers a TCP connection (a refusal counts: it came back)."""
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection((ip, 9), timeout=1).close()
            return
        except ConnectionRefusedError:
            return
        except OSError:
            time.sleep(0.2)
    raise RuntimeError("%s did not come up" % what)


# The OpenVPN pairs: name, transport, tunnel network (server .1, client .2), port, tuned as users tune it.
OPENVPN = (("OpenVPN-UDP", "udp", "10.210.0", 1194, False), ("OpenVPN-UDP-tuned", "udp", "10.213.0", 1196, True),
           ("OpenVPN-TCP", "tcp", "10.212.0", 1195, False), ("OpenVPN-TCP-tuned", "tcp", "10.214.0", 1197, True))
WG = "10.211.0"
TUNED = "--sndbuf 4194304 --rcvbuf 4194304"


def openvpn_pair(tmp, name, proto, net, port, tuned, procs):
    """An OpenVPN 2.6 point-to-point TLS pair (AES-256-GCM) over UDP or TCP:
    (client TUN, client process group, server process group, cipher)."""
    tag = "o%s%s" % ("u" if proto == "udp" else "t", "q" if tuned else "d")
    dev_s, dev_c = "%ss%d" % (tag, PID % 10000), "%sc%d" % (tag, PID % 10000)
    tune = (TUNED + (" --fast-io" if proto == "udp" else "")) if tuned else ""
    common = ("openvpn --dev %%s --dev-type tun --tun-mtu %d --ca %s/ca.pem --dh none --data-ciphers AES-256-GCM "
              "--cipher AES-256-GCM --verb 3 --ping 10 --persist-tun %s" % (MTU, tmp, tune))
    s_log, c_log = "%s/%s-s.log" % (tmp, tag), "%s/%s-c.log" % (tmp, tag)
    server = Proc(srv("%s --tls-server --cert %s/srv.pem --key %s/srv.key --local %s --lport %d --proto %s "
                      "--ifconfig %s.1 %s.2 --log %s"
                      % (common % dev_s, tmp, tmp, SRV_IP, port, "udp" if proto == "udp" else "tcp-server",
                         net, net, s_log)))
    procs.append(server)
    time.sleep(0.5)
    client = Proc("%s --tls-client --cert %s/cli.pem --key %s/cli.key --remote %s %d --proto %s --nobind "
                  "--verify-x509-name server name --ifconfig %s.2 %s.1 --log %s"
                  % (common % dev_c, tmp, tmp, SRV_IP, port, "udp" if proto == "udp" else "tcp-client",
                     net, net, c_log))
    procs.append(client)
    try:
        wait_reach(net + ".1", name)
    except RuntimeError:
        for log in (s_log, c_log):
            if os.path.exists(log):
                print("".join([l for l in open(log) if "ERROR" in l or "TUN" in l]), file=sys.stderr)
        raise
    with open(c_log) as f:
        text = f.read()
    ciphers = sorted({l.split("cipher '")[1].split("'")[0] for l in text.splitlines() if "Data Channel: cipher '" in l})
    # OpenVPN says when it falls back from its kernel data channel.
    dco = [" ".join(l.split()[2:]) for l in text.splitlines() if "dco" in l.lower()][:1]  # after the time stamp
    dco = dco[0] if dco else "no data-channel offload message"
    return dev_c, client.proc.pid, server.proc.pid, "%s, %s%s" % (",".join(ciphers) or "?", dco,
                                                                 ", " + tune if tune else "")


def wg_socket(dev):
    return "/var/run/wireguard/%s.sock" % dev


def remove_wg_socket(dev):
    try:
        os.unlink(wg_socket(dev))
    except FileNotFoundError:
        pass


def wireguard_pair(tmp, procs):
    """Two wireguard-go devices (user-space WireGuard) joined over the veth:
    (client TUN, client process group, server process group)."""
    keys = {}
    for side in ("s", "c"):
        priv = sh("wg genkey").stdout.strip()
        keys[side] = (priv, sh("wg pubkey", inp=priv + "\n").stdout.strip())
        with open("%s/wg-%s.key" % (tmp, side), "w") as f:
            f.write(priv + "\n")
    devs = {"s": "wgs%d" % (PID % 10000), "c": "wgc%d" % (PID % 10000)}
    run_in = {"s": NET.in_srv, "c": lambda c: c}
    pgid = {}
    for side, other, ip in (("s", "c", WG + ".1"), ("c", "s", WG + ".2")):
        start = srv if side == "s" else (lambda c: c)
        # A killed wireguard-go leaves its socket: the wait below must see the new one.
        remove_wg_socket(devs[side])
        p = Proc(start("env WG_PROCESS_FOREGROUND=1 wireguard-go %s" % devs[side]))
        procs.append(p)
        pgid[side] = p.proc.pid
        for _ in range(100):
            if os.path.exists(wg_socket(devs[side])):
                break
            time.sleep(0.05)
        peer = "peer %s allowed-ips %s.0/24" % (keys[other][1], WG)
        if side == "c":
            peer += " endpoint %s:51820" % SRV_IP
        sh(run_in[side]("wg set %s private-key %s/wg-%s.key listen-port %d %s"
                        % (devs[side], tmp, side, 51820 if side == "s" else 51821, peer)))
        sh(run_in[side]("ip addr add %s/24 dev %s" % (ip, devs[side])))
        sh(run_in[side]("ip link set %s mtu %d up" % (devs[side], MTU)))
    wait_reach(WG + ".1", "wireguard-go")
    return devs["c"], pgid["c"], pgid["s"]


def certificates(tmp):
    ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
    sh("openssl req -x509 %s -subj /CN=bench-ca -keyout %s/ca.key -out %s/ca.pem 2>/dev/null" % (ec, tmp, tmp))
    for name, cn in (("srv", "server"), ("cli", "client")):
        sh("openssl req %s -subj /CN=%s -keyout %s/%s.key -out %s/%s.csr 2>/dev/null" % (ec, cn, tmp, name, tmp, name))
        sh("openssl x509 -req -in %s/%s.csr -CA %s/ca.pem -CAkey %s/ca.key -CAcreateserial -days 2 -out %s/%s.pem "
           "2>/dev/null" % (tmp, name, tmp, tmp, tmp, name))
    # The HTTP/3 test server's own certificate.
    sh("openssl req -x509 %s -subj /CN=bench -keyout %s/key.pem -out %s/cert.pem 2>/dev/null" % (ec, tmp, tmp))


def versions():
    """What the references are and what the kernel could do for them."""
    def debian(pkg):
        out = sh("apt-cache policy %s" % pkg, check=False).stdout
        got = {l.split(":", 1)[0].strip(): l.split(":", 1)[1].strip() for l in out.splitlines()[1:3] if ":" in l}
        inst, cand = got.get("Installed", "?"), got.get("Candidate", "?")
        return "Debian %s installed, %s" % (inst, "no newer one in the archive" if inst == cand else
                                            "candidate " + cand)
    wg = sh("wireguard-go --version", check=False).stdout.split("\n")[0].strip()
    ovpn = sh("openvpn --version", check=False).stdout.split("\n")[0].split(" x86")[0].strip()
    mods = "/lib/modules/" + os.uname().release
    kern = []
    for mod, what in (("wireguard", "WireGuard"), ("ovpn_dco_v2", "OpenVPN data-channel offload (ovpn-dco)"),
                      ("ovpn", "OpenVPN data-channel offload (ovpn)")):
        loaded = os.path.exists("/sys/module/" + mod)
        kern.append("%s %s" % (what, "loaded" if loaded else "not loaded"))
    kern.append("modules directory %s" % ("present" if os.path.isdir(mods) else "absent (nothing can be loaded)"))
    print("references: %s (%s); %s (%s)" % (wg, debian("wireguard-go"), ovpn, debian("openvpn")))
    print("kernel %s: %s" % (os.uname().release, "; ".join(kern)), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(SRC, "build"))
    method.add_args(ap)
    ap.add_argument("--tables", default=",".join(TABLES), help="comma-separated: " + ", ".join(TABLES))
    ap.add_argument("--only", default="", help="comma-separated paths to run, e.g. HTTP/3,wireguard-go")
    a = ap.parse_args()
    tables = [t for t in a.tables.split(",") if t]
    bad = [t for t in tables if t not in TABLES]
    if bad or a.rounds < 1 or a.seconds < 1 or a.omit < 0:
        print("unknown table %s; rounds and seconds must be positive" % ",".join(bad))
        return 2
    missing = [p for p in ("iperf3", "openvpn", "wireguard-go", "wg", "openssl", "ethtool", "taskset")
               if not shutil.which(p)]
    if os.geteuid() != 0 or missing:
        print("needs root and %s (scripts/setup.sh)" % ", ".join(missing or ["iperf3"]))
        return 2
    cli_cpus, srv_cpus = method.parse_cpus(a.cpus)
    CLI_CPUS[:], SRV_CPUS[:] = cli_cpus, srv_cpus
    # This process, and so the core, the references' clients and iperf3 it starts, on the client side's cores.
    os.sched_setaffinity(0, cli_cpus)
    Iperf.seconds, Iperf.omit = a.seconds, a.omit
    os.environ.setdefault("BRIMO_DIST_DIR", os.path.join(a.build, "dist"))
    names = ["veth", "WebSocket", "OpenVPN-UDP", "HTTP/3", "OpenVPN-TCP", "wireguard-go", "OpenVPN-UDP-tuned",
             "OpenVPN-TCP-tuned"]
    if a.only:
        names = [n for n in names if n in a.only.split(",")]
    tmp = tempfile.mkdtemp(prefix="brimo-bench-")
    st = {"once": [], "done": [], "conditions": {}, "ours_failed": 0}
    print("load average at start: %s" % loadavg(), flush=True)
    versions()
    print("pinned: client side (core or reference client, iperf3) on cores %s, server side (tunnel or "
          "reference server, iperf3 -s, the impaired link's bridge) on cores %s"
          % (method.cpu_list(cli_cpus), method.cpu_list(srv_cpus)))
    print("iperf3 %s; %d rounds, order rotated each round" % (Iperf.params(), a.rounds), flush=True)
    try:
        certificates(tmp)
        for i, key in enumerate(tables):
            run_table(a, key, names, tmp, st, first=i == 0)
        print("\nload average at end: %s" % loadavg())
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    print("\nconditions (the same for every table unless the table says otherwise):")
    for name, text in st["conditions"].items():
        if not name.startswith("peak RSS"):
            print("  %-17s %s" % (name, text))
    for name, mbps in st["once"]:
        print("%-48s %8.1f Mbit/s" % (name, mbps))
    for key, table in st["done"]:
        print_table(key, table, names)
    for label in OURS:
        if "peak RSS " + label in st["conditions"]:
            print("core peak RSS (VmHWM of the core process), %s: %.1f MB"
                  % (label, st["conditions"]["peak RSS " + label]))
    if st["ours_failed"]:
        print("%d runs of ours failed" % st["ours_failed"])
    return 1 if st["ours_failed"] else 0


def run_table(a, key, names, tmp, st, first):
    """One table in namespaces, devices and peers of its own."""
    global NET
    title, offload, loss = TABLES[key]
    impair = (os.path.join(a.build, "bench", "netpath", "bench_impair"), loss, SRV_CPUS) if loss else None
    NET = method.Pair("b", CLI_IP, SRV_IP, impair)
    peer = os.path.join(a.build, "bench", "own-tunnel", "ws_tunnel_peer")
    h3 = os.path.join(a.build, "testing", "peers", "h3-tunnel-server", "h3-tunnel-server")
    conditions = st["conditions"]
    procs = []
    table = method.Table(title)
    print("\n-- %s (load %s)" % (title, loadavg()), flush=True)
    try:
        setup()
        print("veth %s: %s; TCP congestion control %s" % (NET.vc, method.offload_text(NET.vc),
                                                          method.congestion_control()), flush=True)
        if loss:
            print("impaired link, %s" % method.rtt_text(SRV_IP), flush=True)

        # The two tunnel servers share the server side's TUN device: one runs at a time.
        def ws_server():
            p = Proc(srv("%s server --host %s --tun %s --key %s --alloc-ip %s"
                         % (peer, SRV_IP, TUN_S, KEY_B64, TUN_CLIENT_IP)), lines=1)
            return p, p.out[0].split()[1]

        def h3_server():
            p = Proc(srv("%s --cert %s/cert.pem --key %s/key.pem --host %s --session-key %s --password pw "
                         "--alloc-ip %s --tun %s" % (h3, tmp, tmp, SRV_IP, KEY_B64, TUN_CLIENT_IP, TUN_S)), lines=2)
            return p, p.out[0].split()[1]

        if first and "WebSocket" in names:
            echo = Proc(srv("%s echo --host %s" % (peer, SRV_IP)), lines=1)
            procs.append(echo)
            plain = peer_client(peer, "--connect %s:%s --seconds %d" % (SRV_IP, echo.out[0].split()[1], a.seconds))
            echo.close()
            st["once"].append(("plain TLS WebSocket echo (C++ both ends), up", plain))
            server, port = ws_server()
            alone = peer_client(peer, "--connect %s:%s --seconds %d --tunnel --key %s --dst %s"
                                % (SRV_IP, port, a.seconds, KEY_B64, TUN_SERVER_IP))
            server.close()
            st["once"].append(("WebSocket tunnel server alone (C++), up", alone))

        refs = {}
        for name, proto, net, port, tuned in OPENVPN:
            if name not in names:
                continue
            dev, cli, ser, text = openvpn_pair(tmp, name, proto, net, port, tuned, procs)
            refs[name] = (net + ".1", dev, cli, ser)
            conditions[name] = "%s; client TUN %s: %s" % (text, dev, tun_conditions(dev))
        if "wireguard-go" in names:
            dev, cli, ser = wireguard_pair(tmp, procs)
            refs["wireguard-go"] = (WG + ".1", dev, cli, ser)
            conditions["wireguard-go"] = "as shipped; client TUN %s: %s" % (dev, tun_conditions(dev))
        conditions["veth"] = "kernel only, no tunnel"

        def ours(make, scheme, label, rnd):
            server, port = make()
            try:
                return through_core("%s://%s:%s/tunnel" % (scheme, SRV_IP, port), label, server.proc.pid,
                                    offload, rnd, conditions)
            finally:
                server.close()

        def ref(name, rnd):
            ip, dev, cli, ser = refs.get(name, (SRV_IP, NET.vc, None, None))
            out = {}
            for way in ("up", "down"):
                meter = Meter(dev, cli_pgids=[cli] if cli else [], srv_pgids=[ser] if ser else [])
                out[way], info = Iperf.run(ip, way == "down")
                run_line(rnd, name, way, out[way], info, meter.text())
            return out

        run = {"WebSocket": lambda rnd: ours(ws_server, "wss", "WebSocket", rnd),
               "HTTP/3": lambda rnd: ours(h3_server, "h3s", "HTTP/3", rnd)}
        for r in range(a.rounds):
            for name in method.rotated(names, r):
                got = run[name](r) if name in run else ref(name, r)
                for way in ("up", "down"):
                    table.add(name, way, r, got.get(way))
                    if name in OURS and not got.get(way):
                        st["ours_failed"] += 1
                if "rss_mb" in got:
                    conditions["peak RSS " + name] = max(conditions.get("peak RSS " + name, 0), got["rss_mb"])
    finally:
        for p in procs:
            p.close()
        for side in ("s", "c"):
            remove_wg_socket("wg%s%d" % (side, PID % 10000))
        counts = NET.destroy()
        if counts:
            print("impaired link: %s" % counts, flush=True)
    st["done"].append((key, table))
    print_table(key, table, names)


def print_table(key, table, names):
    refs = [n for n in ("wireguard-go", "OpenVPN-UDP", "OpenVPN-UDP-tuned", "OpenVPN-TCP", "OpenVPN-TCP-tuned",
                        "veth") if n in names]
    table.print(ratios=[(o, r) for o in OURS if o in names for r in refs], targets=TARGETS.get(key))


if __name__ == "__main__":
    sys.exit(main())
