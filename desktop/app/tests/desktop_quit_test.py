"""Starts the desktop program in a real window (a private Xvfb display), lets
it reach its first pages and quits it through its own exit path; the program
must end with 0 and, in the sanitizer build, without a LeakSanitizer report.
Under ASan the leak check runs at exit, so anything the quit leaves behind
(a flow still waiting, a page or a texture not freed) fails here.

The scene graph runs on Qt's software backend, as in the other window tests:
with the OpenGL one, Mesa's software driver is unloaded when the display
closes and the two blocks it keeps in its own static data then read as
leaked, with no library left to name."""
import os
import shutil
import subprocess
import tempfile
import unittest

from brimo_ports import ReservedPort

DIST = os.environ.get("BRIMO_DIST_DIR", "")
PROGRAM = os.path.join(DIST, "desktop")


class DesktopQuit(unittest.TestCase):
    def setUp(self):
        if not shutil.which("Xvfb"):
            self.skipTest("Xvfb is not installed")
        self.dir = tempfile.mkdtemp(prefix="brimo-quit-")
        self.control = ReservedPort()
        self.probe = ReservedPort()
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x800x24",
                                      "-nolisten", "tcp"],
                                     pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            self.display = f.readline().strip()
        self.assertTrue(self.display, "Xvfb did not report a display")

    def tearDown(self):
        # The client starts the core detached through run.dll; end what it started.
        for pid in self.started_cores():
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        self.xvfb.terminate()
        try:
            self.xvfb.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.xvfb.kill()
            self.xvfb.wait()
        self.control.close()
        self.probe.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def started_cores(self):
        try:
            with open(os.path.join(self.dir, "run.dll.trace"), encoding="utf-8") as f:
                lines = [line.split(" ") for line in f.read().splitlines()]
        except OSError:
            return []
        return [int(t[5]) for t in lines
                if len(t) > 5 and t[3] == "leave" and t[4] in ("RunServer", "RestartService") and int(t[5]) > 0]

    def run_desktop(self, quit_after_ms):
        env = dict(os.environ)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.update({
            "DISPLAY": ":" + self.display,
            "QT_QPA_PLATFORM": "xcb",
            "QT_QUICK_BACKEND": "software",
            "BRIMO_APPDATA_DIR": os.path.join(self.dir, "appdata"),
            "ProgramData": os.path.join(self.dir, "programdata"),
            "BRIMO_CONTROL_PORT": str(self.control.port),
            "BRIMO_HOST_STATE": os.path.join(self.dir, "host-state.json"),
            "BRIMO_RUNDLL_TRACE": os.path.join(self.dir, "run.dll.trace"),
            "BRIMO_RUNDLL_STATE_DIR": self.dir,
            "BRIMO_NET_PROBES": "127.0.0.1:%d" % self.probe.port,
            "BRIMO_DESKTOP_QUIT_AFTER_MS": str(quit_after_ms),
            "HOME": self.dir,
            "XDG_RUNTIME_DIR": self.dir,
        })
        return subprocess.run([PROGRAM], env=env, capture_output=True, timeout=150)

    def test_quit_leaves_nothing_behind(self):
        # Early (the splash still walking its steps, requests under way) and
        # late (the walk failed on the refused probe: the error page shown).
        for quit_after_ms in (1500, 12000):
            with self.subTest(quit_after_ms=quit_after_ms):
                proc = self.run_desktop(quit_after_ms)
                err = proc.stderr.decode(errors="replace")
                self.assertNotIn("LeakSanitizer", err, err[-20000:])
                self.assertNotIn("ERROR: AddressSanitizer", err, err[-20000:])
                self.assertEqual(proc.returncode, 0, err[-20000:])


if __name__ == "__main__":
    unittest.main()
