"""The sing-box stand-in: every document our writer makes passes its schema
check, malformed documents are refused with a clear message, and the
translation to v2ray keeps the inbound's address and credentials.

Features v2ray 4.34 cannot carry (REALITY, gRPC, HTTP upgrade, Vision) are
validated here only: "run" refuses them instead of carrying them wrongly."""
import copy
import json
import os
import subprocess
import sys
import tempfile
import unittest

STANDIN = sys.argv.pop(1)
TOOL = sys.argv.pop(1)
UUID = "b831381d-6324-4d53-ad4f-8cda48b30811"
PBK = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0"


def documents(links):
    reqs = [json.dumps({"op": "buildSingBoxConfigWithServer", "input": l,
                        "args": {"local_port": 10801, "username": "u1", "password": "p1", "server": "127.0.0.1"}})
            for l in links]
    out = subprocess.run([TOOL], input="\n".join(reqs) + "\n", capture_output=True, text=True, timeout=30)
    ans = [json.loads(l) for l in out.stdout.splitlines()]
    for l, a in zip(links, ans):
        assert "result" in a, (l, a)
    return [a["result"] for a in ans]


def vmess(o):
    import base64
    return "vmess://" + base64.b64encode(json.dumps(o).encode()).decode()


CARRIED = [
    f"vless://{UUID}@example.com:443?security=tls&type=ws&path=%2Fp&host=cdn.example&fp=firefox&alpn=h2,http/1.1",
    f"vless://{UUID}@10.0.0.1:443?type=tcp",
    "trojan://pw@example.com:443?sni=t.example&allowInsecure=1",
    "trojan://pw@example.com:80?security=none&type=ws&path=/t",
    "ss://YWVzLTI1Ni1nY206cGFzcw@192.0.2.1:8388#n",
    "ss://" + "YWVzLTEyOC1nY206cEBzc0AxOTIuMC4yLjE6ODM4OA==",
    vmess({"add": "example.com", "port": "443", "id": UUID, "aid": 2, "scy": "", "net": "ws", "path": "/v",
           "host": "h.example", "tls": "tls", "sni": "s.example", "fp": "chrome"}),
    vmess({"add": "192.0.2.9", "port": 80, "id": UUID, "scy": "chacha20-poly1305", "net": "tcp"}),
]
VALIDATED_ONLY = [  # (link, what run refuses)
    (f"vless://{UUID}@example.com:443?security=reality&sni=www.example&fp=chrome&pbk={PBK}&sid=0123abcd",
     "REALITY"),
    (f"vless://{UUID}@example.com:443?security=tls&type=grpc&serviceName=svc", "\"grpc\""),
    (f"trojan://pw@example.com:443?type=httpupgrade&path=/u&host=h", "\"httpupgrade\""),
    (f"vless://{UUID}@example.com:443?security=tls&flow=xtls-rprx-vision", "xtls-rprx-vision"),
    (vmess({"add": "example.com", "port": 443, "id": UUID, "net": "grpc", "path": "svc", "tls": "tls"}),
     "\"grpc\""),
    ("ss://MjAyMi1ibGFrZTMtYWVzLTEyOC1nY206QUFBQUFBQUFBQUFBQUFBQUFBQUFBQT09@192.0.2.1:8388",
     "2022-blake3-aes-128-gcm"),
]


