#!/usr/bin/python3
"""The desktop's connect flow through a SOCKS5 node and a share-link node,
with the real core in its SOCKS5 and external-core modes.

Two network namespaces joined by a veth pair. The server side holds
microsocks with a username and password, and the proxy servers of
testing/sing-box (their VLESS inbound serves the share link). The client
side holds a Linux TUN device (backing the core's simulated adapter) with
the route to a web server behind the proxies (198.51.100.10, on the server
side), and runs dt_connect_e2e_test's ConnectTun cases: the client starts the
core through the run.dll stand-in; the core finds the sing-box stand-in
(v2ray) beside it for the share link; while connected the case fetches a page
from the web server through the tunnel.

    connect_tun_lab.py BINARY

Needs root, /dev/net/tun and microsocks (the share-link case also v2ray,
ss-server, trojan, openssl); otherwise skipped (77), or failed under
BRIMO_NO_SKIP=1.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SRC = os.environ.get("BRIMO_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), *[".."] * 5))
SERVERS = os.path.join(SRC, "testing", "sing-box", "proxy_servers.py")
PID = os.getpid()
CLI, SRV = "brimo-dtc-%d" % PID, "brimo-dts-%d" % PID
VC, VS = "vdtc%d" % (PID % 100000), "vdts%d" % (PID % 100000)
TUN = "tdt%d" % (PID % 100000)
CLI_IP, SRV_IP = "10.204.0.2", "10.204.0.1"
SOCKS_PORT = 1081
WEB_IP, WEB_PORT = "198.51.100.10", 8080


def sh(cmd, check=True):
    r = subprocess.run(cmd, shell=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s" % (cmd, r.stdout))
    return r


def in_srv(cmd):
    return "ip netns exec %s %s" % (SRV, cmd)


def missing():
    why = []
    if os.geteuid() != 0:
        why.append("not root")
    if not os.path.exists("/dev/net/tun"):
        why.append("no /dev/net/tun")
    for prog in ("ip", "microsocks"):
        if not shutil.which(prog):
            why.append(prog + " not installed")
    return why


class ConnectThroughTun(unittest.TestCase):
    def setUp(self):
        why = missing()
        if why:
            self.skipTest(", ".join(why))
        self.tmp = tempfile.mkdtemp(prefix="brimo-dtc-")
        os.chmod(self.tmp, 0o755)
        self.peers = []
        self.addCleanup(self.teardown_lab)
        sh("ip netns add %s && ip netns add %s" % (CLI, SRV))
        sh("ip link add %s type veth peer name %s" % (VC, VS))
        sh("ip link set %s netns %s && ip link set %s netns %s" % (VC, CLI, VS, SRV))
        sh("ip netns exec %s sh -c 'ip link set lo up && ip addr add %s/24 dev %s && ip link set %s up && "
           "ip tuntap add dev %s mode tun && ip addr add 10.88.0.2/30 dev %s && ip link set %s up && "
           "ip route add %s/32 dev %s'" % (CLI, CLI_IP, VC, VC, TUN, TUN, TUN, WEB_IP, TUN))
        sh(in_srv("sh -c 'ip link set lo up && ip addr add %s/24 dev %s && ip link set %s up && "
                  "ip addr add %s/32 dev lo'" % (SRV_IP, VS, VS, WEB_IP)))
        www = os.path.join(self.tmp, "www")
        os.makedirs(www)
        self.body = "through the tunnel %d\n" % PID
        with open(os.path.join(www, "hello.txt"), "w") as f:
            f.write(self.body)
        self.start(in_srv("/usr/bin/python3 -u -m http.server --bind %s --directory %s %d" % (WEB_IP, www, WEB_PORT)))
        self.start(in_srv("/usr/bin/microsocks -i %s -p %d -u alice -P s3cret" % (SRV_IP, SOCKS_PORT)))
        self.link, self.ca = "", ""
        gone = sh("/usr/bin/python3 %s --missing" % SERVERS, check=False)
        if gone.returncode == 0:
            srv = self.start(in_srv("/usr/bin/python3 -u %s --listen %s" % (SERVERS, SRV_IP)), stdout=True)
            info = json.loads(srv.stdout.readline())
            if "error" in info:
                raise RuntimeError("proxy servers: " + info["error"])
            self.link, self.ca = info["links"]["vless-tcp"], info["ca"]
        else:
            self.no_link = "share-link case not run: " + gone.stdout.strip()
        end = time.time() + 10
        for ip, port in ((SRV_IP, SOCKS_PORT), (WEB_IP, WEB_PORT)):
            while sh(in_srv("/usr/bin/python3 -c 'import socket; socket.create_connection((\"%s\", %d), 1)'"
                            % (ip, port)), check=False).returncode != 0:
                if time.time() > end:
                    raise RuntimeError("nothing listens on %s:%d" % (ip, port))
                time.sleep(0.1)

    def start(self, cmd, stdout=False):
        p = subprocess.Popen(cmd, shell=True, stdin=subprocess.PIPE, start_new_session=True, text=True,
                             stdout=subprocess.PIPE if stdout else subprocess.DEVNULL, stderr=sys.stderr)
        self.peers.append(p)
        return p

    def teardown_lab(self):
        for p in self.peers:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, 15)
                except ProcessLookupError:
                    pass
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, 9)
                p.wait(10)
            if p.stdin:
                p.stdin.close()
            if p.stdout:
                p.stdout.close()
        sh("ip netns del %s" % CLI, check=False)
        sh("ip netns del %s" % SRV, check=False)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_socks5_and_share_link_nodes(self):
        tmpdir = os.path.join(self.tmp, "tmp")
        os.makedirs(tmpdir)
        env = dict(os.environ)
        env.update({
            "BRIMO_TAP_LINUX_TUN": TUN,
            "BRIMO_LEDGER": os.path.join(self.tmp, "ledger.json"),
            "BRIMO_SOCKS5_NET_JOURNAL": os.path.join(self.tmp, "socks5-netjournal.json"),
            # Whatever name the split rules would ask stays inside the lab.
            "BRIMO_SOCKS5_CHINA_DNS": "%s:5353" % SRV_IP,
            "BRIMO_SOCKS5_REMOTE_DNS": "%s:53" % SRV_IP,
            "BRIMO_SOCKS5_DOH": "%s:443=doh.test" % SRV_IP,
            "TMPDIR": tmpdir,
            "BRIMO_E2E_SOCKS": json.dumps({"ip": SRV_IP, "port": SOCKS_PORT, "username": "alice",
                                           "password": "s3cret"}),
            "BRIMO_E2E_LINK": self.link,
            "BRIMO_E2E_WEB": "http://%s:%d/hello.txt" % (WEB_IP, WEB_PORT),
            "BRIMO_E2E_WEB_BODY": self.body,
        })
        if self.ca:
            env["SSL_CERT_FILE"] = self.ca
        env.pop("GTEST_FILTER", None)
        r = subprocess.run(["ip", "netns", "exec", CLI, BINARY, "--gtest_brief=1", "--gtest_filter=ConnectTun.*"],
                           env=env, timeout=240)
        if r.returncode == 77 and not self.link:
            self.skipTest(self.no_link)  # the SOCKS5 case passed
        self.assertEqual(r.returncode, 0, "the ConnectTun cases failed")


if __name__ == "__main__":
    BINARY = sys.argv[1]
    unittest.main(argv=[sys.argv[0]])
