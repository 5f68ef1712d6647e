#!/usr/bin/python3
"""Tables of node links, subscription URL forms and Clash lists, run through
the node_table tool: each case is one request line and the exact answer.

    node_table_test.py PATH_TO_node_table
"""
import base64
import json
import subprocess
import sys
import unittest

TOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "node_table"


def b64(text, urlsafe=False, pad=True):
    raw = text.encode()
    out = (base64.urlsafe_b64encode(raw) if urlsafe else base64.b64encode(raw)).decode()
    return out if pad else out.rstrip("=")


def node(ip, port, user, pas, protocol, endpoint, name):
    return {"ip": ip, "port": port, "user": user, "pass": pas, "protocol": protocol, "token": "",
            "endpoint": endpoint, "name": name}


def err(text):
    return {"error": text}


def run(requests):
    lines = "".join(json.dumps(r) + "\n" for r in requests)
    out = subprocess.run([TOOL], input=lines.encode(), stdout=subprocess.PIPE, timeout=60, check=True).stdout
    return [json.loads(l, object_pairs_hook=lambda p: p) for l in out.decode().splitlines()]


def ordered(v):
    """JSON value with object members as lists of pairs, so member order counts."""
    if isinstance(v, dict):
        return [(k, ordered(x)) for k, x in v.items()]
    if isinstance(v, list):
        return [ordered(x) for x in v]
    return v


def fnv_id(url):
    h = 0x811C9DC5
    units = url.strip().lower().encode("utf-16-le")
    for i in range(0, len(units), 2):
        h = ((h ^ int.from_bytes(units[i:i + 2], "little")) * 0x01000193) & 0xFFFFFFFF
    return "sub_%08x" % h


UUID = "b0dd6ef5-36c3-4d7e-9b57-1f3c2e8a6d10"
# The v2rayN share form: JSON of texts in base64.
VM = {"v": "2", "ps": "香港 🇭🇰 01", "add": "vm.example", "port": "443", "id": UUID, "aid": "0", "net": "ws",
      "type": "none", "host": "cdn.example", "path": "/ws?ed=2048", "tls": "tls", "sni": "cdn.example"}
VM_TEXT = json.dumps(VM, ensure_ascii=False, separators=(",", ":"))
VM_NUM = dict(VM, port=8443, ps="")


def vm(doc, **kw):
    return b64(json.dumps(doc, ensure_ascii=False, separators=(",", ":")), **kw)


