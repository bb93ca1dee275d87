#!/usr/bin/env bash
# The upgrade's two heavy steps, each as a whole process, best wall-clock time of several runs:
# the SHA-256 of a 200 MB artifact by zinq-release-tool beside sha256sum, and the unpacking of a
# release archive of four 50 MB programs (binary data taken from /usr/bin) by zinq-release-tool
# (into memory, as the upgrade does) beside `tar xzf` (to a directory) on the same archive, in
# MB/s of artifact and of unpacked data. Goals: at least 0.9x sha256sum and 0.8x tar.
# Usage: upgrade_compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
tool="$build_dir/components/zinq-cli/zinq-release-tool"
runs=${UPGRADE_COMPARE_RUNS:-5}
if [[ ! -x $tool ]]; then
  echo "missing $tool (build with -DZINQ_BUILD_BENCH=ON)" >&2
  exit 1
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

artifact_bytes=200000000
head -c "$artifact_bytes" /dev/urandom > "$tmp/artifact"
ours=$("$tool" sha256 "$tmp/artifact" | cut -c1-64)
theirs=$(sha256sum "$tmp/artifact" | cut -c1-64)
if [[ $ours != "$theirs" ]]; then
  echo "zinq-release-tool digest $ours differs from sha256sum's $theirs" >&2
  exit 1
fi

mkdir -p "$tmp/stage/bin"
find /usr/bin -maxdepth 1 -type f -size +64k -print0 | sort -z | xargs -0 cat 2>/dev/null |
  head -c 200000000 > "$tmp/pool" || true
unpacked_bytes=$(stat -c %s "$tmp/pool")
(cd "$tmp/stage/bin" && split -n 4 -d "$tmp/pool" part && mv part00 zinq && mv part01 zinq-host &&
  mv part02 zinq-gateway && mv part03 zinq-zivurerav)
rm "$tmp/pool"
(cd "$tmp/stage" && tar czf "$tmp/release.tar.gz" bin)
listed=$("$tool" unpack "$tmp/release.tar.gz" | awk '{ s += $2 } END { print s }')
if [[ $listed -ne $unpacked_bytes ]]; then
  echo "zinq-release-tool unpacked $listed bytes of $unpacked_bytes" >&2
  exit 1
fi

time_us() {
  local start end
  start=$EPOCHREALTIME
  "$@" > /dev/null
  end=$EPOCHREALTIME
  echo $(( 10#${end//[.,]/} - 10#${start//[.,]/} ))
}
best() {
  local best_us= t
  for ((i = 0; i < runs; i++)); do
    rm -rf "$tmp/out" && mkdir "$tmp/out"
    t=$(time_us "$@")
    if [[ -z $best_us || $t -lt $best_us ]]; then best_us=$t; fi
  done
  echo "$best_us"
}

sha_theirs=$(best sha256sum "$tmp/artifact")
sha_ours=$(best "$tool" sha256 "$tmp/artifact")
tar_theirs=$(best tar xzf "$tmp/release.tar.gz" -C "$tmp/out")
tar_ours=$(best "$tool" unpack "$tmp/release.tar.gz")
awk -v a="$artifact_bytes" -v u="$unpacked_bytes" -v st="$sha_theirs" -v so="$sha_ours" \
    -v tt="$tar_theirs" -v to="$tar_ours" -v z="$(stat -c %s "$tmp/release.tar.gz")" 'BEGIN {
  printf "SHA-256 of a %d-byte artifact, best of runs (whole process):\n", a
  printf "  sha256sum          %8d us  %8.1f MB/s\n", st, a / st
  printf "  zinq-release-tool  %8d us  %8.1f MB/s\n", so, a / so
  printf "  speed zinq / sha256sum %6.2f (goal 0.90)\n", st / so
  printf "unpacking a %d-byte archive of %d bytes of programs, best of runs (whole process):\n", z, u
  printf "  tar xzf            %8d us  %8.1f MB/s\n", tt, u / tt
  printf "  zinq-release-tool  %8d us  %8.1f MB/s\n", to, u / to
  printf "  speed zinq / tar   %6.2f (goal 0.80)\n", tt / to
}'
