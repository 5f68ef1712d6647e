"""socks5_blast counts a rate where the bytes arrive: a hop that takes all
the sender writes but hands on only a little must not look fast (upload
through a buffering relay), and a download counts what the client read.
Loopback only; the relay is this test's own."""
import os
import socket
import subprocess
import sys
import threading
import unittest

BLAST = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.environ.get("BRIMO_BUILD_DIR", "build"), "bench", "socks5", "socks5_blast")
FORWARDED = 512 * 1024  # what the relay hands on toward the sink; the rest it keeps


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Relay:
    """Accepts one connection, reads all the sender writes, passes only the
    first FORWARDED bytes on to the target, and every byte back."""

    def __init__(self, target):
        self.ls = socket.socket()
        self.ls.bind(("127.0.0.1", 0))
        self.ls.listen(1)
        self.port = self.ls.getsockname()[1]
        self.target = target
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        c, _ = self.ls.accept()
        up = socket.create_connection(self.target)

        def back():
            while True:
                b = up.recv(65536)
                if not b:
                    break
                c.sendall(b)
            c.close()
        threading.Thread(target=back, daemon=True).start()
        passed = 0
        while True:
            b = c.recv(1 << 20)
            if not b:
                break
            if passed < FORWARDED:
                up.sendall(b[:FORWARDED - passed])
                passed += min(len(b), FORWARDED - passed)
        up.close()


class BlastTest(unittest.TestCase):
    def serve(self, verb):
        port = free_port()
        p = subprocess.Popen([BLAST, verb, "127.0.0.1", str(port)], stdout=subprocess.PIPE, text=True)
        self.addCleanup(p.wait)
        self.addCleanup(p.kill)
        self.assertEqual(p.stdout.readline().strip(), "ready")
        return port

    def blast(self, verb, port, seconds=1):
        r = subprocess.run([BLAST, verb, "127.0.0.1:%d" % port, str(seconds), "1", "0"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, timeout=60)
        return r.returncode, r.stdout.strip(), r.stderr

    def test_upload_is_what_reached_the_sink(self):
        relay = Relay(("127.0.0.1", self.serve("sink")))
        rc, out, err = self.blast("send", relay.port)
        self.assertEqual(rc, 0, err)
        # At most the relay's bytes in the one-second window, however much the sender wrote into it.
        self.assertGreater(float(out), 0)
        self.assertLessEqual(float(out), FORWARDED * 8 / 1e6 + 0.05)  # printed to 0.1

    def test_a_stream_that_delivers_nothing_fails(self):
        # A relay that hands nothing on: the sender may write plenty, the sink saw none of it.
        global FORWARDED
        saved, FORWARDED = FORWARDED, 0
        self.addCleanup(lambda: globals().__setitem__("FORWARDED", saved))
        relay = Relay(("127.0.0.1", self.serve("sink")))
        rc, _, err = self.blast("send", relay.port, seconds=1)
        self.assertNotEqual(rc, 0)
        self.assertIn("moved no data", err)

    def test_download_counts_what_the_client_read(self):
        rc, out, err = self.blast("recv", self.serve("source"))
        self.assertEqual(rc, 0, err)
        self.assertGreater(float(out), 0)


if __name__ == "__main__":
    if not os.access(BLAST, os.X_OK):
        print("skipped: %s is not built" % BLAST)
        sys.exit(77)
    unittest.main(verbosity=2)
