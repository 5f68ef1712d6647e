#!/usr/bin/python3
"""The sandbox's demo (service_api.py --demo): its stand-in installer is
served with ranges and carries a signature of the published key, and the
demo's answers hold notifications, announcements, articles and the update."""

import base64
import hashlib
import json
import os
import secrets
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import http.client

from cryptography.hazmat.primitives.asymmetric import ed25519

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import sandbox_notices  # noqa: E402

HOST = "127.0.%d.%d" % (secrets.randbelow(200) + 20, secrets.randbelow(200) + 20)


class DemoSelfTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        ready = os.path.join(cls.tmp.name, "ready.json")
        cls.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "service_api.py"), "--listen", HOST, "--cert-dir", cls.tmp.name,
             "--ready-file", ready, "--demo"], stdout=subprocess.DEVNULL)
        deadline = time.time() + 20
        while not os.path.exists(ready):
            if time.time() > deadline or cls.proc.poll() is not None:
                raise RuntimeError("service-api did not start")
            time.sleep(0.05)
        with open(ready) as f:
            cls.info = json.load(f)
        cls.ctx = ssl.create_default_context(cafile=cls.info["ca"])

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(10)
        cls.tmp.cleanup()

    def get(self, path, headers=None):
        conn = http.client.HTTPSConnection(HOST, 443, context=self.ctx, timeout=10)
        conn.request("GET", path, headers=headers or {})
        r = conn.getresponse()
        body = r.read()
        out = (r.status, dict(r.getheaders()), body)
        conn.close()
        return out

    def test_installer_with_ranges_and_signature(self):
        path = "/downloads/" + sandbox_notices.INSTALLER_NAME
        st, h, whole = self.get(path)
        self.assertEqual(st, 200)
        self.assertEqual(int(h["Content-Length"]), len(whole))
        st, h, part = self.get(path, {"Range": "bytes=1000-"})
        self.assertEqual((st, h["Content-Range"]), (206, "bytes 1000-%d/%d" % (len(whole) - 1, len(whole))))
        self.assertEqual(part, whole[1000:])
        st, h, _ = self.get(path, {"Range": "bytes=%d-" % len(whole)})
        self.assertEqual((st, h["Content-Range"]), (416, "bytes */%d" % len(whole)))
        self.assertEqual(self.get("/downloads/other.exe")[0], 404)
        # payload || Ed25519(context || sha256(payload)) || magic, under the published key
        self.assertEqual(whole[-8:], b"BRIMOSG1")
        payload, sig = whole[:-72], whole[-72:-8]
        key = ed25519.Ed25519PublicKey.from_public_bytes(base64.b64decode(self.info["installer_sign_pk"]))
        key.verify(sig, b"brimo-installer-v1:" + hashlib.sha256(payload).digest())

    def test_demo_answers(self):
        demo = sandbox_notices.Demo(HOST, 443)
        feed = demo.answer("/notify/feed", {"locale": "en_US"})["data"]
        self.assertEqual(feed["unread_count"], 4)
        kinds = {a["display_type"] for a in feed["announcements"]}
        self.assertEqual(kinds, {"modal", "banner", "list"})
        demo.answer("/notify/read", {"id": 9001})
        demo.answer("/notify/ack", {"id": 8001})
        feed = demo.answer("/notify/feed", {})["data"]
        self.assertEqual(feed["unread_count"], 3)
        self.assertTrue(next(a for a in feed["announcements"] if a["id"] == 8001)["acked"])
        demo.answer("/notify/read_all", {})
        self.assertEqual(demo.answer("/notify/feed", {})["data"]["unread_count"], 0)
        self.assertGreater(len(demo.answer("/help/articles", {})["data"]["articles"]), 3)
        version = demo.poll_extra()["version"]
        self.assertEqual(version["ver"], "1.4.0")
        self.assertTrue(version["downurl"].endswith("/downloads/" + sandbox_notices.INSTALLER_NAME))
        self.assertIsNone(demo.answer("/user/info", {}))


if __name__ == "__main__":
    unittest.main()
