#!/usr/bin/python3
"""Real proxy servers on loopback for the external-core tests.

Starts, on ephemeral loopback ports, a plain HTTP server and in front of it:
v2ray 4.34 (VLESS, VMess, Trojan, Shadowsocks over TCP / TLS / WebSocket+TLS),
ss-server (shadowsocks-libev) and trojan (trojan-gfw), with a test certificate
for "test.local" / 127.0.0.1 made here by openssl. Prints one JSON line:
  {"http": port, "body": text, "ca": cert path, "links": {name: share link}}
then runs until its standard input closes (or SIGTERM), stops every server it
started and removes its folder.

  proxy_servers.py [--missing]   --missing: print the missing programs and exit 0/1
"""
import base64
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

PROGRAMS = ("v2ray", "ss-server", "trojan", "openssl")


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gtest", "py"))
from brimo_ports import ReservedPort  # noqa: E402


def b64(s, url=False, pad=True):
    e = (base64.urlsafe_b64encode if url else base64.b64encode)(s.encode()).decode()
    return e if pad else e.rstrip("=")


def wait_listening(port, proc, what, limit=10.0):
    end = time.time() + limit
    while time.time() < end:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"{what} exited with status {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{what} not listening on {port}")


def main():
    missing = [p for p in PROGRAMS if not shutil.which(p)]
    if "--missing" in sys.argv:
        print(" ".join(missing))
        return 1 if missing else 0
    if missing:
        print(json.dumps({"error": "missing programs: " + " ".join(missing)}), flush=True)
        return 1
    d = tempfile.mkdtemp(prefix=f"brimo-proxy-servers-{os.getpid()}-")
    procs = []

    def cleanup(*_):
        for p in procs:
            if p.poll() is None:
                p.terminate()
        for p in procs:
            try:
                p.wait(2)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(d, ignore_errors=True)
        os._exit(0)

    signal.signal(signal.SIGTERM, cleanup)
    try:
        cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=test.local",
                        "-addext", "subjectAltName=DNS:test.local,IP:127.0.0.1"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        body = f"hello through the proxy {uuid.uuid4()}\n"

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                b = body.encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(b)))
                self.end_headers()
                self.wfile.write(b)

            def log_message(self, *a):
                pass

        httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
        hport = httpd.server_address[1]

        uid, pw, sspw = str(uuid.uuid4()), "trojan-" + uuid.uuid4().hex[:8], "ss-" + uuid.uuid4().hex[:8]
        tls = {"certificates": [{"certificateFile": cert, "keyFile": key}]}
        # Held until the end, so no other program takes a port before its server listens.
        held = {n: ReservedPort() for n in ("vless_tcp", "vless_tls", "vless_ws", "vmess_tcp", "vmess_ws",
                                            "trojan_tls", "trojan_ws", "ss_v2", "ss_libev", "trojan_gfw")}
        P = {n: r.port for n, r in held.items()}
        inb = [
            ("vless_tcp", "vless", {"clients": [{"id": uid}], "decryption": "none"}, {"network": "tcp"}),
            ("vless_tls", "vless", {"clients": [{"id": uid}], "decryption": "none"},
             {"network": "tcp", "security": "tls", "tlsSettings": tls}),
            ("vless_ws", "vless", {"clients": [{"id": uid}], "decryption": "none"},
             {"network": "ws", "wsSettings": {"path": "/vl"}, "security": "tls", "tlsSettings": tls}),
            ("vmess_tcp", "vmess", {"clients": [{"id": uid, "alterId": 0}]}, {"network": "tcp"}),
            ("vmess_ws", "vmess", {"clients": [{"id": uid, "alterId": 0}]},
             {"network": "ws", "wsSettings": {"path": "/vm"}, "security": "tls", "tlsSettings": tls}),
            ("trojan_tls", "trojan", {"clients": [{"password": pw}]},
             {"network": "tcp", "security": "tls", "tlsSettings": tls}),
            ("trojan_ws", "trojan", {"clients": [{"password": pw}]},
             {"network": "ws", "wsSettings": {"path": "/tj"}, "security": "tls", "tlsSettings": tls}),
            ("ss_v2", "shadowsocks", {"method": "chacha20-ietf-poly1305", "password": sspw, "network": "tcp,udp"},
             {"network": "tcp"}),
        ]
        v2cfg = {"log": {"loglevel": "warning"},
                 "inbounds": [{"tag": n, "protocol": proto, "listen": "127.0.0.1", "port": P[n], "settings": st,
                               "streamSettings": ss} for n, proto, st, ss in inb],
                 "outbounds": [{"protocol": "freedom", "settings": {}}]}
        v2path = os.path.join(d, "v2ray-server.json")
        with open(v2path, "w") as f:
            json.dump(v2cfg, f)
        procs.append(subprocess.Popen(["v2ray", "-config", v2path], stdout=subprocess.DEVNULL,
                                      stderr=sys.stderr, stdin=subprocess.DEVNULL))
        v2 = procs[-1]
        procs.append(subprocess.Popen(["ss-server", "-s", "127.0.0.1", "-p", str(P["ss_libev"]), "-k", sspw,
                                       "-m", "aes-256-gcm", "-u"], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL))
        ss = procs[-1]
        tjpath = os.path.join(d, "trojan.json")
        with open(tjpath, "w") as f:
            json.dump({"run_type": "server", "local_addr": "127.0.0.1", "local_port": P["trojan_gfw"],
                       "remote_addr": "127.0.0.1", "remote_port": hport, "password": [pw], "log_level": 3,
                       "ssl": {"cert": cert, "key": key, "alpn": ["http/1.1"]}}, f)
        procs.append(subprocess.Popen(["trojan", "-c", tjpath], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL))
        tj = procs[-1]
        for n, _, _, _ in inb:
            wait_listening(P[n], v2, "v2ray " + n)
        wait_listening(P["ss_libev"], ss, "ss-server")
        wait_listening(P["trojan_gfw"], tj, "trojan")

        h = "127.0.0.1"

        def vmess(o):
            return "vmess://" + b64(json.dumps(o))
        links = {
            "vless-tcp": f"vless://{uid}@{h}:{P['vless_tcp']}?type=tcp&encryption=none#vless%20tcp",
            "vless-tls": f"vless://{uid}@{h}:{P['vless_tls']}?security=tls&sni=test.local&alpn=http/1.1",
            "vless-ws-tls": f"vless://{uid}@{h}:{P['vless_ws']}?security=tls&sni=test.local&type=ws"
                            f"&path=%2Fvl&host=test.local&fp=chrome",
            "vless-ws-insecure": f"vless://{uid}@{h}:{P['vless_ws']}?security=tls&sni=test.local&type=ws"
                                 f"&path=%2Fvl&allowInsecure=1",
            "vmess-tcp": vmess({"v": "2", "ps": "vm", "add": h, "port": P["vmess_tcp"], "id": uid, "aid": "0",
                                "scy": "aes-128-gcm", "net": "tcp", "tls": ""}),
            "vmess-ws-tls": vmess({"v": "2", "add": h, "port": str(P["vmess_ws"]), "id": uid, "scy": "",
                                   "net": "ws", "path": "/vm", "host": "test.local", "tls": "tls",
                                   "sni": "test.local"}),
            "trojan-tls": f"trojan://{pw}@{h}:{P['trojan_tls']}?sni=test.local",
            "trojan-ws-tls": f"trojan://{pw}@{h}:{P['trojan_ws']}?sni=test.local&type=ws&path=%2Ftj",
            "trojan-gfw": f"trojan://{pw}@{h}:{P['trojan_gfw']}?security=tls&sni=test.local&alpn=http/1.1",
            "ss-plain-v2ray": f"ss://chacha20-ietf-poly1305:{sspw}@{h}:{P['ss_v2']}#ss",
            "ss-base64-libev": f"ss://{b64('aes-256-gcm:' + sspw, url=True, pad=False)}@{h}:{P['ss_libev']}#ss",
            "ss-legacy-libev": "ss://" + b64(f"aes-256-gcm:{sspw}@{h}:{P['ss_libev']}") + "#legacy",
        }
        print(json.dumps({"http": hport, "body": body, "ca": cert, "links": links}), flush=True)
        while sys.stdin.read(4096):
            pass
    except Exception as e:
        print(json.dumps({"error": str(e)}), flush=True)
    cleanup()


if __name__ == "__main__":
    sys.exit(main())
