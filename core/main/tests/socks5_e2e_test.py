"""The built core in the SOCKS5 mode, end to end.

Two network namespaces joined by a veth pair. The client side holds this
test, the core and its Linux TUN device (backing the simulated adapter).
The server side holds the real proxies (dante with its username method,
microsocks with -u/-P), the web and UDP peers at documentation addresses
(198.51.100.10 abroad, 192.0.2.10 in China by the shipped database),
dnsmasq as the upstream resolver and as the stand-in China resolver, and
our DNS-over-HTTPS peer with a throw-away CA.

Applications run as user nobody, so that the host's routes send them into
the TUN device, while the core (root) reaches the China range directly
(a uid rule plays the role of the physical interface's routes).

"start" with socks5://user:pass@host:port, real HTTP and UDP through the
tunnel, DNS along the split rules, the simulated Windows host while
connected (capture DNS 198.18.0.53, routes via 10.88.0.0, proxy /32, IPv6
blackhole) and after "stop" (as before but for the documented
leftovers). Kill -9 at each set-up step (the simulated host hangs the step's
command, the core is killed inside it) and inside the stop's restore: the
next start repairs the host from the journal. A client that reconnects
while the mode runs recovers the network (new physical gateway, stale relays
closed); one that reconnects after the stop finds nothing to repair.

Needs root, /dev/net/tun, danted, microsocks, dnsmasq; otherwise skipped (77).
"""
import asyncio
import hashlib
import json
import os
import shutil
import signal
import socket
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("BRIMO_SOURCE_DIR") or os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SRC, "testing", "peers", "control-client"))
sys.path.insert(0, os.path.join(SRC, "testing", "gtest", "py"))

import websockets  # noqa: E402
from brimo_netns import (run_unittests, ETH, TAP, LabCase, NetnsPair, Peer, as_app, enter_netns, host_diff,  # noqa: E402
                         host_faults, host_inject, host_run, host_snapshot, next_event, residue, sh, why_no_netns)
from control_client import Core, encrypt_frame  # noqa: E402

PID = os.getpid()
NET = NetnsPair("s5", "10.202.0.2", "10.202.0.1")
CLI_IP, SRV_IP = NET.cli_ip, NET.srv_ip
TUN = "ts5%d" % (PID % 100000)
US, CN, DOH_IP = "198.51.100.10", "192.0.2.10", "198.51.100.53"
USER = "brs5e%d" % (PID % 10000)
PASS = "Pw-%d" % PID
SPLIT, ALL = {"def": 0}, {"def": 9999}
in_srv = NET.in_srv


UDP_ECHO = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
print("ready", flush=True)
while True:
    d, a = s.recvfrom(65535)
    s.sendto(b"echo:" + d, a)
"""

DIG = r"""
import sys, dns.message, dns.query
q = dns.message.make_query(sys.argv[1], sys.argv[2])
r = dns.query.udp(q, "198.18.0.53", timeout=6)
print(dns.rcode.to_text(r.rcode()), " ".join(sorted(str(i) for a in r.answer for i in a)))
"""

UDP_CLIENT = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
for i in range(5):
    s.sendto(b"ping", (sys.argv[1], int(sys.argv[2])))
    try:
        d, a = s.recvfrom(2048)
        print(d.decode(), "%s:%d" % a)
        break
    except socket.timeout:
        pass
"""


HOLD_SERVER = r"""
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(64)
print("ready", flush=True)
held = []
while True:
    c, _ = s.accept()
    c.sendall(b"hi\n")
    held.append(c)
"""

# Opens N connections that stay quiet; on a line of input, counts those
# the far side has closed within 5 s.
HOLDER = r"""
import socket, sys
conns = []
for i in range(int(sys.argv[3])):
    c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10)
    if c.recv(3) != b"hi\n":
        sys.exit("no greeting")
    conns.append(c)
print("open", len(conns), flush=True)
sys.stdin.readline()
closed = 0
for c in conns:
    c.settimeout(5)
    try:
        closed += c.recv(1) == b""
    except ConnectionError:
        closed += 1
    except socket.timeout:
        pass
print("closed", closed, flush=True)
"""


