"""The built core carries real traffic over its own tunnel, end to end.

Two network namespaces joined by a veth pair: the client side, where this
test, the core and the core's Linux TUN device live (the device backs the
simulated adapter), and the server side, where the test tunnel server
writes the client's packets into a TUN device of its own, and a real HTTP
server and a UDP echo server listen behind it. The control client drives
the core: getPub, "start", "started", "allocated", traffic, "stop",
"stoped" - once over WebSocket/TLS and once over HTTP/3; with each server
frozen mid-session until the core gives the link up and reconnects; and
with the HTTP/3 server sending down far more than the host takes.

Needs root and /dev/net/tun; otherwise it is skipped (exit code 77).
"""
import asyncio
import datetime
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("BRIMO_SOURCE_DIR") or os.path.abspath(os.path.join(HERE, "..", "..", ".."))
BUILD = os.environ.get("BRIMO_BUILD_DIR") or os.path.join(SRC, "build")
sys.path.insert(0, os.path.join(SRC, "testing", "peers", "control-client"))
sys.path.insert(0, os.path.join(SRC, "testing", "gtest", "py"))

import websockets  # noqa: E402
from brimo_netns import (run_unittests, NetnsPair, Peer, enter_netns, host_diff, host_faults,  # noqa: E402
                         host_inject, host_snapshot, next_event, residue, why_no_netns)
from control_client import Core, encrypt_frame  # noqa: E402

KEY_B64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="
PID = os.getpid()
NET = NetnsPair("e2", "10.201.0.2", "10.201.0.1")
SRV_IP = NET.srv_ip
TUN_C, TUN_S = "tc%d" % (PID % 100000), "ts%d" % (PID % 100000)
TUN_CLIENT_IP, TUN_SERVER_IP = "10.8.0.6", "10.8.0.1"
in_srv = NET.in_srv


