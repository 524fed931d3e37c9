#!/usr/bin/env bash
# Start-up cost of `palvorn --help`, from exec to exit, of this tree's launcher against the
# launcher of an earlier revision, side by side: the two run in turn, one run of each per round,
# so that a change in the machine's load weighs on both alike. Also counts the execve calls of one
# `--help` (a launcher that starts its own program again makes two).
#   bench/help_startup.sh [REVISION] [ROUNDS]
# REVISION (default e81bcf8, the last with the second start) is checked out in a worktree under
# build/bench-revisions/ and its launcher built there once; ROUNDS defaults to 200. The tree's
# own launcher is build/palvorn (./run or scripts/build default palvorn).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
revision="${1:-e81bcf8}"
rounds="${2:-200}"
new="$here/build/palvorn"
[ -x "$new" ] || { echo "missing $new: build first (scripts/build default palvorn)" >&2; exit 1; }
old_tree="$here/build/bench-revisions/$revision"
if [ ! -d "$old_tree" ]; then
  mkdir -p "$here/build/bench-revisions"
  git -C "$here" worktree add --detach "$old_tree" "$revision" >/dev/null
fi
"$old_tree/scripts/build" default palvorn >&2
old="$old_tree/build/palvorn"

execs() { strace -f -qq -e trace=execve -o /dev/stdout "$1" --help 2>/dev/null | grep -c 'execve(' ; }
if command -v strace >/dev/null 2>&1; then
  echo "execve calls of one --help: $revision $(execs "$old"), this tree $(execs "$new")"
fi
python3 - "$old" "$new" "$rounds" "$revision" <<'PY'
import os, statistics, subprocess, sys, time
old, new, rounds, revision = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
def once(binary):
    start = time.perf_counter()
    subprocess.run([binary, "--help"], stdout=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - start) * 1000
for _ in range(10):
    once(old), once(new)
times = {old: [], new: []}
for _ in range(rounds):
    for binary in (old, new):
        times[binary].append(once(binary))
m_old, m_new = statistics.median(times[old]), statistics.median(times[new])
print(f"--help median over {rounds} rounds: {revision} {m_old:.1f} ms, this tree {m_new:.1f} ms,"
      f" ratio {m_new / m_old:.2f}")
print(f"load average: {open('/proc/loadavg').read().split()[:3]}")
PY
