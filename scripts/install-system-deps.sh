#!/usr/bin/env bash
# Installs the Debian packages the build needs, only when something is missing.
# On Debian 12 the QUIC library comes from bookworm-backports, whose source line
# is derived from the mirror already configured on this machine.
set -euo pipefail

PKGS=(
  build-essential pkg-config cmake ninja-build
  python3-dev python3-venv
  libgtest-dev libbenchmark-dev
  nlohmann-json3-dev nettle-dev libgnutls28-dev libfmt-dev
  libasio-dev libopus-dev libsamplerate0-dev libcurl4-gnutls-dev
  libwebrtc-audio-processing-dev zlib1g-dev
  espeak-ng sox
)
QUIC_PKGS=(libngtcp2-dev libngtcp2-crypto-gnutls-dev)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO="sudo"; else
    echo "install-system-deps: need root or sudo to install packages" >&2; exit 1; fi
fi

codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

ngtcp2_ok() {
  pkg-config --atleast-version=1.11 libngtcp2 2>/dev/null &&
  pkg-config --exists libngtcp2_crypto_gnutls 2>/dev/null
}

backports_source() {
  # Reuse the first Debian mirror URI found in the configured apt sources.
  local uri=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    uri=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1=="deb" && $0 ~ /'"$codename"'( |$)/ && $0 !~ /security/ {for(i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' /etc/apt/sources.list)
  fi
  if [ -z "$uri" ]; then
    echo "install-system-deps: no Debian mirror found in the apt sources" >&2; return 1
  fi
  local f=/etc/apt/sources.list.d/vorn-backports.sources
  if [ ! -f "$f" ]; then
    printf 'Types: deb\nURIs: %s\nSuites: %s-backports\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$uri" "$codename" | $SUDO tee "$f" >/dev/null
    return 0
  fi
  return 2
}

need_quic=0
ngtcp2_ok || need_quic=1

if [ ${#missing[@]} -eq 0 ] && [ $need_quic -eq 0 ]; then
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
updated=0
if [ $need_quic -eq 1 ] && [ "$codename" = "bookworm" ]; then
  backports_source || true
fi
$SUDO apt-get update -qq
updated=1
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ $need_quic -eq 1 ]; then
  if [ "$codename" = "bookworm" ]; then
    $SUDO apt-get install -y -qq --no-install-recommends -t bookworm-backports "${QUIC_PKGS[@]}"
  else
    $SUDO apt-get install -y -qq --no-install-recommends "${QUIC_PKGS[@]}"
  fi
fi
ngtcp2_ok || { echo "install-system-deps: ngtcp2 >= 1.11 with the GnuTLS helper is not available" >&2; exit 1; }
