#!/usr/bin/env bash
# Health under the usual desktop descriptor limit: the local server alone (palvorn_server_bench)
# started under `prlimit --nofile=1024:1024`, with 1100 connections held open that never send a
# byte (or, with SENT, that send SENT bytes of a head and are opened again whenever the server
# closes one), from a client that never authenticates (bench/descriptor_probe.py); goal: every
# health request answers, within 50 ms.
#   bench/descriptors.sh [BUILD_DIR] [PROBES] [SENT]
# BUILD_DIR is a build configured with -DPALVORN_BENCH=ON; by default build-bench, which is
# configured here (RelWithDebInfo, as ./test builds) when missing. PROBES defaults to 200. The
# controller secret stays in owner-only files: it is never on a command line or in the output.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build-bench}"
probes="${2:-200}"
sent="${3:-0}"
for tool in prlimit python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing $tool" >&2; exit 1; }
done
source "$here/bench/server_bench_build.sh"
ensure_server_bench "$build"

work="$(mktemp -d)"
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home"
export HOME="$work/home"
unset LOCALAPPDATA APPDATA PALVORN_API_URL PALVORN_UPDATE_MANIFEST_URL
printf 'window.__PALVORN_RUNTIME_READY__ = true;\n' >"$work/bundle.js"

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
prlimit --nofile=1024:1024 "$build/palvorn_server_bench" --bundle "$work/bundle.js" \
  --origin-file "$work/origin" >"$work/server.out" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/origin" ] && break; sleep 0.05; done
[ -s "$work/origin" ] || { echo "the server did not start" >&2; cat "$work/server.out" >&2; exit 1; }
port="$(sed -n 's/^port //p' "$work/server.out")"
printf '%s/palvorn/health\n' "$(sed "s|^http://localhost:$port||" "$work/origin")" >"$work/health.path"
chmod 600 "$work/health.path"
echo "server limits: $(grep 'Max open files' "/proc/$server_pid/limits" | tr -s ' ')"
python3 "$here/bench/descriptor_probe.py" "$port" "$server_pid" "$work/health.path" 1100 "$probes" "$sent"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
