#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (plus ASan and UBSan) and runs each of them.
#
#   fuzz/run.sh [seconds] [target...]   run each target for that long (default 20), one process
#
# Targets: origin_head (request heads and static paths of the origin server), gate_cookie (the
# gateway's gate check, set-cookie values and cookie files), runner_message (the runner channel's
# dispatcher), engineer_input (engineer manifests, archive entry names and archives), url_rules
# (URLs with the navigation, route, deep-link and claim token rules) and cookie_loader (the cookie
# file loader). Binaries, working corpora and crash files go to build/fuzz/ (override with
# TOVISK_FUZZ_DIR); the seeds kept in fuzz/corpus/<target>/ are copied into the working corpus. A
# finding makes the script exit non-zero and leaves the crashing input there.
set -euo pipefail

seconds="${1:-20}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(origin_head gate_cookie)
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${TOVISK_FUZZ_DIR:-$root/build/fuzz}"
cxx="${CLANG_CXX:-clang++}"
mkdir -p "$out/crashes"

sources_of() {
  # libstdc++'s <expected> needs a newer clang than the fuzzer may get, so the fuzzed sources are
  # kept free of it; only they are compiled here.
  case "$1" in
    origin_head) echo "src/origin/request_head.cpp src/origin/static_files.cpp src/util/text.cpp" ;;
    gate_cookie) echo "src/origin/gate.cpp src/origin/cookie_jar.cpp src/util/files.cpp src/util/text.cpp src/util/private_file.cpp" ;;
    runner_message) echo "src/runner/client/dispatch.cpp src/runner/client/messages.cpp src/runner/client/outgoing_queue.cpp src/runner/client/picked_folders.cpp src/util/files.cpp src/util/private_file.cpp src/util/log.cpp src/util/text.cpp" ;;
    engineer_input) echo "src/runner/install/manifest.cpp src/runner/install/unpack.cpp src/util/archive.cpp src/util/text.cpp src/util/private_file.cpp" ;;
    url_rules) echo "src/net/url.cpp src/shell/navigation.cpp src/shell/routes.cpp src/shell/scheme.cpp src/shell/signin_paths.cpp src/shell/notify_request.cpp src/shell/claim_token.cpp src/util/text.cpp" ;;
    cookie_loader) echo "src/origin/cookie_jar.cpp src/util/files.cpp src/util/text.cpp src/util/private_file.cpp" ;;
    *) echo "fuzz: unknown target $1" >&2; exit 2 ;;
  esac
}

# Libraries beyond the C++ library that a target's sources call.
libraries_of() {
  case "$1" in
    engineer_input) echo "-larchive" ;;
    url_rules) echo "-lboost_url" ;;
    *) echo "" ;;
  esac
}

seed_origin_head() {
  local corpus=$1
  seed() { printf '%b' "$2" > "$corpus/seed-$1"; }
  seed get-root 'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'
  seed get-asset 'GET /assets/%61pp.js?v=2 HTTP/1.1\r\nAccept: */*\r\n\r\n'
  seed traversal 'GET /assets\\..%5c..%2e%2e/C:/x HTTP/1.1\r\n\r\n'
  seed share 'GET /\\\\server\\share\\x HTTP/1.1\r\n\r\n'
  seed api-post 'POST /_api/v1/x HTTP/1.1\r\nContent-Length: +5\r\ncontent-length: 3\r\n\r\nhello'
  seed bare '\r\n\r\n'
  seed utf8 'GET /caf\xc3\xa9\xe2\x82 HTTP/1.1\r\nX: \xf0\x9f\x98\x80\r\n\r\n'
}

seed_gate_cookie() {
  local corpus=$1
  seed() { printf '%b' "$2" > "$corpus/seed-$1"; }
  seed gate '\x00/_api/x?a=1&tovisk_gate=%41%42&b'
  seed cookie '\x01sid=abc; Path=/; Max-Age=0'
  seed file '\x02[["a","1"],["b","2"]]'
}

status=0
for target in "${targets[@]}"; do
  binary="$out/${target}_fuzzer"
  corpus="$out/corpus/$target"
  mkdir -p "$corpus"
  # fuzz/compat stands in for the C++ library's <expected>, which this clang cannot compile.
  # shellcheck disable=SC2046
  (cd "$root" && "$cxx" -std=c++2b -g -O1 -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I fuzz/compat -I src \
    -DBOOST_URL_NO_LIB "fuzz/${target}_fuzzer.cpp" $(sources_of "$target") \
    $(libraries_of "$target") -o "$binary")
  if declare -F "seed_$target" >/dev/null; then "seed_$target" "$corpus"; fi
  if [ -d "$root/fuzz/corpus/$target" ]; then cp -n "$root/fuzz/corpus/$target"/* "$corpus"/; fi
  echo "fuzz: $target for ${seconds}s"
  (cd "$out/crashes" && "$binary" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$out/crashes/$target-" "$corpus") || status=1
done
exit $status
