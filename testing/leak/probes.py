"""What the leak tests' applications send, and their peers.

Probes run in the client namespace (the test process entered it); each
returns what it got back, so a test can tell the path an answer took.
"""
import os
import re
import shutil
import socket
import tempfile
import time

import dns.message
import dns.query

from leak_lab import Capture, Lab, Mirror, can_run, sh  # (puts brimo_netns on the path)
import brimo_netns  # noqa: E402
from brimo_netns import next_event  # noqa: E402,F401 (the leak tests take it from here)
from control_client import Core  # noqa: E402

# UDP echo on port 9000 of the addresses given (all without): a socket per
# address answers from the address that was asked.
UDP_ECHO = r"""
import select, socket, sys
socks = []
for a in sys.argv[1:] or ["0.0.0.0"]:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((a, 9000))
    socks.append(s)
print("ready", flush=True)
while True:
    for s in select.select(socks, [], [])[0]:
        d, a = s.recvfrom(65535)
        s.sendto(b"echo:" + d, a)
"""


def Peer(cmd, lines=1):
    """A peer program in its own process group, killed with it (SIGKILL)."""
    return brimo_netns.Peer(cmd, lines, stop=9)


def udp_echo(host, tries=3, timeout=1.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(timeout)
    try:
        for i in range(tries):
            s.sendto(b"probe %d" % i, (host, 9000))
            try:
                if s.recvfrom(2048)[0].startswith(b"echo:"):
                    return True
            except socket.timeout:
                continue
        return False
    finally:
        s.close()


def tcp_ok(host, port=8080, timeout=3):
    try:
        socket.create_connection((host, port), timeout=timeout).close()
        return True
    except OSError:
        return False


def http_ok(host, port=8080, timeout=3):
    """A whole HTTP exchange (a local accept alone proves nothing in a proxy mode)."""
    try:
        with socket.create_connection((host, port), timeout=timeout) as c:
            c.sendall(b"GET / HTTP/1.0\r\nHost: leak\r\n\r\n")
            return c.recv(64).startswith(b"HTTP/1.0 200")
    except OSError:
        return False


def dns_ask(server, name="leak.test", timeout=2, qtype="A"):
    """The sorted answer records, or None without an answer."""
    try:
        r = dns.query.udp(dns.message.make_query(name, qtype), server, timeout=timeout)
        return sorted(str(i) for a in r.answer for i in a)
    except Exception:
        return None


def v6_attempts():
    """IPv6 from an application: a UDP datagram and a TCP connect. True if any got through."""
    got = False
    try:
        s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        s.settimeout(1)
        s.sendto(b"v6 probe", (Lab.V6_TARGET, 9000))
        got = bool(s.recvfrom(2048)[0])
    except OSError:
        pass
    finally:
        s.close()
    try:
        socket.create_connection((Lab.V6_TARGET, 8080), timeout=2).close()
        got = True
    except OSError:
        pass
    return got


def comparable(snap, lab):
    """The namespace state without the adapter's documented leftovers (its
    address and on-link routes stay after a restore)."""
    out = dict(snap)
    # The physical interface keeps metric 20 (documented): same ranking.
    out["routes-4"] = [re.sub(r" metric \d+", "", l) for l in snap["routes-4"] if "dev %s " % lab.tun not in l + " "]
    out["addrs"] = "\n".join(l for l in snap["addrs"].splitlines() if not l.startswith(lab.tun))
    return out


class LeakCase(brimo_netns.LabCase):
    """What both leak tests do around their phases: the core with the host
    mirrored, waits, captures on the physical veth."""
    maxDiff = None

    def start_core(self, winhost, env=lambda home: {}, **mirror):
        """The built core with its own home and host state (env(home) on top),
        the host reset to its default, and the mirror following it."""
        home = tempfile.mkdtemp(dir=self.tmp)
        os.environ.update({
            "BRIMO_HOST_STATE": os.path.join(home, "host-state.json"),
            "BRIMO_TAP_LINUX_TUN": self.lab.tun,
            "BRIMO_LEDGER": os.path.join(home, "ledger.json"),
            "BRIMO_NET_JOURNAL": os.path.join(home, "netjournal.json"),
        })
        os.environ.update(env(home))
        # The default host (Ethernet 192.168.1.100, gateway 192.168.1.1) before the core starts.
        sh("%s --state %s reset" % (winhost, os.environ["BRIMO_HOST_STATE"]))
        c = Core(home=home).wait_ready()
        self.addCleanup(c.close)
        m = Mirror(self.lab, os.environ["BRIMO_HOST_STATE"], **mirror)
        self.addCleanup(m.close)
        self.wait(lambda: any(l.startswith("default via 192.168.1.1") for l in m.snapshot()["routes-4"]),
                  "the host's default route mirrored: %s" % m.errors)
        return c, m

    def wait(self, cond, what, timeout=20):
        end = time.time() + timeout
        while not cond():
            if time.time() > end:
                self.fail("timed out waiting for " + what)
            time.sleep(0.1)

    def capture(self, name):
        return Capture(self.lab, os.path.join(self.tmp, "%s-%s.pcap" % (self._testMethodName, name)))

    def direct_before(self, target):
        """Direct before the connection: the capture sees it (the capture works)."""
        cap = self.capture("before")
        self.assertTrue(udp_echo(target))
        self.assertTrue(v6_attempts(), "IPv6 works before the connection")
        cap.stop()
        self.assertGreater(cap.count("dst host %s" % target), 0)
        self.assertGreater(cap.count("ip6 dst host %s" % Lab.V6_TARGET), 0)


def run_main(*programs):
    """The test's exit code: SKIP (a failure under BRIMO_NO_SKIP=1) when the
    lab or one of the programs is missing here."""
    why = can_run()
    for prog in programs:
        if why is None and not shutil.which(prog):
            why = "needs %s" % prog
    return brimo_netns.run_unittests(why)
