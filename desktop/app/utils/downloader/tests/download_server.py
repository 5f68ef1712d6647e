#!/usr/bin/python3
"""HTTPS file server for the downloader's tests, on an ephemeral loopback
port with a test CA made at start.

    download_server.py DIR

writes DIR/ca.pem and prints one JSON line {"port": N}. Files are made up:
GET /f/NAME?size=N&mode=M serves N bytes (byte i is (i * 7 + 3) % 256).
Modes: "range" (default: honours Range, 416 past the end), "full" (ignores
Range, always 200), "badrange" (a Range gets 206 for bytes from 0),
"bare416" (always 416 without Content-Range), "nolen" (200 without a length,
closed after the body), "cut" (announces the whole answer, sends "cut" bytes
and closes), "drip" (100 bytes every 50 ms), "status" (answers "code").
GET /d/NAME serves the file DIR/files/NAME the same way (modes apply).
GET /_seen/NAME answers the list of Range headers (null for none) seen for
NAME. The server exits when its stdin closes.
"""
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlparse

# The loopback peers' shared test CA (testing/peers/service-api).
sys.path.insert(0, str(next(p for p in Path(__file__).resolve().parents
                            if (p / "testing" / "peers").is_dir()) / "testing" / "peers" / "service-api"))
from test_pki import tls_server_context  # noqa: E402


SEEN = {}
FOLDER = "."
LOCK = threading.Lock()


def content(n):
    return bytes((i * 7 + 3) % 256 for i in range(n))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def head(self, status, headers):
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.end_headers()

    def do_GET(self):
        u = urlparse(self.path)
        q = {k: v[0] for k, v in parse_qs(u.query).items()}
        parts = u.path.strip("/").split("/", 1)
        if len(parts) != 2:
            return self.head(404, {"Content-Length": "0"})
        kind, name = parts
        if kind == "_seen":
            with LOCK:
                body = json.dumps(SEEN.get(name, [])).encode()
            self.head(200, {"Content-Length": str(len(body)), "Content-Type": "application/json"})
            return self.wfile.write(body)
        if kind not in ("f", "d"):
            return self.head(404, {"Content-Length": "0"})
        rng = self.headers.get("Range")
        with LOCK:
            SEEN.setdefault(name, []).append(rng)
        mode = q.get("mode", "range")
        if kind == "d":
            try:
                with open(os.path.join(FOLDER, "files", os.path.basename(name)), "rb") as f:
                    data = f.read()
            except OSError:
                return self.head(404, {"Content-Length": "0"})
            size = len(data)
        else:
            size = int(q.get("size", "1500"))
            data = content(size)
        start = None
        if rng and rng.startswith("bytes=") and rng.endswith("-"):
            start = int(rng[6:-1])
        if mode == "status":
            return self.head(int(q.get("code", "404")), {"Content-Length": "0"})
        if mode == "bare416":
            return self.head(416, {"Content-Length": "0"})
        if mode == "badrange" and start is not None:
            self.head(206, {"Content-Length": str(size), "Content-Range": "bytes 0-%d/%d" % (size - 1, size)})
            return self.wfile.write(data)
        if mode == "range" and start is not None:
            if start >= size:
                return self.head(416, {"Content-Length": "0", "Content-Range": "bytes */%d" % size})
            part = data[start:]
            self.head(206, {"Content-Length": str(len(part)),
                            "Content-Range": "bytes %d-%d/%d" % (start, size - 1, size)})
            return self.wfile.write(part)
        if mode == "nolen":
            self.close_connection = True
            self.head(200, {"Connection": "close"})
            self.wfile.write(data)
            return
        if mode == "cut":
            self.close_connection = True
            self.head(200, {"Content-Length": str(size)})
            self.wfile.write(data[:int(q.get("cut", "700"))])
            self.wfile.flush()
            return
        if mode == "drip":
            self.head(200, {"Content-Length": str(size)})
            for i in range(0, size, 100):
                try:
                    self.wfile.write(data[i:i + 100])
                    self.wfile.flush()
                except OSError:
                    return
                time.sleep(0.05)
            return
        self.head(200, {"Content-Length": str(size)})
        self.wfile.write(data)


def main():
    global FOLDER
    folder = sys.argv[1]
    FOLDER = folder
    os.makedirs(folder, exist_ok=True)
    ctx = tls_server_context(folder, ["127.0.0.1"])
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    print(json.dumps({"port": srv.server_address[1]}), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
