"""The built core against clients that push: thousands of idle connections,
slow-header clients, a control link that sends large requests and never
reads, sharing requests repeated while a NAT command hangs, log records
that try to forge lines, and a descriptor limit that makes accept fail for
a while. The core keeps answering, and its thread count and memory stay
bounded (both are printed). Everything runs on loopback.
"""
import asyncio
import base64
import json
import os
import resource
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("BRIMO_SOURCE_DIR") or os.path.abspath(os.path.join(HERE, "..", "..", "..", ".."))
sys.path.insert(0, os.path.join(SRC, "testing", "peers", "control-client"))
sys.path.insert(0, os.path.join(SRC, "testing", "gtest", "py"))

import websockets  # noqa: E402
from brimo_netns import Peer, host_inject, next_event  # noqa: E402
from control_client import Core, encrypt_frame  # noqa: E402

KEY_B64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="
MAX_CONNECTIONS = 128  # the endpoint's documented cap


def proc_status(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return int(out["Threads"]), int(out["VmRSS"].split()[0]) // 1024


def raise_fd_limit(n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < n:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(n, hard), hard))


def run(coro, limit=120):
    return asyncio.run(asyncio.wait_for(coro, limit))


def raw_link(port):
    """A control link opened by hand; after the opening answer it never reads."""
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode())
    head = b""
    while not head.endswith(b"\r\n\r\n"):  # byte by byte: nothing after the answer is taken
        b = s.recv(1)
        if not b:
            raise AssertionError("link closed during the opening: %r" % head)
        head += b
    assert head.startswith(b"HTTP/1.1 101 "), head
    return s


