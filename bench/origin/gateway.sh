#!/usr/bin/env bash
# Gateway benchmark: what the API gateway of the origin server adds to a request, against the
# same request sent straight to the upstream. nginx plays the service's API on loopback. See
# README.md next to this file.
#
#   bash bench/origin/gateway.sh [rounds]        default 7 rounds
#
# First the latency rounds: a small JSON GET, one request at a time, directly and through the
# gateway in turn. Then the throughput rounds: a large body directly and through the gateway (in
# alternating order), while the resident memory of the process that hosts the origin server and
# the gateway is sampled. Medians over the rounds are printed and written to results/.
# Environment: BENCH_REQUESTS (measured requests per path and round, default 5000),
# BENCH_WARMUP (uncounted requests before those, default 300), BENCH_STREAM_MIB (size of the
# large body, default 1024), BENCH_RSS_EVERY_MS (memory sampling period, default 5).
#
# Needs g++, pkg-config, the libcurl and Boost.URL development files, nginx, curl and python3.
set -euo pipefail

rounds="${1:-7}"
requests="${BENCH_REQUESTS:-5000}"
warmup="${BENCH_WARMUP:-300}"
stream_mib="${BENCH_STREAM_MIB:-1024}"
rss_every_ms="${BENCH_RSS_EVERY_MS:-5}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"

for tool in g++ pkg-config nginx curl python3 timeout; do
  command -v "$tool" >/dev/null 2>&1 || { echo "gateway bench: $tool is missing" >&2; exit 2; }
done
pkg-config --exists libcurl || { echo "gateway bench: libcurl development files are missing" >&2; exit 2; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The bench programs, compiled as the release build compiles the sources (version and service
# host as the top-level CMakeLists.txt sets them).
version="$(sed -n 's/^project(tovisk VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
echo "gateway bench: building (about a minute)"
g++ -std=c++23 -O2 -DNDEBUG -pthread -I "$root/src" \
  -DTOVISK_VERSION="\"$version\"" -DTOVISK_SERVICE_HOST='"tovisk.app"' \
  "$here/gateway_bench_host.cpp" \
  "$root/src/origin/origin_server.cpp" "$root/src/origin/request_head.cpp" \
  "$root/src/origin/static_files.cpp" "$root/src/origin/http_exchange.cpp" \
  "$root/src/origin/gateway.cpp" "$root/src/origin/gate.cpp" "$root/src/origin/service.cpp" \
  "$root/src/origin/cookie_jar.cpp" "$root/src/net/http_client.cpp" "$root/src/net/url.cpp" \
  "$root/src/util/text.cpp" "$root/src/util/log.cpp" "$root/src/app/config.cpp" \
  $(pkg-config --libs libcurl) -lboost_url \
  -o "$work/gateway_bench_host" &
host_build=$!
g++ -std=c++23 -O2 -DNDEBUG -pthread "$here/gateway_bench_client.cpp" -o "$work/client"
wait "$host_build"

# The upstream: a small JSON answer at /me and a sparse file at /large, which nginx sends with
# sendfile without reading it into its own memory. One worker, keep-alive off (the gateway opens
# a connection per request), no compression (the gateway asks for gzip).
chmod 755 "$work"  # nginx workers may run as another user
mkdir -p "$work/upstream" "$work/ui" "$work/nginx"
truncate -s "${stream_mib}M" "$work/upstream/large"
stream_bytes=$((stream_mib * 1024 * 1024))
json='{"id":"u_7f3c2a9e","name":"Bench User","plan":"team","unread":3,"features":["runner","sync"]}'
printf '<!doctype html><div id="root"></div>\n' > "$work/ui/index.html"
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/nginx/nginx.conf" <<EOF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 0;
  gzip off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/upstream;
    location = /me { default_type application/json; return 200 '$json'; }
    location = /large { }
  }
}
EOF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)
until curl -sf "http://127.0.0.1:$nginx_port/me" >/dev/null 2>&1; do sleep 0.05; done

# The origin server and the gateway, forwarding "/_api/..." to the upstream's "/...". The cookie
# jar holds a session cookie, as a signed-in shell's does.
printf '[["session","%s"]]' "$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')" \
  > "$work/cookies.json"
"$work/gateway_bench_host" "http://127.0.0.1:$nginx_port" "$work/ui" "$work/cookies.json" \
  > "$work/host.out" &
host_pid=$!
pids+=($host_pid)
while [ ! -s "$work/host.out" ]; do sleep 0.05; done
read -r origin_port secret < "$work/host.out"
gate=(--header "X-Tovisk-Origin: $secret")

