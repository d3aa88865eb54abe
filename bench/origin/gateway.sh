#!/usr/bin/env bash
# Gateway benchmark: what the API gateway of the origin server adds to a request, against the
# same request sent straight to the upstream and through nginx as a reverse proxy to the same
# upstream. nginx plays the service's API on loopback. See README.md next to this file.
#
#   bash bench/origin/gateway.sh [BUILD_DIR] [ROUNDS]     defaults: build/release, 5 rounds
#
# First the latency rounds: a small JSON GET, one request at a time, directly, through the gateway
# and through the nginx proxy in turn. Then the throughput rounds: a large body by each path (the
# order turning from round to round), while the resident memory of the gateway's process and of
# the proxy's worker is sampled. Medians over the rounds are printed and written as JSON to
# <BUILD_DIR>/bench-results/gateway-latest.json (and a time-stamped copy).
# Environment: BENCH_REQUESTS (measured requests per path and round, default 3000),
# BENCH_WARMUP (uncounted requests before those, default 200), BENCH_STREAM_MIB (size of the
# large body, default 1024), BENCH_RSS_EVERY_MS (memory sampling period, default 5).
#
# Uses the programs the build made (gateway_bench_host, gateway_bench_client). Needs nginx, curl
# and python3.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-build/release}"
[ -d "$build" ] || build="$root/$build"
[ -d "$build" ] || { echo "gateway bench: no build folder ${1:-build/release}" >&2; exit 2; }
build="$(cd "$build" && pwd)"
rounds="${2:-5}"
requests="${BENCH_REQUESTS:-3000}"
warmup="${BENCH_WARMUP:-200}"
stream_mib="${BENCH_STREAM_MIB:-1024}"
rss_every_ms="${BENCH_RSS_EVERY_MS:-5}"
host="$build/bench/origin/gateway_bench_host"
client_bin="$build/bench/origin/gateway_bench_client"
for program in "$host" "$client_bin"; do
  [ -x "$program" ] || {
    echo "gateway bench: $program is missing; build it first (cmake --build $build)" >&2
    exit 2
  }
done
for tool in nginx curl python3 timeout; do
  command -v "$tool" >/dev/null 2>&1 || { echo "gateway bench: $tool is missing" >&2; exit 2; }
done
source "$(dirname "${BASH_SOURCE[0]}")/../scratch.sh"

# Common nginx settings: one worker, keep-alive off (the gateway opens a connection per request),
# no compression (the gateway asks for gzip), no access log.
nginx_conf() {  # name port server-block
  mkdir -p "$work/$1"
  cat > "$work/$1/nginx.conf" <<EOF
worker_processes 1;
pid $work/$1/nginx.pid;
error_log $work/$1/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 0;
  gzip off;
  client_body_temp_path $work/$1/body;
  proxy_temp_path $work/$1/proxy;
  fastcgi_temp_path $work/$1/fastcgi;
  uwsgi_temp_path $work/$1/uwsgi;
  scgi_temp_path $work/$1/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$2;
    $3
  }
}
EOF
}

# The upstream: a small JSON answer at /me and a sparse file at /large, which nginx sends with
# sendfile without reading it into its own memory.
chmod 755 "$work"  # nginx workers may run as another user
mkdir -p "$work/upstream" "$work/ui"
truncate -s "${stream_mib}M" "$work/upstream/large"
stream_bytes=$((stream_mib * 1024 * 1024))
json='{"id":"u_7f3c2a9e","name":"Bench User","plan":"team","unread":3,"features":["runner","sync"]}'
printf '<!doctype html><div id="root"></div>\n' > "$work/ui/index.html"
upstream_port=$(free_port)
nginx_conf upstream "$upstream_port" "root $work/upstream;
    location = /me { default_type application/json; return 200 '$json'; }
    location = /large { }"
nginx -c "$work/upstream/nginx.conf" -p "$work/upstream" &
upstream_pid=$!
pids+=("$upstream_pid")

# The peer: nginx as a reverse proxy in front of the same upstream, "/_api/x" to "/x" as the
# gateway forwards, without buffering the answer.
proxy_port=$(free_port)
nginx_conf proxy "$proxy_port" "location /_api/ {
      proxy_pass http://127.0.0.1:$upstream_port/;
      proxy_buffering off;
      proxy_http_version 1.1;
    }"
