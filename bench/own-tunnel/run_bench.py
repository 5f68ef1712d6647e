"""Throughput of one TCP stream through the whole own tunnel, between two
network namespaces: iperf3 in the client namespace -> TUN -> brimocore ->
WebSocket/TLS or HTTP/3 -> the tunnel server -> TUN -> iperf3 server, each
way (upload, and download with iperf3 -R).

Beside it, in the same run and between the same two namespaces, the VPNs
users compare with, each through TUN devices of its own: OpenVPN 2.6 with
AES-256-GCM over UDP and over TCP, and wireguard-go (user-space WireGuard),
and iperf3 over the plain veth pair. The rounds alternate every path, so
that load on the machine hits them alike; medians are printed, with our
tunnel's ratio to each peer each way. Once, before the rounds: a plain TLS
WebSocket echo between the same namespaces and the tunnel server alone
(its own ceiling: decrypt and TUN write, no core). For every run through
the core, its threads' CPU as a share of one core and in microseconds per
packet through its adapter (both directions counted); and its peak RSS.
Needs root, iperf3, openvpn, wireguard-go and wg (scripts/setup.sh).

  sudo /usr/bin/python3 bench/own-tunnel/run_bench.py [--build build] [--seconds 8] [--rounds 3]
"""
import argparse
import asyncio
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SRC, "testing", "peers", "control-client"))
sys.path.insert(0, os.path.join(SRC, "testing", "gtest", "py"))
from brimo_netns import NetnsPair, Peer, enter_netns, group_pids, sh  # noqa: E402

PID = os.getpid()
TUN_C, TUN_S = "tbc%d" % (PID % 100000), "tbs%d" % (PID % 100000)
CLI_IP, SRV_IP = "10.202.0.2", "10.202.0.1"
TUN_CLIENT_IP, TUN_SERVER_IP = "10.8.0.6", "10.8.0.1"
KEY_B64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="
NET = NetnsPair("b", CLI_IP, SRV_IP)
srv = NET.in_srv


def Proc(cmd, lines=0):
    return Peer(cmd, lines, stderr=subprocess.DEVNULL, stop=9)


def setup():
    tun = lambda dev, ip: ["ip tuntap add dev %s mode tun" % dev, "ip addr add %s/24 dev %s" % (ip, dev),
                           "ip link set %s up" % dev]
    NET.build(cli_cmds=tun(TUN_C, TUN_CLIENT_IP), srv_cmds=tun(TUN_S, TUN_SERVER_IP))
    enter_netns(NET.cli)


def iperf(target, seconds, down=False):
    # The one iperf3 server may still be ending the previous test ("busy"):
    # a failed run is tried again, a few times.
    for _ in range(3):
        out = sh("iperf3 -c %s -t %d -J%s" % (target, seconds, " -R" if down else ""), check=False).stdout
        try:
            return json.loads(out)["end"]["sum_received"]["bits_per_second"] / 1e6
        except (ValueError, KeyError):
            time.sleep(1)
    return 0.0


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def thread_ticks(pid):
    """CPU ticks of each thread of a process: {tid: (name, ticks)}."""
    out = {}
    base = "/proc/%d/task" % pid
    for tid in os.listdir(base):
        try:
            with open("%s/%s/stat" % (base, tid)) as f:
                st = f.read()
        except OSError:
            continue
        name = st[st.index("(") + 1:st.rindex(")")]
        rest = st[st.rindex(")") + 2:].split()
        out[tid] = (name, int(rest[11]) + int(rest[12]))
    return out


def group_ticks(pgid):
    """CPU ticks of every thread of the processes in a process group: {tid: (name, ticks)}."""
    out = {}
    for pid in group_pids(pgid):
        try:
            out.update(thread_ticks(pid))
        except OSError:
            continue
    return out


def udp_drops(text):
    """Datagrams a namespace's UDP dropped for a full socket buffer (receive + send)."""
    rows = [l.split() for l in text.splitlines() if l.startswith("Udp:")]
    if len(rows) < 2:
        return 0
    row = dict(zip(rows[0][1:], rows[1][1:]))
    return int(row.get("RcvbufErrors", 0)) + int(row.get("SndbufErrors", 0))


def drops():
    """UDP buffer drops (client namespace, server namespace) and the host's backlog drops."""
    with open("/proc/self/net/snmp") as f:
        cli = udp_drops(f.read())
    s = udp_drops(sh(srv("cat /proc/net/snmp"), check=False).stdout)
    with open("/proc/net/softnet_stat") as f:
        backlog = sum(int(l.split()[1], 16) for l in f if l.strip())
    return (cli, s, backlog)