# Both paths answer the same bytes, and the gate turns away a request without the secret.
curl -sf "http://127.0.0.1:$nginx_port/me" > "$work/direct.body"
curl -sf -H "X-Tovisk-Origin: $secret" "http://127.0.0.1:$origin_port/_api/me" > "$work/gateway.body"
cmp -s "$work/direct.body" "$work/gateway.body" || { echo "gateway bench: bodies differ" >&2; exit 1; }
denied=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$origin_port/_api/me")
[ "$denied" = 403 ] || { echo "gateway bench: the gate answered $denied without the secret" >&2; exit 1; }
json_bytes=$(wc -c < "$work/direct.body")

client() { timeout 300 "$work/client" "$@"; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$host_pid/status"; }

raw="$work/raw.txt"
: > "$raw"
note() { echo "$*" | tee -a "$raw"; }

load() { cut -d' ' -f1-3 /proc/loadavg | tr ' ' /; }
note "host_rss_start_kib=$(rss_kib) load_start=$(load)"
note "upstream=nginx/$(nginx -v 2>&1 | sed 's|.*/||') json_bytes=$json_bytes stream_bytes=$stream_bytes requests=$requests warmup=$warmup rounds=$rounds"

# A latency round: both paths in one client, request by request in turn (the first path named
# alternates between rounds), so both see the same load on a busy machine.
latency() {  # round
  local direct=$nginx_port/me gateway=$origin_port/_api/me out
  if [ $(($1 % 2)) = 1 ]; then
    out=$(client latency "$requests" "$warmup" "$direct" "$gateway" "${gate[@]}" \
      --expect-bytes "$json_bytes" --cpu-pid "$host_pid")
    note "latency direct round=$1 $(sed -n 1p <<< "$out")"
    note "latency gateway round=$1 $(sed -n 2p <<< "$out")"
  else
    out=$(client latency "$requests" "$warmup" "$gateway" "$direct" "${gate[@]}" \
      --expect-bytes "$json_bytes" --cpu-pid "$host_pid")
    note "latency gateway round=$1 $(sed -n 1p <<< "$out")"
    note "latency direct round=$1 $(sed -n 2p <<< "$out")"
  fi
}

stream() {  # path round
  local address=$nginx_port/large
  [ "$1" = gateway ] && address=$origin_port/_api/large
  note "stream $1 round=$2 $(client stream "$address" "${gate[@]}" --expect-bytes "$stream_bytes" \
    --cpu-pid "$host_pid" --rss-pid "$host_pid" --rss-every-ms "$rss_every_ms")"
}

echo "gateway bench: latency, $rounds rounds of $requests requests per path"
for round in $(seq "$rounds"); do
  latency "$round"
done

echo "gateway bench: ${stream_mib} MiB body, $rounds rounds per path"
# One uncounted transfer each way first: the direct one brings the sparse file into the page
# cache; the one through the gateway shows as "warm" (its memory growth counts, its speed not).
client stream "$nginx_port/large" --expect-bytes "$stream_bytes" > /dev/null
stream gateway 0
for round in $(seq "$rounds"); do
  if [ $((round % 2)) = 1 ]; then stream direct "$round"; stream gateway "$round"
  else stream gateway "$round"; stream direct "$round"; fi
done
note "host_rss_end_kib=$(rss_kib) load_end=$(load)"

mkdir -p "$here/results"
stamp="$(date -u +%Y%m%dT%H%M%SZ)"
python3 - "$raw" "$here/results/gateway-$stamp" <<'EOF'
import json, re, statistics, sys

raw_path, out_base = sys.argv[1], sys.argv[2]
lines = open(raw_path).read().splitlines()
fields = lambda line: {k: float(v) for k, v in re.findall(r"(\w+)=([0-9.]+)", line)}

info = {}
lat = {"direct": {}, "gateway": {}}
stream = {"direct": {}, "gateway": {}}
for line in lines:
    words = line.split()
    if words[0] in ("latency", "stream"):
        f = fields(line)
        (lat if words[0] == "latency" else stream)[words[1]][int(f["round"])] = f
    else:
        info.update({k: v for k, v in re.findall(r"(\w+)=(\S+)", line)})

med = statistics.median
rounds = sorted(lat["direct"])
out = []
out.append("Gateway benchmark, upstream %s, %s-byte JSON answer, %s requests per path and round"
           % (info["upstream"], info["json_bytes"], info["requests"]))
out.append("")
out.append("Latency of one GET, Connection: close, sequential (microseconds)")
out.append("round  direct p50  p99    gateway p50  p99     added p50  p99")
added50, added99 = [], []
for r in rounds:
    d, g = lat["direct"][r], lat["gateway"][r]
    added50.append(g["p50_us"] - d["p50_us"])
    added99.append(g["p99_us"] - d["p99_us"])
    out.append("%5d  %10.1f %6.1f   %11.1f %6.1f   %9.1f %6.1f"
               % (r, d["p50_us"], d["p99_us"], g["p50_us"], g["p99_us"], added50[-1], added99[-1]))
summary = {
    "direct_p50_us": med(lat["direct"][r]["p50_us"] for r in rounds),
    "direct_p99_us": med(lat["direct"][r]["p99_us"] for r in rounds),
    "gateway_p50_us": med(lat["gateway"][r]["p50_us"] for r in rounds),
    "gateway_p99_us": med(lat["gateway"][r]["p99_us"] for r in rounds),
    "added_p50_us": med(added50),
    "added_p99_us": med(added99),
}
out.append("median %10.1f %6.1f   %11.1f %6.1f   %9.1f %6.1f"
           % tuple(summary[k] for k in ("direct_p50_us", "direct_p99_us", "gateway_p50_us",
                                        "gateway_p99_us", "added_p50_us", "added_p99_us")))
summary["host_cpu_us_per_request"] = med(lat["gateway"][r]["cpu_ms"] * 1000 / lat["gateway"][r]["n"]
                                         for r in rounds)
out.append("added p50: %.3f ms (goal <= 0.3 ms); processor time of the host process: %.0f us"
           " per gateway request" % (summary["added_p50_us"] / 1000,
                                     summary["host_cpu_us_per_request"]))

out.append("")
out.append("%.0f MiB body (MiB/s; host RSS in MiB: before the transfer, highest sample, growth)"
           % (float(info["stream_bytes"]) / 2**20))
out.append("round  direct   gateway  ratio   rss before  high  growth  (VmHWM growth)")
ratios, growth, hwm_growth = [], [], []
for r in sorted(stream["gateway"]):
    g = stream["gateway"][r]
    grow = (g["rss_high_kib"] - g["rss_before_kib"]) / 1024
    hwm = (g["hwm_kib"] - g["rss_before_kib"]) / 1024 if g["hwm_kib"] >= 0 else float("nan")
    growth.append(grow)
    hwm_growth.append(hwm)
    d = stream["direct"].get(r)
    if d:
        ratios.append(g["mib_s"] / d["mib_s"])
    out.append("%5s  %7s  %7.0f  %5s   %10.1f %5.1f  %6.2f  (%.2f)"
               % (r if r else "warm", "%.0f" % d["mib_s"] if d else "-", g["mib_s"],
                  "%.2f" % ratios[-1] if d else "-", g["rss_before_kib"] / 1024,
                  g["rss_high_kib"] / 1024, grow, hwm))
counted = [r for r in sorted(stream["gateway"]) if r in stream["direct"]]
summary.update({
    "stream_direct_mib_s": med(stream["direct"][r]["mib_s"] for r in counted),
    "stream_gateway_mib_s": med(stream["gateway"][r]["mib_s"] for r in counted),
    "stream_ratio": med(ratios),
    "rss_growth_mib_median": med(growth),
    "rss_growth_mib_max": max(growth),
    "hwm_growth_mib_max": max(hwm_growth),
    "rss_samples_per_transfer": med(stream["gateway"][r]["rss_samples"] for r in counted),
    "host_cpu_ms_per_transfer": med(stream["gateway"][r]["cpu_ms"] for r in counted),
    "host_rss_start_mib": float(info["host_rss_start_kib"]) / 1024,
    "host_rss_end_mib": float(info["host_rss_end_kib"]) / 1024,
})
out.append("median %7.0f  %7.0f  %5.2f                     %6.2f"
           % (summary["stream_direct_mib_s"], summary["stream_gateway_mib_s"],
              summary["stream_ratio"], summary["rss_growth_mib_median"]))
out.append("throughput ratio: %.2f (goal >= 0.8); RSS growth: median %.2f MiB, largest %.2f MiB"
           " (goal <= 16 MB)" % (summary["stream_ratio"], summary["rss_growth_mib_median"],
                                 summary["rss_growth_mib_max"]))
out.append("load average (1/5/15 min): %s at start, %s at the end"
           % (info["load_start"], info["load_end"]))
out.append("host process: %.0f ms of processor time per transfer through the gateway;"
           " RSS %.1f MiB at start, %.1f MiB at the end"
           % (summary["host_cpu_ms_per_transfer"], summary["host_rss_start_mib"],
              summary["host_rss_end_mib"]))

text = "\n".join(out) + "\n"
sys.stdout.write("\n" + text)
with open(out_base + ".txt", "w") as f:
    f.write(text + "\nRaw figures:\n" + "\n".join(lines) + "\n")
with open(out_base + ".json", "w") as f:
    json.dump({"info": info, "summary": summary, "latency": lat, "stream": stream}, f, indent=1)
    f.write("\n")
EOF
cp "$here/results/gateway-$stamp.txt" "$here/results/gateway-latest.txt"
cp "$here/results/gateway-$stamp.json" "$here/results/gateway-latest.json"
echo "gateway bench: results in bench/origin/results/gateway-$stamp.txt"
