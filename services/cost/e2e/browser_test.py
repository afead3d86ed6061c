#!/usr/bin/env python3
"""The dashboard in a real browser against the running service and a real store.

Debian's Chromium, headless, driven through chromium-driver with Selenium, over one store,
one service and one browser shared by every case. The store holds a simulated fleet
(fleet-sim's back-fill of the last 62 days, 300 vehicles) and a hand-made fixture in March
2024 whose totals are known. Each case reads the page (its DOM, its layout, the charts'
drawn elements through Chart.js) and compares it with the API's own answers: the address
holds the view, presets and the refresh, search, sort and paging, the vehicle view, partial
buckets, money, the CSV links, the phone layout, the text alternatives and axe-core's audit,
a refused request and a store outage showing the service's text, and the token a service with
a token file asks for. Screenshots of the run are kept in --artifacts.

Usage: browser_test.py --bin COST_BINARY --fleet-sim FLEET_SIM --artifacts DIR [Case.test ...]
Chromium and chromedriver are found on PATH, or named by COST_CHROMIUM / COST_CHROMEDRIVER;
axe-core in .local/npm (scripts/install-deps), or the node_modules that COST_NODE_MODULES names.
"""

import argparse
import csv
import datetime
import decimal
import http.client
import io
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
THROWAWAY = os.path.join(ROOT, "scripts", "clickhouse-throwaway")
NODE_MODULES = os.environ.get("COST_NODE_MODULES") or os.path.join(ROOT, ".local", "npm",
                                                                    "node_modules")
ARGS = None
FIX = None  # the shared Fixture

sys.path.insert(0, os.path.join(ROOT, "pkg", "testutil"))
from ports import free_port  # noqa: E402  ports leased outside the ephemeral range

# The fixture's range: eight day buckets, 2024-03-01 to 2024-03-08 (the bucket holding `to`,
# midnight of the 8th), with no sample at all on the 4th.
FROM, TO = "2024-03-01", "2024-03-08"
DAYS_WITH_SAMPLES = [1, 2, 3, 5, 6, 7]

# Footprint and price of one sample per activity band (0.25 h at the built-in rates).
BANDS = {
    "low": (0.05, 0.1),
    "medium": (0.075, 0.15),
    "high": (0.1, 0.2),
}
ODD_VIN = 'X"Y,<b>&\'Z 1/2'
FIXTURE_VINS = [f"1HGCM82633A{i:06d}" for i in range(12)] + [ODD_VIN]
SIM_VEHICLES = 300

DESKTOP = (1400, 900)
PHONE = (390, 844)


def sample_cost(cpu, mem):
    return (cpu * 0.08 + mem * 0.015) * 0.25, (cpu * 0.02 + mem * 0.004) * 0.25


def fixture_rows():
    """Twelve vehicles with distinct totals (vehicle i has i+1 samples a day), one with a VIN
    that HTML and URLs must carry intact, and one whose band changes on its last day."""
    rows = []
    vins = FIXTURE_VINS
    for i, vin in enumerate(vins):
        band = ["low", "medium", "high"][i % 3]
        for day in DAYS_WITH_SAMPLES:
            per_day = 20 if vin == ODD_VIN else i + 1
            if vin == vins[0] and day == DAYS_WITH_SAMPLES[-1]:
                band = "high"
            cpu, mem = BANDS[band]
            cloud, onprem = sample_cost(cpu, mem)
            for n in range(per_day):
                ts = f"2024-03-{day:02d} {n // 4:02d}:{(n % 4) * 15:02d}:00"
                rows.append((vin, ts, cpu, mem, cloud, onprem, 1))
    # One sample exactly at the end of the range: `to` is included.
    cpu, mem = BANDS["low"]
    cloud, onprem = sample_cost(cpu, mem)
    rows.append((vins[1], "2024-03-08 00:00:00", cpu, mem, cloud, onprem, 1))
    return rows


def tsv_field(v):
    s = str(v)
    return s.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")


def get(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        return resp.status, resp.read().decode(), dict(resp.getheaders())
    finally:
        conn.close()


def get_json(path, **params):
    query = urllib.parse.urlencode({k: v for k, v in params.items() if v not in (None, "")})
    status, body, _ = get(FIX.service.port, path + ("?" + query if query else ""))
    assert status == 200, f"{path}?{query}: {status} {body}"
    return json.loads(body)


def instant(text):
    """An RFC 3339 time of the API (any fraction of a second, Z or an offset)."""
    m = re.fullmatch(r"(.{19})(?:\.\d+)?(Z|[+-]\d\d:\d\d)", text)
    return datetime.datetime.fromisoformat(m[1] + ("+00:00" if m[2] == "Z" else m[2]))


def utc_today():
    return datetime.datetime.now(datetime.timezone.utc).date()


class ClickHouse:
    """A throwaway server (scripts/clickhouse-throwaway) that can be stopped and started
    again on the same ports with the same data: the ports are leased by this process, so
    nothing else takes them while the server is down."""

    def __init__(self, directory):
        self.dir = directory
        self.tcp_port = str(free_port())
        self.http_port = str(free_port())
        self.env = dict(os.environ, CH_TCP_PORT=self.tcp_port, CH_HTTP_PORT=self.http_port)

    def start(self):
        subprocess.run([THROWAWAY, "start", self.dir, "UTC"], env=self.env, check=True,
                       capture_output=True, text=True)

    def stop(self):
        subprocess.run([THROWAWAY, "stop", self.dir], check=True)

    def client(self, sql, data=None):
        return subprocess.run(["clickhouse-client", "--port", self.tcp_port, "-q", sql],
                              input=data, check=True, capture_output=True, text=True).stdout


class CostService:
    """The built binary on free ports, against the local store and no remote store; `extra`
    adds settings."""

    def __init__(self, binary, store, log_path, extra=None):
        self.port = free_port()
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            # Buckets are UTC whatever the process's zone; a zone with DST shows it.
            "TZ": "Europe/Berlin",
            "PORT": str(self.port),
            "HEALTHCHECK_PORT": str(free_port()),
            "CLICKHOUSE_HOST": "127.0.0.1",
            "CLICKHOUSE_PORT": store.tcp_port,
            "COLLECTOR_ENABLED": "false",
            "COLLECTOR_INTERVAL_MINUTES": "1000",
        }
        env.update(extra or {})
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen([binary], env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError(f"cost exited with {self.proc.returncode}; see {log_path}")
            try:
                if get(self.port, "/ui/")[0] == 200:
                    return
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise RuntimeError(f"cost did not serve /ui/ within 60 s; see {log_path}")
            time.sleep(0.1)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def chrome(profile_dir):
    chromium = os.environ.get("COST_CHROMIUM") or shutil.which("chromium")
    driver = os.environ.get("COST_CHROMEDRIVER") or shutil.which("chromedriver")
    if not chromium or not driver:
        raise RuntimeError("chromium and chromedriver are needed (scripts/install-deps), "
                           "or COST_CHROMIUM / COST_CHROMEDRIVER")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--lang=en-US", f"--user-data-dir={profile_dir}",
                 f"--window-size={DESKTOP[0]},{DESKTOP[1]}"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(executable_path=driver, port=free_port()),
                            options=options)


