"""Drives the real built core as a process over its control endpoint."""
import asyncio
import json
import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import websockets  # noqa: E402

from control_client import Core, encrypt_frame, encrypt_raw  # noqa: E402
from brimo_ports import ReservedPort  # noqa: E402

DECOY = (b'<html>\n<head><title>403 Forbidden</title></head>\n<body bgcolor="white">\n'
         b'<center><h1>403 Forbidden</h1></center>\n<hr><center>nginx/1.10.3</center>\n</body>\n</html>')


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


async def connect(core, **kw):
    return await websockets.connect("ws://127.0.0.1:%d/" % core.port, compression=None, max_size=None,
                                    ping_interval=None, open_timeout=20, **kw)


async def next_event(ws, name, timeout=10):
    """The next event of that name; other events (the status ticks) are skipped."""
    end = time.time() + timeout
    while time.time() < end:
        raw = await asyncio.wait_for(ws.recv(), end - time.time())
        assert isinstance(raw, bytes), "events are binary frames"
        ev = json.loads(raw)
        if ev["event"] == name:
            return ev, raw
    raise AssertionError("no %s event" % name)


async def no_event(ws, names, wait=1.5):
    """Nothing but status ticks arrives for a while."""
    end = time.time() + wait
    while True:
        left = end - time.time()
        if left <= 0:
            return
        try:
            raw = await asyncio.wait_for(ws.recv(), left)
        except asyncio.TimeoutError:
            return
        ev = json.loads(raw)
        assert ev["event"] not in names, ev


