"""The winhost tool against a state file of its own."""
import os
import subprocess
import sys
import tempfile
import unittest

WINHOST = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("WINHOST", "")


class WinhostTool(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.state = os.path.join(self.dir.name, "host.json")

    def tearDown(self):
        self.dir.cleanup()

    def run_tool(self, *args):
        # Bytes, so that the Windows line ends come through unchanged.
        p = subprocess.run([WINHOST, "--state", self.state, *args], capture_output=True, timeout=60)
        return p.returncode, p.stdout.decode("utf-8"), p.stderr.decode("utf-8")

    def test_print_shows_the_default_host(self):
        rc, out, _ = self.run_tool("print")
        self.assertEqual(rc, 0)
        for line in ("interface 1 alias = Loopback Pseudo-Interface 1",
                     "interface 7 addresses = fe80::215:5dff:fe01:203/64 192.168.1.100/24",
                     "interface 12 description = TAP-Windows Adapter V9",
                     "interface 12 up = false",
                     "route 0.0.0.0/0 via 192.168.1.1 if 7 metric 0 proto 3 origin 2",
                     "neighbor 192.168.1.1 if 7 mac 00-11-22-33-44-55 state 5",
                     "ComponentId = tap0901",
                     "IPEnableRouter = 0x0"):
            self.assertIn(line, out)

    def test_commands_snapshots_diff_and_reset(self):
        snap = os.path.join(self.dir.name, "before.json")
        self.assertEqual(self.run_tool("snapshot", snap)[0], 0)
        rc, out, _ = self.run_tool("run", "netsh", "interface", "ip", "add", "route", "prefix=1.0.0.0/8",
                                   "interface=Ethernet", "store=active", "nexthop=192.168.1.1")
        self.assertEqual((rc, out), (0, "Ok.\r\n\r\n"))
        rc, out, _ = self.run_tool("run", "ipconfig", "/flushdns")
        self.assertEqual(rc, 0)
        rc, out, _ = self.run_tool("diff", snap)
        self.assertEqual(rc, 3)
        self.assertEqual(out.splitlines(), ["~ dns flushes: 0 -> 1",
                                            "+ route 1.0.0.0/8 via 192.168.1.1 if 7 metric 256 proto 3 origin 0"])
        self.assertEqual(self.run_tool("reset")[0], 0)
        self.assertEqual(self.run_tool("diff", snap), (0, "", ""))
        rc, out, _ = self.run_tool("run", "route", "print", "-4")
        self.assertIn("          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.100     25", out)
        rc, out, _ = self.run_tool("run", "netsh", "wlan", "show")
        self.assertEqual((rc, out), (1, "The following command was not found: netsh wlan show.\r\n"))

    def test_inject_and_clear_faults(self):
        self.assertEqual(self.run_tool("inject", "netsh interface ipv6", "exit", "1", "Access is denied.", "times", "1")[0], 0)
        self.assertEqual(self.run_tool("inject", "CreateIpForwardEntry2", "code", "5")[0], 0)
        rc, out, _ = self.run_tool("print")
        self.assertIn("fault CreateIpForwardEntry2 code 5", out)
        rc, out, _ = self.run_tool("run", "netsh", "interface", "ipv6", "set", "teredo", "disabled")
        self.assertEqual((rc, out), (1, "Access is denied."))
        rc, out, _ = self.run_tool("run", "netsh", "interface", "ipv6", "set", "teredo", "disabled")
        self.assertEqual(rc, 0)  # the fault hit once
        self.assertEqual(self.run_tool("clear-faults")[0], 0)
        self.assertNotIn("fault ", self.run_tool("print")[1])

    def test_bad_input(self):
        self.assertEqual(self.run_tool()[0], 2)
        self.assertEqual(self.run_tool("inject", "X", "code", "notanumber")[0], 2)
        self.assertEqual(self.run_tool("inject", "X", "exit", "1", "out", "times", "0")[0], 2)
        self.assertEqual(self.run_tool("run", "format", "c:")[0], 1)
        with open(self.state, "w") as f:
            f.write("{ not json")
        rc, out, err = self.run_tool("print")
        self.assertEqual(rc, 1)
        self.assertIn("unreadable", err)
        self.assertTrue(os.path.exists(self.state + ".bad"))
        bad = os.path.join(self.dir.name, "x.json")
        with open(bad, "w") as f:
            f.write("[]")
        self.assertEqual(self.run_tool("diff", bad)[0], 1)


if __name__ == "__main__":
    unittest.main()
