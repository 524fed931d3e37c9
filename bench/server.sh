#!/usr/bin/env bash
# Local server benchmarks, side by side in one run:
#  1. GET health (right Host, Origin and secret, one request per connection) against nginx
#     serving a file of the same size with keep-alive off (worker_processes auto), both driven by
#     palvorn_http_load (2 threads, 32 connections, the game's Origin), which reads each answer
#     to the close; goal: at least 0.9 times nginx, and no more CPU per answered request.
#  2. GET of a 5 MB bundle, one connection at a time; goal: median at most 5 ms.
#  3. The server's threads and resident set with 300 idle connections open, and the latency of
#     health requests while they are open and while another client reads the bundle at
#     100 KB/s (bench/server_probe.py); goal: health within 5 ms.
#   bench/server.sh [BUILD_DIR] [SECONDS]
# BUILD_DIR is a build configured with -DPALVORN_BENCH=ON; by default build-bench, which is
# configured here (RelWithDebInfo, as ./test builds) when missing. SECONDS per measurement
# defaults to 5. Needs wrk (for the bundle) and nginx (apt-get install wrk nginx). The controller secret stays
# in owner-only files: it is never on a command line or in the output.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build-bench}"
secs="${2:-5}"
for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing $tool: apt-get install wrk nginx" >&2; exit 1; }
done
source "$here/bench/server_bench_build.sh"
ensure_server_bench "$build"

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/nginx/www" "$work/nginx/logs"
export HOME="$work/home"
unset LOCALAPPDATA APPDATA PALVORN_API_URL PALVORN_UPDATE_MANIFEST_URL
python3 -c 'import sys; sys.stdout.write(("x" * 99 + "\n") * (5 * 1024 * 1024 // 100))' \
  >"$work/bundle.js"

game_origin="https://minibia.com"
"$build/palvorn_server_bench" --bundle "$work/bundle.js" --origin-file "$work/origin" \
  >"$work/server.out" &
server_pid=$!
pids+=($server_pid)
for _ in $(seq 100); do [ -s "$work/origin" ] && break; sleep 0.05; done
[ -s "$work/origin" ] || { echo "the server did not start" >&2; cat "$work/server.out" >&2; exit 1; }
port="$(sed -n 's/^port //p' "$work/server.out")"
secret_path="$(sed "s|^http://localhost:$port||" "$work/origin")"
printf '%s/palvorn/health\n' "$secret_path" >"$work/health.path"
printf '%s/palvorn.production.js\n' "$secret_path" >"$work/bundle.path"
chmod 600 "$work/health.path" "$work/bundle.path"

# nginx serves a file of the health answer's size, with keep-alive off.
health_body="{\"app\": \"palvorn\", \"mode\": \"embedded\", \"port\": $port, \"version\": \"0.0.0\"}"
printf '%s' "$health_body" >"$work/nginx/www/health.json"
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
chmod 755 "$work" "$work/nginx" "$work/nginx/www"
# Two nginx: as configured for the goal (a worker per core) and with one worker, which shows
# what one process does against the server's one event-loop thread.
start_nginx() {  # NAME WORKERS PORT
  mkdir -p "$work/nginx/$1"
  cat >"$work/nginx/$1/nginx.conf" <<CONF
worker_processes $2;
pid $work/nginx/$1/nginx.pid;
error_log $work/nginx/logs/$1.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  default_type application/json;
  server { listen 127.0.0.1:$3; root $work/nginx/www; }
}
CONF
  nginx -p "$work/nginx/$1" -c "$work/nginx/$1/nginx.conf" -g 'daemon off;' &
  pids+=($!)
}
nginx_port="$(free_port)"
nginx_one_port="$(free_port)"
start_nginx auto auto "$nginx_port"
start_nginx one 1 "$nginx_one_port"
sleep 0.5

# CPU time (user + system, in clock ticks) of the given processes and, for nginx, their workers.
cpu_ticks() {
  local total=0 pid fields
  for pid in "$@" $(pgrep -P "$1" || true); do
    read -r -a fields <"/proc/$pid/stat"
    total=$((total + fields[13] + fields[14]))
  done
  echo "$total"
}
nginx_master() { cat "$work/nginx/$1/nginx.pid"; }
# One request per connection, each answer read to the close, from 2 threads over 32 connections.
# The answered requests go to $work/NAME.load.
load() {  # NAME PORT PATH-FILE HOST
  "$build/palvorn_http_load" --port "$2" --path-file "$3" --host "$4" \
    --header "Origin: $game_origin" --connections 32 --threads 2 --seconds "$secs" >"$work/$1.load"
}
answered() { sed -n 's/^answered //p' "$work/$1.load"; }
printf '/health.json\n' >"$work/nginx.path"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
cpu_before="$(cpu_ticks "$server_pid")"
load ours "$port" "$work/health.path" "localhost:$port"
ours_cpu=$(($(cpu_ticks "$server_pid") - cpu_before))
cpu_before="$(cpu_ticks "$(nginx_master auto)")"
load nginx "$nginx_port" "$work/nginx.path" "127.0.0.1:$nginx_port"
theirs_cpu=$(($(cpu_ticks "$(nginx_master auto)") - cpu_before))
load nginx1 "$nginx_one_port" "$work/nginx.path" "127.0.0.1:$nginx_one_port"
export PALVORN_BENCH_PATH_FILE="$work/bundle.path"
wrk -t1 -c1 -d"${secs}s" --latency -H "Origin: $game_origin" -s "$here/bench/server_health.lua" \
  "http://localhost:$port/" >"$work/bundle.txt"
median="$(sed -n 's/^ *50% *//p' "$work/bundle.txt")"

echo "health, one request per connection (palvorn_http_load, 2 threads, 32 connections, ${secs}s):"
for name in ours nginx nginx1; do
  case $name in ours) label="local server:   " ;; nginx) label="nginx:          " ;;
    nginx1) label="nginx, 1 worker:" ;; esac
  echo "  $label $(sed -n 's/^requests\/s //p' "$work/$name.load") requests/s," \
    "$(sed -n 's/^failed //p' "$work/$name.load") failed"
done
python3 - "$(answered ours)" "$(answered nginx)" "$(answered nginx1)" "$ours_cpu" "$theirs_cpu" \
  "$(getconf CLK_TCK)" "$median" <<'PY'
import re, sys
ours, theirs, theirs_one = (float(v) for v in sys.argv[1:4])
ours_ticks, theirs_ticks, hz, median = float(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6]), sys.argv[7]
print(f"  ratio to nginx with 1 worker: {ours / theirs_one:.2f}")
# CPU time per answered request, which the load of the machine disturbs far less than the rate.
ours_us, theirs_us = ours_ticks * 1e6 / hz / ours, theirs_ticks * 1e6 / hz / theirs
print(f"  CPU per answered request, local server: {ours_us:.1f} us")
print(f"  CPU per answered request, nginx:        {theirs_us:.1f} us "
      f"{'ok' if ours_us <= theirs_us else 'MISSED'} (goal: the local server at most nginx's)")
ratio = ours / theirs
print(f"  ratio:        {ratio:.2f} (goal: at least 0.9) {'ok' if ratio >= 0.9 else 'MISSED'}")
value, unit = re.fullmatch(r"([0-9.]+)(us|ms|s)", median).groups()
ms = float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
print(f"bundle of 5 MiB, one connection at a time: median {ms:.2f} ms "
      f"(goal: at most 5 ms) {'ok' if ms <= 5 else 'MISSED'}")
PY
python3 "$here/bench/server_probe.py" "$port" "$server_pid" "$work/health.path" "$work/bundle.path"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
