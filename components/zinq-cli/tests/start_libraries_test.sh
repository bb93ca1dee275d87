#!/usr/bin/env bash
# The libraries `zinq` needs at start: the C runtime, libm, libsodium and utf8proc only. The
# others load at their first use, and the C++ runtime is linked in.
set -euo pipefail
zinq=$1
needed=$(readelf -d "$zinq" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
status=0
for lib in $needed; do
  case $lib in
    libc.so.* | libm.so.* | libsodium.so.* | libutf8proc.so.* | ld-linux*) ;;
    *)
      echo "FAIL: zinq needs $lib at start" >&2
      status=1
      ;;
  esac
done
[[ $status -eq 0 ]] && echo "needed at start: $needed"
exit $status