nginx -c "$work/proxy/nginx.conf" -p "$work/proxy" &
proxy_master=$!
pids+=("$proxy_master")
until curl -sf "http://127.0.0.1:$upstream_port/me" >/dev/null 2>&1 &&
      curl -sf "http://127.0.0.1:$proxy_port/_api/me" >/dev/null 2>&1; do sleep 0.05; done
upstream_worker=$(pgrep -P "$upstream_pid" | head -1)
proxy_worker=$(pgrep -P "$proxy_master" | head -1)

# The origin server and the gateway, forwarding "/_api/..." to the upstream's "/...". The cookie
# jar holds a session cookie, as a signed-in shell's does.
printf '[["session","%s"]]' "$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')" \
  > "$work/cookies.json"
"$host" "http://127.0.0.1:$upstream_port" "$work/ui" "$work/cookies.json" > "$work/host.out" &
host_pid=$!
pids+=("$host_pid")
while [ ! -s "$work/host.out" ]; do sleep 0.05; done
read -r origin_port secret < "$work/host.out"
gate=(--header "X-Tovisk-Origin: $secret")

# All paths answer the same bytes, and the gate turns away a request without the secret.
curl -sf "http://127.0.0.1:$upstream_port/me" > "$work/direct.body"
curl -sf -H "X-Tovisk-Origin: $secret" "http://127.0.0.1:$origin_port/_api/me" > "$work/gateway.body"
curl -sf "http://127.0.0.1:$proxy_port/_api/me" > "$work/proxy.body"
cmp -s "$work/direct.body" "$work/gateway.body" || { echo "gateway bench: bodies differ" >&2; exit 1; }
cmp -s "$work/direct.body" "$work/proxy.body" || { echo "gateway bench: proxy body differs" >&2; exit 1; }
denied=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$origin_port/_api/me")
[ "$denied" = 403 ] || { echo "gateway bench: the gate answered $denied without the secret" >&2; exit 1; }
json_bytes=$(wc -c < "$work/direct.body")

