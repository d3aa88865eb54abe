#!/usr/bin/env bash
# Builds the origin server's head fuzzer with clang's libFuzzer and runs it.
#
#   fuzz/run.sh [seconds]        run for that long (default 20), one process
#
# The binary, its working corpus and any crash files go to build/fuzz/ (override with
# TOVISK_FUZZ_DIR). A finding makes the script exit non-zero and leaves the crashing input there.
set -euo pipefail

seconds="${1:-20}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${TOVISK_FUZZ_DIR:-$root/build/fuzz}"
cxx="${CLANG_CXX:-clang++}"
corpus="$out/corpus/origin_head"
binary="$out/origin_head_fuzzer"

mkdir -p "$corpus" "$out/crashes"

# libstdc++'s <expected> needs a newer clang than the fuzzer may get, so the fuzzed sources are
# kept free of it; only they are compiled here.
"$cxx" -std=c++2b -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I "$root/src" \
  "$root/fuzz/origin_head_fuzzer.cpp" \
  "$root/src/origin/request_head.cpp" \
  "$root/src/origin/static_files.cpp" \
  "$root/src/util/text.cpp" \
  -o "$binary"

# A few requests to start from; the fuzzer grows the corpus from there.
seed() { printf '%b' "$2" > "$corpus/seed-$1"; }
seed get-root 'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'
seed get-asset 'GET /assets/%61pp.js?v=2 HTTP/1.1\r\nAccept: */*\r\n\r\n'
seed traversal 'GET /assets\\..%5c..%2e%2e/C:/x HTTP/1.1\r\n\r\n'
seed share 'GET /\\\\server\\share\\x HTTP/1.1\r\n\r\n'
seed api-post 'POST /_api/v1/x HTTP/1.1\r\nContent-Length: +5\r\ncontent-length: 3\r\n\r\nhello'
seed bare '\r\n\r\n'
seed utf8 'GET /caf\xc3\xa9\xe2\x82 HTTP/1.1\r\nX: \xf0\x9f\x98\x80\r\n\r\n'

cd "$out/crashes"
exec "$binary" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$out/crashes/" "$corpus"
