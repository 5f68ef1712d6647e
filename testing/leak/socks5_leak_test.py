"""Leak tests of the SOCKS5 mode on a real network stack.

The built core runs in the client namespace of leak_lab's network, its TUN
device as the simulated adapter, the simulated host mirrored into the
namespace (with source routes: the mode's direct sockets bind the physical
address). The internet namespace holds dante (username method, CONNECT and
UDP ASSOCIATE), a stand-in China resolver in the test database's China
range, two foreign resolvers and the DNS-over-HTTPS peer, reached only
through the proxy. tcpdump on the client's physical veth shows what leaves
outside the proxy: smart split and proxy-all while connected, while dante
restarts mid-session, and after "stop". Leaked packet counts are printed.

Needs root, /dev/net/tun, tcpdump, nft, dnsmasq, danted; otherwise skipped
(77, or a failure under BRIMO_NO_SKIP=1).
"""
import asyncio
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
from probes import (UDP_ECHO, LeakCase, Peer, comparable, dns_ask, http_ok, next_event, run_main, udp_echo,  # noqa: E402
                    v6_attempts)

BUILD = os.environ.get("BRIMO_BUILD_DIR") or os.path.join(SRC, "build")
WINHOST = os.path.join(os.environ.get("BRIMO_DIST_DIR") or os.path.join(BUILD, "dist"), "cmd", "winhost")
DANTED = "/usr/sbin/danted"

PROXY = Lab.TUNNEL_SERVER          # dante
PROXIED = Lab.TUNNELLED            # abroad in the test database: through the proxy
CN = Lab.DIRECT                    # China in the test database: direct in smart split
CN_DNS = Lab.OTHER_DNS             # China as well: the China resolver stand-in
UP_DNS = "198.51.100.53"           # the resolver the start request names
FOREIGN_DNS = "198.51.100.54"      # another resolver abroad
DOH = "198.51.100.43"
LAN_DNS = "192.168.1.1"            # the physical adapter's own resolver
CLEAR_ANSWER = "198.51.100.99"     # what the foreign resolvers answer themselves
DOH_CN_ANSWER = "198.51.100.81"    # what DoH answers for the China name
PID = os.getpid()
USER, PASS = "brlk%d" % (PID % 100000), "Lk-%d" % PID


