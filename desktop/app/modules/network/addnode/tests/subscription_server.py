#!/usr/bin/python3
"""Subscription server for the client's tests: HTTPS with a test CA made at
start, plus a plain HTTP listener (the target of downgrade redirects), both
on ephemeral loopback ports.

    subscription_server.py DIR

writes DIR/ca.pem and prints one JSON line {"https": port, "http": port}.
Routes are set by the test: PUT /_route/NAME with a JSON body
    {"status": 200, "body": "...", "headers": {...}, "stall": s, "drip": s,
     "stream": bytes, "delay": s}
and GET /_seen/NAME answers {"count": n, "agents": [...]}. The server exits
when its stdin closes (the test ended).
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

# The loopback peers' shared test CA (testing/peers/service-api).
sys.path.insert(0, str(next(p for p in Path(__file__).resolve().parents
                            if (p / "testing" / "peers").is_dir()) / "testing" / "peers" / "service-api"))
from test_pki import tls_server_context  # noqa: E402


ROUTES = {}
SEEN = {}
LOCK = threading.Lock()
# Bounds every slow answer: the server never holds a connection for longer.
MAX_SLOW_SECONDS = 30


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_PUT(self):
        name = self.path[len("/_route/"):]
        n = int(self.headers.get("content-length", "0"))
        with LOCK:
            ROUTES[name] = json.loads(self.rfile.read(n))
        self.answer(200, b"ok")

    def answer(self, status, body, headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path.startswith("/_seen/"):
            with LOCK:
                seen = SEEN.get(self.path[len("/_seen/"):], [])
                body = json.dumps({"count": len(seen), "agents": seen}).encode()
            return self.answer(200, body)
        name = self.path.lstrip("/").split("?")[0]
        with LOCK:
            SEEN.setdefault(name, []).append(self.headers.get("user-agent", ""))
            route = ROUTES.get(name)
        if route is None:
            return self.answer(404, b"no such route")
        time.sleep(min(route.get("delay", 0), MAX_SLOW_SECONDS))
        status = route.get("status", 200)
        headers = dict(route.get("headers", {}))
        body = route.get("body", "").encode()
        if "stall" in route or "drip" in route or "stream" in route:
            self.send_response(status)
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
            end = time.time() + MAX_SLOW_SECONDS
            try:
                if "stall" in route:
                    time.sleep(min(route["stall"], MAX_SLOW_SECONDS))
                elif "drip" in route:
                    while time.time() < end:
                        self.wfile.write(b"#")
                        self.wfile.flush()
                        time.sleep(route["drip"])
                else:
                    left = route["stream"]
                    chunk = b"x" * 65536
                    while left > 0 and time.time() < end:
                        self.wfile.write(chunk[:left])
                        left -= len(chunk)
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.close_connection = True
            return
        self.answer(status, body, headers)


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()


def main():
    folder = sys.argv[1]
    ctx = tls_server_context(folder, ["127.0.0.1"])
    https = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    https.socket = ctx.wrap_socket(https.socket, server_side=True)
    plain = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    https.daemon_threads = plain.daemon_threads = True
    serve(https)
    serve(plain)
    print(json.dumps({"https": https.server_address[1], "http": plain.server_address[1]}), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
