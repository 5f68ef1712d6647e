"""A small real network for leak tests, and a one-way mirror of the
simulated Windows host into it.

    client ns: veth (the host's "Ethernet") + the core's TUN ("tap0901")
      |  192.168.1.0/24, 2001:db8:1::/64
    LAN ns: the gateway 192.168.1.1, forwarding
      |  192.0.2.0/29, 2001:db8:2::/64
    internet ns: services on documentation addresses (lo), the tunnel's
                 far-end TUN device

The core keeps talking only to the simulated host (its state file); the
mirror reads that file whenever it changes and makes the client namespace
match it: IPv4 routes with Windows ranking (longest prefix, then route
metric + interface metric) on the device the route names, IPv6 routes on the
loopback interface as blackholes, the IPv6 block rule as nftables, the
adapter addresses, and the DNS servers of the interfaces (by interface
metric) as the namespace's resolv.conf. Nothing flows back.

With source_routes, a socket bound to an adapter's address leaves by that
adapter, as Windows sends (strong host): a rule per address looks up a table
holding only that adapter's routes. The SOCKS5 mode's direct sockets rely
on it; on plain Linux routing they would loop back into the TUN device.
"""
import json
import os
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gtest", "py"))
from brimo_netns import CLONE_NEWNET, enter_netns, sh  # noqa: E402,F401 (the leak tests take them from here)

ETH, TAP, LOOPBACK = 7, 12, 1
MIRROR_PROTO = 44  # marks the routes the mirror owns
SOURCE_TABLE = 100  # + interface index: the source-route table of an adapter


def can_run():
    """None when the lab can be built here, else why not."""
    if os.geteuid() != 0:
        return "needs root"
    if not os.path.exists("/dev/net/tun"):
        return "needs /dev/net/tun"
    for prog in ("ip", "tcpdump", "nft"):
        if not shutil.which(prog):
            return "needs %s" % prog
    pid = os.getpid()
    r = sh("ip netns add brimo-lkp-%d && ip netns del brimo-lkp-%d" % (pid, pid), check=False)
    if r.returncode != 0:
        return "cannot make network namespaces: " + r.stdout.strip()
    return None


class Lab:
    # Internet side (documentation ranges; 11.11.11.53 is the core's own
    # tunnel DNS, reachable only inside these namespaces).
    TUNNEL_SERVER = "198.51.100.1"
    TUNNELLED = "198.51.100.80"      # inside the split rule
    DIRECT = "203.0.113.80"          # outside it
    OTHER_DNS = "203.0.113.53"
    TUN_DNS = "11.11.11.53"
    V6_TARGET = "2001:db8:3::80"
    SERVICES = (TUNNELLED, DIRECT, OTHER_DNS, TUN_DNS)

    def __init__(self):
        pid = os.getpid()
        self.cli, self.lan, self.net = "brimo-lkc-%d" % pid, "brimo-lkl-%d" % pid, "brimo-lki-%d" % pid
        n = pid % 100000
        self.vc, self.vlc, self.vli, self.vi = "lkc%d" % n, "lklc%d" % n, "lkli%d" % n, "lki%d" % n
        self.tun, self.far_tun = "lkt%d" % n, "lkft%d" % n
        self.made = []

    def build(self):
        for ns in (self.cli, self.lan, self.net):
            sh("ip netns add %s" % ns)
            self.made.append(ns)
            sh("ip netns exec %s ip link set lo up" % ns)
        sh("ip link add %s netns %s type veth peer name %s netns %s" % (self.vc, self.cli, self.vlc, self.lan))
        sh("ip link add %s netns %s type veth peer name %s netns %s" % (self.vli, self.lan, self.vi, self.net))
        self.ns_sh(self.cli, [
            "sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0",
            "sysctl -qw net.ipv6.conf.%s.accept_dad=0 net.ipv6.conf.%s.accept_ra=0" % (self.vc, self.vc),
            "ip link set %s up" % self.vc,
            # The physical IPv6 the LAN gives (not part of the simulated host).
            "ip -6 addr add 2001:db8:1::100/64 dev %s nodad" % self.vc,
            "ip -6 route add default via 2001:db8:1::1 dev %s" % self.vc,
            "ip tuntap add dev %s mode tun" % self.tun, "ip link set %s up" % self.tun,
            "nft add table inet brimo_mirror",
            "nft 'add chain inet brimo_mirror out { type filter hook output priority 0; }'",
        ])
        self.ns_sh(self.lan, [
            "sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1 net.ipv6.conf.all.accept_dad=0",
            "ip link set %s up" % self.vlc, "ip link set %s up" % self.vli,
            "ip addr add 192.168.1.1/24 dev %s" % self.vlc, "ip addr add 192.0.2.1/29 dev %s" % self.vli,
            "ip -6 addr add 2001:db8:1::1/64 dev %s nodad" % self.vlc,
            "ip -6 addr add 2001:db8:2::1/64 dev %s nodad" % self.vli,
            "ip route add default via 192.0.2.2", "ip -6 route add default via 2001:db8:2::2",
        ])
        self.ns_sh(self.net, [
            "sysctl -qw net.ipv6.conf.all.accept_dad=0",
            "ip link set %s up" % self.vi,
            "ip addr add 192.0.2.2/29 dev %s" % self.vi, "ip -6 addr add 2001:db8:2::2/64 dev %s nodad" % self.vi,
            "ip route add 192.168.1.0/24 via 192.0.2.1", "ip -6 route add 2001:db8:1::/64 via 2001:db8:2::1",
            "ip -6 addr add %s/128 dev lo" % self.V6_TARGET,
            "ip tuntap add dev %s mode tun" % self.far_tun, "ip addr add 10.8.0.1/24 dev %s" % self.far_tun,
            "ip link set %s up" % self.far_tun,
        ] + ["ip addr add %s/32 dev lo" % a for a in (self.TUNNEL_SERVER,) + self.SERVICES])

    def ns_sh(self, ns, cmds):
        for c in cmds:
            sh("ip netns exec %s %s" % (ns, c))

    def in_net(self, cmd):
        return "ip netns exec %s %s" % (self.net, cmd)

    def destroy(self):
        for ns in reversed(self.made):
            sh("ip netns del %s" % ns, check=False)
        shutil.rmtree("/etc/netns/%s" % self.cli, ignore_errors=True)
        self.made = []

    def resolv_conf(self):
        return "/etc/netns/%s/resolv.conf" % self.cli


