"""The built core in the external-core mode, end to end.

Two network namespaces joined by a veth pair. The server side runs the real
proxy servers of testing/sing-box/proxy_servers.py (v2ray, ss-server) on its
veth address and a web server at a documentation address (198.51.100.10).
The client side holds this test, the core, its Linux TUN device (backing the
simulated adapter) and the sing-box stand-in that the core finds beside
itself (its v2ray client dials the servers over the veth pair).

"start" with a share link: "started", "allocated", curl (as user nobody, so
that the routes send it into the TUN device) reaches the web server through
TUN -> SOCKS5 mode -> the program's local inbound -> the server; "stop"
leaves no program, no configuration folder and no host change behind. The
program killed mid-session gives "error" "third-party proxy exited" (type
"network") and "stoped", and the simulated host is restored.

Needs root, /dev/net/tun, v2ray, ss-server, trojan, openssl; otherwise
skipped (77).
"""
import asyncio
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("BRIMO_SOURCE_DIR") or os.path.abspath(os.path.join(HERE, "..", "..", ".."))
BUILD = os.environ.get("BRIMO_BUILD_DIR") or os.path.join(SRC, "build")
sys.path.insert(0, os.path.join(SRC, "testing", "peers", "control-client"))
sys.path.insert(0, os.path.join(SRC, "testing", "gtest", "py"))

import websockets  # noqa: E402
from brimo_netns import (run_unittests, ETH, TAP, LabCase, NetnsPair, Peer, as_app, enter_netns, host_diff,  # noqa: E402
                         host_snapshot, next_event, residue, sh, why_no_netns)
from control_client import Core, encrypt_frame  # noqa: E402

PID = os.getpid()
NET = NetnsPair("tp", "10.203.0.2", "10.203.0.1")
SRV_IP = NET.srv_ip
TUN = "ttp%d" % (PID % 100000)
US = "198.51.100.10"
DIST = os.environ.get("BRIMO_DIST_DIR") or os.path.join(BUILD, "dist")
STANDIN = os.path.join(DIST, "cmd", "sing-box.exe")
SERVERS = os.path.join(SRC, "testing", "sing-box", "proxy_servers.py")
in_srv = NET.in_srv


def fd_links(pid):
    out = {}
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                out[int(fd)] = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                pass
    except OSError:
        pass
    return out


def listening(port):
    """Whether anything listens on 127.0.0.1:port (or any address)."""
    want = ("0100007F:%04X" % port, "00000000:%04X" % port)
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            parts = line.split()
            if parts[3] == "0A" and parts[1] in want:
                return True
    return False


def procs_with(text):
    """Pids whose command line names text (the program and its v2ray name
    files in the configuration folder)."""
    found = []
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % p, "rb") as f:
                if text.encode() in f.read():
                    found.append(int(p))
        except OSError:
            pass
    return found