class Fixture:
    """One store with the simulated fleet and the March 2024 fixture, one service over it and
    one browser, for every case."""

    def __init__(self):
        self.cleanups = []
        self.tmp = tempfile.mkdtemp(prefix="cost-ui-")
        self.cleanups.append(lambda: shutil.rmtree(self.tmp, ignore_errors=True))
        self.store = ClickHouse(os.path.join(self.tmp, "clickhouse"))
        self.store.start()
        self.cleanups.append(self.store.stop)
        self.service = CostService(ARGS.bin, self.store,
                                   os.path.join(ARGS.artifacts, "service.log"))
        self.cleanups.append(self.service.stop)
        data = "".join("\t".join(tsv_field(v) for v in row) + "\n" for row in fixture_rows())
        self.store.client("INSERT INTO vin_cost_metrics FORMAT TabSeparated", data)
        # Hourly samples priced as the collector prices them cost per day what 15-minute ones
        # do, at a quarter of the rows. The steady fleet: every vehicle sends in every window,
        # so the counts and totals the cases check do not hang on which vehicles the varied
        # fleet's seed parks.
        subprocess.run([ARGS.fleet_sim, "--backfill", "62d", "--interval", "1h", "--day", "flat",
                        "--vehicles", str(SIM_VEHICLES), "--addr", f"127.0.0.1:{self.store.tcp_port}",
                        "--database", "default"],
                       check=True, capture_output=True, text=True, stdin=subprocess.DEVNULL)
        self.driver = chrome(os.path.join(self.tmp, "profile"))
        self.cleanups.append(self.driver.quit)
        self.driver.set_page_load_timeout(30)
        self.base = f"http://127.0.0.1:{self.service.port}"

    def close(self):
        for f in reversed(self.cleanups):
            try:
                f()
            except Exception as e:  # the others still run
                print(f"cleanup: {e}", file=sys.stderr)


def setUpModule():
    global FIX
    FIX = Fixture()


def tearDownModule():
    if FIX:
        FIX.close()


class PageCase(unittest.TestCase):
    """Helpers over the page; every case starts at the desktop size with an empty log."""

    def setUp(self):
        self.driver = FIX.driver
        self.service = FIX.service
        self.base = FIX.base
        self.driver.set_window_size(*DESKTOP)
        self.driver.get("about:blank")
        self.driver.get_log("browser")

    def state(self):
        return self.driver.execute_script("return document.body.dataset.state || ''")

    def wait_settled(self):
        WebDriverWait(self.driver, 30).until(lambda d: self.state() in ("ready", "error"))
        return self.state()

    def act(self, action):
        """Runs `action` (something that makes the page draw again) and waits until that
        drawing has settled."""
        self.driver.execute_script("document.body.dataset.state = 'before'")
        action()
        return self.wait_settled()

    def apply(self, from_date, to_date, step="day"):
        # Date inputs take their value in the page's own layout, which depends on the
        # browser's locale: set it as a script would and let the form read it back.
        self.driver.execute_script(
            "document.getElementById('range-from').value = arguments[0];"
            "document.getElementById('range-to').value = arguments[1];"
            "document.getElementById('range-step').value = arguments[2];",
            from_date, to_date, step)
        return self.act(lambda: self.find("apply").click())

    def open(self, address=""):
        self.driver.get(self.base + "/ui/" + address)
        return self.wait_settled()

    def find(self, element_id):
        return self.driver.find_element(By.ID, element_id)

    def text(self, element_id):
        return self.find(element_id).text

    def query(self):
        return dict(urllib.parse.parse_qsl(urllib.parse.urlparse(self.driver.current_url).query))

    def chart(self, canvas_id):
        """What the chart on the canvas has drawn: labels, and per dataset the values and
        the number of points Chart.js laid out."""
        return self.driver.execute_script(
            "const c = Chart.getChart(arguments[0]);"
            "if (!c) return null;"
            "return {labels: c.data.labels, datasets: c.data.datasets.map((d, i) => ({"
            "  label: d.label, data: d.data, drawn: c.getDatasetMeta(i).data.length}))};",
            canvas_id)

    def dashed_points(self, canvas_id, dataset=0):
        """The indices of the points at either end of a dashed stretch of the line as
        Chart.js draws it."""
        return set(self.driver.execute_script(
            "const line = Chart.getChart(arguments[0]).getDatasetMeta(arguments[1]).dataset;"
            "const out = [];"
            "for (const s of line.segments) {"
            "  const dash = (s.style && s.style.borderDash) || line.options.borderDash || [];"
            "  if (dash.length) for (let i = s.start; i <= s.end; i++) out.push(i);"
            "}"
            "return out;", canvas_id, dataset))

    def tooltip(self, canvas_id, index):
        """The tooltip's lines for the bucket at `index`, as hovering over it shows them."""
        return self.driver.execute_script(
            "const c = Chart.getChart(arguments[0]);"
            "const i = arguments[1];"
            "const els = c.data.datasets.map((d, k) => ({datasetIndex: k, index: i}));"
            "const p = c.getDatasetMeta(0).data[i];"
            "c.tooltip.setActiveElements(els, {x: p.x, y: p.y});"
            "c.update();"
            "const t = c.tooltip;"
            "return {body: t.body.map((b) => b.lines.join(' ')), footer: t.footer};",
            canvas_id, index)

    def console_errors(self):
        return [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]

    def screenshot(self, name):
        self.driver.save_screenshot(os.path.join(ARGS.artifacts, name))

    def assert_series_drawn(self, canvas_id, series):
        drawn = self.chart(canvas_id)
        self.assertIsNotNone(drawn, f"no chart on #{canvas_id}")
        n = len(series["buckets"])
        self.assertEqual(len(drawn["labels"]), n)
        self.assertEqual(len(drawn["datasets"]), 2)
        cloud, onprem = drawn["datasets"]
        self.assertEqual(cloud["drawn"], n)
        self.assertEqual(onprem["drawn"], n)
        self.assert_amounts(cloud["data"], [b["cloud_cost_usd"] for b in series["buckets"]])
        self.assert_amounts(onprem["data"], [b["onprem_cost_usd"] for b in series["buckets"]])
        # Labels are the buckets' UTC starts, to the day or to the minute.
        want = [b["start"][:10] + ("" if series["step"] == "day" else " " + b["start"][11:16])
                for b in series["buckets"]]
        self.assertEqual(drawn["labels"], want)

    def assert_amounts(self, got, want, msg=None):
        """Equal amounts: the store adds samples up in whatever order its parts and threads
        give (merges change it), so two answers over the same samples may differ in the
        last bits."""
        self.assertEqual(len(got), len(want), msg)
        for i, (g, w) in enumerate(zip(got, want)):
            self.assertTrue(math.isclose(g, w, rel_tol=1e-12, abs_tol=1e-12),
                            f"{msg or ''} [{i}]: {g} != {w}")

    def top_rows(self):
        rows = []
        for tr in self.driver.find_elements(By.CSS_SELECTOR, "#top-table tbody tr"):
            link = tr.find_element(By.TAG_NAME, "a")
            cells = tr.find_elements(By.TAG_NAME, "td")
            rows.append({
                "vin": link.get_attribute("textContent"),
                "href": link.get_attribute("href"),
                "values": [float(td.get_attribute("data-value")) for td in cells[1:]],
                "texts": [td.get_attribute("textContent") for td in cells[1:]],
            })
        return rows

    def axe(self):
        """axe-core's serious and critical violations on the page as it is now."""
        path = os.path.join(NODE_MODULES, "axe-core", "axe.min.js")
        self.assertTrue(os.path.exists(path), f"{path} is missing: run scripts/install-deps")
        with open(path) as f:
            self.driver.execute_script(f.read())
        self.driver.set_script_timeout(60)
        result = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "axe.run(document, {resultTypes: ['violations']})"
            "  .then((r) => done(r.violations.map((v) => ({id: v.id, impact: v.impact,"
            "     nodes: v.nodes.slice(0, 3).map((n) => n.target.join(' '))}))))"
            "  .catch((e) => done([{id: 'axe failed', impact: 'critical', nodes: [String(e)]}]));")
        return [v for v in result if v["impact"] in ("serious", "critical")]


