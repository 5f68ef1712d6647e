"""Boots the desktop program offscreen and checks what the boot left behind:
the root view it chose, the preferences file and a log free of secrets."""
import glob
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from brimo_ports import ReservedPort

DIST = os.environ.get("BRIMO_DIST_DIR", "")
PROGRAM = os.path.join(DIST, "desktop")
SECRETS = {
    "BRIMO_CONTROL_PASSPHRASE": "test-passphrase-4471",
    "BRIMO_DB_SALT": "test-salt-9083",
    "BRIMO_DB_IV": "test-iv-5521",
}
STORED_SECRETS = ["stored-token-7fe2", "session-id-c41d"]


class DesktopBoot(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="brimo-desktop-")
        os.chmod(self.dir, 0o777)
        # The temp folder may sit in a private per-run folder: the run without
        # rights must still pass through it to its own folder.
        parent = os.path.dirname(self.dir)
        while parent not in ("/", ""):
            mode = os.stat(parent).st_mode
            if os.stat(parent).st_uid == os.geteuid() and not mode & 0o001:
                os.chmod(parent, (mode & 0o7777) | 0o001)
            parent = os.path.dirname(parent)
        self.appdata = os.path.join(self.dir, "appdata")
        os.makedirs(self.appdata)
        os.chmod(self.appdata, 0o777)
        self.prefs = os.path.join(self.appdata, "shared_preferences.json")
        # Held until tearDown: no other program takes the port before the core
        # listens on it, and the refused probe port stays refused.
        self.control = ReservedPort()
        self.port = self.control.port
        self.probe = ReservedPort()

    def tearDown(self):
        # The client starts the core detached through run.dll; end what it started.
        for pid in self.started_cores():
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        shutil.rmtree(self.dir, ignore_errors=True)
        self.control.close()
        self.probe.close()

    def trace(self):
        try:
            with open(os.path.join(self.dir, "run.dll.trace"), encoding="utf-8") as f:
                return [line.split(" ") for line in f.read().splitlines()]
        except OSError:
            return []

    def started_cores(self):
        return [int(t[5]) for t in self.trace()
                if len(t) > 5 and t[3] == "leave" and t[4] in ("RunServer", "RestartService") and int(t[5]) > 0]

    def run_desktop(self, prefix=()):
        env = dict(os.environ)
        env.update(SECRETS)
        env.update({
            "QT_QPA_PLATFORM": "offscreen",
            "QT_QUICK_BACKEND": "software",
            "BRIMO_APPDATA_DIR": self.appdata,
            "ProgramData": os.path.join(self.dir, "programdata"),
            "BRIMO_CONTROL_PORT": str(self.port),  # the core the client starts listens here
            "BRIMO_HOST_STATE": os.path.join(self.dir, "host-state.json"),
            "BRIMO_RUNDLL_TRACE": os.path.join(self.dir, "run.dll.trace"),
            "BRIMO_RUNDLL_STATE_DIR": self.dir,
            "BRIMO_NET_PROBES": "127.0.0.1:%d" % self.probe.port,
            "BRIMO_DESKTOP_QUIT_AFTER_MS": "1500",
            "HOME": self.dir,
            "XDG_RUNTIME_DIR": self.dir,
        })
        proc = subprocess.run(list(prefix) + [PROGRAM], env=env, capture_output=True, timeout=60)
        return proc

    def log(self):
        path = os.path.join(self.appdata, "logs", "p.log")
        with open(path, encoding="utf-8") as f:
            return f.read()

    def assert_no_secrets(self, text):
        for secret in list(SECRETS.values()) + STORED_SECRETS:
            self.assertNotIn(secret, text)

    def write_prefs(self, data):
        with open(self.prefs, "wb") as f:
            f.write(data)

    def test_clean_boot_reaches_the_first_route(self):
        self.write_prefs(json.dumps({
            "V_USER_INFO": json.dumps({"username": "alice", "token": STORED_SECRETS[0]}),
            "session_id": STORED_SECRETS[1],
            "V_DD_CONF": json.dumps({"domainloca": ["api.example.test"]}),
        }).encode())
        channel = os.path.join(self.dir, "programdata", "BrimoVPN")
        os.makedirs(channel)
        with open(os.path.join(channel, "channel.txt"), "w") as f:
            f.write("partner_01\n")
        proc = self.run_desktop()
        self.assertEqual(proc.returncode, 0, proc.stderr.decode(errors="replace"))
        log = self.log()
        self.assertIn("boot: application started, route /splash", log)
        self.assertIn("[AppServices] database open", log)
        self.assertTrue(os.path.exists(os.path.join(self.appdata, "databases", "brimo_3.db")))
        self.assert_no_secrets(log + proc.stdout.decode(errors="replace") + proc.stderr.decode(errors="replace"))
        with open(self.prefs, encoding="utf-8") as f:
            prefs = json.load(f)
        self.assertNotIn("V_USER_INFO", prefs, "a stored user without a user session is signed out")
        self.assertEqual(prefs["V_APP_THEME"], "dark")
        self.assertNotIn(prefs["V_DEVICE_ID"], log, "the device id is logged shortened only")
        if "stage noAdmin" not in log:
            # The boot started the real core through the helper library, detached.
            calls = [t[4] for t in self.trace() if len(t) > 4 and t[3] == "enter"]
            self.assertEqual(calls[:3], ["RepairLoopbackRoute", "DecPort", "RunServer"])
            self.assertTrue(self.core_answers(), "the started core does not answer /time")

    def core_answers(self):
        for _ in range(100):
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as c:
                    c.sendall(b"GET /time HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % self.port)
                    if c.recv(12).startswith(b"HTTP/1.1 200"):
                        return True
            except OSError:
                pass
            time.sleep(0.1)
        return False

    def test_a_database_that_cannot_open_shows_the_boot_error_screen(self):
        with open(os.path.join(self.appdata, "databases"), "w") as f:
            f.write("not a folder")
        proc = self.run_desktop()
        self.assertEqual(proc.returncode, 0)
        self.assertIn("boot: boot error screen, stage sqliteInit", self.log())

    def test_device_id_survives_a_preferences_repair(self):
        self.assertEqual(self.run_desktop().returncode, 0)
        with open(self.prefs, encoding="utf-8") as f:
            first = json.load(f)["V_DEVICE_ID"]
        self.write_prefs(b"\x00\x01 not json at all {{")
        self.assertEqual(self.run_desktop().returncode, 0)
        self.assertIn("boot: corrupted Windows preferences repaired", self.log())
        with open(self.prefs, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["V_DEVICE_ID"], first)

    def test_damaged_preferences_are_repaired_with_a_backup(self):
        self.write_prefs(b"\xef\xbb\xbf{\"V_APP_LANGUAGE\": \"ru\"}")
        proc = self.run_desktop()
        self.assertEqual(proc.returncode, 0)
        self.assertIn("boot: corrupted Windows preferences repaired", self.log())
        with open(self.prefs, "rb") as f:
            self.assertEqual(json.loads(f.read())["V_APP_LANGUAGE"], "ru")
        self.assertEqual(len(glob.glob(self.prefs + ".corrupt.*.bak")), 1)

    def test_unreadable_preferences_show_the_boot_error_screen(self):
        os.makedirs(self.prefs)  # a folder where the file belongs: not a damaged file, a store failure
        proc = self.run_desktop()
        self.assertEqual(proc.returncode, 0)
        log = self.log()
        self.assertIn("boot: boot error screen, stage storageAccess", log)
        self.assertNotIn("application started", log)
        self.assertTrue(os.path.isdir(self.prefs))

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root to drop rights")
    def test_without_administrator_rights_nothing_is_touched(self):
        drop = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all"]
        if subprocess.run(drop + ["test", "-x", PROGRAM]).returncode != 0:
            self.skipTest("the program is not reachable for an unprivileged user here")
        self.write_prefs(b"{garbage")
        os.chmod(self.prefs, 0o666)
        proc = self.run_desktop(drop)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode(errors="replace"))
        self.assertIn("boot: boot error screen, stage noAdmin", self.log())
        with open(self.prefs, "rb") as f:
            self.assertEqual(f.read(), b"{garbage")
        self.assertEqual(glob.glob(self.prefs + ".corrupt.*"), [])


if __name__ == "__main__":
    unittest.main()
