#!/usr/bin/env bash
# Starts BrimoVPN from the installed layout in build/dist against the local
# sandbox service: the fake service API on loopback (127.0.0.2-127.0.0.5,
# one address per built-in API domain) and the desktop client, which starts
# the core itself through its helper library (cmd/run.dll).
# Without a display the client runs under Xvfb. Set BRIMO_SANDBOX=0 to use
# the deployment settings instead of the sandbox.
set -euo pipefail
cd "$(dirname "$0")/.."
# BRIMO_BUILD_DIR picks another build folder (default build/).
build=${BRIMO_BUILD_DIR:-build}
dist=$build/dist
program=$dist/desktop
for f in "$program" "$dist/cmd/brimocore.exe" "$dist/cmd/run.dll"; do
  if [ ! -x "$f" ]; then
    echo "$f is missing: run 'make build' first" >&2
    exit 1
  fi
done

pids=()
cleanup() {
  exec 3>&- || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

if [ "${BRIMO_SANDBOX:-1}" != 0 ]; then
  sandbox=$build/sandbox
  mkdir -p "$sandbox"
  # One service key for the sandbox, kept so that stored sessions stay valid.
  if [ ! -s "$sandbox/sign.seed" ]; then
    (umask 077; od -An -N32 -tx1 /dev/urandom | tr -d ' \n' > "$sandbox/sign.seed")
  fi
  rm -f "$sandbox/ready.json" "$sandbox/tunnel.json" "$sandbox/tunnel.in"
  # The sandbox's one node: the test tunnel server on loopback. It runs until
  # its standard input closes, which this script holds open on fd 3.
  mkfifo "$sandbox/tunnel.in"
  /usr/bin/python3 testing/peers/tunnel-server/tunnel_server.py --host 127.0.0.1 --chatter 1 \
    < "$sandbox/tunnel.in" > "$sandbox/tunnel.json" 2>"$sandbox/tunnel.log" &
  pids+=($!)
  exec 3>"$sandbox/tunnel.in"
  for _ in $(seq 1 100); do [ -s "$sandbox/tunnel.json" ] && break; sleep 0.1; done
  if [ ! -s "$sandbox/tunnel.json" ]; then
    echo "the sandbox tunnel server did not start" >&2
    exit 1
  fi
  read -r tunnel_port tunnel_control < <(/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d["port"], d["control"])' "$sandbox/tunnel.json")
  /usr/bin/python3 testing/peers/service-api/service_api.py \
    --listen 127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5 --cert-dir "$sandbox" \
    --ready-file "$sandbox/ready.json" --sign-seed-hex "$(cat "$sandbox/sign.seed")" --demo \
    --node-endpoint "wss://127.0.0.1:$tunnel_port" --tunnel-control "$tunnel_control" >/dev/null &
  pids+=($!)
  for _ in $(seq 1 100); do [ -s "$sandbox/ready.json" ] && break; sleep 0.1; done
  if [ ! -s "$sandbox/ready.json" ]; then
    echo "the sandbox service did not start" >&2
    exit 1
  fi
  read -r verify_key ca installer_pk < <(/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d["verify_key_b64"], d["ca"], d.get("installer_sign_pk", ""))' "$sandbox/ready.json")
  export BRIMO_API_DOMAIN_1=127.0.0.2 BRIMO_API_DOMAIN_2=127.0.0.3
  export BRIMO_API_DOMAIN_3=127.0.0.4 BRIMO_API_DOMAIN_4=127.0.0.5
  export SERVER_SIGN_PK_B64="$verify_key" BRIMO_API_TEST_CA="$ca"
  # The sandbox signs its stand-in installer; the client trusts that publisher.
  export BRIMO_INSTALLER_SIGN_PK="$installer_pk"
  export BRIMO_NET_PROBES=127.0.0.2:443,127.0.0.3:443
  echo "sandbox service on 127.0.0.2-127.0.0.5:443 (sign in as demo@brimo.test / demo-password)"
  echo "demo subscription for Network > Add node: https://127.0.0.2/sub/demo"
  echo "sandbox node: the test tunnel server on wss://127.0.0.1:$tunnel_port"
fi

# The client starts the core itself, through cmd/run.dll, detached as on
# Windows: it outlives the client. Stop it when this run ends unless
# BRIMO_KEEP_CORE=1 (the next run then finds it answering).
port=${BRIMO_CONTROL_PORT:-35999}
export BRIMO_RUNDLL_CORE_LOG=${BRIMO_RUNDLL_CORE_LOG:-$PWD/$dist/brimocore.stderr.log}
stop_core() {
  if [ "${BRIMO_KEEP_CORE:-0}" != 1 ]; then
    /usr/bin/python3 - "$port" <<'PY' 2>/dev/null || true
import socket, sys
try:
    with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=2) as c:
        c.sendall(b"GET /exit HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % int(sys.argv[1]))
        c.recv(64)
except OSError:
    pass
PY
  fi
}
trap 'stop_core; cleanup' EXIT INT TERM

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  if command -v xvfb-run >/dev/null 2>&1; then
    xvfb-run -a -s "-screen 0 1280x800x24" "$program" "$@"
    exit $?
  fi
  export QT_QPA_PLATFORM=offscreen
fi
"$program" "$@"
