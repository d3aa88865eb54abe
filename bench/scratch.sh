# Sourced by the benchmark scripts that start servers of their own, once their checks have passed:
# the load average before the run ($load_before), a scratch folder ($work) that goes when the
# script ends together with every process listed in $pids, and a free loopback port (free_port).
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
