#!/usr/bin/python3
"""Every node link the client accepts must be one the core can connect with.

The client's parsers (node_table) and the core's share-link reader
(sharelink-tool) are run on the same links: for each link the client accepts,
the core reads the link the client stores ("endpoint") into an outbound with
the same server, port and credentials. Clash proxies turned into links by the
client must also keep what the connection needs (transport, TLS name,
fingerprint, VMess cipher).

One difference is by design: the client keeps a "+" of a plain SIP002
Shadowsocks password (it only shows it), while the core turns every "+" of
that password into a blank; the connection uses the core's reading.

    core_crosscheck_test.py PATH_TO_node_table PATH_TO_sharelink-tool
"""
import json
import os
import random
import string
import subprocess
import sys
import unittest
import urllib.parse

NODE_TABLE = sys.argv.pop(1) if len(sys.argv) > 1 else "node_table"
SHARELINK = sys.argv.pop(1) if len(sys.argv) > 1 else "sharelink-tool"

SOURCE = os.environ.get("BRIMO_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "desktop", "app", "modules", "network", "addnode", "tests"))
import node_table_test as tables  # noqa: E402

b64 = tables.b64
UUID = tables.UUID


def lines(tool, requests):
    text = "".join(json.dumps(r) + "\n" for r in requests)
    out = subprocess.run([tool], input=text.encode(), stdout=subprocess.PIPE, timeout=120, check=True).stdout
    answers = [json.loads(line) for line in out.decode().splitlines()]
    assert len(answers) == len(requests), (tool, len(answers), len(requests))
    return answers


def client(links):
    return lines(NODE_TABLE, [{"op": "getSerDataList", "input": link} for link in links])


def core(links):
    return lines(SHARELINK, [{"op": "buildOutbound", "input": link} for link in links])


def plain_sip002(endpoint):
    """Whether the core reads the link's method and password from plain SIP002 user info."""
    rest = endpoint.split("://", 1)[1]
    authority = rest.split("#", 1)[0].split("?", 1)[0].split("/", 1)[0]
    if "@" not in authority:
        return False
    return ":" in urllib.parse.unquote(authority.rsplit("@", 1)[0]).replace("+", " ")


def expected_outbound(node):
    """What the core must read from the stored link, as far as the node tells it."""
    want = {"server": host_key(node["ip"]), "server_port": int(node["port"])}
    kind = node["protocol"]
    if kind == "vless":
        want.update(type="vless", uuid=node["user"].strip())
    elif kind == "trojan":
        want.update(type="trojan", password=node["user"].strip())
    elif kind == "vmess":
        want.update(type="vmess", uuid=node["user"].strip())
    elif kind == "ss":
        method, password = node["user"], node["pass"]
        if plain_sip002(node["endpoint"]):
            method, password = method.replace("+", " ").strip(), password.replace("+", " ")
        want.update(type="shadowsocks", method=method, password=password)
    else:
        raise AssertionError("not a share link: " + kind)
    return want


def host_key(host):
    """A host as a resolver sees it: the core connects to its trimmed server, and a
    Unicode name and its ASCII form are one name."""
    host = host.strip().lower()
    try:
        return host.encode("idna").decode()
    except UnicodeError:
        return host


def got_outbound(answer):
    r = answer.get("result")
    if not isinstance(r, dict):
        return answer
    keep = ("type", "server", "server_port", "uuid", "password", "method")
    got = {k: r[k] for k in keep if k in r}
    if isinstance(got.get("server"), str):
        got["server"] = host_key(got["server"])
    return got


class CoreCrossCheck(unittest.TestCase):
    def cross(self, links):
        """Checks every accepted share link; the number of them."""
        nodes = client(links)
        accepted = []
        for link, answer in zip(links, nodes):
            if isinstance(answer, list):
                accepted += [(link, n) for n in answer if n["protocol"] in ("vless", "trojan", "vmess", "ss")]
        outbounds = core([n["endpoint"] for _, n in accepted])
        for (link, n), ob in zip(accepted, outbounds):
            with self.subTest(link=link):
                self.assertEqual(got_outbound(ob), expected_outbound(n))
        return len(accepted)

    def refused_by_both(self, links):
        for link, c, k in zip(links, client(links), core(links)):
            with self.subTest(link=link):
                self.assertIn("error", c if isinstance(c, dict) else {}, c)
                self.assertIn("error", k, k)

    def test_the_client_tables(self):
        table = [link for link, want in tables.links() if isinstance(want, list)]
        self.assertGreater(self.cross(table), 15)

    def test_credentials_in_every_spelling(self):
        ss_plus_b64 = b64("aes-256-gcm:p>ss?>w", pad=False)
        assert "+" in ss_plus_b64 or "/" in ss_plus_b64
        links = [
            # The "+" of a plain SIP002 password: a blank for the core, written or percent-encoded.
            "ss://aes-256-gcm:pa+ss@h.example:8388#plus",
            "ss://2022-blake3-aes-256-gcm:YctPZ6U7xPPcU%2Bgp3u%2BABg%3D%3D@192.168.100.1:8888#Example3",
            "ss://aes-256-gcm:%20p%20@h.example:8388",
            "ss://a%3Ab:c@h.example:8388",
            "ss://aes-256-gcm:p%3Ass@h.example:8388",
            "ss://" + b64("aes-256-gcm:p+ss", urlsafe=True, pad=False) + "@h.example:8388",
            "ss://" + b64("aes-256-gcm:p+ss", urlsafe=True) + "@h.example:8388",
            "ss://" + b64("aes-256-gcm:p+ss", urlsafe=True).replace("=", "%3D") + "@h.example:8388",
            "ss://" + b64("aes-256-gcm:p+ss@h.example:8388"),
            "ss://" + b64("aes-256-gcm:p:@ss@h.example:8388") + "#legacy",
            "ss://" + ss_plus_b64 + "@h.example:8388",
            "ss://" + ss_plus_b64.replace("+", "%2B").replace("/", "%2F") + "@h.example:8388",
            "ss://" + b64("aes-256-gcm:pw@[2001:db8::1]:8388"),
            "ss://aes-256-gcm:pw@[2001:db8::1]:8388",
            "vless://%20" + UUID + "%20@h.example:443",
            "vless://" + UUID + "@H.EXAMPLE:443",
            "vless://" + UUID + "@h.example:000443",
            "vless://" + UUID + "@h.example:0443",
            "vless://" + UUID + "@[::ffff:127.0.0.1]:443",
            "vless://" + UUID + "@xn--r8jz45g.jp:443",
            "vless://" + UUID + "@例え.jp:443",
            "vless://" + UUID + "@h%2Eexample:443",
            "vless://" + UUID + "@h.example:443/path?type=ws#n",
            "vless://" + UUID + "@h.example:443#n?type=ws",
            "trojan://p+w@h.example:443",
            "trojan://p%2Bw@h.example:443",
            "trojan://p@ss@h.example:443",
            "trojan://p%40ss:extra@h.example:443",
            "trojan://pä@h.example:443",
            "trojan://p%C3%A4@h.example:443",
            "trojan://p\"w@h.example:443",
            "trojan://p w@h.example:443",
            "trojan://p%20w%20@h.example:443",
            "trojan://p{w}@h.example:443",
            "trojan://pw@h.example:443\\x",
            "trojan://pw@h.exa mple:443",
            "Trojan://pw@h.example:443",
            "VMESS://" + b64(json.dumps({"add": "h.example", "port": 443, "id": UUID})),
            "vmess://" + b64(json.dumps({"add": " h.example ", "port": "443", "id": " " + UUID + " "})),
            "vmess://" + b64(json.dumps({"add": "h.example", "port": 443.9, "id": UUID})),
            "vmess://" + b64(json.dumps({"add": "h.example", "port": " 443 ", "id": UUID})),
            "vmess://" + b64(json.dumps({"add": "h.example", "port": "0443", "id": UUID})),
            "vmess://" + b64(json.dumps({"add": "h.example", "port": "+443", "id": UUID})),
            "vmess://" + b64(json.dumps({"add": "h.example", "port": 443, "id": 12345})),
            "vmess://" + b64(json.dumps({"add": 10, "port": 443, "id": UUID})),
            "vmess://" + b64(json.dumps({"add": "h.example", "port": 443, "id": UUID}), urlsafe=True, pad=False) + "?x#y",
            "vmess://" + b64(json.dumps({"add": "h.example", "port": 443, "id": UUID})) + "\n",
        ]
        self.assertGreater(self.cross(links), 25)

    def test_links_both_refuse(self):
        self.refused_by_both([
            "vless://" + UUID + "@h.example",
            "vless://@h.example:443",
            "vless://%20@h.example:443",
            "trojan://pw@h.example:0",
            "trojan://pw@h.example:65536",
            "ss://aes-256-gcm:@h.example:8388",
            "ss://:pw@h.example:8388",
            "ss://" + b64("aes-256-gcm:pw@h.example"),
            "ss://" + b64("aes-256-gcm:pw@h.example:99999"),
            "vmess://" + b64(json.dumps({"add": "h.example", "id": UUID})),
            "vmess://" + b64(json.dumps({"add": "h.example", "port": 443, "id": " "})),
            "vmess://" + b64(json.dumps({"port": 443, "id": UUID})),
            "vmess://" + b64("[1]"),
            "tuic://pw@h.example:443",
        ])

    def test_clash_proxies_keep_what_the_core_needs(self):
        yaml = "\n".join([
            "proxies:",
            "  - {name: vl-ws, type: vless, server: v.example, port: 443, uuid: %s, network: ws, tls: true,"
            " servername: sni.example, client-fingerprint: chrome, ws-opts: {path: /ws?ed=2048,"
            " headers: {Host: cdn.example}}}" % UUID,
            "  - {name: vl-grpc, type: vless, server: g.example, port: 443, uuid: %s, network: grpc, tls: true,"
            " grpc-opts: {grpc-service-name: gsvc}}" % UUID,
            "  - {name: vl-reality, type: vless, server: r.example, port: 443, uuid: %s, network: tcp,"
            " flow: xtls-rprx-vision, servername: www.example, client-fingerprint: firefox,"
            " reality-opts: {public-key: PBK, short-id: 6ba8}}" % UUID,
            "  - {name: tj-ws, type: trojan, server: t.example, port: 8443, password: \"p+w:x\", network: ws,"
            " sni: tsni.example, skip-cert-verify: true, ws-opts: {path: /tj, headers: {Host: th.example}}}",
            "  - {name: tj-plain, type: trojan, server: 2001:db8::7, port: 443, password: pw}",
            "  - {name: vm-ws, type: vmess, server: m.example, port: 8443, uuid: %s, alterId: 2,"
            " cipher: aes-128-gcm, network: ws, tls: true, servername: ms.example, client-fingerprint: chrome,"
            " ws-opts: {path: /vm, headers: {Host: mh.example}}}" % UUID,
            "  - {name: vm-grpc, type: vmess, server: m2.example, port: 443, uuid: %s, alterId: 0, cipher: auto,"
            " network: grpc, tls: true, grpc-opts: {grpc-service-name: vgs}}" % UUID,
            "  - {name: ss, type: ss, server: 1.2.3.4, port: 8388, cipher: aes-256-gcm, password: \"p+ss:w?>\"}",
            "",
        ])
        want = [
            {"type": "vless", "server": "v.example", "server_port": 443, "uuid": UUID,
             "tls": {"enabled": True, "server_name": "sni.example", "utls": {"enabled": True, "fingerprint": "chrome"}},
             "transport": {"type": "ws", "path": "/ws?ed=2048", "headers": {"Host": "cdn.example"}}},
            {"type": "vless", "server": "g.example", "server_port": 443, "uuid": UUID, "tls": {"enabled": True},
             "transport": {"type": "grpc", "service_name": "gsvc"}},
            {"type": "vless", "server": "r.example", "server_port": 443, "uuid": UUID, "flow": "xtls-rprx-vision",
             "tls": {"enabled": True, "server_name": "www.example", "utls": {"enabled": True, "fingerprint": "firefox"},
                     "reality": {"enabled": True, "public_key": "PBK", "short_id": "6ba8"}}},
            {"type": "trojan", "server": "t.example", "server_port": 8443, "password": "p+w:x",
             "tls": {"enabled": True, "server_name": "tsni.example", "insecure": True},
             "transport": {"type": "ws", "path": "/tj", "headers": {"Host": "th.example"}}},
            {"type": "trojan", "server": "2001:db8::7", "server_port": 443, "password": "pw", "tls": {"enabled": True}},
            {"type": "vmess", "server": "m.example", "server_port": 8443, "uuid": UUID, "security": "aes-128-gcm",
             "alter_id": 2,
             "tls": {"enabled": True, "server_name": "ms.example", "utls": {"enabled": True, "fingerprint": "chrome"}},
             "transport": {"type": "ws", "path": "/vm", "headers": {"Host": "mh.example"}}},
            {"type": "vmess", "server": "m2.example", "server_port": 443, "uuid": UUID, "security": "auto",
             "tls": {"enabled": True}, "transport": {"type": "grpc", "service_name": "vgs"}},
            {"type": "shadowsocks", "server": "1.2.3.4", "server_port": 8388, "method": "aes-256-gcm",
             "password": "p+ss:w?>"},
        ]
        links = lines(NODE_TABLE, [{"op": "_extractClashEndpoints", "input": yaml}])[0]
        self.assertEqual(len(links), len(want), links)
        self.assertEqual(self.cross(links), len(want))
        for link, ob, w in zip(links, core(links), want):
            with self.subTest(link=link):
                self.assertEqual({k: v for k, v in ob.get("result", ob).items() if k != "tag"}, w)

    def test_random_links(self):
        """Seeded random links: credentials of every byte class, hosts and ports in every spelling."""
        rnd = random.Random(int(os.environ.get("BRIMO_CROSSCHECK_SEED", "2431")))
        printable = string.ascii_letters + string.digits + "-._~!$&'()*+,;=:@/?#[]%\"<>\\^`{|} "

        def secret():
            s = "".join(rnd.choice(printable + "äé中🙂") for _ in range(rnd.randint(1, 12)))
            r = rnd.random()
            if r < 0.4:
                return urllib.parse.quote(s, safe="")
            if r < 0.7:
                return urllib.parse.quote(s, safe=rnd.choice(["+", ":", "+:", "!$&'()*+,;=", ""]))
            return s

        def host():
            return rnd.choice(["h.example", "H.Example", "1.2.3.4", "[::1]", "[2001:db8::9]", "xn--r8jz45g.jp",
                               "例え.jp", "h%2Eexample", "h_x.example", "", " h.example"])

        def port():
            return rnd.choice(["443", "1", "65535", "0443", "000443", "0", "65536", "", "4a3", "+443", " 443"])

        links = []
        for _ in range(1500):
            kind = rnd.choice(["vless", "trojan", "ss", "ss64", "ss-legacy", "vmess", "shadowsocks"])
            h, p = host(), port()
            hp = h + (":" + p if p or rnd.random() < 0.5 else "")
            if kind in ("vless", "trojan"):
                links.append("%s://%s@%s?security=tls#n" % (kind, secret(), hp))
            elif kind in ("ss", "shadowsocks"):
                links.append("%s://%s:%s@%s" % (kind, rnd.choice(["aes-256-gcm", "chacha20-ietf-poly1305"]),
                                                 secret(), hp))
            elif kind == "ss64":
                text = "aes-128-gcm:" + urllib.parse.unquote(secret())
                enc = b64(text, urlsafe=rnd.random() < 0.5, pad=rnd.random() < 0.5)
                links.append("ss://%s@%s#x" % (rnd.choice([enc, urllib.parse.quote(enc, safe="")]), hp))
            elif kind == "ss-legacy":
                links.append("ss://" + b64("aes-128-gcm:%s@%s" % (urllib.parse.unquote(secret()), hp.strip("[]"))))
            else:
                doc = {"add": h.strip("[]"), "port": rnd.choice([p, int(p) if p.isdigit() else p]),
                       "id": urllib.parse.unquote(secret())}
                links.append("vmess://" + b64(json.dumps(doc, ensure_ascii=False), urlsafe=rnd.random() < 0.5))
        accepted = self.cross(links)
        self.assertGreater(accepted, 300)  # the generator still makes links worth checking


if __name__ == "__main__":
    unittest.main()
