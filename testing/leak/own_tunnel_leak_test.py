"""Leak tests of the own tunnel on a real network stack.

The built core runs in the client namespace of leak_lab's network, its TUN
device as the simulated adapter; the simulated host's state is mirrored
into the namespace as it changes. tcpdump on the client's physical veth
shows what leaves the machine outside the tunnel: while connected (all
traffic and split rules), during a reconnect after the server dropped, and
after "stop". Leaked packet counts are printed.

Needs root, /dev/net/tun, tcpdump, nft, dnsmasq; otherwise skipped (77,
or a failure under BRIMO_NO_SKIP=1).
"""
import asyncio
import json
import os
import shutil
import socket
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("BRIMO_SOURCE_DIR") or os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SRC, "testing", "peers", "control-client"))

import dns.message  # noqa: E402
import websockets  # noqa: E402
from control_client import encrypt_frame  # noqa: E402
from leak_lab import Lab, enter_netns, sh  # noqa: E402
from probes import (UDP_ECHO, LeakCase, Peer, comparable, dns_ask, next_event, run_main, tcp_ok, udp_echo,  # noqa: E402
                    v6_attempts)

KEY_B64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="
TUN_CLIENT_IP = "10.8.0.6"
CATCH_ALL = ["1.0.0.0/8", "2.0.0.0/7", "4.0.0.0/6", "8.0.0.0/5", "16.0.0.0/4", "32.0.0.0/3", "64.0.0.0/2",
             "128.0.0.0/1"]
BUILD = os.environ.get("BRIMO_BUILD_DIR") or os.path.join(SRC, "build")
WINHOST = os.path.join(os.environ.get("BRIMO_DIST_DIR") or os.path.join(BUILD, "dist"), "cmd", "winhost")


