#!/usr/bin/env bash
# Packaged start-up cost: `palvorn --help` unpackaged against the same launcher packed with a
# 5 MB bundle (archive search, checksum, extraction into a private folder and its removal).
#   bench/packaged_startup.sh [BUILD_DIR] [RUNS]
# BUILD_DIR defaults to build (./test's build), RUNS to 200. Uses hyperfine when installed
# (apt-get install hyperfine), else a timing loop in Python. Prints the medians and the
# difference.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
runs="${2:-200}"
launcher="$build/palvorn"
pack="${PALVORN_PACK:-$build/palvorn-pack}"  # any build's pack tool will do
for tool in "$launcher" "$pack"; do
  [ -x "$tool" ] || { echo "missing $tool: build first (./test or scripts/build)" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/res/dist" "$work/res/assets" "$work/res/certs" "$work/home" "$work/tmp"
python3 -c 'import base64, os, sys
data = base64.b64encode(os.urandom(4 * 1024 * 1024)).decode()[: 5 * 1024 * 1024]
sys.stdout.write("\n".join(data[i : i + 100] for i in range(0, len(data), 100)))' \
  >"$work/res/dist/palvorn.production.js"
printf '{"mode": "production", "version": "1.0.0"}\n' >"$work/res/dist/palvorn-config.json"
cp "$here/assets/palvorn-logo.png" "$here/assets/palvorn-logo.ico" "$work/res/assets/"
if [ -f /etc/ssl/certs/ca-certificates.crt ]; then
  cp /etc/ssl/certs/ca-certificates.crt "$work/res/certs/ca-bundle.pem"
else
  echo "# none" >"$work/res/certs/ca-bundle.pem"
fi
# The configuration is only what --help needs, which the pack tool would refuse to a release.
"$pack" --launcher "$launcher" --resources "$work/res" --output "$work/palvorn-packed" \
  --unchecked-config >/dev/null

export HOME="$work/home" TMPDIR="$work/tmp"
unset LOCALAPPDATA APPDATA PALVORN_API_URL PALVORN_UPDATE_MANIFEST_URL
echo "launcher: $launcher ($(stat -c %s "$launcher") bytes)"
echo "packed:   $(stat -c %s "$work/palvorn-packed") bytes, bundle 5 MiB, $runs runs each"

if command -v hyperfine >/dev/null 2>&1; then
  hyperfine -N --warmup 10 --runs "$runs" --export-json "$work/result.json" \
    -n unpackaged "$launcher --help" -n packaged "$work/palvorn-packed --help" >&2
  python3 - "$work/result.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
u, p = r["unpackaged"]["median"] * 1000, r["packaged"]["median"] * 1000
print(f"median unpackaged {u:.2f} ms, packaged {p:.2f} ms, added {p - u:.2f} ms (hyperfine)")
# CPU time (user + system) is less disturbed by other load on the machine than wall time.
cu = (r["unpackaged"]["user"] + r["unpackaged"]["system"]) * 1000
cp = (r["packaged"]["user"] + r["packaged"]["system"]) * 1000
print(f"mean CPU time unpackaged {cu:.2f} ms, packaged {cp:.2f} ms, added {cp - cu:.2f} ms")
PY
else
  python3 - "$launcher" "$work/palvorn-packed" "$runs" <<'PY'
import statistics, subprocess, sys, time
def median_ms(exe, runs):
    times = []
    for i in range(runs + 10):
        start = time.perf_counter()
        subprocess.run([exe, "--help"], stdout=subprocess.DEVNULL, check=True)
        if i >= 10:
            times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)
u = median_ms(sys.argv[1], int(sys.argv[3]))
p = median_ms(sys.argv[2], int(sys.argv[3]))
print(f"median unpackaged {u:.2f} ms, packaged {p:.2f} ms, added {p - u:.2f} ms (python loop)")
PY
fi
# Nothing of the extracted resources may stay behind.
if [ -n "$(ls -A "$work/tmp")" ]; then echo "extracted resources were left in TMPDIR" >&2; exit 1; fi
