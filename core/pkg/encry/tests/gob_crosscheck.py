"""Checks the core's tunnel cipher against an implementation of its own
written with Python's cryptography package: key texts, ECDH key derivation
(including a product whose x coordinate starts with a zero byte) and both
message formats, each side decoding what the other encoded."""
import base64
import gzip
import hashlib
import json
import os
import subprocess
import sys
import unittest

from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

TOOL = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("GOB_TOOL")


def put_uint(v):
    if v < 128:
        return bytes([v])
    raw = v.to_bytes((v.bit_length() + 7) // 8, "big")
    return bytes([256 - len(raw)]) + raw


def get_uint(b, i):
    first = b[i]
    if first < 128:
        return first, i + 1
    k = 256 - first
    return int.from_bytes(b[i + 1:i + 1 + k], "big"), i + 1 + k


def v1_frame(payload):
    n = put_uint(len(payload))
    body = b"\x0a\x00" + n + payload
    return put_uint(len(body)) + body


def v1_unframe(frame):
    length, i = get_uint(frame, 0)
    assert len(frame) - i >= length, "frame length beyond data"
    assert frame[i:i + 2] == b"\x0a\x00", "frame type"
    n, j = get_uint(frame, i + 2)
    assert j + n <= i + length
    return frame[j:j + n]


def cfb(key, iv, data, encrypt):
    c = Cipher(algorithms.AES(key), modes.CFB(iv))
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def py_encode(key, version, compress, payload):
    if version >= 2:
        nonce = os.urandom(12)
        return nonce + AESGCM(key).encrypt(nonce, payload, None)
    iv = os.urandom(16)
    out = iv + cfb(key, iv, v1_frame(payload), True)
    return gzip.compress(out) if compress else out


def py_decode(key, version, compress, data):
    if version >= 2:
        return AESGCM(key).decrypt(data[:12], data[12:], None)
    if compress:
        data = gzip.decompress(data)
    return v1_unframe(cfb(key, data[:16], data[16:], False))


class Tool:
    def __init__(self):
        self.p = subprocess.Popen([TOOL], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().rstrip("\n")

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=10)


def own_point(text):
    obj = json.loads(text)
    assert list(obj) == ["s"]
    xs, ys = obj["s"].split(".")
    assert xs.isdigit() and ys.isdigit() and not xs.startswith("0") and not ys.startswith("0")
    return ec.EllipticCurvePublicNumbers(int(xs), int(ys), ec.SECP256R1()).public_key()


def peer_text(priv, upper=True):
    n = priv.public_key().public_numbers()
    f = "%X" if upper else "%x"
    return json.dumps({"s": (f % n.x) + "." + (f % n.y)}, separators=(",", ":"))


def derive(priv, pub):
    x = priv.exchange(ec.ECDH(), pub)  # fixed 32 bytes
    return hashlib.sha256(x.lstrip(b"\x00")).digest(), x


class CrossCheck(unittest.TestCase):
    def setUp(self):
        self.tool = Tool()
        self.addCleanup(self.tool.close)

    def agree(self, priv, upper=True):
        core_pub = own_point(self.tool.ask("pub"))
        key, x = derive(priv, core_pub)
        self.assertEqual(self.tool.ask("forpub " + peer_text(priv, upper)), "OK")
        self.assertEqual(self.tool.ask("key"), key.hex())
        return key, x

    def test_ecdh_agreement(self):
        for upper in (True, False):
            self.agree(ec.generate_private_key(ec.SECP256R1()), upper)
        # A fresh pair drops the key; the new public key is a valid point.
        own_point(self.tool.ask("gen"))
        self.assertEqual(self.tool.ask("key"), "NONE")

    def test_minimal_length_x_coordinate(self):
        core_pub = own_point(self.tool.ask("pub"))
        for _ in range(40000):  # about 1/256 per try; bounded
            priv = ec.generate_private_key(ec.SECP256R1())
            x = priv.exchange(ec.ECDH(), core_pub)
            # Exactly one zero byte in front, so the key is sha256(x[1:]).
            if x[0] == 0 and x[1] != 0:
                break
        else:
            self.fail("no product with a leading zero byte found")
        key, x = self.agree(priv)
        self.assertNotEqual(key, hashlib.sha256(x).digest())
        self.assertEqual(key, hashlib.sha256(x[1:]).digest())

    def test_messages_both_ways(self):
        key, _ = self.agree(ec.generate_private_key(ec.SECP256R1()))
        payloads = [b"", b"\x45" * 100, os.urandom(127), os.urandom(128), os.urandom(1400), os.urandom(65535)]
        for version, compress in ((2, False), (1, False), (1, True)):
            self.tool.ask("ver %d" % version)
            self.tool.ask("nocompress %d" % (0 if compress else 1))
            for p in payloads:
                with self.subTest(version=version, compress=compress, n=len(p)):
                    enc = bytes.fromhex(self.tool.ask("enc " + p.hex()))
                    self.assertEqual(py_decode(key, version, compress, enc), p)
                    if version == 2:
                        self.assertEqual(len(enc), len(p) + 28)
                    elif not compress:
                        self.assertEqual(len(enc), 16 + len(v1_frame(p)))
                    mine = py_encode(key, version, compress, p)
                    self.assertEqual(self.tool.ask("dec " + mine.hex()), p.hex())
        # A session key handed over as base64 (custom nodes) keys both sides alike.
        raw = os.urandom(32)
        self.tool.ask("setkey " + base64.b64encode(raw).decode())
        self.tool.ask("ver 2")
        enc = bytes.fromhex(self.tool.ask("enc 00112233"))
        self.assertEqual(py_decode(raw, 2, False, enc), bytes.fromhex("00112233"))
        bad = bytearray(py_encode(raw, 2, False, b"abc"))
        bad[-1] ^= 1
        self.assertTrue(self.tool.ask("dec " + bad.hex()).startswith("ERR v2 decode: GCM open: "))


if __name__ == "__main__":
    unittest.main()