def links():
    """(link, expected answer) per kind: the formats' own examples first."""
    ss1 = "ss://YWVzLTEyOC1nY206dGVzdA@192.168.100.1:8888#Example1"
    ss3 = "ss://2022-blake3-aes-256-gcm:YctPZ6U7xPPcU%2Bgp3u%2BABg%3D%3D@192.168.100.1:8888#Example3"
    legacy = "ss://" + b64("bf-cfb:test@192.168.100.1:8888") + "#example-server"
    legacy_inner = "ss://" + b64("bf-cfb:test@192.168.100.1:8888#inner?x=1")
    urlsafe_ui = b64("chacha20-ietf-poly1305:a?b>c~?>", urlsafe=True, pad=False)
    assert "-" in urlsafe_ui or "_" in urlsafe_ui
    reality = ("vless://" + UUID + "@Reality.Example:443?encryption=none&security=reality&sni=www.microsoft.com"
               "&fp=chrome&pbk=Ku2wqU7G0ipR1xVFUM9VnMG3wmRb9JTFl4kE1i9eX2A&sid=6ba85179e30d4fc2&type=tcp"
               "&flow=xtls-rprx-vision#%E2%9C%85%20Reality")
    # A name that makes the base64 hold "+" or "/" and need padding.
    doc = next(dict(VM, ps=VM["ps"] + "?>" * i) for i in range(64)
               if any(c in vm(dict(VM, ps=VM["ps"] + "?>" * i)) for c in "+/") and "=" in vm(dict(VM, ps=VM["ps"] + "?>" * i)))
    vm_pad, vm_nopad, vm_url = vm(doc), vm(doc, pad=False), vm(doc, urlsafe=True, pad=False)
    assert vm_pad != vm_nopad and vm_url != vm_nopad
    vm_name = doc["ps"]
    return [
        # Shadowsocks, SIP002 and the legacy form.
        (ss1, [node("192.168.100.1", "8888", "aes-128-gcm", "test", "ss", ss1, "Example1")]),
        (ss3, [node("192.168.100.1", "8888", "2022-blake3-aes-256-gcm", "YctPZ6U7xPPcU+gp3u+ABg==", "ss", ss3,
                    "Example3")]),
        (legacy, [node("192.168.100.1", "8888", "bf-cfb", "test", "ss", legacy, "example-server")]),
        # Decoded legacy text that carries its own "#name" (or "?..."): the address ends there.
        (legacy_inner, [node("192.168.100.1", "8888", "bf-cfb", "test", "ss", legacy_inner, "")]),
        ("ss://" + urlsafe_ui + "@[2001:db8::1]:8388#%F0%9F%87%AF%F0%9F%87%B5%20Tokyo",
         [node("2001:db8::1", "8388", "chacha20-ietf-poly1305", "a?b>c~?>", "ss",
               "ss://" + urlsafe_ui + "@[2001:db8::1]:8388#%F0%9F%87%AF%F0%9F%87%B5%20Tokyo", "🇯🇵 Tokyo")]),
        ("  SHADOWSOCKS://aes-256-gcm:pa:ss@h.example:1#x ",
         [node("h.example", "1", "aes-256-gcm", "pa:ss", "ss", "shadowsocks://aes-256-gcm:pa:ss@h.example:1#x", "x")]),
        ("ss://cmM0LW1kNTpwYXNzd2Q@192.168.100.1:8888/?plugin=obfs-local%3Bobfs%3Dhttp#Example2",
         err("shadowsocks plugin is not supported")),
        ("ss://h.example:8388", err("invalid shadowsocks method/password")),
        ("ss://aes-256-gcm:@h.example:8388", err("invalid shadowsocks method/password")),
        ("ss://" + b64("aes-128-gcm:test@h.example"), err("shadowsocks uri port is empty")),
        ("ss://" + b64("aes-128-gcm:test@h.example:0"), err("shadowsocks uri port is invalid")),
        ("ss://" + b64("aes-128-gcm:test"), err("invalid shadowsocks uri")),
        ("ss://" + b64("@h.example:1"), err("invalid shadowsocks uri")),
        ("ss://!!!@h.example:1", err("invalid shadowsocks method/password")),
        ("ss://%%%", err("invalid base64")),
        # What the core's reader refuses is refused here too.
        ("ss://" + b64("aes-256-gcm:p>ss?>w", pad=False) + "@h.example:8388",
         err("shadowsocks uri user info is not URL-safe base64")),
        ("ss://aes-256-gcm:p w@h.example:8388", err("invalid base64")),
        ("ss://aes-256-gcm:pw@h.example:008388", err("shadowsocks uri port is invalid")),
        ("ss://" + b64("aes-128-gcm:test@[2001:db8::1]:8388"), err("shadowsocks uri port is invalid")),
        # VMess: padded, unpadded and URL-safe base64 of the same JSON.
        ("vmess://" + vm_pad, [node("vm.example", "443", UUID, "", "vmess", "vmess://" + vm_pad, vm_name)]),
        ("vmess://" + vm_nopad, [node("vm.example", "443", UUID, "", "vmess", "vmess://" + vm_nopad, vm_name)]),
        ("VMess://" + vm_url + "#ignored",
         [node("vm.example", "443", UUID, "", "vmess", "vmess://" + vm_url + "#ignored", vm_name)]),
        ("vmess://" + vm(VM_NUM) + "#Fragment",
         [node("vm.example", "8443", UUID, "", "vmess", "vmess://" + vm(VM_NUM) + "#Fragment", "")]),
        ("vmess://" + vm({"add": "a", "port": 1, "id": "i"}) + "#From%20Fragment",
         [node("a", "1", "i", "", "vmess", "vmess://" + vm({"add": "a", "port": 1, "id": "i"}) + "#From%20Fragment",
               "From Fragment")]),
        ("vmess://" + vm({"port": 1, "id": "i"}), err("vmess uri host is empty")),
        ("vmess://" + vm({"add": "  ", "port": 1, "id": "i"}), err("vmess uri host is empty")),
        ("vmess://" + vm({"add": "a", "id": "i"}), err("vmess uri port is empty")),
        ("vmess://" + vm({"add": "a", "port": "44x", "id": "i"}), err("vmess uri port is invalid")),
        ("vmess://" + vm({"add": "a", "port": 70000, "id": "i"}), err("vmess uri port is invalid")),
        ("vmess://" + vm({"add": "a", "port": 1}), err("vmess uri id is empty")),
        ("vmess://" + b64("[1,2]"), err("vmess uri is not a JSON object")),
        ("vmess://" + b64("{\"add\":"), err("invalid JSON")),
        ("vmess://" + base64.b64encode(b"\xff\xfe{}").decode(), err("invalid UTF-8")),
        ("vmess://a", err("invalid base64")),
        # VLESS and Trojan: query parameters are the core's; names from the fragment or the query.
        (reality, [node("reality.example", "443", UUID, "", "vless", reality, "✅ Reality")]),
        ("vless://%s@[2001:db8::2]:8443?type=grpc&serviceName=gs" % UUID,
         [node("2001:db8::2", "8443", UUID, "", "vless", "vless://%s@[2001:db8::2]:8443?type=grpc&serviceName=gs" % UUID,
               "")]),
        ("vless://id@h.example:443?remarks=My+Node&name=other",
         [node("h.example", "443", "id", "", "vless", "vless://id@h.example:443?remarks=My+Node&name=other", "My Node")]),
        ("vless://id@h.example:443?remarks=%20&ps=%E8%8A%82%E7%82%B9",
         [node("h.example", "443", "id", "", "vless", "vless://id@h.example:443?remarks=%20&ps=%E8%8A%82%E7%82%B9", "节点")]),
        # A fragment that is there names the node, also when it is blank; the
        # query's remarks count only without one.
        ("trojan://pw@h.example:443?remarks=Fallback#%20",
         [node("h.example", "443", "pw", "", "trojan", "trojan://pw@h.example:443?remarks=Fallback#%20", "")]),
        ("trojan://pw@h.example:443?remarks=Fallback#",
         [node("h.example", "443", "pw", "", "trojan", "trojan://pw@h.example:443?remarks=Fallback#", "Fallback")]),
        ("trojan://pw@h.example:443?remarks=Fallback#%20Real%E2%9C%85%20",
         [node("h.example", "443", "pw", "", "trojan", "trojan://pw@h.example:443?remarks=Fallback#%20Real%E2%9C%85%20",
               "Real✅")]),
        ("socks5://u:p@127.0.0.1:1080?remarks=R#%09",
         [node("127.0.0.1", "1080", "u", "p", "socks5", "socks5://u:p@127.0.0.1:1080?remarks=R#%09", "")]),
        ("VLESS://id:extra@H.example:2053#%20%20spaced%20",
         [node("h.example", "2053", "id", "", "vless", "vless://id:extra@H.example:2053#%20%20spaced%20", "spaced")]),
        ("vless://id@h.example", err("vless uri port is empty")),
        ("vless://@h.example:443", err("vless uri id is empty")),
        ("vless://id@:443", err("vless uri host is empty")),
        ("vless://id@h.example:0", err("vless uri port is invalid")),
        ("vless://id@h.example:70000", err("vless uri is malformed")),
        ("vless://id@h.example:000443", err("vless uri port is invalid")),
        ("vless://i{d}@h.example:443", err("vless uri is malformed")),
        ("trojan://p%40ss%3Aw0rd@t.example:443?security=tls&sni=x.example#T",
         [node("t.example", "443", "p@ss:w0rd", "", "trojan",
               "trojan://p%40ss%3Aw0rd@t.example:443?security=tls&sni=x.example#T", "T")]),
        ("Trojan://pw@[::1]:8443", [node("::1", "8443", "pw", "", "trojan", "trojan://pw@[::1]:8443", "")]),
        ("trojan://pw@t.example", err("trojan uri port is empty")),
        ("trojan://@t.example:443", err("trojan uri password is empty")),
        ("trojan://p w@t.example:443", err("trojan uri is malformed")),
        ("trojan://pä@t.example:443", err("trojan uri is malformed")),
        ("trojan://p%zz@t.example:443", err("trojan uri is malformed")),
        ("trojan://pw@:443", err("trojan uri host is empty")),
        # SOCKS5: the only kind with a default port.
        ("socks5://user:pass@127.0.0.1:1080#S",
         [node("127.0.0.1", "1080", "user", "pass", "socks5", "socks5://user:pass@127.0.0.1:1080#S", "S")]),
        ("socks5h://user:p%40ss@proxy.example",
         [node("proxy.example", "1080", "user", "p@ss", "socks5h", "socks5h://user:p%40ss@proxy.example", "")]),
        ("socks5://onlyuser@h.example:1",
         [node("h.example", "1", "onlyuser", "", "socks5", "socks5://onlyuser@h.example:1", "")]),
        ("SOCKS5://u:p@[::1]:1081", [node("::1", "1081", "u", "p", "socks5", "socks5://u:p@[::1]:1081", "")]),
        ("socks5://:1080", err("socks5 uri host or port is empty")),
        ("socks5://h.example:0", err("socks5 uri host or port is empty")),
        ("socks5://h.example:99999", err("unsupported socks5 uri")),
        # Neither a link nor a code.
        ("hysteria2://pw@h.example:443", err("unsupported node link")),
        ("just some words", err("invalid base64")),
    ]


