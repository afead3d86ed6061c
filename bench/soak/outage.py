#!/usr/bin/env python3
"""The live part of the outage case: idle connections, wrk flat out over a mix of report and
CSV addresses, readiness and liveness probes on new connections, the service's resident memory
sampled every second, and the local store killed with SIGKILL and started again part-way.
bench/soak/outage sets up the stores and the service.

Every figure goes to standard output as "outage NAME: ..." lines, each target as
"outage target ...: PASS" (or FAIL).
"""
import argparse
import asyncio
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from soak import T0, Idle, now, percentile, raise_fd_limit, resources  # noqa: E402

MB = 2 ** 20


def paths(vins):
    """Twelve addresses: every report as JSON and as CSV."""
    v = vins[len(vins) // 2]
    return [
        f"/cost/vin/{v}", f"/cost/vin/{v}?format=csv",
        "/cost/fleet", "/cost/fleet?limit=50&format=csv",
        "/cost/summary?period=week", "/cost/summary?format=csv",
        "/cost/comparison", "/cost/comparison?format=csv",
        "/cost/fleet/series?step=hour", "/cost/fleet/series?format=csv",
        "/cost/fleet/bands", "/cost/fleet/bands?format=csv",
    ]


def wrk_script(path, addresses):
    with open(path, "w") as f:
        f.write("local paths = {" + ", ".join(f'"{p}"' for p in addresses) + "}\n")
        f.write("local n = 0\n")
        f.write("request = function()\n  n = n + 1\n"
                "  return wrk.format('GET', paths[(n % #paths) + 1])\nend\n")


def probe_process(port, path, every, out):
    """Probes `path` every `every` seconds with curl, a new connection for each as an
    orchestrator's probe makes, until killed; one line per probe to `out`: the monotonic clock
    at its end, the seconds curl measured from its start to the answer's end (so that the
    figure is the service's and the connection's, not a script's), and the status (000 for
    none). A process of its own, so that the event loop holding the idle connections does not
    delay the probes."""
    url = f"http://127.0.0.1:{port}{path}"
    with open(out, "w", buffering=1) as f:
        while True:
            begun = time.monotonic()
            res = subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "10",
                                  "-w", "%{time_total} %{http_code}", url],
                                 capture_output=True, text=True)
            took, code = (res.stdout.split() + ["0", "000"])[:2]
            f.write(f"{time.monotonic()} {took} {code}\n")
            time.sleep(max(0, every - (time.monotonic() - begun)))


def read_probes(out):
    probes = []
    with open(out) as f:
        for line in f:
            t, d, o = line.split()
            probes.append((float(t) - T0, float(d), int(o)))
    return probes


async def sample_loop(pid, samples):
    while True:
        samples.append((now(), *resources(pid)))
        await asyncio.sleep(1)


def ping_histogram(port):
    """The buckets of the local store's probe statements so far: {upper bound: count}."""
    import urllib.request
    text = urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10).read().decode()
    buckets = {}
    for line in text.splitlines():
        if line.startswith("cost_store_statement_duration_seconds_bucket{") and \
                'handle="local"' in line and 'kind="ping"' in line:
            le = line.split(',le="')[1].split('"')[0]
            buckets[float("inf") if le == "+Inf" else float(le)] = float(line.split()[-1])
    return buckets


def describe_histogram(name, before, after):
    """The share of the statements between two readings that ended within each bound."""
    total = after.get(float("inf"), 0) - before.get(float("inf"), 0)
    if total <= 0:
        return
    shares = []
    for le in sorted(after):
        if le in (0.005, 0.01, 0.025, 0.05, 0.1):
            shares.append(f"{le * 1e3:g} ms {100 * (after[le] - before.get(le, 0)) / total:.1f} %")
    print(f"outage {name}: {total:.0f} statements, ended within " + ", ".join(shares))


def log_size(path):
    with open(path, "rb") as f:
        data = f.read()
    return len(data), data.count(b"\n")


def verdict(target, met):
    print(f"outage target {target}: {'PASS' if met else 'FAIL'}")


def describe_probes(name, probes, lo, hi):
    window = [p for p in probes if lo <= p[0] < hi]
    lat = [d for _, d, _ in window]
    codes = {}
    for _, _, o in window:
        codes[o] = codes.get(o, 0) + 1
    print(f"outage {name}: {len(window)} probes, p50 {percentile(lat, 0.5) * 1e3:.1f} ms, "
          f"p99 {percentile(lat, 0.99) * 1e3:.1f} ms, max {max(lat, default=0) * 1e3:.1f} ms; "
          + ", ".join(f"{k}: {v}" for k, v in sorted(codes.items(), key=lambda kv: str(kv[0]))))
    return window


