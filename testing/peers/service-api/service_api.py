#!/usr/bin/python3
"""A stand-in for BrimoVPN's service web API, for tests and the local sandbox.

Written from the API as the client must meet it; it shares no code with the
client. It serves HTTPS on one or more loopback addresses (each address is
one "API domain"), opens and seals the request envelope (AES-256-GCM under
the session's api key, AAD "did|ts|rid"), checks the client headers, runs
the device endpoints (register, token rotation, X25519/Ed25519 handshake,
launch report), the domain probe and the remote domain-list documents, and
answers every other path from a script.

Control interface: plain HTTP on 127.0.0.1 (--control-port, 0 picks one;
the chosen port is printed as "control=PORT" and written to --ready-file):

  POST /script  {"path": "/cli/v2/x", "host": "127.0.0.2" (optional),
                 "replies": [REPLY, ...]}      queue replies for a path
  POST /default {"path": ..., "reply": REPLY}  reply used when the queue is empty
  POST /domains {"name": "list1", "code": 200, "data": ["a.example", ...]}
  POST /config  {"sign_seed_hex": ..., "session_ttl": s, "require_envelope": bool,
                 "dead_hosts": [...], "users": {...}, "nodes": [CANDIDATE, ...]}
  POST /release {"name": "n"}  let replies held under "n" go (and later ones pass)
  POST /reset   drop scripts, sessions, devices and the request log
  POST /clear   drop scripts, defaults, the request log and the demo account's
                redeem and order state; sessions and devices stay
  GET  /requests            every request seen (decoded), oldest first
  GET  /sessions            live sessions (sid -> did, expire_at)
  GET  /info                ca path, listen addresses, server verify key

REPLY members (all optional): "status" (HTTP status, default 200),
"code" (number or text), "msg", "data", "plain" (send "data" unencrypted),
"raw" (send this text as the whole body), "delay" (seconds before answering),
"drop" (close the connection without an answer), "times" (repeat count),
"hold" (a name: the answer waits, at most 60 s, until /release of that name),
"tamper" ("tag" flips a tag bit, "aad" changes the sealed "ts") for enveloped answers.

Node candidates ("/node/candidates" when nobody scripted it): the "nodes"
templates (--node-endpoint gives one), each answered with "tp" made by the
test tunnel server whose control port the template names as
"tunnel_control" (--tunnel-control): that server's "service_key" answer to
the request's "s" (the core's "/getPub" text). Templates of one tunnel
server share one "tp", so any of them can carry the tunnel. Fail reports
("/node/connectFail") are logged and answered with {}.
"""

import argparse
import base64
import collections
import copy
import hashlib
import ipaddress
import json
import os
import secrets
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import account_api
from test_pki import make_test_pki
from cryptography.hazmat.primitives import hashes, padding, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

PREFIX = "/cli/v2"
DEVICE_PATHS = {"/device/register", "/device/token/rotate", "/device/handshake", "/device/launch"}
# HTTP 401 body codes the client treats as "refresh the session".
SESSION_REJECT = 10010
# The grants of a full membership (value 2: allowed).
FULL_RIGHTS = ("offnode", "swnode", "gentshunt", "forwardall", "customrules", "customnode")


def default_nodes(args):
    """The one candidate of --node-endpoint, or none."""
    ep = getattr(args, "node_endpoint", "")
    if not ep:
        return []
    u = urllib.parse.urlsplit(ep)
    node = {"sid": "sandbox-node-1", "protocol": "brimo", "endpoint": ep,
            "ip": u.hostname or "", "port": u.port or 443, "username": "", "password": "",
            "token": "sandbox-token"}
    if getattr(args, "tunnel_control", 0):
        node["tunnel_control"] = args.tunnel_control
    return [node]


def tunnel_sig(control_port, core_pub):
    """The test tunnel server's key answer to the core's public key."""
    with socket.create_connection(("127.0.0.1", int(control_port)), timeout=5) as c:
        c.sendall((json.dumps({"op": "service_key", "core_pub": core_pub}) + "\n").encode())
        line = c.makefile().readline()
    ans = json.loads(line)
    if "sig" not in ans:
        raise RuntimeError("tunnel server: %s" % ans)
    return ans["sig"]


# ---------------------------------------------------------------- ciphers

def b64e(b):
    return base64.b64encode(b).decode()


def b64d(s):
    return base64.b64decode(s, validate=True)


def aad(did, ts, rid):
    return f"{did}|{ts}|{rid}".encode()


