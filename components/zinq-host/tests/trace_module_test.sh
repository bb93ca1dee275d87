#!/usr/bin/env bash
# What zinq-host loads at start-up. Trace export is a module loaded on demand: zinq-host links no
# gRPC, protobuf or abseil (and on x86-64 no ngtcp2 or GnuTLS, loaded at the first QUIC call); with
# trace export off the module is never loaded; switched on, it is loaded from beside the
# program; a copy of the program without the module beside it runs its command and says that
# the module cannot be loaded, naming where it belongs.
# Usage: trace_module_test.sh <zinq-host>
set -u
bin=$1
command -v ldd >/dev/null || { echo "skipped: ldd is not installed"; exit 77; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

unset ZINQ_CONFIG_DIR XDG_CONFIG_HOME ZINQ_DATA_DIR ZINQ_NODE_SECRET ZINQ_NODE_ID ZINQ_NODE_NAME \
      ZINQ_OTEL_ENABLED OTEL_EXPORTER_OTLP_ENDPOINT ZINQ_LOG_DIR
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR" && cd "$tmp" || exit 1

ldd "$bin" >"$tmp/ldd" || fail "ldd"
if grep -E 'libgrpc|libprotobuf|libabsl|libzinq-otlp' "$tmp/ldd"; then fail "zinq-host links the trace export's libraries"; fi
# On x86-64 the QUIC libraries, too, load at the first QUIC call (host.program's init uses them).
if [ "$(uname -m)" = x86_64 ] && grep -E 'libngtcp2|libgnutls' "$tmp/ldd"; then
  fail "zinq-host loads the QUIC libraries at start-up"
fi

loaded() { grep -q 'libzinq-otlp-exporter.so' "$1"; }

LD_DEBUG=files "$bin" version >"$tmp/out" 2>"$tmp/debug" || fail "version"
loaded "$tmp/debug" && fail "version loaded the trace export module"
LD_DEBUG=files "$bin" compact >"$tmp/out" 2>"$tmp/debug"
loaded "$tmp/debug" && fail "compact without trace export loaded the module"

# Switched on, towards a port where nothing listens: the module comes from beside the program.
export ZINQ_OTEL_ENABLED=true OTEL_EXPORTER_OTLP_ENDPOINT=http://127.0.0.1:9
LD_DEBUG=files "$bin" compact >"$tmp/out" 2>"$tmp/debug"
grep -q "file=$(dirname "$bin")/libzinq-otlp-exporter.so" "$tmp/debug" ||
  fail "trace export switched on did not load the module beside the program"
"$bin" compact >"$tmp/out" 2>"$tmp/err"
grep -q "trace export module" "$tmp/err" && fail "the module beside the program was refused: $(cat "$tmp/err")"

# A copy without the module: the command runs, and the missing module is named.
mkdir "$tmp/alone" && cp "$bin" "$tmp/alone/zinq-host"
"$bin" compact >"$tmp/expected.out" 2>"$tmp/expected.err"
expected_status=$?
"$tmp/alone/zinq-host" compact >"$tmp/out" 2>"$tmp/err"
status=$?
[ "$status" = "$expected_status" ] || fail "without the module compact ended with $status, not $expected_status"
grep -qF "warning: failed to build OTLP trace exporter: cannot load the trace export module ($tmp/alone/libzinq-otlp-exporter.so: cannot open shared object file: No such file or directory); it belongs beside the program" "$tmp/err" ||
  fail "the missing module was not told: $(cat "$tmp/err")"
echo "zinq-host: no gRPC at start-up; the trace export module loaded only when switched on"