URL = "https://sub.example/api/v1/client/subscribe?token=abc"
URL_FORMS = [
    (URL, URL),
    ("  http://sub.example/x  ", "http://sub.example/x"),
    ("sub://" + b64(URL), URL),
    ("SUB://" + b64(URL, urlsafe=True, pad=False) + "#My%20Sub", URL),
    ("sub://" + b64(URL).replace("=", "%3D") + "?remarks=x", URL),
    ("shadowrocket://add/sub://" + b64(URL), URL),
    ("ShadowRocket://ADD/" + URL, URL),
    ("sub://" + b64("  " + URL + "\n"), URL),
    ("sub://" + b64("ftp://sub.example/x"), None),
    ("sub://" + b64("vless://id@h:1"), None),
    ("sub://!!!", None),
    ("ftp://sub.example/x", None),
    ("https:///nohost", None),
    ("https://a b.example/", None),
    ("", None),
    ("sub://%zz", err("malformed percent-encoding in subscription link")),
]

# Clash lists: (YAML, proxy maps in order).
CLASH = [
    ("PROXIES: # the list\n  - {name: a, type: ss}\n", [{"name": "a", "type": "ss"}]),
    ("proxies: [{name: a}]\n- name: b\n", []),
    ("proxies:\n- name: a\n  port: 1\n- name: b\nrules:\n- name: c\n", [{"name": "a", "port": "1"}, {"name": "b"}]),
    ("x: 1\nproxies:\n  - name: a\n    server: \"1.2.3.4\"\n  # comment\n\n  - name: b\nproxy-groups:\n  - name: g\n",
     [{"name": "a", "server": "1.2.3.4"}, {"name": "b"}]),
    ("proxies:\n  - {name: \"a, b: c\", server: '[::1]', password: 'it''s', sni: \"\\u00e9\\\"x\\\\\"}\n",
     [{"name": "a, b: c", "server": "[::1]", "password": "it's", "sni": "é\"x\\"}]),
    ("proxies:\n  - name: a\n    password: ab#1\n    uuid: x #comment\n    path: \"/p#frag\"\n    sni: s#  x\n",
     [{"name": "a", "password": "ab#1", "uuid": "x", "path": "/p#frag", "sni": "s#  x"}]),
    ("proxies:\n  - Name: A\n    alterId: 0\n    Host: H\n", [{"name": "A", "alterid": "0", "host": "H"}]),
    ("proxies:\n  - name: ~\n    a: null\n    b: NULL\n    c: \"null\"\n    d:\n", [{"name": "", "c": "null"}]),
    ("proxies:\n  - name: x\n    ws-opts:\n      path: /w\n      headers:\n        Host: h.example\n    udp: true\n",
     [{"name": "x", "ws-opts.path": "/w", "path": "/w", "headers.host": "h.example", "host": "h.example", "udp": "true"}]),
    ("proxies:\n  - {name: x, ws-opts: {path: /w, headers: {Host: h}}, empty: {}}\n",
     [{"name": "x", "ws-opts.path": "/w", "path": "/w", "ws-opts.headers.host": "h", "headers.host": "h",
       "ws-opts.host": "h", "host": "h"}]),
    # A nested block list starts items of its own; what follows it is lost to the item.
    ("proxies:\n  - name: x\n    alpn:\n      - h2\n      - http/1.1\n    port: 1\n",
     [{"name": "x"}, {"port": "1"}]),
    ("proxies:\n  - name: x\n\tport: 1\n  - name: y\n", [{"name": "x"}]),
    ("proxies:\n  - name: a\n  - {}\n  - {name: b,}\n  - \n", [{"name": "a"}, {"name": "b"}]),
]


