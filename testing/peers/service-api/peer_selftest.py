#!/usr/bin/python3
"""Drives the fake service API the way the desktop client must: registration,
signed handshake, an enveloped request and its sealed answer, the 401 for an
unknown session, the probe and a remote domain-list document."""

import base64
import hashlib
import json
import os
import secrets
import sys
import time
import unittest
import http.client
import urllib.request

from cryptography.hazmat.primitives import hashes, padding, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selftest_base import ServiceApiCase  # noqa: E402

HOST = ServiceApiCase.HOST


def hkdf(ikm, salt, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(ikm)


class PeerSelfTest(ServiceApiCase):
    SEED = secrets.token_bytes(32)
    EXTRA_ARGS = ("--sign-seed-hex", SEED.hex())

    @classmethod
    def setUpClass(cls):
        cls.seed = cls.SEED
        super().setUpClass()

    def post(self, path, body, headers=None):
        conn = http.client.HTTPSConnection(HOST, 443, context=self.ctx, timeout=10)
        h = {"Content-Type": "application/json", "X-CLIENT": "2", "X-V": "1.3.20", "X-Build-ID": "1"}
        h.update(headers or {})
        conn.request("POST", "/cli/v2" + path, json.dumps(body), h)
        r = conn.getresponse()
        data = r.read()
        conn.close()
        return r.status, json.loads(data)

    def session(self):
        did = "11111111-2222-4333-8444-%012x" % secrets.randbits(48)
        st, reg = self.post("/device/register", {"device_id": did, "platform": "windows"})
        self.assertEqual((st, reg["code"]), (200, 0))
        token = reg["data"]["device_token"]
        priv = x25519.X25519PrivateKey.generate()
        pub = base64.b64encode(priv.public_key().public_bytes(serialization.Encoding.Raw,
                                                               serialization.PublicFormat.Raw)).decode()
        ts, nonce = int(time.time()), base64.b64encode(secrets.token_bytes(16)).decode()
        st, hs = self.post("/device/handshake", {"device_id": did, "device_token": token,
                                                 "client_pub": pub, "ts": ts, "nonce": nonce})
        self.assertEqual((st, hs["code"]), (200, 0))
        d = hs["data"]
        msg = "|".join([did, pub, d["server_pub"], d["session_id"], str(int(d["expire_at"])), str(ts), nonce])
        vk = ed25519.Ed25519PublicKey.from_public_bytes(base64.b64decode(self.info["verify_key_b64"]))
        vk.verify(base64.b64decode(d["sig"]), msg.encode())  # raises on a bad signature
        shared = priv.exchange(x25519.X25519PublicKey.from_public_bytes(base64.b64decode(d["server_pub"])))
        master = hkdf(shared, did.encode(), b"master")
        return did, d["session_id"], hkdf(master, did.encode(), b"api")

    def envelope(self, did, key, plain):
        ts = int(time.time())
        rid = "r_%d" % int(time.time() * 1e6)
        nonce = secrets.token_bytes(12)
        ct = AESGCM(key).encrypt(nonce, json.dumps(plain).encode(), f"{did}|{ts}|{rid}".encode())
        return {"did": did, "ts": ts, "rid": rid, "nonce": base64.b64encode(nonce).decode(),
                "cipher": base64.b64encode(ct).decode()}

    def test_handshake_and_envelope_round_trip(self):
        did, sid, key = self.session()
        st, body = self.post("/auth/login", self.envelope(did, key, {"account": "demo@brimo.test",
                                                                     "password": "demo-password"}),
                             {"X-SID": sid, "X-DID": did})
        self.assertEqual((st, body["code"]), (200, 0))
        d = body["data"]
        plain = AESGCM(key).decrypt(base64.b64decode(d["nonce"]), base64.b64decode(d["cipher"]),
                                    f"{d['did']}|{d['ts']}|{d['rid']}".encode())
        self.assertIn("sid", json.loads(plain))

    def test_rejections(self):
        did, sid, key = self.session()
        env = self.envelope(did, key, {"x": 1})
        cases = [
            ("unknown session", {"X-SID": "s_nope", "X-DID": did}, env, 401),
            ("tampered aad", {"X-SID": sid, "X-DID": did}, dict(env, ts=env["ts"] + 1), 400),
            ("plain body", {"X-SID": sid, "X-DID": did}, {"x": 1}, 400),
        ]
        for name, headers, body, want in cases:
            with self.subTest(name):
                st, _ = self.post("/events/poll", body, headers)
                self.assertEqual(st, want)

    def test_probe_and_domain_document(self):
        ctl = "http://127.0.0.1:%d" % self.info["control_port"]
        req = urllib.request.Request(ctl + "/domains", json.dumps({"name": "a", "data": ["x.example"]}).encode(),
                                     {"Content-Type": "application/json"})
        urllib.request.urlopen(req, timeout=10).read()
        ping = urllib.request.urlopen("https://%s/cli/v2/ping" % HOST, context=self.ctx, timeout=10).read()
        self.assertEqual(ping, b"ok")
        doc = urllib.request.urlopen("https://%s/domains/a" % HOST, context=self.ctx, timeout=10).read()
        key = hashlib.md5(b"mqlr604918273^%*+=").hexdigest()
        iv = hashlib.md5((key + "840657").encode()).hexdigest()[:16]
        dec = Cipher(algorithms.AES(key.encode()), modes.CBC(iv.encode())).decryptor()
        raw = dec.update(base64.b64decode(doc)) + dec.finalize()
        unpad = padding.PKCS7(128).unpadder()
        self.assertEqual(json.loads(unpad.update(raw) + unpad.finalize()), {"code": 200, "data": ["x.example"]})


if __name__ == "__main__":
    unittest.main()
