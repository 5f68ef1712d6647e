"""The self-tests' fixture: service_api.py on a loopback address of its own
(port 443 there), its ready file read, and a client TLS context trusting
its test CA."""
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

HERE = os.path.dirname(os.path.abspath(__file__))


class ServiceApiCase(unittest.TestCase):
    HOST = "127.0.%d.%d" % (secrets.randbelow(200) + 20, secrets.randbelow(200) + 20)
    EXTRA_ARGS = ()

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        ready = os.path.join(cls.tmp.name, "ready.json")
        cls.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "service_api.py"), "--listen", cls.HOST, "--cert-dir", cls.tmp.name,
             "--ready-file", ready, *cls.EXTRA_ARGS], stdout=subprocess.DEVNULL)
        deadline = time.time() + 20
        while not os.path.exists(ready):
            if time.time() > deadline or cls.proc.poll() is not None:
                cls.proc.kill()
                cls.proc.wait(10)
                cls.tmp.cleanup()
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
        """(status, the answer's headers (any case), body)."""
        conn = http.client.HTTPSConnection(self.HOST, 443, context=self.ctx, timeout=10)
        try:
            conn.request("GET", path, headers=headers or {})
            r = conn.getresponse()
            return r.status, r.headers, r.read()
        finally:
            conn.close()