def flattened(pairs):
    """The inline-map flattening as the reader's rules give it, written
    recursively: pairs of (key, text or nested pairs) -> ordered pairs."""
    out = {}
    for key, value in pairs:
        if isinstance(value, list):
            for ik, iv in flattened(value).items():
                out[key + "." + ik] = iv
                out.setdefault(ik, iv)
        else:
            out[key] = value
    return out


def lowered(pairs):
    return [(k.lower(), lowered(v) if isinstance(v, list) else v) for k, v in pairs]


def inline(pairs):
    return "{" + ", ".join("%s: %s" % (k, inline(v) if isinstance(v, list) else v) for k, v in pairs) + "}"


def chain(depth, leaf=("host", "h.example")):
    """depth levels of maps, each one key deeper: l1: {l2: {... {host: x}}}."""
    value = [leaf]
    for level in range(depth, 0, -1):
        value = [("l%d" % level, value)]
    return value


# Nesting at any depth: exact up to the reader's bounds, and an item past
# them (64 levels, or a flattening that would copy thousands of entries) is
# passed over while the items around it are read.
DEEP = [chain(9), chain(12), [("name", "x"), ("ws-opts", [("path", "/w"), ("headers", chain(6, ("Host", "h")))])]]
CLASH_DEEP = [("proxies:\n  - " + inline(p) + "\n", [flattened(lowered(p))]) for p in DEEP] + [
    ("proxies:\n  - {name: a}\n  - " + inline(chain(70)) + "\n  - {name: b}\n", [{"name": "a"}, {"name": "b"}]),
    ("proxies:\n  - " + inline(chain(30)) + "\n  - {name: b}\n", [{"name": "b"}]),
    # Joined keys past 256 characters are not kept; the bare key is.
    ("proxies:\n  - {%s: {host: h}}\n" % ("k" * 300), [{"host": "h"}]),
    ("proxies:\n  - name: x\n    %s:\n      host: h\n" % ("k" * 300), [{"name": "x", "host": "h"}]),
]


