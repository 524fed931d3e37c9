#!/usr/bin/env bash
# Runs one test that takes the controller lock (a listener on 127.0.0.1:32100) so that another
# launcher on the machine cannot make it fail: in a network namespace of its own, with only its
# loopback interface up, where the system allows one (as root); else, while another program holds
# the port, it skips the test with a message naming the port (exit status 77, which CTest reads
# as a skip). The test binary's listing (--gtest_list_tests) runs as it is.
#   lock_port_runner.sh TEST_BINARY ARG...   (CTest's command for those tests)
#   lock_port_runner.sh --note               prints that message when those tests will be skipped
set -euo pipefail
port=32100
held="127.0.0.1:$port is in use by another program (another launcher?) and no network namespace \
of their own can be made here (that needs root): the tests that take the controller lock there \
are skipped."

own_namespace_possible() { unshare -n sh -c 'ip link set lo up' >/dev/null 2>&1; }

# True when the port cannot be bound, as the controller lock binds it (no address reuse).
port_in_use() {
  ! python3 -c 'import socket, sys; socket.socket().bind(("127.0.0.1", int(sys.argv[1])))' \
    "$port" 2>/dev/null
}

if [ "${1:-}" = --note ]; then
  if ! own_namespace_possible && port_in_use; then echo "$held" >&2; fi
  exit 0
fi
for arg in "$@"; do
  if [ "$arg" = --gtest_list_tests ]; then exec "$@"; fi
done
if own_namespace_possible; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
if port_in_use; then
  echo "Skipped: $held"
  exit 77
fi
exec "$@"
