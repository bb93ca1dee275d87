#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are left alone, and apt is not touched at all when
# nothing is missing.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config ccache mold clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libasio-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libssl-dev libsodium-dev
  liblmdb-dev libzstd-dev libmimalloc-dev
  nlohmann-json3-dev libtomlplusplus-dev libcli11-dev
  libspdlog-dev libfmt-dev
  libcurl4-openssl-dev libxml2-dev libpcre2-dev libutf8proc-dev libicu-dev
  libhowardhinnant-date-dev libc-ares-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  b3sum openssl jq age libxml2-utils socat
  python3-cryptography python3-nacl python3-mnemonic
  python3-cbor2 python3-rdflib
  serdi raptor2-utils rasqal-utils
  zstd lmdb-utils
  virtuoso-opensource-7-bin
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
