#!/usr/bin/env bash
# Update benchmarks, side by side in one run against one loopback server:
#   1. a verified download of a 200 MB artifact (palvorn-release-verify --download: the signed
#      manifest check, then download_verified_update) against `curl -s -o FILE URL` followed by
#      `sha256sum FILE`; the goal is a time ratio of at most 1.0;
#   2. the median time of a signed manifest check against loopback; the goal is at most 5 ms.
# Usage: bench/update_bench.sh [BIN_DIR] [RUNS]   (BIN_DIR defaults to build, else build-dev)
# Needs nginx (apt-get install nginx; ./test does not need it) as the loopback server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-}
if [ -z "$bin" ]; then
  if [ -x "$root/build/palvorn-release-verify" ]; then bin=$root/build; else bin=$root/build-dev; fi
fi
runs=${2:-5}
size=${PALVORN_BENCH_ARTIFACT_BYTES:-200000000}
command -v nginx >/dev/null 2>&1 || { echo "missing nginx: apt-get install nginx" >&2; exit 1; }
for tool in release-keygen release-manifest release-sign release-verify; do
  [ -x "$bin/palvorn-$tool" ] || { echo "missing $bin/palvorn-$tool: build first" >&2; exit 1; }
done

work=$(mktemp -d /tmp/palvorn-update-bench-XXXXXX)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/site/downloads" "$work/out"
head -c "$size" /dev/urandom > "$work/site/downloads/palvorn"
"$bin/palvorn-release-keygen" --key-id bench-key --private-key-out "$work/key.pem" > "$work/entry.json"
"$bin/palvorn-release-manifest" --version 9.9.9 --output "$work/site/latest.json" \
  --linux-artifact "$work/site/downloads/palvorn" --linux-url /downloads/palvorn > /dev/null
"$bin/palvorn-release-sign" --manifest "$work/site/latest.json" --key-id bench-key \
  --private-key "$work/key.pem" > /dev/null

# nginx serves the site: a static loopback server that is never the bottleneck.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx/logs"
chmod 755 "$work" "$work/site" "$work/site/downloads"
chmod 644 "$work/site/latest.json" "$work/site/latest.json.sig" "$work/site/downloads/palvorn"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$port; root $work/site; }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
server_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/latest.json" && break
  sleep 0.05
done
origin=http://127.0.0.1:$port
printf '{"updateManifestUrl": "%s/latest.json", "updateManifestOrigin": "%s", "updateManifestKeys": [%s]}\n' \
  "$origin" "$origin" "$(cat "$work/entry.json")" > "$work/config.json"

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# Runs a command under /usr/bin/time; appends "wall cpu" (seconds) to the file $1.
timed() {
  local out=$1
  shift
  /usr/bin/time -f "%e %U %S" -o "$work/time.txt" "$@" > /dev/null
  awk '{printf "%s %.2f\n", $1, $2 + $3}' "$work/time.txt" >> "$out"
}

: > "$work/curl.times"
: > "$work/sha.times"
: > "$work/palvorn.times"
for i in $(seq "$runs"); do
  timed "$work/curl.times" curl -s -o "$work/out/curl.bin" "$origin/downloads/palvorn"
  timed "$work/sha.times" sha256sum "$work/out/curl.bin"
  rm -f "$work/out/curl.bin"
  timed "$work/palvorn.times" "$bin/palvorn-release-verify" --config "$work/config.json" \
    --download "$work/out/palvorn.bin"
  rm -f "$work/out/palvorn.bin"
done
# curl and sha256sum run one after the other: their times add up run by run.
paste -d' ' "$work/curl.times" "$work/sha.times" | awk '{print $1 + $3, $2 + $4}' > "$work/baseline.times"
curl_median=$(cut -d' ' -f1 "$work/baseline.times" | median)
curl_cpu=$(cut -d' ' -f2 "$work/baseline.times" | median)
palvorn_median=$(cut -d' ' -f1 "$work/palvorn.times" | median)
palvorn_cpu=$(cut -d' ' -f2 "$work/palvorn.times" | median)
ratio=$(echo "scale=3; $palvorn_median / $curl_median" | bc)

check=$("$bin/palvorn-release-verify" --config "$work/config.json" --repeat 200 | sed -n 's/^Checks: .*median \([0-9.]*\) ms.*/\1/p')

echo "Verified download of $size bytes from loopback, median of $runs runs:"
echo "  curl -s -o FILE URL + sha256sum FILE   ${curl_median} s (CPU ${curl_cpu} s)"
echo "  palvorn verified download              ${palvorn_median} s (CPU ${palvorn_cpu} s)"
echo "  ratio (goal <= 1.0)                    ${ratio}"
echo "Signed manifest check against loopback, median of 200: ${check} ms (goal <= 5 ms)"