class Mirror:
    """Polls the host state file and applies it to the client namespace."""

    def __init__(self, lab, state_path, source_routes=False):
        self.lab, self.path, self.source_routes = lab, state_path, source_routes
        self.devices = {ETH: lab.vc, TAP: lab.tun}
        self.applied = {"routes": set(), "addrs": {}, "fw": None, "dns": None, "rules": set(),
                        "order": []}
        self.errors, self.changes = [], 0
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._seen = None
        os.makedirs(os.path.dirname(lab.resolv_conf()), exist_ok=True)
        self._clear()
        self.sync()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self._clear()

    def _clear(self):
        """Leaves the namespace as the lab made it (for the next mirror)."""
        ns = "ip netns exec %s " % self.lab.cli
        sh(ns + "ip -4 route flush proto %d" % MIRROR_PROTO, check=False)
        sh(ns + "ip -6 route flush proto %d" % MIRROR_PROTO, check=False)
        for idx, dev in self.devices.items():
            sh(ns + "ip -4 addr flush dev %s" % dev, check=False)
            sh(ns + "ip -4 route flush table %d" % (SOURCE_TABLE + idx), check=False)
            for _ in range(32):
                if sh(ns + "ip -4 rule del pref %d" % (SOURCE_TABLE + idx), check=False).returncode != 0:
                    break
        sh(ns + "nft flush chain inet brimo_mirror out", check=False)

    def _run(self):
        while not self._stop.wait(0.02):
            try:
                self.sync()
            except Exception as e:  # keep mirroring; the test reads errors
                self.errors.append(repr(e))

    def sync(self):
        with self._lock:
            try:
                st = os.stat(self.path)
            except FileNotFoundError:
                return
            key = (st.st_ino, st.st_mtime_ns, st.st_size)
            if key == self._seen:
                return
            try:
                with open(self.path) as f:
                    state = json.load(f)
            except (ValueError, OSError):
                return  # mid-write; the next poll sees the whole file
            self._seen = key
            self._apply(state)
            self.changes += 1

    def _apply(self, state):
        ifs = {i["index"]: i for i in state.get("interfaces", [])}

        def if_metric(i):
            v4 = i.get("v4", {})
            return v4.get("autoMetricValue", 0) if v4.get("automaticMetric", True) else v4.get("metric", 0)

        gone, batch = [], []
        # Adapter addresses first: on-link next hops need them.
        for idx, dev in self.devices.items():
            want = {"%s/%d" % (a["addr"], a["prefixLen"]) for a in ifs.get(idx, {}).get("addrs", [])
                    if ":" not in a["addr"]}
            have = self.applied["addrs"].get(dev, set())
            for a in have - want:
                gone.append("addr del %s dev %s" % (a, dev))
            for a in want - have:
                batch.append("addr add %s dev %s noprefixroute" % (a, dev))
            self.applied["addrs"][dev] = want
        # In the state's order (the core adds a bypass route before the wider
        # adapter route that would catch it), new routes before the old ones
        # go (a changed metric is a new route): applying must not open a
        # window the host never had.
        routes, order = set(), []

        def keep(route):
            if route not in routes:
                routes.add(route)
                order.append(route)
        for r in state.get("routes", []):
            if r.get("store", "active") not in ("", "active"):
                continue
            dest, nh, idx = r["dest"], r["nextHop"], r["ifIndex"]
            if ":" in dest:
                if idx == LOOPBACK and dest not in ("::1/128", "ff00::/8"):
                    keep(("-6", "blackhole %s metric %d" % (dest, r["metric"])))
                continue
            dev = self.devices.get(idx)
            i = ifs.get(idx)
            if not dev or not i or not i.get("up"):
                continue
            if dest.startswith(("224.", "255.", "127.")):
                continue
            metric = r["metric"] + if_metric(i)
            via = "" if nh in ("0.0.0.0", "") else "via %s onlink " % nh
            keep(("-4", "%s %sdev %s metric %d" % (dest, via, dev, metric)))
            if self.source_routes:
                keep(("-4", "%s %sdev %s metric %d table %d" % (dest, via, dev, metric, SOURCE_TABLE + idx)))
        for fam, spec in reversed(self.applied["order"]):
            if (fam, spec) not in routes:
                gone.append("route del %s proto %d" % (spec, MIRROR_PROTO))
        for fam, spec in order:
            if (fam, spec) not in self.applied["routes"]:
                # Windows keeps same-prefix routes with other next hops side by side.
                batch.append("route append %s proto %d" % (spec, MIRROR_PROTO))
        self.applied["routes"], self.applied["order"] = routes, order
        rules = set()
        if self.source_routes:
            for idx, dev in self.devices.items():
                rules |= {(a.split("/")[0], SOURCE_TABLE + idx) for a in self.applied["addrs"][dev]}
        for addr, table in self.applied["rules"] - rules:
            gone.append("rule del from %s lookup %d pref %d" % (addr, table, table))
        for addr, table in rules - self.applied["rules"]:
            batch.append("rule add from %s lookup %d pref %d" % (addr, table, table))
        self.applied["rules"] = rules
        if batch:
            r = sh("ip netns exec %s ip -force -batch -" % self.lab.cli, check=False, inp="\n".join(batch) + "\n")
            if r.returncode != 0:
                self.errors.append(r.stdout.strip())
        if gone:
            # The kernel may have dropped some already (a device went down).
            sh("ip netns exec %s ip -force -batch -" % self.lab.cli, check=False, inp="\n".join(gone) + "\n")
        # The IPv6 block rule (Windows: "dir=out action=block remoteip=<v6 range>").
        fw = sorted(f["remoteIp"] for f in state.get("firewallRules", [])
                    if f.get("dir") == "out" and f.get("action") == "block" and ":" in f.get("remoteIp", ""))
        if fw != self.applied["fw"]:
            rules = "flush chain inet brimo_mirror out\n"
            for remote in fw:
                lo, _, hi = remote.partition("-")
                rules += "add rule inet brimo_mirror out ip6 daddr %s counter drop\n" % (
                    "%s-%s" % (lo, hi) if hi else lo)
            r = sh("ip netns exec %s nft -f -" % self.lab.cli, check=False, inp=rules)
            if r.returncode != 0:
                self.errors.append(r.stdout.strip())
            self.applied["fw"] = fw
        # Resolvers of the up interfaces, best interface first.
        dns = []
        for i in sorted((i for i in ifs.values() if i.get("up") and i["index"] in self.devices), key=if_metric):
            dns += [d for d in i.get("dnsServers", []) if d not in dns]
        if dns != self.applied["dns"]:
            tmp = self.lab.resolv_conf() + ".tmp"
            with open(tmp, "w") as f:
                f.write("".join("nameserver %s\n" % d for d in dns))
            os.replace(tmp, self.lab.resolv_conf())
            self.applied["dns"] = dns

    def snapshot(self):
        """What the client namespace holds now, for before/after checks."""
        with self._lock:
            with open(self.lab.resolv_conf()) as f:
                out = {"resolv": f.read()}
        for fam in ("-4", "-6"):
            out["routes" + fam] = sorted(sh("ip netns exec %s ip %s route show table main" % (self.lab.cli, fam))
                                         .stdout.splitlines())
        out["addrs"] = sh("ip netns exec %s ip -4 -br addr show" % self.lab.cli).stdout
        out["nft"] = sh("ip netns exec %s nft list chain inet brimo_mirror out" % self.lab.cli).stdout
        return out

    def nameservers(self):
        with self._lock:
            return list(self.applied["dns"] or [])


class Capture:
    """tcpdump on the client's physical veth."""

    def __init__(self, lab, path):
        self.lab, self.path = lab, path
        self.proc = subprocess.Popen(["ip", "netns", "exec", lab.cli, "tcpdump", "-i", lab.vc, "-nn", "-U", "--immediate-mode", "-s", "128",
                                      "-w", path], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # tcpdump says "listening on" once the socket is open.
        line = self.proc.stderr.readline().decode()
        if "listening" not in line:
            raise RuntimeError("tcpdump did not start: " + line)

    def stop(self):
        time.sleep(0.5)  # let the last packets be written
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
        self.proc.stderr.close()

    def count(self, expr):
        """Packets of the capture matching a pcap filter."""
        r = sh("tcpdump -r %s -nn %s" % (self.path, "'%s'" % expr if expr else ""), check=False)
        return len([l for l in r.stdout.splitlines() if l.strip() and not l.startswith("reading from")])

    def lines(self, expr, limit=5):
        r = sh("tcpdump -r %s -nn '%s'" % (self.path, expr), check=False)
        return [l for l in r.stdout.splitlines() if l.strip() and not l.startswith("reading from")][:limit]
