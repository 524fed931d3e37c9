#!/usr/bin/env bash
# Watcher benchmarks against a real headless Chromium (tests/support/chromium_wrapper.sh) with
# the demo's stand-in game page, the sample bundle and a loopback update manifest:
#   1. `palvorn --attach --once --no-server` against a page that is already injected: median
#      wall time from exec to exit (hyperfine). Goal: at most 100 ms.
#   2. The watcher (a normal run with --attach and the local server) with two game pages and
#      the default poll interval: CPU time (utime + stime) over a window. Goal: at most 1% of
#      one core.
#   3. The same run's resident set (VmRSS), sampled twice a second over that window. Goal: at
#      most 16 MB.
# Usage: bench/watch.sh [BUILD_DIR] [RUNS] [WINDOW_SECONDS]   defaults: build, 200, 60
# With the default BUILD_DIR the script builds it first (scripts/build default, optimised),
# after waiting for a build that someone else runs there. Part 2 takes the controller lock on
# 127.0.0.1:32100, so it waits while another launcher holds it. Ends with 1 when a goal is missed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:-$root/build}")"
runs="${2:-200}"
window="${3:-60}"
bun="$root/node_modules/.bin/bun"
palvorn="$build/palvorn"
LOCK_PORT=32100

log() { echo "watch bench: $*" >&2; }
die() {
  log "$*"
  exit 2
}

command -v hyperfine >/dev/null || die "hyperfine is missing (apt-get install -y hyperfine)"
[ -x "$bun" ] || die "Bun is missing ($bun; scripts/bootstrap installs it)"
[ -x /usr/bin/chromium ] || die "Debian's chromium is missing"

