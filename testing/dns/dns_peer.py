#!/usr/bin/python3
"""A small DNS server on loopback for the core's resolver tests.

    dns_peer.py [--bind 127.0.0.1] [--log FILE] RECORD...

RECORD is NAME=TYPE:VALUE (TYPE one of A, AAAA, CNAME), or NAME=silent (never
answered), NAME=servfail, NAME=forged (a reply with a wrong id and a wrong
question comes first, then the real answer from the other records of NAME).
Names without records get NXDOMAIN. Binds UDP port 0 and prints the port on
the first line of standard output; ends when standard input closes.
Only loopback addresses belong in the data."""
import argparse
import os
import socket
import sys
import threading

import dns.flags
import dns.message
import dns.name
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.rrset


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--log")
    ap.add_argument("records", nargs="*")
    args = ap.parse_args()

    records, modes = {}, {}
    for item in args.records:
        name, _, value = item.partition("=")
        key = name.lower().rstrip(".") + "."
        if value in ("silent", "servfail", "forged"):
            modes[key] = value
            continue
        rtype, _, data = value.partition(":")
        records.setdefault(key, []).append((rtype.upper(), data))

    fam = socket.AF_INET6 if ":" in args.bind else socket.AF_INET
    sock = socket.socket(fam, socket.SOCK_DGRAM)
    sock.bind((args.bind, 0))
    print(sock.getsockname()[1], flush=True)
    log = open(args.log, "a", buffering=1) if args.log else None

    def watch_stdin():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()

    def answer(query, qname, qtype):
        resp = dns.message.make_response(query)
        resp.flags |= dns.flags.RA
        key = qname.to_text().lower()
        if modes.get(key) == "servfail":
            resp.set_rcode(dns.rcode.SERVFAIL)
            return resp
        if key not in records:
            resp.set_rcode(dns.rcode.NXDOMAIN)
            return resp
        # Follow CNAMEs inside our own data, as a recursive server answers.
        owner, seen = key, set()
        while owner in records and owner not in seen:
            seen.add(owner)
            nxt = None
            for rtype, data in records[owner]:
                if rtype == "CNAME":
                    resp.answer.append(dns.rrset.from_text(owner, 60, "IN", "CNAME", data.rstrip(".") + "."))
                    nxt = data.lower().rstrip(".") + "."
                elif dns.rdatatype.from_text(rtype) == qtype:
                    resp.answer.append(dns.rrset.from_text(owner, 60, "IN", rtype, data))
            if nxt is None:
                break
            owner = nxt
        return resp

    while True:
        data, peer = sock.recvfrom(4096)
        try:
            query = dns.message.from_wire(data)
            q = query.question[0]
        except Exception:
            continue
        if log:
            log.write("%s %s\n" % (q.name.to_text(), dns.rdatatype.to_text(q.rdtype)))
        key = q.name.to_text().lower()
        if modes.get(key) == "silent":
            continue
        if modes.get(key) == "forged":
            fake = dns.message.make_response(query)
            fake.id = (query.id + 1) & 0xFFFF
            fake.answer.append(dns.rrset.from_text(q.name, 60, "IN", "A", "127.66.66.66"))
            sock.sendto(fake.to_wire(), peer)
            other = dns.message.make_query("other.test.", q.rdtype)
            other.id = query.id
            other.flags |= dns.flags.QR
            other.answer.append(dns.rrset.from_text("other.test.", 60, "IN", "A", "127.66.66.67"))
            sock.sendto(other.to_wire(), peer)
        try:
            sock.sendto(answer(query, q.name, q.rdtype).to_wire(), peer)
        except Exception as e:  # bad test data: say so, keep serving
            print("dns_peer: %s" % e, file=sys.stderr, flush=True)


if __name__ == "__main__":
    main()
