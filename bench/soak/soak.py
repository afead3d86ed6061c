#!/usr/bin/env python3
"""The live part of the soak: holds idle connections on the API port, sends report load, probes
/liveness on the health port, samples the service's resident memory and open descriptors, and
kills and restarts the local store part-way. bench/soak/run sets up the stores and the service,
and counts the stored rows afterwards.

Every figure goes to standard output as "soak NAME: ..." lines.
"""
import argparse
import asyncio
import json
import os
import random
import resource
import signal
import subprocess
import sys
import time

T0 = time.monotonic()


def now():
    return time.monotonic() - T0


def raise_fd_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < needed:
        sys.exit(f"soak: {needed} descriptors needed, the hard limit is {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


# ---- HTTP ---------------------------------------------------------------------------------

async def read_response(reader):
    """(status, keep_alive) of one response; the body is read and dropped."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ", 2)[1])
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    keep_alive = headers.get("connection", "").lower() != "close"
    if "chunked" in headers.get("transfer-encoding", "").lower():
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            await reader.readexactly(size + 2)
            if size == 0:
                break
    elif "content-length" in headers:
        await reader.readexactly(int(headers["content-length"]))
    else:
        await reader.read()
        keep_alive = False
    return status, keep_alive


def error_kind(e):
    if isinstance(e, asyncio.TimeoutError):
        return "timeout"
    if isinstance(e, ConnectionRefusedError):
        return "refused"
    if isinstance(e, ConnectionResetError):
        return "reset"
    if isinstance(e, (asyncio.IncompleteReadError, BrokenPipeError)):
        return "closed"
    return type(e).__name__


# ---- idle connections ---------------------------------------------------------------------

class Idle:
    """Connections that never send a byte. One the service closes is opened again (after a
    pause that grows while it keeps being closed), so the population stays as asked."""

    def __init__(self, port, count):
        self.port, self.count = port, count
        self.open = 0
        self.shed = 0      # closed within a second of being accepted
        self.closed = 0    # closed later
        self.connect_failures = 0
        self.tasks = []

    async def slot(self):
        pause = 1.0
        while True:
            try:
                reader, writer = await asyncio.wait_for(
                    asyncio.open_connection("127.0.0.1", self.port), 10)
            except (OSError, asyncio.TimeoutError):
                self.connect_failures += 1
                await asyncio.sleep(pause)
                pause = min(pause * 2, 30)
                continue
            opened = now()
            self.open += 1
            try:
                while await reader.read(65536):
                    pass
            except OSError:
                pass
            finally:
                self.open -= 1
                writer.close()
            if now() - opened < 1:
                self.shed += 1
                await asyncio.sleep(pause)
                pause = min(pause * 2, 30)
            else:
                self.closed += 1
                pause = 1.0

    async def start(self):
        # In steps, so that the listen queue never overflows into SYN retries.
        for i in range(0, self.count, 500):
            for _ in range(min(500, self.count - i)):
                self.tasks.append(asyncio.create_task(self.slot()))
            await asyncio.sleep(0.05)
        deadline = now() + 30
        while self.open < self.count and now() < deadline:
            await asyncio.sleep(0.2)

    def stop(self):
        for t in self.tasks:
            t.cancel()


# ---- report load --------------------------------------------------------------------------

class Load:
    """`workers` keep-alive connections asking for reports in turn, paced to `rate` requests a
    second in all. Each answer is kept as (finished at, seconds taken, outcome)."""

    def __init__(self, port, workers, rate, timeout, vins):
        self.port, self.workers, self.rate, self.timeout = port, workers, rate, timeout
        self.vins = vins
        self.results = []
        self.stopping = False
        self.tasks = []

    def path(self, n):
        kind = n % 3
        if kind == 0:
            return f"/cost/vin/{random.choice(self.vins)}"
        return "/cost/fleet" if kind == 1 else "/cost/summary"

    async def worker(self, i):
        gap = self.workers / self.rate
        due = time.monotonic() + random.random() * gap
        conn, n = None, i
        while not self.stopping:
            pause = due - time.monotonic()
            if pause > 0:
                await asyncio.sleep(pause)
            due = max(due + gap, time.monotonic() - gap)
            path = self.path(n)
            n += 1
            start = time.monotonic()
            try:
                if conn is None:
                    conn = await asyncio.wait_for(
                        asyncio.open_connection("127.0.0.1", self.port), self.timeout)
                reader, writer = conn
                writer.write(f"GET {path} HTTP/1.1\r\nHost: soak\r\n\r\n".encode())
                status, keep_alive = await asyncio.wait_for(read_response(reader), self.timeout)
                outcome = status
                if not keep_alive:
                    writer.close()
                    conn = None
            except Exception as e:  # every failure is a figure of the run
                outcome = error_kind(e)
                if conn is not None:
                    conn[1].close()
                    conn = None
            self.results.append((now(), time.monotonic() - start, outcome))
        if conn is not None:
            conn[1].close()

    def start(self):
        self.tasks = [asyncio.create_task(self.worker(i)) for i in range(self.workers)]

    async def stop(self):
        self.stopping = True
        await asyncio.gather(*self.tasks, return_exceptions=True)


# ---- health probes ------------------------------------------------------------------------

async def probe_loop(port, results, every=0.5):
    """A new connection for each probe, as an orchestrator's probe makes."""
    while True:
        start = time.monotonic()
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 5)
            writer.write(b"GET /liveness HTTP/1.1\r\nHost: soak\r\nConnection: close\r\n\r\n")
            status, _ = await asyncio.wait_for(read_response(reader), 5)
            writer.close()
            outcome = status
        except Exception as e:  # a failed probe is a figure of the run
            outcome = error_kind(e)
        results.append((now(), time.monotonic() - start, outcome))
        await asyncio.sleep(max(0, every - (time.monotonic() - start)))


