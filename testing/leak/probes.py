"""What the leak tests' applications send, and their peers.

Probes run in the client namespace (the test process entered it); each
returns what it got back, so a test can tell the path an answer took.
"""
import os
import re
import socket
import subprocess
import sys

import dns.message
import dns.query

from leak_lab import Lab
from brimo_netns import next_event  # noqa: F401 (the leak tests take it from here)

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


class Peer:
    """A peer program in its own process group, killed with it."""

    def __init__(self, cmd, lines=1):
        self.proc = subprocess.Popen(cmd, shell=True, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=sys.stderr, text=True, start_new_session=True)
        self.out = [self.proc.stdout.readline().strip() for _ in range(lines)]

    def close(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, 9)
            except ProcessLookupError:
                pass
        self.proc.wait(10)
        self.proc.stdout.close()
        self.proc.stdin.close()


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
