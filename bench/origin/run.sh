#!/usr/bin/env bash
# Small-file benchmark of the origin server against nginx, both on loopback serving the same
# folder, one request per connection (keep-alive off on both sides). See README.md next to this.
#
#   bash bench/origin/run.sh [seconds per round] [rounds]      defaults: 10 s, 3 rounds
#
# Needs g++, nginx and wrk (apt-get install -y nginx wrk). Environment: BENCH_CONNECTIONS (wrk
# connections, default 16), BENCH_FILE (target path, default /assets/app.js).
set -euo pipefail

seconds="${1:-10}"
rounds="${2:-3}"
connections="${BENCH_CONNECTIONS:-16}"
target="${BENCH_FILE:-/assets/app.js}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

for tool in g++ nginx wrk; do
  command -v "$tool" >/dev/null 2>&1 || { echo "origin bench: $tool is missing" >&2; exit 2; }
done

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The served folder: an index page and a small script, as the web app's assets are.
chmod 755 "$work"  # nginx workers may run as another user
mkdir -p "$work/ui/assets"
printf '<!doctype html><div id="root"></div><script src="/assets/app.js"></script>\n' \
  > "$work/ui/index.html"
head -c 1200 /dev/zero | tr '\0' 'x' | sed 's/^/console.log("/; s/$/");/' > "$work/ui/assets/app.js"

# The origin server, built as the release build would be.
g++ -std=c++23 -O2 -DNDEBUG -pthread -I "$root/src" \
  "$root/bench/origin/origin_bench_server.cpp" \
  "$root/src/origin/origin_server.cpp" "$root/src/origin/request_head.cpp" \
  "$root/src/origin/static_files.cpp" "$root/src/origin/http_exchange.cpp" \
  "$root/src/util/text.cpp" "$root/src/util/log.cpp" \
  -o "$work/origin_bench_server"
"$work/origin_bench_server" "$work/ui" > "$work/origin.port" &
pids+=($!)
while [ ! -s "$work/origin.port" ]; do sleep 0.05; done
origin_port="$(cat "$work/origin.port")"

# nginx with its usual settings for static files and keep-alive switched off.
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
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
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/ui;
    location / { try_files \$uri /index.html; }
  }
}
EOF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)
until curl -sf "http://127.0.0.1:$nginx_port$target" >/dev/null 2>&1; do sleep 0.05; done

# Both answer the same bytes.
curl -sf "http://127.0.0.1:$origin_port$target" > "$work/origin.body"
curl -sf "http://127.0.0.1:$nginx_port$target" > "$work/nginx.body"
cmp -s "$work/origin.body" "$work/nginx.body" || { echo "origin bench: bodies differ" >&2; exit 1; }

measure() {  # port -> requests per second
  wrk -t1 -c"$connections" -d"${seconds}s" -H 'Connection: close' "http://127.0.0.1:$1$target" \
    | awk '/^Requests\/sec:/ { print $2 }'
}

echo "origin bench: $rounds rounds of ${seconds}s, $connections connections, GET $target"
origin_total=0
nginx_total=0
for round in $(seq "$rounds"); do
  o=$(measure "$origin_port")
  n=$(measure "$nginx_port")
  printf 'round %d: origin %10.0f req/s   nginx %10.0f req/s   ratio %.2f\n' \
    "$round" "$o" "$n" "$(echo "$o / $n" | bc -l)"
  origin_total=$(echo "$origin_total + $o" | bc -l)
  nginx_total=$(echo "$nginx_total + $n" | bc -l)
done
printf 'mean:    origin %10.0f req/s   nginx %10.0f req/s   ratio %.2f\n' \
  "$(echo "$origin_total / $rounds" | bc -l)" "$(echo "$nginx_total / $rounds" | bc -l)" \
  "$(echo "$origin_total / $nginx_total" | bc -l)"