def make_cert(dirname):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "tunnel-test")])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30)).sign(key, hashes.SHA256()))
    cp, kp = os.path.join(dirname, "cert.pem"), os.path.join(dirname, "key.pem")
    with open(cp, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(kp, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cp, kp


UDP_ECHO = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
print("ready", flush=True)
while True:
    d, a = s.recvfrom(65535)
    s.sendto(b"echo:" + d, a)
"""


def own_residue(lines):
    """What a restore may leave, and the own tunnel's Teredo and privacy addresses off."""
    return residue(lines, extra=("~ teredo", "~ privacy"))


class OwnTunnelEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="brimo-e2e-")
        cls.peers = []
        NET.build(cli_cmds=["ip tuntap add dev %s mode tun" % TUN_C, "ip addr add %s/24 dev %s" % (TUN_CLIENT_IP, TUN_C),
                            "ip link set %s up" % TUN_C],
                  srv_cmds=["ip tuntap add dev %s mode tun" % TUN_S, "ip addr add %s/24 dev %s" % (TUN_SERVER_IP, TUN_S),
                            "ip link set %s up" % TUN_S])
        # What the HTTP fetch must bring back, byte for byte.
        cls.www = os.path.join(cls.tmp, "www")
        os.makedirs(cls.www)
        cls.blob = os.urandom(300 * 1024)
        with open(os.path.join(cls.www, "blob.bin"), "wb") as f:
            f.write(cls.blob)
        cls.peers.append(Peer(in_srv("/usr/bin/python3 -u -m http.server --bind %s --directory %s 8080"
                                     % (TUN_SERVER_IP, cls.www)), lines=0))
        cls.peers.append(Peer(in_srv("/usr/bin/python3 -u -c '%s' %s 9000" % (UDP_ECHO, TUN_SERVER_IP))))
        cls.cert, cls.key = make_cert(cls.tmp)
        enter_netns(NET.cli)

    @classmethod
    def tearDownClass(cls):
        for p in cls.peers:
            p.close()
        NET.destroy()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def core(self, home=None):
        home = home or tempfile.mkdtemp(dir=self.tmp)
        os.environ["BRIMO_HOST_STATE"] = os.path.join(home, "host-state.json")
        os.environ["BRIMO_TAP_LINUX_TUN"] = TUN_C
        os.environ["BRIMO_NET_JOURNAL"] = os.path.join(home, "netjournal.json")
        os.environ["BRIMO_LEDGER"] = os.path.join(home, "ledger.json")
        # A reconnect waits until the host has a route to this address; these
        # namespaces have none to the public default.
        os.environ["BRIMO_REACHABILITY_TARGET"] = "%s:53" % SRV_IP
        c = Core(home=home).wait_ready()
        self.addCleanup(c.close)
        return c

    def traffic(self):
        # Real HTTP over TCP through the tunnel.
        deadline = time.time() + 20
        while True:
            try:
                body = urllib.request.urlopen("http://%s:8080/blob.bin" % TUN_SERVER_IP, timeout=10).read()
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.3)
        self.assertEqual(hashlib.sha256(body).hexdigest(), hashlib.sha256(self.blob).hexdigest())
        # A UDP exchange.
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(2)
        try:
            for i in range(5):
                s.sendto(b"ping %d" % i, (TUN_SERVER_IP, 9000))
                try:
                    data, _ = s.recvfrom(2048)
                    self.assertEqual(data, b"echo:ping %d" % i)
                    return
                except socket.timeout:
                    continue
            self.fail("no UDP echo through the tunnel")
        finally:
            s.close()

    def drive(self, core, endpoint):
        async def run():
            async with websockets.connect("ws://127.0.0.1:%d/" % core.port, compression=None, max_size=None,
                                          ping_interval=None, open_timeout=20) as ws:
                status, pub, _ = core.get("/getPub")
                self.assertEqual(status, 200)
                self.assertIn('"s"', pub.decode())
                pre = os.path.join(core.home, "host-pre.json")
                host_snapshot(pre)
                req = {"Endpoint": endpoint, "User": "alice", "Password": "pw", "sig": KEY_B64, "token": "",
                       "deviceId": "e2e-device", "versionNum": "1.3.20.1",
                       "rules": {"def": 9999, "dnsip": ""}, "dnsve": []}
                await ws.send(encrypt_frame({"event": "start", "data": req}))
                await next_event(ws, "started")
                alloc = await next_event(ws, "allocated")
                self.assertEqual(alloc["data"]["ip"], TUN_CLIENT_IP)
                self.assertEqual(alloc["data"]["remoteIp"], SRV_IP)
                # The connected host: the adapter's DNS, the rule routes, the
                # server route, the IPv6 protection.
                # The IPv6 host settings follow in the background.
                end = time.time() + 15
                while True:
                    connected = "\n".join(host_diff(pre))
                    if "+ firewall rule" in connected and "~ isatap" in connected or time.time() > end:
                        break
                    await asyncio.sleep(0.2)
                for want in ("11.11.11.53 (static)", "+ route 10.8.0.0/16 via 10.8.0.4 if 12 metric 256",
                             "+ route 11.11.11.53/32 via 10.8.0.4 if 12 metric 256",
                             "+ route %s/32 via" % SRV_IP, "+ route ::/0 via :: if 1 metric 1",
                             "+ firewall rule name=BrimoVPN-Block-IPv6", "~ 6to4: default -> disabled"):
                    self.assertIn(want, connected)
                await asyncio.get_running_loop().run_in_executor(None, self.traffic)
                await ws.send(encrypt_frame({"event": "getbytes", "data": None}))
                counters = await next_event(ws, "bytes")
                self.assertGreater(counters["data"]["DownBytes"], len(self.blob))
                await ws.send(encrypt_frame({"event": "stop", "data": None}))
                await next_event(ws, "stoped", fail_on=())
                return pre
        pre = asyncio.run(asyncio.wait_for(run(), 120))
        # After the stop's teardown the host is as before but for the
        # documented leftovers.
        core.wait_log("restore network service done", timeout=30)
        self.assertEqual(own_residue(host_diff(pre)), [])

    def tunnel_server_peer(self):
        server = Peer(in_srv("/usr/bin/python3 -u %s --host %s --custom-key %s --user alice:pw --tun %s "
                             "--alloc-ip %s" % (os.path.join(SRC, "testing/peers/tunnel-server/tunnel_server.py"),
                                                SRV_IP, KEY_B64, TUN_S, TUN_CLIENT_IP)))
        self.addCleanup(server.close)
        return server, "wss://%s:%d/tunnel" % (SRV_IP, json.loads(server.out[0])["port"])

    def tunnel_server(self):
        return self.tunnel_server_peer()[1]

    async def connect(self, ws, endpoint, pre):
        """"start" on a custom node, up to the connected host."""
        req = {"Endpoint": endpoint, "User": "alice", "Password": "pw", "sig": KEY_B64, "token": "",
               "deviceId": "e2e-device", "versionNum": "1.3.20.1", "rules": {"def": 9999, "dnsip": ""}, "dnsve": []}
        await ws.send(encrypt_frame({"event": "start", "data": req}))
        await next_event(ws, "started")
        await next_event(ws, "allocated")
        end = time.time() + 15
        while "+ firewall rule" not in "\n".join(host_diff(pre)) and time.time() < end:
            await asyncio.sleep(0.2)

    def link(self, core):
        return websockets.connect("ws://127.0.0.1:%d/" % core.port, compression=None, max_size=None,
                                  ping_interval=None, open_timeout=20)

    def test_core_killed_while_sharing_next_core_puts_routing_and_nat_back(self):
        endpoint = self.tunnel_server()
        core = self.core()
        pre = os.path.join(core.home, "host-pre.json")

        async def run():
            async with self.link(core) as ws:
                host_snapshot(pre)
                await self.connect(ws, endpoint, pre)
                await ws.send(encrypt_frame({"event": "enableSharing", "data": None}))
                state = await next_event(ws, "sharingState")
                self.assertTrue(state["data"]["active"], state)
        asyncio.run(asyncio.wait_for(run(), 120))
        shared = "\n".join(host_diff(pre))
        for want in ("IPEnableRouter", "nat installed", "nat interface Ethernet = private",
                     "nat interface Local Area Connection = full"):
            self.assertIn(want, shared)
        core.proc.kill()
        core.proc.wait(10)
        self.assertIn("nat installed", "\n".join(host_diff(pre)))
        again = self.core(home=core.home)
        again.wait_log("ledger repair start repaired=", source=again.stderr)

        async def link():
            async with self.link(again) as ws:
                self.assertEqual(again.get("/getPub")[0], 200)
                await ws.send(encrypt_frame({"event": "getSharingState", "data": None}))
                state = await next_event(ws, "sharingState")
                self.assertFalse(state["data"]["active"])
        asyncio.run(asyncio.wait_for(link(), 60))
        left = own_residue(host_diff(pre))
        self.assertEqual(left, [])
        log = again.stderr()
        self.assertLess(log.index("sharing ledger repair"), log.index("network journal repair"))

    def wait_fault_taken(self, core):
        """Until the injected hang has been taken: its command runs now."""
        state = os.path.join(core.home, "host-state.json")
        end = time.time() + 20
        while host_faults(state) and time.time() < end:
            time.sleep(0.05)
        self.assertEqual(host_faults(state), [])

    def test_hung_ipv6_switch_holds_back_neither_the_firewall_rule_nor_the_restore(self):
        endpoint = self.tunnel_server()
        core = self.core()
        pre = os.path.join(core.home, "host-pre.json")

        async def run():
            async with self.link(core) as ws:
                host_snapshot(pre)
                # Its limit is 30 s; the firewall rule must not wait for it.
                host_inject("netsh interface ipv6 set teredo", "hang", 1)
                await self.connect(ws, endpoint, pre)
                await asyncio.get_running_loop().run_in_executor(None, self.wait_fault_taken, core)
                connected = "\n".join(host_diff(pre))
                for want in ("+ firewall rule name=BrimoVPN-Block-IPv6", "+ route ::/0 via :: if 1 metric 1"):
                    self.assertIn(want, connected)
                await ws.send(encrypt_frame({"event": "stop", "data": None}))
                await next_event(ws, "stoped", fail_on=())
        asyncio.run(asyncio.wait_for(run(), 120))
        # The restore ends the hung command instead of waiting out its limit.
        core.wait_log("restore network service done", timeout=15)
        self.assertEqual(own_residue(host_diff(pre)), [])

    def test_hung_nat_command_is_ended_by_disable_sharing_and_by_stop(self):
        endpoint = self.tunnel_server()
        for ending in ("disableSharing", "stop"):
            with self.subTest(ending):
                core = self.core()
                pre = os.path.join(core.home, "host-pre.json")

                async def run():
                    async with self.link(core) as ws:
                        host_snapshot(pre)
                        await self.connect(ws, endpoint, pre)
                        host_inject("cmd /C netsh routing ip nat add interface", "hang", 1)
                        await ws.send(encrypt_frame({"event": "enableSharing", "data": None}))
                        await asyncio.get_running_loop().run_in_executor(None, self.wait_fault_taken, core)
                        self.assertIn("IPEnableRouter", "\n".join(host_diff(pre)))
                        await ws.send(encrypt_frame({"event": ending, "data": None}))
                        # Both answers come well inside the hung command's 30 s limit.
                        want = {"error", "sharingState" if ending == "disableSharing" else "stoped"}
                        got = {}
                        end = time.time() + 20
                        while set(got) != want:
                            ev = json.loads(await asyncio.wait_for(ws.recv(), max(0.1, end - time.time())))
                            if ev["event"] in want:
                                self.assertNotIn(ev["event"], got, ev)
                                got[ev["event"]] = ev["data"]
                        self.assertEqual(got["error"], {"error": "enable sharing: add nat interface full: cancelled"})
                        if ending == "disableSharing":
                            self.assertFalse(got["sharingState"]["enabled"])
                            self.assertFalse(got["sharingState"]["active"])
                        # Routing is off again at once.
                        self.assertNotIn("IPEnableRouter", "\n".join(host_diff(pre)))
                        if ending == "disableSharing":
                            await ws.send(encrypt_frame({"event": "stop", "data": None}))
                            await next_event(ws, "stoped", fail_on=())
                asyncio.run(asyncio.wait_for(run(), 120))
                core.wait_log("restore network service done", timeout=15)
                self.assertEqual(own_residue(host_diff(pre)), [])
                core.close()

    def test_second_core_leaves_the_running_one_alone(self):
        endpoint = self.tunnel_server()
        core = self.core()
        pre = os.path.join(core.home, "host-pre.json")
        mid = os.path.join(core.home, "host-connected.json")

        async def run():
            async with self.link(core) as ws:
                host_snapshot(pre)
                await self.connect(ws, endpoint, pre)
                await asyncio.sleep(1)  # the set-up's background steps
                host_snapshot(mid)
                # A second core in the same folder, on the same port.
                second = Core(port=core.port)
                self.addCleanup(second.close)
                code = await asyncio.get_running_loop().run_in_executor(None, second.wait_exit, 20)
                self.assertEqual(code, 0)
                self.assertIn("start service fail,", second.stderr())
                self.assertEqual(host_diff(mid), [])
                await asyncio.get_running_loop().run_in_executor(None, self.traffic)
                await ws.send(encrypt_frame({"event": "stop", "data": None}))
                await next_event(ws, "stoped", fail_on=())
        asyncio.run(asyncio.wait_for(run(), 120))
        core.wait_log("restore network service done", timeout=30)
        self.assertEqual(own_residue(host_diff(pre)), [])

    def test_websocket(self):
        endpoint = self.tunnel_server()
        core = self.core()
        self.drive(core, endpoint)
        core.wait_log("stop brimo service")

    def h3_server(self):
        exe = os.path.join(BUILD, "testing", "peers", "h3-tunnel-server", "h3-tunnel-server")
        server = Peer(in_srv("%s --cert %s --key %s --host %s --session-key %s --password pw --alloc-ip %s --tun %s"
                             % (exe, self.cert, self.key, SRV_IP, KEY_B64, TUN_CLIENT_IP, TUN_S)), lines=2)
        self.addCleanup(server.close)
        return server, "h3s://%s:%d/tunnel" % (SRV_IP, int(server.out[0].split()[1]))

    def test_http3(self):
        _, endpoint = self.h3_server()
        core = self.core()
        self.drive(core, endpoint)

    def frozen_server(self, server, endpoint):
        """The server stops answering mid-session (SIGSTOP): the heartbeat limit ends the link, the
        core reconnects once the server runs again, and traffic flows as before."""
        core = self.core()
        pre = os.path.join(core.home, "host-pre.json")

        async def run():
            loop = asyncio.get_running_loop()
            async with self.link(core) as ws:
                host_snapshot(pre)
                await self.connect(ws, endpoint, pre)
                await loop.run_in_executor(None, self.traffic)
                os.killpg(server.proc.pid, signal.SIGSTOP)
                try:
                    await next_event(ws, "reconnecting", timeout=60)
                finally:
                    os.killpg(server.proc.pid, signal.SIGCONT)
                await next_event(ws, "reconnected", timeout=60)
                await loop.run_in_executor(None, self.traffic)
                await ws.send(encrypt_frame({"event": "stop", "data": None}))
                await next_event(ws, "stoped", fail_on=())
        asyncio.run(asyncio.wait_for(run(), 200))
        self.assertIn("heartbeat timeout, reconnect (since_last_HB=", core.stderr())
        self.assertIn("reconnect ok", core.stderr())
        core.wait_log("restore network service done", timeout=30)
        self.assertEqual(own_residue(host_diff(pre)), [])

    def test_frozen_websocket_server_is_left_and_found_again(self):
        self.frozen_server(*self.tunnel_server_peer())

    def test_frozen_http3_server_is_left_and_found_again(self):
        self.frozen_server(*self.h3_server())


    def control(self, port, line):
        """One command to the HTTP/3 server's control port (in the server's namespace)."""
        code = ("import socket; s = socket.create_connection(('127.0.0.1', %d), timeout=10); "
                "s.sendall(b'%s\\n'); print(s.makefile().readline().strip())" % (port, line))
        out = subprocess.run(in_srv("/usr/bin/python3 -c \"%s\"" % code), shell=True, capture_output=True,
                             text=True, timeout=30).stdout.strip()
        self.assertTrue(out.startswith("OK"), "control %r: %r" % (line, out))
        return out

    def test_flooding_http3_server_leaves_the_core_bounded_and_answering(self):
        """The server sends down far more than the host takes: a UDP stream the client does not read
        (real packets, through the server's device) and a burst of frames that are no IP packets at
        all. The core's memory stays within its queues' bounds, its control endpoint answers
        meanwhile, and afterwards the tunnel carries traffic and the stop leaves the host as it was."""
        server, endpoint = self.h3_server()
        ctl = int(server.out[1].split()[1])
        core = self.core()
        pre = os.path.join(core.home, "host-pre.json")
        # A client socket that never reads: its buffer fills, the host drops the rest.
        sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sink.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        sink.bind((TUN_CLIENT_IP, 9100))
        self.addCleanup(sink.close)

        async def run():
            loop = asyncio.get_running_loop()
            async with self.link(core) as ws:
                host_snapshot(pre)
                await self.connect(ws, endpoint, pre)
                await loop.run_in_executor(None, self.traffic)
                rss0 = vm_kb(core.proc.pid, "VmRSS")
                flood = Peer(in_srv("/usr/bin/python3 -c '%s' %s 9100 1000000 20" % (UDP_FLOOD, TUN_CLIENT_IP)),
                             lines=0)
                self.addCleanup(flood.close)
                # Each of these is written to the adapter, which refuses it (one error line each).
                self.control(ctl, "flood 20000 1400")
                slowest = 0.0
                while flood.proc.poll() is None:
                    t0 = time.time()
                    await ws.send(encrypt_frame({"event": "getbytes", "data": None}))
                    await next_event(ws, "bytes", timeout=10)
                    slowest = max(slowest, time.time() - t0)
                    await asyncio.sleep(0.2)
                sent = int(flood.proc.stdout.read().split()[0])
                await ws.send(encrypt_frame({"event": "getbytes", "data": None}))
                counters = await next_event(ws, "bytes")
                hwm = vm_kb(core.proc.pid, "VmHWM")
                await loop.run_in_executor(None, self.traffic)
                await ws.send(encrypt_frame({"event": "stop", "data": None}))
                await next_event(ws, "stoped", fail_on=())
                return rss0, hwm, slowest, sent, counters["data"]["DownBytes"]
        rss0, hwm, slowest, sent, down = asyncio.run(asyncio.wait_for(run(), 200))
        print("flood: %d datagrams sent; core VmRSS %.1f MB before, VmHWM %.1f MB after; DownBytes %d; "
              "slowest control answer %.2f s" % (sent, rss0 / 1024, hwm / 1024, down, slowest), file=sys.stderr)
        self.assertGreater(down, 128 << 20)  # far more reached the core than its bounds hold
        # The adapter's write queue (4,096 packets), the stream's receive window and the heap's slack.
        self.assertLess(hwm - rss0, 64 * 1024)
        self.assertLess(slowest, 2.0)
        core.wait_log("restore network service done", timeout=30)
        self.assertEqual(own_residue(host_diff(pre)), [])


def vm_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for pid %d" % (key, pid))


# Sends COUNT 1,400-byte datagrams to HOST PORT as fast as it can (for at most SECONDS), then
# prints how many it sent.
UDP_FLOOD = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
end, n, b = time.time() + float(sys.argv[4]), 0, bytes(1400)
while time.time() < end and n < int(sys.argv[3]):
    for _ in range(64):
        try:
            s.sendto(b, (sys.argv[1], int(sys.argv[2])))
            n += 1
        except OSError:
            pass
print(n)
"""


def main():
    why = why_no_netns()
    return run_unittests(why)


if __name__ == "__main__":
    sys.exit(main())