class ThirdPartyEndToEnd(LabCase):
    @classmethod
    def setUpLab(cls):
        cls.tmp = tempfile.mkdtemp(prefix="brimo-tpe2e-")
        os.chmod(cls.tmp, 0o755)
        cls.peers = []
        NET.build(cli_cmds=["ip tuntap add dev %s mode tun" % TUN, "ip addr add 10.88.0.2/30 dev %s" % TUN,
                            "ip link set %s up" % TUN, "ip route add 198.51.100.0/24 dev %s" % TUN],
                  srv_cmds=["ip addr add %s/32 dev lo" % US])
        cls.www = os.path.join(cls.tmp, "www")
        os.makedirs(cls.www)
        cls.body = "through the external core %d\n" % PID
        with open(os.path.join(cls.www, "hello.txt"), "w") as f:
            f.write(cls.body)
        cls.peers.append(Peer(in_srv("/usr/bin/python3 -u -m http.server --bind %s --directory %s 8080"
                                     % (US, cls.www)), lines=0))
        srv = Peer(in_srv("/usr/bin/python3 -u %s --listen %s" % (SERVERS, SRV_IP)))
        cls.peers.append(srv)
        info = json.loads(srv.out[0])
        if "error" in info:
            raise RuntimeError("proxy servers: " + info["error"])
        cls.links, cls.ca = info["links"], info["ca"]
        enter_netns(NET.cli)
        # Only the tunnel reaches the web server.
        if sh("curl -s -m 2 -o /dev/null http://%s:8080/hello.txt" % US, check=False).returncode == 0:
            raise RuntimeError("web server reachable without the tunnel")

    @classmethod
    def tearDownClass(cls):
        for pid in procs_with(cls.tmp):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for p in cls.peers:
            p.close()
        NET.destroy()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def core(self, home=None, port=None, **env):
        home = home or tempfile.mkdtemp(dir=self.tmp)
        tmpdir = os.path.join(home, "tmp")
        os.makedirs(tmpdir, exist_ok=True)
        os.environ.update({
            "BRIMO_HOST_STATE": os.path.join(home, "host-state.json"),
            "BRIMO_TAP_LINUX_TUN": TUN,
            "BRIMO_LEDGER": os.path.join(home, "ledger.json"),
            "BRIMO_NET_JOURNAL": os.path.join(home, "netjournal.json"),
            "BRIMO_SOCKS5_NET_JOURNAL": os.path.join(home, "socks5-netjournal.json"),
            # The configuration folder is made here (and found by procs_with).
            "TMPDIR": tmpdir,
            # The stand-in's v2ray (Go) trusts the test certificate by this.
            "SSL_CERT_FILE": self.ca,
        })
        os.environ.pop("BRIMO_SING_BOX", None)
        for k in ("SING_BOX_STANDIN_MODE",):
            os.environ.pop(k, None)
        os.environ.update(env)
        c = Core(args=("-logToStderr", "-logLevel", "DEBUG"), home=home, port=port).wait_ready()
        c.tmpdir = tmpdir
        self.addCleanup(c.close)
        return c

    def fetch(self):
        return as_app("curl -s -m 20 --retry 3 --retry-all-errors http://%s:8080/hello.txt" % US).stdout

    async def start(self, ws, link):
        req = {"Endpoint": link, "User": "", "Password": "", "sig": "", "token": "", "deviceId": "e2e",
               "versionNum": "1.3.20.1", "rules": {"def": 9999}, "dnsve": []}
        await ws.send(encrypt_frame({"event": "start", "data": req}))
        await next_event(ws, "started")
        return await next_event(ws, "allocated")

    def run_async(self, coro):
        return asyncio.run(asyncio.wait_for(coro, 180))

    def program_pid(self, core, nth=1):
        """The pid of the nth program the core started (from its log)."""
        text = core.wait_log("third-party process started", timeout=20, source=core.stderr)
        lines = [l for l in text.splitlines() if "third-party process started" in l]
        self.assertGreaterEqual(len(lines), nth, text)
        return int(lines[nth - 1].split(" pid=")[1].split()[0])

    def assert_gone(self, core, pid):
        end = time.time() + 10
        while time.time() < end and (os.path.exists("/proc/%d" % pid) or procs_with(core.tmpdir)):
            time.sleep(0.1)
        self.assertFalse(os.path.exists("/proc/%d" % pid), "program %d still runs" % pid)
        self.assertEqual(procs_with(core.tmpdir), [], "a process still uses the configuration folder")
        self.assertEqual(os.listdir(core.tmpdir), [], "configuration folder left behind")

    def connected(self, pre):
        end = time.time() + 10
        while True:
            diff = "\n".join(host_diff(pre))
            if "8000::/1" in diff or time.time() > end:
                break
            time.sleep(0.2)
        self.assertIn("+ route 0.0.0.0/1 via 10.88.0.0 if %d" % TAP, diff)
        # The server is the one bypass address; the local inbound gets no route.
        self.assertIn("+ route %s/32 via 192.168.1.1 if %d metric 5" % (SRV_IP, ETH), diff)
        self.assertNotIn("127.0.0.1/32", diff)

    def test_links_fetch_through_tunnel_then_stop(self):
        core = self.core()
        names = ("vless-tcp", "vmess-ws-tls", "trojan-tls", "ss-base64-libev")

        async def run():
            async with websockets.connect("ws://127.0.0.1:%d/" % core.port, compression=None, max_size=None,
                                          ping_interval=None, open_timeout=20) as ws:
                loop = asyncio.get_running_loop()
                for i, name in enumerate(names, 1):
                    with self.subTest(link=name):
                        pre = os.path.join(core.home, "host-pre-%s.json" % name)
                        host_snapshot(pre)
                        alloc = await self.start(ws, self.links[name])
                        # The SOCKS5 mode's proxy is the program's local inbound.
                        self.assertEqual(alloc["data"], {"ip": "10.88.0.2", "dns": "198.18.0.53",
                                                         "remoteIp": "127.0.0.1"})
                        pid = self.program_pid(core, i)
                        folders = os.listdir(core.tmpdir)
                        self.assertEqual(len(folders), 1)
                        self.assertTrue(folders[0].startswith("brimo-sing-box-"))
                        await loop.run_in_executor(None, self.connected, pre)
                        self.assertEqual(await loop.run_in_executor(None, self.fetch), self.body)
                        await ws.send(encrypt_frame({"event": "stop", "data": None}))
                        await next_event(ws, "stoped", fail_on=())
                        await loop.run_in_executor(None, core.wait_log, "vpn runtime stopped", 30, core.stderr)
                        await loop.run_in_executor(None, self.assert_gone, core, pid)
                        self.assertEqual(residue(host_diff(pre)), [])
                        # Nothing reaches the server any more.
                        self.assertEqual(await loop.run_in_executor(
                            None, lambda: as_app("curl -s -m 3 http://%s:8080/hello.txt" % US).stdout), "")
        self.run_async(run())
        log = core.stderr()
        self.assertIn("controller third-party phase=tun-ready", log)
        self.assertLess(log.index("stop socks5"), log.index("stop third-party proxy trace="))
        self.assertNotIn("third-party proxy exited unexpectedly", log)

    def test_program_killed_mid_session(self):
        core = self.core()

        async def run():
            async with websockets.connect("ws://127.0.0.1:%d/" % core.port, compression=None, max_size=None,
                                          ping_interval=None, open_timeout=20) as ws:
                loop = asyncio.get_running_loop()
                pre = os.path.join(core.home, "host-pre.json")
                host_snapshot(pre)
                await self.start(ws, self.links["vless-tls"])
                pid = self.program_pid(core)
                await loop.run_in_executor(None, self.connected, pre)
                self.assertEqual(await loop.run_in_executor(None, self.fetch), self.body)
                os.kill(pid, signal.SIGKILL)
                ev = await next_event(ws, "error", timeout=20, fail_on=("stoped",))
                self.assertEqual(ev["data"], {"error": "third-party proxy exited", "type": "network"})
                await next_event(ws, "stoped", timeout=20, fail_on=())
                await loop.run_in_executor(None, core.wait_log, "vpn runtime stopped", 30, core.stderr)
                await loop.run_in_executor(None, self.assert_gone, core, pid)
                self.assertEqual(residue(host_diff(pre)), [])
                # A stop afterwards is harmless and the core starts again.
                await ws.send(encrypt_frame({"event": "stop", "data": None}))
                await next_event(ws, "stoped", fail_on=())
                await self.start(ws, self.links["vmess-tcp"])
                self.assertEqual(await loop.run_in_executor(None, self.fetch), self.body)
                await ws.send(encrypt_frame({"event": "stop", "data": None}))
                await next_event(ws, "stoped", fail_on=())
                await loop.run_in_executor(None, self.assert_gone, core, self.program_pid(core, 2))
        self.run_async(run())
        self.assertIn("third-party proxy exited unexpectedly trace=", core.stderr())

    def test_core_killed_mid_session_next_core_starts_and_ends_the_program(self):
        core = self.core()
        pre = os.path.join(core.home, "host-pre.json")

        async def run():
            async with websockets.connect("ws://127.0.0.1:%d/" % core.port, compression=None, max_size=None,
                                          ping_interval=None, open_timeout=20) as ws:
                loop = asyncio.get_running_loop()
                host_snapshot(pre)
                await self.start(ws, self.links["ss-base64-libev"])
                await loop.run_in_executor(None, self.connected, pre)
                self.assertEqual(await loop.run_in_executor(None, self.fetch), self.body)
        self.run_async(run())
        pid = self.program_pid(core)
        # The program and its helpers hold nothing of the core but the
        # standard streams (the output pipes are the core's): no socket, pipe
        # or device of the core (links name sockets and pipes by inode; every
        # epoll instance reads alike, so those are not told apart).
        mine = {l for l in fd_links(core.proc.pid).values()
                if l.startswith(("socket:", "pipe:")) or l == "/dev/net/tun"}
        for p in procs_with(core.tmpdir):
            shared = {fd: l for fd, l in fd_links(p).items() if fd > 2 and l in mine}
            self.assertEqual(shared, {}, "process %d holds descriptors of the core" % p)
        core.proc.send_signal(signal.SIGKILL)
        core.proc.wait(10)
        self.assertFalse(listening(core.port), "the control port is still taken")
        again = self.core(home=core.home, port=core.port)
        again.wait_log("ledger repair start repaired=", source=again.stderr)
        self.assert_gone(again, pid)
        self.assertEqual(residue(host_diff(pre)), [])

    def test_stop_right_after_start_leaves_no_program(self):
        core = self.core()

        async def run():
            async with websockets.connect("ws://127.0.0.1:%d/" % core.port, compression=None, max_size=None,
                                          ping_interval=None, open_timeout=20) as ws:
                for delay in (0.0, 0.02, 0.045):
                    with self.subTest(delay=delay):
                        pre = os.path.join(core.home, "host-pre.json")
                        host_snapshot(pre)
                        req = {"Endpoint": self.links["vless-tcp"], "rules": {"def": 9999}, "dnsve": []}
                        await ws.send(encrypt_frame({"event": "start", "data": req}))
                        await asyncio.sleep(delay)
                        await ws.send(encrypt_frame({"event": "stop", "data": None}))
                        end = time.time() + 20
                        while json.loads(await asyncio.wait_for(ws.recv(), end - time.time()))["event"] != "stoped":
                            pass
                        await asyncio.sleep(6)
                        self.assertEqual(procs_with(core.tmpdir), [], "a program is left running")
                        self.assertEqual(os.listdir(core.tmpdir), [])
                        self.assertEqual(residue(host_diff(pre)), [])
                        # Late events of this round do not leak into the next.
                        while True:
                            try:
                                await asyncio.wait_for(ws.recv(), 0.3)
                            except asyncio.TimeoutError:
                                break
        self.run_async(run())

    def test_program_ignoring_interrupt_is_killed_on_stop(self):
        core = self.core(SING_BOX_STANDIN_MODE="ignore-int")

        async def run():
            async with websockets.connect("ws://127.0.0.1:%d/" % core.port, compression=None, max_size=None,
                                          ping_interval=None, open_timeout=20) as ws:
                loop = asyncio.get_running_loop()
                await self.start(ws, self.links["ss-plain-v2ray"])
                pid = self.program_pid(core)
                self.assertEqual(await loop.run_in_executor(None, self.fetch), self.body)
                await ws.send(encrypt_frame({"event": "stop", "data": None}))
                await next_event(ws, "stoped", fail_on=())
                await loop.run_in_executor(None, core.wait_log, "third-party stop killed", 30, core.stderr)
                await loop.run_in_executor(None, self.assert_gone, core, pid)
        self.run_async(run())

    def test_refused_start_reports_network_error(self):
        # The program exits at once: "error" with type "network", "stoped",
        # no folder, and the host untouched.
        core = self.core(SING_BOX_STANDIN_MODE="exit")

        async def run():
            async with websockets.connect("ws://127.0.0.1:%d/" % core.port, compression=None, max_size=None,
                                          ping_interval=None, open_timeout=20) as ws:
                pre = os.path.join(core.home, "host-pre.json")
                host_snapshot(pre)
                req = {"Endpoint": self.links["vless-tcp"], "rules": {"def": 9999}, "dnsve": []}
                await ws.send(encrypt_frame({"event": "start", "data": req}))
                ev = await next_event(ws, "error", fail_on=("started", "stoped"))
                self.assertEqual(ev["data"]["type"], "network")
                self.assertIn("sing-box exited before ready", ev["data"]["error"])
                await next_event(ws, "stoped", fail_on=())
                self.assertEqual(os.listdir(core.tmpdir), [])
                self.assertEqual(host_diff(pre), [])
        self.run_async(run())

    def test_dead_server_reports_network_error(self):
        # The node's server refuses (a port bound but not listening) or never
        # answers: no
        # "started", "error" with type "network", "stoped", and nothing left:
        # no program, no folder, the host untouched.
        refusing = socket.socket()
        refusing.bind(("127.0.0.1", 0))
        self.addCleanup(refusing.close)
        # A full accept queue: the kernel drops the SYNs that follow.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(0)
        self.addCleanup(silent.close)
        for _ in range(2):
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex(silent.getsockname())
            self.addCleanup(filler.close)
        live = self.links["vless-tcp"]
        at, rest = live.split("@", 1)
        old = rest.split("?", 1)[0].split("#", 1)[0]
        dead = "127.0.0.1:%d" % refusing.getsockname()[1]
        same = lambda server: at + "@" + rest.replace(old, server, 1)
        quiet = "127.0.0.1:%d" % silent.getsockname()[1]
        cases = [("refused", same(dead), dead, "connect: Connection refused"),
                 ("silent", same(quiet), quiet, "i/o timeout")]
        # Every link kind and host form is checked before the program starts.
        port = refusing.getsockname()[1]
        uid = "b831381d-6324-4d53-ad4f-8cda48b30811"
        vmess = {"v": "2", "ps": "dead", "add": "127.0.0.1", "port": str(port), "id": uid, "aid": "0", "net": "tcp"}
        for name, link in (
                ("vmess", "vmess://" + base64.b64encode(json.dumps(vmess).encode()).decode()),
                ("trojan", "trojan://pw@%s?security=tls&sni=a.example" % dead),
                ("ss-legacy", "ss://" + base64.b64encode(("aes-256-gcm:pw@" + dead).encode()).decode() + "#dead"),
                ("shadowsocks", "shadowsocks://aes-256-gcm:pw@" + dead),
                ("name", "vless://%s@localhost:%d" % (uid, port)),
                ("upper-case", "VLESS://%s@%s" % (uid, dead))):
            cases.append((name, link, dead, "connect: Connection refused"))
        core = self.core()

        async def run():
            async with websockets.connect("ws://127.0.0.1:%d/" % core.port, compression=None, max_size=None,
                                          ping_interval=None, open_timeout=20) as ws:
                for name, link, server, why in cases:
                    with self.subTest(name):
                        pre = os.path.join(core.home, "host-pre-%s.json" % name)
                        host_snapshot(pre)
                        req = {"Endpoint": link, "rules": {"def": 9999}, "dnsve": []}
                        await ws.send(encrypt_frame({"event": "start", "data": req}))
                        ev = await next_event(ws, "error", timeout=20, fail_on=("started", "allocated", "stoped"))
                        self.assertEqual(ev["data"]["type"], "network")
                        self.assertEqual(ev["data"]["error"],
                                         "third-party server unreachable: dial tcp %s: %s" % (server, why))
                        await next_event(ws, "stoped", fail_on=("started",))
                        self.assertEqual(procs_with(core.tmpdir), [], "a program is left running")
                        self.assertEqual(os.listdir(core.tmpdir), [])
                        self.assertEqual(host_diff(pre), [])
                # The core still connects to a server that answers.
                await self.start(ws, live)
                await ws.send(encrypt_frame({"event": "stop", "data": None}))
                await next_event(ws, "stoped", fail_on=())
        self.run_async(run())
        self.assertNotIn("third-party process started", core.stderr().split("third-party server check ok")[0])


def main():
    why = why_no_netns()
    if not why:
        missing = subprocess.run(["/usr/bin/python3", SERVERS, "--missing"], stdout=subprocess.PIPE, text=True)
        if missing.returncode != 0:
            why = "missing programs: " + missing.stdout.strip()
        elif not os.access(STANDIN, os.X_OK):
            why = "the sing-box stand-in is not installed at " + STANDIN
    return run_unittests(why)

if __name__ == "__main__":
    sys.exit(main())