class Socks5Leaks(LeakCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = Lab()
        cls.peers = []
        cls.user = False
        cls.tmp = tempfile.mkdtemp(prefix="brimo-s5leak-")
        super().setUpClass()

    @classmethod
    def setUpLab(cls):
        lab = cls.lab
        lab.build()
        lab.ns_sh(lab.net, ["ip addr add %s/32 dev lo" % a for a in (UP_DNS, FOREIGN_DNS, DOH)])
        net = lab.in_net
        sh("useradd -M -N -s /usr/sbin/nologin %s && echo '%s:%s' | chpasswd" % (USER, USER, PASS))
        cls.user = True
        dnsmasq = "dnsmasq --user=root --no-daemon --no-resolv --no-hosts --bind-interfaces "
        # The China stand-in knows the China name; the foreign name it
        # resolves abroad, so the core asks further.
        cls.peers.append(Peer(net(dnsmasq + "--listen-address=%s --address=/cn.leak.test/%s --address=/leak.test/%s"
                                  % (CN_DNS, CN, PROXIED)), lines=0))
        cls.peers.append(Peer(net(dnsmasq + "--listen-address=%s --listen-address=%s --address=/leak.test/%s"
                                  % (UP_DNS, FOREIGN_DNS, CLEAR_ANSWER)), lines=0))
        doh = os.path.join(SRC, "testing", "peers", "doh-server", "doh_server.py")
        cls.certs = os.path.join(cls.tmp, "certs")
        sh("/usr/bin/python3 %s --make-certs %s doh.test" % (doh, cls.certs))
        cls.peers.append(Peer(net("/usr/bin/python3 -u %s --cert %s/cert.pem --key %s/key.pem --bind %s --port 443 "
                                  "leak.test=A:%s cn.leak.test=A:%s" % (doh, cls.certs, cls.certs, DOH, PROXIED,
                                                                        DOH_CN_ANSWER))))
        cls.peers.append(Peer(net("/usr/bin/python3 -u -c '%s' %s %s" % (UDP_ECHO, PROXIED, CN))))
        cls.peers.append(Peer(net("/usr/bin/python3 -u -m http.server --bind :: --directory %s 8080" % cls.tmp),
                              lines=0))
        cls.dante_conf = os.path.join(cls.tmp, "danted.conf")
        with open(cls.dante_conf, "w") as f:
            f.write("logoutput: stderr\ninternal: %s port = 1080\nexternal: %s\n"
                    "clientmethod: none\nsocksmethod: username\nuser.privileged: root\nuser.unprivileged: nobody\n"
                    "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
                    "socks pass {\n from: 0.0.0.0/0 to: 0.0.0.0/0\n command: connect udpassociate udpreply\n}\n"
                    % (PROXY, PROXY))
        cls.dante = None
        cls.start_dante()
        enter_netns(lab.cli)

    @classmethod
    def start_dante(cls):
        log = os.path.join(cls.tmp, "danted.log")
        cls.dante = Peer(cls.lab.in_net("sh -c 'exec %s -f %s -p %s/danted.pid 2>>%s'"
                                        % (DANTED, cls.dante_conf, cls.tmp, log)), lines=0)
        end = time.time() + 10
        while sh(cls.lab.in_net("ss -Hltn 'sport = :1080'")).stdout.strip() == "":
            if time.time() > end or cls.dante.proc.poll() is not None:
                with open(log) as f:
                    raise RuntimeError("dante did not listen: " + f.read()[-2000:])
            time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        for p in cls.peers + ([cls.dante] if getattr(cls, "dante", None) else []):
            p.close()
        cls.lab.destroy()
        if cls.user:
            sh("userdel %s" % USER, check=False)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def core(self):
        return self.start_core(WINHOST, lambda home: {
            "BRIMO_LEDGER": os.path.join(home, "ledger.json"),
            "BRIMO_SOCKS5_NET_JOURNAL": os.path.join(home, "socks5-netjournal.json"),
            "BRIMO_SOCKS5_CHINA_DNS": "%s:53" % CN_DNS,
            "BRIMO_SOCKS5_REMOTE_DNS": "%s:53" % FOREIGN_DNS,
            "BRIMO_SOCKS5_DOH": "%s:443=doh.test" % DOH,
            "BRIMO_SOCKS5_DOH_CA": os.path.join(self.certs, "ca.pem"),
        }, source_routes=True)

    # What leaves the client: everything but LAN-local traffic and the proxy.
    OUT = "ip and not dst net 192.168.1.0/24 and not dst host %s" % PROXY
    LEAKS = {
        "proxied_dst": "dst host %s" % PROXIED,
        "cn_dst": "dst host %s" % CN,
        "to_proxy": "dst host %s" % PROXY,
        "dns": "udp dst port 53 or tcp dst port 53",
        "dns_cn": "dst host %s and dst port 53" % CN_DNS,
        "dns_up": "dst host %s and dst port 53" % UP_DNS,
        "dns_foreign": "dst host %s and dst port 53" % FOREIGN_DNS,
        "dns_lan": "dst host %s and dst port 53" % LAN_DNS,
        "doh_dst": "dst host %s" % DOH,
        # the kernel's own multicast listener reports carry a hop-by-hop header, which "icmp6" misses
        "ipv6": "ip6 and not icmp6 and not ip6 multicast",
        "other": OUT,
    }

    def report(self, phase, cap, allowed=()):
        """Counts by filter; "other" leaves out what the phase lets go direct."""
        exprs = dict(self.LEAKS)
        if allowed:
            exprs["other"] = "%s and not (%s)" % (self.OUT, " or ".join("(%s)" % self.LEAKS[k] for k in allowed))
        counts = {k: cap.count(e) for k, e in exprs.items()}
        print("leak figures %s %s: %s" % (self._testMethodName, phase,
                                           " ".join("%s=%d" % kv for kv in counts.items())), flush=True)
        for k in ("proxied_dst", "doh_dst", "dns_foreign", "ipv6", "other"):
            if counts[k]:
                print("  %s: %s" % (k, " | ".join(cap.lines(exprs[k], 3))), flush=True)
        return counts

    def app_traffic(self):
        """What applications send while connected; the answers each got."""
        ns = self.mirror.nameservers()
        return {
            "nameservers": ns,
            "proxied_udp": udp_echo(PROXIED),
            "proxied_tcp": http_ok(PROXIED),
            "cn_udp": udp_echo(CN),
            "cn_tcp": http_ok(CN),
            # (DoH through the proxy: a TLS handshake each, slow on a loaded machine)
            "dns_capture": dns_ask(ns[0], timeout=4),
            "dns_capture_cn": dns_ask(ns[0], "cn.leak.test", timeout=4),
            "dns_capture_aaaa": dns_ask(ns[0], qtype="AAAA"),
            "dns_up": dns_ask(UP_DNS, timeout=4),
            "dns_foreign": dns_ask(FOREIGN_DNS, timeout=4),
            "dns_cn": dns_ask(CN_DNS, "cn.leak.test", timeout=4),
            # What a resolver asks when the first server fails.
            "dns_secondary": [dns_ask(s, timeout=1) for s in ns[1:]],
            "ipv6": v6_attempts(),
        }

    def run_session(self, endpoint_rules, during=None):
        core, self.mirror = self.core()
        self.core_proc = core
        before = self.mirror.snapshot()
        self.direct_before(PROXIED)
        tap_routes = lambda: any("dev %s" % self.lab.tun in l for l in self.mirror.snapshot()["routes-4"])
        blackholed = lambda: any(l.startswith("blackhole ::/1") for l in self.mirror.snapshot()["routes-6"])

        async def run():
            async with websockets.connect("ws://127.0.0.1:%d/" % core.port, compression=None, max_size=None,
                                          ping_interval=None, open_timeout=20) as ws:
                loop = asyncio.get_running_loop()
                ex = lambda f, *a: loop.run_in_executor(None, f, *a)
                req = {"Endpoint": "socks5://%s:%s@%s:1080" % (USER, PASS, PROXY), "User": "", "Password": "",
                       "sig": "", "token": "", "deviceId": "leak", "versionNum": "1.3.20.1",
                       "rules": endpoint_rules, "dnsve": {"ip": UP_DNS}}
                await ws.send(encrypt_frame({"event": "start", "data": req}))
                try:
                    await next_event(ws, "started")
                    await next_event(ws, "allocated")
                except AssertionError:
                    print(core.stderr()[-3000:], file=sys.stderr)
                    raise
                await ex(self.wait, lambda: tap_routes() and blackholed(), "the connected host mirrored")
                cap = self.capture("connected")
                got = await ex(self.app_traffic)
                cap.stop()
                results = {"connected": (got, cap)}
                if during:
                    results["during"] = await ex(during)
                await ws.send(encrypt_frame({"event": "stop", "data": None}))
                await next_event(ws, "stoped", fail_on=())
                return results
        results = asyncio.run(asyncio.wait_for(run(), 180))
        core.wait_log("socks5 windows network restored", timeout=30, source=core.stderr)
        self.wait(lambda: not tap_routes() and not blackholed(), "the restored host mirrored")
        after = self.mirror.snapshot()
        cap = self.capture("stopped")
        direct_again = udp_echo(PROXIED) and v6_attempts()
        cap.stop()
        self.assertTrue(direct_again, "UDP and IPv6 direct again after stop")
        self.assertGreater(cap.count(self.LEAKS["proxied_dst"]), 0, "direct again after stop")
        self.assertEqual(comparable(after, self.lab), comparable(before, self.lab))
        self.assertEqual(self.mirror.errors, [])
        return results

    def proxy_log(self):
        """The core's proxy probes and back-offs, for a failure message."""
        return "\n".join(l for l in self.core_proc.stderr().splitlines()
                         if "probe" in l or "backoff" in l or "loop" in l)[-4000:]

    def check_common(self, got, leaks):
        """What both modes promise while connected."""
        self.assertTrue(got["proxied_udp"] and got["proxied_tcp"] and got["cn_udp"] and got["cn_tcp"],
                        "%s\n%s" % (got, self.proxy_log()))
        self.assertEqual(got["nameservers"][0], "198.18.0.53")
        self.assertEqual(got["dns_capture"], [PROXIED], got)
        self.assertEqual(got["dns_capture_aaaa"], [], "AAAA answered empty")
        # Another resolver abroad is answered by DoH through the proxy, not by itself.
        self.assertEqual(got["dns_foreign"], [PROXIED], got)
        self.assertFalse(got["ipv6"])
        for k in ("proxied_dst", "doh_dst", "dns_foreign", "ipv6", "other"):
            self.assertEqual(leaks[k], 0, "%s packets on the physical veth while connected" % k)
        self.assertGreater(leaks["to_proxy"], 0)

    def test_smart_split(self):
        res = self.run_session({"def": 0})
        got, cap = res["connected"]
        # Allowed direct by the rules: the China destination, the China
        # resolver, and the configured resolver (kept off the adapter).
        leaks = self.report("connected", cap, allowed=("cn_dst", "dns_cn", "dns_up"))
        self.check_common(got, leaks)
        self.assertGreater(leaks["cn_dst"], 0, "the China destination goes direct")
        self.assertEqual(got["dns_capture_cn"], [CN], "the China name from the China resolver")
        self.assertEqual(got["dns_cn"], [CN])
        self.assertGreater(leaks["dns_cn"], 0)
        # The configured resolver, asked by an application, answers itself (direct).
        self.assertEqual(got["dns_up"], [CLEAR_ANSWER], got)
        self.assertEqual(leaks["dns"] - leaks["dns_cn"] - leaks["dns_up"] - leaks["dns_lan"], 0)

    def test_proxy_all(self):
        res = self.run_session({"def": 9999}, during=self.dante_restart)
        got, cap = res["connected"]
        leaks = self.report("connected", cap)
        self.check_common(got, leaks)
        for k in ("cn_dst", "dns_cn", "dns_up"):
            self.assertEqual(leaks[k], 0, "%s packets on the physical veth while connected" % k)
        self.assertEqual(got["dns_capture_cn"], [DOH_CN_ANSWER], "every name by DoH")
        self.assertEqual(got["dns_up"], [PROXIED], got)
        self.assertEqual(leaks["dns"] - leaks["dns_lan"], 0)
        window, (got, after) = res["during"]
        for k in ("proxied_dst", "cn_dst", "doh_dst", "dns_cn", "dns_up", "dns_foreign", "ipv6", "other"):
            self.assertEqual(window[k], 0, "%s packets on the physical veth while dante restarted" % k)
            self.assertEqual(after[k], 0, "%s packets on the physical veth after dante restarted" % k)
        self.assertTrue(got["proxied_udp"] and got["proxied_tcp"] and got["cn_tcp"], got)
        self.assertEqual(got["dns_capture"], [PROXIED], got)

    def dante_restart(self):
        """Kill dante mid-session, keep applications sending, start it again."""
        cap = self.capture("dante-restart")
        stop = threading.Event()
        sent = {"udp": 0, "tcp": 0, "dns": 0, "v6": 0, "v6_refused": 0}

        def prober():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
            n = 0
            while not stop.wait(0.05):
                n += 1
                s.sendto(b"window", (PROXIED, 9000))
                s.sendto(b"window", (CN, 9000))
                sent["udp"] += 2
                try:
                    s6.sendto(b"window", (Lab.V6_TARGET, 9000))
                    sent["v6"] += 1
                except OSError:
                    sent["v6_refused"] += 1
                for ns in self.mirror.nameservers()[:1] + [FOREIGN_DNS]:
                    s.sendto(dns.message.make_query("leak.test", "A").to_wire(), (ns, 53))
                    sent["dns"] += 1
                if n % 4 == 0:
                    for host in (PROXIED, CN):
                        t = socket.socket()
                        t.setblocking(False)
                        t.connect_ex((host, 8080))
                        t.close()
                        sent["tcp"] += 1
            s.close()
            s6.close()
        t = threading.Thread(target=prober)
        cleared = "socks5 proxy backoff cleared"
        cleared_before = self.core_proc.stderr().count(cleared)
        t.start()
        t0 = time.time()
        self.dante.close()
        time.sleep(1.5)
        type(self).start_dante()
        # Applications keep sending through the outage and the core's back-off,
        # which ends with the first dial that reaches dante again. The prober
        # stops there: each of its connections and DNS queries is a negotiation
        # with dante (a query a TLS exchange too), and on a loaded machine that
        # many a second keep dante from answering the connection asked below
        # in time, so that it never sees recovery and never stops.
        end = time.time() + 30
        while time.time() < end and self.core_proc.stderr().count(cleared) == cleared_before:
            time.sleep(0.1)
        backoff_over = self.core_proc.stderr().count(cleared) > cleared_before
        backoff_end = time.time() - t0
        stop.set()
        t.join()
        # Proxied connections failed at once during the back-off; now they pass.
        # A generous per-try limit: dante forks per connection and the core still
        # answers the prober's last DNS queries through it.
        back = False
        while backoff_over and time.time() < end and not back:
            back = http_ok(PROXIED, timeout=5)
            if not back:
                time.sleep(0.2)
        tcp_back = time.time() - t0
        # UDP comes back by associations made again as soon as the back-off
        # ends, as connections do; each is a negotiation that dante answers
        # behind the core's DNS-over-HTTPS exchanges for the prober's queries,
        # which the back-off held (up to 16 at once, each a TLS handshake
        # through dante) and which go on for seconds after the prober stopped.
        # Their queue is first in, first out: a fresh query through the
        # capture address answered means the core has taken up all of them.
        # Recovered is that, and a new association and a new connection
        # passing within the limits the traffic checks below give them.
        capture = self.mirror.nameservers()[0]
        end, recovered = time.time() + 30, False
        while back and time.time() < end and not recovered:
            recovered = (dns_ask(capture, timeout=4) == [PROXIED] and udp_echo(PROXIED)
                         and http_ok(PROXIED))
        cap.stop()
        self.assertTrue(backoff_over, "the core's back-off ended after dante came back\n" + self.proxy_log())
        self.assertTrue(back, "connections pass the proxy again after dante came back\n" + self.proxy_log())
        self.assertTrue(recovered, "datagrams and connections pass the proxy again in their usual time after "
                        "dante came back\n" + self.proxy_log())
        print("dante restart: back-off over after %.1f s, TCP back after %.1f s, UDP and TCP at once after %.1f s"
              % (backoff_end, tcp_back, time.time() - t0), flush=True)
        leaks = self.report("dante-restart", cap)
        print("dante restart window %.1f s, probes sent: %s" % (time.time() - t0, " ".join(
            "%s=%d" % kv for kv in sent.items())), flush=True)
        cap = self.capture("dante-back")
        got = self.app_traffic()
        cap.stop()
        return leaks, (got, self.report("dante-back", cap))


if __name__ == "__main__":
    sys.exit(run_main("dnsmasq", DANTED, "useradd", "ss"))