async def main_async(args):
    vins = [args.vin_format % i for i in range(args.vins)]
    script = os.path.join(args.work, "mix.lua")
    wrk_script(script, paths(vins))
    samples = []
    idle = Idle(args.api_port, args.idle)
    background = [asyncio.create_task(sample_loop(args.service_pid, samples))]
    await idle.start()
    print(f"outage idle connections: {idle.open} of {idle.count} open")
    total = args.warm_up + args.before + args.outage + args.after + 5
    wrk = await asyncio.create_subprocess_exec(
        "wrk", "-t4", f"-c{args.connections}", f"-d{total:.0f}s", "--timeout", "20s",
        "-s", script, f"http://127.0.0.1:{args.api_port}",
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    probers = []
    for path, name in (("/readiness", "ready"), ("/liveness", "live")):
        probers.append(await asyncio.create_subprocess_exec(
            sys.executable, os.path.abspath(__file__), "--probe", str(args.health_port), path,
            os.path.join(args.work, name + ".probes")))
    start = now()
    await asyncio.sleep(args.warm_up)
    before_from = now()
    pings_before = ping_histogram(args.health_port)
    await asyncio.sleep(args.before)
    pings_at_kill = ping_histogram(args.health_port)
    with open(os.path.join(args.store_dir, "pid")) as f:
        store_pid = int(f.read())
    log_at_kill = log_size(args.log)
    os.kill(store_pid, signal.SIGKILL)
    killed = now()
    await asyncio.sleep(args.outage)
    env = dict(os.environ, CH_TCP_PORT=str(args.store_tcp_port),
               CH_HTTP_PORT=str(args.store_http_port))
    proc = await asyncio.create_subprocess_exec(
        args.throwaway, "start", args.store_dir, "UTC", env=env,
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, err = await proc.communicate()
    up = now()
    log_at_up = log_size(args.log)
    if proc.returncode != 0:
        print(f"outage restart failed: {err.decode(errors='replace').strip()}")
    await asyncio.sleep(args.after)
    end = now()
    for t in background:
        t.cancel()
    for p in probers:
        p.kill()
        await p.wait()
    ready = read_probes(os.path.join(args.work, "ready.probes"))
    live = read_probes(os.path.join(args.work, "live.probes"))
    out, _ = await wrk.communicate()
    idle.stop()

    print(f"outage load: wrk {args.connections} connections over {len(paths(vins))} report and "
          f"CSV addresses for {total:.0f} s from {start:.1f} s; {args.idle} idle connections; "
          f"collection every minute over {args.vins} VINs")
    for line in out.decode(errors="replace").splitlines():
        if "Requests/sec" in line or "requests in" in line or "Non-2xx" in line or "errors" in line:
            print("  wrk: " + line.strip())
    print(f"outage store: killed (SIGKILL) at {killed:.1f} s, started again at {up:.1f} s "
          f"({up - killed:.1f} s down)")

    def rss_in(lo, hi):
        return [s[1] for s in samples if lo <= s[0] < hi]

    before = rss_in(before_from, killed)
    during = rss_in(killed, up)
    after = rss_in(up, end + 1)
    if before and during and after:
        base = max(before)
        peak = max(during)
        final = after[-1]
        print(f"outage rss: before {base / MB:.1f} MB (max of the {args.before:.0f} s before the "
              f"kill), during {peak / MB:.1f} MB (max, {(peak - base) / MB:+.1f} MB), after "
              f"{final / MB:.1f} MB ({end - up:.0f} s after the restart, {(final - base) / MB:+.1f} "
              f"MB), max after {max(after) / MB:.1f} MB")
        print("  every 5 s (s: MB): " + ", ".join(
            f"{t:.0f}: {rss / MB:.1f}" for t, rss, _ in samples[::5]))
        verdict("rss during the outage within 64 MB of before", peak - base <= 64 * MB)
        verdict("rss within 16 MB of before a minute after the restart", final - base <= 16 * MB)
    lines = log_at_up[1] - log_at_kill[1]
    size = log_at_up[0] - log_at_kill[0]
    print(f"outage log during the outage: {lines} lines, {size / MB:.2f} MB "
          f"({lines / (up - killed):.0f} lines/s)")
    describe_probes("liveness before the kill", live, before_from, killed)
    during_live = describe_probes("liveness during the outage", live, killed, up)
    up_ready = describe_probes("readiness with the store up, under load", ready, before_from, killed)
    describe_histogram("the local check's own statement then", pings_before, pings_at_kill)
    describe_probes("readiness during the outage", ready, killed, up)
    describe_probes("readiness after the restart", ready, up, end)
    verdict("readiness p99 under 50 ms with the store up",
            bool(up_ready) and percentile([d for _, d, _ in up_ready], 0.99) < 0.05)
    verdict("every liveness probe during the outage under 50 ms",
            bool(during_live) and all(o == 200 and d < 0.05 for _, d, o in during_live))


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--probe":
        probe_process(int(sys.argv[2]), sys.argv[3], 0.1, sys.argv[4])
        return
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--api-port", type=int, required=True)
    p.add_argument("--health-port", type=int, required=True)
    p.add_argument("--service-pid", type=int, required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--store-dir", required=True)
    p.add_argument("--store-tcp-port", type=int, required=True)
    p.add_argument("--store-http-port", type=int, required=True)
    p.add_argument("--throwaway", required=True)
    p.add_argument("--vins", type=int, required=True)
    p.add_argument("--vin-format", default="SOAK%013d")
    p.add_argument("--idle", type=int, default=5000)
    p.add_argument("--connections", type=int, default=48)
    p.add_argument("--warm-up", type=float, default=60)
    p.add_argument("--before", type=float, default=30)
    p.add_argument("--outage", type=float, default=60)
    p.add_argument("--after", type=float, default=60)
    args = p.parse_args()
    raise_fd_limit(args.idle + args.connections + 256)
    asyncio.run(main_async(args))


if __name__ == "__main__":
    main()
