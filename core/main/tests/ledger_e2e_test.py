"""A dead core's ledger as outside input, through the built core.

One own-tunnel connection with LAN sharing is made in a network namespace
(the test tunnel server behind a veth pair) and its core killed with
SIGKILL: the simulated host then holds everything a set-up changes. Each
case puts that host back, writes a damaged, huge or hostile ledger beside
it and starts a new core, which must answer "/time" within the desktop
client's probes (30, 500 ms apart) and leave the host as it was before the
connection. A ledger folder that is read-only or full (a tmpfs in a mount
namespace of the core's own) must make a connect fail cleanly, with the
host unchanged.

Needs root, /dev/net/tun and unshare; otherwise it is skipped (exit 77).
"""
import asyncio
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("BRIMO_SOURCE_DIR") or os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SRC, "testing", "peers", "control-client"))
sys.path.insert(0, os.path.join(SRC, "testing", "gtest", "py"))

import websockets  # noqa: E402
from brimo_netns import (run_unittests, NetnsPair, Peer, enter_netns, host_diff, host_snapshot, next_event,  # noqa: E402
                         residue, why_no_netns, winhost)
from control_client import Core, encrypt_frame  # noqa: E402

KEY_B64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="
PID = os.getpid()
NET = NetnsPair("lg", "10.202.0.2", "10.202.0.1")
TUN_C, TUN_S = "tlc%d" % (PID % 100000), "tls%d" % (PID % 100000)
TUN_CLIENT_IP, TUN_SERVER_IP = "10.8.0.6", "10.8.0.1"


def own_residue(lines):
    return residue(lines, extra=("~ teredo", "~ privacy"))


def owner(doc, kind):
    return next(o for o in doc["owners"] if o["kind"] == kind)


def entry(o, kind):
    return next(e for e in o["entries"] if e["kind"] == kind)


def net_data(doc):
    return entry(owner(doc, "tun"), "network")["data"]


def policy(doc):
    return entry(owner(doc, "tun"), "prefix-policy")["data"]


def put(obj, key, value):
    obj[key] = value


# Changes of the dead core's ledger (parsed); each leaves records the reader
# cannot take whole.
DOC_VARIANTS = [
    ("network data is a text", lambda d: put(entry(owner(d, "tun"), "network"), "data", "x")),
    ("network data is a list", lambda d: put(entry(owner(d, "tun"), "network"), "data", [1, 2])),
    ("device is a number", lambda d: put(net_data(d), "device", 5)),
    ("tunIP is null", lambda d: put(net_data(d), "tunIP", None)),
    ("precedence is a text", lambda d: put(policy(d), "precedence", "35")),
    ("precedence -1", lambda d: put(policy(d), "precedence", -1)),
    ("precedence 1e30", lambda d: put(policy(d), "precedence", 1e30)),
    ("pid is a text", lambda d: put(owner(d, "tun")["process"], "pid", "abc")),
    ("owners is an object", lambda d: put(d, "owners", {})),
    ("entries is null", lambda d: put(owner(d, "tun"), "entries", None)),
    ("an entry kind is a number", lambda d: put(entry(owner(d, "tun"), "firewall"), "kind", 7)),
]


def many_dead(doc, n):
    """n dead records of the own tunnel, as a core that died at every start leaves."""
    tun = owner(doc, "tun")
    out = dict(doc, owners=[o for o in doc["owners"] if o["kind"] != "tun"])
    for k in range(n):
        o = json.loads(json.dumps(tun))
        o["id"], o["seq"] = "%d-1-%d" % (900000 + k, k), 1000 + k
        o["process"] = {"pid": 900000 + k, "start": 1}
        out["owners"].append(o)
    return out