class NodeTable(unittest.TestCase):
    def check(self, requests, expected):
        answers = run(requests)
        self.assertEqual(len(answers), len(expected))
        for req, got, want in zip(requests, answers, expected):
            with self.subTest(request=req):
                self.assertEqual(got, ordered(want))

    def test_links_per_kind(self):
        table = links()
        self.check([{"op": "getSerDataList", "input": link} for link, _ in table], [want for _, want in table])

    def test_links_ignore_the_key(self):
        link = "trojan://pw@t.example:443#T"
        self.check([{"op": "getSerDataList", "input": link, "args": {"key": "k"}}],
                   [[node("t.example", "443", "pw", "", "trojan", link, "T")]])

    def test_subscription_url_forms_and_ids(self):
        self.check([{"op": "_subscriptionURL", "input": t} for t, _ in URL_FORMS], [w for _, w in URL_FORMS])
        urls = [URL, "  " + URL.upper() + " ", "https://例え.jp/😀"]
        self.check([{"op": "_subscriptionId", "input": u} for u in urls], [fnv_id(u) for u in urls])
        self.assertEqual(fnv_id(URL), fnv_id(" " + URL.upper()))

    def test_item_keys(self):
        cases = [({"ip": "H.Example", "port": 443, "user": "u", "pass": "p", "token": "t"}, "brimo|h.example|443|u|p|t"),
                 ({"protocol": "VLESS", "ip": "x", "port": "1", "user": "id"}, "vless|x|1|id||")]
        self.check([{"op": "_subscriptionItemKey", "input": n} for n, _ in cases], [k for _, k in cases])

    def test_clash_reader(self):
        self.check([{"op": "_extractClashProxyMaps", "input": y} for y, _ in CLASH], [m for _, m in CLASH])

    def test_clash_nesting_at_any_depth(self):
        for _, maps in CLASH_DEEP[:2]:
            self.assertIn("l1.l2.l3.l4.l5.l6.l7.l8.l9.host", maps[0])
            self.assertEqual(maps[0]["host"], "h.example")
        self.check([{"op": "_extractClashProxyMaps", "input": y} for y, _ in CLASH_DEEP], [m for _, m in CLASH_DEEP])

    def test_subscription_bodies(self):
        a, b = "vless://id@a.example:1#A", "trojan://pw@b.example:2"
        clash = "proxies:\n  - {name: C, type: trojan, server: c.example, port: 3, password: pw}\n"
        cases = [
            (b64(a + "\n" + b + "\n"), [a, b]),
            (b64(a + "\n" + b, urlsafe=True, pad=False), [a, b]),
            (a + ",\n" + b + ";\n" + clash, [a, b, "trojan://pw@c.example:3#C"]),
            (b64(clash), ["trojan://pw@c.example:3#C"]),
            ("no nodes here https://x.example", []),
        ]
        self.check([{"op": "_extractNodeEndpoints", "input": body} for body, _ in cases], [w for _, w in cases])

    def test_rule_and_dns_exchange_texts(self):
        item = {"name": "Office", "type": 2, "value": 7, "def": 9999, "dnsip": "", "host": "", "content": None,
                "filterIp": ["10.0.0.0/8"], "lesgoIp": [], "filterDomain": ["corp.example"], "lesgoDomain": []}
        shared = dict(item, **{"def": "all"})
        rule_text = "Rules:" + b64(json.dumps(shared, separators=(",", ":")))
        record = {"def": 9999, "ruleName": "Office", "dnsip": "", "host": "", "ruleDesc": None,
                  "ruleForwardIp": ["10.0.0.0/8"], "ruleForwardDomain": ["corp.example"], "ruleLetgoIp": [],
                  "ruleLetgoDomain": []}
        dns = {"name": "Home", "ip": "9.9.9.9", "host": ["1.2.3.4 nas.home"], "url": []}
        dns_text = "Dns:" + b64(json.dumps(dns, separators=(",", ":")))
        lenient = b64(json.dumps(shared, separators=(",", ":")), urlsafe=True, pad=False)
        cases = [
            ({"op": "exportRule", "input": item}, rule_text),
            ({"op": "parseRuleImportData", "input": rule_text}, shared),
            ({"op": "parseRuleImportData", "input": "\ufeff sorvirules:" + lenient[:9] + "\n" + lenient[9:]}, shared),
            ({"op": "parseRuleImportData", "input": json.dumps(item)}, item),
            ({"op": "impData", "input": rule_text}, record),
            ({"op": "impData", "input": json.dumps(dict(item, **{"def": "ext"}))}, dict(record, **{"def": 9998})),
            ({"op": "impData", "input": json.dumps(item)}, dict(record, **{"def": 0})),
            ({"op": "parseRuleImportData", "input": "  "}, err("empty rule import data")),
            ({"op": "parseRuleImportData", "input": "BrimoRules: "}, err("empty rule import payload")),
            ({"op": "parseRuleImportData", "input": "[1]"}, err("rule import payload is not an object")),
            ({"op": "parseRuleImportData", "input": '{"name": " "}'}, err("rule import name is empty")),
            ({"op": "exportDns", "input": dns}, dns_text),
            ({"op": "impDns", "input": dns_text}, dns),
            ({"op": "impDns", "input": "BrimoDns:" + b64(json.dumps(dns))}, dns),
            ({"op": "impDns", "input": json.dumps(dns)}, dns),
            ({"op": "impDns", "input": "Dns:!!"}, err("invalid base64")),
            ({"op": "impDns", "input": "[]"}, err("dns import payload is not an object")),
        ]
        self.check([r for r, _ in cases], [w for _, w in cases])

    def test_import_pages_show_a_key_and_store_a_named_row(self):
        shared = {"name": "Office", "type": 2, "value": 7, "def": "all", "dnsip": "", "host": "", "content": None,
                  "filterIp": ["10.0.0.0/8"], "lesgoIp": [], "filterDomain": [], "lesgoDomain": []}
        record = {"def": 9999, "ruleName": "Office", "dnsip": "", "host": "", "ruleDesc": None,
                  "ruleForwardIp": ["10.0.0.0/8"], "ruleForwardDomain": [], "ruleLetgoIp": [], "ruleLetgoDomain": []}
        dns = {"name": "Home", "ip": "9.9.9.9", "host": [], "url": []}
        deep = "[" * 100000 + "]" * 100000

        def rule(stored, name, message):
            return {"stored": stored, "name": name, "message": message, "field": "", "shown": "snackbar",
                    "title": "OK" if stored else "Error"}

        def dns_page(stored, name, message, field=""):
            return {"stored": stored, "name": name, "message": message, "field": field, "shown": "toast",
                    "kind": "info" if stored else "error"}

        cases = [
            ("impData", "Rules:" + b64(json.dumps(shared, separators=(",", ":"))), rule(record, "Office", "rule_form_imgok")),
            ("impData", " \n ", rule(None, None, "rule_form_imgdata")),
            ("impData", "[1]", rule(None, None, "rule_form_impinvalid")),
            ("impData", '{"name": 5}', rule(None, None, "rule_form_impinvalid")),
            ("impData", deep, rule(None, None, "rule_form_impinvalid")),
            ("impData", "Rules:" + b64(deep), rule(None, None, "rule_form_impinvalid")),
            ("impDns", "Dns:" + b64(json.dumps(dns)), dns_page(dns, "Home", "dnsrule_form_impok")),
            ("impDns", "[]", dns_page(None, None, "dnsrule_form_noname")),
            ("impDns", deep, dns_page(None, None, "dnsrule_form_noname")),
            ("impDns", "Dns:" + b64(deep), dns_page(None, None, "dnsrule_form_noname")),
            ("impDns", json.dumps(dict(dns, url=["http://192.168.0.1/x"])),
             dns_page(None, None, "dnsrule_form_adsruledest", "dnsrule_form_adsrule")),
        ]
        self.check([{"op": op, "input": text, "args": {"page": True}} for op, text, _ in cases],
                   [want for _, _, want in cases])

    def test_bad_requests_get_an_error_line(self):
        answers = run([{"op": "nope"}, {"input": "x"}])
        self.assertEqual(answers, [[("error", "bad request: unknown op")], [("error", "bad request: no op")]])


if __name__ == "__main__":
    unittest.main()
