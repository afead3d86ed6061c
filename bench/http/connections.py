#!/usr/bin/env python3
"""Connection figures for bench/http/run: what held connections cost a server, and how the
service behaves when one port is flooded or its clients send endless headers.

  connections.py idle PORT N PIDS [tls]
      N keep-alive connections, each after one answered request, held open; prints
      "BEFORE_KIB AFTER_KIB BYTES_PER_CONNECTION" from the summed VmRSS of PIDS (comma
      separated: a server and its worker processes). With tls, over TLS (nothing verified).
  connections.py flood API_PORT HEALTH_PORT N PROBES
      N connections to API_PORT (past the service's cap), then PROBES probes of /liveness on
      HEALTH_PORT, each on a new connection; prints "HELD P50_MS P99_MS MAX_MS".
  connections.py headers PORT N PID
      N connections each sending a 1 MB header section that never ends; prints
      "IDLE_KIB PEAK_KIB AFTER_CLOSE_KIB HELD REFUSED".
"""
import resource
import select
import socket
import ssl
import sys
import time

REQUEST = b"GET /cost/fleet/ HTTP/1.1\r\nHost: bench\r\n\r\n"


def raise_files():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def rss_kib(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


def read_answer(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("closed before the answer")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        body += s.recv(65536)
    return head


def idle(port, n, pids, tls=False):
    raise_files()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE

    def connect():
        s = socket.create_connection(("127.0.0.1", port))
        return context.wrap_socket(s) if tls else s

    # One request first, so that lazily made per-thread state is there before measuring.
    warm = connect()
    warm.sendall(REQUEST)
    read_answer(warm)
    warm.close()
    time.sleep(0.5)
    before = rss_kib(pids)
    held = []
    for _ in range(n):
        s = connect()
        s.sendall(REQUEST)
        read_answer(s)
        held.append(s)
    time.sleep(1)
    after = rss_kib(pids)
    print(f"{before} {after} {(after - before) * 1024 / n:.0f}")


def flood(api, health, n, probes):
    raise_files()
    conns = []
    for _ in range(n):
        conns.append(socket.create_connection(("127.0.0.1", api)))
    time.sleep(0.5)
    # Those past the cap have been closed by the service: they read as ended.
    held = 0
    for s in conns:
        s.setblocking(False)
        try:
            if s.recv(1):
                held += 1
        except BlockingIOError:
            held += 1
        except OSError:
            pass
    times = []
    for _ in range(probes):
        start = time.monotonic()
        s = socket.create_connection(("127.0.0.1", health))
        s.sendall(b"GET /liveness HTTP/1.1\r\nHost: bench\r\n\r\n")
        read_answer(s)
        s.close()
        times.append((time.monotonic() - start) * 1000)
    times.sort()
    p50 = times[len(times) // 2]
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
    print(f"{held} {p50:.2f} {p99:.2f} {times[-1]:.2f}")


def headers(port, n, pid):
    raise_files()
    idle_kib = rss_kib([pid])
    head = b"GET /cost/fleet/ HTTP/1.1\r\nHost: bench\r\nX-Big: " + b"a" * 1000000
    held, refused, peak = [], 0, idle_kib
    for i in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        try:
            s.sendall(head)
        except OSError:
            refused += 1
            s.close()
            continue
        r, _, _ = select.select([s], [], [], 0)
        if r:
            refused += 1
            s.close()
            continue
        held.append(s)
        if i % 50 == 0:
            peak = max(peak, rss_kib([pid]))
    time.sleep(0.5)
    peak = max(peak, rss_kib([pid]))
    for s in held:
        s.close()
    time.sleep(2)
    print(f"{idle_kib} {peak} {rss_kib([pid])} {len(held)} {refused}")


def main():
    mode = sys.argv[1]
    if mode == "idle":
        idle(int(sys.argv[2]), int(sys.argv[3]), [int(p) for p in sys.argv[4].split(",")],
             len(sys.argv) > 5 and sys.argv[5] == "tls")
    elif mode == "flood":
        flood(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    elif mode == "headers":
        headers(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