def masked_text_frame(text):
    data = text.encode()
    n = len(data)
    if n < 126:
        head = struct.pack("!BB", 0x81, 0x80 | n)
    elif n < 1 << 16:
        head = struct.pack("!BBH", 0x81, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
    mask = os.urandom(4)
    keys = (mask * (n // 4 + 1))[:n]
    return head + mask + (int.from_bytes(data, "big") ^ int.from_bytes(keys, "big")).to_bytes(n, "big")


class HostileClients(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="brimo-hostile-")
        os.environ["BRIMO_HOST_STATE"] = os.path.join(self.home, "host-state.json")
        os.environ["BRIMO_NET_JOURNAL"] = os.path.join(self.home, "netjournal.json")
        self.core = Core(home=self.home).wait_ready()
        self.addCleanup(self.core.close)

    def status(self, what):
        threads, rss = proc_status(self.core.proc.pid)
        print("core %s: %d threads, %d MiB resident" % (what, threads, rss), flush=True)
        return threads, rss

    def time_answers(self):
        st, body, _ = self.core.request("GET", "/time")  # the client's own 20 s limit
        self.assertEqual(st, 200)
        return body

    def test_idle_and_slow_header_clients(self):
        c = self.core
        base_threads, base_rss = self.status("idle")
        raise_fd_limit(4096)
        idle = []
        for _ in range(2000):
            idle.append(socket.create_connection(("127.0.0.1", c.port), timeout=10))
        slow = []
        head = ("GET /time HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % c.port).encode()
        for _ in range(200):
            s = socket.create_connection(("127.0.0.1", c.port), timeout=10)
            s.sendall(head)
            slow.append(s)
        stop = threading.Event()

        def trickle():
            # One more header line now and then, never the end of the headers.
            while not stop.wait(0.5):
                for s in slow:
                    try:
                        s.send(b"X-Slow: 1\r\n", socket.MSG_DONTWAIT)
                    except OSError:
                        pass
        t = threading.Thread(target=trickle, daemon=True)
        t.start()
        try:
            time.sleep(1)
            # A well-behaved client still gets its answer at once.
            s = socket.create_connection(("127.0.0.1", c.port), timeout=1)
            s.settimeout(1)
            s.sendall(("GET /time HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % c.port).encode())
            got = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
            s.close()
            self.assertTrue(got.startswith(b"HTTP/1.1 200 OK\r\n"), got)
            threads, rss = self.status("with 2000 idle and 200 slow-header clients")
            self.assertLessEqual(threads, base_threads + MAX_CONNECTIONS + 8)
            self.assertLess(rss, base_rss + 128)
        finally:
            stop.set()
            t.join()
            for s in idle + slow:
                s.close()
        self.time_answers()

        # The control link still works.
        async def link():
            async with websockets.connect("ws://127.0.0.1:%d/" % c.port, compression=None, max_size=None,
                                          ping_interval=None, open_timeout=20) as ws:
                await ws.send(encrypt_frame({"event": "ping", "data": 7}))
                ev = await next_event(ws, "pong")
                self.assertEqual(ev["data"], 7)
        run(link())

    def test_unread_large_pings(self):
        c = self.core
        _, base_rss = self.status("idle")
        payload = "p" * (1 << 20)
        # Masked once: a library client masks each 1.4 MB frame anew in
        # Python, which cost more than the core's handling of it.
        frame = masked_text_frame(encrypt_frame({"event": "ping", "data": payload}))
        end = time.monotonic() + 120
        s = raw_link(c.port)
        try:
            for _ in range(300):
                s.settimeout(max(0.1, end - time.monotonic()))
                s.sendall(frame)
            # The core reads the link in order: once this line is logged it
            # has handled every ping.
            s.sendall(masked_text_frame(encrypt_frame({"event": "uilog", "data": {"message": "after the pings"}})))
            c.wait_log("[UI] after the pings", timeout=max(0.1, end - time.monotonic()), source=c.stderr)
            _, rss = self.status("after 300 unread 1 MiB pings")
        finally:
            s.close()
        self.assertLess(rss, base_rss + 100)
        c.wait_log("write channel full, dropping packet", source=c.stderr)
        self.time_answers()

    def test_unread_small_pings_log_rarely(self):
        c = self.core
        frame = encrypt_frame({"event": "ping", "data": "p" * 2048})
        line = "local ws send: write channel full, dropping packet"

        async def flood():
            ws = await websockets.connect("ws://127.0.0.1:%d/" % c.port, compression=None, max_size=None,
                                          max_queue=1, ping_interval=None, open_timeout=20)
            try:
                for _ in range(30000):
                    await ws.send(frame)
                # The status events keep being dropped: a second line comes
                # after the limit's window, with the count of those left out.
                await asyncio.get_running_loop().run_in_executor(
                    None, lambda: c.wait_log("more lines like the next one", timeout=60, source=c.stderr))
            finally:
                ws.transport.abort()
        begin = time.monotonic()
        run(flood(), limit=180)
        elapsed = time.monotonic() - begin
        text = c.stderr()
        lines = [l for l in text.splitlines() if l.endswith("] " + line)]
        print("%d lines %r in %.1f s" % (len(lines), line, elapsed), flush=True)
        # The text is kept as it is; at most one such line every 10 s.
        self.assertGreaterEqual(len(lines), 1)
        self.assertLessEqual(len(lines), 2 + int(elapsed // 10))
        self.time_answers()

    def exchange_raw(self, data):
        """Sends data at once and reads until the core closes (or 5 s pass)."""
        s = socket.create_connection(("127.0.0.1", self.core.port), timeout=10)
        try:
            s.sendall(data)
            s.settimeout(5)
            got = b""
            closed = False
            while True:
                try:
                    chunk = s.recv(65536)
                except socket.timeout:
                    break
                except ConnectionResetError:
                    closed = True
                    break
                if not chunk:
                    closed = True
                    break
                got += chunk
            return got, closed
        finally:
            s.close()

    def test_unsound_body_framing_is_refused_and_closes(self):
        host = "Host: 127.0.0.1:%d\r\n" % self.core.port
        smuggled = ("GET /check?version=1.1.5 HTTP/1.1\r\n" + host + "\r\n").encode()
        n = len(smuggled)
        # (case, request line, header lines in front of the smuggled body)
        cases = [
            ("unknown coding", "HTTP/1.1", ["Transfer-Encoding: xchunked"]),
            ("gzip", "HTTP/1.1", ["Transfer-Encoding: gzip"]),
            ("identity", "HTTP/1.1", ["Transfer-Encoding: identity"]),
            ("chunked not last", "HTTP/1.1", ["Transfer-Encoding: chunked, identity"]),
            ("coding list", "HTTP/1.1", ["Transfer-Encoding: gzip, chunked"]),
            ("two fields", "HTTP/1.1", ["Transfer-Encoding: chunked", "Transfer-Encoding: chunked"]),
            ("with a length", "HTTP/1.1", ["Transfer-Encoding: chunked", "Content-Length: %d" % n]),
            ("length first", "HTTP/1.1", ["Content-Length: %d" % n, "Transfer-Encoding: chunked"]),
            ("HTTP/1.0 coding", "HTTP/1.0", ["Transfer-Encoding: chunked"]),
            ("two lengths", "HTTP/1.1", ["Content-Length: 0", "Content-Length: %d" % n]),
            ("length list", "HTTP/1.1", ["Content-Length: 0, %d" % n]),
            ("signed length", "HTTP/1.1", ["Content-Length: +0"]),
            ("negative length", "HTTP/1.1", ["Content-Length: -1"]),
            ("hex length", "HTTP/1.1", ["Content-Length: 0x0"]),
        ]
        for name, version, lines in cases:
            with self.subTest(name):
                head = "POST /uilog %s\r\n%s%s\r\n\r\n" % (version, host, "\r\n".join(lines))
                got, closed = self.exchange_raw(head.encode() + smuggled)
                self.assertTrue(got.startswith(b"HTTP/1.1 400 "), got[:200])
                self.assertEqual(got.count(b"HTTP/1."), 1, got)
                self.assertTrue(closed, "the core closes the connection")
        # Sound framing still carries a body and the request after it.
        body = json.dumps({"message": "framed"}).encode()
        chunked = (("POST /uilog HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n").encode() +
                   b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n")
        length = (("POST /uilog HTTP/1.1\r\n" + host + "Content-Length: %d\r\n\r\n" % len(body)).encode() +
                  body)
        for name, req in (("chunked", chunked), ("length", length)):
            with self.subTest(name):
                last = ("GET /check?version=1.1.5 HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n").encode()
                got, closed = self.exchange_raw(req + last)
                self.assertEqual(got.count(b"HTTP/1.1 200 OK"), 2, got)
                self.assertTrue(got.endswith(b"\r\n\r\nok"), got)
        self.time_answers()

    def test_log_records_cannot_forge_lines(self):
        c = self.core
        forged = "real\n[INFO][2026-01-01 00:00:00][file:main.cpp line:1] forged line\r\x1b[2J\x00end"
        for body, loc in ((json.dumps({"message": forged, "location": "[a\nb]"}), "[a\\nb]"),):
            st, got, _ = c.request("POST", "/uilog", body=body.encode())
            self.assertEqual((st, got), (200, b"OK"))

        async def via_link():
            async with websockets.connect("ws://127.0.0.1:%d/" % c.port, compression=None, max_size=None,
                                          ping_interval=None, open_timeout=20) as ws:
                await ws.send(encrypt_frame({"event": "uilog", "data": {"message": "linked\nforged two"}}))
                await ws.send(encrypt_frame({"event": "bad\nname"}))
                await ws.send(encrypt_frame({"event": "ping", "data": 1}))
                await next_event(ws, "pong")
        run(via_link())
        text = c.wait_log("invalid event,bad")
        want = ("[UI][a\\nb] real\\n[INFO][2026-01-01 00:00:00][file:main.cpp line:1] forged line"
                "\\r\\x1b[2J\\x00end\n")
        self.assertIn(want, text)
        self.assertIn("[UI] linked\\nforged two\n", text)
        self.assertIn("invalid event,bad\\nname\n", text)
        for line in text.splitlines():
            self.assertRegex(line, r"^\[(DEBUG|INFO|WARN|ERROR|FATAL)\]\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[file:")
        self.assertNotIn("\x1b", text)
        self.assertNotIn("\x00", text)


class OutOfDescriptors(unittest.TestCase):
    # Not for sanitizer builds: their memory checks need descriptors themselves.
    def test_accept_fails_for_a_while_then_serves(self):
        limit = 64
        raise_fd_limit(4096)
        home = tempfile.mkdtemp(prefix="brimo-fds-")
        core = Core(home=home)
        self.addCleanup(core.close)
        resource.prlimit(core.proc.pid, resource.RLIMIT_NOFILE, (limit, limit))
        core.wait_ready()
        held = []
        try:
            for _ in range(limit + 40):
                held.append(socket.create_connection(("127.0.0.1", core.port), timeout=10))
            text = core.wait_log("http: Accept error: ", source=core.stderr)
            self.assertIn("Too many open files", text)
            self.assertIsNone(core.proc.poll(), "the core still runs")
        finally:
            for s in held:
                s.close()
        end = time.time() + 20
        while True:
            try:
                if core.get("/time")[0] == 200:
                    break
            except OSError:
                pass
            self.assertLess(time.time(), end, "the core serves again")
            time.sleep(0.2)
        self.assertNotIn("start service fail", core.stderr())


class SharingWhileNatHangs(unittest.TestCase):
    """An own tunnel to the test tunnel server on loopback (simulated adapter
    and host); sharing's first NAT command hangs by the host's fault
    injection, and the client keeps asking."""

    def test_threads_stay_bounded(self):
        home = tempfile.mkdtemp(prefix="brimo-share-")
        os.environ["BRIMO_HOST_STATE"] = os.path.join(home, "host-state.json")
        os.environ["BRIMO_NET_JOURNAL"] = os.path.join(home, "netjournal.json")
        server = Peer("/usr/bin/python3 -u %s --host 127.0.0.1 --custom-key %s --user alice:pw --alloc-ip 10.8.0.6"
                      % (os.path.join(SRC, "testing/peers/tunnel-server/tunnel_server.py"), KEY_B64))
        self.addCleanup(server.close)
        port = json.loads(server.out[0])["port"]
        core = Core(home=home).wait_ready()
        self.addCleanup(core.close)

        async def go():
            async with websockets.connect("ws://127.0.0.1:%d/" % core.port, compression=None, max_size=None,
                                          ping_interval=None, open_timeout=20) as ws:
                req = {"Endpoint": "wss://127.0.0.1:%d/tunnel" % port, "User": "alice", "Password": "pw",
                       "sig": KEY_B64, "token": "", "deviceId": "hostile-device", "versionNum": "1.3.20.1",
                       "rules": {"def": 9999, "dnsip": ""}, "dnsve": []}
                await ws.send(encrypt_frame({"event": "start", "data": req}))
                await next_event(ws, "allocated")
                host_inject("cmd /C netsh routing ip nat", "hang", 1)
                await ws.send(encrypt_frame({"event": "enableSharing"}))
                await asyncio.sleep(1)
                before, _ = proc_status(core.proc.pid)
                # State requests only: a "disableSharing" would cancel the hung enable.
                for _ in range(300):
                    await ws.send(encrypt_frame({"event": "getSharingState"}))
                busy = 0
                end = time.time() + 10
                while busy < 300 - 8 and time.time() < end:
                    try:
                        ev = json.loads(await asyncio.wait_for(ws.recv(), max(0.1, end - time.time())))
                    except asyncio.TimeoutError:
                        break
                    if ev["event"] == "error":
                        self.assertEqual(ev["data"], {"error": "sharing busy: too many sharing requests waiting"})
                        busy += 1
                threads, rss = proc_status(core.proc.pid)
                print("core with 300 sharing requests while a NAT command hangs: %d threads (%d before), "
                      "%d MiB resident" % (threads, before, rss), flush=True)
                self.assertEqual(busy, 300 - 8)
                self.assertLessEqual(threads, before + 2)
                # The link itself is not held up.
                await ws.send(encrypt_frame({"event": "ping", "data": 3}))
                ev = await next_event(ws, "pong", fail_on=())
                self.assertEqual(ev["data"], 3)
        run(go())


if __name__ == "__main__":
    unittest.main(verbosity=2)
