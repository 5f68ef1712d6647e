"""Helpers of the core's end-to-end tests in network namespaces.

Two namespaces joined by a veth pair (NetnsPair), shell commands in them,
peer processes that end with the test (Peer), applications run as user
nobody (so that the host's routes send them into the core's TUN device),
the simulated Windows host seen through the winhost tool (snapshot, diff,
the residue a restore may leave), and events of the control link.

Names carry the test's pid: tests of several people run on one machine.
"""
import asyncio
import ctypes
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

CLONE_NEWNET = 0x40000000
SKIP = 77
# The simulated host's interfaces: the TAP adapter and the physical one.
TAP, ETH = 12, 7


def sh(cmd, check=True, inp=None):
    r = subprocess.run(cmd, shell=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, input=inp)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s" % (cmd, r.stdout))
    return r


def enter_netns(name):
    """Moves this process (and what it starts later) into the namespace."""
    fd = os.open("/run/netns/" + name, os.O_RDONLY)
    try:
        if ctypes.CDLL(None, use_errno=True).setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
    finally:
        os.close(fd)


def in_ns(ns, cmd):
    return "ip netns exec %s %s" % (ns, cmd)


def as_app(cmd):
    """A command of an ordinary application (user nobody: its traffic takes the TUN routes)."""
    return sh("setpriv --reuid=65534 --regid=65534 --clear-groups " + cmd, check=False)


def why_no_netns(programs=()):
    """None when namespaces can be made here and the programs exist, else why not."""
    if os.geteuid() != 0 or not os.path.exists("/dev/net/tun") or not shutil.which("ip"):
        return "needs root, /dev/net/tun and ip"
    for prog in programs:
        if not (os.access(prog, os.X_OK) if os.path.isabs(prog) else shutil.which(prog)):
            return "%s is not installed" % prog
    probe = "brimo-probe-%d" % os.getpid()
    r = sh("ip netns add %s && ip netns del %s" % (probe, probe), check=False)
    if r.returncode != 0:
        return "cannot make network namespaces: " + r.stdout.strip()
    return None


def run_unittests(why=None):
    """The test's exit code: when why says what is missing here, SKIP (a
    failure under BRIMO_NO_SKIP=1, as every other skip), else the cases' run."""
    if why:
        print("skipped: " + why, flush=True)
        return 1 if os.environ.get("BRIMO_NO_SKIP", "") not in ("", "0") else SKIP
    r = unittest.main(exit=False, verbosity=2).result
    return 0 if r.wasSuccessful() else 1


class NetnsPair:
    """A client and a server namespace joined by a veth pair, addressed in one /24.

    tag is a short word of the test (it goes into interface names, which
    have 15 characters at most)."""

    def __init__(self, tag, cli_ip, srv_ip):
        pid = os.getpid()
        self.cli, self.srv = "brimo-%sc-%d" % (tag, pid), "brimo-%ss-%d" % (tag, pid)
        self.vc, self.vs = "v%sc%d" % (tag, pid % 100000), "v%ss%d" % (tag, pid % 100000)
        self.cli_ip, self.srv_ip = cli_ip, srv_ip
        self.made = False

    def build(self, cli_cmds=(), srv_cmds=()):
        """Makes both sides (lo up, the veth addressed and up), then runs the
        extra commands of each side in it."""
        self.made = True  # (destroy tolerates a side that was never made)
        sh("ip netns add %s && ip netns add %s" % (self.cli, self.srv))
        sh("ip link add %s netns %s type veth peer name %s netns %s" % (self.vc, self.cli, self.vs, self.srv))
        for ns, dev, ip, extra in ((self.cli, self.vc, self.cli_ip, cli_cmds), (self.srv, self.vs, self.srv_ip, srv_cmds)):
            for c in ["ip link set lo up", "ip addr add %s/24 dev %s" % (ip, dev), "ip link set %s up" % dev] + list(extra):
                sh(in_ns(ns, c))

    def in_cli(self, cmd):
        return in_ns(self.cli, cmd)

    def in_srv(self, cmd):
        return in_ns(self.srv, cmd)

    def destroy(self):
        if self.made:
            sh("ip netns del %s" % self.cli, check=False)
            sh("ip netns del %s" % self.srv, check=False)
            self.made = False