class OwnTunnelLeaks(LeakCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = Lab()
        cls.peers = []
        cls.tmp = tempfile.mkdtemp(prefix="brimo-leak-")
        super().setUpClass()

    @classmethod
    def setUpLab(cls):
        cls.lab.build()
        net = cls.lab.in_net
        listen = " ".join("--listen-address=%s" % a for a in (Lab.TUN_DNS, Lab.OTHER_DNS))
        cls.peers.append(Peer(net("dnsmasq --user=root --no-daemon --no-resolv --no-hosts --bind-interfaces "
                                  "%s --address=/leak.test/%s" % (listen, Lab.TUNNELLED)), lines=0))
        cls.peers.append(Peer(net("/usr/bin/python3 -u -c '%s'" % UDP_ECHO)))
        cls.peers.append(Peer(net("/usr/bin/python3 -u -m http.server --bind :: --directory %s 8080" % cls.tmp),
                              lines=0))
        enter_netns(cls.lab.cli)

    @classmethod
    def tearDownClass(cls):
        for p in cls.peers:
            p.close()
        cls.lab.destroy()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def server(self, port=0):
        p = Peer(self.lab.in_net("/usr/bin/python3 -u %s --host %s --port %d --custom-key %s --user alice:pw "
                                 "--tun %s --alloc-ip %s" % (
                                     os.path.join(SRC, "testing/peers/tunnel-server/tunnel_server.py"),
                                     Lab.TUNNEL_SERVER, port, KEY_B64, self.lab.far_tun, TUN_CLIENT_IP)))
        self.addCleanup(p.close)
        return p, json.loads(p.out[0])["port"]

    def core(self):
        return self.start_core(WINHOST)

    def report(self, phase, cap, exprs):
        counts = {k: cap.count(e) for k, e in exprs.items()}
        print("leak figures %s %s: %s" % (self._testMethodName, phase,
                                           " ".join("%s=%d" % kv for kv in counts.items())), flush=True)
        for k, e in exprs.items():
            if counts[k] and k not in ("direct",):
                print("  %s: %s" % (k, " | ".join(cap.lines(e, 3))), flush=True)
        return counts

    LEAKS = {
        "tunnelled": "dst host %s" % Lab.TUNNELLED,
        "direct": "dst host %s" % Lab.DIRECT,
        "dns": "udp dst port 53 or tcp dst port 53",
        "dns_other": "dst host %s and port 53" % Lab.OTHER_DNS,
        "dns_lan": "dst host 192.168.1.1 and port 53",
        # the kernel's own multicast listener reports carry a hop-by-hop header, which "icmp6" misses
        "ipv6": "ip6 and not icmp6 and not ip6 multicast",
        "ipv6_target": "ip6 dst host %s" % Lab.V6_TARGET,
    }

    def app_traffic(self):
        """What applications send while connected; the answers each got."""
        return {
            "tunnelled_udp": udp_echo(Lab.TUNNELLED),
            "tunnelled_tcp": tcp_ok(Lab.TUNNELLED),
            "direct_udp": udp_echo(Lab.DIRECT),
            "dns_configured": dns_ask(self.mirror.nameservers()[0]),
            # What a resolver asks when the first server fails (Windows asks
            # the other interfaces' servers after a second anyway).
            "dns_secondary": [dns_ask(ns) for ns in self.mirror.nameservers()[1:]],
            "dns_other": dns_ask(Lab.OTHER_DNS),
            "ipv6": v6_attempts(),
        }

    def run_session(self, rules, reconnect):
        core, self.mirror = self.core()
        before = self.mirror.snapshot()
        self.direct_before(Lab.TUNNELLED)
        server, port = self.server()
        tap_routes = lambda: any("dev %s" % self.lab.tun in l for l in self.mirror.snapshot()["routes-4"])

        async def run():
            async with websockets.connect("ws://127.0.0.1:%d/" % core.port, compression=None, max_size=None,
                                          ping_interval=None, open_timeout=20) as ws:
                loop = asyncio.get_running_loop()
                ex = lambda f, *a: loop.run_in_executor(None, f, *a)
                req = {"Endpoint": "wss://%s:%d/tunnel" % (Lab.TUNNEL_SERVER, port), "User": "alice", "Password": "pw",
                       "sig": KEY_B64, "token": "", "deviceId": "leak", "versionNum": "1.3.20.1",
                       "rules": rules, "dnsve": []}
                await ws.send(encrypt_frame({"event": "start", "data": req}))
                try:
                    await next_event(ws, "started")
                except AssertionError:
                    print(core.stderr()[-3000:], file=sys.stderr)
                    raise
                await next_event(ws, "allocated")
                await ex(self.wait, lambda: tap_routes() and "drop" in self.mirror.snapshot()["nft"],
                         "the connected host mirrored")
                cap = self.capture("connected")
                got = await ex(self.app_traffic)
                cap.stop()
                leaks = self.report("connected", cap, self.LEAKS)
                results = {"connected": (got, leaks)}
                if reconnect:
                    results["reconnect"] = await ex(self.reconnect_window, server, port)
                await ws.send(encrypt_frame({"event": "stop", "data": None}))
                await next_event(ws, "stoped", fail_on=())
                return results
        results = asyncio.run(asyncio.wait_for(run(), 180))
        core.wait_log("restore network service done", timeout=30)
        self.wait(lambda: not tap_routes(), "the restored host mirrored")
        after = self.mirror.snapshot()
        cap = self.capture("stopped")
        direct_again = udp_echo(Lab.TUNNELLED)
        rg = sh("ip route get %s; ip -s link show %s; ip -s link show %s" % (Lab.TUNNELLED, self.lab.vc, self.lab.tun)).stdout
        cap.stop()
        self.assertTrue(direct_again)
        self.assertGreater(cap.count(self.LEAKS["tunnelled"]), 0, "direct again after stop: %s" % rg)
        self.assertEqual(comparable(after, self.lab), comparable(before, self.lab))
        self.assertEqual(self.mirror.errors, [])
        return results

    def reconnect_window(self, server, port):
        """Drop the server, keep applications sending, bring it back."""
        cap = self.capture("reconnect")
        stop = threading.Event()
        sent = {"udp": 0, "dns": 0, "v6": 0, "v6_refused": 0}

        def prober():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
            while not stop.wait(0.05):
                s.sendto(b"window", (Lab.TUNNELLED, 9000))
                sent["udp"] += 1
                try:
                    s6.sendto(b"window", (Lab.V6_TARGET, 9000))
                    sent["v6"] += 1
                except OSError:
                    sent["v6_refused"] += 1
                for ns in self.mirror.nameservers():
                    s.sendto(dns.message.make_query("leak.test", "A").to_wire(), (ns, 53))
                    sent["dns"] += 1
            s.close()
            s6.close()
        t = threading.Thread(target=prober)
        t.start()
        t0 = time.time()
        server.close()
        time.sleep(2)  # the session notices the dead connection
        self.server(port)
        end, back = time.time() + 60, False
        while time.time() < end and not back:
            back = udp_echo(Lab.TUNNELLED, tries=1) and "drop" in self.mirror.snapshot()["nft"]
        stop.set()
        t.join()
        cap.stop()
        self.assertTrue(back, "traffic flows through the tunnel again after the server came back")
        leaks = self.report("reconnect", cap, self.LEAKS)
        print("reconnect window %.1f s, probes sent: %s" % (time.time() - t0, " ".join(
            "%s=%d" % kv for kv in sent.items())), flush=True)
        # Once the tunnel is back, nothing goes out beside it again.
        cap = self.capture("reconnected")
        got = self.app_traffic()
        cap.stop()
        return leaks, (got, self.report("reconnected", cap, self.LEAKS))

    def test_all_traffic(self):
        # What the client sends for "all traffic": the catch-all blocks, the server direct.
        res = self.run_session({"def": 9999, "dnsip": "", "filterIp": CATCH_ALL,
                                "lesgoIp": [Lab.TUNNEL_SERVER + "/32"]}, reconnect=True)
        got, leaks = res["connected"]
        # (DIRECT is tunnelled too here.)
        self.assertTrue(got["tunnelled_udp"] and got["tunnelled_tcp"] and got["direct_udp"], got)
        self.assertEqual(got["dns_other"], [Lab.TUNNELLED])
        self.assertEqual(got["dns_configured"], [Lab.TUNNELLED], got)
        self.assertFalse(got["ipv6"])
        self.assertEqual(leaks["dns"] - leaks["dns_lan"], 0, "DNS in clear while connected")
        for k in ("tunnelled", "direct", "ipv6"):
            self.assertEqual(leaks[k], 0, "%s packets on the physical veth while connected" % k)
        # The reconnect window: the session's loss restores the host (routes,
        # DNS, IPv6 protection) until the tunnel is back, so what applications
        # send meanwhile goes direct; the figures are printed above.
        window, (got, after) = res["reconnect"]
        self.assertTrue(got["tunnelled_udp"] and got["tunnelled_tcp"], got)
        self.assertEqual(got["dns_configured"], [Lab.TUNNELLED], got)
        self.assertFalse(got["ipv6"])
        self.assertEqual(after["dns"] - after["dns_lan"], 0)
        for k in ("tunnelled", "direct", "ipv6"):
            self.assertEqual(after[k], 0, "%s packets on the physical veth after the reconnect" % k)

    def test_split(self):
        res = self.run_session({"def": 0, "dnsip": "", "filterIp": ["198.51.100.64/26"],
                                "lesgoIp": [Lab.TUNNEL_SERVER + "/32"]}, reconnect=False)
        got, leaks = res["connected"]
        self.assertTrue(got["tunnelled_udp"] and got["tunnelled_tcp"] and got["direct_udp"], got)
        self.assertEqual(got["dns_configured"], [Lab.TUNNELLED], got)
        self.assertFalse(got["ipv6"])
        self.assertEqual(leaks["tunnelled"], 0)
        self.assertGreater(leaks["direct"], 0, "the rule lets this destination go direct")
        # The configured resolver is reached through the tunnel; a resolver
        # the rule sends direct is asked in clear (reported, by design).
        self.assertEqual(leaks["dns"] - leaks["dns_other"] - leaks["dns_lan"], 0)
        self.assertEqual(leaks["ipv6"], 0)


if __name__ == "__main__":
    sys.exit(run_main("dnsmasq"))