class ServingCore(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.core = Core().wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.core.close()

    def test_plain_paths(self):
        c = self.core
        for method in ("GET", "POST", "PUT"):
            st, body, _ = c.request(method, "/time")
            self.assertEqual(st, 200)
            self.assertRegex(body.decode(), r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        for path, want in (("/check?version=1.1.5", b"ok"), ("/check", b""), ("/check?version=1.1.4", b""),
                           ("/check?version=1.1.5&version=2", b"ok")):
            st, body, _ = c.get(path)
            self.assertEqual((st, body), (200, want), path)
        for path in ("/time/", "/Time", "/favicon.ico", "/exit/", "/index.html"):
            st, body, h = c.get(path)
            self.assertEqual(st, 403, path)
            self.assertEqual(body, DECOY)
            self.assertEqual(len(body), 161)
            self.assertEqual(h.get("Server"), "nginx/1.10.3")
        keys = {c.get("/getPub")[1] for _ in range(2)}
        self.assertEqual(len(keys), 2, "a fresh key pair per request while idle")
        for k in keys:
            self.assertRegex(k.decode(), r'^\{"s":"\d+\.\d+"\}$')

    def test_uilog(self):
        c = self.core
        st, body, h = c.get("/uilog")
        self.assertEqual((st, body, h.get("Server")), (403, DECOY, "nginx/1.10.3"))
        cases = [
            (b'{"level":"info","message":""}', 204, b""),
            (b"not json", 400, b""),
            (b'{"message":5}', 400, b""),
            (b'["x"]', 400, b""),
            (b'{"message":"' + b"x" * 40000 + b'"}', 400, b""),  # the value does not end within 32 KiB
            (b'{"level":"warning","message":"warned from ui"}', 200, b"OK"),
            (b'{"LEVEL":"error","Timestamp":"12:00:01","location":"[home.dart:5]","message":"failed in ui"}', 200, b"OK"),
        ]
        for body, want_status, want_body in cases:
            st, got, _ = c.request("POST", "/uilog", body=body, headers={"Content-Type": "application/json"})
            self.assertEqual((st, got), (want_status, want_body), body[:60])
        text = c.wait_log("failed in ui")
        self.assertRegex(text, r"\[WARN\]\[[^]]+\]\[file:[^]]+\] \[UI\] warned from ui\n")
        self.assertRegex(text, r"\[ERROR\]\[[^]]+\]\[file:[^]]+\] \[UI\]\[12:00:01\]\[home.dart:5\] failed in ui\n")
        self.assertNotIn("xxxxxxxx", text)

    def test_browser_shaped_requests_refused(self):
        c = self.core
        pid = c.proc.pid
        browser = {"User-Agent": "Mozilla/5.0", "Accept": "*/*", "Sec-Fetch-Mode": "no-cors"}
        cases = [
            ("GET", "/exit", dict(browser, **{"Sec-Fetch-Site": "cross-site"}), None),
            ("GET", "/exit", dict(browser, Origin="http://evil.example"), None),
            ("GET", "/exit", browser, "evil.example:%d" % c.port),  # DNS rebinding: the page's own host
            ("POST", "/uilog", dict(browser, Origin="null", **{"Sec-Fetch-Site": "cross-site"}), None),
            ("GET", "/getPub", dict(browser, **{"Sec-Fetch-Site": "same-site"}), None),
        ]
        for method, path, headers, host in cases:
            body = b'{"message":"from a page"}' if method == "POST" else None
            st, got, h = c.request(method, path, body=body, headers=headers, host=host)
            self.assertEqual((st, got, h.get("Server")), (403, DECOY, "nginx/1.10.3"), (path, headers, host))

        async def ws_from_page():
            with self.assertRaises(websockets.exceptions.InvalidStatusCode) as cm:
                await connect(c, origin="http://evil.example")
            self.assertEqual(cm.exception.status_code, 403)
        run(ws_from_page())
        self.assertIsNone(c.proc.poll(), "the core still runs")
        self.assertEqual(c.get("/time")[0], 200)
        self.assertEqual(c.proc.pid, pid)
        time.sleep(3.5)
        self.assertNotIn("from a page", c.log_text())

    def test_speedtest(self):
        c = self.core
        import socket
        lst = socket.socket()
        lst.bind(("127.0.0.1", 0))
        lst.listen(16)
        port = lst.getsockname()[1]
        closed = ReservedPort()  # refuses, and no other program can take it meanwhile
        refused = closed.port
        try:
            st, body, h = c.get("/speedtest?host=127.0.0.1&port=%d" % port)
            self.assertEqual((st, h.get("Content-Type")), (200, "application/json"))
            self.assertTrue(body.endswith(b"\n"))
            got = json.loads(body)
            self.assertTrue(got["ok"], got)
            self.assertEqual((got["host"], got["port"], got["remote"]), ("127.0.0.1", port, "127.0.0.1:%d" % port))
            keys = [k for k in json.loads(body, object_pairs_hook=lambda kv: [k for k, _ in kv])]
            self.assertEqual(keys, [k for k in ["ok", "latency_ms", "error", "host", "port", "local", "remote"] if k in got])
            cases = [
                ("POST", {"endpoint": "wss://127.0.0.1:%d/path" % port}, {"ok": True}),
                ("POST", {"ENDPOINT": "vless://u@127.0.0.1:%d?security=tls" % port}, {"ok": True}),
                ("POST", {"endpoint": "127.0.0.1:%d" % port, "host": "127.0.0.1", "port": port}, {"ok": True}),
                ("POST", {"endpoint": "127.0.0.1:%d" % port}, {"ok": False, "error": "no-target"}),
                ("POST", {"host": "127.0.0.1", "port": refused},
                 {"ok": False, "error": "fail", "host": "127.0.0.1", "port": refused}),
                ("POST", {"host": "127.0.0.1", "port": 65536}, {"ok": False, "error": "no-target"}),
                ("POST", {"host": "127.0.0.1", "port": "443"}, None),
                ("GET", "/speedtest?host=h&port=x1", {"ok": False, "error": "invalid port: x1"}),
                ("PUT", None, {"ok": False, "error": "method not allowed"}),
            ]
            for method, arg, want in cases:
                if method == "POST":
                    st, body, _ = c.request("POST", "/speedtest", body=json.dumps(arg).encode(),
                                            headers={"Content-Type": "application/json"})
                elif method == "GET":
                    st, body, _ = c.get(arg)
                else:
                    st, body, _ = c.request(method, "/speedtest")
                self.assertEqual(st, 200, arg)
                got = json.loads(body)
                if want is None:
                    self.assertFalse(got["ok"])
                    self.assertTrue(got["error"].startswith("decode request: "), got)
                    continue
                for k, v in want.items():
                    self.assertEqual(got.get(k), v, (arg, got))
            st, body, _ = c.request("GET", "/speedtest?host=127.0.0.1&port=%d" % port,
                                    headers={"Sec-Fetch-Site": "cross-site", "Origin": "http://evil.example"})
            self.assertEqual((st, body), (403, DECOY))
        finally:
            lst.close()
            closed.close()

    def test_link_requests(self):
        c = self.core

        async def go():
            ws = await connect(c)
            try:
                await ws.send(encrypt_frame({"event": "ping", "data": 1765700000123}))
                ev, raw = await next_event(ws, "pong")
                self.assertEqual(raw, b'{"data":1765700000123,"event":"pong"}')
                await ws.send(encrypt_frame({"event": "ping"}))
                _, raw = await next_event(ws, "pong")
                self.assertEqual(raw, b'{"data":null,"event":"pong"}')
                await ws.send(encrypt_frame({"event": "getstate", "data": None}))
                ev, _ = await next_event(ws, "getstate")
                self.assertEqual(ev["data"], {"state": 0})
                await ws.send(encrypt_frame({"event": "getbytes"}))
                ev, _ = await next_event(ws, "bytes")
                self.assertEqual(ev["data"], {"DownBytes": 0, "UpBytes": 0})
                await ws.send(encrypt_frame({"event": "stop"}))
                _, raw = await next_event(ws, "stoped")
                self.assertEqual(raw, b'{"data":null,"event":"stoped"}')
                await ws.send(encrypt_frame({"event": "swrules", "data": {}}))
                ev, _ = await next_event(ws, "error")
                self.assertEqual(ev["data"], {"error": "client not connected"})
                # The own tunnel refuses a start without a usable session key: the
                # session's "error", then its "stoped".
                await ws.send(encrypt_frame({"event": "start", "data": {"Endpoint": "wss://127.0.0.1:1"}}))
                ev, _ = await next_event(ws, "error")
                self.assertEqual(ev["data"], {"error": "no session key: the sig cannot be used", "type": "unknown"})
                await next_event(ws, "stoped")
                # Not recognised: logged, nothing answered.
                for bad in ({"event": "Start"}, {"event": "STOP"}, {"data": 1}, "{broken json"):
                    await ws.send(encrypt_frame(bad))
                await no_event(ws, {"error", "stoped", "pong", "getstate"})
                await ws.send(encrypt_frame({"event": "uilog", "data": {"level": "debug", "message": "dropped"}}))
                await ws.send(encrypt_frame({"event": "uilog", "data": {"message": "via link", "location": "[x]"}}))
                # Status ticks: once a second, all zero while idle.
                ticks = []
                start = time.time()
                while len(ticks) < 3:
                    ev, raw = await next_event(ws, "service")
                    ticks.append(time.time())
                    self.assertEqual(raw, b'{"data":{"DownBytes":0,"UpBytes":0,"service":0},"event":"service"}')
                self.assertLess(time.time() - start, 10)
                text = c.wait_log("[UI][x] via link")
                self.assertNotIn("dropped", text)
                self.assertIn('invalid event,Start', text)
                self.assertIn('decode json fail,', text)
                await ws.send(encrypt_frame({"event": "getlogs"}))
                ev, _ = await next_event(ws, "logs")
                self.assertIn("[UI][x] via link", ev["data"]["logs"])
            finally:
                await ws.close()
        run(go())

    def test_broken_frames(self):
        c = self.core

        async def go():
            ws = await connect(c)
            # Not base64 at all, a binary frame, and a block whose last byte is 0:
            # the link stays and later requests are served.
            await ws.send("!!!! not base64 ????")
            await ws.send(b"\x00\x01binary")
            raw = b'{"event":"ping","data":"zero pad"}'
            await ws.send(encrypt_raw(raw + b"\x00" * (16 - len(raw) % 16)))
            ev, _ = await next_event(ws, "pong")
            self.assertEqual(ev["data"], "zero pad")
            # Three bytes are not a whole block: the core closes the link.
            await ws.send("QUJD")
            with self.assertRaises(websockets.exceptions.ConnectionClosed):
                for _ in range(100):
                    await asyncio.wait_for(ws.recv(), 20)
            ws2 = await connect(c)  # the client reconnects
            await ws2.send(encrypt_frame({"event": "ping", "data": 2}))
            ev, _ = await next_event(ws2, "pong")
            self.assertEqual(ev["data"], 2)
            await ws2.close()
        run(go())

    def test_second_link_replaces_first(self):
        c = self.core

        async def go():
            first = await connect(c)
            await next_event(first, "service")
            second = await connect(c)
            with self.assertRaises(websockets.exceptions.ConnectionClosed):
                for _ in range(100):
                    await asyncio.wait_for(first.recv(), 20)
            # Status ticks keep coming on the second link after the first has gone.
            got = 0
            end = time.time() + 6
            while time.time() < end and got < 4:
                ev, _ = await next_event(second, "service")
                got += 1
            self.assertEqual(got, 4)
            await second.send(encrypt_frame({"event": "ping", "data": "second"}))
            ev, _ = await next_event(second, "pong")
            self.assertEqual(ev["data"], "second")
            await second.close()
        run(go())


class Lifecycle(unittest.TestCase):
    def setUp(self):
        self.cores = []

    def tearDown(self):
        for c in self.cores:
            c.close()

    def start(self, *args, **kw):
        c = Core(*args, **kw) if args or kw else Core()
        self.cores.append(c)
        return c

    def test_hangup_ignored_interrupt_exits_zero(self):
        c = self.start().wait_ready()
        c.proc.send_signal(signal.SIGHUP)
        c.wait_log("ignore signal hangup", source=c.stderr)
        self.assertEqual(c.get("/time")[0], 200)
        c.proc.send_signal(signal.SIGINT)
        self.assertEqual(c.wait_exit(), 0)
        self.assertIn("receive exit signal interrupt, exit", c.stderr())
        self.assertIn("receive exit signal interrupt, exit", c.log_text())  # flushed before the exit

    def test_exit_path(self):
        c = self.start().wait_ready()

        async def link():
            ws = await connect(c)
            st, body, _ = c.get("/exit")
            self.assertEqual((st, body), (200, b"OK"))
            await ws.close()
        run(link())
        self.assertEqual(c.wait_exit(), 0)

    def test_second_core_on_same_port(self):
        first = self.start().wait_ready()
        second = self.start(port=first.port)
        self.assertEqual(second.wait_exit(), 0)
        self.assertRegex(second.stderr(), r"\[FATAL\]\[[^]]+\]\[file:main.cpp line:\d+\] start service fail,.*in use")
        self.assertEqual(first.get("/time")[0], 200)

    def test_command_line(self):
        for args, code in ((["-nosuchflag"], 2), (["-logHistory", "many"], 2), (["-h"], 0)):
            c = self.start(args)
            self.assertEqual(c.wait_exit(), code, args)
            self.assertIn("-logLevel", c.stderr())
        c = self.start(["-logLevel=ERROR", "-logPath", "/nowhere", "-logFlushTime=9", "-d"]).wait_ready()
        c.request("POST", "/uilog", body=b'{"message":"info is filtered"}')
        c.request("POST", "/uilog", body=b'{"level":"error","message":"error is kept"}')
        c.wait_log("error is kept")
        self.assertNotIn("info is filtered", c.log_text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
