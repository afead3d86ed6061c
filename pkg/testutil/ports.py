#!/usr/bin/env python3
"""Ports for the servers that tests start, which no other process takes while they are needed:
the Python side of pkg/testutil/ports.h, on the same lock files.

A port comes from below the kernel's ephemeral range (where outgoing connections take theirs)
and is held by an flock on /tmp/cost-test-ports/<port> for as long as the lease's descriptor
is open, in this process or in any process that inherited it.

As a module (add this folder to sys.path):
    lease = ports.lease()      # ports.Lease; lease.port, lease.close()
    port = ports.free_port()   # leased until this process ends

As a command, for shell scripts:
    ports.py exec NAME[=COUNT] ... [--from PORT] -- COMMAND [ARG...]
        leases the ports, sets each NAME to its port (COUNT > 1: that many, space-separated)
        and runs COMMAND in this process's place with the locks' descriptors open, so that
        COMMAND and everything it starts hold them until the last of them ends
    ports.py range
        prints the first and the last port that leases come from
"""

import fcntl
import os
import resource
import socket
import sys

LOCK_DIR = "/tmp/cost-test-ports"
RANGE_SIZE = 16384

_range = None
_reserved = None
_next = 0
_held = []


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def port_range():
    """(first, last): the 16384 ports below the ephemeral range and above 1024, or those
    above the range when there is less room below it than above."""
    global _range
    if _range is None:
        parts = _read("/proc/sys/net/ipv4/ip_local_port_range").split()
        low, high = (int(parts[0]), int(parts[1])) if len(parts) == 2 else (32768, 60999)
        below, above = low - 1 - 1024, 65535 - high
        if below >= min(RANGE_SIZE, above):
            _range = (max(1025, low - RANGE_SIZE), low - 1)
        else:
            _range = (high + 1, min(65535, high + RANGE_SIZE))
    return _range


def _is_reserved(port):
    global _reserved
    if _reserved is None:
        _reserved = []
        for item in _read("/proc/sys/net/ipv4/ip_local_reserved_ports").strip().split(","):
            if item:
                a, _, b = item.partition("-")
                _reserved.append((int(a), int(b or a)))
    return any(a <= port <= b for a, b in _reserved)


def _bindable(port):
    # As ports.cpp: every interface, both families, no SO_REUSEADDR.
    try:
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        addr = ("::", port)
    except OSError:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        addr = ("0.0.0.0", port)
    try:
        s.bind(addr)
        return True
    except OSError:
        return False
    finally:
        s.close()


class Lease:
    """One port held until close() (or the end of every process that has the descriptor)."""

    def __init__(self, port, fd):
        self.port = port
        self.fd = fd

    def close(self):
        # The file stays, as in ports.cpp.
        if self.fd >= 0:
            os.close(self.fd)
        self.fd = -1


def take(port):
    """A Lease of `port` itself when nobody holds one and it can be bound now, else None."""
    first, last = port_range()
    if not first <= port <= last or _is_reserved(port):
        return None
    try:
        os.mkdir(LOCK_DIR, 0o1777)
        os.chmod(LOCK_DIR, 0o1777)
    except FileExistsError:
        pass
    try:
        fd = os.open(os.path.join(LOCK_DIR, str(port)), os.O_RDONLY | os.O_CREAT, 0o444)
    except OSError:
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return None
    if not _bindable(port):
        os.close(fd)
        return None
    return Lease(port, fd)


def lease(start=None):
    """The next free port of the range as a Lease; from `start` when given, else from where
    this process's last lease left off (at first a place set by the pid)."""
    global _next
    first, last = port_range()
    size = last - first + 1
    if start is None:
        start = _next or first + (os.getpid() * 64) % size
    start = min(max(start, first), last) - first
    for i in range(size):
        found = take(first + (start + i) % size)
        if found:
            _next = found.port + 1 if found.port < last else first
            return found
    raise RuntimeError(f"no port of {first}..{last} is free (leases in {LOCK_DIR})")


def free_port():
    """A port leased until this process ends."""
    held = lease()
    _held.append(held)
    return held.port


def _main(argv):
    if argv[:1] == ["range"]:
        print(*port_range())
        return 0
    if argv[:1] != ["exec"] or "--" not in argv:
        print(__doc__, file=sys.stderr)
        return 2
    sep = argv.index("--")
    specs, command = argv[1:sep], argv[sep + 1:]
    start = None
    if "--from" in specs:
        i = specs.index("--from")
        start = int(specs[i + 1])
        del specs[i:i + 2]
    if not specs or not command:
        print(__doc__, file=sys.stderr)
        return 2
    held_fds = []
    for spec in specs:
        name, _, count = spec.partition("=")
        taken = []
        for _ in range(int(count or 1)):
            held = lease(start)
            start = None
            held_fds.append(held.fd)
            taken.append(str(held.port))
        os.environ[name] = " ".join(taken)
    # The leases' descriptors go to the top of the descriptor table, so that the command and
    # what it starts find the low numbers free: a program that sizes its event loop by the
    # connections it opens (wrk sizes it 10 + 3 per connection) cannot watch a socket whose
    # number lies past that size.
    soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    top = soft if soft != resource.RLIM_INFINITY else 1024
    base = max(3, top - len(held_fds) - 8)
    for fd in held_fds:
        high = fcntl.fcntl(fd, fcntl.F_DUPFD, base)
        os.close(fd)
        os.set_inheritable(high, True)
    os.execvp(command[0], command)


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))
