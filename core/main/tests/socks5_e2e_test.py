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
leftovers), and after kill -9 (the next start repairs it from the journal).

Needs root, /dev/net/tun, danted, microsocks, dnsmasq; otherwise skipped (77).
"""
import asyncio
import ctypes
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

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("BRIMO_SOURCE_DIR") or os.path.abspath(os.path.join(HERE, "..", "..", ".."))
BUILD = os.environ.get("BRIMO_BUILD_DIR") or os.path.join(SRC, "build")
sys.path.insert(0, os.path.join(SRC, "testing", "peers", "control-client"))

import dns.message  # noqa: E402
import dns.query  # noqa: E402
import dns.rcode  # noqa: E402
import websockets  # noqa: E402
from control_client import Core, encrypt_frame  # noqa: E402

SKIP = 77
PID = os.getpid()
CLI, SRV = "brimo-s5c-%d" % PID, "brimo-s5s-%d" % PID
VC, VS = "vs5c%d" % (PID % 100000), "vs5s%d" % (PID % 100000)
TUN = "ts5%d" % (PID % 100000)
CLI_IP, SRV_IP = "10.202.0.2", "10.202.0.1"
US, CN, DOH_IP = "198.51.100.10", "192.0.2.10", "198.51.100.53"
CLONE_NEWNET = 0x40000000
USER = "brs5e%d" % (PID % 10000)
PASS = "Pw-%d" % PID
WINHOST = os.path.join(os.environ.get("BRIMO_DIST_DIR") or os.path.join(BUILD, "dist"), "cmd", "winhost")
TAP, ETH = 12, 7


def sh(cmd, check=True):
    r = subprocess.run(cmd, shell=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s" % (cmd, r.stdout))
    return r


def in_srv(cmd):
    return "ip netns exec %s %s" % (SRV, cmd)


def enter_netns(name):
    fd = os.open("/run/netns/" + name, os.O_RDONLY)
    try:
        if ctypes.CDLL(None, use_errno=True).setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
    finally:
        os.close(fd)


def as_app(cmd):
    """A command of an ordinary application (user nobody: its traffic takes the TUN routes)."""
    return sh("setpriv --reuid=65534 --regid=65534 --clear-groups " + cmd, check=False)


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


class Peer:
    def __init__(self, cmd, lines=1):
        self.proc = subprocess.Popen(cmd, shell=True, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=sys.stderr, text=True, start_new_session=True)
        self.out = [self.proc.stdout.readline().strip() for _ in range(lines)]

    def close(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, 15)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, 9)
                self.proc.wait(10)
        self.proc.stdin.close()
        self.proc.stdout.close()


def host_snapshot(path):
    sh("%s snapshot %s" % (WINHOST, path))


def host_diff(path):
    r = sh("%s diff %s" % (WINHOST, path), check=False)
    return [l for l in r.stdout.splitlines() if l.strip()]


def residue(lines):
    """The diff without the documented leftovers: the adapter's own settings
    (address, media, metric, its on-link routes), the physical interface at
    metric 20, the DNS flush counter."""
    keep = []
    for l in lines:
        if l.startswith("~ interface %d " % TAP) and l.split()[3].rstrip(":").split(".")[0] in (
                "addresses", "up", "v4", "v6", "dhcp"):
            continue
        if l.startswith("~ interface %d v4." % ETH) and l.split()[3].rstrip(":") in ("v4.metric", "v4.automaticMetric"):
            continue
        if l.startswith(("~ dnsFlushCount", "~ dns flush")):
            continue
        if " route " in " " + l and (" if %d " % TAP) in l and " proto 2 " in l:
            continue
        keep.append(l)
    return keep


async def next_event(ws, name, timeout=40, fail_on=("stoped",)):
    end = time.time() + timeout
    while time.time() < end:
        ev = json.loads(await asyncio.wait_for(ws.recv(), end - time.time()))
        if ev["event"] == name:
            return ev
        if ev["event"] in fail_on or ev["event"] == "error":
            raise AssertionError("waiting for %s, got %s" % (name, ev))
    raise AssertionError("no %s event" % name)


class Socks5EndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        try:
            cls.setUpLab()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def setUpLab(cls):
        cls.tmp = tempfile.mkdtemp(prefix="brimo-s5e2e-")
        os.chmod(cls.tmp, 0o755)
        cls.peers = []
        sh("useradd -M -N -s /usr/sbin/nologin %s && echo '%s:%s' | chpasswd" % (USER, USER, PASS))
        sh("ip netns add %s && ip netns add %s" % (CLI, SRV))
        sh("ip link add %s type veth peer name %s" % (VC, VS))
        sh("ip link set %s netns %s && ip link set %s netns %s" % (VC, CLI, VS, SRV))
        # Client: the TUN device takes the applications' traffic; the core
        # (uid 0) reaches the China range through the veth pair.
        sh("ip netns exec %s sh -c 'ip link set lo up && ip addr add %s/24 dev %s && ip link set %s up && "
           "ip tuntap add dev %s mode tun && ip addr add 10.88.0.2/30 dev %s && ip link set %s up && "
           "ip route add 198.51.100.0/24 dev %s && ip route add 192.0.2.0/24 dev %s && "
           "ip route add 198.18.0.53/32 dev %s && ip rule add uidrange 0-0 lookup 100 pref 100 && "
           "ip route add 192.0.2.0/24 via %s dev %s table 100'"
           % (CLI, CLI_IP, VC, VC, TUN, TUN, TUN, TUN, TUN, TUN, SRV_IP, VC))
        sh(in_srv("sh -c 'ip link set lo up && ip addr add %s/24 dev %s && ip link set %s up && "
                  "ip addr add %s/32 dev lo && ip addr add %s/32 dev lo && ip addr add %s/32 dev lo && "
                  "ip route add 192.0.2.0/24 dev lo || true'" % (SRV_IP, VS, VS, US, CN, DOH_IP)))
        cls.www = os.path.join(cls.tmp, "www")
        os.makedirs(cls.www)
        cls.blob = os.urandom(256 * 1024)
        with open(os.path.join(cls.www, "blob.bin"), "wb") as f:
            f.write(cls.blob)
        cls.peers.append(Peer(in_srv("/usr/bin/python3 -u -m http.server --bind 0.0.0.0 --directory %s 8080"
                                     % cls.www), lines=0))
        cls.peers.append(Peer(in_srv("/usr/bin/python3 -u -c '%s' %s 9000" % (UDP_ECHO, US))))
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
        enter_netns(CLI)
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
        sh("ip netns del %s" % CLI, check=False)
        sh("ip netns del %s" % SRV, check=False)
        sh("userdel %s" % USER, check=False)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def core(self, home=None):
        home = home or tempfile.mkdtemp(dir=self.tmp)
        os.environ.update({
            "BRIMO_HOST_STATE": os.path.join(home, "host-state.json"),
            "BRIMO_TAP_LINUX_TUN": TUN,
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

    def test_kill9_then_next_start_repairs(self):
        home = tempfile.mkdtemp(dir=self.tmp)
        core = self.core(home)
        pre = os.path.join(home, "host-pre.json")

        async def run():
            async with websockets.connect("ws://127.0.0.1:%d/" % core.port, compression=None, max_size=None,
                                          ping_interval=None, open_timeout=20) as ws:
                host_snapshot(pre)
                await self.start(ws, "socks5://%s:%s@%s:%d" % (USER, PASS, SRV_IP, self.dante_port), {"def": 0},
                                 SRV_IP)
        self.run_async(run())
        self.connected_checks(pre, SRV_IP)
        core.proc.send_signal(signal.SIGKILL)
        core.proc.wait(10)
        self.assertNotEqual(residue(host_diff(pre)), [])
        self.assertTrue(os.path.exists(os.environ["BRIMO_SOCKS5_NET_JOURNAL"]))
        # The next core repairs what the journal names before serving.
        again = self.core(home)
        again.wait_log("socks5 windows network restored", timeout=30, source=again.stderr)
        self.assertEqual(residue(host_diff(pre)), [])
        self.assertFalse(os.path.exists(os.environ["BRIMO_SOCKS5_NET_JOURNAL"]))


def main():
    if os.geteuid() != 0 or not os.path.exists("/dev/net/tun") or not shutil.which("ip"):
        print("skipped: needs root, /dev/net/tun and ip", flush=True)
        return SKIP
    for prog in ("/usr/sbin/danted", "/usr/bin/microsocks", "/usr/sbin/dnsmasq"):
        if not os.access(prog, os.X_OK):
            print("skipped: %s is not installed" % prog, flush=True)
            return SKIP
    probe = sh("ip netns add brimo-s5-probe-%d && ip netns del brimo-s5-probe-%d" % (PID, PID), check=False)
    if probe.returncode != 0:
        print("skipped: cannot make network namespaces: " + probe.stdout, flush=True)
        return SKIP
    r = unittest.main(exit=False, verbosity=2).result
    return 0 if r.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
