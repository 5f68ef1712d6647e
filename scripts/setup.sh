#!/usr/bin/env bash
# Installs every Debian package the project builds and tests with, and fetches
# the lwIP source tree. Idempotent: quiet when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

PKGS=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git clang lld
  # libFuzzer targets, clang-tidy and clang-format (clang 16 reads the C++20 the code uses)
  clang-16 clang-tidy-16 clang-format-16 libclang-rt-16-dev
  # core
  libboost1.81-dev libssl-dev zlib1g-dev libmaxminddb-dev libre2-dev libldns-dev
  nlohmann-json3-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libnghttp3-dev libgnutls28-dev
  android-libboringssl-dev libbrotli-dev
  # desktop
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools
  qt6-websockets-dev qt6-svg-dev qcoro-qt6-dev libsqlite3-dev libgl-dev libxkbcommon-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtquick-templates qml6-module-qtqml-workerscript
  qml6-module-qttest qml6-module-qtquick-shapes qml6-module-qtqml qml6-module-qt-labs-lottieqt
  qt6-qpa-plugins
  fonts-noto-cjk fonts-dejavu-core
  # test peers and tools
  python3 python3-websockets python3-cryptography python3-dnspython
  dnsmasq-base microsocks dante-server libmaxmind-db-writer-perl
  ngtcp2-server iperf3 iproute2 xvfb xauth xdotool imagemagick dpkg-dev trayer
  sqlite3 openssl procps psmisc gnutls-bin tcpdump nftables ethtool
  # VPNs the own tunnel is measured against (bench/own-tunnel)
  openvpn wireguard-go wireguard-tools
  # external-core tests: real VLESS/VMess/Trojan/Shadowsocks servers and the
  # stand-in's v2ray client
  v2ray shadowsocks-libev trojan curl
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The proxy packages ship services that listen on every interface with sample
# secrets; the tests start each binary themselves on loopback.
if [ -d /run/systemd/system ] && command -v systemctl >/dev/null; then
  for u in v2ray.service shadowsocks-libev.service trojan.service; do
    if systemctl is-enabled --quiet "$u" 2>/dev/null || systemctl is-active --quiet "$u" 2>/dev/null; then
      systemctl disable --now "$u" >/dev/null 2>&1 || true
    fi
  done
fi

# lwIP source, from Debian's source package, through a temporary deb-src list
# derived from the machine's own apt sources.
LWIP_DIR=third_party/lwip
if [ ! -f "$LWIP_DIR/src/core/tcp.c" ]; then
  echo "setup: fetching lwIP source"
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp/lists/partial" "$tmp/parts"
  {
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] && grep -E '^deb ' "$f" | sed 's/^deb /deb-src /'
    done
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] && sed 's/^Types:.*/Types: deb-src/' "$f" > "$tmp/parts/$(basename "$f")"
    done
  } > "$tmp/parts/src.list" || true
  apt_opts=(-o APT::Sandbox::User=root -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$tmp/parts"
            -o Dir::State::Lists="$tmp/lists")
  apt-get "${apt_opts[@]}" update -qq
  (cd "$tmp" && apt-get "${apt_opts[@]}" source -qq --download-only lwip >/dev/null)
  (cd "$tmp" && dpkg-source -x --no-check lwip_*.dsc src >/dev/null)
  rm -rf "$LWIP_DIR"
  mkdir -p third_party
  mv "$tmp/src" "$LWIP_DIR"
fi