class StandIn(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix=f"standin-{os.getpid()}-")
        self.path = os.path.join(self.dir.name, "config.json")

    def tearDown(self):
        self.dir.cleanup()

    def run_standin(self, doc, cmd="check", env=None):
        with open(self.path, "w") as f:
            f.write(doc if isinstance(doc, str) else json.dumps(doc))
        e = dict(os.environ)
        e.pop("SING_BOX_STANDIN_VERSION", None)
        e.pop("ENABLE_DEPRECATED_LEGACY_DOMAIN_STRATEGY_OPTIONS", None)
        e.update(env or {})
        return subprocess.run([STANDIN, cmd, "-c", self.path], capture_output=True, text=True, timeout=20, env=e)

    def test_writer_documents_pass_the_schema(self):
        docs = documents(CARRIED + [l for l, _ in VALIDATED_ONLY])
        for d in docs:
            r = self.run_standin(d)
            self.assertEqual(r.returncode, 0, d + r.stderr)
            self.assertIn("legacy domain strategy", r.stderr)

    def test_run_refuses_what_v2ray_cannot_carry(self):
        for (link, why), d in zip(VALIDATED_ONLY, documents([l for l, _ in VALIDATED_ONLY])):
            r = self.run_standin(d, "run")
            self.assertEqual(r.returncode, 1, link)
            self.assertIn("FATAL stand-in:", r.stderr)
            self.assertIn(why, r.stderr)

    def test_malformed_documents_are_refused(self):
        base = json.loads(documents(CARRIED[:1])[0])

        def mut(f):
            d = copy.deepcopy(base)
            f(d)
            return d
        ob = lambda d: d["outbounds"][0]
        cases = [  # (mutation, message part)
            (lambda d: d.update(extra=1), 'unknown field "extra"'),
            (lambda d: d["inbounds"][0].update(user=[]), 'inbounds[0]: json: unknown field "user"'),
            (lambda d: ob(d)["tls"].update(sni="x"), 'outbounds[0].tls: json: unknown field "sni"'),
            (lambda d: ob(d)["transport"].update(service_name="x"),
             'outbounds[0].transport: json: unknown field "service_name"'),
            (lambda d: ob(d).update(server_port="443"), "outbounds[0].server_port: expected uint16 number, got string"),
            (lambda d: ob(d).update(server_port=70000), "out of range for uint16"),
            (lambda d: ob(d).update(server_port=443.5), "expected uint16 number"),
            (lambda d: d["inbounds"][0].update(listen_port=True), "inbounds[0].listen_port: expected uint16"),
            (lambda d: ob(d)["tls"].update(insecure="true"), "outbounds[0].tls.insecure: expected bool, got string"),
            (lambda d: d["inbounds"][0].update(listen="localhost"), "not an IP address"),
            (lambda d: d["inbounds"][0]["users"][0].update(password=1), "users[0].password: expected string"),
            (lambda d: d.update(log={"level": "verbose"}), 'log.level: unknown value "verbose"'),
            (lambda d: ob(d).update(domain_strategy="ipv4"), 'unknown value "ipv4"'),
            (lambda d: ob(d)["tls"]["utls"].update(fingerprint="opera"), 'unknown value "opera"'),
            (lambda d: ob(d).update(flow="xtls-rprx-direct"), 'outbounds[0].flow: unknown value'),
            (lambda d: ob(d)["transport"].update(type="websocket"), "unknown transport type: websocket"),
            (lambda d: ob(d).update(type="vlesss"), "unknown outbound type: vlesss"),
            (lambda d: d["inbounds"][0].update(type="sock5"), "unknown inbound type: sock5"),
            (lambda d: ob(d).pop("uuid"), 'outbounds[0]: missing required field "uuid"'),
            (lambda d: ob(d).pop("server_port"), 'missing required field "server_port"'),
            (lambda d: ob(d).pop("type"), 'outbounds[0]: missing required field "type"'),
            (lambda d: ob(d)["transport"].pop("type"), 'transport: missing required field "type"'),
            (lambda d: d["route"].update(final="proxy2"), "default outbound not found: proxy2"),
            (lambda d: d["outbounds"][1].update(tag="proxy"), "duplicate tag: proxy"),
            (lambda d: d.update(inbounds={}), "inbounds: expected array"),
            (lambda d: (ob(d)["tls"].pop("utls"), ob(d)["tls"].update(reality={"enabled": True, "public_key": PBK})),
             "uTLS is required by reality client"),
            (lambda d: ob(d)["tls"].update(reality={"enabled": True, "public_key": "short"}), "decode public_key"),
            (lambda d: ob(d)["tls"].update(reality={"enabled": True, "public_key": PBK, "short_id": "abc"}),
             "decode short_id"),
            (lambda d: d.update(dns={}), "dns: valid sing-box, not supported by this stand-in"),
        ]
        for f, want in cases:
            r = self.run_standin(mut(f))
            self.assertEqual(r.returncode, 1, want)
            self.assertIn(want, r.stderr)
        ss = json.loads(documents(["ss://YWVzLTI1Ni1nY206cGFzcw@192.0.2.1:8388"])[0])
        for f, want in [(lambda d: d["outbounds"][0].update(method="aes-256-gcmx"), 'method: unknown value'),
                        (lambda d: d["outbounds"][0].update(method="2022-blake3-aes-256-gcm"), "needs base64 of 32"),
                        (lambda d: d["outbounds"][0].update(plugin="simple-obfs"), 'plugin: unknown value')]:
            d = copy.deepcopy(ss)
            f(d)
            r = self.run_standin(d)
            self.assertEqual(r.returncode, 1, want)
            self.assertIn(want, r.stderr)
        for text, want in [("{", "decode config"), ("[]", "expected object at top level")]:
            r = self.run_standin(text)
            self.assertEqual(r.returncode, 1)
            self.assertIn(want, r.stderr)

    def test_legacy_domain_strategy_needs_the_variable_from_1_13(self):
        d = documents(CARRIED[:1])[0]
        self.assertEqual(self.run_standin(d, env={"SING_BOX_STANDIN_VERSION": "1.12"}).returncode, 0)
        r = self.run_standin(d, env={"SING_BOX_STANDIN_VERSION": "1.13"})
        self.assertEqual(r.returncode, 1)
        self.assertIn("ENABLE_DEPRECATED_LEGACY_DOMAIN_STRATEGY_OPTIONS=true", r.stderr)
        r = self.run_standin(d, env={"SING_BOX_STANDIN_VERSION": "1.13",
                                     "ENABLE_DEPRECATED_LEGACY_DOMAIN_STRATEGY_OPTIONS": "true"})
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_translation_keeps_the_inbound_on_loopback_with_its_credentials(self):
        # A v2ray that records the configuration it was given.
        bindir = os.path.join(self.dir.name, "bin")
        os.mkdir(bindir)
        rec = os.path.join(self.dir.name, "v2ray-seen.json")
        with open(os.path.join(bindir, "v2ray"), "w") as f:
            f.write(f"#!/bin/sh\ncp \"$2\" {rec}\nexit 0\n")
        os.chmod(os.path.join(bindir, "v2ray"), 0o755)
        env = {"PATH": bindir + ":" + os.environ.get("PATH", "")}
        for link, check in [
            (CARRIED[0], lambda o: (o["protocol"] == "vless" and o["settings"]["vnext"][0]["users"][0] ==
                                    {"id": UUID, "encryption": "none"} and o["streamSettings"] == {
                                        "network": "ws", "wsSettings": {"path": "/p", "headers": {"Host": "cdn.example"}},
                                        "security": "tls", "tlsSettings": {"serverName": "cdn.example",
                                                                           "alpn": ["h2", "http/1.1"]}})),
            (CARRIED[2], lambda o: o["streamSettings"]["tlsSettings"] == {"serverName": "t.example",
                                                                          "allowInsecure": True}),
            (CARRIED[3], lambda o: "security" not in o["streamSettings"]),
            (CARRIED[6], lambda o: o["settings"]["vnext"][0]["users"][0] == {"id": UUID, "alterId": 2,
                                                                             "security": "auto"}),
        ]:
            r = self.run_standin(documents([link])[0], "run", env)
            self.assertEqual(r.returncode, 1, r.stderr)  # the recording v2ray "exited"
            self.assertIn("v2ray exited with status 0", r.stderr)
            with open(rec) as f:
                v2 = json.load(f)
            self.assertEqual(v2["inbounds"], [{"tag": "local-socks", "protocol": "socks", "listen": "127.0.0.1",
                                               "port": 10801, "settings": {
                                                   "auth": "password", "udp": True, "ip": "127.0.0.1",
                                                   "accounts": [{"user": "u1", "pass": "p1"}]}}])
            self.assertEqual([o["tag"] for o in v2["outbounds"]], ["proxy", "direct"])
            self.assertEqual(v2["outbounds"][1], {"tag": "direct", "protocol": "freedom",
                                                  "settings": {"domainStrategy": "AsIs"}})
            self.assertTrue(check(v2["outbounds"][0]), json.dumps(v2["outbounds"][0]))
            self.assertEqual(v2["log"], {"loglevel": "warning"})
            self.assertFalse(os.path.exists(os.path.join(self.dir.name, "v2ray-standin.json")))


if __name__ == "__main__":
    unittest.main()
