"""Notifications, help articles and an update offer of the sandbox's demo
account (service_api.py --demo), so that `make run` shows the information
centre, the pop-ups, the banner strip, the bell and the update banner.

The update's installer is a stand-in signed with a key made at start; its
public key goes into the ready file as "installer_sign_pk", which the run
script hands to the client as its trusted publisher.
"""

import base64
import hashlib
import os
import threading
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

SIGN_CONTEXT = b"brimo-installer-v1:"
SIGN_MAGIC = b"BRIMOSG1"
INSTALLER_NAME = "BrimoVPN-Setup-1.4.0.exe"


class Demo:
    def __init__(self, host, port):
        self.lock = threading.Lock()
        self.read = set()
        self.acked = set()
        self.key = ed25519.Ed25519PrivateKey.generate()
        payload = (b"BrimoVPN 1.4.0 installer stand-in\n" * 4096)[:120000]
        digest = hashlib.sha256(payload).digest()
        self.installer = payload + self.key.sign(SIGN_CONTEXT + digest) + SIGN_MAGIC
        origin = "https://%s%s" % (host, "" if port == 443 else ":%d" % port)
        self.download_url = origin + "/downloads/" + INSTALLER_NAME
        self.started = int(time.time())

    def public_key_b64(self):
        raw = self.key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        return base64.b64encode(raw).decode()

    # -- answers of the enveloped paths; None: not the demo's

    def answer(self, sub, plain):
        plain = plain if isinstance(plain, dict) else {}
        if sub == "/notify/feed":
            return {"data": self.feed()}
        if sub == "/notify/read":
            with self.lock:
                self.read.add(plain.get("id"))
            return {"data": {}}
        if sub == "/notify/ack":
            with self.lock:
                self.acked.add(plain.get("id"))
            return {"data": {}}
        if sub == "/notify/read_all":
            with self.lock:
                self.read.update(n["id"] for n in self.notifications())
            return {"data": {}}
        if sub == "/help/articles":
            return {"data": {"articles": ARTICLES}}
        if sub == "/device/checkversion":
            return {"data": self.version()}
        return None

    def poll_extra(self):
        return {"version": self.version()}

    def version(self):
        return {"latest": "1.4.0", "ver": "1.4.0", "build": 1, "url": "https://www.brimovpn.com/download",
                "downurl": self.download_url}

    def notifications(self):
        t = self.started
        return [
            {"id": 9001, "i18n_key": "login_alert", "data": {"device": "Windows 11 (DESKTOP-7Q2)", "ip": "203.0.113.24"},
             "level": 1, "display_type": "modal", "created_at": t - 600, "action_url": "app://account"},
            {"id": 9002, "i18n_key": "recharge_success", "data": {"amount": "¥30", "balance": "¥45"},
             "display_type": "modal", "visual_template": "recharge_success", "created_at": t - 3600,
             "action_url": "app://orders"},
            {"id": 9003, "title": {"zh_CN": "新节点已上线", "zh_TW": "新節點已上線", "en": "New nodes are online",
                                   "ru": "Новые узлы доступны"},
             "content": {"zh_CN": "东京与新加坡新增 6 个节点。", "zh_TW": "東京與新加坡新增 6 個節點。",
                         "en": "Six new nodes in Tokyo and Singapore.", "ru": "Шесть новых узлов в Токио и Сингапуре."},
             "level": 0, "created_at": "2026-12-01T09:30:00Z", "action_url": "app://nodes"},
            {"id": 9004, "i18n_key": "traffic_warn", "data": {"remaining": "1.2 GB"}, "level": 2,
             "created_at": t - 86400, "action_url": "https://www.brimovpn.com/plans"},
        ]

    def announcements(self):
        t = self.started
        return [
            {"id": 8001, "title": {"zh_CN": "会员开通成功", "zh_TW": "會員開通成功", "en": "Welcome to Diamond",
                                   "ru": "Добро пожаловать в Diamond"},
             "content": {"zh_CN": "感谢支持，钻石会员已开通。", "zh_TW": "感謝支持，鑽石會員已開通。",
                         "en": "Thank you! Your Diamond membership is active.",
                         "ru": "Спасибо! Подписка Diamond активна."},
             "display_type": "modal", "visual_template": "membership_success", "created_at": t - 7200,
             "action_url": "app://membership"},
            {"id": 8002, "title": {"zh_CN": "今晚 02:00 例行维护", "zh_TW": "今晚 02:00 例行維護",
                                   "en": "Scheduled maintenance tonight at 02:00", "ru": "Плановые работы сегодня в 02:00"},
             "content": {"en": "Some nodes may reconnect once.", "zh_TW": "部分節點可能重新連線一次。"},
             "display_type": "banner", "level": 1, "created_at": t - 1800},
            {"id": 8003, "title": {"en": "Holiday offer: 20% off yearly plans", "zh_TW": "節日優惠：年付方案八折",
                                   "zh_CN": "节日优惠：年付套餐八折", "ru": "Праздничная скидка 20% на годовые тарифы"},
             "display_type": "banner", "created_at": t - 900, "action_url": "app://purchase"},
            {"id": 8004, "title": {"en": "Service terms updated", "zh_TW": "服務條款已更新"},
             "content": {"en": "Read what changed on our web site.", "zh_TW": "請至官網查看變更內容。"},
             "display_type": "list", "level": 0, "created_at": t - 172800,
             "action_url": "https://www.brimovpn.com/terms"},
        ]

    def feed(self):
        with self.lock:
            notes = [dict(n, is_read=n["id"] in self.read) for n in self.notifications()]
            anns = [dict(a, acked=a["id"] in self.acked) for a in self.announcements()]
        unread = sum(1 for n in notes if not n["is_read"])
        return {"unread_count": unread, "announcements": anns, "notifications": notes, "ts": int(time.time())}

    # -- the installer download (plain GET with ranges)

    def serve_download(self, handler, path):
        if path != "/downloads/" + INSTALLER_NAME:
            return False
        data = self.installer
        rng = handler.headers.get("Range", "")
        start = None
        if rng.startswith("bytes=") and rng.endswith("-") and rng[6:-1].isdigit():
            start = int(rng[6:-1])
        if start is not None and start >= len(data):
            handler.send_response(416)
            handler.send_header("Content-Range", "bytes */%d" % len(data))
            handler.send_header("Content-Length", "0")
            handler.end_headers()
            return True
        if start:
            part = data[start:]
            handler.send_response(206)
            handler.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
        else:
            part = data
            handler.send_response(200)
        handler.send_header("Content-Type", "application/octet-stream")
        handler.send_header("Content-Length", str(len(part)))
        handler.end_headers()
        handler.wfile.write(part)
        return True


ARTICLES = [
    {"id": 1, "category": "general", "title": "What is BrimoVPN?",
     "summary": "A short tour of the client.", "content": "BrimoVPN protects your traffic with its own tunnel..."},
    {"id": 2, "category": "connection", "title": "The VPN does not connect",
     "summary": "Steps to try when connecting fails.",
     "content": "1. Pick another node.\n2. Switch the routing rule to Smart.\n3. Restart the core from the title bar."},
    {"id": 3, "category": "payment", "title": "Paying by card or wallet",
     "summary": "Which payment methods work.", "content": "Cards, Alipay and crypto wallets are accepted."},
    {"id": 4, "category": "redeem", "title": "Using a membership code",
     "summary": "Redeem a code from the redeem centre.", "content": "Open Redeem, paste the code and confirm."},
    {"id": 5, "category": "device", "title": "How many devices can I use?",
     "summary": "Device limits by plan.", "content": "Diamond allows five devices at the same time."},
    {"id": 6, "category": "Security", "title": "Is my traffic logged?",
     "summary": "", "content": "No traffic logs are kept."},
]