def money(x, digits):
    """en-US currency text, as Intl.NumberFormat writes it for USD: the number's shortest
    decimal form rounded half away from zero, with thousands separators."""
    d = decimal.Decimal(repr(abs(x))).quantize(decimal.Decimal(1).scaleb(-digits),
                                               rounding=decimal.ROUND_HALF_UP)
    return f"{'-' if x < 0 else ''}${d:,}"


class FleetViewTest(PageCase):
    def test_page_matches_the_api_without_console_errors(self):
        self.assertEqual(self.open(), "ready", self.text("error"))
        # The first view is the API's default range: the last 30 days.
        default_series = get_json("/cost/fleet/series")
        self.assertEqual(len(self.chart("cost-chart")["labels"]), len(default_series["buckets"]))

        self.assertEqual(self.apply(FROM, TO), "ready")
        series = get_json("/cost/fleet/series", **{"from": FROM, "to": TO})
        fleet = get_json("/cost/fleet", **{"from": FROM, "to": TO})
        bands = get_json("/cost/fleet/bands", **{"from": FROM, "to": TO})
        # The fixture is not empty and has its empty day, so the comparisons below mean
        # something.
        self.assertEqual(len(series["buckets"]), 8)
        self.assertEqual(series["buckets"][3]["sample_count"], 0)
        self.assertEqual(len(fleet["top_cost_vins"]), 10)

        self.assert_series_drawn("cost-chart", series)

        rows = self.top_rows()
        self.assertEqual([r["vin"] for r in rows], [v["vin"] for v in fleet["top_cost_vins"]])
        self.assertIn(ODD_VIN, [r["vin"] for r in rows])
        for row, v in zip(rows, fleet["top_cost_vins"]):
            self.assert_amounts(row["values"], [v["total_cloud_cost_usd"], v["total_onprem_cost_usd"],
                                             v["cost_savings_usd"], v["sample_count"]])
            fragment = urllib.parse.urlparse(row["href"]).fragment
            self.assertEqual(urllib.parse.unquote(fragment), "vin=" + v["vin"])

        savings = self.find("savings")
        self.assert_amounts([float(savings.get_attribute("data-value"))], [fleet["total_savings_usd"]])
        self.assertEqual(savings.text, money(fleet["total_savings_usd"], 2))

        band_chart = self.chart("band-chart")
        self.assertEqual(band_chart["labels"], [b["band"] for b in bands["bands"]])
        self.assertEqual(band_chart["datasets"][0]["data"],
                         [b["vehicle_count"] for b in bands["bands"]])
        self.assertFalse(self.find("error").is_displayed())
        self.assertFalse(self.find("vin-chart").is_displayed())

        # An hourly view of the same range: one point per hour, 7 days and the first hour
        # of the 8th.
        self.assertEqual(self.apply(FROM, TO, "hour"), "ready")
        hourly = get_json("/cost/fleet/series", **{"from": FROM, "to": TO, "step": "hour"})
        self.assertEqual(len(hourly["buckets"]), 7 * 24 + 1)
        self.assert_series_drawn("cost-chart", hourly)

        self.screenshot("dashboard.png")
        self.assertEqual(self.console_errors(), [])

    def test_money_has_its_currency_separators_and_decimals(self):
        # 30 days of 300 simulated vehicles cost more than a thousand dollars: totals show
        # cents and thousands separators, a vehicle's values four decimals, in the tooltips too.
        self.assertEqual(self.open("?preset=30d"), "ready", self.text("error"))
        fleet = get_json("/cost/fleet", **self.range_of_page())
        self.assertGreater(fleet["total_cloud_cost_usd"], 1000)
        self.assertEqual(self.text("total-cloud"), money(fleet["total_cloud_cost_usd"], 2))
        self.assertIn(",", self.text("total-cloud"))
        self.assertEqual(self.text("total-onprem"), money(fleet["total_onprem_cost_usd"], 2))
        self.assertEqual(self.text("total-vehicles"), f"{SIM_VEHICLES:,}")
        first = self.top_rows()[0]
        v = fleet["top_cost_vins"][0]
        self.assertEqual(first["texts"], [money(v["total_cloud_cost_usd"], 4),
                                          money(v["total_onprem_cost_usd"], 4),
                                          money(v["cost_savings_usd"], 4),
                                          f"{v['sample_count']:,}"])
        series = get_json("/cost/fleet/series", step="day", **self.range_of_page())
        tip = self.tooltip("cost-chart", 1)
        b = series["buckets"][1]
        self.assertEqual(tip["body"], ["Cloud: " + money(b["cloud_cost_usd"], 2),
                                       "On-premises: " + money(b["onprem_cost_usd"], 2)])
        self.assertEqual(self.console_errors(), [])

    def range_of_page(self):
        q = self.query()
        return {"from": q.get("from", ""), "to": q.get("to", "")}

    def test_partial_buckets_are_drawn_distinct_and_said_so(self):
        # The default range starts 30 days before now, inside a day, and ends now, inside
        # another: both edge buckets are partial, every other one whole. The page asks for its
        # range at a moment between the two asked here.
        earliest = instant(get_json("/cost/fleet/series")["start_time"]).replace(second=0,
                                                                                 microsecond=0)
        self.assertEqual(self.open(), "ready")
        series = get_json("/cost/fleet/series")
        last = len(series["buckets"]) - 1
        for canvas in ("cost-chart",):
            self.assertEqual(self.find(canvas).get_attribute("data-partial-buckets"), "2")
            for dataset in (0, 1):
                self.assertEqual(self.dashed_points(canvas, dataset), {0, 1, last - 1, last})
        first_tip = self.tooltip("cost-chart", 0)
        self.assertTrue(first_tip["footer"][0].startswith("Partial bucket: only "),
                        first_tip["footer"])
        shown = re.match(r"Partial bucket: only (\d{4}-\d\d-\d\d \d\d:\d\d) to ",
                         first_tip["footer"][0])
        self.assertTrue(shown, first_tip["footer"])
        start = datetime.datetime.fromisoformat(shown[1]).replace(tzinfo=datetime.timezone.utc)
        self.assertLessEqual(earliest, start, first_tip["footer"])
        self.assertLessEqual(start, instant(series["start_time"]), first_tip["footer"])
        self.assertIn("not over yet", self.tooltip("cost-chart", last)["footer"][0])
        self.assertEqual(self.tooltip("cost-chart", 1)["footer"], [])
        # The text alternative marks the same two rows.
        self.find("cost-data").find_element(By.XPATH, "..").find_element(
            By.CSS_SELECTOR, "button.toggle").click()
        rows = self.driver.find_elements(By.CSS_SELECTOR, "#cost-data tbody tr")
        self.assertEqual(len(rows), len(series["buckets"]))
        marked = [i for i, r in enumerate(rows) if r.get_attribute("data-partial") == "true"]
        self.assertEqual(marked, [0, last])
        self.assertTrue(rows[0].find_elements(By.TAG_NAME, "td")[-1].text.startswith("partial"))

        # A range of whole days ends at midnight of its "to" day: that day's bucket holds only
        # its first instant and is the one partial bucket; the hours alike.
        for step, n in (("day", 8), ("hour", 7 * 24 + 1)):
            self.assertEqual(self.apply(FROM, TO, step), "ready")
            self.assertEqual(self.dashed_points("cost-chart"), {n - 2, n - 1})
            self.assertEqual(self.find("cost-chart").get_attribute("data-partial-buckets"), "1")

    def test_cost_by_band_is_stacked_from_the_band_breakdown(self):
        self.assertEqual(self.open(f"?from={FROM}&to={TO}"), "ready")
        series = get_json("/cost/fleet/series", breakdown="band", **{"from": FROM, "to": TO})
        drawn = self.chart("band-cost-chart")
        self.assertEqual([d["label"] for d in drawn["datasets"]], ["low", "medium", "high"])
        for d in drawn["datasets"]:
            self.assert_amounts(d["data"], [b["bands"][d["label"]]["cloud_cost_usd"]
                                            for b in series["buckets"]], d["label"])
            self.assertEqual(d["drawn"], len(series["buckets"]))
        # The fixture has every band on its first day, so the stack means something there.
        self.assertTrue(all(d["data"][0] > 0 for d in drawn["datasets"]))
        stacked, hatched = self.driver.execute_script(
            "const c = Chart.getChart('band-cost-chart');"
            "return [c.options.scales.x.stacked && c.options.scales.y.stacked,"
            "  c.data.datasets.map((d, k) => c.getDatasetMeta(k).data.map((bar, i) =>"
            "    bar.options.backgroundColor instanceof CanvasPattern ? i : -1).filter((i) => i >= 0))];")
        self.assertTrue(stacked)
        # Only the last bucket, the one holding the range's end at midnight, is partial.
        self.assertEqual(hatched, [[7], [7], [7]])
        tip = self.tooltip("band-cost-chart", 0)
        b = series["buckets"][0]["bands"]
        self.assertEqual(tip["body"][1], "medium: " + money(b["medium"]["cloud_cost_usd"], 2) +
                         " cloud, " + money(b["medium"]["onprem_cost_usd"], 2) + " on-premises, " +
                         str(b["medium"]["vehicle_count"]) + " vehicles")
        self.assertEqual(tip["footer"], [])
        self.assertTrue(self.tooltip("band-cost-chart", 7)["footer"][0].startswith("Partial bucket"))

    def test_a_refused_request_shows_the_services_text(self):
        self.open()
        # Two years by the hour is more buckets than a series may have: the series' 400 text
        # is what the page shows, while the parts whose requests succeeded still draw.
        self.assertEqual(self.apply("2022-01-01", "2024-01-01", "hour"), "error")
        status, body, _ = get(self.service.port,
                              "/cost/fleet/series?from=2022-01-01&to=2024-01-01&step=hour")
        self.assertEqual(status, 400)
        error = self.find("error")
        self.assertTrue(error.is_displayed())
        self.assertEqual(error.text, body.strip())
        self.assertTrue(error.text.startswith("range too long: 17521 buckets of one hour"),
                        error.text)
        self.assertIsNone(self.chart("cost-chart"))
        self.assertIsNotNone(self.chart("band-chart"))
        self.screenshot("dashboard-refused.png")
        # The same range by day is accepted and clears the message.
        self.assertEqual(self.apply("2022-01-01", "2024-01-01", "day"), "ready")
        self.assertFalse(error.is_displayed())
        self.assertEqual(len(self.chart("cost-chart")["labels"]), 731)
        # A 4xx answer is not a console error the page caused: Chromium logs failed
        # requests as network errors, which are left out here.
        self.assertEqual([e for e in self.console_errors() if e.get("source") != "network"], [])


