"""Throughput of one TCP stream through the whole own tunnel, between two
network namespaces: iperf3 in the client namespace -> TUN -> brimocore ->
WebSocket/TLS or HTTP/3 -> the tunnel server -> TUN -> iperf3 server.

Printed beside references measured in the same run: iperf3 over the plain
veth pair, a plain TLS WebSocket echo between the same namespaces (the
target: the WebSocket tunnel at 0.8x of it or more), and the tunnel
server alone (its own ceiling: decrypt and TUN write, no core). Also the
core's peak RSS. Needs root.

  sudo /usr/bin/python3 bench/own-tunnel/run_bench.py [--build build] [--seconds 8]
"""
import argparse
import asyncio
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SRC, "testing", "peers", "control-client"))
sys.path.insert(0, os.path.join(SRC, "testing", "gtest", "py"))
from brimo_netns import NetnsPair, Peer, enter_netns, sh  # noqa: E402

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


def iperf(target, seconds):
    out = sh("iperf3 -c %s -t %d -J" % (target, seconds)).stdout
    return json.loads(out)["end"]["sum_received"]["bits_per_second"] / 1e6


def peer_client(peer, args):
    out = sh("%s client %s" % (peer, args)).stdout
    return float(out.split()[-1])


def through_core(endpoint, seconds):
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
            result["mbps"] = await loop.run_in_executor(None, iperf, TUN_SERVER_IP, seconds)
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(SRC, "build"))
    ap.add_argument("--seconds", type=int, default=8)
    a = ap.parse_args()
    if os.geteuid() != 0 or not shutil.which("iperf3"):
        print("needs root and iperf3")
        return 2
    peer = os.path.join(a.build, "bench", "own-tunnel", "ws_tunnel_peer")
    h3 = os.path.join(a.build, "testing", "peers", "h3-tunnel-server", "h3-tunnel-server")
    os.environ.setdefault("BRIMO_DIST_DIR", os.path.join(a.build, "dist"))
    tmp = tempfile.mkdtemp(prefix="brimo-bench-")
    procs = []
    rows = []
    try:
        setup()
        procs.append(Proc(srv("iperf3 -s -B %s" % SRV_IP)))
        procs.append(Proc(srv("iperf3 -s -B %s" % TUN_SERVER_IP)))
        time.sleep(0.5)
        veth = iperf(SRV_IP, a.seconds)
        rows.append(("iperf3 over the plain veth pair", veth))

        echo = Proc(srv("%s echo --host %s" % (peer, SRV_IP)), lines=1)
        procs.append(echo)
        plain = peer_client(peer, "--connect %s:%s --seconds %d" % (SRV_IP, echo.out[0].split()[1], a.seconds))
        echo.close()
        rows.append(("plain TLS WebSocket echo (C++ both ends)", plain))

        server = Proc(srv("%s server --host %s --tun %s --key %s --alloc-ip %s"
                          % (peer, SRV_IP, TUN_S, KEY_B64, TUN_CLIENT_IP)), lines=1)
        procs.append(server)
        port = server.out[0].split()[1]
        alone = peer_client(peer, "--connect %s:%s --seconds %d --tunnel --key %s --dst %s"
                            % (SRV_IP, port, a.seconds, KEY_B64, TUN_SERVER_IP))
        rows.append(("WebSocket tunnel server alone (C++)", alone))
        ws = through_core("wss://%s:%s/tunnel" % (SRV_IP, port), a.seconds)
        server.close()
        rows.append(("own tunnel, WebSocket/TLS (C++ server)", ws["mbps"]))

        py = Proc(srv("/usr/bin/python3 -u %s --host %s --custom-key %s --user alice:pw --tun %s --alloc-ip %s"
                      % (os.path.join(SRC, "testing/peers/tunnel-server/tunnel_server.py"), SRV_IP, KEY_B64,
                         TUN_S, TUN_CLIENT_IP)), lines=1)
        procs.append(py)
        pyws = through_core("wss://%s:%d/tunnel" % (SRV_IP, json.loads(py.out[0])["port"]), a.seconds)
        py.close()
        rows.append(("own tunnel, WebSocket/TLS (Python test server)", pyws["mbps"]))

        sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=bench "
           "-keyout %s/key.pem -out %s/cert.pem 2>/dev/null" % (tmp, tmp))
        h = Proc(srv("%s --cert %s/cert.pem --key %s/key.pem --host %s --session-key %s --password pw "
                     "--alloc-ip %s --tun %s" % (h3, tmp, tmp, SRV_IP, KEY_B64, TUN_CLIENT_IP, TUN_S)), lines=2)
        procs.append(h)
        h3r = through_core("h3s://%s:%s/tunnel" % (SRV_IP, h.out[0].split()[1]), a.seconds)
        h.close()
        rows.append(("own tunnel, HTTP/3 (C++ server)", h3r["mbps"]))
    finally:
        for p in procs:
            p.close()
        NET.destroy()
        shutil.rmtree(tmp, ignore_errors=True)

    for name, mbps in rows:
        print("%-48s %8.1f Mbit/s" % (name, mbps))
    print("ratio WebSocket tunnel / plain TLS WebSocket echo: %.2f (target >= 0.80)" % (ws["mbps"] / plain))
    print("ratio WebSocket tunnel / WebSocket server alone:   %.2f" % (ws["mbps"] / alone))
    print("ratio WebSocket tunnel / plain veth:               %.2f" % (ws["mbps"] / veth))
    print("ratio HTTP/3 tunnel / plain veth:                  %.2f" % (h3r["mbps"] / veth))
    print("core peak RSS: WebSocket %.1f MB, HTTP/3 %.1f MB" % (ws.get("rss_mb", 0), h3r.get("rss_mb", 0)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
