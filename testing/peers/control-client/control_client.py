"""An independent client of the core's control endpoint, written from the
wire format alone: plain HTTP paths, and a WebSocket at "/" that takes
AES-256-CBC + base64 text frames and answers with binary JSON frames."""
import base64
import hashlib
import http.client
import json
import os
import shutil
import subprocess
import tempfile
import time

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

try:
    from brimo_ports import ReservedPort
except ImportError:  # run outside ctest (benchmarks)
    import sys
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "gtest", "py"))
    from brimo_ports import ReservedPort

PASSPHRASE = "730648192qwtvnpzrxmly"


def key_iv(passphrase=PASSPHRASE):
    k = hashlib.md5(passphrase.encode()).hexdigest().encode()
    return k, k[:16]


def encrypt_raw(data: bytes, passphrase=PASSPHRASE) -> str:
    """Base64 of AES-256-CBC over data, which must be whole blocks."""
    k, iv = key_iv(passphrase)
    enc = Cipher(algorithms.AES(k), modes.CBC(iv)).encryptor()
    return base64.b64encode(enc.update(data) + enc.finalize()).decode()


def encrypt_frame(obj, passphrase=PASSPHRASE) -> str:
    raw = json.dumps(obj, separators=(",", ":")).encode() if not isinstance(obj, (bytes, str)) else (
        obj.encode() if isinstance(obj, str) else obj)
    p = padding.PKCS7(128).padder()
    return encrypt_raw(p.update(raw) + p.finalize(), passphrase)




def core_path():
    dist = os.environ.get("BRIMO_DIST_DIR") or os.path.join(os.environ.get("BRIMO_BUILD_DIR", "build"), "dist")
    return os.path.join(dist, "cmd", "brimocore.exe")


class Core:
    """One core process with its own HOME and control port."""

    def __init__(self, args=("-logToStderr",), port=None, home=None, wrap=()):
        self.home = home or tempfile.mkdtemp(prefix="brimo-home-")
        # A port of its own is held until close(): no other program can take it
        # before this core listens (the core binds with SO_REUSEADDR).
        self._reserved = None if port else ReservedPort()
        self.port = port or self._reserved.port
        self.stderr_path = os.path.join(self.home, "stderr.txt")
        env = dict(os.environ, HOME=self.home, BRIMO_CONTROL_PORT=str(self.port))
        env.pop("BRIMO_CONTROL_PASSPHRASE", None)
        # The tests' Python path (and its sitecustomize, which loads unittest) is
        # not the core's: it reached the sing-box stand-in the core starts and
        # made each start cost 0.22 s of CPU instead of 0.14 s before the local
        # inbound listened, the step the core waits on for at most 4 s.
        env.pop("PYTHONPATH", None)
        self._keep = os.environ.get("BRIMO_KEEP_CORE_LOG")
        self._err = open(self.stderr_path, "wb")
        # wrap: a command the core runs under (unshare ...), its last word the core's path.
        self.proc = subprocess.Popen([*wrap, core_path(), *args], env=env, stdout=subprocess.DEVNULL, stderr=self._err)

    def probe_ready(self, probes=30, every=0.5):
        """As the desktop client probes a fresh core: "/time" every 500 ms, 30 times."""
        for _ in range(probes):
            if self.proc.poll() is not None:
                raise RuntimeError("core exited with %s: %s" % (self.proc.returncode, self.stderr()))
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=every)
            try:
                c.request("GET", "/time")
                if c.getresponse().status == 200:
                    return self
            except OSError:
                pass
            finally:
                c.close()
            time.sleep(every)
        raise RuntimeError("core did not answer /time within the client's probes")

    def wait_ready(self, timeout=30):
        end = time.time() + timeout
        while time.time() < end:
            if self.proc.poll() is not None:
                raise RuntimeError("core exited with %s: %s" % (self.proc.returncode, self.stderr()))
            try:
                if self.get("/time")[0] == 200:
                    return self
            except OSError:
                pass
            time.sleep(0.05)
        raise RuntimeError("core did not answer /time")

    def request(self, method, path, body=None, headers=None, host=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        try:
            c.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            c.putheader("Host", host or "127.0.0.1:%d" % self.port)
            for k, v in (headers or {}).items():
                c.putheader(k, v)
            if body is not None:
                c.putheader("Content-Length", str(len(body)))
            c.endheaders(body)
            r = c.getresponse()
            return r.status, r.read(), dict(r.getheaders())
        finally:
            c.close()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def log_file(self):
        return os.path.join(self.home, ".brimovpnlog", "brimocore.exe-%s.log" % time.strftime("%Y-%m-%d"))

    def log_text(self):
        try:
            with open(self.log_file(), "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def wait_log(self, needle, timeout=20, source=None):
        """The log reaches its file on the 3 s flush; poll for a line."""
        end = time.time() + timeout
        while time.time() < end:
            text = (source or self.log_text)()
            if needle in text:
                return text
            time.sleep(0.1)
        raise AssertionError("%r not in log:\n%s" % (needle, (source or self.log_text)()))

    def wait_exit(self, timeout=30):
        return self.proc.wait(timeout)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        if self._keep:
            # A copy of each core's output, for looking into a failed run.
            shutil.copy(self.stderr_path, os.path.join(self._keep, "core-%d-%d.log" % (os.getpid(), self.proc.pid)))
        self._err.close()
        if self._reserved:
            self._reserved.close()
