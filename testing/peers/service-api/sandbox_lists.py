"""The sandbox's answers for the custom-node screens (service_api.py --demo):
a demo subscription whose nodes sit on loopback (some answer, one does not,
so a latency test shows both), the member page link of the network screen's
buy-node button, and the server switch that shows that button."""

import base64
import html

SUBSCRIPTION_PATH = "/sub/demo"
MEMBER_PATH = "/member/private-resources"


class Lists:
    def __init__(self, host, port):
        self.host = host
        self.port = port
        self.origin = "https://%s%s" % (host, "" if port == 443 else ":%d" % port)

    def links(self):
        """Share links of the demo subscription, all on loopback."""
        h, p = self.host, self.port
        return [
            "socks5://demo:demo-pass@%s:%d#Sandbox%%20SOCKS5" % (h, p),
            "trojan://demo-pass@%s:%d?security=tls&sni=%s#Sandbox%%20Trojan" % (h, p, h),
            "vless://0b6f7f3c-1a2b-4c3d-8e9f-001122334455@%s:%d?security=tls&type=tcp#Sandbox%%20VLESS" % (h, p),
            "socks5://demo:demo-pass@127.0.0.9:9#Unreachable",
        ]

    def subscription_body(self):
        return base64.b64encode("\n".join(self.links()).encode()).decode()

    def conf(self):
        return {"private_node_entry_network": 1}

    def answer(self, sub, plain):
        plain = plain if isinstance(plain, dict) else {}
        if sub == "/auth/webtoken":
            to = str(plain.get("to") or MEMBER_PATH)
            if not to.startswith("/"):
                to = MEMBER_PATH
            return {"data": {"url": self.origin + to}}
        return None

    def serve(self, handler, path):
        if path == SUBSCRIPTION_PATH:
            handler._send(200, self.subscription_body(), "text/plain")
            return True
        if path == MEMBER_PATH:
            page = ("<!doctype html><meta charset=utf-8><title>BrimoVPN sandbox</title>"
                    "<h1>Private nodes</h1><p>The sandbox sells nothing. Add a node from %s instead.</p>"
                    % html.escape(self.origin + SUBSCRIPTION_PATH))
            handler._send(200, page, "text/html; charset=utf-8")
            return True
        return False
