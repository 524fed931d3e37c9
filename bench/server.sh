#!/usr/bin/env bash
# Local server benchmarks, side by side in one run:
#  1. GET health (right Host, Origin and secret, one request per connection) against nginx
#     serving a file of the same size with keep-alive off (worker_processes auto), both with
#     wrk -t2 -c32 and the game's Origin; goal: at least 0.9 times nginx.
#  2. GET of a 5 MB bundle, one connection at a time; goal: median at most 5 ms.
#  3. The server's threads and resident set with 300 idle connections open, and the latency of
#     health requests while they are open and while another client reads the bundle at
#     100 KB/s (bench/server_probe.py); goal: health within 5 ms.
#   bench/server.sh [BUILD_DIR] [SECONDS]
# BUILD_DIR is a build configured with -DPALVORN_BENCH=ON; by default build-bench, which is
# configured here (RelWithDebInfo, as ./test builds) when missing. SECONDS per measurement
# defaults to 5. Needs wrk and nginx (apt-get install wrk nginx). The controller secret stays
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

rps() { sed -n 's/^Requests\/sec: *//p'; }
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
# Runs wrk and keeps the CPU time that wrk itself spent (user + system, in seconds) in
# $work/NAME.client: on a machine whose cores wrk shares, its own work bounds the rate.
client_wrk() {  # NAME WRK-ARGUMENTS...
  local name=$1
  shift
  (
    wrk "$@"
    times >"$work/$name.times"
  )
  python3 - "$work/$name.times" >"$work/$name.client" <<'PY'
import re, sys
# The second line of `times`: the children's user and system time, as 0m1.234s 0m0.567s.
line = open(sys.argv[1]).read().splitlines()[1]
total = sum(int(m) * 60 + float(s) for m, s in re.findall(r"(\d+)m([0-9.]+)s", line))
print(total)
PY
}
export PALVORN_BENCH_PATH_FILE="$work/health.path"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
cpu_before="$(cpu_ticks "$server_pid")"
ours="$(client_wrk ours -t2 -c32 -d"${secs}s" -H "Origin: $game_origin" \
  -s "$here/bench/server_health.lua" "http://localhost:$port/" | tee "$work/ours.txt" | rps)"
ours_cpu=$(($(cpu_ticks "$server_pid") - cpu_before))
cpu_before="$(cpu_ticks "$(nginx_master auto)")"
theirs="$(client_wrk nginx -t2 -c32 -d"${secs}s" -H "Connection: close" \
  -H "Origin: $game_origin" "http://127.0.0.1:$nginx_port/health.json" | tee "$work/nginx.txt" | rps)"
theirs_cpu=$(($(cpu_ticks "$(nginx_master auto)") - cpu_before))
theirs_one="$(wrk -t2 -c32 -d"${secs}s" -H "Connection: close" -H "Origin: $game_origin" \
  "http://127.0.0.1:$nginx_one_port/health.json" | tee "$work/nginx1.txt" | rps)"
export PALVORN_BENCH_PATH_FILE="$work/bundle.path"
wrk -t1 -c1 -d"${secs}s" --latency -H "Origin: $game_origin" -s "$here/bench/server_health.lua" \
  "http://localhost:$port/" >"$work/bundle.txt"
median="$(sed -n 's/^ *50% *//p' "$work/bundle.txt")"

errors() { grep -E 'Socket errors|Non-2xx' "$1" | sed 's/^ */    /' || true; }
echo "health, one request per connection (wrk -t2 -c32, ${secs}s):"
echo "  local server: $ours requests/s"
errors "$work/ours.txt"
echo "  nginx:        $theirs requests/s"
errors "$work/nginx.txt"
echo "  nginx, 1 worker: $theirs_one requests/s"
python3 - "$ours" "$theirs" "$median" "$theirs_one" "$ours_cpu" "$theirs_cpu" "$(getconf CLK_TCK)" \
  "$secs" "$(cat "$work/ours.client")" "$(cat "$work/nginx.client")" "$(nproc)" <<'PY'
import re, sys
ours, theirs, median = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
ratio = ours / theirs
print(f"  ratio to nginx with 1 worker: {ours / float(sys.argv[4]):.2f}")
# CPU time per counted request, which the load of the machine disturbs far less than the rate.
tick, secs = 1e6 / float(sys.argv[7]), float(sys.argv[8])
for name, ticks, rate in (("local server", sys.argv[5], ours), ("nginx", sys.argv[6], theirs)):
    print(f"  CPU per request, {name}: {float(ticks) * tick / (rate * secs):.1f} us")
# wrk's own CPU per counted request. Against the local server it makes two connections per
# answer (the body ends with the close), so on a machine whose cores wrk shares, the rate can
# be no higher than the cores divided by that, even for a server that costs nothing.
client_ours, client_theirs, cores = float(sys.argv[9]), float(sys.argv[10]), int(sys.argv[11])
for name, cpu, rate in (("local server", client_ours, ours), ("nginx", client_theirs, theirs)):
    print(f"  CPU per request, wrk against {name}: {cpu * 1e6 / (rate * secs):.1f} us")
ceiling = cores / (client_ours / (ours * secs))
print(f"  most that wrk's own work allows against the local server on {cores} cores: "
      f"{ceiling:.0f} requests/s, {ceiling / theirs:.2f} of nginx")
value, unit = re.fullmatch(r"([0-9.]+)(us|ms|s)", median).groups()
ms = float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
print(f"  ratio:        {ratio:.2f} (goal: at least 0.9) {'ok' if ratio >= 0.9 else 'MISSED'}")
print(f"bundle of 5 MiB, one connection at a time: median {ms:.2f} ms "
      f"(goal: at most 5 ms) {'ok' if ms <= 5 else 'MISSED'}")
PY
python3 "$here/bench/server_probe.py" "$port" "$server_pid" "$work/health.path" "$work/bundle.path"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