def hkdf(ikm, salt, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(ikm)


def domain_list_cipher(passphrase, iv_suffix):
    key_text = hashlib.md5(passphrase.encode()).hexdigest()
    iv_text = hashlib.md5((key_text + iv_suffix).encode()).hexdigest()[:16]
    return key_text.encode(), iv_text.encode()


def encrypt_domain_doc(doc, passphrase, iv_suffix):
    key, iv = domain_list_cipher(passphrase, iv_suffix)
    padder = padding.PKCS7(128).padder()
    data = padder.update(json.dumps(doc).encode()) + padder.finalize()
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return b64e(enc.update(data) + enc.finalize())



# ---------------------------------------------------------------- the demo account's redeem codes and orders

GROUPS = {"gold": (2, "Gold"), "diamond": (3, "Diamond"), "lite": (1, "Lite")}


def _reward(days=0, hours=0, minutes=0, money=0, group="gold", share=False):
    gid, name = GROUPS[group]
    return {"days": days, "hours": hours, "minutes": minutes, "money": money, "group_id": gid,
            "group_code": group, "group_name": name, "share_reward_enabled": share}


def _mask(code):
    return code[:4] + "****" + code[-3:] if len(code) > 7 else "****"


class DemoAccount:
    """A small, consistent redeem centre and order book for the demo user:
    owned codes of every kind, their uses, the redeem history, orders, and
    codes that preview and redeem (the membership grows with each)."""

    PAGE_MAX = 50

    def __init__(self):
        now = int(time.time())
        self.now0 = now
        self.group = "gold"
        self.expdate = now + 30 * 86400
        types = ["card", "exclusive_card", "designated_member_card", "coupon", "compensation",
                 "related_account_restricted", "card"]
        modes = ["universal", "share_only", "owner_only", "designated"]
        statuses = ["available", "available", "used_up", "expired", "disabled", "not_started", "available"]
        sources = ["customer_purchase", "recharge_gift", "gift"]
        self.codes = []
        for i in range(27):
            t = types[i % len(types)]
            mode = modes[i % len(modes)]
            status = statuses[i % len(statuses)]
            max_uses = [1, 5, 3, 10][i % 4]
            used = {"used_up": max_uses, "available": min(i % 3, max_uses - 1)}.get(status, 0)
            days = [30, 7, 90, 1, 0][i % 5]
            reward = _reward(days=days, hours=12 if days == 0 else 0, money=5 if i % 9 == 4 else 0,
                             group=["gold", "diamond", "lite"][i % 3])
            owner = _reward(days=3 if i % 2 == 0 else 0, hours=6 if i % 4 == 1 else 0, group="gold",
                            share=mode in ("share_only", "universal"))
            code = "BRM%02d-%s-%04d" % (i + 1, t[:4].upper(), 1000 + i * 37)
            self.codes.append({
                "id": 5000 + i, "code": code, "type": t, "source_type": sources[i % 3],
                "title": "" if i % 6 == 5 else "%s %d-day card" % (reward["group_name"], days),
                "reward": reward, "owner_reward": owner, "status": status, "use_mode": mode,
                "current_account_allowed": i % 2 == 0,
                "can_redeem": status == "available" and mode != "share_only",
                "can_share": status == "available" and mode in ("share_only", "universal"),
                "used_count": used, "max_uses": max_uses,
                "expires_at": 0 if i % 5 == 0 else now + (i - 3) * 86400, "starts_at": now - 86400,
                "created_at": now - i * 3600})
        self.uses = {}
        for c in self.codes:
            n = c["used_count"] if c["max_uses"] < 5 else c["used_count"] + (23 if c["id"] == 5001 else 0)
            items = []
            for k in range(n):
                self_use = k == 0 and c["use_mode"] != "share_only"
                items.append({"id": c["id"] * 100 + k, "sequence": k + 1, "is_self": self_use,
                              "account_masked": "" if k % 7 == 6 else "u***%d@mail.test" % (k + 3),
                              "owner_reward": {"group_name": "Gold", "seconds": 259200 if k % 3 else 0,
                                               "days": 3 if k % 3 else 0, "hours": 0, "minutes": 0,
                                               "share_reward_enabled": c["owner_reward"]["share_reward_enabled"],
                                               "share_reward_eligible": k % 3 != 0,
                                               "related_activation": k % 3 == 0 and k % 2 == 0},
                              "created_at": now - (n - k) * 5400})
            self.uses[c["id"]] = items
        self.history = []
        for i in range(23):
            t = types[i % len(types)] if i % 8 != 7 else ""
            reward = _reward(days=[30, 7, 1, 0][i % 4], hours=[0, 0, 12, 0][i % 4],
                             money=3 if i % 4 == 3 else 0, group=["gold", "diamond", "lite"][i % 3])
            code = "HST%02d-%04d" % (i + 1, 4000 + i * 13)
            self.history.append({"id": 900 + i, "type": t, "code": code if i % 5 != 4 else "",
                                 "code_masked": _mask(code), "reward": reward,
                                 "before_expdate": now - 86400 * (i + 30),
                                 "after_expdate": 0 if i % 6 == 5 else now - 86400 * i,
                                 "created_at": now - 86400 * (i + 1)})
        # Codes anybody may type: what they grant.
        self.redeemable = {
            "BRIMO-GOLD-30": {"type": "card", "title": "Gold 30-day card", "reward": _reward(days=30),
                              "owner_reward": _reward(days=3, share=True), "max": 100, "used": 0},
            "BRIMO-TRIAL-7": {"type": "coupon", "title": "", "reward": _reward(days=7, group="lite"),
                              "owner_reward": _reward(), "max": 1000, "used": 0},
            "BRIMO-BALANCE": {"type": "compensation", "title": "Service credit", "reward": _reward(money=12.5),
                              "owner_reward": _reward(), "max": 100, "used": 0},
        }
        self.confirmed = {}  # request_id -> data answered
        statuses = ["paid", "paid", "pending", "failed", "refunded", "paid", "PAID"]
        methods = ["Alipay", "Redeem Code", "stripe", "gift", "兑换码", "WeChat Pay", "card"]
        self.orders = []
        for i in range(45):
            st = statuses[i % len(statuses)]
            created = now - 60 if i == 0 else now - 3600 * (i * 7 + 1)
            self.orders.append({"order_no": "BV%012d" % (202400000000 + i * 7919) if i % 11 != 10 else "",
                                "order_type": 1 if i % 9 == 3 else 0,
                                "product_name": "" if i % 13 == 12 else ["Gold 30 days", "Diamond 90 days",
                                                                         "Lite 7 days"][i % 3],
                                "membership": {"name": ["Gold", "Diamond", "Lite"][i % 3]},
                                "duration_days": [30, 90, 7, None][i % 4],
                                "amount": [9.9, 24.0, 1.5, 0][i % 4], "currency": "USD" if i % 5 else "",
                                "payment_method": methods[i % len(methods)], "status": st,
                                "created_at": created, "paid_at": created + 20 if st == "paid" and i % 2 else 0})

    def membership(self):
        gid, name = GROUPS[self.group]
        return {"group_id": gid, "group_code": self.group, "group_name": name, "expdate": self.expdate}

    @staticmethod
    def _page(plain):
        try:
            page = max(1, int(plain.get("page", 1)))
            size = max(1, min(DemoAccount.PAGE_MAX, int(plain.get("size", 20))))
        except (TypeError, ValueError):
            page, size = 1, 20
        return page, size

    def _slice(self, items, plain):
        page, size = self._page(plain)
        part = items[(page - 1) * size: page * size]
        return page, part, page * size < len(items)

    def answer(self, sub, plain):
        """The reply for a redeem or order path, or None for other paths."""
        if sub == "/pay/history":
            page, part, more = self._slice(self.orders, plain)
            return {"data": {"list": part, "has_more": more, "page": page,
                             "current_membership": {"name": GROUPS[self.group][1], "expdate": self.expdate}}}
        if sub == "/user/redeem/codes":
            want = str(plain.get("type", ""))
            items = [c for c in self.codes if not want or c["type"] == want]
            page, part, more = self._slice(items, plain)
            data = {"list": part, "has_more": more, "page": page}
            if page == 1:
                counts = collections.OrderedDict()
                for c in self.codes:
                    counts[c["type"]] = counts.get(c["type"], 0) + 1
                modes = collections.Counter(c["use_mode"] for c in self.codes)
                data["stats"] = {"universal": modes["universal"], "owner_only": modes["owner_only"],
                                 "designated": modes["designated"], "share_only": modes["share_only"],
                                 "total": len(self.codes), "type_counts": counts}
            return {"data": data}
        if sub == "/user/redeem/codes/uses":
            try:
                cid = int(plain.get("redeem_code_id"))
            except (TypeError, ValueError):
                return {"code": 90029, "msg": "usage details unavailable", "data": None}
            if cid not in self.uses:
                return {"code": 90029, "msg": "usage details unavailable", "data": None}
            code = next(c for c in self.codes if c["id"] == cid)
            page, part, more = self._slice(self.uses[cid], plain)
            return {"data": {"redeem_code_id": cid, "code": code["code"], "used_count": code["used_count"],
                             "max_uses": code["max_uses"], "total": len(self.uses[cid]), "page": page,
                             "has_more": more, "list": part}}
        if sub == "/user/redeem/history":
            page, part, more = self._slice(self.history, plain)
            return {"data": {"list": part, "has_more": more, "page": page}}
        if sub in ("/user/redeem/preview", "/user/redeem/confirm"):
            return self._redeem(sub, plain)
        return None

    def _find(self, code):
        if code in self.redeemable:
            return self.redeemable[code], None
        for c in self.codes:
            if c["code"] == code:
                return None, c
        return None, None

    def _redeem(self, sub, plain):
        code = str(plain.get("code", "")).strip().upper()
        if not code:
            return {"code": 90011, "msg": "code required", "data": None}
        rid = str(plain.get("request_id", ""))
        if sub.endswith("/confirm"):
            if not rid:
                return {"code": 90024, "msg": "request invalid", "data": None}
            if rid in self.confirmed:
                return {"data": self.confirmed[rid]}  # the same request again: the same answer
        known, owned = self._find(code)
        if known is None and owned is None:
            return {"code": 90012, "msg": "code invalid", "data": None}
        if owned is not None:
            if owned["status"] == "expired":
                return {"code": 90014, "msg": "code expired", "data": None}
            if owned["status"] == "not_started":
                return {"code": 90013, "msg": "code not started", "data": None}
            if owned["status"] in ("used_up", "disabled") or owned["used_count"] >= owned["max_uses"]:
                return {"code": 90015, "msg": "code used up", "data": None}
            if owned["use_mode"] == "share_only":
                return {"code": 90027, "msg": "owner may not redeem", "data": None}
            info = {"type": owned["type"], "title": owned["title"], "reward": owned["reward"],
                    "owner_reward": _reward(), "expires_at": owned["expires_at"]}
        else:
            if known["used"] >= known["max"]:
                return {"code": 90015, "msg": "code used up", "data": None}
            info = dict(known)
            info["expires_at"] = self.now0 + 60 * 86400
        reward = info["reward"]
        add = reward["days"] * 86400 + reward["hours"] * 3600 + reward["minutes"] * 60
        base = max(self.expdate, int(time.time()))
        after_group = reward["group_code"] if add > 0 else self.group
        gid, gname = GROUPS[after_group]
        if sub.endswith("/preview"):
            cur = self.membership()
            return {"data": {"code": code, "code_masked": _mask(code), "type": info["type"],
                             "title": info["title"], "reward": reward, "owner_reward": info["owner_reward"],
                             "current_membership": cur,
                             "projected_membership": {"group_id": gid, "group_code": after_group,
                                                      "group_name": gname, "expdate": base + add},
                             "expires_at": info["expires_at"], "remaining_uses": 1}}
        before = self.expdate
        self.group = after_group
        self.expdate = base + add
        if owned is not None:
            owned["used_count"] += 1
            if owned["used_count"] >= owned["max_uses"]:
                owned["status"] = "used_up"
                owned["can_redeem"] = owned["can_share"] = False
            self.uses[owned["id"]].append({"id": owned["id"] * 100 + owned["used_count"],
                                           "sequence": owned["used_count"], "is_self": True,
                                           "account_masked": "", "owner_reward": {"share_reward_enabled": False},
                                           "created_at": int(time.time())})
        else:
            known["used"] += 1
        self.history.insert(0, {"id": 900 + len(self.history), "type": info["type"], "code": code,
                                "code_masked": _mask(code), "reward": reward, "before_expdate": before,
                                "after_expdate": self.expdate, "created_at": int(time.time())})
        data = {"membership": self.membership(), "reward": reward}
        self.confirmed[rid] = data
        return {"data": data}

# ---------------------------------------------------------------- state

class State:
    def __init__(self, args):
        self.lock = threading.RLock()
        self.args = args
        seed = bytes.fromhex(args.sign_seed_hex) if args.sign_seed_hex else secrets.token_bytes(32)
        self.sign_key = ed25519.Ed25519PrivateKey.from_private_bytes(seed)
        self.demo = None  # the sandbox's notices and update (--demo)
        self.lists = None  # the sandbox's subscription and member page (--demo)
        self.reset()

    def reset(self):
        with self.lock:
            self.scripts = collections.defaultdict(collections.deque)  # (host|None, path) -> replies
            self.defaults = {}
            self.devices = {}        # did -> token
            self.sessions = {}       # sid -> {did, api_key, sse_key, expire_at}
            self.requests = []
            self.domain_docs = {}    # name -> document
            self.dead_hosts = set()
            self.session_ttl = self.args.session_ttl
            self.require_envelope = True
            self.launches = []
            self.account = DemoAccount()
            for gate in getattr(self, "holds", {}).values():
                gate.set()   # nobody stays parked across a reset
            self.holds = {}          # name -> threading.Event
            self.users = account_api.demo_users()
            for user in self.users.values():
                user["permission_rules"] = {k: 2 for k in FULL_RIGHTS}
            self.user_sessions = {}  # user sid -> account
            self.uploads = []
            self.next_user_id = 2000
            self.nodes = default_nodes(self.args)

    def clear(self):
        with self.lock:
            self.scripts = collections.defaultdict(collections.deque)
            self.defaults = {}
            self.requests = []
            self.account = DemoAccount()

    def verify_key_b64(self):
        pub = self.sign_key.public_key().public_bytes(serialization.Encoding.Raw,
                                                      serialization.PublicFormat.Raw)
        return b64e(pub)

    def next_reply(self, host, path):
        with self.lock:
            for key in ((host, path), (None, path)):
                q = self.scripts.get(key)
                if q:
                    r = q[0]
                    times = r.get("times", 1)
                    if times <= 1:
                        q.popleft()
                    else:
                        r["times"] = times - 1
                    return copy.deepcopy(r)
            return copy.deepcopy(self.defaults.get(path))

    def hold(self, name):
        with self.lock:
            gate = self.holds.setdefault(name, threading.Event())
        gate.wait(60)

    def release(self, name):
        with self.lock:
            self.holds.setdefault(name, threading.Event()).set()

    def log(self, entry):
        with self.lock:
            self.requests.append(entry)


# ---------------------------------------------------------------- request handling

class ApiHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "brimo-test-api"

    def setup(self):
        super().setup()
        # Headers and body leave in separate writes; without this each answer
        # waits for the client's delayed ACK.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, fmt, *a):  # quiet: tests read /requests
        if self.server.state.args.verbose:
            sys.stderr.write("api: " + fmt % a + "\n")

    @property
    def st(self):
        return self.server.state

    def _host(self):
        return self.server.server_address[0]

    def _send(self, status, body, ctype="application/json"):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _json(self, status, obj):
        self._send(status, json.dumps(obj, ensure_ascii=False))

    def _read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def do_GET(self):
        host = self._host()
        if host in self.st.dead_hosts:
            self.close_connection = True
            return
        path = self.path.split("?", 1)[0]
        entry = {"host": host, "method": "GET", "path": path, "headers": dict(self.headers)}
        self.st.log(entry)
        scripted = self.st.next_reply(host, path)
        if scripted is not None:
            return self._answer_raw(scripted)
        if path == PREFIX + "/ping":
            return self._send(200, "ok", "text/plain")
        if self.st.demo and self.st.demo.serve_download(self, path):
            return
        if self.st.lists and self.st.lists.serve(self, path):
            return
        if path.startswith("/domains/"):
            name = path[len("/domains/"):]
            doc = self.st.domain_docs.get(name)
            if doc is None:
                return self._send(404, "not found", "text/plain")
            return self._send(200, encrypt_domain_doc(doc, self.st.args.domain_passphrase,
                                                      self.st.args.domain_iv_suffix), "text/plain")
        self._send(404, "not found", "text/plain")

    def _answer_raw(self, r):
        if r.get("hold"):
            self.st.hold(r["hold"])
        if r.get("delay"):
            time.sleep(float(r["delay"]))
        if r.get("drop"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return True
        if "raw" in r:
            self._send(r.get("status", 200), r["raw"], r.get("ctype", "text/plain"))
            return True
        body = {"code": r.get("code", 0), "msg": r.get("msg", "ok"), "data": r.get("data")}
        self._json(r.get("status", 200), body)
        return True

    def do_POST(self):
        host = self._host()
        if host in self.st.dead_hosts:
            self.close_connection = True
            return
        path = self.path.split("?", 1)[0]
        raw = self._read_body()
        entry = {"host": host, "method": "POST", "path": path, "headers": dict(self.headers),
                 "t": time.time()}
        try:
            body = json.loads(raw.decode() or "null")
        except (UnicodeDecodeError, json.JSONDecodeError):
            entry["error"] = "bad json"
            self.st.log(entry)
            return self._json(400, {"code": 10002, "msg": "bad request", "data": None})
        entry["body"] = body
        if not path.startswith(PREFIX + "/"):
            self.st.log(entry)
            return self._send(404, "not found", "text/plain")
        sub = path[len(PREFIX):]
        if sub in DEVICE_PATHS:
            return self._device(sub, entry, body)
        return self._enveloped(sub, entry, body)

    # -- device endpoints (plain JSON)

    def _device(self, sub, entry, body):
        self.st.log(entry)
        scripted = self.st.next_reply(self._host(), PREFIX + sub)
        if scripted is not None and not scripted.get("passthrough"):
            return self._answer_raw(scripted)
        h = self.headers
        if h.get("X-CLIENT") != "2" or not h.get("X-V"):
            return self._json(400, {"code": 10002, "msg": "bad client headers", "data": None})
        if not isinstance(body, dict):
            return self._json(400, {"code": 10002, "msg": "bad request", "data": None})
        did = body.get("device_id")
        if not isinstance(did, str) or not did:
            return self._json(200, {"code": 10002, "msg": "device_id required", "data": None})
        st = self.st
        if sub == "/device/register":
            with st.lock:
                token = st.devices.get(did)
                fresh = token is None
                if fresh:
                    token = "dt_" + secrets.token_hex(16)
                    st.devices[did] = token
            # A known device gets no token back: the client keeps its own.
            return self._json(200, {"code": 0, "msg": "ok",
                                    "data": {"device_token": token if fresh else ""}})
        if sub == "/device/token/rotate":
            with st.lock:
                token = "dt_" + secrets.token_hex(16)
                st.devices[did] = token
            return self._json(200, {"code": 0, "msg": "ok", "data": {"device_token": token}})
        if sub == "/device/launch":
            with st.lock:
                ok = st.devices.get(did) == body.get("device_token")
                if ok:
                    st.launches.append(body)
            if not ok:
                return self._json(200, {"code": 10007, "msg": "device rejected", "data": None})
            return self._json(200, {"code": 0, "msg": "ok", "data": {}})
        # handshake
        with st.lock:
            known = st.devices.get(did)
        if known is None or known != body.get("device_token"):
            return self._json(200, {"code": 10007, "msg": "device token invalid", "data": None})
        try:
            client_pub = b64d(body["client_pub"])
            ts = int(body["ts"])
            nonce = body["nonce"]
            peer = x25519.X25519PublicKey.from_public_bytes(client_pub)
        except (KeyError, ValueError, TypeError):
            return self._json(200, {"code": 10002, "msg": "bad handshake", "data": None})
        if abs(time.time() - ts) > 300:
            return self._json(200, {"code": 10004, "msg": "device time incorrect", "data": None})
        priv = x25519.X25519PrivateKey.generate()
        server_pub = b64e(priv.public_key().public_bytes(serialization.Encoding.Raw,
                                                         serialization.PublicFormat.Raw))
        shared = priv.exchange(peer)
        salt = did.encode()
        master = hkdf(shared, salt, b"master")
        sid = "s_" + secrets.token_hex(12)
        expire = int(time.time()) + st.session_ttl
        with st.lock:
            st.sessions[sid] = {"did": did, "api_key": hkdf(master, salt, b"api"),
                                "sse_key": hkdf(master, salt, b"sse"), "expire_at": expire}
        msg = "|".join([did, body["client_pub"], server_pub, sid, str(expire), str(ts), nonce])
        sig = b64e(st.sign_key.sign(msg.encode()))
        data = {"session_id": sid, "server_pub": server_pub, "expire_at": expire, "sig": sig}
        if scripted is not None and scripted.get("passthrough"):
            # Let a test tamper with a real answer.
            data.update(scripted.get("override", {}))
        return self._json(200, {"code": 0, "msg": "ok", "data": data})

    # -- enveloped facade paths

    def _enveloped(self, sub, entry, body):
        st = self.st
        h = self.headers
        sid = h.get("X-SID") or ""
        did = h.get("X-DID") or ""
        with st.lock:
            sess = st.sessions.get(sid)
        plain = None
        if isinstance(body, dict) and "cipher" in body and "nonce" in body:
            if sess is None or sess["expire_at"] < time.time():
                entry["error"] = "unknown or expired session"
                st.log(entry)
                return self._json(401, {"code": SESSION_REJECT, "msg": "session expired", "data": None})
            if sess["did"] != did or body.get("did") != did:
                entry["error"] = "device mismatch"
                st.log(entry)
                return self._json(401, {"code": 10007, "msg": "device mismatch", "data": None})
            try:
                ct = b64d(body["cipher"])
                nonce = b64d(body["nonce"])
                pt = AESGCM(sess["api_key"]).decrypt(nonce, ct, aad(body["did"], body["ts"], body["rid"]))
                plain = json.loads(pt.decode())
            except Exception as e:  # noqa: BLE001 - any failure to open is one answer
                entry["error"] = "envelope rejected: " + type(e).__name__
                st.log(entry)
                return self._json(400, {"code": 10002, "msg": "bad request", "data": None})
            entry["plain"] = plain
        elif st.require_envelope:
            entry["error"] = "not enveloped"
            st.log(entry)
            return self._json(400, {"code": 10002, "msg": "bad request", "data": None})
        else:
            plain = body
            entry["plain"] = plain
        if h.get("X-CLIENT") != "2" or not h.get("X-V") or not h.get("X-Build-ID"):
            entry["error"] = "bad client headers"
            st.log(entry)
            return self._json(400, {"code": 10002, "msg": "bad request", "data": None})
        st.log(entry)

        r = st.next_reply(self._host(), PREFIX + sub)
        if r is None:
            r = self._builtin(sub, plain, h)
        if r.get("hold"):
            st.hold(r["hold"])
        if r.get("delay"):
            time.sleep(float(r["delay"]))
        if r.get("drop") or "raw" in r:
            return self._answer_raw(r)
        data = r.get("data")
        if sess is not None and not r.get("plain") and data is not None:
            nonce = secrets.token_bytes(12)
            ts = int(time.time())
            rid = "r_%d" % int(time.time() * 1e6)
            ct = AESGCM(sess["api_key"]).encrypt(nonce, json.dumps(data).encode(), aad(did, ts, rid))
            tamper = r.get("tamper")
            if tamper == "tag":
                ct = ct[:-1] + bytes([ct[-1] ^ 1])
            data = {"did": did, "ts": ts + (1 if tamper == "aad" else 0), "rid": rid,
                    "nonce": b64e(nonce), "cipher": b64e(ct)}
        self._json(r.get("status", 200), {"code": r.get("code", 0), "msg": r.get("msg", "ok"), "data": data})

    def _builtin(self, sub, plain, h):
        """Answers of a small but consistent service for paths nobody scripted."""
        st = self.st
        if st.demo:
            demo = st.demo.answer(sub, plain)
            if demo is not None:
                return demo
        if st.lists:
            answer = st.lists.answer(sub, plain)
            if answer is not None:
                return answer
        plain = plain if isinstance(plain, dict) else {}
        account = account_api.answer(st, sub, plain, h)
        if account is not None:
            return account
        if sub == "/node/candidates":
            with st.lock:
                templates = copy.deepcopy(st.nodes)
            if not templates:
                return {"data": {}}  # no node configured: an empty answer
            sigs, out = {}, []
            for t in templates:
                # A template without a code serves the entry that was asked for.
                t.setdefault("code", str(plain.get("code", "rand")))
                ctl = t.pop("tunnel_control", None)
                if ctl:
                    if ctl not in sigs:
                        try:
                            sigs[ctl] = tunnel_sig(ctl, str(plain.get("s", "")))
                        except (OSError, ValueError, RuntimeError) as e:
                            return {"code": 30002, "msg": "node key failed: %s" % e, "data": None}
                    t["tp"] = sigs[ctl]
                out.append(t)
            return {"data": {"candidates": out}}
        if sub == "/events/poll":
            return {"data": st.demo.poll_extra() if st.demo else {}}
        with st.lock:
            demo = st.account.answer(sub, plain)
        if demo is not None:
            return demo
        return {"data": {}}


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, handler, state, ctx):
        self.state = state
        super().__init__(addr, handler)
        self.socket = ctx.wrap_socket(self.socket, server_side=True, do_handshake_on_connect=False)

    def finish_request(self, request, client_address):
        try:
            request.do_handshake()
        except (ssl.SSLError, OSError):
            return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        # The client's domain probes race and drop the losers mid-answer.
        if isinstance(sys.exc_info()[1], (ssl.SSLEOFError, ConnectionError)):
            return
        super().handle_error(request, client_address)


# ---------------------------------------------------------------- control interface

class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *a):
        pass

    def _json(self, status, obj):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        st = self.server.state
        with st.lock:
            if self.path == "/requests":
                return self._json(200, st.requests)
            if self.path == "/sessions":
                return self._json(200, {k: {"did": v["did"], "expire_at": v["expire_at"]}
                                        for k, v in st.sessions.items()})
            if self.path == "/launches":
                return self._json(200, st.launches)
            if self.path == "/info":
                return self._json(200, self.server.info)
        self._json(404, {"error": "unknown"})

    def do_POST(self):
        st = self.server.state
        n = int(self.headers.get("Content-Length") or 0)
        try:
            cmd = json.loads(self.rfile.read(n).decode() or "{}")
        except (UnicodeDecodeError, json.JSONDecodeError):
            return self._json(400, {"error": "bad json"})
        with st.lock:
            if self.path == "/script":
                key = (cmd.get("host"), cmd["path"])
                st.scripts[key].extend(cmd.get("replies", []))
            elif self.path == "/default":
                st.defaults[cmd["path"]] = cmd["reply"]
            elif self.path == "/domains":
                st.domain_docs[cmd["name"]] = cmd.get("doc", {"code": cmd.get("code", 200),
                                                             "data": cmd.get("data", [])})
            elif self.path == "/config":
                if "session_ttl" in cmd:
                    st.session_ttl = int(cmd["session_ttl"])
                if "require_envelope" in cmd:
                    st.require_envelope = bool(cmd["require_envelope"])
                if "dead_hosts" in cmd:
                    st.dead_hosts = set(cmd["dead_hosts"])
                if "users" in cmd:
                    st.users.update(cmd["users"])
                if "nodes" in cmd:
                    st.nodes = list(cmd["nodes"])
                if "expire_all" in cmd:
                    for s in st.sessions.values():
                        s["expire_at"] = 0
            elif self.path == "/release":
                st.release(str(cmd.get("name", "")))
            elif self.path == "/reset":
                st.reset()
            elif self.path == "/clear":
                st.clear()
            else:
                return self._json(404, {"error": "unknown"})
        self._json(200, {"ok": True})


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--listen", default="127.0.0.2", help="comma-separated loopback addresses")
    ap.add_argument("--port", type=int, default=443)
    ap.add_argument("--names", default="", help="extra DNS names for the certificate")
    ap.add_argument("--cert-dir", required=True)
    ap.add_argument("--control-port", type=int, default=0)
    ap.add_argument("--ready-file", default="")
    ap.add_argument("--sign-seed-hex", default="", help="32-byte Ed25519 seed (hex) of the service key")
    ap.add_argument("--session-ttl", type=int, default=3600)
    ap.add_argument("--domain-passphrase", default="mqlr604918273^%*+=")
    ap.add_argument("--domain-iv-suffix", default="840657")
    ap.add_argument("--node-endpoint", default="", help="endpoint of the one node candidate (wss://127.0.0.1:P)")
    ap.add_argument("--tunnel-control", type=int, default=0, help="control port of that test tunnel server")
    ap.add_argument("--verbose", action="store_true")
    ap.add_argument("--demo", action="store_true",
                    help="the sandbox's notifications, help articles and update offer (sandbox_notices.py)")
    args = ap.parse_args()

    hosts = [h.strip() for h in args.listen.split(",") if h.strip()]
    for h in hosts:
        if not ipaddress.ip_address(h).is_loopback:
            sys.exit("service-api: only loopback addresses may be served: " + h)
    names = [n.strip() for n in args.names.split(",") if n.strip()]
    ca, cert, key = make_test_pki(args.cert_dir, hosts + names)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)

    state = State(args)
    if args.demo:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import sandbox_notices
        state.demo = sandbox_notices.Demo(hosts[0], args.port)
        import sandbox_lists
        state.lists = sandbox_lists.Lists(hosts[0], args.port)
    servers = []
    for h in hosts:
        s = Server((h, args.port), ApiHandler, state, ctx)
        servers.append(s)
        threading.Thread(target=s.serve_forever, daemon=True).start()

    ctl = ThreadingHTTPServer(("127.0.0.1", args.control_port), ControlHandler)
    ctl.state = state
    ctl.info = {"ca": ca, "hosts": hosts, "port": args.port, "verify_key_b64": state.verify_key_b64(),
                "installer_sign_pk": state.demo.public_key_b64() if state.demo else "",
                "control_port": ctl.server_address[1]}
    line = "control=%d verify_key=%s ca=%s" % (ctl.server_address[1], state.verify_key_b64(), ca)
    print(line, flush=True)
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump(ctl.info, f)
        os.replace(tmp, args.ready_file)
    try:
        ctl.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
