#!/usr/bin/python3
"""A tunnel server for tests, written from the tunnel protocol as the core
must meet it (it shares no code with the core).

TLS on loopback (a self-signed certificate made at start unless --cert and
--key are given), the WebSocket opening request checked as the service's
servers check it (identification headers, the Authorization proof over the
session key, the timestamp against this server's clock), scripted answers
for the statuses the core maps, then the tunnel: version-2 messages (AES-GCM
under the session key), allocation replies, heartbeat replies and data.

Session keys: the custom-node form (a base64 key, --custom-key or the
"custom_key" command, used for requests with "User") and the service form
(the "service_key" command takes the core's "/getPub" text, makes this
server's P-256 key and answers its key text as "sig"; used for requests with
"Token").

With --tun NAME the server is the tunnel's far end: data packets go into
that Linux TUN device (made when missing) instead of being echoed, and what
the device gives back goes to the connection whose allocated address is the
destination (else the newest connection).

With --chatter S (the local sandbox), every S seconds each connection with
an allocated address gets one data packet (an IPv4/UDP datagram to that
address), so a person watching the client sees the traffic figures move.

With --capture-hello, a plain TCP front on the printed port keeps the raw
ClientHello of every connection (before any TLS layer sees it) and passes
the bytes on to the TLS server; {"op":"hellos"} returns them in hex.

Start: prints one JSON line {"port": P, "control": C} on standard output.
Control: JSON lines over TCP on 127.0.0.1:C, one answer line per command:
  {"op":"script","answers":[{"status":403},{"status":428,"date":"imf"}]}
  {"op":"clock","offset":S,"layout":"imf"|"rfc850"|"asctime"|"none"}
  {"op":"service_key","core_pub":TEXT} -> {"sig":TEXT}
  {"op":"custom_key","b64":B64}      {"op":"alloc","reply":{...}}
  {"op":"mode","silent":bool,"stall":bool,"echo":bool}
  {"op":"close"} {"op":"text"} {"op":"garbage"}
  {"op":"ping","n":N}  N pings per connection, each sent once the previous
      one's pong came; answers at once, "wait" on "pongs" for the answers
  {"op":"send","cmd":N,"payload_hex":H,"pad":K,"len":L}  (K bytes after Len;
                                                     L overrides the Len field)
  {"op":"frames","from":S,"n":N,"fragments":F,"pings":bool,"text_every":T}
      N data packets (numbered from S, see numbered_packet) in one write, the
      i-th cut into 1 + i % F frames, a ping between fragments, a text
      message after every T-th; {"op":"raw","hex":H} writes H as it is
  {"op":"mode","greet":K}: K numbered packets in the same write as the 101
  {"op":"handshakes"} {"op":"stats"} {"op":"reset"} {"op":"hellos"}
  {"op":"wait","what":"conns"|"data"|"handshakes"|"pongs","n":N,"timeout":S}
"""
import argparse
import asyncio
import fcntl
import base64
import datetime
import email.utils
import hashlib
import http
import json
import os
import ssl
import struct
import sys
import tempfile
import time

import websockets
import websockets.legacy.server as wsserver
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.x509.oid import NameOID

HEADER_LEN = 16


class State:
    def __init__(self, args):
        self.script = []
        self.clock_offset = 0
        self.date_layout = "imf"
        self.tolerance = args.tolerance
        self.custom_key = base64.b64decode(args.custom_key) if args.custom_key else None
        self.service_key = None
        self.alloc_reply = {"ip": "10.8.0.6", "route": []}
        self.silent = False
        self.stall = False
        self.echo = True
        self.greet = 0
        self.handshakes = []
        self.hellos = []
        self.conns = []
        self.tun_fd = None
        self.by_ip = {}  # allocated address -> connection
        self.pingers = set()  # running "ping" tasks, kept until they end
        self.reset_stats()
        self.changed = asyncio.Condition()

    def reset_stats(self):
        self.counts = {}
        self.data_digest = hashlib.sha256()
        self.data_packets = 0
        self.decrypt_failures = 0
        self.headers_seen = []  # (rule word, dns) of the last packets
        self.total_conns = 0
        self.pongs = 0

    def now(self):
        return time.time() + self.clock_offset

    async def notify(self):
        async with self.changed:
            self.changed.notify_all()