# Another build in the same directory (ninja runs with that directory as its working one).
build_running() {
  local pid
  for pid in $(pgrep -x ninja || true); do
    [ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" = "$build" ] && return 0
  done
  return 1
}

if [ "$build" = "$root/build" ]; then
  if build_running; then
    log "waiting for another build in $build"
    while build_running; do sleep 10; done
  fi
  "$root/scripts/build" default >&2
fi
[ -x "$palvorn" ] || die "no launcher at $palvorn"

work="$(mktemp -d)"
peers_pid=""
chrome_pid=""
launcher_pid=""
stdin_pid=""
# Every Chromium process that runs on this benchmark's own profile.
chromium_pids() {
  local dir
  for dir in /proc/[0-9]*; do
    { tr '\0' '\n' <"$dir/cmdline"; } 2>/dev/null | grep -qxF -- "--user-data-dir=$work/profile" &&
      echo "${dir#/proc/}"
  done
  return 0
}
cleanup() {
  set +e
  [ -n "$launcher_pid" ] && kill -INT "$launcher_pid" 2>/dev/null && wait "$launcher_pid" 2>/dev/null
  [ -n "$stdin_pid" ] && kill "$stdin_pid" 2>/dev/null
  [ -n "$peers_pid" ] && kill "$peers_pid" 2>/dev/null
  if [ -n "$chrome_pid" ]; then
    kill -KILL -- "-$chrome_pid" 2>/dev/null
    for pid in $(chromium_pids); do kill -KILL "$pid" 2>/dev/null; done
    sleep 0.5
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export HOME="$work/home"
unset LOCALAPPDATA APPDATA CHROME_PATH PALVORN_API_URL
mkdir -p "$HOME"

load() { cut -d' ' -f1-3 /proc/loadavg; }
wait_for() {  # SECONDS COMMAND...: true once the command succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}
counts() { curl -sf "http://127.0.0.1:$peers_port/counts"; }
pages() { "$bun" "$root/bench/watch_pages.ts" --debug-port "$debug_port" --url "$game_url" 2>/dev/null; }
injected_pages() { [ "$(pages | jq .injected)" -ge "$1" ] 2>/dev/null; }

# The peers: game page, manifest and bundle.
"$bun" "$root/bench/watch_peers.ts" --version 0.0.0 >"$work/peers" &
peers_pid=$!
wait_for 20 test -s "$work/peers" || die "the loopback peers did not start"
peers_port="$(head -n 1 "$work/peers")"
game_url="http://127.0.0.1:$peers_port/play"
export PALVORN_UPDATE_MANIFEST_URL="http://127.0.0.1:$peers_port/latest.json"

# Headless Chromium on a temporary profile, with one game page.
setsid "$root/tests/support/chromium_wrapper.sh" --remote-debugging-port=0 \
  "--user-data-dir=$work/profile" --no-default-browser-check "$game_url" >/dev/null 2>&1 &
chrome_pid=$!
disown "$chrome_pid"  # killed in the clean-up without a job report
wait_for 30 test -s "$work/profile/DevToolsActivePort" || die "Chromium opened no debug port"
debug_port="$(head -n 1 "$work/profile/DevToolsActivePort")"
wait_for 30 curl -sf "http://127.0.0.1:$debug_port/json/version" -o /dev/null ||
  die "Chromium's debug port does not answer"
page_count_at_least() { [ "$(pages | jq .pages)" -ge "$1" ] 2>/dev/null; }
wait_for 30 page_count_at_least 1 || die "Chromium shows no game page"

log "launcher $palvorn ($(file -b "$palvorn" | cut -d, -f1)), build type" \
  "$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || echo unknown)"
log "Chromium $(/usr/bin/chromium --version 2>/dev/null | head -n 1), debug port $debug_port;" \
  "game page $game_url; load at start $(load)"

# --- 1. --attach --once --no-server against an injected page -------------------------------
once=("$palvorn" --attach --once --no-server --debug-port "$debug_port" --url "$game_url"
  --server-port "$peers_port")
# The first run injects the bundle served by the peers; every later run finds the page
# injected ("Palvorn already injected") and fetches nothing.
"${once[@]}" >"$work/once.out" 2>&1 || die "the first --once run failed: $(cat "$work/once.out")"
grep -qx "PalVorn running 0.0.0." "$work/once.out" || die "unexpected output: $(cat "$work/once.out")"
if grep -q "update check failed" "$work/once.out"; then die "$(cat "$work/once.out")"; fi
injected_pages 1 || die "the first --once run injected nothing"
[ "$(counts | jq .bundle)" -eq 1 ] || die "the first --once run did not fetch the bundle once"

load_before="$(load)"
hyperfine -N --style basic --warmup 5 --runs "$runs" --export-json "$work/once.json" \
  "${once[*]}" >&2
load_after="$(load)"
[ "$(counts | jq .bundle)" -eq 1 ] || die "a timed run fetched the bundle again"
manifests="$(counts | jq .manifest)"
result() { jq -r ".results[0].$1" "$work/once.json"; }
ms() { awk -v s="$1" 'BEGIN { printf "%.1f", s * 1000 }'; }
once_median="$(ms "$(result median)")"
once_mean="$(ms "$(result mean)")"
once_cpu="$(ms "$(awk -v u="$(result user)" -v s="$(result system)" 'BEGIN { print u + s }')")"
once_ok="$(awk -v m="$once_median" 'BEGIN { print (m <= 100) ? "met" : "MISSED" }')"

# --- 2. and 3. the watcher with two game pages ----------------------------------------------
curl -sf -X PUT "http://127.0.0.1:$debug_port/json/new?$game_url" -o /dev/null ||
  die "Chromium opened no second page"
wait_for 30 page_count_at_least 2 || die "the second game page did not load"

lock_held() { ss -ltnH "sport = :$LOCK_PORT" | grep -q .; }
mkfifo "$work/stdin"
sleep 100000 >"$work/stdin" &  # keeps the new-client prompt waiting for a line
stdin_pid=$!
for attempt in $(seq 100); do
  if lock_held; then
    log "another launcher holds 127.0.0.1:$LOCK_PORT; waiting"
    while lock_held; do sleep 5; done
  fi
  "$palvorn" --attach --debug-port "$debug_port" --url "$game_url" --server-port 0 \
    <"$work/stdin" >"$work/watch.out" 2>"$work/watch.err" &
  launcher_pid=$!
  wait_for 30 grep -qs "^Press Enter" "$work/watch.out" && break
  if grep -q "already running" "$work/watch.out"; then  # lost the lock to another launcher
    wait "$launcher_pid" || true
    launcher_pid=""
    continue
  fi
  die "the watcher did not start: $(cat "$work/watch.out" "$work/watch.err")"
done
[ -n "$launcher_pid" ] || die "the controller lock stayed busy"
wait_for 30 injected_pages 2 || die "the watcher did not inject both pages"
sleep 3  # past the first injections: the window holds only steady scans

cpu_ticks() {  # utime + stime of the whole process, in clock ticks
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$launcher_pid/stat"
}
status_kb() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$launcher_pid/status"; }
hz="$(getconf CLK_TCK)"
watch_load_before="$(load)"
ticks0="$(cpu_ticks)"
start_ns="$(date +%s%N)"
rss_max=0
rss_sum=0
samples=0
end=$((SECONDS + window))
while [ "$SECONDS" -lt "$end" ]; do
  kill -0 "$launcher_pid" 2>/dev/null || die "the watcher ended: $(cat "$work/watch.err")"
  rss="$(status_kb VmRSS)"
  rss_sum=$((rss_sum + rss))
  samples=$((samples + 1))
  [ "$rss" -gt "$rss_max" ] && rss_max="$rss"
  sleep 0.5
done
ticks1="$(cpu_ticks)"
end_ns="$(date +%s%N)"
watch_load_after="$(load)"
hwm="$(status_kb VmHWM)"
rss_anon="$(status_kb RssAnon)"
rss_file="$(status_kb RssFile)"
threads="$(status_kb Threads)"
# Where the resident set lies: the largest mappings, summed per file.
awk '/^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6) ? $6 : "[anonymous]" }
  $1 == "Rss:" { rss[name] += $2 }
  END { for (n in rss) if (rss[n] >= 256) printf "%8d kB  %s\n", rss[n], n }' \
  "/proc/$launcher_pid/smaps" | sort -rn | head -n 12 | sed 's/^/watch bench: RSS /' >&2
injected_pages 2 || die "a page lost its injection during the window"
if grep -q "failed" "$work/watch.err"; then die "the watcher reported: $(cat "$work/watch.err")"; fi
kill -INT "$launcher_pid"
watch_status=0
wait "$launcher_pid" || watch_status=$?
launcher_pid=""
[ "$watch_status" -eq 0 ] || die "the watcher ended with status $watch_status after SIGINT"

elapsed="$(awk -v a="$start_ns" -v b="$end_ns" 'BEGIN { printf "%.1f", (b - a) / 1e9 }')"
cpu_s="$(awk -v t="$((ticks1 - ticks0))" -v hz="$hz" 'BEGIN { printf "%.2f", t / hz }')"
cpu_pct="$(awk -v c="$cpu_s" -v e="$elapsed" 'BEGIN { printf "%.2f", c / e * 100 }')"
cpu_ok="$(awk -v p="$cpu_pct" 'BEGIN { print (p <= 1) ? "met" : "MISSED" }')"
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k * 1024 / 1e6 }'; }  # /proc gives KiB
rss_ok="$(awk -v k="$rss_max" 'BEGIN { print (k * 1024 <= 16e6) ? "met" : "MISSED" }')"

cat <<EOF
$(date -u +%Y-%m-%d), $(nproc) cores, $(uname -sr)
1. --attach --once --no-server, already injected, $runs runs: median $once_median ms, mean $once_mean ms, mean CPU $once_cpu ms; goal <= 100 ms: $once_ok (load $load_before -> $load_after; $manifests manifest requests, 1 bundle request)
2. watcher, 2 game pages, poll 1 s: $cpu_s CPU s over $elapsed s = $cpu_pct% of one core; goal <= 1%: $cpu_ok (load $watch_load_before -> $watch_load_after)
3. watcher with its server: VmRSS max $(mb "$rss_max") MB, mean $(mb $((rss_sum / samples))) MB over $samples samples (at the end $(mb "$rss_anon") MB anonymous, $(mb "$rss_file") MB file-backed; VmHWM $(mb "$hwm") MB; $threads threads); goal <= 16 MB: $rss_ok
EOF
[ "$once_ok$cpu_ok$rss_ok" = metmetmet ]
