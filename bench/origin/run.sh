#!/usr/bin/env bash
# Static-file benchmark of the origin server against nginx, both on loopback serving the same
# folder, one request per connection (keep-alive off on both sides). See README.md next to this.
#
#   bash bench/origin/run.sh [BUILD_DIR]        default build/release
#
# Uses the programs the build made (origin_bench_server, origin_slow_readers). Needs nginx, wrk,
# curl and python3. Environment: BENCH_ROUNDS (default 5), BENCH_SECONDS (per wrk run, default 5),
# BENCH_CONNECTIONS (wrk connection counts, default "1 16 64"), BENCH_FILE (small-file target,
# default /assets/app.js), BENCH_SLOW_READERS (default 300), BENCH_SLOW_SECONDS (default 4),
# BENCH_LARGE_MIB (size of the slow readers' file, default 4).
#
# Writes <BUILD_DIR>/bench-results/origin-static-latest.json and a time-stamped copy.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-build/release}"
[ -d "$build" ] || build="$root/$build"
[ -d "$build" ] || { echo "origin bench: no build folder ${1:-build/release}" >&2; exit 2; }
build="$(cd "$build" && pwd)"
server="$build/bench/origin/origin_bench_server"
slow="$build/bench/origin/origin_slow_readers"
for program in "$server" "$slow"; do
  [ -x "$program" ] || {
    echo "origin bench: $program is missing; build it first (cmake --build $build)" >&2
    exit 2
  }
done
for tool in nginx wrk curl python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "origin bench: $tool is missing" >&2; exit 2; }
done

rounds="${BENCH_ROUNDS:-5}"
seconds="${BENCH_SECONDS:-5}"
connections="${BENCH_CONNECTIONS:-1 16 64}"
target="${BENCH_FILE:-/assets/app.js}"
slow_readers="${BENCH_SLOW_READERS:-300}"
slow_seconds="${BENCH_SLOW_SECONDS:-4}"
large_mib="${BENCH_LARGE_MIB:-4}"
source "$(dirname "${BASH_SOURCE[0]}")/../scratch.sh"

# The served folder: an index page and a small script, as the web app's assets are, and one large
# file for the slow readers.
chmod 755 "$work"  # nginx workers may run as another user
mkdir -p "$work/ui/assets"
printf '<!doctype html><div id="root"></div><script src="/assets/app.js"></script>\n' \
  > "$work/ui/index.html"
head -c 1200 /dev/zero | tr '\0' 'x' | sed 's/^/console.log("/; s/$/");/' > "$work/ui/assets/app.js"
head -c "$((large_mib * 1024 * 1024))" /dev/urandom > "$work/ui/assets/large.bin"

"$server" "$work/ui" > "$work/origin.port" 2> "$work/origin.log" &
origin_pid=$!
pids+=("$origin_pid")
while [ ! -s "$work/origin.port" ]; do sleep 0.05; done
origin_port="$(cat "$work/origin.port")"

# nginx with its usual settings for static files and keep-alive switched off.
nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 0;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { text/javascript js; text/html html; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/ui;
    location / { try_files \$uri /index.html; }
  }
}
EOF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
pids+=("$nginx_pid")
until curl -sf "http://127.0.0.1:$nginx_port$target" >/dev/null 2>&1; do sleep 0.05; done
nginx_pids="$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"

# Both answer the same bytes, and the origin's answer head is the one the shell has always sent:
# status line, Content-Type, Content-Length, Content-Security-Policy, Connection: close, in that
# order and nothing else; HEAD gets the same head and no body.
check_file() {  # target size
  curl -sf -D "$work/origin.head" -o "$work/origin.body" "http://127.0.0.1:$origin_port$1"
  curl -sf -o "$work/nginx.body" "http://127.0.0.1:$nginx_port$1"
  cmp -s "$work/origin.body" "$work/nginx.body" || { echo "origin bench: $1 bodies differ" >&2; exit 1; }
  python3 - "$work/origin.head" "$2" "$1" <<'EOF'
import re, sys
head, size, target = open(sys.argv[1], "rb").read().decode(), sys.argv[2], sys.argv[3]
pattern = (r"HTTP/1\.1 200 OK\r\nContent-Type: [^\r\n]+\r\nContent-Length: " + size +
           r"\r\nContent-Security-Policy: [^\r\n]+\r\nConnection: close\r\n\r\n")
if not re.fullmatch(pattern, head):
    sys.exit("origin bench: unexpected answer head for %s:\n%s" % (target, head))
EOF
  local head_only
  head_only=$(curl -s -I -o /dev/null -w '%{size_download} %{http_code}' \
    "http://127.0.0.1:$origin_port$1")
  [ "$head_only" = "0 200" ] || { echo "origin bench: HEAD $1 gave $head_only" >&2; exit 1; }
  curl -s -I "http://127.0.0.1:$origin_port$1" | cmp -s - "$work/origin.head" ||
    { echo "origin bench: HEAD $1 head differs from GET" >&2; exit 1; }
}
check_file "$target" "$(curl -sf "http://127.0.0.1:$nginx_port$target" | wc -c)"
check_file /assets/large.bin "$((large_mib * 1024 * 1024))"

raw="$work/raw.txt"
: > "$raw"
note() { echo "$*" | tee -a "$raw"; }

# Memory first, on processes that have served nothing but the checks above: slow readers of the
# large file, the origin server and then nginx (master and workers summed).
echo "origin bench: $slow_readers slow readers of ${large_mib} MiB for ${slow_seconds}s each"
pid_args=(--pid "$origin_pid")
note "slow origin $("$slow" "$origin_port" /assets/large.bin --count "$slow_readers" \
  --seconds "$slow_seconds" "${pid_args[@]}")"
