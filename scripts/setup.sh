#!/usr/bin/env bash
# Installs every Debian and npm package the build and the tests need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBS=(
  build-essential cmake pkg-config ninja-build
  libsqlite3-dev sqlite3 libboost-dev libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libicu-dev zlib1g-dev libbrotli-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb xauth x11-apps x11-utils imagemagick chromium socat curl
  nodejs coreutils hamradio-files ffmpeg wsjtx
  libpugixml-dev libsodium-dev libserialport-dev portaudio19-dev libportaudio2 libasound2-dev libasound2-plugins
  libhamlib-utils direwolf multimon-ng minimodem rtl-sdr pulseaudio pulseaudio-utils
  tshark python3-sgp4 trustedqsl minisign openssl sox libsox-fmt-all espeak-ng ebook2cw
  zbar-tools fonts-open-sans fonts-wqy-microhei psk31lx iproute2 util-linux tmux
)

missing=()
for p in "${DEBS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Peer programs that tests unpack instead of installing (they would bring
# whole desktops with them).
mkdir -p build/peers
for pkg in pyqso; do
  if ! ls build/peers/"$pkg"_*.deb >/dev/null 2>&1; then
    (cd build/peers && { apt-get download "$pkg" >/dev/null 2>&1 || { apt-get update -qq && apt-get download "$pkg" >/dev/null; }; }) ||
      echo "setup: could not download $pkg; its tests will fail (skip in a partial run)" >&2
  fi
done

if ! command -v npm >/dev/null; then
  echo "setup: npm is missing (it ships with Debian's nodejs from the machine image)" >&2
  exit 1
fi

# npm packages, installed from each lock file; skipped when node_modules is current.
for dir in frontend tools/data; do
  [ -f "$dir/package.json" ] || continue
  stamp=$dir/node_modules/.setup-stamp
  if [ ! -f "$stamp" ] || [ "$dir/package-lock.json" -nt "$stamp" ] || [ "$dir/package.json" -nt "$stamp" ]; then
    echo "setup: installing npm packages of $dir"
    (cd "$dir" && if [ -f package-lock.json ]; then npm ci --no-audit --no-fund --loglevel=error; else npm install --no-audit --no-fund --loglevel=error; fi)
    touch "$stamp"
  fi
done
