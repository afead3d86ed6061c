// The dashboard. It asks the cost API of the origin that served it (never another host) for
// the series, the fleet report and the activity bands of the range in the form, and draws
// them with Chart.js. "#vin=VIN" in the address adds that vehicle's own cost over time.
//
// <body data-state> says where the page is: "loading", "ready" or "error" (a request failed;
// #error then shows the answer's text).
"use strict";

(function () {
  const $ = (id) => document.getElementById(id);
  const charts = {};
  let generation = 0;  // answers to an older refresh are dropped

  class RequestError extends Error {
    constructor(url, status, text) {
      super(text);
      this.url = url;
      this.status = status;
    }
  }

  function withQuery(path, params) {
    const q = new URLSearchParams();
    for (const [name, value] of Object.entries(params)) {
      if (value) q.set(name, value);
    }
    const s = q.toString();
    return s ? path + "?" + s : path;
  }

  // The parsed JSON answer; a failed request throws a RequestError with the answer's text,
  // which for the cost API is its plain-text error line.
  async function getJSON(path, params) {
    const url = withQuery(path, params);
    let res;
    try {
      res = await fetch(url, { headers: { Accept: "application/json" } });
    } catch (e) {
      throw new RequestError(url, 0, "The service did not answer (" + e.message + ")");
    }
    const text = await res.text();
    if (!res.ok) {
      throw new RequestError(url, res.status, text.trim() || res.status + " " + res.statusText);
    }
    return JSON.parse(text);
  }

  function range() {
    return {
      from: $("range-from").value,
      to: $("range-to").value,
      step: $("range-step").value,
    };
  }

  // Buckets start on whole UTC hours or days, so the label is the UTC wall clock.
  function bucketLabel(start, step) {
    return step === "hour" ? start.slice(0, 10) + " " + start.slice(11, 16) : start.slice(0, 10);
  }

  function usd(x) {
    return x.toFixed(Math.abs(x) >= 100 ? 2 : 4);
  }

  function draw(id, config) {
    if (charts[id]) charts[id].destroy();
    config.options = Object.assign(
      { animation: false, responsive: true, maintainAspectRatio: false }, config.options);
    charts[id] = new Chart($(id), config);
  }

  function drawSeries(id, series) {
    const labels = series.buckets.map((b) => bucketLabel(b.start, series.step));
    draw(id, {
      type: "line",
      data: {
        labels: labels,
        datasets: [
          { label: "Cloud USD", data: series.buckets.map((b) => b.cloud_cost_usd),
            borderColor: "#1f77b4", backgroundColor: "#1f77b4", pointRadius: 2 },
          { label: "On-premises USD", data: series.buckets.map((b) => b.onprem_cost_usd),
            borderColor: "#2ca02c", backgroundColor: "#2ca02c", pointRadius: 2 },
        ],
      },
      options: {
        interaction: { mode: "index", intersect: false },
        scales: {
          // Level labels, as many as fit: a long hourly range would otherwise be a wall of
          // slanted dates.
          x: { ticks: { maxRotation: 0, autoSkipPadding: 16 },
               title: { display: true, text: "Start of the " + series.step + " (UTC)" } },
          y: { beginAtZero: true, title: { display: true, text: "USD per " + series.step } },
        },
      },
    });
  }

  function showRange(series) {
    const at = (t) => t.slice(0, 16).replace("T", " ");
    $("range-shown").textContent =
      at(series.start_time) + " to " + at(series.end_time) + ", one point per " + series.step;
  }

  function showSavings(fleet) {
    const el = $("savings");
    el.dataset.value = String(fleet.total_savings_usd);
    const amount = document.createElement("strong");
    amount.textContent = "USD " + usd(fleet.total_savings_usd) + " saved on-premises";
    const detail = document.createElement("span");
    detail.textContent = fleet.savings_percent.toFixed(1) + " % of the cloud cost: cloud USD " +
      usd(fleet.total_cloud_cost_usd) + ", on-premises USD " + usd(fleet.total_onprem_cost_usd) +
      ", " + fleet.vehicle_count + " vehicles";
    el.replaceChildren(amount, detail);
  }

  function cell(row, value, text) {
    const td = row.insertCell();
    td.textContent = text;
    td.dataset.value = String(value);
    return td;
  }

  function showTop(fleet) {
    const body = $("top-table").tBodies[0];
    body.replaceChildren();
    for (const v of fleet.top_cost_vins || []) {
      const row = body.insertRow();
      const link = document.createElement("a");
      link.href = "#vin=" + encodeURIComponent(v.vin);
      link.textContent = v.vin;
      row.insertCell().appendChild(link);
      cell(row, v.total_cloud_cost_usd, usd(v.total_cloud_cost_usd));
      cell(row, v.total_onprem_cost_usd, usd(v.total_onprem_cost_usd));
      cell(row, v.cost_savings_usd, usd(v.cost_savings_usd));
      cell(row, v.sample_count, String(v.sample_count));
    }
  }

  function drawBands(bands) {
    draw("band-chart", {
      type: "bar",
      data: {
        labels: bands.bands.map((b) => b.band),
        datasets: [{ label: "Vehicles", data: bands.bands.map((b) => b.vehicle_count),
                     backgroundColor: ["#9ecae1", "#4292c6", "#08519c"] }],
      },
      options: {
        plugins: { legend: { display: false } },
        scales: {
          x: { title: { display: true, text: "Activity band at the latest sample" } },
          y: { beginAtZero: true, ticks: { precision: 0 },
               title: { display: true, text: "Vehicles" } },
        },
      },
    });
  }

  function clear(id) {
    if (charts[id]) {
      charts[id].destroy();
      delete charts[id];
    }
  }

  function hashVin() {
    const m = /^#vin=(.*)$/.exec(location.hash);
    if (!m) return "";
    try {
      return decodeURIComponent(m[1]);
    } catch (e) {
      return m[1];
    }
  }

  // One part of the page: its request, what to draw from the answer, what to clear when
  // the request failed.
  function parts(r, vin) {
    const list = [
      { get: () => getJSON("/cost/fleet/series", r),
        show: (s) => { drawSeries("cost-chart", s); showRange(s); },
        fail: () => { clear("cost-chart"); $("range-shown").textContent = ""; } },
      { get: () => getJSON("/cost/fleet", { from: r.from, to: r.to }),
        show: (f) => { showSavings(f); showTop(f); },
        fail: () => { $("savings").textContent = ""; $("top-table").tBodies[0].replaceChildren(); } },
      { get: () => getJSON("/cost/fleet/bands", { from: r.from, to: r.to }),
        show: drawBands,
        fail: () => clear("band-chart") },
    ];
    if (vin) {
      list.push({ get: () => getJSON("/cost/fleet/series", Object.assign({ vin: vin }, r)),
                  show: (s) => drawSeries("vin-chart", s),
                  fail: () => clear("vin-chart") });
    }
    return list;
  }

  function showErrors(failures) {
    const el = $("error");
    const texts = [...new Set(failures.map((e) => e.message))];
    el.textContent = texts.join("\n");
    el.title = failures.map((e) => (e.status ? e.status + " " : "") + e.url).join("\n");
    el.hidden = failures.length === 0;
  }

  async function refresh() {
    const mine = ++generation;
    const vin = hashVin();
    $("vin-view").hidden = !vin;
    $("vin-name").textContent = vin;
    if (!vin) clear("vin-chart");
    document.body.dataset.state = "loading";

    const list = parts(range(), vin);
    const results = await Promise.allSettled(list.map((p) => p.get()));
    if (mine !== generation) return;

    const failures = [];
    results.forEach((res, i) => {
      if (res.status === "fulfilled") {
        list[i].show(res.value);
      } else {
        list[i].fail();
        failures.push(res.reason instanceof RequestError
          ? res.reason : new RequestError("", 0, String(res.reason)));
      }
    });
    showErrors(failures);
    document.body.dataset.state = failures.length ? "error" : "ready";
  }

  function start() {
    if (typeof Chart === "undefined") {
      showErrors([new RequestError("chart.js", 0, "The chart library did not load")]);
      document.body.dataset.state = "error";
      return;
    }
    $("range").addEventListener("submit", (e) => {
      e.preventDefault();
      refresh();
    });
    $("vin-close").addEventListener("click", (e) => {
      e.preventDefault();
      history.pushState(null, "", location.pathname + location.search);
      refresh();
    });
    window.addEventListener("hashchange", refresh);
    refresh();
  }

  start();
})();
