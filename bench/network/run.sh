#!/usr/bin/env bash
# The gateway in front of an HTTPS service behind a network with a fixed delay, next to the page
# talking to that service itself (direct mode, as the shell runs without ui/). See README.md.
#
#   bash bench/network/run.sh [BUILD_DIR] [ROUNDS]      defaults: build/release, 5 rounds
#
# Environment: BENCH_DELAY_MS (one way, default 20), BENCH_PATTERNS (patterns per client and
# round, default 10; the first is cold), BENCH_LARGE_MIB (default 1), BENCH_UPSTREAMS (default
# "h2 http1.1": the service offering HTTP/2, and one speaking HTTP/1.1 only).
set -euo pipefail

build="${1:-build/release}"
rounds="${2:-${BENCH_RUNS:-5}}"
delay_ms="${BENCH_DELAY_MS:-20}"
patterns="${BENCH_PATTERNS:-10}"
large_mib="${BENCH_LARGE_MIB:-1}"
upstreams="${BENCH_UPSTREAMS:-h2 http1.1}"

proxy_bin="$build/bench/network/delay_proxy"
client_bin="$build/bench/network/pattern_client"
host_bin="$build/bench/origin/gateway_bench_host"
for bin in "$proxy_bin" "$client_bin" "$host_bin"; do
  [ -x "$bin" ] || { echo "network bench: no $bin (cmake --build $build --target delay_proxy pattern_client gateway_bench_host)" >&2; exit 2; }
done
for tool in nginx openssl python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "network bench: $tool is missing" >&2; exit 2; }
done
source "$(dirname "${BASH_SOURCE[0]}")/../scratch.sh"
chmod 755 "$work"

# A test authority and a certificate for 127.0.0.1 that it signed.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=tovisk bench authority" -keyout "$work/ca-key.pem" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$work/server-key.pem" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > "$work/ext.cnf"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca-key.pem" \
  -CAcreateserial -days 2 -extfile "$work/ext.cnf" -out "$work/server.pem" 2>/dev/null
