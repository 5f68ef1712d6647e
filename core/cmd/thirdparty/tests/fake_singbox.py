#!/usr/bin/python3
"""A stand-in for the external program in the process tests: reads the
configuration, serves the SOCKS5 greeting and username/password exchange of
its inbound, and misbehaves on request (FAKE_MODE)."""
import json
import os
import signal
import socket
import sys
import threading
import time

mode = os.environ.get("FAKE_MODE", "serve")
if sys.argv[1:3] != ["run", "-c"] or len(sys.argv) != 4:
    print("usage: run -c FILE", file=sys.stderr)
    sys.exit(2)
cfg = json.load(open(sys.argv[3]))
inb = cfg["inbounds"][0]
port, user = inb["listen_port"], inb["users"][0]
print("  started\n  two lines\n", end="", flush=True)

if mode == "exit":
    print("bad config", file=sys.stderr, flush=True)
    sys.exit(3)
if mode == "ignore-int":
    signal.signal(signal.SIGINT, signal.SIG_IGN)
if mode == "steal":
    with open(os.environ["FAKE_PORT_FILE"] + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(os.environ["FAKE_PORT_FILE"] + ".tmp", os.environ["FAKE_PORT_FILE"])
    time.sleep(30)
    sys.exit(0)
if mode == "silent":
    time.sleep(30)
    sys.exit(0)


def recv_exact(c, n):
    b = b""
    while len(b) < n:
        more = c.recv(n - len(b))
        if not more:
            raise EOFError
        b += more
    return b


def serve(c):
    try:
        c.settimeout(5)
        g = recv_exact(c, 3)
        if mode == "exit-on-request" and g == b"bye":
            os._exit(7)  # ends on its own while running, when the test says so
        if g[0] != 5:
            return
        c.sendall(b"\x05\x02")
        head = recv_exact(c, 2)
        name = recv_exact(c, head[1])
        plen = recv_exact(c, 1)[0]
        pw = recv_exact(c, plen)
        ok = name.decode() == user["username"] and pw.decode() == user["password"]
        c.sendall(b"\x01\x00" if ok else b"\x01\x01")
    except Exception:
        pass
    finally:
        c.close()


s = socket.socket()
s.bind((inb["listen"], port))
s.listen(8)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