class Socks5EndToEnd(LabCase):
    @classmethod
    def setUpLab(cls):
        cls.tmp = tempfile.mkdtemp(prefix="brimo-s5e2e-")
        os.chmod(cls.tmp, 0o755)
        cls.peers = []
        sh("useradd -M -N -s /usr/sbin/nologin %s && echo '%s:%s' | chpasswd" % (USER, USER, PASS))
        # Client: the TUN device takes the applications' traffic; the core
        # (uid 0) reaches the China range through the veth pair.
        NET.build(cli_cmds=[
            "ip tuntap add dev %s mode tun" % TUN, "ip addr add 10.88.0.2/30 dev %s" % TUN,
            "ip link set %s up" % TUN] + ["ip route add %s dev %s" % (r, TUN) for r in (
                "198.51.100.0/24", "192.0.2.0/24", "198.18.0.53/32")] + [
            "ip rule add uidrange 0-0 lookup 100 pref 100",
            "ip route add 192.0.2.0/24 via %s dev %s table 100" % (SRV_IP, NET.vc)],
            srv_cmds=["ip addr add %s/32 dev lo" % a for a in (US, CN, DOH_IP)] + [
                "ip route add 192.0.2.0/24 dev lo || true"])
        cls.www = os.path.join(cls.tmp, "www")
        os.makedirs(cls.www)
        cls.blob = os.urandom(256 * 1024)
        with open(os.path.join(cls.www, "blob.bin"), "wb") as f:
            f.write(cls.blob)
        cls.peers.append(Peer(in_srv("/usr/bin/python3 -u -m http.server --bind 0.0.0.0 --directory %s 8080"
                                     % cls.www), lines=0))
        cls.peers.append(Peer(in_srv("/usr/bin/python3 -u -c '%s' %s 9000" % (UDP_ECHO, US))))
        cls.peers.append(Peer(in_srv("/usr/bin/python3 -u -c '%s' %s 9100" % (HOLD_SERVER, US))))
        # Resolvers: the upstream (port 53, a private address: asked
        # directly) and the China stand-in on another port.
        cls.dns_log = os.path.join(cls.tmp, "dnsmasq-up.log")
        cls.cn_log = os.path.join(cls.tmp, "dnsmasq-cn.log")
        for port, log, recs in ((53, cls.dns_log, ["mx.test/198.51.100.40", "up.test/198.51.100.41"]),
                                (5353, cls.cn_log, ["cn.test/192.0.2.20", "foreign.test/198.51.100.20"])):
            addrs = " ".join("--address=/%s" % r for r in recs)
            cls.peers.append(Peer(in_srv("dnsmasq --user=root --no-daemon --no-resolv --no-hosts --bind-interfaces "
                                         "--listen-address=%s --port=%d --log-queries --log-facility=%s %s "
                                         "--txt-record=mx.test,upstream-txt" % (SRV_IP, port, log, addrs)), lines=0))
        # DNS over HTTPS behind the proxy, with a test CA.
        doh = os.path.join(SRC, "testing", "peers", "doh-server", "doh_server.py")
        cls.certs = os.path.join(cls.tmp, "certs")
        sh("/usr/bin/python3 %s --make-certs %s doh.test" % (doh, cls.certs))
        cls.doh_log = os.path.join(cls.tmp, "doh.log")
        cls.peers.append(Peer(in_srv("/usr/bin/python3 -u %s --cert %s/cert.pem --key %s/key.pem --bind %s "
                                     "--port 443 --log %s foreign.test=A:198.51.100.30 cn.test=A:198.51.100.31 "
                                     "doh.only=A:198.51.100.32" % (doh, cls.certs, cls.certs, DOH_IP, cls.doh_log))))
        # The proxies.
        cls.dante_port, cls.ms_port = 1080, 1081
        conf = os.path.join(cls.tmp, "danted.conf")
        with open(conf, "w") as f:
            f.write("logoutput: stderr\ninternal: %s port = %d\nexternal: %s\n"
                    "clientmethod: none\nsocksmethod: username\nuser.privileged: root\nuser.unprivileged: nobody\n"
                    "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
                    "socks pass {\n from: 0.0.0.0/0 to: 0.0.0.0/0\n command: connect udpassociate udpreply\n log: connect\n}\n"
                    % (SRV_IP, cls.dante_port, SRV_IP))
        cls.dante_log = os.path.join(cls.tmp, "danted.log")
        cls.peers.append(Peer(in_srv("sh -c 'exec /usr/sbin/danted -f %s -p %s/danted.pid 2>%s'"
                                     % (conf, cls.tmp, cls.dante_log)), lines=0))
        cls.peers.append(Peer(in_srv("/usr/bin/microsocks -i %s -p %d -u alice -P s3cret"
                                     % (SRV_IP, cls.ms_port)), lines=0))
        enter_netns(NET.cli)
        for port, log in ((cls.dante_port, cls.dante_log), (cls.ms_port, None)):
            end = time.time() + 10
            while True:
                try:
                    socket.create_connection((SRV_IP, port), timeout=1).close()
                    break
                except OSError:
                    if time.time() > end:
                        raise RuntimeError("proxy on port %d did not listen: %s"
                                           % (port, open(log).read() if log else ""))
                    time.sleep(0.1)

    @classmethod
    def tearDownClass(cls):
        for p in cls.peers:
            p.close()
        NET.destroy()
        sh("userdel %s" % USER, check=False)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def core(self, home=None, recover_idle_ms=None):
        home = home or tempfile.mkdtemp(dir=self.tmp)
        os.environ.pop("BRIMO_SOCKS5_RECOVER_IDLE_MS", None)
        if recover_idle_ms is not None:
            os.environ["BRIMO_SOCKS5_RECOVER_IDLE_MS"] = str(recover_idle_ms)
        os.environ.update({
            "BRIMO_HOST_STATE": os.path.join(home, "host-state.json"),
            "BRIMO_TAP_LINUX_TUN": TUN,
            "BRIMO_LEDGER": os.path.join(home, "ledger.json"),
            "BRIMO_NET_JOURNAL": os.path.join(home, "netjournal.json"),
            "BRIMO_SOCKS5_NET_JOURNAL": os.path.join(home, "socks5-netjournal.json"),
            "BRIMO_SOCKS5_CHINA_DNS": "%s:5353" % SRV_IP,
            "BRIMO_SOCKS5_REMOTE_DNS": "%s:53" % US,
            "BRIMO_SOCKS5_DOH": "%s:443=doh.test" % DOH_IP,
            "BRIMO_SOCKS5_DOH_CA": os.path.join(self.certs, "ca.pem"),
        })
        c = Core(args=("-logToStderr", "-logLevel", "DEBUG"), home=home).wait_ready()
        self.addCleanup(c.close)
        return c

    def fetch(self, host):
        r = as_app("curl -s -m 20 --retry 3 --retry-all-errors http://%s:8080/blob.bin | sha256sum" % host)
        return r.stdout.split()[0] if r.stdout else ""

    def dig(self, name, qtype="A"):
        return as_app("/usr/bin/python3 -c '%s' %s %s" % (DIG, name, qtype)).stdout.strip()

    async def start(self, ws, endpoint, rules, dns_ip):
        req = {"Endpoint": endpoint, "User": "", "Password": "", "sig": "", "token": "", "deviceId": "e2e",
               "versionNum": "1.3.20.1", "rules": rules, "dnsve": {"ip": dns_ip} if dns_ip else []}
        await ws.send(encrypt_frame({"event": "start", "data": req}))
        await next_event(ws, "started")
        return await next_event(ws, "allocated")

    def run_async(self, coro):
        return asyncio.run(asyncio.wait_for(coro, 180))

    def connected_checks(self, pre, proxy_ip):
        end = time.time() + 10
        while True:
            diff = "\n".join(host_diff(pre))
            if "8000::/1" in diff or time.time() > end:
                break
            time.sleep(0.2)
        for want in ("198.18.0.53 (static)", "via 10.88.0.0 if %d" % TAP,
                     "+ route %s/32 via 192.168.1.1 if %d metric 5" % (proxy_ip, ETH),
                     "+ route ::/0 via :: if 1 metric 1", "+ route 8000::/1 via :: if 1 metric 1"):
            self.assertIn(want, diff)
        self.assertNotIn("firewall", diff)
        return diff

    def test_dante_smart_split(self):
        core = self.core()

        async def run():
            async with websockets.connect("ws://127.0.0.1:%d/" % core.port, compression=None, max_size=None,
                                          ping_interval=None, open_timeout=20) as ws:
                pre = os.path.join(core.home, "host-pre.json")
                host_snapshot(pre)
                alloc = await self.start(ws, "socks5://%s:%s@%s:%d" % (USER, PASS, SRV_IP, self.dante_port),
                                         {"def": 0}, SRV_IP)
                self.assertEqual(alloc["data"], {"ip": "10.88.0.2", "dns": "198.18.0.53", "remoteIp": SRV_IP})
                diff = await asyncio.get_running_loop().run_in_executor(None, self.connected_checks, pre, SRV_IP)
                self.assertIn("+ route 1.0.0.0/8 via 10.88.0.0 if %d" % TAP, diff)
                await asyncio.get_running_loop().run_in_executor(None, self.split_traffic)
                await ws.send(encrypt_frame({"event": "getbytes", "data": None}))
                counters = await next_event(ws, "bytes")
                self.assertGreater(counters["data"]["DownBytes"], len(self.blob))
                await ws.send(encrypt_frame({"event": "stop", "data": None}))
                await next_event(ws, "stoped", fail_on=())
                return pre
        pre = self.run_async(run())
        core.wait_log("socks5 windows network restored", timeout=30, source=core.stderr)
        self.assertEqual(residue(host_diff(pre)), [])

    def split_traffic(self):
        digest = hashlib.sha256(self.blob).hexdigest()
        # Abroad through dante, China directly.
        self.assertEqual(self.fetch(US), digest)
        self.assertEqual(self.fetch(CN), digest)
        with open(self.dante_log) as f:
            dlog = f.read()
        self.assertIn(US, dlog)
        self.assertNotIn(CN + ".8080", dlog)
        # UDP through dante's UDP ASSOCIATE, answered from its real source.
        out = as_app("/usr/bin/python3 -c '%s' %s 9000" % (UDP_CLIENT, US)).stdout.strip()
        self.assertEqual(out, "echo:ping %s:9000" % US)
        # DNS: a China name from the China resolver, a foreign one by DoH
        # through the proxy, AAAA empty, another type to the upstream.
        self.assertEqual(self.dig("cn.test"), "NOERROR 192.0.2.20")
        self.assertEqual(self.dig("foreign.test"), "NOERROR 198.51.100.30")
        self.assertEqual(self.dig("foreign.test", "AAAA"), "NOERROR")
        self.assertEqual(self.dig("mx.test", "TXT"), 'NOERROR "upstream-txt"')
        with open(self.doh_log) as f:
            doh = f.read()
        self.assertIn("foreign.test. A", doh)
        self.assertNotIn("cn.test.", doh)
        self.assertNotIn("AAAA", doh)
        with open(self.dns_log) as f:
            self.assertIn("mx.test", f.read())

    def test_microsocks_proxy_all(self):
        core = self.core()

        async def run():
            async with websockets.connect("ws://127.0.0.1:%d/" % core.port, compression=None, max_size=None,
                                          ping_interval=None, open_timeout=20) as ws:
                pre = os.path.join(core.home, "host-pre.json")
                host_snapshot(pre)
                alloc = await self.start(ws, "SOCKS5://alice:s3cret@%s:%d" % (SRV_IP, self.ms_port),
                                         {"def": 9999}, "")
                self.assertEqual(alloc["data"]["remoteIp"], SRV_IP)
                diff = await asyncio.get_running_loop().run_in_executor(None, self.connected_checks, pre, SRV_IP)
                self.assertIn("+ route 0.0.0.0/1 via 10.88.0.0 if %d" % TAP, diff)
                self.assertIn("+ route 10.0.0.0/8 via 192.168.1.1 if %d metric 5" % ETH, diff)

                def traffic():
                    digest = hashlib.sha256(self.blob).hexdigest()
                    self.assertEqual(self.fetch(US), digest)
                    self.assertEqual(self.fetch(CN), digest)
                    # Every name by DoH, the China step never taken.
                    self.assertEqual(self.dig("doh.only"), "NOERROR 198.51.100.32")
                    self.assertEqual(self.dig("cn.test"), "NOERROR 198.51.100.31")
                await asyncio.get_running_loop().run_in_executor(None, traffic)
                await ws.send(encrypt_frame({"event": "stop", "data": None}))
                await next_event(ws, "stoped", fail_on=())
                return pre
        pre = self.run_async(run())
        core.wait_log("socks5 windows network restored", timeout=30, source=core.stderr)
        self.assertEqual(residue(host_diff(pre)), [])

    def dante(self):
        return "socks5://%s:%s@%s:%d" % (USER, PASS, SRV_IP, self.dante_port)

    def test_kill9_at_each_step_then_next_start_repairs(self):
        # (where, the simulated command the core is killed in, rules); None:
        # killed once connected; "stop": killed inside the stop's restore.
        # The parallel commands of a step (blackhole routes, route lists)
        # go on around the hanging one.
        rows = (
            ("default-route", "route print", SPLIT),
            ("ipv6-blackhole", "netsh interface ipv6 add route 8000::/1", SPLIT),
            ("tun-address", "netsh interface ip set address name=Local Area Connection", SPLIT),
            ("metrics", "netsh interface ipv4 set interface interface=Ethernet", SPLIT),
            ("proxy-route", "netsh interface ip add route prefix=%s/32" % SRV_IP, SPLIT),
            ("bypass-routes", "netsh interface ip add route prefix=172.16.0.0/12", ALL),
            ("tun-routes", "netsh interface ip add route prefix=1.0.0.0/8", SPLIT),
            ("dns", "netsh interface ipv4 set dnsservers name=Local Area Connection source=static", SPLIT),
            ("connected", None, SPLIT),
            ("stop", "netsh interface ipv4 set dnsservers name=Local Area Connection source=dhcp", SPLIT),
        )
        for where, command, rules in rows:
            with self.subTest(where=where):
                self.kill_and_repair(where, command, rules)

    def kill_and_repair(self, where, command, rules):
        home = tempfile.mkdtemp(dir=self.tmp)
        core = self.core(home)
        pre = os.path.join(home, "host-pre.json")
        state = os.environ["BRIMO_HOST_STATE"]

        def wait_hanging():
            end = time.time() + 20
            while host_faults(state):
                self.assertLess(time.time(), end, "the core never reached " + command)
                time.sleep(0.05)

        async def run():
            async with websockets.connect("ws://127.0.0.1:%d/" % core.port, compression=None, max_size=None,
                                          ping_interval=None, open_timeout=20) as ws:
                host_snapshot(pre)
                if command and where != "stop":
                    host_inject(command)
                req = {"Endpoint": self.dante(), "rules": rules, "dnsve": {"ip": SRV_IP}}
                await ws.send(encrypt_frame({"event": "start", "data": req}))
                if where in ("connected", "stop"):
                    await next_event(ws, "allocated")
                    await asyncio.get_running_loop().run_in_executor(None, self.connected_checks, pre, SRV_IP)
                if where == "stop":
                    host_inject(command)
                    await ws.send(encrypt_frame({"event": "stop", "data": None}))
        self.run_async(run())
        if command:
            wait_hanging()
        core.proc.send_signal(signal.SIGKILL)
        core.proc.wait(10)
        journal = os.environ["BRIMO_LEDGER"]
        with open(journal) as f:
            owners = [o for o in json.load(f)["owners"] if o["kind"] == "socks5"]
            self.assertEqual(len(owners), 1, "one record of the killed run")
        if where != "default-route":  # nothing of the host changed before it
            self.assertNotEqual(residue(host_diff(pre)), [])
        # The next core repairs what the ledger names before serving.
        again = self.core(home)
        again.wait_log("socks5 windows network restored", timeout=30, source=again.stderr)
        self.assertEqual(residue(host_diff(pre)), [])
        self.assertFalse(os.path.exists(journal))
        again.close()

    def test_client_reconnect_recovers_the_network(self):
        # Any quiet time counts, so the recovery turns on the relay count.
        core = self.core(recover_idle_ms=0)
        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)
        self.addCleanup(loop.close)
        self.addCleanup(asyncio.set_event_loop, None)
        url = "ws://127.0.0.1:%d/" % core.port

        def link():
            return loop.run_until_complete(websockets.connect(url, compression=None, max_size=None,
                                                              ping_interval=None, open_timeout=20))

        def wait_count(text, n):
            end = time.time() + 20
            while core.stderr().count(text) < n:
                self.assertLess(time.time(), end, "%d x %r not in log:\n%s" % (n, text, core.stderr()))
                time.sleep(0.05)

        pre = os.path.join(core.home, "host-pre.json")
        host_snapshot(pre)
        ws = link()
        loop.run_until_complete(asyncio.wait_for(self.start(ws, self.dante(), SPLIT, SRV_IP), 60))
        self.connected_checks(pre, SRV_IP)
        # Twelve quiet relays, then the machine "wakes" on another gateway.
        holder = Peer("setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -u -c '%s' %s 9100 12"
                      % (HOLDER, US))
        self.addCleanup(holder.close)
        self.assertEqual(holder.out, ["open 12"])
        host_run("route delete 0.0.0.0")
        host_run("route add 0.0.0.0 mask 0.0.0.0 192.168.1.254 metric 25")
        gateway_lines = ["- route 0.0.0.0/0 via 192.168.1.1 if %d metric 0 proto 3 origin 2" % ETH,
                         "+ route 0.0.0.0/0 via 192.168.1.254 if %d metric 25 proto 3 origin 0" % ETH]
        # The client goes away and comes back.
        loop.run_until_complete(ws.close())
        ws = link()
        wait_count("socks5 recover on UI connected triggered", 1)
        wait_count("socks5 windows sleep recovery closed stale tcp", 1)
        self.assertIn("closed_tcp=12 ", core.stderr())
        diff = "\n".join(host_diff(pre))
        self.assertIn("+ route %s/32 via 192.168.1.254 if %d metric 5" % (SRV_IP, ETH), diff)
        self.assertNotIn("+ route %s/32 via 192.168.1.1 " % SRV_IP, diff)
        for want in ("198.18.0.53 (static)", "+ route 1.0.0.0/8 via 10.88.0.0 if %d" % TAP, "+ route 8000::/1 via ::"):
            self.assertIn(want, diff)
        holder.proc.stdin.write("\n")
        holder.proc.stdin.flush()
        self.assertEqual(holder.proc.stdout.readline().strip(), "closed 12")
        # With the stale relays gone, the next reconnect leaves things be;
        # fresh traffic flows.
        loop.run_until_complete(ws.close())
        ws = link()
        wait_count("socks5 recover on UI connected skipped", 1)
        self.assertIn("reason=low-active-tcp", core.stderr())
        self.assertEqual(self.fetch(US), hashlib.sha256(self.blob).hexdigest())
        loop.run_until_complete(ws.send(encrypt_frame({"event": "stop", "data": None})))
        loop.run_until_complete(next_event(ws, "stoped", fail_on=()))
        wait_count("socks5 windows network restored", 2)  # the recovery's, then the stop's
        self.assertEqual(residue(host_diff(pre)), gateway_lines)
        # A reconnect after the stop: no recovery, nothing left to repair.
        loop.run_until_complete(ws.close())
        ws = link()
        wait_count("windows residue repair before UI connected", 2)
        loop.run_until_complete(ws.close())
        self.assertEqual(core.stderr().count("socks5 recover on UI connected"), 2)
        self.assertEqual(residue(host_diff(pre)), gateway_lines)


def main():
    why = why_no_netns(("/usr/sbin/danted", "/usr/bin/microsocks", "/usr/sbin/dnsmasq"))
    return run_unittests(why)


if __name__ == "__main__":
    sys.exit(main())