# ---- the service's resources --------------------------------------------------------------

def resources(pid):
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) * 1024
    return rss, len(os.listdir(f"/proc/{pid}/fd"))


async def sample_loop(pid, samples, every=2.0):
    while True:
        samples.append((now(), *resources(pid)))
        await asyncio.sleep(every)


# ---- the store's outage -------------------------------------------------------------------

async def kill_and_restart(args, events):
    await asyncio.sleep(max(0, args.kill_at - now()))
    with open(os.path.join(args.store_dir, "pid")) as f:
        pid = int(f.read())
    os.kill(pid, signal.SIGKILL)
    events["killed"] = now()
    await asyncio.sleep(args.outage)
    env = dict(os.environ, CH_TCP_PORT=str(args.store_tcp_port),
               CH_HTTP_PORT=str(args.store_http_port))
    proc = await asyncio.create_subprocess_exec(
        args.throwaway, "start", args.store_dir, "UTC", env=env,
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, err = await proc.communicate()
    if proc.returncode != 0:
        events["restart_error"] = err.decode(errors="replace").strip()
    events["up"] = now()


# ---- figures ------------------------------------------------------------------------------

def percentile(values, q):
    if not values:
        return 0.0
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def tally(results):
    counts = {}
    for _, _, outcome in results:
        counts[outcome] = counts.get(outcome, 0) + 1
    return ", ".join(f"{k}: {v}" for k, v in sorted(counts.items(), key=lambda kv: str(kv[0])))


def change(a, b):
    return (b - a) / a * 100 if a else 0.0


def verdict(target, met):
    print(f"soak target {target}: {'PASS' if met else 'FAIL'}")


def log_errors(path):
    """Error lines of the service's log, by message."""
    by_message, bad = {}, 0
    with open(path, errors="replace") as f:
        for line in f:
            try:
                entry = json.loads(line)
            except ValueError:
                bad += 1
                continue
            if entry.get("level") in ("error", "fatal"):
                m = entry.get("message", "")
                by_message[m] = by_message.get(m, 0) + 1
    return by_message, bad


def report(args, load, probes, samples, idle, idle_after_ramp, events, ramp_end, warm_end):
    ok = [r for r in load.results if r[2] == 200]
    failed = [r for r in load.results if r[2] != 200]
    killed = events.get("killed")
    up = events.get("up")
    recovered = None
    if killed is not None and up is not None:
        recovered = next((t for t, _, o in sorted(load.results) if t >= up and o == 200), None)
    end_of_outage = recovered if recovered is not None else float("inf")

    def in_outage(t):
        return killed is not None and killed <= t <= end_of_outage

    inside = [r for r in failed if in_outage(r[0])]
    outside = [r for r in failed if not in_outage(r[0])]
    print(f"soak load: {args.workers} keep-alive connections at {args.rate:g} requests/s, "
          f"/cost/vin/VIN, /cost/fleet and /cost/summary in turn, {args.seconds:g} s")
    print(f"soak answered: {len(ok)} with 200, failed: {len(failed)} "
          f"(during the outage {len(inside)}, outside it {len(outside)}; target outside: 0)")
    if inside:
        print(f"  during the outage: {tally(inside)}")
    if outside:
        print(f"  outside the outage: {tally(outside)}")
        print("  first outside: " + ", ".join(f"{t:.1f}s {o}" for t, _, o in outside[:5]))
    lat = [d for t, d, _ in ok]
    lat_out = [d for t, d, _ in ok if not in_outage(t)]
    print(f"soak latency of answers: p50 {percentile(lat, 0.5) * 1e3:.1f} ms, "
          f"p99 {percentile(lat, 0.99) * 1e3:.1f} ms, max {max(lat, default=0) * 1e3:.1f} ms; "
          f"outside the outage p99 {percentile(lat_out, 0.99) * 1e3:.1f} ms")
    if killed is None:
        print("soak outage: the store was not killed (the run ended first)")
    else:
        rec = f"{recovered:.1f} s" if recovered is not None else "never"
        print(f"soak outage: local store killed (SIGKILL) at {killed:.1f} s, serving again at "
              f"{up:.1f} s, reports answered again at {rec}"
              + (f" (reports down {recovered - killed:.1f} s)" if recovered is not None else ""))
        if "restart_error" in events:
            print(f"  restart failed: {events['restart_error']}")
    slow = [r for r in probes if r[2] != 200 or r[1] > 0.1]
    print(f"soak health probes: {len(probes)}, answered 200 within 100 ms: {len(probes) - len(slow)}, "
          f"slower or failed: {len(slow)}; p99 {percentile([d for _, d, _ in probes], 0.99) * 1e3:.1f} ms, "
          f"max {max((d for _, d, _ in probes), default=0) * 1e3:.1f} ms")
    print(f"soak idle connections: {idle.count} asked, {idle_after_ramp} open after the ramp, "
          f"{idle.open} at the end; closed by the service: {idle.closed} after a while, "
          f"{idle.shed} at once; failed connects: {idle.connect_failures}")
    # Three moments: the first sample, taken before the idle connections are opened (the
    # service at rest); the end of the ramp (the idle connections open and 10 s of report
    # load); and the end of warm-up, one collection interval later, when a collection has run
    # under the full load and every thread has met its share of it. The targets compare the
    # end with the warm-up sample: before it, memory grows by what the run holds, not by
    # what it leaks.
    ramped = [s for s in samples if s[0] >= ramp_end]
    steady = [s for s in samples if s[0] >= warm_end]
    if samples and ramped and len(steady) >= 2:
        first, ramp = samples[0], ramped[0]
        (t0, rss0, fd0), (t1, rss1, fd1) = steady[0], steady[-1]
        rss_max = max(s[1] for s in steady)
        fd_max = max(s[2] for s in steady)
        print(f"soak rss: first sample {first[1] / 2**20:.1f} MB at {first[0]:.1f} s (before the "
              f"idle connections), ramp done {ramp[1] / 2**20:.1f} MB at {ramp[0]:.1f} s, after "
              f"warm-up {rss0 / 2**20:.1f} MB at {t0:.1f} s, end {rss1 / 2**20:.1f} MB at "
              f"{t1:.1f} s ({change(rss0, rss1):+.1f} % after warm-up, {change(ramp[1], rss1):+.1f} "
              f"% after the ramp), max after warm-up {rss_max / 2**20:.1f} MB")
        print(f"soak open descriptors: first sample {first[2]}, ramp done {ramp[2]}, after warm-up "
              f"{fd0}, end {fd1} ({change(fd0, fd1):+.1f} % after warm-up, max {fd_max})")
        # Growth that levels off is warm-up; growth at every step is a leak.
        steps, mark = [], ramped[0][0]
        for s in ramped:
            if s[0] >= mark:
                steps.append(s)
                mark += 30
        if steps[-1] is not ramped[-1]:
            steps.append(ramped[-1])
        print("  every 30 s (s: MB, descriptors): " +
              ", ".join(f"{t:.0f}: {rss / 2**20:.1f}, {fds}" for t, rss, fds in steps))
        verdict("rss within 5 % from after warm-up to the end", abs(change(rss0, rss1)) <= 5)
        verdict("open descriptors within 5 % from after warm-up to the end",
                abs(change(fd0, fd1)) <= 5)
    verdict("no answer failed outside the outage", not outside)
    by_message, bad = log_errors(args.log)
    print(f"soak log: {sum(by_message.values())} error lines, {bad} lines that are not JSON")
    for m, n in sorted(by_message.items(), key=lambda kv: -kv[1]):
        print(f"  {n} x {m}")


async def main_async(args):
    vins = [args.vin_format % i for i in range(args.vins)]
    idle = Idle(args.api_port, args.idle)
    load = Load(args.api_port, args.workers, args.rate, args.timeout, vins)
    probes, samples, events = [], [], {}
    background = [asyncio.create_task(probe_loop(args.health_port, probes)),
                  asyncio.create_task(sample_loop(args.service_pid, samples))]
    await idle.start()
    idle_after_ramp = idle.open
    load.start()
    # The first figures once the idle connections and the load have settled.
    ramp_end = now() + 10
    outage = asyncio.create_task(kill_and_restart(args, events))
    await asyncio.sleep(max(0, args.seconds - now()))
    samples.append((now(), *resources(args.service_pid)))
    outage.cancel()
    await load.stop()
    for t in background:
        t.cancel()
    report(args, load, probes, samples, idle, idle_after_ramp, events, ramp_end,
           ramp_end + args.interval)
    idle.stop()


def default_kill_at(args, lead=3.0):
    """Half-way, or when one is known, `lead` seconds before the collection nearest half-way, so
    that the outage takes that collection in."""
    half = args.seconds / 2
    if args.first_cycle_epoch is None:
        return half
    # The collector's ticks are a whole number of intervals after its first cycle ended.
    origin = args.first_cycle_epoch - (time.time() - now())
    best = None
    k = 1
    while origin + k * args.interval < args.seconds - args.outage:
        at = origin + k * args.interval - lead
        if at >= 15 and (best is None or abs(at - half) < abs(best - half)):
            best = at
        k += 1
    return half if best is None else best


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--api-port", type=int, required=True)
    p.add_argument("--health-port", type=int, required=True)
    p.add_argument("--service-pid", type=int, required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--store-dir", required=True)
    p.add_argument("--store-tcp-port", type=int, required=True)
    p.add_argument("--store-http-port", type=int, required=True)
    p.add_argument("--throwaway", required=True)
    p.add_argument("--seconds", type=float, default=600)
    p.add_argument("--kill-at", type=float)
    p.add_argument("--first-cycle-epoch", type=float,
                   help="when the service's first collection ended (Unix seconds)")
    p.add_argument("--interval", type=float, default=60, help="the collection interval (s)")
    p.add_argument("--outage", type=float, default=10)
    p.add_argument("--idle", type=int, default=10000)
    p.add_argument("--workers", type=int, default=8)
    p.add_argument("--rate", type=float, default=200)
    p.add_argument("--timeout", type=float, default=10)
    p.add_argument("--vins", type=int, required=True)
    p.add_argument("--vin-format", default="SOAK%013d")
    args = p.parse_args()
    if args.kill_at is None:
        args.kill_at = default_kill_at(args)
    raise_fd_limit(args.idle + args.workers + 256)
    asyncio.run(main_async(args))


if __name__ == "__main__":
    main()
