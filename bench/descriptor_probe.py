#!/usr/bin/env python3
"""Probes palvorn_server_bench under a descriptor limit for bench/descriptors.sh.

  descriptor_probe.py PORT PID HEALTH_PATH_FILE IDLE PROBES [SENT]

Opens IDLE connections to the server that send SENT bytes of a request head (0 unless given)
and then nothing, as a client that never authenticates would, and holds them; with SENT above
0, each one that the server closes is opened again at once, so that the flood never lets up. Then it measures PROBES health requests, one every 20 ms,
each from connect to the end of the answer (the server closes after each answer), and reports
the latency, how many answered, the server's open descriptors and how many of the idle
connections the server has closed. The secret-bearing path is read from an owner-only file and
never printed.
"""

import resource
import socket
import statistics
import sys
import threading
import time

import health_request

port, pid = int(sys.argv[1]), int(sys.argv[2])
health_path = open(sys.argv[3]).read().strip()
idle_count, probes = int(sys.argv[4]), int(sys.argv[5])
sent = int(sys.argv[6]) if len(sys.argv) > 6 else 0
request = (f"GET {health_path} HTTP/1.1\r\nHost: localhost:{port}\r\n"
           f"Origin: https://minibia.com\r\n\r\n").encode()

# This client needs a descriptor for every idle connection.
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def open_descriptors():
    import os
    return len(os.listdir(f"/proc/{pid}/fd"))


def health_ms():
    """The latency of one health request in ms, or None when it got no 200 within 5 s."""
    return health_request.health_ms(port, request, timeout=5)


def closed_by_server(s):
    try:
        return s.recv(1, socket.MSG_DONTWAIT | socket.MSG_PEEK) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


for _ in range(20):
    health_ms()  # warm-up
print(f"server descriptors before: {open_descriptors()}")
def held_connection():
    s = socket.create_connection(("127.0.0.1", port))
    if sent:
        s.sendall(b"GET / HTTP/1.1\r\n"[:sent])
    return s


idle = [held_connection() for _ in range(idle_count)]
reopened = [0]
stop = threading.Event()


def reopen_closed():
    """Opens again, at once, every held connection that the server closed."""
    while not stop.is_set():
        for i, s in enumerate(idle):
            if closed_by_server(s):
                s.close()
                idle[i] = held_connection()
                reopened[0] += 1
        time.sleep(0.005)


time.sleep(1.0)  # the server takes them all from its backlog
reopener = threading.Thread(target=reopen_closed, daemon=True)
if sent:
    reopener.start()
print(f"  with {idle_count} idle connections held: {open_descriptors()} open in the server")
latencies, missed = [], 0
for _ in range(probes):
    ms = health_ms()
    if ms is None:
        missed += 1
    else:
        latencies.append(ms)
    time.sleep(0.02)
stop.set()
if sent:
    reopener.join()
closed = reopened[0] + sum(1 for s in idle if closed_by_server(s))
print(f"  health: answered {len(latencies)} of {probes}", end="")
if latencies:
    latencies.sort()
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
    print(f", median {statistics.median(latencies):.2f} ms, p99 {p99:.2f} ms, "
          f"max {latencies[-1]:.2f} ms", end="")
print()
print(f"  idle connections the server closed to make room: {closed} of {idle_count}")
for s in idle:
    s.close()
sys.exit(0 if missed == 0 else 1)
