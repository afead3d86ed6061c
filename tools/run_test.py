#!/usr/bin/env python3
"""scripts/run end to end, as a user runs it: everything comes up, the collector prices the
simulated fleet, every endpoint answers what docs/openapi.yaml says, and stopping it (Ctrl-C,
or --no-follow and `scripts/run stop`) leaves no process behind; and the README's cluster
commands run as written beside the demo.

Usage: run_test.py --bin-dir DIR   (the tree whose cost and fleet-sim binaries to run)
"""

import argparse
import http.client
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import jsonschema
import yaml

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN_DIR = None

sys.path.insert(0, os.path.join(ROOT, "pkg", "testutil"))
from ports import free_port  # noqa: E402  ports leased outside the ephemeral range

with open(os.path.join(ROOT, "docs", "openapi.yaml")) as f:
    OPENAPI = yaml.safe_load(f)


def request(port, method, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request(method, path)
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


def node_ref(ref):
    assert ref.startswith("#/"), ref
    return [p.replace("~1", "/").replace("~0", "~") for p in ref[2:].split("/")]


def deref(node):
    """Follows a chain of {"$ref": ...} objects of the OpenAPI document."""
    while isinstance(node, dict) and set(node) == {"$ref"}:
        target = OPENAPI
        for part in node_ref(node["$ref"]):
            target = target[part]
        node = target
    return node


def response_schema(path, method, status, content_type):
    """The documented schema of one answer, with the document's components beside it so that
    its references resolve."""
    op = OPENAPI["paths"][path][method]
    responses = op["responses"]
    assert str(status) in responses, f"{method.upper()} {path}: {status} is not documented"
    resp = deref(responses[str(status)])
    media = resp["content"][content_type]
    return dict(media["schema"], components=OPENAPI["components"]), resp


def validate(path, method, status, headers, body, content_type):
    schema, resp = response_schema(path, method, status, content_type)
    got_type = headers.get("content-type", "")
    if content_type == "application/json":
        assert got_type == "application/json", f"content type {got_type!r}"
        value = json.loads(body)
    else:
        assert got_type == content_type, f"content type {got_type!r}, want {content_type!r}"
        value = body.decode()
    for name, header in resp.get("headers", {}).items():
        header_schema = dict(deref(header)["schema"], components=OPENAPI["components"])
        assert name.lower() in headers, f"header {name} missing"
        jsonschema.validate(headers[name.lower()], header_schema,
                            cls=jsonschema.Draft202012Validator)
    jsonschema.validate(value, schema, cls=jsonschema.Draft202012Validator)
    return value


def session_processes(sid):
    """Pids of the processes whose session is `sid` (everything the run started)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        state, session = fields[0], int(fields[3])
        if session == sid and state != "Z":
            found.append(int(entry))
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2:].split()[0] != "Z"


def read_int(*path):
    with open(os.path.join(*path)) as f:
        return int(f.read())


def ch_client(port, query):
    return subprocess.run(["clickhouse-client", "--host", "127.0.0.1", "--port", str(port),
                           "-q", query], check=True, capture_output=True, text=True).stdout


class Run:
    """One scripts/run in a session of its own, with its state in a temporary folder."""

    def __init__(self, test, args=(), **env):
        self.test = test
        self.dir = tempfile.mkdtemp(prefix="cost-run-test-")
        self.state = os.path.join(self.dir, "state")
        self.port = free_port()
        self.health_port = free_port()
        self.env = dict(os.environ)
        for k in list(self.env):
            if k.startswith(("CLICKHOUSE_", "REMOTE_CLICKHOUSE_", "COST_RUN_")):
                del self.env[k]
        self.env.update(COST_RUN_DIR=self.state, COST_RUN_BUILD="0", COST_BIN_DIR=BIN_DIR,
                        PORT=str(self.port), HEALTHCHECK_PORT=str(self.health_port))
        self.env.update({k: str(v) for k, v in env.items()})
        self.out_path = os.path.join(self.dir, "run.out")
        self.out = open(self.out_path, "w")
        self.proc = subprocess.Popen([os.path.join(ROOT, "scripts", "run"), *args], env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        test.addCleanup(self.cleanup)

    def output(self):
        with open(self.out_path) as f:
            return f.read()

    def log(self):
        try:
            with open(os.path.join(self.state, "cost.log")) as f:
                return f.read()
        except OSError:
            return ""

    def await_text(self, pattern, source, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            m = re.search(pattern, source())
            if m:
                return m
            if source == self.output and self.proc.poll() is not None:
                m = re.search(pattern, source())
                if m:
                    return m
                break
            time.sleep(0.2)
        self.test.fail(f"no {pattern!r} within {seconds} s; run output:\n{self.output()}\n"
                       f"service log (tail):\n{self.log()[-3000:]}")

    def recorded_pids(self):
        pids = {}
        for name, path in [("cost", "pids/cost.pid"), ("fleet-sim", "pids/fleet-sim.pid"),
                           ("clickhouse", "clickhouse/pid"),
                           ("remote-clickhouse", "remote-clickhouse/pid")]:
            try:
                pids[name] = read_int(self.state, path)
            except OSError:
                pass
        return pids

    def fleet(self):
        with open(os.path.join(self.state, "fleet.txt")) as f:
            return {vin: band for vin, band, _, _ in (line.split() for line in f if line.strip())}

    def assert_nothing_left(self, pids):
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and session_processes(self.proc.pid):
            time.sleep(0.2)
        left = session_processes(self.proc.pid)
        self.test.assertEqual(left, [], "processes left running: " + ", ".join(
            open(f"/proc/{p}/cmdline").read().replace("\0", " ") for p in left if alive(p)))
        for name, pid in pids.items():
            self.test.assertFalse(alive(pid), f"{name} (pid {pid}) is still running")
        for port in (self.port, self.health_port):
            with socket.socket() as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("0.0.0.0", port))  # free again

    def cleanup(self):
        # Whatever happened in the test, nothing of this run may outlive it.
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGINT)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                pass
        subprocess.run([os.path.join(ROOT, "scripts", "run"), "stop"], env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for pid in session_processes(self.proc.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.out.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class RunTest(unittest.TestCase):
    def test_foreground_run_answers_and_ctrl_c_stops_everything(self):
        vehicles = 300  # the default fleet: 150 low, 90 mid, 60 high
        # A flat day: every vehicle at its busiest whatever the hour, so that the counts below
        # hold at any time of day.
        run = Run(self, COST_RUN_BACKFILL="8d", COST_RUN_DAY="flat")
        run.await_text(r"Following the service's log", run.output, 240)
        pids = run.recorded_pids()
        self.assertEqual(set(pids), {"cost", "fleet-sim", "clickhouse"})
        fleet = run.fleet()
        self.assertEqual(len(fleet), vehicles)
        out = run.output()
        self.assertIn(f"http://localhost:{run.port}", out)
        self.assertIn(f"http://localhost:{run.health_port}", out)
        self.assertRegex(out, r"back-filled 230400 samples for 300 vehicles")

        # The collector's own cycle: every simulated vehicle, priced in its band.
        run.await_text(rf'"message":"Collected and stored cost metrics for {vehicles} VINs"',
                       run.log, 120)
        ch_port = read_int(run.state, "clickhouse", "tcp_port")
        backfill_end = ch_client(ch_port, "SELECT toUnixTimestamp(max(timestamp)) FROM "
                                 "vin_cost_metrics WHERE cpu_cores > 0 AND timestamp < "
                                 "now() - 600").strip()
        live = ch_client(ch_port, "SELECT round(cpu_cores, 6) AS cpu, uniqExact(vin) FROM "
                         f"vin_cost_metrics WHERE timestamp > toDateTime({backfill_end}) "
                         "GROUP BY cpu ORDER BY cpu FORMAT TSV")
        self.assertEqual(live, "0.05\t150\n0.075\t90\n0.1\t60\n")

        # Every ready-to-paste command the run printed works.
        urls = re.findall(r"curl -s '(http://localhost:(\d+)(/[^']*))'", out)
        self.assertEqual(len(urls), 6, out)
        for _, port, path in urls:
            status, headers, body = request(int(port), "GET", path)
            self.assertEqual(status, 200, f"{path}: {body[:300]!r}")
        # So does the dashboard's address.
        dashboard = re.search(r"dashboard +http://localhost:(\d+)(/ui/)\n", out)
        self.assertIsNotNone(dashboard, out)
        status, headers, body = request(int(dashboard.group(1)), "GET", dashboard.group(2))
        self.assertEqual(status, 200)
        self.assertIn(b'<canvas id="cost-chart"', body)

        p = run.port
        status, h, body = request(p, "GET", "/cost/fleet?limit=3")
        self.assertEqual(status, 200, body)
        fleet_report = validate("/cost/fleet", "get", 200, h, body, "application/json")
        self.assertTrue(body.endswith(b"}\n"))
        self.assertEqual(fleet_report["vehicle_count"], vehicles)
        self.assertGreater(fleet_report["total_cloud_cost_usd"], fleet_report["total_onprem_cost_usd"])
        self.assertGreater(fleet_report["total_onprem_cost_usd"], 0)
        self.assertAlmostEqual(fleet_report["savings_percent"], 74.545, places=2)
        top = fleet_report["top_cost_vins"]
        self.assertEqual(len(top), 3)
        self.assertEqual({fleet[v["vin"]] for v in top}, {"high"})

        status, h, body = request(p, "GET", "/cost/fleet?limit=0")
        self.assertIsNone(validate("/cost/fleet", "get", 200, h, body,
                                   "application/json")["top_cost_vins"])

        footprint = {"low": (0.05, 0.1), "mid": (0.075, 0.15), "high": (0.1, 0.2)}
        for band in ("low", "mid", "high"):
            vin = next(v for v, b in fleet.items() if b == band)
            status, h, body = request(p, "GET", f"/cost/vin/{vin}")
            self.assertEqual(status, 200, body)
            summary = validate("/cost/vin/{vin}", "get", 200, h, body, "application/json")
            self.assertEqual(summary["vin"], vin)
            self.assertAlmostEqual(summary["avg_cpu_cores"], footprint[band][0], places=12)
            self.assertAlmostEqual(summary["avg_memory_gb"], footprint[band][1], places=12)
            self.assertGreater(summary["sample_count"], 8 * 96)  # the back-fill and live cycles

        for period, days in (("day", 1), ("week", 7), ("month", 28), ("year", 1)):
            status, h, body = request(p, "GET", f"/cost/summary?period={period}")
            self.assertEqual(status, 200, body)
            doc = validate("/cost/summary", "get", 200, h, body, "application/json")
            self.assertEqual(doc["period"], period)
            self.assertEqual(doc["summary"]["vehicle_count"], vehicles)
            self.assertEqual(len(doc["summary"]["top_cost_vins"]), 5)
            self.assertTrue(body.startswith(b'{"cost_rates":'))
        status, h, body = request(p, "GET", "/cost/summary")
        self.assertEqual(validate("/cost/summary", "get", 200, h, body,
                                  "application/json")["period"], "day")

        status, h, body = request(p, "GET", "/cost/comparison?from=2000-01-01")
        comparison = validate("/cost/comparison", "get", 200, h, body, "application/json")
        self.assertEqual(comparison["vehicle_count"], vehicles)
        self.assertEqual(comparison["period"]["from"], "2000-01-01T00:00:00Z")
        self.assertAlmostEqual(comparison["savings"]["annual_projected"],
                               12 * comparison["savings"]["total_usd"])

        # Cost over time agrees with the fleet report over the same days, and the bands
        # count every simulated vehicle in its own band.
        since = time.strftime("%Y-%m-%d", time.gmtime(time.time() - 5 * 86400))
        status, h, body = request(p, "GET", f"/cost/fleet/series?from={since}")
        series = validate("/cost/fleet/series", "get", 200, h, body, "application/json")
        self.assertEqual(len(series["buckets"]), 6)
        self.assertEqual(series["buckets"][0]["vehicle_count"], vehicles)
        status, h, body = request(p, "GET", f"/cost/fleet?from={since}&limit=0")
        fleet_since = validate("/cost/fleet", "get", 200, h, body, "application/json")
        # A collection may land between the two requests.
        self.assertAlmostEqual(sum(b["cloud_cost_usd"] for b in series["buckets"]),
                               fleet_since["total_cloud_cost_usd"],
                               delta=0.01 * fleet_since["total_cloud_cost_usd"])
        status, h, body = request(p, "GET", "/cost/fleet/series?step=hour&from=2000-01-01")
        self.assertEqual(status, 400)
        validate("/cost/fleet/series", "get", 400, h, body, "text/plain; charset=utf-8")
        status, h, body = request(p, "GET", "/cost/fleet/bands")
        bands = validate("/cost/fleet/bands", "get", 200, h, body, "application/json")
        names = {"low": "low", "mid": "medium", "high": "high"}
        want = {name: sum(1 for b in fleet.values() if names[b] == name) for name in names.values()}
        self.assertEqual({b["band"]: b["vehicle_count"] for b in bands["bands"]}, want)
        # The same bands over time: each simulated vehicle stays in its band, so the last
        # whole day has each band's vehicles and nothing else.
        status, h, body = request(p, "GET", f"/cost/fleet/series?from={since}&breakdown=band")
        banded = validate("/cost/fleet/series", "get", 200, h, body, "application/json")
        day = banded["buckets"][-2]
        self.assertEqual({name: b["vehicle_count"] for name, b in day["bands"].items()}, want)
        self.assertEqual(sum(b["sample_count"] for b in day["bands"].values()),
                         day["sample_count"])
        status, h, body = request(p, "GET", "/cost/fleet/series?breakdown=x")
        self.assertEqual(status, 400)
        validate("/cost/fleet/series", "get", 400, h, body, "text/plain; charset=utf-8")

        # Finding a vehicle by the start of its VIN, and paging through the ranking.
        vin = sorted(fleet)[0]
        status, h, body = request(p, "GET", f"/cost/vins?prefix={vin[:5]}&limit=500")
        listing = validate("/cost/vins", "get", 200, h, body, "application/json")
        self.assertEqual([v["vin"] for v in listing["vins"]],
                         sorted(v for v in fleet if v.startswith(vin[:5])))
        # Up to midnight, so that no collection lands between two pages.
        today = time.strftime("%Y-%m-%d", time.gmtime())
        pages = []
        for offset in range(0, vehicles, 100):
            status, h, body = request(
                p, "GET", f"/cost/fleet?from={since}&to={today}&limit=100&offset={offset}")
            pages += [v["vin"] for v in validate("/cost/fleet", "get", 200, h, body,
                                                 "application/json")["top_cost_vins"]]
        self.assertEqual(sorted(pages), sorted(fleet))
        status, h, body = request(p, "GET", "/cost/fleet?offset=-1")
        self.assertEqual(status, 400)
        validate("/cost/fleet", "get", 400, h, body, "text/plain; charset=utf-8")

        for probe in ("/liveness", "/readiness"):
            status, h, body = request(run.health_port, "GET", probe)
            self.assertEqual(status, 200)
            self.assertEqual(validate(probe, "get", 200, h, body, "application/json")["status"], "OK")

        # The plain-text answers, exactly as documented.
        plain = "text/plain; charset=utf-8"
        status, h, body = request(p, "GET", "/cost/vin/")
        self.assertEqual(status, 400)
        validate("/cost/vin/{vin}", "get", 400, h, body, plain)
        for path in ("/cost/vin/X", "/cost/fleet", "/cost/summary", "/cost/comparison",
                     "/cost/fleet/series", "/cost/fleet/bands", "/cost/vins", "/ui/"):
            template = "/cost/vin/{vin}" if path.startswith("/cost/vin/") else path
            status, h, body = request(p, "POST", path)
            self.assertEqual(status, 405, path)
            validate(template, "post", 405, h, body, plain)
        status, h, body = request(p, "GET", "/cost/vin?from=2024-01-01")
        self.assertEqual(status, 301)
        self.assertEqual(h["location"], "/cost/vin/?from=2024-01-01")
        self.assertIn("301", OPENAPI["paths"]["/cost/vin"]["get"]["responses"])
        not_found = dict(deref(OPENAPI["components"]["responses"]["NotFound"])["content"][plain]["schema"])
        for port, path in ((p, "/cost/fleet/"), (run.health_port, "/liveness/")):
            status, h, body = request(port, "GET", path)
            self.assertEqual(status, 404, path)
            self.assertEqual(h["content-type"], plain)
            jsonschema.validate(body.decode(), not_found)

        # A store that goes away: the reports fail cleanly with the documented 500.
        os.kill(pids["clickhouse"], signal.SIGKILL)
        deadline = time.monotonic() + 10
        while alive(pids["clickhouse"]) and time.monotonic() < deadline:
            time.sleep(0.1)
        status, h, body = request(p, "GET", "/cost/fleet")
        self.assertEqual(status, 500, body)
        validate("/cost/fleet", "get", 500, h, body, plain)
        self.assertIsNone(run.proc.poll(), "the run ended when the store went away")

        # Ctrl-C: the terminal sends SIGINT to the whole foreground process group.
        os.killpg(run.proc.pid, signal.SIGINT)
        self.assertEqual(run.proc.wait(60), 130, run.output()[-2000:])
        run.assert_nothing_left(pids)

    def test_no_follow_with_a_second_server_then_stop(self):
        run = Run(self, ["--no-follow"], COST_RUN_REMOTE="server", COST_RUN_BACKFILL="0",
                  COST_RUN_VEHICLES="30", COST_RUN_MIX="1:1:1", COST_RUN_DAY="flat")
        self.assertEqual(run.proc.wait(240), 0, run.output())
        self.assertIn("scripts/run stop", run.output())
        pids = run.recorded_pids()
        self.assertEqual(set(pids), {"cost", "fleet-sim", "clickhouse", "remote-clickhouse"})
        for name, pid in pids.items():
            self.assertTrue(alive(pid), f"{name} is not running")
        run.await_text(r'"message":"Collected and stored cost metrics for 30 VINs"', run.log, 120)
        remote_port = read_int(run.state, "remote-clickhouse", "tcp_port")
        local_port = read_int(run.state, "clickhouse", "tcp_port")
        self.assertNotEqual(remote_port, local_port)
        self.assertEqual(ch_client(remote_port, "SELECT uniqExact(VIN) FROM fleet.vehicle_signal"), "30\n")
        self.assertEqual(ch_client(local_port, "EXISTS TABLE fleet.vehicle_signal"), "0\n")
        status, h, body = request(run.port, "GET", "/cost/fleet")
        self.assertEqual(validate("/cost/fleet", "get", 200, h, body,
                                  "application/json")["vehicle_count"], 30)

        # A second run while this one goes on refuses and leaves the first alone.
        second = subprocess.run([os.path.join(ROOT, "scripts", "run"), "--no-follow"],
                                env=run.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(second.returncode, 1)
        self.assertIn("a run is already going on", second.stderr)
        for name, pid in pids.items():
            self.assertTrue(alive(pid), f"{name} was stopped by the refused run")

        stop = subprocess.run([os.path.join(ROOT, "scripts", "run"), "stop"], env=run.env,
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(stop.returncode, 0, stop.stderr)
        run.assert_nothing_left(pids)
        # It says what it stopped, each by its pid, and the next stop that there is nothing.
        self.assertEqual(stop.stdout.splitlines(), [
            f"run: stopped cost (pid {pids['cost']})",
            f"run: stopped fleet-sim (pid {pids['fleet-sim']})",
            f"run: stopped the ClickHouse server in {run.state}/remote-clickhouse "
            f"(pid {pids['remote-clickhouse']})",
            f"run: stopped the ClickHouse server in {run.state}/clickhouse (pid {pids['clickhouse']})",
        ])
        again = subprocess.run([os.path.join(ROOT, "scripts", "run"), "stop"], env=run.env,
                               capture_output=True, text=True, timeout=60)
        self.assertEqual((again.returncode, again.stdout),
                         (0, f"run: nothing to stop: no run is going on in {run.state}\n"))

    def test_sigterm_to_the_script_alone_stops_everything(self):
        # As a supervisor would stop it: only the script gets the signal, so whatever it
        # started has to be stopped by the script itself.
        run = Run(self, COST_RUN_BACKFILL="0", COST_RUN_VEHICLES="20")
        run.await_text(r"Following the service's log", run.output, 240)
        pids = run.recorded_pids()
        self.assertEqual(set(pids), {"cost", "fleet-sim", "clickhouse"})
        os.kill(run.proc.pid, signal.SIGTERM)
        self.assertEqual(run.proc.wait(60), 143, run.output()[-2000:])
        run.assert_nothing_left(pids)
        for line in (f"run: stopped cost (pid {pids['cost']})",
                     f"run: stopped fleet-sim (pid {pids['fleet-sim']})",
                     f"run: stopped the ClickHouse server in {run.state}/clickhouse (pid {pids['clickhouse']})"):
            self.assertIn(line, run.output().splitlines())

    def test_a_taken_port_fails_clearly_before_anything_starts(self):
        with socket.socket() as holder:
            holder.bind(("0.0.0.0", 0))
            holder.listen()
            taken = holder.getsockname()[1]
            run = Run(self, COST_RUN_BACKFILL="0", HEALTHCHECK_PORT=taken)
            self.assertEqual(run.proc.wait(60), 1)
            self.assertIn(f"port {taken} (HEALTHCHECK_PORT) is already in use", run.output())
            self.assertEqual(run.recorded_pids(), {})
            self.assertEqual(session_processes(run.proc.pid), [])


def readme_block(heading, containing):
    """The first ```sh block under the README's `heading` that contains `containing`."""
    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()
    section = text[text.index(f"\n{heading}\n"):]
    for block in re.findall(r"^```sh\n(.*?)^```", section, re.S | re.M):
        if containing in block:
            return block
    raise AssertionError(f"no sh block with {containing!r} under {heading!r}")


class ReadmeTest(unittest.TestCase):
    def test_the_cluster_section_runs_as_written_beside_the_demo(self):
        # The README's commands run from the repository root with the demo going: here a
        # folder that looks like one (this checkout's scripts and tools, this tree's binaries
        # in build/bin, the demo's state in .local/run), in a network namespace of its own so
        # that the fixed ports of the demo and of the README are free, and with a /tmp of its
        # own for the README's /tmp/cluster. The checkout and the binaries are reached through
        # bind mounts made before that /tmp hides the machine's, so a checkout under /tmp (a
        # fresh clone there) is seen too.
        view = tempfile.mkdtemp(prefix="cost-readme-", dir="/var/tmp")
        self.addCleanup(shutil.rmtree, view, ignore_errors=True)
        checkout, binaries = os.path.join(view, "checkout"), os.path.join(view, "binaries")
        os.makedirs(checkout)
        os.makedirs(binaries)
        for name in ("scripts", "tools"):
            os.symlink(os.path.join(checkout, name), os.path.join(view, name))
        os.makedirs(os.path.join(view, "build"))
        os.symlink(binaries, os.path.join(view, "build", "bin"))
        block = readme_block("## The local store as a cluster", "scripts/clickhouse-cluster start")
        # A checkout under /tmp is also bound again at its own path inside the new /tmp: the
        # sanitizer trees' options name files in it (the suppressions, the report folder),
        # and a sanitizer that cannot open them ends the program before it starts.
        restore = ""
        if os.path.commonpath([ROOT, "/tmp"]) == "/tmp":
            restore = f"mkdir -p {shlex.quote(ROOT)}\nmount --bind {checkout} {shlex.quote(ROOT)}\n"
        script = f"""set -euo pipefail
mount --bind {shlex.quote(ROOT)} {checkout}
mount --bind {shlex.quote(BIN_DIR)} {binaries}
mount -t tmpfs cost-readme /tmp
{restore}cd {view}
COST_RUN_BUILD=0 COST_RUN_BACKFILL=0 COST_RUN_VEHICLES=30 COST_RUN_DAY=flat scripts/run --no-follow >/dev/null
trap 'scripts/run stop >/dev/null; scripts/clickhouse-cluster stop /tmp/cluster >/dev/null 2>&1 || true' EXIT
{block}"""
        netns = f"cost-readme-{os.getpid()}"
        subprocess.run(["ip", "netns", "add", netns], check=True)
        self.addCleanup(subprocess.run, ["ip", "netns", "delete", netns])
        subprocess.run(["ip", "netns", "exec", netns, "ip", "link", "set", "lo", "up"], check=True)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("CLICKHOUSE_", "REMOTE_CLICKHOUSE_", "COST_RUN_"))
               and k not in ("PORT", "HEALTHCHECK_PORT")}
        proc = subprocess.Popen(["ip", "netns", "exec", netns, "unshare", "--mount",
                                 "--propagation", "private", "bash", "-c", script],
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, start_new_session=True)

        def kill_left():
            for pid in session_processes(proc.pid):
                os.kill(pid, signal.SIGKILL)
        self.addCleanup(kill_left)
        out, _ = proc.communicate(timeout=400)
        self.assertEqual(proc.returncode, 0, out[-4000:])

        # Both reports, before and after a member of shard 2 went down, show the demo's
        # fleet as the cluster stored it.
        reports = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
        self.assertEqual(len(reports), 2, out)
        for report in reports:
            self.assertEqual(report["vehicle_count"], 30, report)
            self.assertEqual(len(report["top_cost_vins"]), 3, report)
        self.assertEqual([v["vin"] for v in reports[0]["top_cost_vins"]],
                         [v["vin"] for v in reports[1]["top_cost_vins"]])
        deadline = time.monotonic() + 15
        while session_processes(proc.pid) and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(session_processes(proc.pid), [], "the README's commands left processes")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True)
    args, rest = parser.parse_known_args()
    BIN_DIR = os.path.abspath(args.bin_dir)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