class AddressTest(PageCase):
    def test_the_address_holds_the_view_and_history_moves_between_views(self):
        vin = FIXTURE_VINS[5]
        # A shared address opens the vehicle's hourly view of the fixture's range.
        address = f"?from={FROM}&to={TO}&step=hour#vin={urllib.parse.quote(vin)}"
        self.assertEqual(self.open(address), "ready", self.text("error"))
        self.assertEqual([self.find(i).get_attribute("value")
                          for i in ("range-from", "range-to", "range-step")], [FROM, TO, "hour"])
        self.assertTrue(self.find("vin-view").is_displayed())
        self.assertFalse(self.find("cost-chart").is_displayed())
        self.assert_series_drawn("vin-chart", get_json("/cost/fleet/series", vin=vin, step="hour",
                                                       **{"from": FROM, "to": TO}))

        # Back to the fleet, then another range: each is an entry of the history, and the
        # address says what is shown.
        self.assertEqual(self.act(lambda: self.find("vin-close").click()), "ready")
        self.assertEqual(self.query(), {"from": FROM, "to": TO, "step": "hour"})
        self.assertEqual(urllib.parse.urlparse(self.driver.current_url).fragment, "")
        self.assertTrue(self.find("cost-chart").is_displayed())
        self.assertEqual(self.apply("2024-03-02", "2024-03-06", "day"), "ready")
        self.assertEqual(self.query(), {"from": "2024-03-02", "to": "2024-03-06", "step": "day"})
        self.assertEqual(len(self.chart("cost-chart")["labels"]), 5)

        self.assertEqual(self.act(self.driver.back), "ready")
        self.assertEqual(self.find("range-from").get_attribute("value"), FROM)
        self.assertEqual(self.find("range-step").get_attribute("value"), "hour")
        self.assertEqual(len(self.chart("cost-chart")["labels"]), 7 * 24 + 1)
        self.assertEqual(self.act(self.driver.back), "ready")
        self.assertTrue(self.find("vin-view").is_displayed())
        self.assertEqual(self.text("vin-name"), vin)
        self.assertEqual(self.act(self.driver.forward), "ready")
        self.assertFalse(self.find("vin-view").is_displayed())
        self.assertTrue(self.find("cost-chart").is_displayed())
        self.assertEqual(self.console_errors(), [])

    def test_presets_and_a_refresh_every_minute_only_while_visible(self):
        # The page's timers and its visibility are the test's to drive: a 60 s timer is kept
        # to be fired here rather than waited for, and document.visibilityState is what the
        # test says. Requests are counted as they go out.
        script = FIX.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": """
            window.__timers = [];
            window.__visibility = 'visible';
            window.__requests = [];
            const realSetTimeout = window.setTimeout;
            window.setTimeout = function (fn, ms, ...rest) {
              if (ms >= 1000) {
                window.__timers.push({fn: fn, ms: ms});
                return 100000 + window.__timers.length;
              }
              return realSetTimeout(fn, ms, ...rest);
            };
            const realClear = window.clearTimeout;
            window.clearTimeout = function (id) {
              if (id > 100000) { const t = window.__timers[id - 100001]; if (t) t.cleared = true; }
              else realClear(id);
            };
            Object.defineProperty(Document.prototype, 'visibilityState',
                                  {get: () => window.__visibility});
            Object.defineProperty(Document.prototype, 'hidden',
                                  {get: () => window.__visibility !== 'visible'});
            const realFetch = window.fetch;
            window.fetch = function (url, init) { window.__requests.push(String(url));
                                                  return realFetch(url, init); };
        """})
        try:
            self.check_presets_and_refresh()
        finally:
            FIX.driver.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument",
                                       {"identifier": script["identifier"]})

    def pending_timers(self):
        return self.driver.execute_script(
            "return window.__timers.filter((t) => !t.cleared && !t.fired).map((t) => t.ms)")

    def fire_timers(self):
        self.driver.execute_script(
            "for (const t of window.__timers) if (!t.cleared && !t.fired) { t.fired = true; t.fn(); }")

    def set_visibility(self, value):
        self.driver.execute_script(
            "window.__visibility = arguments[0];"
            "document.dispatchEvent(new Event('visibilitychange'));", value)

    def requests(self):
        return self.driver.execute_script("return window.__requests.length")

    def check_presets_and_refresh(self):
        self.assertEqual(self.open(), "ready")
        today = utc_today()
        first = today.replace(day=1)
        prev_first = (first - datetime.timedelta(days=1)).replace(day=1)
        want = {
            "24h": (str(today - datetime.timedelta(days=1)), "", "hour"),
            "7d": (str(today - datetime.timedelta(days=7)), "", "day"),
            "30d": (str(today - datetime.timedelta(days=30)), "", "day"),
            "mtd": (str(first), "", "day"),
            "prev-month": (str(prev_first), str(first), "day"),
        }
        for preset, (from_date, to_date, step) in want.items():
            button = self.driver.find_element(By.CSS_SELECTOR, f"[data-preset='{preset}']")
            self.assertEqual(self.act(button.click), "ready", self.text("error"))
            self.assertEqual(button.get_attribute("aria-pressed"), "true")
            q = self.query()
            self.assertEqual((q.get("preset"), q.get("from"), q.get("to", ""), q.get("step")),
                             (preset, from_date, to_date, step))
            self.assertEqual([self.find(i).get_attribute("value")
                              for i in ("range-from", "range-to", "range-step")],
                             [from_date, to_date, step])
            series = get_json("/cost/fleet/series", step=step, **{"from": from_date, "to": to_date})
            self.assertEqual(len(self.chart("cost-chart")["labels"]), len(series["buckets"]))
        self.assertEqual(
            len(self.driver.find_elements(By.CSS_SELECTOR, "[data-preset][aria-pressed='true']")), 1)

        # "updated HH:MM" is the browser's clock at the last refresh.
        updated = self.text("updated")
        shown = self.driver.execute_script(
            "const d = new Date(document.getElementById('updated').dataset.time);"
            "return [d.getHours(), d.getMinutes(), Date.now() - d.getTime()];")
        self.assertEqual(updated, f"updated {shown[0]:02d}:{shown[1]:02d}")
        self.assertLess(shown[2], 60000)

        # Visible: one refresh a minute, which asks again.
        self.assertEqual(self.pending_timers(), [60000])
        before = self.requests()
        self.assertEqual(self.act(self.fire_timers), "ready")
        self.assertGreater(self.requests(), before)
        self.assertEqual(self.pending_timers(), [60000])
        # Hidden: no timer, one that fires anyway does nothing, and a refresh asked for by
        # hand leaves none behind.
        self.set_visibility("hidden")
        self.assertEqual(self.pending_timers(), [])
        before = self.requests()
        self.driver.execute_script(
            "for (const t of window.__timers) if (!t.fired) { t.fired = true; t.fn(); }")
        time.sleep(0.3)
        self.assertEqual(self.requests(), before)
        self.assertEqual(self.act(self.find("refresh").click), "ready")
        self.assertEqual(self.pending_timers(), [])
        # Shown again within the minute: the timer is back for what is left of it.
        self.set_visibility("visible")
        pending = self.pending_timers()
        self.assertEqual(len(pending), 1)
        self.assertLessEqual(pending[0], 60000)
        # Shown again after more than a minute hidden: it asks at once.
        self.set_visibility("hidden")
        before = self.requests()
        self.driver.execute_script("const now = Date.now(); Date.now = () => now + 61000;")
        self.assertEqual(self.act(lambda: self.set_visibility("visible")), "ready")
        self.assertGreater(self.requests(), before)
        self.assertEqual(self.pending_timers(), [60000])


class VehiclesTest(PageCase):
    """The vehicle table over the simulated fleet, where whole bands of vehicles tie."""

    def expected_order(self, vehicles, key, direction):
        value = {"vin": lambda v: v["vin"], "cloud": lambda v: v["total_cloud_cost_usd"],
                 "onprem": lambda v: v["total_onprem_cost_usd"],
                 "savings": lambda v: v["cost_savings_usd"],
                 "samples": lambda v: v["sample_count"]}[key]
        ordered = sorted(vehicles, key=lambda v: v["vin"])
        if key == "vin":
            return [v["vin"] for v in (ordered if direction == "asc" else ordered[::-1])]
        level = (lambda x: round(x * 1e9)) if key != "samples" else (lambda x: x)
        ordered.sort(key=lambda v: level(value(v)), reverse=(direction == "desc"))
        return [v["vin"] for v in ordered]

    def test_sort_by_every_column_with_ties_by_vin_and_page_through(self):
        self.assertEqual(self.open("?preset=7d"), "ready")
        q = self.query()
        fleet = get_json("/cost/fleet", limit=1000, **{"from": q["from"]})
        vehicles = fleet["top_cost_vins"]
        self.assertEqual(len(vehicles), SIM_VEHICLES)
        # The simulated bands tie: sorting means something only if there are ties.
        self.assertLess(len({round(v["total_cloud_cost_usd"], 6) for v in vehicles}), 50)
        for key in ("samples", "vin", "savings", "onprem", "cloud"):
            header = self.driver.find_element(By.CSS_SELECTOR, f"th[data-key='{key}']")
            for _ in range(2):
                self.assertEqual(self.act(header.find_element(By.TAG_NAME, "button").click),
                                 "ready")
                direction = "asc" if header.get_attribute("aria-sort") == "ascending" else "desc"
                self.assertIn(header.get_attribute("aria-sort"), ("ascending", "descending"))
                want = self.expected_order(vehicles, key, direction)
                self.assertEqual([r["vin"] for r in self.top_rows()], want[:10], (key, direction))
        # The last click left cloud cost ascending; the page after the first follows on.
        self.assertEqual(self.act(self.find("page-next").click), "ready")
        self.assertEqual(self.query().get("offset"), "10")
        want = self.expected_order(vehicles, "cloud", "asc")
        self.assertEqual([r["vin"] for r in self.top_rows()], want[10:20])

        # A reload of the address shows the same rows in the same order.
        shown = [r["vin"] for r in self.top_rows()]
        self.driver.refresh()
        self.assertEqual(self.wait_settled(), "ready")
        self.assertEqual([r["vin"] for r in self.top_rows()], shown)
        self.assertEqual(self.console_errors(), [])

    def test_pages_of_the_api_order_are_the_fleet_reports_pages(self):
        self.assertEqual(self.open("?preset=7d&limit=25"), "ready")
        q = self.query()
        self.assertEqual(self.find("page-size").get_attribute("value"), "25")
        self.assertEqual(self.find("page-prev").get_attribute("disabled"), "true")
        for offset in (0, 25, 50):
            page = get_json("/cost/fleet", limit=25, offset=offset, **{"from": q["from"]})
            self.assertEqual([r["vin"] for r in self.top_rows()],
                             [v["vin"] for v in page["top_cost_vins"]], offset)
            self.assertEqual(self.text("page-shown"),
                             f"Vehicles {offset + 1} to {offset + 25} of {SIM_VEHICLES}")
            self.act(self.find("page-next").click)
        # The last page stops the pager.
        self.driver.get(self.base + "/ui/?preset=7d&limit=25&offset=275")
        self.assertEqual(self.wait_settled(), "ready")
        self.assertEqual(len(self.top_rows()), 25)
        self.assertEqual(self.find("page-next").get_attribute("disabled"), "true")

    def test_search_lists_vins_by_prefix_and_opens_one(self):
        self.assertEqual(self.open(f"?from={FROM}&to={TO}"), "ready")
        box = self.find("vin-search")
        box.send_keys("1HGCM82633A00001")
        WebDriverWait(self.driver, 10).until(
            lambda d: len(d.find_elements(By.CSS_SELECTOR, "#vin-results li")) > 0)
        listing = get_json("/cost/vins", prefix="1HGCM82633A00001", limit=20,
                           **{"from": FROM, "to": TO})
        links = self.driver.find_elements(By.CSS_SELECTOR, "#vin-results a")
        self.assertEqual([a.text for a in links], [v["vin"] for v in listing["vins"]])
        self.assertEqual([a.text for a in links], FIXTURE_VINS[10:12])
        self.assertIn("2 vehicles", self.text("vin-search-status"))
        # Enter on a whole VIN opens it.
        box.send_keys("1")
        self.assertEqual(self.act(lambda: box.send_keys(Keys.ENTER)), "ready")
        self.assertEqual(self.text("vin-name"), FIXTURE_VINS[11])
        self.assertTrue(self.find("vin-chart").is_displayed())
        # A prefix nothing starts with says so.
        box.clear()
        box.send_keys("ZZZ")
        WebDriverWait(self.driver, 10).until(
            lambda d: "No vehicle" in self.text("vin-search-status"))
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "#vin-results li"), [])
        self.assertEqual(self.console_errors(), [])


class VehicleViewTest(PageCase):
    def test_a_vehicle_link_shows_its_own_series(self):
        self.open()
        self.assertEqual(self.apply(FROM, TO), "ready")
        link = next(a for a in self.driver.find_elements(By.CSS_SELECTOR, "#top-table a")
                    if a.text == ODD_VIN)
        self.assertEqual(self.act(link.click), "ready")
        self.assertTrue(self.find("vin-chart").is_displayed())
        self.assertEqual(self.text("vin-name"), ODD_VIN)
        series = get_json("/cost/fleet/series", vin=ODD_VIN, **{"from": FROM, "to": TO})
        self.assertEqual(series["vin"], ODD_VIN)
        self.assertEqual(sum(b["sample_count"] for b in series["buckets"]),
                         20 * len(DAYS_WITH_SAMPLES))
        self.assert_series_drawn("vin-chart", series)

        # The address alone opens the same view, as a bookmark or a shared link does: the
        # range is in its query, the vehicle in its fragment.
        address = self.driver.current_url
        self.assertEqual(self.query(), {"from": FROM, "to": TO, "step": "day"})
        self.driver.get("about:blank")
        self.driver.get(address)
        self.assertEqual(self.wait_settled(), "ready")
        self.assertTrue(self.find("vin-chart").is_displayed())
        self.assertEqual(self.text("vin-name"), ODD_VIN)
        self.assert_series_drawn("vin-chart", series)
        self.screenshot("dashboard-vin.png")
        self.assertEqual(self.console_errors(), [])

    def test_totals_band_and_footprint_of_a_vehicle(self):
        # Vehicle 0 is low-band for five days and high-band on its last day: the latest
        # sample's band is high, the average footprint in between.
        vin = FIXTURE_VINS[0]
        self.assertEqual(self.open(f"?from={FROM}&to={TO}#vin={vin}"), "ready", self.text("error"))
        summary = get_json(f"/cost/vin/{vin}", **{"from": FROM, "to": TO})
        self.assertEqual(summary["sample_count"], len(DAYS_WITH_SAMPLES))
        self.assertEqual(self.text("vin-cloud"), money(summary["total_cloud_cost_usd"], 4))
        self.assertEqual(self.text("vin-onprem"), money(summary["total_onprem_cost_usd"], 4))
        self.assertEqual(self.text("vin-savings"), money(summary["cost_savings_usd"], 4))
        self.assertEqual(self.text("vin-samples"), str(summary["sample_count"]))
        self.assertEqual(self.find("vin-band").get_attribute("data-value"), "high")
        self.assertEqual(self.text("vin-band"), "high")
        self.assertEqual(self.text("vin-footprint"), "0.100 CPU cores, 0.20 GB of memory")
        self.assertEqual(self.text("vin-average"),
                         f"{summary['avg_cpu_cores']:.4f} CPU cores, "
                         f"{summary['avg_memory_gb']:.4f} GB of memory")
        self.assertFalse(self.find("vin-empty").is_displayed())
        # Tooltips of a vehicle's chart show four decimals.
        series = get_json("/cost/fleet/series", vin=vin, **{"from": FROM, "to": TO})
        self.assertEqual(self.tooltip("vin-chart", 0)["body"][0],
                         "Cloud: " + money(series["buckets"][0]["cloud_cost_usd"], 4))

        # A range it has no sample in, and a VIN nobody has: a clear sentence, no chart,
        # no error and no failed request in the console.
        for address, shown in ((f"?from=2024-02-01&to=2024-02-20#vin={vin}", vin),
                               (f"?from={FROM}&to={TO}#vin=NO-SUCH-VIN", "NO-SUCH-VIN")):
            self.assertEqual(self.open(address), "ready", self.text("error"))
            self.assertEqual(self.text("vin-empty"), f"No samples for VIN {shown} in this range.")
            self.assertFalse(self.find("vin-details").is_displayed())
            self.assertIsNone(self.chart("vin-chart"))
            self.assertFalse(self.find("error").is_displayed())
        self.assertEqual(self.console_errors(), [])

    def test_change_against_the_previous_period_of_equal_length(self):
        # 2024-03-05 to 03-08 against 03-02 to 03-05, both three days: the previous period's
        # totals are the fleet's over its days, which hold samples on the 2nd and 3rd.
        self.assertEqual(self.open("?from=2024-03-05&to=2024-03-08"), "ready", self.text("error"))
        now = get_json("/cost/fleet", limit=0, **{"from": "2024-03-05", "to": "2024-03-08"})
        prev = get_json("/cost/fleet/series", step="day", **{"from": "2024-03-02", "to": "2024-03-04"})
        for key, total in (("cloud", "total_cloud_cost_usd"), ("onprem", "total_onprem_cost_usd"),
                           ("savings", "total_savings_usd")):
            before = sum(b[key + "_cost_usd" if key != "savings" else "savings_usd"]
                         for b in prev["buckets"])
            change = now[total] / before - 1
            el = self.find("change-" + key)
            self.assertAlmostEqual(float(el.get_attribute("data-value")), change, places=9)
            self.assertEqual(el.text, f"{change * 100:+.1f}% against the previous period")
        self.assertIn("2024-03-02 to 2024-03-05 UTC (3 days", self.text("change-against"))


class LinksTest(PageCase):
    def test_every_table_and_chart_offers_its_reports_csv(self):
        self.assertEqual(self.open(f"?from={FROM}&to={TO}"), "ready")
        range_ = {"from": FROM, "to": TO}
        want = {
            "cost-csv": ("/cost/fleet/series", dict(range_, step="day")),
            "band-cost-csv": ("/cost/fleet/series", dict(range_, step="day", breakdown="band")),
            "top-csv": ("/cost/fleet", dict(range_, limit="10", offset="0")),
            "band-csv": ("/cost/fleet/bands", range_),
        }
        self.act(lambda: self.driver.get(self.base + f"/ui/?from={FROM}&to={TO}#vin={FIXTURE_VINS[3]}"))
        want["vin-series-csv"] = ("/cost/fleet/series", dict(range_, step="day", vin=FIXTURE_VINS[3]))
        want["vin-csv"] = (f"/cost/vin/{FIXTURE_VINS[3]}", range_)
        for link_id, (path, params) in want.items():
            href = urllib.parse.urlparse(self.find(link_id).get_attribute("href"))
            self.assertEqual(href.path, path, link_id)
            self.assertEqual(dict(urllib.parse.parse_qsl(href.query)), dict(params, format="csv"),
                             link_id)
            status, body, headers = get(self.service.port, href.path + "?" + href.query)
            self.assertEqual(status, 200, f"{link_id}: {body}")
            self.assertEqual(headers["Content-Type"], "text/csv; charset=utf-8", link_id)
            table = list(csv.reader(io.StringIO(body)))
            self.assertGreater(len(table), 1, link_id)
            self.assertIsNotNone(self.find(link_id).get_attribute("download"), link_id)


class PhoneAndAccessibilityTest(PageCase):
    def test_fits_a_phone_screen(self):
        self.driver.set_window_size(*PHONE)
        self.open()
        self.assertEqual(self.apply(FROM, TO), "ready")
        width = self.driver.execute_script(
            "return [document.documentElement.scrollWidth, window.innerWidth];")
        self.assertLessEqual(width[0], width[1], "the page scrolls sideways on a phone")
        for element_id in ("cost-chart", "band-chart", "range-from", "apply", "vin-search",
                           "top-table", "sort-select", "page-next"):
            rect = self.find(element_id).rect
            self.assertGreater(rect["width"], 0, element_id)
            self.assertLessEqual(rect["x"] + rect["width"], width[1], element_id)
        # One card a vehicle: its cells stacked, the VIN on one line of its own, every value
        # inside the card and labelled.
        rows = self.driver.find_elements(By.CSS_SELECTOR, "#top-table tbody tr")
        self.assertEqual(len(rows), 10)
        for tr in rows[:3]:
            cells = tr.find_elements(By.TAG_NAME, "td")
            tops = [c.rect["y"] for c in cells]
            self.assertEqual(tops, sorted(tops))
            self.assertEqual(len(set(tops)), len(cells), "the cells of a card are not stacked")
            card = tr.rect
            for c in cells:
                self.assertLessEqual(c.rect["x"] + c.rect["width"], card["x"] + card["width"] + 1)
            link = cells[0].find_element(By.TAG_NAME, "a")
            line = self.driver.execute_script(
                "return parseFloat(getComputedStyle(arguments[0]).lineHeight)", link)
            self.assertLess(link.rect["height"], 1.5 * line, "the VIN wraps")
            label = self.driver.execute_script(
                "return getComputedStyle(arguments[0], '::before').content", cells[4])
            self.assertEqual(label, '"Samples"')
        self.screenshot("dashboard-phone.png")
        self.assertEqual(self.axe(), [])
        self.assertEqual(self.console_errors(), [])

    def test_no_serious_axe_violation_and_every_chart_has_a_table(self):
        self.assertEqual(self.open(f"?from={FROM}&to={TO}"), "ready")
        for toggle in self.driver.find_elements(By.CSS_SELECTOR, "button.toggle"):
            if not toggle.is_displayed():
                continue
            controlled = self.find(toggle.get_attribute("aria-controls"))
            self.assertFalse(controlled.is_displayed())
            toggle.click()
            self.assertEqual(toggle.get_attribute("aria-expanded"), "true")
            self.assertTrue(controlled.is_displayed())
            self.assertGreater(len(controlled.find_elements(By.CSS_SELECTOR, "tbody tr")), 0)
        self.assertEqual(self.axe(), [])
        self.assertEqual(self.act(lambda: self.driver.get(
            self.base + f"/ui/?from={FROM}&to={TO}#vin={FIXTURE_VINS[2]}")), "ready")
        self.assertEqual(self.axe(), [])
        # Every control has a name a screen reader reads out.
        unnamed = self.driver.execute_script(
            "return [...document.querySelectorAll('input, select, button')]"
            ".filter((el) => !(el.labels && el.labels.length) && !el.getAttribute('aria-label')"
            "  && !el.textContent.trim()).map((el) => el.outerHTML)")
        self.assertEqual(unnamed, [])
        self.assertEqual(self.console_errors(), [])


class OutageTest(PageCase):
    def test_a_store_outage_shows_the_message_and_recovery_clears_it(self):
        self.open()
        self.assertEqual(self.apply(FROM, TO), "ready")
        FIX.store.stop()
        try:
            self.assertEqual(self.apply(FROM, TO), "error")
            error = self.find("error")
            self.assertTrue(error.is_displayed())
            self.assertEqual(error.text, "Failed to get cost data")
            # Nothing from before the outage is left on show as if it were current.
            self.assertIsNone(self.chart("cost-chart"))
            self.assertEqual(self.top_rows(), [])
            self.screenshot("dashboard-outage.png")
        finally:
            FIX.store.start()
        deadline = time.monotonic() + 30
        while self.apply(FROM, TO) != "ready" and time.monotonic() < deadline:
            time.sleep(0.5)
        self.assertEqual(self.state(), "ready")
        self.assertFalse(self.find("error").is_displayed())
        self.assertEqual(len(self.top_rows()), 10)


class TokenTest(PageCase):
    """A service with a token file: the page loads without a token, asks for one when the
    reports answer 401, keeps it for the tab only and sends it with every request."""

    def test_asks_for_the_token_once_and_keeps_it_for_the_tab(self):
        token = "ui-token-5f0c2a9e"
        tokens = os.path.join(FIX.tmp, "tokens")
        with open(tokens, "w") as f:
            f.write(f"# the dashboard's\n{token}\n")
        guarded = CostService(ARGS.bin, FIX.store, os.path.join(ARGS.artifacts, "tokens.log"),
                              {"API_TOKENS_FILE": tokens})
        try:
            page = f"http://127.0.0.1:{guarded.port}/ui/?from={FROM}&to={TO}"
            self.assertEqual(get(guarded.port, f"/cost/fleet?from={FROM}&to={TO}")[0], 401)
            d = self.driver
            d.get(page)
            title = WebDriverWait(d, 30).until(lambda d: d.find_elements(By.ID, "token-title"))
            self.assertEqual(title[0].text, "The service asks for a token")
            self.screenshot("dashboard-token.png")
            # A wrong token is refused and asked for again.
            self.find("token-input").send_keys("not-the-token" + Keys.ENTER)
            WebDriverWait(d, 30).until(
                lambda d: "refused" in (d.find_elements(By.ID, "token-title") or [None])[0].text
                if d.find_elements(By.ID, "token-title") else False)
            self.find("token-input").send_keys(token + Keys.ENTER)
            self.assertEqual(self.wait_settled(), "ready")
            self.assertEqual(d.find_elements(By.ID, "token-dialog"), [])
            self.assertEqual(len(self.top_rows()), 10)
            self.assertEqual(d.execute_script("return sessionStorage.getItem('cost-api-token')"),
                             token)
            self.assertEqual(d.execute_script("return localStorage.length"), 0)
            self.assertNotIn(token, d.current_url)
            # Loaded again in the tab: no question, the reports answer.
            d.get(page)
            self.assertEqual(self.wait_settled(), "ready")
            self.assertEqual(d.find_elements(By.ID, "token-dialog"), [])
            # A CSV link goes with the token too, instead of to the service's 401.
            self.find("cost-csv").click()
            time.sleep(1)
            self.assertEqual(d.current_url, page)
            self.assertEqual([e for e in self.console_errors() if e.get("source") != "network"],
                             [])
        finally:
            self.driver.get("about:blank")
            guarded.stop()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="the cost binary")
    parser.add_argument("--fleet-sim", required=True, help="the fleet-sim binary")
    parser.add_argument("--artifacts", required=True, help="where screenshots and logs go")
    ARGS, rest = parser.parse_known_args()
    os.makedirs(ARGS.artifacts, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
