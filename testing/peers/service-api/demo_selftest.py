#!/usr/bin/python3
"""The sandbox's demo (service_api.py --demo): its stand-in installer is
served with ranges and carries a signature of the published key; the demo's
answers hold notifications, announcements, articles and the update; the demo
subscription is served as base64 of loopback share links, the member page
link points back at the sandbox, and the sync turns on the network screen's
buy-node switch."""

import base64
import hashlib
import ipaddress
import os
import sys
import unittest
from urllib.parse import urlsplit

from cryptography.hazmat.primitives.asymmetric import ed25519

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sandbox_lists  # noqa: E402
import sandbox_notices  # noqa: E402
from selftest_base import ServiceApiCase  # noqa: E402

HOST = ServiceApiCase.HOST


class DemoSelfTest(ServiceApiCase):
    EXTRA_ARGS = ("--demo",)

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

    def test_subscription_is_base64_of_loopback_links(self):
        st, h, body = self.get(sandbox_lists.SUBSCRIPTION_PATH)
        self.assertEqual(st, 200)
        self.assertTrue(h["Content-Type"].startswith("text/plain"))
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
        st, h, page = self.get(urlsplit(url).path)
        self.assertEqual((st, h["Content-Type"].split(";")[0]), (200, "text/html"))
        # A "to" that is no path stays on the sandbox.
        self.assertEqual(lists.answer("/auth/webtoken", {"to": "https://elsewhere.test/"})["data"]["url"],
                         "https://%s/member/private-resources" % HOST)
        self.assertIsNone(lists.answer("/notify/feed", {}))
        self.assertEqual(lists.conf(), {"private_node_entry_network": 1})


if __name__ == "__main__":
    unittest.main()