chmod 644 "$work"/*.pem

mkdir -p "$work/files" "$work/ui"
head -c $((large_mib * 1024 * 1024)) /dev/urandom > "$work/files/large"
large_bytes=$((large_mib * 1024 * 1024))
json='{"id":"u_7f3c2a9e","name":"Bench User","plan":"team","unread":3,"features":["runner","sync"]}'
small_bytes=${#json}
printf '<!doctype html><div id="root"></div>\n' > "$work/ui/index.html"
printf '[["session","%s"]]' "$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')" \
  > "$work/cookies.json"

# The service: nginx over TLS, keeping connections open as a service on the internet does.
upstream() {  # name port listen-flags
  mkdir -p "$work/$1"
  cat > "$work/$1/nginx.conf" <<CONF
worker_processes 1;
pid $work/$1/nginx.pid;
error_log $work/$1/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  gzip off;
  keepalive_timeout 75s;
  keepalive_requests 10000;
  ssl_session_cache shared:bench:1m;
  client_body_temp_path $work/$1/body;
  proxy_temp_path $work/$1/proxy;
  fastcgi_temp_path $work/$1/fastcgi;
  uwsgi_temp_path $work/$1/uwsgi;
  scgi_temp_path $work/$1/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$2 $3;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server-key.pem;
    root $work/files;
    location = /me { default_type application/json; return 200 '$json'; }
    location = /large { }
  }
}
CONF
  nginx -c "$work/$1/nginx.conf" -p "$work/$1" &
  pids+=($!)
}

raw="$work/raw.txt"
: > "$raw"
note() { echo "$*" | tee -a "$raw"; }
note "delay_ms=$delay_ms patterns=$patterns large_bytes=$large_bytes small_bytes=$small_bytes rounds=$rounds"

connections() { sed -n 's/^connections=//p' "$1" | tail -1 | grep . || echo 0; }

for kind in $upstreams; do
  case "$kind" in
    h2) flags="ssl http2" ;;
    http1.1) flags="ssl" ;;
    *) echo "network bench: unknown upstream $kind" >&2; exit 2 ;;
  esac
  service_port=$(free_port)
  upstream "$kind" "$service_port" "$flags"
  until curl -sfk "https://127.0.0.1:$service_port/me" >/dev/null 2>&1; do sleep 0.05; done
  "$proxy_bin" "$service_port" "$delay_ms" > "$work/$kind.proxy.out" 2> "$work/$kind.proxy.err" &
  pids+=($!)
  while [ ! -s "$work/$kind.proxy.out" ]; do sleep 0.05; done
  read -r network_port < "$work/$kind.proxy.out"
  direct=(https://127.0.0.1:$network_port --cainfo "$work/ca.pem")
  common=(--patterns "$patterns" --small-bytes "$small_bytes" --large-bytes "$large_bytes")

  echo "network bench: $kind service, $rounds rounds of $patterns patterns per path"
  for round in $(seq "$rounds"); do
    # A gateway started afresh each round: its first pattern is the cold one.
    rm -f "$work/host.out"
    SSL_CERT_FILE="$work/ca.pem" "$host_bin" "https://127.0.0.1:$network_port" "$work/ui" \
      "$work/cookies.json" > "$work/host.out" &
    host_pid=$!
    pids+=("$host_pid")
    while [ ! -s "$work/host.out" ]; do sleep 0.05; done
    read -r origin_port secret < "$work/host.out"
    gateway=(http://127.0.0.1:$origin_port/_api --header "X-Tovisk-Origin: $secret")
    order="direct gateway"
    [ $((round % 2)) -eq 0 ] && order="gateway direct"
    for path in $order; do
      before=$(connections "$work/$kind.proxy.err")
      if [ "$path" = direct ]; then
        out=$(timeout 300 "$client_bin" "${direct[@]}" "${common[@]}")
      else
        out=$(timeout 300 "$client_bin" "${gateway[@]}" "${common[@]}")
      fi
      after=$(connections "$work/$kind.proxy.err")
      while read -r line; do
        note "$kind $path round=$round $line"
      done <<< "$out"
      note "$kind $path round=$round network_connections=$((after - before))"
    done
    kill "$host_pid"
    wait "$host_pid" 2>/dev/null || true
  done
done
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

results="$build/bench-results"
mkdir -p "$results"
stamp="$(date -u +%Y%m%dT%H%M%SZ)"
python3 - "$raw" "$results/gateway-network-$stamp.json" "$load_before" "$load_after" <<'PY'
import json, re, statistics, sys

raw_path, out_path, load_before, load_after = sys.argv[1:]
med = statistics.median
info, data, conns = {}, {}, {}
for line in open(raw_path).read().splitlines():
    words = line.split()
    f = dict(re.findall(r"(\w+)=(\S+)", line))
    if len(words) > 2 and words[1] in ("direct", "gateway"):
        kind, path, rnd = words[0], words[1], int(f["round"])
        if "network_connections" in f:
            conns.setdefault(kind, {}).setdefault(path, {})[rnd] = int(f["network_connections"])
        else:
            data.setdefault(kind, {}).setdefault(path, {}).setdefault(rnd, []).append(
                {k: float(v) for k, v in f.items() if k != "round"})
    else:
        info.update(f)

rows, summary = [], {}
phases = ("total_ms", "burst_ms", "download_ms", "sequential_ms")
for kind, paths in data.items():
    rounds = sorted(set(paths["direct"]) & set(paths["gateway"]))
    s = summary.setdefault(kind, {})
    for path in ("direct", "gateway"):
        for phase in phases:
            s[f"{path}_cold_{phase}"] = med(paths[path][r][0][phase] for r in rounds)
            s[f"{path}_warm_{phase}"] = med(med(p[phase] for p in paths[path][r][1:]) for r in rounds)
        s[f"{path}_http2"] = any(p["http2"] for r in rounds for p in paths[path][r])
        s[f"{path}_network_connections"] = med(conns[kind][path][r] for r in rounds)
    for which in ("warm", "cold"):
        ratios = []
        for r in rounds:
            pick = (lambda ps: ps[0]["total_ms"]) if which == "cold" else \
                   (lambda ps: med(p["total_ms"] for p in ps[1:]))
            ratios.append(pick(paths["gateway"][r]) / pick(paths["direct"][r]))
        s[f"{which}_ratio_per_round"] = ratios
        s[f"{which}_ratio"] = med(ratios)
    print()
    print(f"{kind} service, {info['delay_ms']} ms each way, medians of {len(rounds)} rounds (ms)")
    print("%-10s %-8s %9s %9s %9s %9s" % ("pattern", "path", "total", "burst", "download", "5 calls"))
    for which in ("cold", "warm"):
        for path in ("direct", "gateway"):
            print("%-10s %-8s %9.1f %9.1f %9.1f %9.1f" % (which, path,
                  *(s[f"{path}_{which}_{phase}"] for phase in phases)))
        print("%-10s ratio gateway/direct per round: %s (median %.3f)" % (which,
              " ".join("%.3f" % x for x in s[f"{which}_ratio_per_round"]), s[f"{which}_ratio"]))
    print("connections over the network per client run (%d patterns): direct %s, gateway %s"
          % (int(info["patterns"]), s["direct_network_connections"], s["gateway_network_connections"]))
    label = "HTTP/2" if kind == "h2" else "HTTP/1.1"
    def row(figure, ours, peer, ratio, goal=None, met=None, unit="ms"):
        return {"figure": figure, "unit": unit, "ours": round(ours, 3), "peer": "direct",
                "peer_value": round(peer, 3), "ratio": round(ratio, 3), "goal": goal, "met": met}
    w = s["warm_ratio"]
    rows.append(row(f"page pattern, warm, {label} service", s["gateway_warm_total_ms"],
                    s["direct_warm_total_ms"], w, "<= 1.05x", w <= 1.05))
    rows.append(row(f"page pattern, cold, {label} service", s["gateway_cold_total_ms"],
                    s["direct_cold_total_ms"], s["cold_ratio"]))
    for phase, name in (("burst_ms", "20 parallel calls"), ("download_ms", "1 MiB download"),
                        ("sequential_ms", "5 calls in a row")):
        g, d = s[f"gateway_warm_{phase}"], s[f"direct_warm_{phase}"]
        rows.append(row(f"  {name}, warm, {label}", g, d, g / d))
    g, d = s["gateway_network_connections"], s["direct_network_connections"]
    rows.append(row(f"  connections opened per run, {label}", g, d, g / d if d else 0, unit=""))

print()
print("load average: %s before, %s after" % (load_before, load_after))
with open(out_path, "w") as f:
    json.dump({"bench": "gateway-network", "load": {"before": load_before, "after": load_after},
               "rounds": int(info["rounds"]), "rows": rows,
               "detail": {"info": info, "summary": summary, "patterns": data,
                          "network_connections": conns}}, f, indent=1)
    f.write("\n")
PY
cp "$results/gateway-network-$stamp.json" "$results/gateway-network-latest.json"
echo "network bench: results in $results/gateway-network-$stamp.json"
