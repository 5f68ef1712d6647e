#!/usr/bin/python3
"""The sandbox's custom-node answers (service_api.py --demo): the demo
subscription is served over HTTPS as base64 of loopback share links, the
member page link points back at the sandbox, and the sync turns on the
network screen's buy-node switch."""

import base64
import http.client
import json
import os
import secrets
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import ipaddress
from urllib.parse import urlsplit

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import sandbox_lists  # noqa: E402

HOST = "127.0.%d.%d" % (secrets.randbelow(200) + 20, secrets.randbelow(200) + 20)


class ListsSelfTest(unittest.TestCase):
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

    def get(self, path):
        conn = http.client.HTTPSConnection(HOST, 443, context=self.ctx, timeout=10)
        conn.request("GET", path)
        r = conn.getresponse()
        out = (r.status, r.getheader("Content-Type"), r.read())
        conn.close()
        return out

    def test_subscription_is_base64_of_loopback_links(self):
        st, ctype, body = self.get(sandbox_lists.SUBSCRIPTION_PATH)
        self.assertEqual(st, 200)
        self.assertTrue(ctype.startswith("text/plain"))
        links = base64.b64decode(body).decode().split("\n")
        self.assertEqual(len(links), 4)
        self.assertEqual({urlsplit(l).scheme for l in links}, {"socks5", "trojan", "vless"})
        for link in links:
            self.assertTrue(ipaddress.ip_address(urlsplit(link).hostname).is_loopback, link)
            self.assertIsNotNone(urlsplit(link).port, link)
        self.assertIn(HOST, links[0])

    def test_member_page_link_and_switch(self):
        lists = sandbox_lists.Lists(HOST, 443)
        url = lists.answer("/auth/webtoken", {"to": "/member/private-resources"})["data"]["url"]
        self.assertEqual(url, "https://%s/member/private-resources" % HOST)
        st, ctype, page = self.get(urlsplit(url).path)
        self.assertEqual((st, ctype.split(";")[0]), (200, "text/html"))
        # A "to" that is no path stays on the sandbox.
        self.assertEqual(lists.answer("/auth/webtoken", {"to": "https://elsewhere.test/"})["data"]["url"],
                         "https://%s/member/private-resources" % HOST)
        self.assertIsNone(lists.answer("/notify/feed", {}))
        self.assertEqual(lists.conf(), {"private_node_entry_network": 1})


if __name__ == "__main__":
    unittest.main()
