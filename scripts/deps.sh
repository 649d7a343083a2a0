#!/usr/bin/env bash
# Installs every Debian package that building, running and testing kelvrin needs;
# with --fuzz also clang and its sanitizer and libFuzzer runtimes, which only
# the fuzz build (scripts/fuzz.sh) uses. Does nothing when all of them are
# already present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache git
  libcurl4-openssl-dev libcpp-httplib-dev libsqlite3-dev sqlite3
  nlohmann-json3-dev libtomlplusplus-dev libsecret-1-dev libssl-dev
  libre2-dev libarchive-dev libgmp-dev libboost-dev libjemalloc-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  dbus gnome-keyring libsecret-tools openssl
)

if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang libclang-rt-14-dev)
fi

# npm fetches the test-only JavaScript peers (scripts/test-deps.sh); a machine
# that already has Node.js and npm from elsewhere keeps them.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q >&2
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
