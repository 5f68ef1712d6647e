"""Realistic route lists and the expected routes computed with ipaddress.

Shared by the cross-check test and the benchmark."""
import bisect
import ipaddress
import random


def make_lists(seed, n_include, n_exclude):
    """Included items in the three forms (blocks with host bits, single
    addresses, ranges; overlaps and duplicates), and excluded items that cut
    into them. Nothing touches 0.0.0.0/8."""
    rnd = random.Random(seed)
    inc, exc = [], []

    def rand_v4(lo=1 << 24):
        return rnd.randrange(lo, 1 << 32)

    for _ in range(n_include):
        kind = rnd.random()
        if kind < 0.7:
            plen = rnd.choice([8, 10, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 22, 23, 24, 24, 24])
            a = rand_v4()
            net = ipaddress.ip_network((a, plen), strict=False)
            if net.network_address < ipaddress.IPv4Address(1 << 24):
                continue
            # Host bits left in on purpose: the parser clears them.
            inc.append("%s/%d" % (ipaddress.IPv4Address(a), plen))
        elif kind < 0.8:
            inc.append(str(ipaddress.IPv4Address(rand_v4())))
        elif kind < 0.9:
            a = rand_v4()
            b = min(a + rnd.randrange(1, 1 << 18), (1 << 32) - 1)
            inc.append("%s-%s" % (ipaddress.IPv4Address(a), ipaddress.IPv4Address(b)))
        elif kind < 0.95:
            inc.append(rnd.choice(inc) if inc else "10.0.0.0/8")
        else:
            hi = rnd.randrange(0x2001 << 112, 0x2c00 << 112)
            plen = rnd.choice([32, 36, 40, 48, 56, 64])
            inc.append(str(ipaddress.ip_network((hi, plen), strict=False)))
    for _ in range(n_exclude):
        kind = rnd.random()
        base = rnd.choice(inc)
        if kind < 0.6 and ":" not in base:
            first = base.split("/")[0].split("-")[0]
            a = int(ipaddress.IPv4Address(first))
            plen = rnd.choice([16, 20, 24, 26, 28, 30, 32])
            exc.append(str(ipaddress.ip_network((a + rnd.randrange(0, 1 << 12) & 0xFFFFFFFF, plen), strict=False)))
        elif kind < 0.75:
            exc.append(str(ipaddress.IPv4Address(rand_v4())))
        elif kind < 0.85:
            a = rand_v4()
            b = min(a + rnd.randrange(1, 1 << 20), (1 << 32) - 1)
            exc.append("%s-%s" % (ipaddress.IPv4Address(a), ipaddress.IPv4Address(b)))
        elif ":" in base:
            net = ipaddress.ip_network(base)
            sub = list(net.subnets(prefixlen_diff=4))
            exc.append(str(rnd.choice(sub)))
        else:
            exc.append(str(ipaddress.ip_network((rand_v4(), rnd.choice([9, 11, 14])), strict=False)))
    return inc, exc


def to_networks(items):
    """The item forms as ipaddress networks, by version."""
    out = {4: [], 6: []}
    for it in items:
        if "/" in it:
            net = ipaddress.ip_network(it, strict=False)
            out[net.version].append(net)
        elif "-" in it:
            a, b = (ipaddress.ip_address(x) for x in it.split("-", 1))
            out[a.version].extend(ipaddress.summarize_address_range(a, b))
        else:
            a = ipaddress.ip_address(it)
            out[a.version].append(ipaddress.ip_network(a))
    return out


def expected_routes(inc, exc):
    """collapse(included) minus collapse(excluded), per version, collapsed."""
    incn, excn = to_networks(inc), to_networks(exc)
    result = []
    for v in (4, 6):
        keep = list(ipaddress.collapse_addresses(incn[v]))
        cut = list(ipaddress.collapse_addresses(excn[v]))
        starts = [int(c.network_address) for c in cut]
        rest = []
        work = keep
        while work:
            net = work.pop()
            lo, hi = int(net.network_address), int(net.broadcast_address)
            i = bisect.bisect_right(starts, hi) - 1
            hit = None
            # The collapsed cuts are disjoint and sorted: only cut[i] and the
            # ones before it that still reach lo can overlap.
            while i >= 0 and int(cut[i].broadcast_address) >= lo:
                hit = cut[i]
                break
            if hit is None:
                rest.append(net)
            elif hit.supernet_of(net):
                continue
            elif net.supernet_of(hit):
                work.extend(net.address_exclude(hit))
            else:
                rest.append(net)
        result += [str(n) for n in ipaddress.collapse_addresses(rest)]
    return result