def group_pids(pgid, running=False):
    """The processes of a process group (running: without zombies, which hold no files)."""
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                st = f.read()
        except OSError:
            continue
        fields = st[st.rindex(")") + 2:].split()  # state, ppid, pgrp, ...
        if int(fields[2]) == pgid and not (running and fields[0] == "Z"):
            out.append(int(d))
    return out


class Peer:
    """A process of the test (in its own session); its first lines of output are read.

    close() sends stop to the whole group (SIGKILL after 10 s) and returns once none of it runs: the
    shell the command runs in ends first, and what it started may still hold a device the next test
    opens."""

    def __init__(self, cmd, lines=1, stderr=None, stop=15):
        self.proc = subprocess.Popen(cmd, shell=True, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=sys.stderr if stderr is None else stderr, text=True,
                                     start_new_session=True)
        self.out = [self.proc.stdout.readline().strip() for _ in range(lines)]
        self.stop = stop

    def close(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, self.stop)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, 9)
                self.proc.wait(10)
        until, killed = time.monotonic() + 10, False
        while group_pids(self.proc.pid, running=True):
            if time.monotonic() > until:
                if killed:
                    break
                try:
                    os.killpg(self.proc.pid, 9)
                except ProcessLookupError:
                    pass
                until, killed = time.monotonic() + 5, True
            time.sleep(0.02)
        self.proc.stdin.close()
        self.proc.stdout.close()


class LabCase(unittest.TestCase):
    """A test class whose setUpLab, when it fails half-way, is undone by tearDownClass."""

    @classmethod
    def setUpClass(cls):
        try:
            cls.setUpLab()
        except BaseException:
            cls.tearDownClass()
            raise


# ---- the simulated Windows host

def winhost():
    build = os.environ.get("BRIMO_BUILD_DIR") or os.path.join(
        os.environ.get("BRIMO_SOURCE_DIR") or os.getcwd(), "build")
    return os.path.join(os.environ.get("BRIMO_DIST_DIR") or os.path.join(build, "dist"), "cmd", "winhost")


def host_snapshot(path):
    sh("%s snapshot %s" % (winhost(), path))


def host_diff(path):
    """Changes of the simulated host since the snapshot, one line each."""
    r = sh("%s diff %s" % (winhost(), path), check=False)
    return [l for l in r.stdout.splitlines() if l.strip()]


def host_run(*argv):
    """A command of the simulated host (route, netsh ...) as a user would type it."""
    return sh("%s run %s" % (winhost(), " ".join(argv)))


def host_inject(target, kind="hang", times=1):
    """A fault for the simulated commands whose words start with target."""
    sh("%s inject '%s' %s times %d" % (winhost(), target, kind, times))


def host_faults(state_path):
    """The faults still waiting in a host state file."""
    try:
        with open(state_path) as f:
            return json.load(f).get("faults", [])
    except (OSError, ValueError):
        return []


def residue(lines, extra=()):
    """The diff without the documented leftovers of a restore: the adapter's
    own settings (address, media, metric, its on-link routes), the physical
    interface at its new metric, the DNS flush counter, and lines starting
    with one of extra."""
    keep = []
    for l in lines:
        if l.startswith("~ interface %d " % TAP) and l.split()[3].rstrip(":").split(".")[0] in (
                "addresses", "up", "v4", "v6", "dhcp"):
            continue
        if l.startswith("~ interface %d v4." % ETH) and l.split()[3].rstrip(":") in ("v4.metric", "v4.automaticMetric"):
            continue
        if l.startswith(("~ dnsFlushCount", "~ dns flush") + tuple(extra)):
            continue
        if " route " in " " + l and (" if %d " % TAP) in l and " proto 2 " in l:
            continue
        keep.append(l)
    return keep


# ---- the control link

async def next_event(ws, name, timeout=40, fail_on=("stoped",)):
    """The next event of that name; another one of fail_on (or "error") fails."""
    end = time.time() + timeout
    while time.time() < end:
        ev = json.loads(await asyncio.wait_for(ws.recv(), end - time.time()))
        if ev["event"] == name:
            return ev
        if ev["event"] in fail_on or ev["event"] == "error":
            raise AssertionError("waiting for %s, got %s" % (name, ev))
    raise AssertionError("no %s event" % name)
