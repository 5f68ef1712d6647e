#!/usr/bin/python3
"""A small DNS-over-HTTPS server for the SOCKS5 mode's tests.

    doh_server.py --cert CERT --key KEY [--bind ADDR] [--port N] [--log FILE]
                  [--status CODE] [--chunked] [--flood continue|extensions] RECORD...
    doh_server.py --make-certs DIR NAME

Serves POST /dns-query (application/dns-message) over TLS. RECORD is
NAME=A:ADDRESS or NAME=AAAA:ADDRESS; names without records get NXDOMAIN.
--status answers every query with that HTTP status instead (e.g. 404).
--chunked sends each answer as Transfer-Encoding: chunked in several chunks
(one with an extension, a trailer after the last) and then keeps the
connection open, so a client must end the body by the chunks alone.
--flood never ends its answer: "continue" sends interim "100 Continue"
replies, "extensions" a chunked 200 of 1-byte chunks each with a 1,000-byte
chunk extension; either until the client goes away.
Each query is logged as "NAME TYPE" to --log. Prints the port on the first
line of standard output; ends when standard input closes.

--make-certs writes a throw-away test CA (ca.pem) and a server certificate
for NAME signed by it (cert.pem, key.pem) into DIR.
Only loopback or test-namespace addresses belong in the data."""
import argparse
import datetime
import http.server
import os
import socketserver
import ssl
import sys
import threading

import dns.flags
import dns.message
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.rrset


def make_certs(dirname, name):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    now = datetime.datetime.utcnow()
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "brimo test ca")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name).public_key(ca_key.public_key())
          .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
          .not_valid_after(now + datetime.timedelta(days=30))
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder().subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(name)]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    os.makedirs(dirname, exist_ok=True)
    with open(os.path.join(dirname, "ca.pem"), "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(os.path.join(dirname, "cert.pem"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(os.path.join(dirname, "key.pem"), "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--make-certs", nargs=2, metavar=("DIR", "NAME"))
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--log")
    ap.add_argument("--status", type=int, default=200)
    ap.add_argument("--chunked", action="store_true")
    ap.add_argument("--flood", choices=["continue", "extensions"])
    ap.add_argument("records", nargs="*")
    args = ap.parse_args()
    if args.make_certs:
        make_certs(*args.make_certs)
        return 0

    records = {}
    for item in args.records:
        name, _, value = item.partition("=")
        rtype, _, data = value.partition(":")
        records.setdefault(name.lower().rstrip(".") + ".", []).append((rtype.upper(), data))
    log = open(args.log, "a", buffering=1) if args.log else None
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            if self.path != "/dns-query" or args.status != 200:
                self.send_response(404 if self.path != "/dns-query" else args.status)
                self.send_header("Content-Length", "0")
                self.send_header("Connection", "close")
                self.end_headers()
                return
            if args.flood:
                if args.flood == "continue":
                    piece = b"HTTP/1.1 100 Continue\r\n\r\n" * 160
                else:
                    self.wfile.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                    piece = (b"1;" + b"e" * 1000 + b"\r\nA\r\n") * 4
                try:
                    while True:
                        self.wfile.write(piece)
                except OSError:
                    pass
                self.close_connection = True
                return
            query = dns.message.from_wire(body)
            q = query.question[0]
            if log:
                with lock:
                    log.write("%s %s\n" % (q.name.to_text(), dns.rdatatype.to_text(q.rdtype)))
            resp = dns.message.make_response(query)
            resp.flags |= dns.flags.RA
            found = [d for t, d in records.get(q.name.to_text().lower(), []) if t == dns.rdatatype.to_text(q.rdtype)]
            if found:
                resp.answer.append(dns.rrset.from_text_list(q.name, 60, dns.rdataclass.IN, q.rdtype, found))
            elif q.name.to_text().lower() not in records:
                resp.set_rcode(dns.rcode.NXDOMAIN)
            wire = resp.to_wire()
            self.send_response(200)
            self.send_header("Content-Type", "application/dns-message")
            if args.chunked:
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                cut = [0, 1, 3, len(wire) // 2, len(wire)]
                out = b""
                for i, (a, b) in enumerate(zip(cut, cut[1:])):
                    if b > a:
                        out += b"%X%s\r\n%s\r\n" % (b - a, b";n=1" if i == 1 else b"", wire[a:b])
                self.wfile.write(out + b"0\r\nX-Trailer: done\r\n\r\n")
                self.wfile.flush()
                # Held open: the answer must be complete without the close.
                self.rfile.read(1)
                self.close_connection = True
                return
            self.send_header("Content-Length", str(len(wire)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(wire)

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    srv = Server((args.bind, args.port), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print(srv.server_address[1], flush=True)

    def watch_stdin():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