def dev_packets(dev):
    """MTU-size packets through a device of this namespace so far, both ways:
    its bytes over 1,500 (/proc/net/dev follows the namespace, /sys not)."""
    with open("/proc/self/net/dev") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name.strip() == dev:
                v = rest.split()
                return (int(v[0]) + int(v[8])) // 1500
    return 0


def cpu_text(t0, t1, secs, packets):
    hz = os.sysconf("SC_CLK_TCK")
    by = {}
    for tid, (name, ticks) in t1.items():
        pct = 100.0 * (ticks - t0.get(tid, (name, 0))[1]) / hz / secs
        if pct >= 1:
            by[name] = by.get(name, 0) + pct
    parts = []
    for name, pct in sorted(by.items(), key=lambda kv: -kv[1]):
        us = pct / 100.0 * secs * 1e6 / packets if packets else 0
        parts.append("%s=%.0f%% %.2fus/pkt" % (name, pct, us))
    return " ".join(parts)


def peer_client(peer, args):
    out = sh("%s client %s" % (peer, args)).stdout
    return float(out.split()[-1])


def through_core(endpoint, seconds, label, server_pgid):
    from control_client import Core, encrypt_frame
    import websockets
    home = tempfile.mkdtemp(prefix="brimo-bench-")
    os.environ["BRIMO_HOST_STATE"] = os.path.join(home, "host-state.json")
    os.environ["BRIMO_TAP_LINUX_TUN"] = TUN_C
    os.environ["BRIMO_NET_JOURNAL"] = os.path.join(home, "netjournal.json")
    os.environ["BRIMO_LEDGER"] = os.path.join(home, "ledger.json")
    core = Core(args=(), home=home).wait_ready()
    result = {}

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
            loop = asyncio.get_running_loop()
            for way, down in (("up", False), ("down", True)):
                t0, k0, c0, d0 = thread_ticks(core.proc.pid), dev_packets(TUN_C), time.time(), drops()
                s0 = group_ticks(server_pgid)
                result[way] = await loop.run_in_executor(None, iperf, TUN_SERVER_IP, seconds, down)
                secs, packets = time.time() - c0, dev_packets(TUN_C) - k0
                d = [b - a for a, b in zip(d0, drops())]
                print("  %-9s %-4s %7.1f Mbit/s, %d adapter packets of 1500 B (load %s); core CPU: %s; "
                      "tunnel server CPU: %s; UDP buffer drops client %d server %d, host backlog drops %d"
                      % (label, way, result[way], packets, loadavg(),
                         cpu_text(t0, thread_ticks(core.proc.pid), secs, packets),
                         cpu_text(s0, group_ticks(server_pgid), secs, packets), d[0], d[1], d[2]), flush=True)
            await ws.send(encrypt_frame({"event": "stop", "data": None}))

    try:
        asyncio.run(asyncio.wait_for(run(), 60 + seconds))
        with open("/proc/%d/status" % core.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    result["rss_mb"] = int(line.split()[1]) / 1024
    finally:
        core.close()
        shutil.rmtree(home, ignore_errors=True)
    return result


# Tunnel addresses of the peer VPNs (server .1, client .2).
OVPN_UDP, OVPN_TCP, WG = "10.210.0", "10.212.0", "10.211.0"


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


def openvpn_pair(tmp, proto, net, port, procs):
    """An OpenVPN 2.6 point-to-point TLS pair (AES-256-GCM) over UDP or TCP."""
    tag = "ovu" if proto == "udp" else "ovt"
    common = ("openvpn --dev %%s --dev-type tun --tun-mtu 1500 --ca %s/ca.pem --dh none --data-ciphers AES-256-GCM "
              "--cipher AES-256-GCM --verb 3 --ping 10 --persist-tun" % tmp)
    s_log, c_log = "%s/%s-s.log" % (tmp, tag), "%s/%s-c.log" % (tmp, tag)
    procs.append(Proc(srv("%s --tls-server --cert %s/srv.pem --key %s/srv.key --local %s --lport %d --proto %s "
                          "--ifconfig %s.1 %s.2 --log %s"
                          % (common % (tag + "s%d" % (PID % 10000)), tmp, tmp, SRV_IP, port,
                             "udp" if proto == "udp" else "tcp-server", net, net, s_log))))
    time.sleep(0.5)
    procs.append(Proc("%s --tls-client --cert %s/cli.pem --key %s/cli.key --remote %s %d --proto %s --nobind "
                      "--verify-x509-name server name --ifconfig %s.2 %s.1 --log %s"
                      % (common % (tag + "c%d" % (PID % 10000)), tmp, tmp, SRV_IP, port,
                         "udp" if proto == "udp" else "tcp-client", net, net, c_log)))
    try:
        wait_reach(net + ".1", "OpenVPN over " + proto)
    except RuntimeError:
        for log in (s_log, c_log):
            if os.path.exists(log):
                print("".join([l for l in open(log) if "net_" in l or "ifconfig" in l.lower() or "ERROR" in l or "TUN" in l]), file=sys.stderr)
        raise
    with open(c_log) as f:
        ciphers = sorted({l.split("cipher '")[1].split("'")[0] for l in f if "Data Channel: cipher '" in l})
    return ",".join(ciphers) or "?"


def wireguard_pair(tmp, procs):
    """Two wireguard-go devices (user-space WireGuard) joined over the veth."""
    keys = {}
    for side in ("s", "c"):
        priv = sh("wg genkey").stdout.strip()
        keys[side] = (priv, sh("wg pubkey", inp=priv + "\n").stdout.strip())
        with open("%s/wg-%s.key" % (tmp, side), "w") as f:
            f.write(priv + "\n")
    devs = {"s": "wgs%d" % (PID % 10000), "c": "wgc%d" % (PID % 10000)}
    run_in = {"s": srv, "c": lambda c: c}
    for side, other, ip in (("s", "c", WG + ".1"), ("c", "s", WG + ".2")):
        procs.append(Proc(run_in[side]("env WG_PROCESS_FOREGROUND=1 wireguard-go %s" % devs[side])))
        for _ in range(100):
            if os.path.exists("/var/run/wireguard/%s.sock" % devs[side]):
                break
            time.sleep(0.05)
        peer = "peer %s allowed-ips %s.0/24" % (keys[other][1], WG)
        if side == "c":
            peer += " endpoint %s:51820" % SRV_IP
        sh(run_in[side]("wg set %s private-key %s/wg-%s.key listen-port %d %s"
                        % (devs[side], tmp, side, 51820 if side == "s" else 51821, peer)))
        sh(run_in[side]("ip addr add %s/24 dev %s" % (ip, devs[side])))
        sh(run_in[side]("ip link set %s up" % devs[side]))
    wait_reach(WG + ".1", "wireguard-go")


def certificates(tmp):
    ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
    sh("openssl req -x509 %s -subj /CN=bench-ca -keyout %s/ca.key -out %s/ca.pem 2>/dev/null" % (ec, tmp, tmp))
    for name, cn in (("srv", "server"), ("cli", "client")):
        sh("openssl req %s -subj /CN=%s -keyout %s/%s.key -out %s/%s.csr 2>/dev/null" % (ec, cn, tmp, name, tmp, name))
        sh("openssl x509 -req -in %s/%s.csr -CA %s/ca.pem -CAkey %s/ca.key -CAcreateserial -days 2 -out %s/%s.pem "
           "2>/dev/null" % (tmp, name, tmp, tmp, tmp, name))
    # The HTTP/3 test server's own certificate.
    sh("openssl req -x509 %s -subj /CN=bench -keyout %s/key.pem -out %s/cert.pem 2>/dev/null" % (ec, tmp, tmp))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(SRC, "build"))
    ap.add_argument("--seconds", type=int, default=8)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--only", default="", help="comma-separated paths to run, e.g. HTTP/3,wireguard-go")
    a = ap.parse_args()
    missing = [p for p in ("iperf3", "openvpn", "wireguard-go", "wg", "openssl") if not shutil.which(p)]
    if os.geteuid() != 0 or missing:
        print("needs root and %s (scripts/setup.sh)" % ", ".join(missing or ["iperf3"]))
        return 2
    peer = os.path.join(a.build, "bench", "own-tunnel", "ws_tunnel_peer")
    h3 = os.path.join(a.build, "testing", "peers", "h3-tunnel-server", "h3-tunnel-server")
    os.environ.setdefault("BRIMO_DIST_DIR", os.path.join(a.build, "dist"))
    tmp = tempfile.mkdtemp(prefix="brimo-bench-")
    procs = []
    once = []
    runs = {}
    try:
        setup()
        certificates(tmp)
        procs.append(Proc(srv("iperf3 -s")))
        time.sleep(0.5)
        print("load average at start: %s" % loadavg(), flush=True)

        echo = Proc(srv("%s echo --host %s" % (peer, SRV_IP)), lines=1)
        procs.append(echo)
        plain = peer_client(peer, "--connect %s:%s --seconds %d" % (SRV_IP, echo.out[0].split()[1], a.seconds))
        echo.close()
        once.append(("plain TLS WebSocket echo (C++ both ends), up", plain))

        # The two tunnel servers share the server side's TUN device: one runs at a time.
        def ws_server():
            p = Proc(srv("%s server --host %s --tun %s --key %s --alloc-ip %s"
                         % (peer, SRV_IP, TUN_S, KEY_B64, TUN_CLIENT_IP)), lines=1)
            return p, p.out[0].split()[1]

        def h3_server():
            p = Proc(srv("%s --cert %s/cert.pem --key %s/key.pem --host %s --session-key %s --password pw "
                         "--alloc-ip %s --tun %s" % (h3, tmp, tmp, SRV_IP, KEY_B64, TUN_CLIENT_IP, TUN_S)), lines=2)
            return p, p.out[0].split()[1]

        def ours(make, scheme, label):
            server, port = make()
            try:
                return through_core("%s://%s:%s/tunnel" % (scheme, SRV_IP, port), a.seconds, label,
                                    server.proc.pid)
            finally:
                server.close()

        server, port = ws_server()
        alone = peer_client(peer, "--connect %s:%s --seconds %d --tunnel --key %s --dst %s"
                            % (SRV_IP, port, a.seconds, KEY_B64, TUN_SERVER_IP))
        server.close()
        once.append(("WebSocket tunnel server alone (C++), up", alone))

        cipher_udp = openvpn_pair(tmp, "udp", OVPN_UDP, 1194, procs)
        cipher_tcp = openvpn_pair(tmp, "tcp", OVPN_TCP, 1195, procs)
        wireguard_pair(tmp, procs)
        print("OpenVPN data channel: UDP %s, TCP %s" % (cipher_udp, cipher_tcp), flush=True)

        def both(ip):
            return {"up": iperf(ip, a.seconds), "down": iperf(ip, a.seconds, True)}

        paths = [
            ("veth", lambda: both(SRV_IP)),
            ("WebSocket", lambda: ours(ws_server, "wss", "WebSocket")),
            ("OpenVPN-UDP", lambda: both(OVPN_UDP + ".1")),
            ("HTTP/3", lambda: ours(h3_server, "h3s", "HTTP/3")),
            ("OpenVPN-TCP", lambda: both(OVPN_TCP + ".1")),
            ("wireguard-go", lambda: both(WG + ".1")),
        ]
        if a.only:
            want = a.only.split(",")
            paths = [p for p in paths if p[0] in want]
        for r in range(a.rounds):
            for name, fn in paths:
                got = fn()
                runs.setdefault(name, []).append(got)
                print("round %d %-13s up %7.1f  down %7.1f Mbit/s" % (r + 1, name, got["up"], got["down"]),
                      flush=True)
        print("load average at end: %s" % loadavg())
    finally:
        for p in procs:
            p.close()
        NET.destroy()
        shutil.rmtree(tmp, ignore_errors=True)

    for name, mbps in once:
        print("%-48s %8.1f Mbit/s" % (name, mbps))
    med = {n: {w: statistics.median(x[w] for x in v) for w in ("up", "down")} for n, v in runs.items()}
    for n, m in med.items():
        spread = {w: (min(x[w] for x in runs[n]), max(x[w] for x in runs[n])) for w in ("up", "down")}
        print("median %-13s up %7.1f (%.0f-%.0f)  down %7.1f (%.0f-%.0f) Mbit/s"
              % (n, m["up"], spread["up"][0], spread["up"][1], m["down"], spread["down"][0], spread["down"][1]))
    ratio = lambda x, y, w: med[x][w] / med[y][w] if x in med and med.get(y, {}).get(w) else 0.0
    for ours, target in (("WebSocket", 0.8), ("HTTP/3", 1.0)):
        for ref in ("wireguard-go", "OpenVPN-UDP", "OpenVPN-TCP", "veth"):
            note = " (target >= %.1f)" % target if ref == "wireguard-go" else ""
            print("ratio %-9s / %-12s up %.2f  down %.2f%s"
                  % (ours, ref, ratio(ours, ref, "up"), ratio(ours, ref, "down"), note))
    if "WebSocket" in med:
        print("ratio WebSocket up / plain TLS WebSocket echo:       %.2f" % (med["WebSocket"]["up"] / plain))
        print("ratio WebSocket up / WebSocket server alone:         %.2f" % (med["WebSocket"]["up"] / alone))
    rss = [x.get("rss_mb", 0) for n in ("WebSocket", "HTTP/3") for x in runs.get(n, [])] or [0]
    print("core peak RSS: %.1f MB at most" % max(rss))
    return 0


if __name__ == "__main__":
    sys.exit(main())
