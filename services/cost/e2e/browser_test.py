#!/usr/bin/env python3
"""The dashboard in a real browser against the running service and a real store.

Debian's Chromium, headless, driven through chromium-driver with Selenium: the page loads
without a console error, its charts draw one point per bucket of the series, the top table is
/cost/fleet's list, a vehicle's link shows that vehicle's series, the page fits a phone's
screen, and a store outage shows the service's error text. Screenshots of the run are kept
in --artifacts.

Usage: browser_test.py --bin COST_BINARY --artifacts DIR [BrowserTest.test_name ...]
Chromium and chromedriver are found on PATH, or named by COST_CHROMIUM / COST_CHROMEDRIVER.
"""

import argparse
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
THROWAWAY = os.path.join(ROOT, "scripts", "clickhouse-throwaway")
ARGS = None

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


def sample_cost(cpu, mem):
    return (cpu * 0.08 + mem * 0.015) * 0.25, (cpu * 0.02 + mem * 0.004) * 0.25


def fixture_rows():
    """Twelve vehicles with distinct totals (vehicle i has i+1 samples a day), one with a VIN
    that HTML and URLs must carry intact, and one whose band changes on its last day."""
    rows = []
    vins = [f"1HGCM82633A{i:06d}" for i in range(12)] + [ODD_VIN]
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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        return resp.status, resp.read().decode()
    finally:
        conn.close()


def get_json(port, path, **params):
    query = urllib.parse.urlencode({k: v for k, v in params.items() if v})
    status, body = get(port, path + ("?" + query if query else ""))
    assert status == 200, f"{path}?{query}: {status} {body}"
    return json.loads(body)


class ClickHouse:
    """A throwaway server (scripts/clickhouse-throwaway) that can be stopped and started
    again on the same ports with the same data."""

    def __init__(self, directory):
        self.dir = directory
        self.env = dict(os.environ)
        self.tcp_port = None
        self.http_port = None

    def start(self):
        out = subprocess.run([THROWAWAY, "start", self.dir, "UTC"], env=self.env, check=True,
                             capture_output=True, text=True).stdout
        values = dict(line.split("=", 1) for line in out.split())
        self.tcp_port, self.http_port = values["tcp_port"], values["http_port"]
        self.env["CH_TCP_PORT"], self.env["CH_HTTP_PORT"] = self.tcp_port, self.http_port

    def stop(self):
        subprocess.run([THROWAWAY, "stop", self.dir], check=True)

    def client(self, sql, data=None):
        return subprocess.run(["clickhouse-client", "--port", self.tcp_port, "-q", sql],
                              input=data, check=True, capture_output=True, text=True).stdout


class CostService:
    """The built binary on free ports, against the local store and no remote store."""

    def __init__(self, binary, store, log_path):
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
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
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
                 "--disable-sync", f"--user-data-dir={profile_dir}", "--window-size=1200,1000"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(executable_path=driver), options=options)


class BrowserTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="cost-ui-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.store = ClickHouse(os.path.join(self.tmp, "clickhouse"))
        self.store.start()
        self.addCleanup(self.store.stop)
        self.service = CostService(ARGS.bin, self.store, os.path.join(ARGS.artifacts,
                                                                      self.id() + ".log"))
        self.addCleanup(self.service.stop)
        data = "".join("\t".join(tsv_field(v) for v in row) + "\n" for row in fixture_rows())
        self.store.client("INSERT INTO vin_cost_metrics FORMAT TabSeparated", data)
        self.driver = chrome(os.path.join(self.tmp, "profile"))
        self.addCleanup(self.driver.quit)
        self.driver.set_page_load_timeout(30)
        self.base = f"http://127.0.0.1:{self.service.port}"

    # Helpers over the page.

    def state(self):
        return self.driver.execute_script("return document.body.dataset.state || ''")

    def wait_settled(self):
        WebDriverWait(self.driver, 30).until(lambda d: self.state() in ("ready", "error"))
        return self.state()

    def apply(self, from_date, to_date, step="day"):
        # Date inputs take their value in the page's own layout, which depends on the
        # browser's locale: set it as a script would and let the form read it back.
        self.driver.execute_script(
            "document.getElementById('range-from').value = arguments[0];"
            "document.getElementById('range-to').value = arguments[1];"
            "document.getElementById('range-step').value = arguments[2];",
            from_date, to_date, step)
        self.driver.find_element(By.ID, "apply").click()
        return self.wait_settled()

    def open(self, fragment=""):
        self.driver.get(self.base + "/ui/" + fragment)
        return self.wait_settled()

    def chart(self, canvas_id):
        """What the chart on the canvas has drawn: labels, and per dataset the values and
        the number of points Chart.js laid out."""
        return self.driver.execute_script(
            "const c = Chart.getChart(arguments[0]);"
            "if (!c) return null;"
            "return {labels: c.data.labels, datasets: c.data.datasets.map((d, i) => ({"
            "  label: d.label, data: d.data, drawn: c.getDatasetMeta(i).data.length}))};",
            canvas_id)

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
        self.assertEqual(cloud["data"], [b["cloud_cost_usd"] for b in series["buckets"]])
        self.assertEqual(onprem["data"], [b["onprem_cost_usd"] for b in series["buckets"]])
        # Labels are the buckets' UTC starts, to the day or to the minute.
        want = [b["start"][:10] + ("" if series["step"] == "day" else " " + b["start"][11:16])
                for b in series["buckets"]]
        self.assertEqual(drawn["labels"], want)

    def top_rows(self):
        rows = []
        for tr in self.driver.find_elements(By.CSS_SELECTOR, "#top-table tbody tr"):
            link = tr.find_element(By.TAG_NAME, "a")
            cells = tr.find_elements(By.TAG_NAME, "td")
            rows.append({
                "vin": link.text,
                "href": link.get_attribute("href"),
                "values": [float(td.get_attribute("data-value")) for td in cells[1:]],
            })
        return rows

    # The cases.

    def test_page_matches_the_api_without_console_errors(self):
        port = self.service.port
        self.assertEqual(self.open(), "ready", self.driver.find_element(By.ID, "error").text)
        # The first view is the API's default range: the last 30 days.
        default_series = get_json(port, "/cost/fleet/series")
        self.assertEqual(len(self.chart("cost-chart")["labels"]), len(default_series["buckets"]))

        self.assertEqual(self.apply(FROM, TO), "ready")
        series = get_json(port, "/cost/fleet/series", **{"from": FROM, "to": TO})
        fleet = get_json(port, "/cost/fleet", **{"from": FROM, "to": TO})
        bands = get_json(port, "/cost/fleet/bands", **{"from": FROM, "to": TO})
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
            self.assertEqual(row["values"], [v["total_cloud_cost_usd"], v["total_onprem_cost_usd"],
                                             v["cost_savings_usd"], v["sample_count"]])
            fragment = urllib.parse.urlparse(row["href"]).fragment
            self.assertEqual(urllib.parse.unquote(fragment), "vin=" + v["vin"])

        savings = self.driver.find_element(By.ID, "savings")
        self.assertEqual(float(savings.get_attribute("data-value")), fleet["total_savings_usd"])
        self.assertIn(f"{fleet['total_savings_usd']:.4f}", savings.text)

        band_chart = self.chart("band-chart")
        self.assertEqual(band_chart["labels"], [b["band"] for b in bands["bands"]])
        self.assertEqual(band_chart["datasets"][0]["data"],
                         [b["vehicle_count"] for b in bands["bands"]])
        self.assertFalse(self.driver.find_element(By.ID, "error").is_displayed())
        self.assertFalse(self.driver.find_element(By.ID, "vin-chart").is_displayed())

        # An hourly view of the same range: one point per hour, 7 days and the first hour
        # of the 8th.
        self.assertEqual(self.apply(FROM, TO, "hour"), "ready")
        hourly = get_json(port, "/cost/fleet/series", **{"from": FROM, "to": TO, "step": "hour"})
        self.assertEqual(len(hourly["buckets"]), 7 * 24 + 1)
        self.assert_series_drawn("cost-chart", hourly)

        self.screenshot("dashboard.png")
        self.assertEqual(self.console_errors(), [])

    def test_a_vehicle_link_shows_its_own_series(self):
        port = self.service.port
        self.open()
        self.assertEqual(self.apply(FROM, TO), "ready")
        link = next(a for a in self.driver.find_elements(By.CSS_SELECTOR, "#top-table a")
                    if a.text == ODD_VIN)
        link.click()
        self.assertEqual(self.wait_settled(), "ready")
        self.assertTrue(self.driver.find_element(By.ID, "vin-chart").is_displayed())
        self.assertEqual(self.driver.find_element(By.ID, "vin-name").text, ODD_VIN)
        series = get_json(port, "/cost/fleet/series", vin=ODD_VIN, **{"from": FROM, "to": TO})
        self.assertEqual(series["vin"], ODD_VIN)
        self.assertEqual(sum(b["sample_count"] for b in series["buckets"]),
                         20 * len(DAYS_WITH_SAMPLES))
        self.assert_series_drawn("vin-chart", series)

        # The address alone opens the same view, as a bookmark or a shared link does.
        fragment = urllib.parse.urlparse(self.driver.current_url).fragment
        self.driver.get("about:blank")
        self.assertEqual(self.open("#" + fragment), "ready")
        self.assertTrue(self.driver.find_element(By.ID, "vin-chart").is_displayed())
        self.screenshot("dashboard-vin.png")
        self.assertEqual(self.console_errors(), [])

    def test_fits_a_phone_screen(self):
        self.driver.set_window_size(390, 844)
        self.open()
        self.assertEqual(self.apply(FROM, TO), "ready")
        width = self.driver.execute_script(
            "return [document.documentElement.scrollWidth, window.innerWidth];")
        self.assertLessEqual(width[0], width[1], "the page scrolls sideways on a phone")
        for element_id in ("cost-chart", "band-chart", "range-from", "apply"):
            rect = self.driver.find_element(By.ID, element_id).rect
            self.assertGreater(rect["width"], 0, element_id)
            self.assertLessEqual(rect["x"] + rect["width"], width[1], element_id)
        self.screenshot("dashboard-phone.png")
        self.assertEqual(self.console_errors(), [])

    def test_a_refused_request_shows_the_services_text(self):
        self.open()
        # Two years by the hour is more buckets than a series may have: the series' 400 text
        # is what the page shows, while the parts whose requests succeeded still draw.
        self.assertEqual(self.apply("2022-01-01", "2024-01-01", "hour"), "error")
        status, body = get(self.service.port,
                           "/cost/fleet/series?from=2022-01-01&to=2024-01-01&step=hour")
        self.assertEqual(status, 400)
        error = self.driver.find_element(By.ID, "error")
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

    def test_a_store_outage_shows_the_message_and_recovery_clears_it(self):
        self.open()
        self.assertEqual(self.apply(FROM, TO), "ready")
        self.store.stop()
        try:
            self.assertEqual(self.apply(FROM, TO), "error")
            error = self.driver.find_element(By.ID, "error")
            self.assertTrue(error.is_displayed())
            self.assertEqual(error.text, "Failed to get cost data")
            # Nothing from before the outage is left on show as if it were current.
            self.assertIsNone(self.chart("cost-chart"))
            self.assertEqual(self.top_rows(), [])
            self.screenshot("dashboard-outage.png")
        finally:
            self.store.start()
        deadline = time.monotonic() + 30
        while self.apply(FROM, TO) != "ready" and time.monotonic() < deadline:
            time.sleep(0.5)
        self.assertEqual(self.state(), "ready")
        self.assertFalse(self.driver.find_element(By.ID, "error").is_displayed())
        self.assertEqual(len(self.top_rows()), 10)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="the cost binary")
    parser.add_argument("--artifacts", required=True, help="where screenshots and logs go")
    ARGS, rest = parser.parse_known_args()
    os.makedirs(ARGS.artifacts, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
