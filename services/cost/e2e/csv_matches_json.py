#!/usr/bin/env python3
"""Checks that a report's CSV answer holds what its JSON answer holds.

Usage: csv_matches_json.py REPORT JSON_FILE CSV_FILE
REPORT is vin, fleet, summary, comparison, series, series-bands, bands or vins.

The CSV is read with Python's csv module (strict, from strictly decoded UTF-8). The JSON is
read with every number kept as the text it was written in, so a cell must carry a number in
exactly the JSON's digits. A text that a spreadsheet would run as a formula (one that begins
with "=", "+", "-", "@", a tab or a carriage return) must come with a leading "'"; a number,
negative ones included, never does. The table expected for each report:
  vin         one row, the record's keys as columns
  fleet       one row per item of top_cost_vins (none when it is null)
  summary     one row per item of summary.top_cost_vins
  comparison  one row, nested keys joined with "."
  series      one row per item of buckets
  series-bands  the same, each bucket's band breakdown after its own keys (bands.low....)
  bands       one row per item of bands
  vins        one row per item of vins (none when it is null)
Prints every difference and exits 1 when there is one.
"""
import csv
import io
import json
import sys

VIN_COLUMNS = [
    "vin", "start_time", "end_time", "total_cloud_cost_usd", "total_onprem_cost_usd",
    "avg_cpu_cores", "avg_memory_gb", "sample_count", "cost_savings_usd", "savings_percent",
]
SERIES_COLUMNS = [
    "start", "cloud_cost_usd", "onprem_cost_usd", "savings_usd", "vehicle_count",
    "sample_count",
]
BAND_COLUMNS = ["band", "vehicle_count"]
BREAKDOWN_COLUMNS = [
    "bands.%s.%s" % (band, key)
    for band in ("low", "medium", "high")
    for key in ("cloud_cost_usd", "onprem_cost_usd", "vehicle_count", "sample_count")
]
VINS_COLUMNS = ["vin", "sample_count", "total_cloud_cost_usd"]


def flatten(obj, prefix=""):
    out = {}
    for key, value in obj.items():
        if isinstance(value, dict):
            out.update(flatten(value, prefix + key + "."))
        else:
            out[prefix + key] = value
    return out


class Number(str):
    """A JSON number, kept as the text it was written in."""


FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")


def cell(value):
    if value is None:
        return ""
    if value is True or value is False:
        return "true" if value else "false"
    if isinstance(value, (dict, list)):
        raise ValueError("a nested value in a row: %r" % (value,))
    if isinstance(value, Number):
        return str(value)
    return "'" + value if value.startswith(FORMULA_STARTS) else value


def expected_table(report, doc):
    if report == "vin":
        return list(doc.keys()), [doc]
    if report == "fleet":
        return VIN_COLUMNS, doc["top_cost_vins"] or []
    if report == "summary":
        return VIN_COLUMNS, doc["summary"]["top_cost_vins"] or []
    if report == "comparison":
        flat = flatten(doc)
        return list(flat.keys()), [flat]
    if report == "series":
        return SERIES_COLUMNS, doc["buckets"]
    if report == "series-bands":
        return SERIES_COLUMNS + BREAKDOWN_COLUMNS, [flatten(b) for b in doc["buckets"]]
    if report == "bands":
        return BAND_COLUMNS, doc["bands"]
    if report == "vins":
        return VINS_COLUMNS, doc["vins"] or []
    raise ValueError("unknown report " + report)


def main():
    report, json_path, csv_path = sys.argv[1:4]
    with open(json_path, "rb") as f:
        doc = json.loads(f.read().decode("utf-8"), parse_float=Number, parse_int=Number)
    with open(csv_path, "rb") as f:
        text = f.read().decode("utf-8", errors="strict")
    rows = list(csv.reader(io.StringIO(text, newline=""), strict=True))

    columns, items = expected_table(report, doc)
    problems = []
    if not rows:
        problems.append("no header row")
    elif rows[0] != columns:
        problems.append("header %r, expected %r" % (rows[0], columns))
    data = rows[1:]
    if len(data) != len(items):
        problems.append("%d data rows, expected %d" % (len(data), len(items)))
    for i, (row, item) in enumerate(zip(data, items)):
        want = [cell(item[c]) for c in columns]
        if row != want:
            problems.append("row %d: %r, expected %r" % (i + 1, row, want))
    if not text.endswith("\r\n") or "\r\n" not in text:
        problems.append("rows do not end with CR LF")
    for p in problems:
        print(p)
    print("%d rows compared, %d problems" % (len(data), len(problems)))
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