def http_date(ts, layout):
    d = datetime.datetime.fromtimestamp(int(ts), datetime.timezone.utc)
    if layout == "imf":
        return email.utils.formatdate(int(ts), usegmt=True)
    if layout == "rfc850":
        return d.strftime("%A, %d-%b-%y %H:%M:%S GMT")
    if layout == "asctime":
        return d.strftime("%a %b ") + ("%2d" % d.day) + d.strftime(" %H:%M:%S %Y")
    return None


def proof(ts, device, version, user, pwd, token, key):
    s = (ts + device + version + (user + pwd if user else token)).encode()
    a = hashlib.md5(s + key).hexdigest().encode()
    b = hashlib.md5(a + key).hexdigest().encode()
    return base64.b64encode(b).decode()


def build_packet(cmd, payload=b"", pad=0, length=None):
    length = HEADER_LEN + len(payload) if length is None else length
    hdr = struct.pack(">HH", length, cmd) + bytes(12)
    return hdr + payload + os.urandom(pad)


def seal(key, plain):
    nonce = os.urandom(12)
    return nonce + AESGCM(key).encrypt(nonce, plain, None)


SIZES = (1, 100, 1400, 3000, 20000, 70000, 300000)


def numbered_packet(i):
    """Data packet i: Len 0 (handed on whole), then i as 4 bytes and a pattern, of a size from SIZES."""
    size = SIZES[i % len(SIZES)]
    body = struct.pack(">I", i) + bytes((i * 7 + k) & 0xFF for k in range(size))
    return build_packet(2, body, length=0)


def ws_frame(op, payload, fin=True):
    b0, n = (0x80 if fin else 0) | op, len(payload)
    if n < 126:
        return struct.pack(">BB", b0, n) + payload
    if n < 65536:
        return struct.pack(">BBH", b0, 126, n) + payload
    return struct.pack(">BBQ", b0, 127, n) + payload