pid_args=()
for pid in $nginx_pids; do pid_args+=(--pid "$pid"); done
note "slow nginx $("$slow" "$nginx_port" /assets/large.bin --count "$slow_readers" \
  --seconds "$slow_seconds" "${pid_args[@]}")"

measure() {  # port connections -> "rps=.. errors=.."
  local out
  out=$(wrk -t1 -c"$2" -d"${seconds}s" -H 'Connection: close' "http://127.0.0.1:$1$target")
  local rps errors
  rps=$(awk '/^Requests\/sec:/ { print $2 }' <<< "$out")
  errors=$(awk '/Socket errors|Non-2xx/ { n++ } END { print n + 0 }' <<< "$out")
  echo "rps=$rps error_lines=$errors"
}

echo "origin bench: $rounds rounds of ${seconds}s per server at $connections connections, GET $target"
for round in $(seq "$rounds"); do
  for c in $connections; do
    # The server measured first alternates between rounds.
    if [ $((round % 2)) = 1 ]; then
      o=$(measure "$origin_port" "$c"); n=$(measure "$nginx_port" "$c")
    else
      n=$(measure "$nginx_port" "$c"); o=$(measure "$origin_port" "$c")
    fi
    note "wrk origin round=$round connections=$c $o"
    note "wrk nginx round=$round connections=$c $n"
  done
done
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

results="$build/bench-results"
mkdir -p "$results"
stamp="$(date -u +%Y%m%dT%H%M%SZ)"
python3 - "$raw" "$results/origin-static-$stamp.json" "$load_before" "$load_after" "$rounds" \
  "$target" "$large_mib" "$seconds" <<'EOF'
import json, re, statistics, sys

raw_path, out_path, load_before, load_after, rounds, target, large_mib, seconds = sys.argv[1:]
lines = open(raw_path).read().splitlines()
fields = lambda line: {k: float(v) for k, v in re.findall(r"(\w+)=([0-9.]+)", line)}
med = statistics.median

wrk = {}   # connections -> round -> {server: rps}
slow = {}
for line in lines:
    words = line.split()
    f = fields(line)
    if words[0] == "wrk":
        wrk.setdefault(int(f["connections"]), {}).setdefault(int(f["round"]), {})[words[1]] = f
    elif words[0] == "slow":
        slow[words[1]] = f

rows, detail = [], {"rounds": {}, "slow_readers": slow, "target": target,
                    "wrk_seconds": float(seconds)}
print()
print("Static file %s, Connection: close, wrk -t1 (requests per second)" % target)
print("connections  round  origin     nginx      ratio")
for c in sorted(wrk):
    ratios, per_round = [], []
    for r in sorted(wrk[c]):
        o, n = wrk[c][r]["origin"]["rps"], wrk[c][r]["nginx"]["rps"]
        ratios.append(o / n)
        per_round.append({"round": r, "origin_rps": o, "nginx_rps": n, "ratio": o / n,
                          "origin_error_lines": wrk[c][r]["origin"]["error_lines"],
                          "nginx_error_lines": wrk[c][r]["nginx"]["error_lines"]})
        print("%11d  %5d  %9.0f  %9.0f  %5.2f" % (c, r, o, n, o / n))
    detail["rounds"][str(c)] = per_round
    ours = med(x["origin_rps"] for x in per_round)
    peer = med(x["nginx_rps"] for x in per_round)
    ratio = med(ratios)
    print("%11d  median %9.0f  %9.0f  %5.2f" % (c, ours, peer, ratio))
    rows.append({"figure": "small file req/s, %d connection%s" % (c, "" if c == 1 else "s"), "unit": "req/s",
                 "ours": round(ours, 1), "peer": "nginx", "peer_value": round(peer, 1),
                 "ratio": round(ratio, 3), "goal": ">= 1.0x peer", "met": ratio >= 1.0})

o, n = slow.get("origin"), slow.get("nginx")
if o:
    growth = o["rss_growth_kib"] / 1024
    peer = n["rss_growth_kib"] / 1024 if n else None
    print()
    print("%d slow readers of a %s MiB file: RSS growth origin %.1f MiB (%.1f -> %.1f), "
          "nginx %s MiB; answered origin %d, nginx %s"
          % (o["readers"], large_mib, growth, o["rss_before_kib"] / 1024,
             o["rss_peak_kib"] / 1024, "%.1f" % peer if n else "-", o["answered"],
             "%d" % n["answered"] if n else "-"))
    rows.append({"figure": "RSS growth, %d slow readers of %s MiB" % (o["readers"], large_mib),
                 "unit": "MB", "ours": round(o["rss_growth_kib"] * 1024 / 1e6, 2),
                 "peer": "nginx", "peer_value": round(n["rss_growth_kib"] * 1024 / 1e6, 2) if n else None,
                 "ratio": None, "goal": "<= 32 MB",
                 "met": o["rss_growth_kib"] * 1024 <= 32e6 and o["answered"] == o["readers"]})

print()
print("load average: %s before, %s after" % (load_before, load_after))
result = {"bench": "origin-static", "load": {"before": load_before, "after": load_after},
          "rounds": int(rounds), "rows": rows, "detail": detail}
with open(out_path, "w") as f:
    json.dump(result, f, indent=1)
    f.write("\n")
EOF
cp "$results/origin-static-$stamp.json" "$results/origin-static-latest.json"
echo "origin bench: results in $results/origin-static-$stamp.json"