def huge_unknown(path, size):
    """size bytes of records of a kind this core does not know, then the real ones."""
    rec = json.dumps({"id": "x", "kind": "from-the-future", "process": {"pid": 999999, "start": 1}, "seq": 1,
                      "entries": [{"kind": "blob", "data": {"pad": "p" * 4000}}], "children": []})
    with open(path, "w") as f:
        f.write('{"version":1,"next":1,"owners":[')
        written, k = 0, 0
        while written < size:
            chunk = rec.replace('"id": "x"', '"id": "u%d"' % k)
            f.write(chunk + ",")
            written += len(chunk) + 1
            k += 1
        f.write(rec.replace('"id": "x"', '"id": "last"') + "]}")


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class LedgerEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="brimo-ledger-e2e-")
        cls.peers = []
        NET.build(cli_cmds=["ip tuntap add dev %s mode tun" % TUN_C, "ip addr add %s/24 dev %s" % (TUN_CLIENT_IP, TUN_C),
                            "ip link set %s up" % TUN_C],
                  srv_cmds=["ip tuntap add dev %s mode tun" % TUN_S, "ip addr add %s/24 dev %s" % (TUN_SERVER_IP, TUN_S),
                            "ip link set %s up" % TUN_S])
        server = Peer(NET.in_srv("/usr/bin/python3 -u %s --host %s --custom-key %s --user alice:pw --tun %s "
                                 "--alloc-ip %s" % (os.path.join(SRC, "testing/peers/tunnel-server/tunnel_server.py"),
                                                    NET.srv_ip, KEY_B64, TUN_S, TUN_CLIENT_IP)))
        cls.peers.append(server)
        cls.endpoint = "wss://%s:%d/tunnel" % (NET.srv_ip, json.loads(server.out[0])["port"])
        enter_netns(NET.cli)
        cls.home = os.path.join(cls.tmp, "home")
        os.makedirs(cls.home)
        cls.state = os.path.join(cls.home, "host-state.json")
        cls.ledger = os.path.join(cls.home, "ledger.json")
        cls.pre = os.path.join(cls.tmp, "host-pre.json")
        os.environ["BRIMO_HOST_STATE"] = cls.state
        os.environ["BRIMO_TAP_LINUX_TUN"] = TUN_C
        os.environ["BRIMO_NET_JOURNAL"] = os.path.join(cls.home, "netjournal.json")
        os.environ["BRIMO_LEDGER"] = cls.ledger
        # The connected and shared host of a core killed there, and its ledger.
        subprocess.run([winhost(), "reset"], check=True, stdout=subprocess.DEVNULL)
        cls.clean_state = os.path.join(cls.tmp, "host-clean.json")
        shutil.copyfile(cls.state, cls.clean_state)
        core = Core(home=cls.home).wait_ready()
        try:
            asyncio.run(asyncio.wait_for(cls.connect(core, share=True), 120))
            core.proc.kill()
            core.proc.wait(10)
        finally:
            core.close()
        cls.killed_state = os.path.join(cls.tmp, "host-killed.json")
        shutil.copyfile(cls.state, cls.killed_state)
        with open(cls.ledger) as f:
            cls.killed_ledger = f.read()

    @classmethod
    def tearDownClass(cls):
        for p in cls.peers:
            p.close()
        NET.destroy()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    async def connect(cls, core, share=False):
        async with websockets.connect("ws://127.0.0.1:%d/" % core.port, compression=None, max_size=None,
                                      ping_interval=None, open_timeout=20) as ws:
            host_snapshot(cls.pre)
            req = {"Endpoint": cls.endpoint, "User": "alice", "Password": "pw", "sig": KEY_B64, "token": "",
                   "deviceId": "ledger-device", "versionNum": "1.3.20.1", "rules": {"def": 9999, "dnsip": ""},
                   "dnsve": []}
            await ws.send(encrypt_frame({"event": "start", "data": req}))
            await next_event(ws, "started")
            await next_event(ws, "allocated")
            # The IPv6 settings follow in the background; the prefix policy is the last.
            end = time.time() + 15
            while "precedence 100" not in "\n".join(host_diff(cls.pre)) and time.time() < end:
                await asyncio.sleep(0.2)
            if share:
                await ws.send(encrypt_frame({"event": "enableSharing", "data": None}))
                state = await next_event(ws, "sharingState")
                assert state["data"]["active"], state

    def killed_host(self):
        """The host as the killed core left it; the ledger is the case's to write."""
        shutil.copyfile(self.killed_state, self.state)
        for p in os.listdir(self.home):
            if p.startswith("ledger.json"):
                full = os.path.join(self.home, p)
                if os.path.isdir(full):
                    shutil.rmtree(full)
                else:
                    os.unlink(full)
        left = "\n".join(own_residue(host_diff(self.pre)))
        for want in ("BrimoVPN-Block-IPv6", "precedence 100", "IPEnableRouter", "nat installed", "+ neighbor"):
            self.assertIn(want, left)

    def repaired_by_next_core(self, wrap=()):
        core = Core(home=self.home, wrap=wrap)
        self.addCleanup(core.close)
        core.probe_ready()
        core.wait_log("ledger repair start repaired=", source=core.stderr, timeout=60)
        self.assertNotIn("terminate called", core.stderr())
        self.assertEqual(own_residue(host_diff(self.pre)), [])
        return core

    def test_damaged_records_are_set_aside_and_the_host_is_still_repaired(self):
        for name, change in DOC_VARIANTS:
            with self.subTest(name):
                self.killed_host()
                doc = json.loads(self.killed_ledger)
                change(doc)
                with open(self.ledger, "w") as f:
                    json.dump(doc, f)
                core = self.repaired_by_next_core()
                self.assertIn("unreadable", core.stderr())
                self.assertTrue(any(p.startswith("ledger.json.bad") for p in os.listdir(self.home)))
                self.assertNotIn("precedence 4294967295", core.stderr())
                core.close()

    def test_cut_short_or_not_a_file(self):
        cases = [
            ("cut short", lambda: open(self.ledger, "w").write(self.killed_ledger[:len(self.killed_ledger) // 2])),
            ("empty", lambda: open(self.ledger, "w").close()),
            ("a directory", lambda: os.makedirs(self.ledger)),
        ]
        for name, make in cases:
            with self.subTest(name):
                self.killed_host()
                make()
                core = self.repaired_by_next_core()
                if name == "a directory":
                    self.assertTrue(os.path.isdir(self.ledger), "a folder at the ledger path is not moved")
                core.close()

    def test_large_ledgers_keep_the_control_port_answering(self):
        for name, n in (("100 dead records", 100), ("1,000 dead records", 1000)):
            with self.subTest(name):
                self.killed_host()
                with open(self.ledger, "w") as f:
                    json.dump(many_dead(json.loads(self.killed_ledger), n), f)
                self.repaired_by_next_core().close()
        with self.subTest("100 MB of records of an unknown kind"):
            self.killed_host()
            huge_unknown(self.ledger, 100 << 20)
            core = self.repaired_by_next_core()
            self.assertLess(rss_kib(core.proc.pid), 200 * 1024, "the core read the whole file")
            core.close()

    def test_a_child_record_naming_pid_1_signals_nothing(self):
        # pid 1 of a PID namespace of the test's own (a process group leader,
        # as init is), a sleeper beside it (what a signal to every process
        # would end), and the core started in it once the record is written.
        go = os.path.join(self.tmp, "go")
        init_py = ("import os, subprocess, sys, time\n"
                   "os.setpgid(0, 0)\n"
                   "subprocess.Popen(['sleep', '300'])\n"
                   "while not os.path.exists(sys.argv[1]): time.sleep(0.05)\n"
                   "sys.exit(subprocess.call(sys.argv[2:]))\n")
        self.killed_host()
        core = Core(home=self.home, wrap=["unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
                                          "/usr/bin/python3", "-c", init_py, go])
        self.addCleanup(core.close)
        self.addCleanup(lambda: os.path.exists(go) and os.unlink(go))
        end = time.time() + 20
        init = sleeper = None
        while (init is None or sleeper is None) and time.time() < end:
            kids = lambda parent: [int(p) for p in os.listdir("/proc") if p.isdigit() and self.parent_of(int(p)) == parent]
            init = next(iter(kids(core.proc.pid)), None)
            sleeper = next((p for p in kids(init) if self.comm(p) == "sleep"), None) if init else None
            time.sleep(0.05)
        self.assertIsNotNone(sleeper)
        doc = json.loads(self.killed_ledger)
        doc["owners"].append({"id": "999998-1-1", "kind": "thirdparty", "process": {"pid": 999998, "start": 1},
                              "seq": 99, "entries": [],
                              "children": [{"pid": 1, "start": self.start_time(init), "path": "/usr/bin/python3",
                                            "config": "", "dir": ""}]})
        with open(self.ledger, "w") as f:
            json.dump(doc, f)
        open(go, "w").close()
        core.probe_ready()
        core.wait_log("ledger repair start repaired=", source=core.stderr, timeout=60)
        self.assertEqual(own_residue(host_diff(self.pre)), [])
        self.assertIn("refused", core.stderr())
        self.assertEqual(self.comm(sleeper), "sleep", "the sleeper in the namespace was signalled")
        left = open(self.ledger).read() if os.path.isfile(self.ledger) else ""
        self.assertNotIn("999998-1-1", left, "the record stays to be refused again at every start")

    @staticmethod
    def comm(pid):
        try:
            with open("/proc/%d/stat" % pid) as f:
                st = f.read()
        except OSError:
            return ""
        if st[st.rindex(")") + 2] == "Z":
            return ""
        return st[st.index("(") + 1:st.rindex(")")]

    def test_socks5_mode_records_damaged_or_unreadable(self):
        """The SOCKS5 mode's changes (routes, adapter DNS, metric, IPv6 blackhole) after a kill."""
        port = 1081
        proxy = Peer(NET.in_srv("/usr/bin/microsocks -i %s -p %d -u alice -P s3cret" % (NET.srv_ip, port)), lines=0)
        self.addCleanup(proxy.close)
        end = time.time() + 10
        while subprocess.run(["sh", "-c", "exec 3<>/dev/tcp/%s/%d" % (NET.srv_ip, port)], executable="/bin/bash",
                             stderr=subprocess.DEVNULL).returncode != 0:
            self.assertLess(time.time(), end, "microsocks did not listen")
            time.sleep(0.1)
        shutil.copyfile(self.clean_state, self.state)
        for p in os.listdir(self.home):
            if p.startswith("ledger.json"):
                os.unlink(os.path.join(self.home, p))
        pre = os.path.join(self.tmp, "host-pre-socks5.json")
        core = Core(home=self.home).wait_ready()
        self.addCleanup(core.close)

        async def run():
            async with websockets.connect("ws://127.0.0.1:%d/" % core.port, compression=None, max_size=None,
                                          ping_interval=None, open_timeout=20) as ws:
                host_snapshot(pre)
                req = {"Endpoint": "socks5://alice:s3cret@%s:%d" % (NET.srv_ip, port), "User": "", "Password": "",
                       "sig": "", "token": "", "deviceId": "ledger", "versionNum": "1.3.20.1",
                       "rules": {"def": 9999}, "dnsve": []}
                await ws.send(encrypt_frame({"event": "start", "data": req}))
                await next_event(ws, "started")
                await next_event(ws, "allocated")
        asyncio.run(asyncio.wait_for(run(), 120))
        end = time.time() + 10
        while "8000::/1" not in "\n".join(host_diff(pre)) and time.time() < end:
            time.sleep(0.2)
        core.proc.kill()
        core.proc.wait(10)
        killed_state = os.path.join(self.tmp, "host-killed-socks5.json")
        shutil.copyfile(self.state, killed_state)
        with open(self.ledger) as f:
            killed = f.read()
        self.assertIn("198.18.0.53 (static)", "\n".join(host_diff(pre)))

        def rec(d):
            return entry(owner(d, "socks5"), "socks5-network")["data"]
        variants = [
            ("record is a list", lambda d: put(entry(owner(d, "socks5"), "socks5-network"), "data", [1, 2])),
            ("device is a number", lambda d: put(rec(d), "device", 5)),
            ("routes is a text", lambda d: put(rec(d), "routes", "x")),
            ("a bypass route is not a prefix", lambda d: put(rec(d), "bypassRoutes", ["10.0.0.0/8", "1; x"])),
            ("owners is an object", lambda d: put(d, "owners", {})),
        ]
        for name, change in variants:
            with self.subTest(name):
                shutil.copyfile(killed_state, self.state)
                for p in os.listdir(self.home):
                    if p.startswith("ledger.json"):
                        os.unlink(os.path.join(self.home, p))
                doc = json.loads(killed)
                change(doc)
                with open(self.ledger, "w") as f:
                    json.dump(doc, f)
                again = Core(home=self.home)
                try:
                    again.probe_ready()
                    again.wait_log("ledger repair start repaired=", source=again.stderr, timeout=60)
                    self.assertNotIn("terminate called", again.stderr())
                    self.assertEqual(residue(host_diff(pre)), [])
                finally:
                    again.close()  # the adapter's device is free for the next case
        with self.subTest("read-only ledger folder"):
            shutil.copyfile(self.clean_state, self.state)
            folder = os.path.join(self.tmp, "ledger-folder-socks5")
            os.makedirs(folder, exist_ok=True)
            os.environ["BRIMO_LEDGER"] = os.path.join(folder, "ledger.json")
            self.addCleanup(os.environ.__setitem__, "BRIMO_LEDGER", self.ledger)
            ro = Core(home=self.home, wrap=["unshare", "-m", "--fork", "--kill-child", "/bin/sh", "-c",
                                            'mount -t tmpfs -o ro,size=1m tmpfs %s && exec "$0" "$@"' % folder])
            os.environ["BRIMO_LEDGER"] = self.ledger
            self.addCleanup(ro.close)
            ro.probe_ready()
            clean = os.path.join(self.tmp, "host-pre-socks5-ro.json")

            async def refused():
                async with websockets.connect("ws://127.0.0.1:%d/" % ro.port, compression=None, max_size=None,
                                              ping_interval=None, open_timeout=60) as ws:
                    host_snapshot(clean)
                    req = {"Endpoint": "socks5://alice:s3cret@%s:%d" % (NET.srv_ip, port), "User": "",
                           "Password": "", "sig": "", "token": "", "deviceId": "ledger", "versionNum": "1.3.20.1",
                           "rules": {"def": 9999}, "dnsve": []}
                    await ws.send(encrypt_frame({"event": "start", "data": req}))
                    ev = await next_event(ws, "error", fail_on=("allocated",))
                    self.assertIn("write ledger fail", ev["data"]["error"])
            asyncio.run(asyncio.wait_for(refused(), 120))
            ro.wait_log("socks5 windows network restored", source=ro.stderr, timeout=30)
            self.assertEqual(residue(host_diff(clean)), [])

    @staticmethod
    def parent_of(pid):
        try:
            with open("/proc/%d/stat" % pid) as f:
                st = f.read()
        except OSError:
            return -1
        return int(st[st.rindex(")") + 2:].split()[1])

    @staticmethod
    def start_time(pid):
        with open("/proc/%d/stat" % pid) as f:
            st = f.read()
        return int(st[st.rindex(")") + 2:].split()[19])

    def test_a_ledger_folder_that_takes_no_record_makes_a_connect_fail_cleanly(self):
        folder = os.path.join(self.tmp, "ledger-folder")
        os.makedirs(folder, exist_ok=True)
        cases = [
            ("read-only", "mount -t tmpfs -o ro,size=1m tmpfs %s" % folder),
            ("full", "mount -t tmpfs -o size=64k tmpfs %s && dd if=/dev/zero of=%s/fill bs=4k 2>/dev/null;"
                     " true" % (folder, folder)),
        ]
        for name, mount in cases:
            with self.subTest(name):
                shutil.copyfile(self.clean_state, self.state)
                pre = os.path.join(self.tmp, "host-pre-%s.json" % name)
                os.environ["BRIMO_LEDGER"] = os.path.join(folder, "ledger.json")
                self.addCleanup(os.environ.__setitem__, "BRIMO_LEDGER", self.ledger)
                core = Core(home=self.home, wrap=["unshare", "-m", "--fork", "--kill-child", "/bin/sh", "-c",
                                                  mount + ' && exec "$0" "$@"'])
                self.addCleanup(core.close)
                core.probe_ready()
                try:
                    asyncio.run(asyncio.wait_for(self.failed_connect(core, pre), 120))
                except AssertionError:
                    print(core.stderr()[-3000:])
                    raise
                core.wait_log("restore network service done", source=core.stderr, timeout=30)
                self.assertIn("write ledger fail", core.stderr())
                self.assertEqual(own_residue(host_diff(pre)), [])
                os.environ["BRIMO_LEDGER"] = self.ledger
                core.close()

    async def failed_connect(self, core, pre):
        async with websockets.connect("ws://127.0.0.1:%d/" % core.port, compression=None, max_size=None,
                                      ping_interval=None, open_timeout=60) as ws:
            host_snapshot(pre)
            req = {"Endpoint": self.endpoint, "User": "alice", "Password": "pw", "sig": KEY_B64, "token": "",
                   "deviceId": "ledger-device", "versionNum": "1.3.20.1", "rules": {"def": 9999, "dnsip": ""},
                   "dnsve": []}
            await ws.send(encrypt_frame({"event": "start", "data": req}))
            await next_event(ws, "started")
            # No "allocated": the set-up refuses to change what it cannot record, and says why.
            ev = await next_event(ws, "error", fail_on=("allocated", "stoped"))
            self.assertIn("write ledger fail", ev["data"]["error"])
            await next_event(ws, "stoped", fail_on=("allocated",))


def main():
    why = why_no_netns()
    if not why and not shutil.which("unshare"):
        why = "unshare is needed"
    return run_unittests(why)


if __name__ == "__main__":
    sys.exit(main())
