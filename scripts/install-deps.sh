#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need, and the pinned
# npm package one test runs as an outside parser. Idempotent: packages already present are
# left alone, and neither apt nor npm is touched when nothing is missing.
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
  libcurl4-openssl-dev libxml2-dev libpcre2-dev libutf8proc-dev libicu-dev libarchive-dev
  libhowardhinnant-date-dev libc-ares-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  b3sum openssl jq age libxml2-utils socat
  python3-cryptography python3-nacl python3-mnemonic python3-lmdb
  python3-cbor2 python3-rdflib
  serdi raptor2-utils rasqal-utils
  libapache-jena-java default-jre-headless
  zstd lmdb-utils
  dnsmasq-base bind9-dnsutils python3-zeroconf
  virtuoso-opensource-7-bin
)

# Node and npm run the outside SPARQL parser of the system-text test. A node that is already
# there (from whatever package) is kept: Debian's npm would not go beside another node.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The npm packages sparqljs, n3 and shacl-engine, pinned, in the tools folder where the tests
# look for them (tools/npm/node_modules): sparqljs reads SPARQL texts, n3 the Turtle-star text
# of the lubm-star data, shacl-engine validates data against the shapes the loader wrote back.
# Nothing is fetched when every version is there already; otherwise all are installed in one
# call (an install of one alone would prune the others). A failed install is a
# warning: the tests that need them then say they are skipped.
npm_packages=(sparqljs@3.7.4 n3@1.26.0 shacl-engine@1.1.2)
tools_npm="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tools/npm"
npm_missing=0
for package in "${npm_packages[@]}"; do
  installed_version=$(node -p "require('$tools_npm/node_modules/${package%@*}/package.json').version" \
    2>/dev/null || true)
  [ "$installed_version" = "${package##*@}" ] || npm_missing=1
done
if [ "$npm_missing" -eq 1 ]; then
  echo "install-deps: installing npm ${npm_packages[*]} into $tools_npm"
  mkdir -p "$tools_npm"
  npm install --prefix "$tools_npm" --no-save --no-audit --no-fund --loglevel=error \
    "${npm_packages[@]}" ||
    echo "install-deps: warning: npm ${npm_packages[*]} could not be installed" >&2
fi
