#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again:
# packages already present are left alone and apt is not touched at all.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config git
  libboost1.81-dev
  libsodium-dev libssl-dev
  libfmt-dev libtomlplusplus-dev nlohmann-json3-dev uuid-dev
  # Regular expressions of the log filter, matched in linear time.
  libre2-dev
  # Host names outside ASCII in proxy URLs (UTS #46 processing, as the URL Standard reads them).
  libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  protobuf-compiler libprotobuf-dev
  ca-certificates util-linux procps
  # Proxy programs the transport tests run as peers on loopback.
  microsocks tinyproxy stunnel4 openssl
  # STUN server the IPv6 probe tests ask on loopback.
  coturn
  # The fuzz targets (scripts/fuzz.sh): clang 14 with libFuzzer and the sanitizer runtimes.
  clang-14 libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "missing packages: ${missing[*]}" >&2
  echo "installing them needs root: run $0 as root, or install sudo and run it again" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
