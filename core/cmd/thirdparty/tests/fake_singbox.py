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


def serve(c):
    try:
        c.settimeout(5)
        g = c.recv(3)
        if len(g) < 3 or g[0] != 5:
            return
        c.sendall(b"\x05\x02")
        head = c.recv(2)
        name = c.recv(head[1])
        plen = c.recv(1)[0]
        pw = c.recv(plen)
        ok = name.decode() == user["username"] and pw.decode() == user["password"]
        c.sendall(b"\x01\x00" if ok else b"\x01\x01")
    except Exception:
        pass
    finally:
        c.close()


s = socket.socket()
s.bind((inb["listen"], port))
s.listen(8)
if mode == "crash-later":
    threading.Timer(1.0, lambda: os._exit(7)).start()
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
