"""The share-link table tool answers one line per request, also for bad ones."""
import json
import subprocess
import sys
import unittest

TOOL = sys.argv.pop(1)


def run(lines):
    out = subprocess.run([TOOL], input="\n".join(lines) + "\n", capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    return [json.loads(l) for l in out.stdout.splitlines()]


class Tool(unittest.TestCase):
    def test_table(self):
        reqs = [
            {"op": "endpointScheme", "input": " VMess://x"},
            {"op": "IsEndpoint", "input": "socks5://h:1"},
            {"op": "buildOutbound", "input": "trojan://pw@h:443?security=none"},
            {"op": "TargetFromEndpoint", "input": "vless://u@h"},
            {"op": "RemoteHost", "input": "vless://u@h"},
            {"op": "buildSingBoxConfigWithServer", "input": "ss://aes-128-gcm:pw@192.0.2.1:8388",
             "args": {"local_port": 1080, "username": "a", "password": "b", "server": ""}},
        ]
        got = run([json.dumps(r) for r in reqs] + ["not json", json.dumps({"op": "nope", "input": ""}), "[1]"])
        self.assertEqual(got[0], {"result": "vmess"})
        self.assertEqual(got[1], {"result": False})
        self.assertEqual(got[2]["result"], {"password": "pw", "server": "h", "server_port": 443, "tag": "proxy", "type": "trojan"})
        self.assertEqual(got[3], {"result": {"host": "h", "port": 443}})
        self.assertEqual(got[4], {"error": "proxy port is empty"})
        doc = got[5]["result"]
        self.assertTrue(doc.startswith('{\n  "inbounds": [\n'), doc)
        self.assertEqual(json.loads(doc)["outbounds"][0]["domain_strategy"], "ipv4_only")
        self.assertEqual(got[6], {"error": "request is not JSON"})
        self.assertEqual(got[7], {"error": "unknown op: nope"})
        self.assertEqual(got[8], {"error": "request is not a JSON object"})
        self.assertEqual(len(got), 9)


if __name__ == "__main__":
    unittest.main()