def numbered_frames(key, first, n, fragments=1, pings=False, text_every=0):
    out = []
    for i in range(first, first + n):
        msg = seal(key, numbered_packet(i))
        parts = 1 + i % max(fragments, 1)
        step = max(1, -(-len(msg) // parts))
        pieces = [msg[k:k + step] for k in range(0, len(msg), step)]
        for j, piece in enumerate(pieces):
            if j and pings:
                out.append(ws_frame(0x9, b"p%d" % i))
            out.append(ws_frame(0x2 if j == 0 else 0x0, piece, fin=j == len(pieces) - 1))
        if text_every and i % text_every == 0:
            out.append(ws_frame(0x1, b"text %d" % i))
    return b"".join(out)


class TunnelProtocol(wsserver.WebSocketServerProtocol):
    tstate = None

    async def process_request(self, path, headers):
        st = self.tstate
        ssl_obj = self.transport.get_extra_info("ssl_object")
        rec = {
            "path": path,
            "headers": {k: v for k, v in headers.raw_items()},
            "sni": getattr(ssl_obj, "brimo_sni", None) if ssl_obj else None,
            "alpn": ssl_obj.selected_alpn_protocol() if ssl_obj else None,
            "time": st.now(),
        }
        st.handshakes.append(rec)
        self.strip_date = False
        answer = self.check(path, headers, rec)
        rec["answer"] = answer[0] if answer else 101
        await st.notify()
        return answer

    def reply(self, status, date_layout="imf"):
        hdrs = [("Content-Length", "0")]  # as the service's front servers answer
        date = http_date(self.tstate.now(), date_layout) if date_layout else None
        if date is None:
            self.strip_date = True
        else:
            hdrs.append(("Date", date))
        return (http.HTTPStatus(status), hdrs, b"")

    def check(self, path, headers, rec):
        st = self.tstate
        if st.script:
            a = st.script.pop(0)
            return self.reply(a["status"], a.get("date", "imf"))
        want = {"X-Device-Type": "Windows", "X-Compress": "2", "X-Clock-Sync": "1"}
        for k, v in want.items():
            if headers.get(k) != v:
                rec["refused"] = "header " + k
                return self.reply(403)
        for k in ("Timestamp", "X-Device-ID", "VersionNum", "Authorization"):
            if len(headers.get_all(k)) != 1:
                rec["refused"] = "header " + k
                return self.reply(403)
        user, token = headers.get_all("User"), headers.get_all("Token")
        if len(user) + len(token) != 1:
            rec["refused"] = "user/token"
            return self.reply(403)
        ts = headers["Timestamp"]
        if not ts.isdigit():
            rec["refused"] = "timestamp"
            return self.reply(403)
        if user:
            key = st.custom_key or b""
            expect = proof(ts, headers["X-Device-ID"], headers["VersionNum"], user[0], self.password(user[0]), "", key)
        else:
            key = st.service_key or b""
            expect = proof(ts, headers["X-Device-ID"], headers["VersionNum"], "", "", token[0], key)
        if headers["Authorization"] != "Bearer 2" + expect:
            rec["refused"] = "proof"
            return self.reply(403)
        if abs(int(ts) - st.now()) > st.tolerance:
            rec["refused"] = "clock"
            return self.reply(428, None if st.date_layout == "none" else st.date_layout)
        self.tunnel_key = key
        return None

    def password(self, user):
        return self.tstate.users.get(user, "\x00no-such-user")

    def write_http_response(self, status, headers, body=None):
        if getattr(self, "strip_date", False) and "Date" in headers:
            del headers["Date"]
        super().write_http_response(status, headers, body)
        if status == http.HTTPStatus.SWITCHING_PROTOCOLS and self.tstate.greet:
            self.transport.write(numbered_frames(self.tunnel_key, 0, self.tstate.greet))


async def tunnel(ws, path):
    st = ws.tstate
    st.conns.append(ws)
    st.total_conns += 1
    await st.notify()
    try:
        async for msg in ws:
            if isinstance(msg, str):
                st.counts["text"] = st.counts.get("text", 0) + 1
                continue
            try:
                plain = AESGCM(ws.tunnel_key).decrypt(msg[:12], msg[12:], None)
            except Exception:
                st.decrypt_failures += 1
                continue
            if len(plain) < HEADER_LEN:
                continue
            length, cmd, rule = struct.unpack(">HHH", plain[:6])
            dns = ".".join(str(b) for b in plain[6:10])
            st.headers_seen = (st.headers_seen + [[cmd, length, rule, dns]])[-20:]
            st.counts[str(cmd)] = st.counts.get(str(cmd), 0) + 1
            payload = plain[HEADER_LEN:length]
            if cmd == 3:
                st.data_packets += 1
                st.data_digest.update(payload)
            if st.silent:
                await st.notify()
                continue
            if cmd == 3 and st.tun_fd is not None:
                try:
                    os.write(st.tun_fd, payload)
                except OSError:
                    st.counts["tun_write_fail"] = st.counts.get("tun_write_fail", 0) + 1
                continue
            if cmd == 1:
                if st.alloc_reply.get("ip"):
                    st.by_ip[st.alloc_reply["ip"]] = ws
                await ws.send(seal(ws.tunnel_key, build_packet(1, json.dumps(st.alloc_reply).encode())))
            elif cmd == 4:
                await ws.send(seal(ws.tunnel_key, build_packet(4)))
            elif cmd == 3 and st.echo:
                await ws.send(seal(ws.tunnel_key, build_packet(2, payload)))
            await st.notify()
    except websockets.ConnectionClosed:
        pass
    finally:
        st.conns.remove(ws)
        for ip in [k for k, v in st.by_ip.items() if v is ws]:
            del st.by_ip[ip]
        await st.notify()


TUNSETIFF = 0x400454CA
IFF_TUN, IFF_NO_PI = 0x0001, 0x1000


def open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK | os.O_CLOEXEC)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    return fd


def tun_readable(st):
    """Packets the server's kernel sends back towards the clients."""
    while True:
        try:
            pkt = os.read(st.tun_fd, 65535)
        except BlockingIOError:
            return
        if len(pkt) < 20 or pkt[0] >> 4 != 4:
            continue
        dst = ".".join(str(b) for b in pkt[16:20])
        ws = st.by_ip.get(dst) or (st.conns[-1] if st.conns else None)
        if ws is None:
            continue
        asyncio.ensure_future(ws.send(seal(ws.tunnel_key, build_packet(2, pkt))))


def chatter_packet(dst, size=1200):
    """An IPv4/UDP datagram from 10.8.0.1:9 to dst:9 (checksums left zero)."""
    payload = b"brimo-sandbox " * (size // 14)
    total = 20 + 8 + len(payload)
    src = bytes([10, 8, 0, 1])
    dstb = bytes(int(p) for p in dst.split("."))
    hdr = struct.pack(">BBHHHBBH4s4s", 0x45, 0, total, 0, 0, 64, 17, 0, src, dstb)
    s = sum(struct.unpack(">10H", hdr))
    s = (s & 0xFFFF) + (s >> 16)
    s = (s & 0xFFFF) + (s >> 16)
    hdr = hdr[:10] + struct.pack(">H", ~s & 0xFFFF) + hdr[12:]
    return hdr + struct.pack(">HHHH", 9, 9, 8 + len(payload), 0) + payload


async def chatter(st, every):
    while True:
        await asyncio.sleep(every)
        for ip, ws in list(st.by_ip.items()):
            try:
                await ws.send(seal(ws.tunnel_key, build_packet(2, chatter_packet(ip))))
            except Exception:  # a connection closing meanwhile
                pass


def make_cert(dirname):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "tunnel-test")])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30)).sign(key, hashes.SHA256()))
    cp, kp = os.path.join(dirname, "cert.pem"), os.path.join(dirname, "key.pem")
    with open(cp, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(kp, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cp, kp


async def control(st, reader, writer):
    while True:
        line = await reader.readline()
        if not line:
            break
        try:
            req = json.loads(line)
            ans = await handle(st, req)
        except Exception as e:  # the answer tells the test what went wrong
            ans = {"error": repr(e)}
        writer.write((json.dumps(ans) + "\n").encode())
        await writer.drain()
    writer.close()


async def handle(st, req):
    op = req["op"]
    if op == "script":
        st.script.extend(req["answers"])
    elif op == "clock":
        st.clock_offset = req.get("offset", 0)
        st.date_layout = req.get("layout", "imf")
    elif op == "service_key":
        s = json.loads(req["core_pub"])["s"]
        x, y = (int(p) for p in s.split(".")[:2])
        core = ec.EllipticCurvePublicNumbers(x, y, ec.SECP256R1()).public_key()
        mine = ec.generate_private_key(ec.SECP256R1())
        shared = mine.exchange(ec.ECDH(), core).lstrip(b"\x00")
        st.service_key = hashlib.sha256(shared).digest()
        n = mine.public_key().public_numbers()
        return {"sig": json.dumps({"s": "%x.%x" % (n.x, n.y)}, separators=(",", ":")),
                "key_hex": st.service_key.hex()}
    elif op == "custom_key":
        st.custom_key = base64.b64decode(req["b64"])
    elif op == "alloc":
        st.alloc_reply = req["reply"]
    elif op == "mode":
        st.silent = req.get("silent", st.silent)
        st.echo = req.get("echo", st.echo)
        st.greet = req.get("greet", st.greet)
        stall = req.get("stall", st.stall)
        if stall != st.stall:
            st.stall = stall
            for c in st.conns:
                (c.transport.pause_reading if stall else c.transport.resume_reading)()
    elif op == "close":
        for c in list(st.conns):
            await c.close()
    elif op == "drop":  # no closing handshake: the TCP connection just ends
        for c in list(st.conns):
            c.transport.abort()
    elif op == "ping":
        # A pong may come only after a backlog of data: the test waits for
        # the count with its own limit.
        async def pings(c, n):
            try:
                for _ in range(n):
                    await (await c.ping())
                    st.pongs += 1
                    await st.notify()
            except websockets.ConnectionClosed:
                pass
        for c in list(st.conns):
            t = asyncio.ensure_future(pings(c, req.get("n", 1)))
            st.pingers.add(t)
            t.add_done_callback(st.pingers.discard)
    elif op == "text":
        for c in st.conns:
            await c.send("not a tunnel message")
    elif op == "garbage":
        for c in st.conns:
            await c.send(os.urandom(req.get("size", 64)))
    elif op == "send":
        pkt = build_packet(req["cmd"], bytes.fromhex(req.get("payload_hex", "")), req.get("pad", 0), req.get("len"))
        for c in st.conns:
            await c.send(seal(c.tunnel_key, pkt))
    elif op == "frames":
        for c in st.conns:
            c.transport.write(numbered_frames(c.tunnel_key, req.get("from", 0), req["n"], req.get("fragments", 1),
                                              req.get("pings", False), req.get("text_every", 0)))
    elif op == "raw":
        for c in st.conns:
            c.transport.write(bytes.fromhex(req["hex"]))
    elif op == "handshakes":
        return {"handshakes": st.handshakes}
    elif op == "hellos":
        return {"hellos": [h.hex() for h in st.hellos]}
    elif op == "stats":
        return {"counts": st.counts, "data_packets": st.data_packets, "data_digest": st.data_digest.hexdigest(),
                "decrypt_failures": st.decrypt_failures, "headers": st.headers_seen, "conns": len(st.conns),
                "total_conns": st.total_conns}
    elif op == "reset":
        st.reset_stats()
        st.handshakes = []
        st.hellos = []
    elif op == "wait":
        what, n = req["what"], req["n"]
        get = {"conns": lambda: len(st.conns), "data": lambda: st.data_packets, "hellos": lambda: len(st.hellos),
               "pongs": lambda: st.pongs,
               "handshakes": lambda: len(st.handshakes), "total_conns": lambda: st.total_conns}[what]
        async with st.changed:
            try:
                await asyncio.wait_for(st.changed.wait_for(lambda: get() >= n), req.get("timeout", 10))
            except asyncio.TimeoutError:
                return {"ok": False, "value": get()}
        return {"ok": True, "value": get()}
    else:
        return {"error": "unknown op " + op}
    return {"ok": True}


async def read_hello(reader):
    """The TLS records that carry the first handshake message, as sent."""
    raw, body = b"", b""
    while len(body) < 4 or len(body) < 4 + int.from_bytes(body[1:4], "big"):
        hdr = await reader.readexactly(5)
        if hdr[0] != 22:
            return raw + hdr
        rec = await reader.readexactly(int.from_bytes(hdr[3:5], "big"))
        raw += hdr + rec
        body += rec
    return raw


async def capture_front(st, tls_port, reader, writer):
    try:
        hello = await asyncio.wait_for(read_hello(reader), 10)
    except (asyncio.IncompleteReadError, asyncio.TimeoutError, ConnectionError):
        writer.close()
        return
    st.hellos.append(hello)
    await st.notify()
    try:
        up_r, up_w = await asyncio.open_connection("127.0.0.1", tls_port)
    except OSError:
        writer.close()
        return
    up_w.write(hello)

    async def pipe(r, w):
        try:
            while True:
                data = await r.read(65536)
                if not data:
                    break
                w.write(data)
                await w.drain()
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            try:
                w.close()
            except Exception:
                pass

    await asyncio.gather(pipe(reader, up_w), pipe(up_r, writer))


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--control-port", type=int, default=0)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--custom-key", help="base64 session key of custom nodes")
    ap.add_argument("--user", action="append", default=[], help="NAME:PASSWORD")
    ap.add_argument("--tolerance", type=int, default=60, help="accepted clock difference in seconds")
    ap.add_argument("--tun", help="Linux TUN device of the tunnel's far end")
    ap.add_argument("--alloc-ip", help="address the allocation reply hands out")
    ap.add_argument("--capture-hello", action="store_true", help="keep each raw ClientHello (see above)")
    ap.add_argument("--chatter", type=float, default=0, help="seconds between data packets to each client")
    args = ap.parse_args()
    st = State(args)
    st.users = dict(u.split(":", 1) for u in args.user)
    if args.alloc_ip:
        st.alloc_reply = {"ip": args.alloc_ip, "route": []}
    if args.tun:
        st.tun_fd = open_tun(args.tun)
        asyncio.get_running_loop().add_reader(st.tun_fd, tun_readable, st)
    tmp = tempfile.TemporaryDirectory()
    cert, key = (args.cert, args.key) if args.cert else make_cert(tmp.name)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["http/1.1"])

    def sni(obj, name, _ctx):
        obj.brimo_sni = name

    ctx.sni_callback = sni
    TunnelProtocol.tstate = st

    async def handler(ws, path):
        ws.tstate = st
        await tunnel(ws, path)

    server = await websockets.serve(handler, "127.0.0.1" if args.capture_hello else args.host,
                                    0 if args.capture_hello else args.port, ssl=ctx, create_protocol=TunnelProtocol,
                                    compression=None, max_size=1 << 20, ping_interval=None)
    ctl = await asyncio.start_server(lambda r, w: control(st, r, w), "127.0.0.1", args.control_port)
    port = server.sockets[0].getsockname()[1]
    if args.capture_hello:
        tls_port = port
        front = await asyncio.start_server(lambda r, w: capture_front(st, tls_port, r, w), args.host, args.port)
        port = front.sockets[0].getsockname()[1]
    if args.chatter > 0:
        asyncio.ensure_future(chatter(st, args.chatter))
    print(json.dumps({"port": port, "control": ctl.sockets[0].getsockname()[1]}), flush=True)
    # Ends with standard input (the test holds it) or a signal.
    loop = asyncio.get_running_loop()
    stdin_done = loop.run_in_executor(None, sys.stdin.read)
    await stdin_done
    server.close()
    ctl.close()


if __name__ == "__main__":
    asyncio.run(main())
