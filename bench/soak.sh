#!/usr/bin/env bash
# Soak test of the launcher (not run by ./test): MINUTES of a normal launcher run (the controller
# lock, the local server, the browser it starts, the watcher and the new-client prompt) with a
# real headless Chromium (tests/support/chromium_wrapper.sh as CHROME_PATH) showing two pages of
# the demo's stand-in game, served on loopback by bench/watch_peers.ts together with an update
# manifest, on a browser profile that is aged first (see below). Meanwhile bench/soak_driver.ts reloads a game page five times a minute and kills the
# browser once a minute (SIGKILL to its main process) and then presses Enter on the launcher's
# prompt, which starts a new browser; bench/soak_load.ts sends a steady 200 requests a second to
# the local server's health, configuration and bundle routes, as the page sends them.
# Every 10 seconds it records the launcher's resident set, descriptors and threads, the
# browser's processes and the launcher's unreaped children, and the requests answered and
# failed so far. At the end it prints the table and three checks, and writes them to a file in
# BUILD_DIR with the raw samples beside it:
#  1. the live heap bytes are flat after the first three minutes;
#  2. the resident set stays under 16 MB (16 000 000 bytes) for the whole run;
#  3. descriptors, threads, browser processes and unreaped children are flat after the first
#     minute.
# The live heap bytes come from heaptrack, attached to the launcher when the measured minutes
# begin: for each minute, the median of the bytes allocated since then and still in use.
# heaptrack's own memory is then part of the launcher's resident set, which only makes check 2
# harder. PALVORN_SOAK_HEAPTRACK=0 runs without it and leaves check 1 unjudged. The
# allocator's own in-use count is no measure of live data: it includes the chunks that glibc's
# per-thread caches hold, and those fill slowly over a run.
# A series is flat unless the median of its last third lies above the largest value of its
# first third, or more than a tenth above the median of its first third: single samples move
# both ways, a leak lifts the whole late part. Pages that the allocator keeps after a burst are
# not growth, so the resident set has a bound, not a flatness check. The exit status is 0 when
# all three hold, 1 when one fails.
#   bench/soak.sh [MINUTES] [BUILD_DIR]   defaults: 30, build
# The whole run lives in a private network namespace (unshare -n), so its controller lock on
# 127.0.0.1:32100 and its ports never meet another launcher or test on the machine. The
# controller secret stays in owner-only files: never on a command line or in the output.
# Needs what scripts/bootstrap installs (Bun, Chromium, python3, util-linux's unshare) and
# heaptrack with gdb (apt-get install heaptrack gdb).
# The whole script is one block, read before it runs: an edit of this file during a run does
# not change the run.
{
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
minutes="${1:-30}"
build="$(realpath -m "${2:-$root/build}")"
palvorn="$build/palvorn"
bun="$root/node_modules/.bin/bun"
SAMPLE_SECONDS=10
RATE=200

log() { echo "soak: $*" >&2; }
die() {
  log "$*"
  exit 2
}
[[ "$minutes" =~ ^[1-9][0-9]*$ ]] || die "usage: bench/soak.sh [MINUTES] [BUILD_DIR]"
[ -x "$palvorn" ] || die "no launcher at $palvorn (cmake --preset default && cmake --build build)"
[ -x "$bun" ] || die "Bun is missing ($bun; scripts/bootstrap installs it)"
[ -x /usr/bin/chromium ] || die "Debian's chromium is missing (scripts/bootstrap installs it)"
heaptrack_mode="${PALVORN_SOAK_HEAPTRACK:-1}"
if [ "$heaptrack_mode" = 1 ]; then
  command -v heaptrack >/dev/null 2>&1 || die "heaptrack is missing (apt-get install heaptrack gdb)"
fi

if [ -z "${PALVORN_SOAK_NETNS:-}" ]; then
  unshare -n true 2>/dev/null || die "cannot make a private network namespace (unshare -n; run as root)"
  PALVORN_SOAK_NETNS=1 PALVORN_SOAK_HEAPTRACK="$heaptrack_mode" exec unshare -n "$0" "$minutes" "$build"
fi
ip link set lo up 2>/dev/null || true

table="$build/soak-$(date -u +%Y%m%dT%H%MZ).txt"
commit="$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"  # at the start
work="$(mktemp -d)"
profile="$work/profile"
pids=()
launcher_pid=""
kill_browsers() {
  local dir
  for dir in /proc/[0-9]*; do
    { tr '\0 ' '\n\n' <"$dir/cmdline"; } 2>/dev/null | grep -xF -- "--user-data-dir=$profile" \
      >/dev/null && kill -KILL "${dir#/proc/}" 2>/dev/null
  done
  return 0
}
cleanup() {
  set +e
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  [ -n "$launcher_pid" ] && kill -INT "$launcher_pid" 2>/dev/null && wait "$launcher_pid" 2>/dev/null
  kill_browsers
  wait 2>/dev/null
  sleep 0.5
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export HOME="$work/home"
unset LOCALAPPDATA APPDATA PALVORN_API_URL
mkdir -p "$HOME"
wait_for() {  # SECONDS COMMAND...: true once the command succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# The peers: the stand-in game page, the update manifest (it names the running version, so
# the 300-second re-checks find the build current) and a sample bundle nobody asks for.
"$bun" "$root/bench/watch_peers.ts" --version 0.0.0 >"$work/peers" &
pids+=($!)
wait_for 20 test -s "$work/peers" || die "the loopback peers did not start"
peers_port="$(head -n 1 "$work/peers")"
game_url="http://127.0.0.1:$peers_port/play"
game_origin="http://127.0.0.1:$peers_port"
debug_port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
export PALVORN_UPDATE_MANIFEST_URL="http://127.0.0.1:$peers_port/latest.json"
export CHROME_PATH="$root/tests/support/chromium_wrapper.sh"
# The stand-in game is public to the browser, as the real game is: its fetches of the local
# server pass only because the launcher grants the game origin loopback access.
export PALVORN_TEST_PUBLIC_ADDRESS_SPACE="127.0.0.1:$peers_port=public"

# A player's profile has been through many browser starts; a new one has not. The browser adds
# an entry to the session log in the profile's preferences at every start, until the log holds
# its most entries, and the launcher reads and rewrites that file at every browser start: on a
# new profile the file, and the memory that reading it takes, would grow through the first
# twenty-odd kills. So the browser first starts and ends on the profile until its log stops
# growing (at most 40 starts); PALVORN_SOAK_NEW_PROFILE=1 leaves the profile new.
session_log_length() {
  python3 -c 'import json, sys
try:
    print(len(json.load(open(sys.argv[1]))["sessions"]["event_log"]))
except (OSError, ValueError, KeyError, TypeError):
    print(0)' "$profile/Default/Preferences"
}
if [ "${PALVORN_SOAK_NEW_PROFILE:-}" != 1 ]; then
  unchanged=0
  for ((start = 1; start <= 40 && unchanged < 2; start++)); do
    before="$(session_log_length)"
    "$CHROME_PATH" --user-data-dir="$profile" about:blank >/dev/null 2>&1 &
    browser=$!
    sleep 2
    kill -TERM "$browser" 2>/dev/null || true
    wait "$browser" 2>/dev/null || true
    kill_browsers
    if [ "$(session_log_length)" -gt "$before" ]; then unchanged=0; else unchanged=$((unchanged + 1)); fi
  done
  log "profile aged: $((start - 1)) browser starts, $(session_log_length) entries in its session log"
fi

# The prompt's standard input: a FIFO that stays open; the driver writes a line for Enter.
mkfifo "$work/prompt"
sleep 1000000 >"$work/prompt" &
pids+=($!)
"$palvorn" --url "$game_url" --debug-port "$debug_port" --server-port 0 --profile "$profile" \
  <"$work/prompt" >"$work/launcher.out" 2>"$work/launcher.err" &
launcher_pid=$!
wait_for 90 grep -qs "^Press Enter" "$work/launcher.out" ||
  die "the launcher did not reach its watcher: $(cat "$work/launcher.out" "$work/launcher.err")"

"$bun" "$root/bench/soak_driver.ts" --debug-port "$debug_port" --url "$game_url" \
  --profile "$profile" --prompt "$work/prompt" --origin-file "$work/origin" \
  --events "$work/events" --minutes "$minutes" &
driver_pid=$!
pids+=("$driver_pid")
wait_for 120 test -s "$work/origin" || die "the two game pages were not injected: $(cat "$work/events" 2>/dev/null)"
"$bun" "$root/bench/soak_load.ts" --origin-file "$work/origin" --game-origin "$game_origin" \
  --counts "$work/counts" --rate "$RATE" --bundle-size "$(stat -c %s "$root/dist/palvorn.production.js")" &
load_pid=$!
pids+=("$load_pid")

heaptrack_pid=""
if [ "$heaptrack_mode" = 1 ]; then
  heaptrack -o "$work/heaptrack" -p "$launcher_pid" >"$work/heaptrack.log" 2>&1 &
  heaptrack_pid=$!
  wait_for 120 grep -qs "injection finished" "$work/heaptrack.log" ||
    die "heaptrack did not attach: $(tail -n 5 "$work/heaptrack.log")"
fi
log "launcher $palvorn (pid $launcher_pid), Chromium $(/usr/bin/chromium --version 2>/dev/null | head -n 1)"
log "$minutes minutes; a sample every $SAMPLE_SECONDS s; load at start $(cut -d' ' -f1-3 /proc/loadavg)"

status_kb() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$launcher_pid/status"; }
# The live processes on the soak's profile (Chromium may join its words with blanks), and the
# launcher's children that have ended without being collected (zombies), in one pass over /proc.
processes() {
  python3 - "$profile" "$launcher_pid" <<'PY'
import os, sys
marker, parent = "--user-data-dir=" + sys.argv[1], sys.argv[2]
browser = zombies = 0
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        words = open(f"/proc/{pid}/cmdline", "rb").read().replace(b"\0", b" ").decode(errors="replace").split()
        state, ppid = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[:2]
    except OSError:
        continue
    browser += marker in words
    zombies += state == "Z" and ppid == parent
print(f"{browser}\t{zombies}")
PY
}
# Where the anonymous memory lies, from /proc/PID/smaps: the main heap, the threads' stacks
# (glibc maps each as one 8 MiB block and keeps the stacks of ended threads for reuse) with
# their number, and the rest (malloc's per-thread arenas and large blocks).
anon_parts() {
  python3 - "/proc/$launcher_pid/smaps" <<'PY'
import sys
heap = stacks = count = other = 0
size = path = perms = None
try:
    lines = open(sys.argv[1]).read().splitlines()
except OSError:
    lines = []
for line in lines:
    words = line.split()
    if "-" in words[0] and not words[0].endswith(":"):
        perms, path = words[1], " ".join(words[5:])
    elif words[0] == "Size:":
        size = int(words[1])
    elif words[0] == "Anonymous:":
        kb = int(words[1])
        if path == "[heap]":
            heap += kb
        elif not path and perms == "rw-p" and size in (8188, 8192):
            stacks += kb
            count += 1
        elif not path:
            other += kb
print(f"{heap}\t{stacks}\t{count}\t{other}")
PY
}
requests() {  # answered, failed and held back so far
  python3 -c 'import json, sys; c = json.load(open(sys.argv[1])); print(c["answered"], c["failed"], c["late"], sep="\t")' \
    "$work/counts" 2>/dev/null || printf '0\t0\t0\n'
}
sample() {
  kill -0 "$launcher_pid" 2>/dev/null || die "the launcher ended: $(tail -n 5 "$work/launcher.err")"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$(status_kb VmRSS)" \
    "$(status_kb RssAnon)" "$(status_kb RssFile)" \
    "$(find "/proc/$launcher_pid/fd" -mindepth 1 -maxdepth 1 | wc -l)" "$(status_kb Threads)" \
    "$(processes)" "$(requests)" \
    "$(cut -d' ' -f1 /proc/loadavg)" "$(anon_parts)" | tee -a "$work/samples" | sed 's/^/soak: sample /' >&2
}
start_s="$(date +%s)"
for ((t = 0; t <= minutes * 60; t += SAMPLE_SECONDS)); do
  while [ "$(($(date +%s) - start_s))" -lt "$t" ]; do sleep 0.2; done
  sample "$t"
done

# Where the resident set lies at the end: anonymous memory (heap, thread stacks) or files.
grep -E '^(VmHWM|RssAnon|RssFile):' "/proc/$launcher_pid/status" >"$work/status_end" || true
kill -TERM "$load_pid" "$driver_pid" 2>/dev/null || true
wait "$load_pid" "$driver_pid" 2>/dev/null || true
kill -INT "$launcher_pid"
launcher_status=0
wait "$launcher_pid" || launcher_status=$?
launcher_pid=""
# heaptrack writes its file once the launcher has ended. Each minute's median of the bytes that
# allocations made since the attach still hold, from heaptrack's snapshots (about ten a second).
touch "$work/heap"
if [ -n "$heaptrack_pid" ]; then
  wait "$heaptrack_pid" 2>/dev/null || true
  heaptrack_print -f "$work/heaptrack.zst" -p 0 -a 0 -T 0 -l 0 -M "$work/massif" \
    --massif-detailed-freq 0 >/dev/null 2>&1 || true
  python3 - "$work/massif" >"$work/heap" <<'PY'
import collections, statistics, sys
minutes, t = collections.defaultdict(list), None
try:
    lines = open(sys.argv[1]).read().splitlines()
except OSError:
    lines = []
for line in lines:
    if line.startswith("time="):
        t = float(line[5:])
    elif line.startswith("mem_heap_B=") and t is not None:
        minutes[int(t // 60)].append(int(line[11:]))
for m in sorted(minutes):
    print(f"{m * 60}\t{int(statistics.median(minutes[m]))}")
PY
fi

verdict_status=0
python3 - "$work" "$minutes" "$launcher_status" "$commit" \
  "$(uname -sr), $(nproc) cores" "$heaptrack_mode" <<'PY' | tee "$table" || verdict_status=$?
import json, statistics, sys
from pathlib import Path
work, minutes, launcher_status, commit, machine = Path(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
heaptrack = sys.argv[6] == "1"
secret = (work / "origin").read_text().strip().rsplit("/", 1)[-1]
def clean(line):  # never a secret in the output
    return line.replace(secret, "<secret>") if secret else line
rows = [l.split("\t") for l in (work / "samples").read_text().splitlines()]
t = [int(r[0]) for r in rows]
# The resident set, and its two parts: anonymous memory (heap, stacks: where a leak shows) and
# pages of files (the program's own code and data, which grow as code runs for the first time).
cols = {
    "RSS MiB": [int(r[1]) / 1024 for r in rows],
    "anon MiB": [int(r[2]) / 1024 for r in rows],
    "file MiB": [int(r[3]) / 1024 for r in rows],
    "fds": [int(r[4]) for r in rows],
    "threads": [int(r[5]) for r in rows],
    "browser procs": [int(r[6]) for r in rows],
    "zombies": [int(r[7]) for r in rows],
    # The anonymous memory's parts (see anon_parts in the script).
    "heap KiB": [int(r[12]) for r in rows],
    "stacks KiB": [int(r[13]) for r in rows],
    "stacks": [int(r[14]) for r in rows],
    "other anon KiB": [int(r[15]) for r in rows],
}
answered = [int(r[8]) for r in rows]
failed = [int(r[9]) for r in rows]
late = [int(r[10]) for r in rows]
loads = [float(r[11]) for r in rows]
fmt = lambda name, v: f"{v:.1f}" if name.endswith("MiB") else str(v)
exact = lambda name, v: f"{v:.2f}" if name.endswith("MiB") else f"{v:g}"  # for the verdicts

print(f"soak: {minutes} min, {rows[-1][0]} s sampled, commit {commit}, {machine}, load average (1 min) "
      f"{min(loads):.1f} to {max(loads):.1f}")
print()
print("| time | " + " | ".join(cols) + " | answered | failed |")
print("|---" * (len(cols) + 3) + "|")
for i, r in enumerate(rows):
    print(f"| {t[i] // 60}:{t[i] % 60:02d} | " + " | ".join(fmt(n, cols[n][i]) for n in cols)
          + f" | {answered[i]} | {failed[i]} |")
print()
# A series is flat unless the median of its last third lies above the largest value of its
# first third (the late level was never reached early on), or more than a tenth above the
# median of its first third (the usual level rose, even though an early burst reached it once).
def verdict(name, values):
    third = max(1, len(values) // 3)
    early_max, early_median = max(values[:third]), statistics.median(values[:third])
    late_median = statistics.median(values[-third:])
    if late_median > early_max:
        return False, f"GREW (last third's median {exact(name, late_median)} > first third's max {exact(name, early_max)})"
    if late_median > 1.1 * early_median:
        return False, (f"GREW (last third's median {exact(name, late_median)} > 1.1 x first third's "
                       f"median {exact(name, early_median)})")
    return True, "flat"
heap = [l.split("\t") for l in (work / "heap").read_text().splitlines()]
heap = [(int(t_), int(v)) for t_, v in heap if v]
live = [v for t_, v in heap if 180 <= t_ < minutes * 60]  # the last, partial minute is the ending
rss_bytes = [int(r[1]) * 1024 for r in rows]
steady = [i for i in range(len(rows)) if t[i] >= 60] or list(range(len(rows)))
checks = []
print("| check | first | last | max | verdict |")
print("|---|---|---|---|---|")
if not heaptrack:
    print("| 1. live heap bytes | | | | not judged (PALVORN_SOAK_HEAPTRACK=0) |")
elif live:
    ok, why = verdict("live heap bytes", live)
    print(f"| 1. live heap bytes (heaptrack, allocated since the start and in use; each minute's median, "
          f"from minute 3, {len(live)} minutes) | {live[0]} | {live[-1]} | {max(live)} | {why} |")
    checks.append(ok)
else:
    print("| 1. live heap bytes | | | | NOT MEASURED (heaptrack wrote no snapshots) |")
    checks.append(False)
ok = max(rss_bytes) < 16_000_000
why = ("under 16 MB" if ok else "OVER 16 MB") + (", heaptrack's own memory included" if heaptrack else "")
checks.append(ok)
print(f"| 2. resident set (bytes) | {rss_bytes[0]} | {rss_bytes[-1]} | {max(rss_bytes)} | {why} |")
for name in ("fds", "threads", "browser procs", "zombies"):
    values = [cols[name][i] for i in steady]
    ok, why = verdict(name, values)
    print(f"| 3. {name} | {fmt(name, cols[name][0])} | {fmt(name, cols[name][-1])} | "
          f"{fmt(name, max(cols[name]))} | {why} |")
    checks.append(ok)
rate = (answered[-1] - answered[0]) / max(1, t[-1] - t[0])
print(f"| requests | | {answered[-1]} answered, {failed[-1]} failed, {late[-1]} held back | "
      f"{rate:.0f}/s answered | {'none failed' if failed[-1] == 0 and late[-1] == 0 else 'FAILURES'} |")
counts = json.loads((work / "counts").read_text())
if counts["reasons"]:
    print("failures by reason: " + ", ".join(f"{k}: {v}" for k, v in sorted(counts["reasons"].items())))
print()

events = [json.loads(l) for l in (work / "events").read_text().splitlines()]
for kind, what in (("reload", "page reloads"), ("kill", "browser kills")):
    es = [e for e in events if e["event"] == kind]
    ok = [e for e in es if e.get("ok")]
    line = f"{what}: {len(es)}, {len(ok)} back to two injected pages"
    if ok:
        secs = sorted(e["seconds"] for e in ok)
        line += f" (median {statistics.median(secs):.1f} s, max {secs[-1]:.1f} s)"
    if kind == "kill":
        line += (f"; helpers left after 10 s: {sum(e.get('leftover', 0) for e in es)}"
                 f"; pages the launcher opened beyond two, closed again: {sum(e.get('closed', 0) or 0 for e in es)}")
    print(line)
    for e in es:
        if not e.get("ok"):
            print(f"  failed at {e['t']} s: {e.get('why', 'not two injected pages within 60 s')}")
status_end = dict(l.split(":", 1) for l in (work / "status_end").read_text().splitlines())
print("launcher's resident set at the end: " + ", ".join(
    f"{k} {int(v.split()[0]) / 1024:.1f} MiB" for k, v in status_end.items()))
out = (work / "launcher.out").read_text().splitlines()
err = (work / "launcher.err").read_text().splitlines()
print(f"launcher: {sum(l.startswith('No Minibia client found') for l in out)} no-client warnings, "
      f"{sum(l == 'Opened new Minibia Client.' for l in out)} clients opened on Enter, "
      f"{len(err)} lines on standard error, exit status {launcher_status} after SIGINT")
for line in sorted(set(err))[:10]:
    print(f"  stderr ({err.count(line)}x): {clean(line)[:200]}")
print()
judged = "the three checks" if heaptrack else "checks 2 and 3"
print("soak: " + (f"PASSED: {judged} hold" if all(checks) else f"FAILED: of {judged}, one does not hold"))
sys.exit(0 if all(checks) else 1)
PY
# t, RSS, anon and file KiB, fds, threads, browser, zombies, answered, failed, late, load, heap,
# stacks KiB, stacks, other anon KiB
cp "$work/samples" "${table%.txt}.samples.tsv"
cp "$work/heap" "${table%.txt}.heap.tsv"
log "table written to $table"
exit "$verdict_status"
}