client() { timeout 300 "$client_bin" "$@"; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

raw="$work/raw.txt"
: > "$raw"
note() { echo "$*" | tee -a "$raw"; }

note "host_rss_start_kib=$(rss_kib "$host_pid")"
note "upstream=nginx/$(nginx -v 2>&1 | sed 's|.*/||') json_bytes=$json_bytes stream_bytes=$stream_bytes requests=$requests warmup=$warmup rounds=$rounds"

# Each path with the process that does its work: the upstream's worker for the direct path.
declare -A address=([direct]="$upstream_port/me" [gateway]="$origin_port/_api/me"
                    [proxy]="$proxy_port/_api/me")
declare -A stream_address=([direct]="$upstream_port/large" [gateway]="$origin_port/_api/large"
                           [proxy]="$proxy_port/_api/large")
declare -A process=([direct]="$upstream_worker" [gateway]="$host_pid" [proxy]="$proxy_worker")
orders=("direct gateway proxy" "gateway proxy direct" "proxy direct gateway")

# A latency round: all paths in one client, request by request in turn (the order turns between
# rounds), so all see the same load on a busy machine.
latency() {  # round
  local order=(${orders[$(($1 % 3))]}) targets=() cpu=() path out i
  for path in "${order[@]}"; do
    targets+=("${address[$path]}")
    cpu+=(--cpu-pid "${process[$path]}")
  done
  out=$(client latency "$requests" "$warmup" "${targets[@]}" "${gate[@]}" \
    --expect-bytes "$json_bytes" "${cpu[@]}")
  i=1
  for path in "${order[@]}"; do
    note "latency $path round=$1 $(sed -n "${i}p" <<< "$out")"
    i=$((i + 1))
  done
}

stream() {  # path round
  note "stream $1 round=$2 $(client stream "${stream_address[$1]}" "${gate[@]}" \
    --expect-bytes "$stream_bytes" --cpu-pid "${process[$1]}" --rss-pid "${process[$1]}" \
    --rss-every-ms "$rss_every_ms")"
}

echo "gateway bench: latency, $rounds rounds of $requests requests per path"
for round in $(seq "$rounds"); do
  latency "$round"
done

echo "gateway bench: ${stream_mib} MiB body, $rounds rounds per path"
# One uncounted transfer by each path first: the direct one brings the sparse file into the page
# cache; the others show as round 0 (their memory growth counts, their speed not).
client stream "$upstream_port/large" --expect-bytes "$stream_bytes" > /dev/null
stream gateway 0
stream proxy 0
for round in $(seq "$rounds"); do
  for path in ${orders[$((round % 3))]}; do stream "$path" "$round"; done
done
note "host_rss_end_kib=$(rss_kib "$host_pid")"
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

results="$build/bench-results"
mkdir -p "$results"
stamp="$(date -u +%Y%m%dT%H%M%SZ)"
python3 - "$raw" "$results/gateway-$stamp.json" "$load_before" "$load_after" <<'EOF'
import json, re, statistics, sys

raw_path, out_path, load_before, load_after = sys.argv[1:]
lines = open(raw_path).read().splitlines()
fields = lambda line: {k: float(v) for k, v in re.findall(r"(\w+)=(-?[0-9.]+)", line)}
med = statistics.median
paths = ("direct", "gateway", "proxy")

info = {}
lat = {p: {} for p in paths}
stream = {p: {} for p in paths}
for line in lines:
    words = line.split()
    if words[0] in ("latency", "stream"):
        f = fields(line)
        (lat if words[0] == "latency" else stream)[words[1]][int(f["round"])] = f
    else:
        info.update({k: v for k, v in re.findall(r"(\w+)=(\S+)", line)})

rounds = sorted(lat["direct"])
print()
print("Gateway benchmark, upstream %s, %s-byte JSON answer, %s requests per path and round"
      % (info["upstream"], info["json_bytes"], info["requests"]))
print()
print("Latency of one GET, Connection: close, sequential (microseconds)")
print("round  direct p50   p99   gateway p50   p99   proxy p50   p99   added p50: gateway  proxy")
added = {p: {"p50": [], "p99": []} for p in ("gateway", "proxy")}
for r in rounds:
    d, g, x = lat["direct"][r], lat["gateway"][r], lat["proxy"][r]
    for p, v in (("gateway", g), ("proxy", x)):
        for q in ("p50", "p99"):
            added[p][q].append(v[q + "_us"] - d[q + "_us"])
    print("%5d  %10.1f %6.1f  %11.1f %6.1f  %9.1f %6.1f   %17.1f %6.1f"
          % (r, d["p50_us"], d["p99_us"], g["p50_us"], g["p99_us"], x["p50_us"], x["p99_us"],
             added["gateway"]["p50"][-1], added["proxy"]["p50"][-1]))
summary = {}
for p in paths:
    for q in ("p50", "p99"):
        summary["%s_%s_us" % (p, q)] = med(lat[p][r][q + "_us"] for r in rounds)
    summary["%s_cpu_us_per_request" % p] = med(lat[p][r]["cpu_ms"] * 1000 / lat[p][r]["n"]
                                               for r in rounds)
for p in ("gateway", "proxy"):
    for q in ("p50", "p99"):
        summary["%s_added_%s_us" % (p, q)] = med(added[p][q])
print("median %10.1f %6.1f  %11.1f %6.1f  %9.1f %6.1f   %17.1f %6.1f"
      % (summary["direct_p50_us"], summary["direct_p99_us"], summary["gateway_p50_us"],
         summary["gateway_p99_us"], summary["proxy_p50_us"], summary["proxy_p99_us"],
         summary["gateway_added_p50_us"], summary["proxy_added_p50_us"]))
print("processor time per request (us): gateway host %.0f, nginx proxy worker %.0f, upstream %.0f"
      % (summary["gateway_cpu_us_per_request"], summary["proxy_cpu_us_per_request"],
         summary["direct_cpu_us_per_request"]))

print()
mib = float(info["stream_bytes"]) / 2**20
print("%.0f MiB body (MiB/s, share of direct; RSS growth of the serving process in MiB)" % mib)
print("round  direct   gateway share  rss     proxy  share  rss")
share = {"gateway": [], "proxy": []}
growth = {"gateway": [], "proxy": []}
cpu_per_gib = {"gateway": [], "proxy": []}
for r in sorted(stream["gateway"]):
    d = stream["direct"].get(r)
    cells = []
    for p in ("gateway", "proxy"):
        s = stream[p][r]
        grow = (s["rss_high_kib"] - s["rss_before_kib"]) / 1024
        growth[p].append(grow)
        if d:
            share[p].append(s["mib_s"] / d["mib_s"])
            cpu_per_gib[p].append(s["cpu_ms"] / (mib / 1024))
        cells.append("%7.0f  %5s  %5.2f" % (s["mib_s"], "%.2f" % share[p][-1] if d else "-", grow))
    print("%5s  %6s  %s  %s" % (r if r else "warm", "%.0f" % d["mib_s"] if d else "-",
                                cells[0], cells[1]))
counted = [r for r in sorted(stream["gateway"]) if r in stream["direct"]]
for p in paths:
    summary["stream_%s_mib_s" % p] = med(stream[p][r]["mib_s"] for r in counted)
for p in ("gateway", "proxy"):
    summary["stream_%s_share" % p] = med(share[p])
    summary["stream_%s_rss_growth_mib_max" % p] = max(growth[p])
    summary["stream_%s_cpu_ms_per_gib" % p] = med(cpu_per_gib[p])
print("median %6.0f  %7.0f  %5.2f         %7.0f  %5.2f"
      % (summary["stream_direct_mib_s"], summary["stream_gateway_mib_s"],
         summary["stream_gateway_share"], summary["stream_proxy_mib_s"],
         summary["stream_proxy_share"]))
print("processor time per GiB (ms): gateway host %.0f, nginx proxy worker %.0f"
      % (summary["stream_gateway_cpu_ms_per_gib"], summary["stream_proxy_cpu_ms_per_gib"]))

def row(figure, unit, ours, peer_value, goal, met, ratio=None):
    return {"figure": figure, "unit": unit, "ours": round(ours, 4), "peer": "nginx proxy",
            "peer_value": round(peer_value, 4),
            "ratio": round(ratio if ratio is not None else (ours / peer_value if peer_value else 0), 3),
            "goal": goal, "met": met}

g50, x50 = summary["gateway_added_p50_us"] / 1000, summary["proxy_added_p50_us"] / 1000
gs, xs = summary["stream_gateway_share"], summary["stream_proxy_share"]
label = "%s stream" % ("1 GiB" if mib == 1024 else "%.0f MiB" % mib)
rows = [
    row("added latency p50", "ms", g50, x50, "<= peer", g50 <= x50),
    row(label + ", share of direct", "", gs, xs, ">= peer", gs >= xs),
    row("added latency p99", "ms", summary["gateway_added_p99_us"] / 1000,
        summary["proxy_added_p99_us"] / 1000, None, None),
    row("CPU per small request", "us", summary["gateway_cpu_us_per_request"],
        summary["proxy_cpu_us_per_request"], None, None),
    row("CPU per GiB streamed", "ms", summary["stream_gateway_cpu_ms_per_gib"],
        summary["stream_proxy_cpu_ms_per_gib"], None, None),
    row("RSS growth during stream (largest)", "MiB", summary["stream_gateway_rss_growth_mib_max"],
        summary["stream_proxy_rss_growth_mib_max"], None, None),
]
print()
print("%-36s %10s %12s %7s  %-8s %s" % ("figure", "ours", "nginx proxy", "ratio", "goal", "met"))
for r in rows:
    print("%-36s %10.3f %12.3f %7.2f  %-8s %s" % (r["figure"] + (" (%s)" % r["unit"] if r["unit"] else ""),
                                                 r["ours"], r["peer_value"], r["ratio"],
                                                 r["goal"] or "-", "-" if r["met"] is None else r["met"]))
print("load average: %s before, %s after" % (load_before, load_after))
result = {"bench": "gateway", "load": {"before": load_before, "after": load_after},
          "rounds": len(rounds), "rows": rows,
          "detail": {"info": info, "summary": summary, "latency": lat, "stream": stream}}
with open(out_path, "w") as f:
    json.dump(result, f, indent=1)
    f.write("\n")
EOF
cp "$results/gateway-$stamp.json" "$results/gateway-latest.json"
echo "gateway bench: results in $results/gateway-$stamp.json"
