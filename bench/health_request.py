"""One health request to the local server, as the local-server probes make it."""

import socket
import time


def health_ms(port, request, timeout=None):
    """The time in ms from connect to the end of the answer (the server closes after each
    answer), or None when the answer is not a 200 or the exchange failed within `timeout` s."""
    start = time.perf_counter()
    data = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(request)
            while chunk := s.recv(65536):
                data += chunk
    except OSError:
        return None
    if not data.startswith(b"HTTP/1.0 200 OK\r\n"):
        return None
    return (time.perf_counter() - start) * 1000
