#!/usr/bin/env python3
"""Probes a running local server (palvorn_server_bench) for bench/server.sh.

  server_probe.py PORT PID HEALTH_PATH_FILE BUNDLE_PATH_FILE

1. Opens 300 idle connections (nothing sent) and reports the server's threads and resident set
   before and with them open, and the latency of health requests while they are open.
2. Reads the bundle on one connection at 100 KB/s (a small receive buffer, 10 KB every 0.1 s)
   and meanwhile measures the latency of health requests on other connections.

The secret-bearing paths are read from the owner-only files and never printed. Latency is the
time from connect to the end of the answer (the server closes after each answer), measured
here in Python, which adds its own fraction of a millisecond.
"""

import socket
import statistics
import sys
import threading
import time

import health_request

port, pid = int(sys.argv[1]), int(sys.argv[2])
health_path = open(sys.argv[3]).read().strip()
bundle_path = open(sys.argv[4]).read().strip()
fields = f"Host: localhost:{port}\r\nOrigin: https://minibia.com\r\n"


def status_of(name):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(name + ":"):
            return line.split(":", 1)[1].strip()
    return "?"


def request(path):
    return f"GET {path} HTTP/1.1\r\n{fields}\r\n".encode()


def health_latency_ms():
    ms = health_request.health_ms(port, request(health_path))
    if ms is None:
        raise SystemExit("health did not answer 200")
    return ms


def summary(values):
    values = sorted(values)
    p99 = values[min(len(values) - 1, int(len(values) * 0.99))]
    return (f"median {statistics.median(values):.2f} ms, p99 {p99:.2f} ms, "
            f"max {values[-1]:.2f} ms over {len(values)}")


for _ in range(20):
    health_latency_ms()  # warm-up
print(f"idle connections: before: threads {status_of('Threads')}, RSS {status_of('VmRSS')}")
idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(300)]
time.sleep(0.5)
during = [health_latency_ms() for _ in range(300)]
print(f"  300 open:        threads {status_of('Threads')}, RSS {status_of('VmRSS')}")
print(f"  health while they are open: {summary(during)}")
for s in idle:
    s.close()

slow = socket.socket()
slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * 1024)
slow.connect(("127.0.0.1", port))
slow.sendall(request(bundle_path))
received = 0
stop = threading.Event()


def read_slowly():
    global received
    while not stop.is_set():
        chunk = slow.recv(10 * 1024)
        if not chunk:
            break
        received += len(chunk)
        time.sleep(0.1)


reader = threading.Thread(target=read_slowly)
reader.start()
time.sleep(0.5)
alongside = []
end = time.monotonic() + 5
while time.monotonic() < end:
    alongside.append(health_latency_ms())
    time.sleep(0.02)
stop.set()
reader.join()
slow.close()
print(f"slow bundle reader ({received / 5.5 / 1000:.0f} KB/s, {received} bytes read):")
print(f"  health alongside: {summary(alongside)}")
