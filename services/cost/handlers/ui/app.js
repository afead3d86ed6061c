// The dashboard. It asks the cost API of the origin that served it (never another host) and
// draws the answers with Chart.js: the fleet view (totals against the previous period, cost
// over time, cost by activity band, the vehicles sorted and paged, vehicles per band) or,
// with "#vin=VIN" in the address, one vehicle's view.
//
// The address holds what is shown: /ui/?from=YYYY-MM-DD&to=YYYY-MM-DD&step=day|hour, a
// relative range as preset=24h|7d|30d|mtd|prev-month (its dates worked out again at each
// load and refresh), the table's sort=vin|cloud|onprem|savings|samples, dir=asc|desc,
// offset= and limit=, and the vehicle as #vin=. Changing the range or the view adds a
// history entry, so back and forward move between views; sorting and paging replace the
// current one. The page refreshes every 60 s while it is visible, and not while hidden.
//
// <body data-state> says where the page is: "loading", "ready" or "error" (a request failed;
// #error then shows the answer's text).
//
// A service with a token file answers 401 without one: the page then asks for the token and
// keeps it for the tab (section "The API token").
"use strict";

(function () {
  const $ = (id) => document.getElementById(id);
  const HOUR_MS = 3600 * 1000;
  const DAY_MS = 24 * HOUR_MS;
  const REFRESH_MS = 60 * 1000;
  // A series may have at most this many buckets (the API refuses longer ones).
  const MAX_BUCKETS = 10000;
  // Sorting by anything but the API's own order (cloud cost, highest first) sorts this many
  // of the most expensive vehicles in the page.
  const SORT_ALL_LIMIT = 10000;
  const PAGE_SIZES = [10, 25, 50, 100];
  const SEARCH_LIMIT = 20;

  // The cost model's activity bands and the footprint each prices (README, "What it
  // answers"): a sample's band is its footprint's.
  const BANDS = [
    { key: "low", name: "low", cores: 0.05, gb: 0.1, color: "#2b6cb0" },
    { key: "medium", name: "medium", cores: 0.075, gb: 0.15, color: "#b35806" },
    { key: "high", name: "high", cores: 0.1, gb: 0.2, color: "#5e3c99" },
  ];
  const CLOUD_COLOR = "#1f5fa8";
  const ONPREM_COLOR = "#237a3b";

  // The table's columns: how a vehicle of the fleet report gives each one's value.
  const COLUMNS = {
    vin: { value: (v) => v.vin, name: "VIN", first: "asc" },
    cloud: { value: (v) => v.total_cloud_cost_usd, name: "Cloud", first: "desc" },
    onprem: { value: (v) => v.total_onprem_cost_usd, name: "On-premises", first: "desc" },
    savings: { value: (v) => v.cost_savings_usd, name: "Savings", first: "desc" },
    samples: { value: (v) => v.sample_count, name: "Samples", first: "desc" },
  };
  // The fleet report's own order, which it pages itself.
  const API_SORT = { key: "cloud", dir: "desc" };

  const PRESETS = {
    "24h": { step: "hour", range: (today) => ({ from: addDays(today, -1), to: "" }) },
    "7d": { step: "day", range: (today) => ({ from: addDays(today, -7), to: "" }) },
    "30d": { step: "day", range: (today) => ({ from: addDays(today, -30), to: "" }) },
    "mtd": { step: "day", range: (today) => ({ from: today.slice(0, 8) + "01", to: "" }) },
    "prev-month": { step: "day", range: (today) => {
      const first = today.slice(0, 8) + "01";
      const prev = new Date(Date.parse(first + "T00:00:00Z"));
      prev.setUTCMonth(prev.getUTCMonth() - 1);
      return { from: utcDate(prev.getTime()), to: first };
    } },
  };

  // Money carries its currency; totals show cents, a vehicle's values a hundredth of a cent.
  const money2 = new Intl.NumberFormat(undefined,
    { style: "currency", currency: "USD", minimumFractionDigits: 2, maximumFractionDigits: 2 });
  const money4 = new Intl.NumberFormat(undefined,
    { style: "currency", currency: "USD", minimumFractionDigits: 4, maximumFractionDigits: 4 });
  const whole = new Intl.NumberFormat(undefined, { maximumFractionDigits: 0 });
  const percent = new Intl.NumberFormat(undefined,
    { style: "percent", minimumFractionDigits: 1, maximumFractionDigits: 1 });
  const signedPercent = new Intl.NumberFormat(undefined,
    { style: "percent", minimumFractionDigits: 1, maximumFractionDigits: 1,
      signDisplay: "exceptZero" });
  const clock = new Intl.DateTimeFormat(undefined,
    { hour: "2-digit", minute: "2-digit", hourCycle: "h23" });
  const amount = (digits) => new Intl.NumberFormat(undefined,
    { minimumFractionDigits: digits, maximumFractionDigits: digits });

  const charts = {};
  let generation = 0;  // answers to an older refresh are dropped
  let state = null;    // what the address asks for (readState)
  let shownUrl = "";   // the address the page last drew
  let refreshTimer = 0;
  let lastUpdate = 0;  // Date.now() of the last refresh that succeeded

  // ---- Requests ----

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
      if (value !== undefined && value !== null && value !== "") q.set(name, String(value));
    }
    const s = q.toString();
    return s ? path + "?" + s : path;
  }

  // ---- The API token ----
  //
  // A service with a token file answers the reports 401 without "Authorization: Bearer
  // <token>". The page then asks for a token in a dialog and keeps it in this tab's session
  // storage only (not in the address, not in local storage, gone when the tab closes), and
  // sends it with every request and CSV download from then on. A token the service refuses is
  // forgotten and asked for again; a user who cancels is not asked again until the page is
  // loaded anew, and the reports show the service's "Unauthorized".

  const TOKEN_KEY = "cost-api-token";
  let tokenDeclined = false;
  let tokenAsked = null;  // the open dialog's answer, shared by every request waiting on it

  function storedToken() {
    try {
      return sessionStorage.getItem(TOKEN_KEY) || "";
    } catch (e) {
      return "";  // storage refused (a sandboxed page): ask at each load
    }
  }

  function keepToken(token) {
    try {
      if (token) sessionStorage.setItem(TOKEN_KEY, token);
      else sessionStorage.removeItem(TOKEN_KEY);
    } catch (e) {
      // Not kept: the next load asks again.
    }
  }

  // Shows the token dialog; its answer is the token given, or "" when cancelled.
  function tokenDialog(refused) {
    return new Promise((resolve) => {
      const dialog = document.createElement("dialog");
      dialog.id = "token-dialog";
      dialog.setAttribute("aria-labelledby", "token-title");
      const form = document.createElement("form");
      form.method = "dialog";
      const title = document.createElement("h2");
      title.id = "token-title";
      title.textContent = refused ? "The service refused that token" : "The service asks for a token";
      const label = document.createElement("label");
      label.textContent = "API token ";
      const input = document.createElement("input");
      input.type = "password";
      input.id = "token-input";
      input.autocomplete = "off";
      input.required = true;
      label.appendChild(input);
      const note = document.createElement("p");
      note.textContent = "Kept in this tab only, until it is closed.";
      const use = document.createElement("button");
      use.value = "use";
      use.textContent = "Use token";
      const cancel = document.createElement("button");
      cancel.type = "button";
      cancel.textContent = "Cancel";
      cancel.addEventListener("click", () => dialog.close("cancel"));
      form.append(title, label, note, use, cancel);
      dialog.appendChild(form);
      dialog.addEventListener("close", () => {
        const token = dialog.returnValue === "use" ? input.value.trim() : "";
        dialog.remove();
        resolve(token);
      });
      document.body.appendChild(dialog);
      dialog.showModal();
      input.focus();
    });
  }

  // A token to try after a 401, or "" when there is none to try.
  async function askToken(refused) {
    if (tokenDeclined) return "";
    if (!tokenAsked) {
      tokenAsked = tokenDialog(refused).then((token) => {
        tokenAsked = null;
        if (!token) tokenDeclined = true;
        keepToken(token);
        return token;
      });
    }
    return tokenAsked;
  }

  // fetch() with the token kept, if any; a 401 asks for a token and tries again with it.
  async function fetchWithToken(url, accept) {
    for (;;) {
      const sent = storedToken();
      const headers = { Accept: accept };
      if (sent) headers.Authorization = "Bearer " + sent;
      const res = await fetch(url, { headers });
      if (res.status !== 401) return res;
      // Another request may have been given a token meanwhile.
      if (storedToken() && storedToken() !== sent) continue;
      if (sent) keepToken("");  // refused: forgotten
      if (!(await askToken(sent !== ""))) return res;
    }
  }

  // A CSV link is a plain link, which a browser follows without the token: with a token
  // kept, the file is fetched with it and saved under the name the service gives.
  document.addEventListener("click", async (event) => {
    const link = event.target.closest && event.target.closest("a[href]");
    if (!link || !storedToken() || event.defaultPrevented || event.button !== 0) return;
    const url = new URL(link.href, location.href);
    if (url.origin !== location.origin || url.searchParams.get("format") !== "csv") return;
    event.preventDefault();
    const res = await fetchWithToken(url.pathname + url.search, "text/csv");
    if (!res.ok) return;
    const disposition = res.headers.get("Content-Disposition") || "";
    const named = /filename="([^"]+)"/.exec(disposition);
    const save = document.createElement("a");
    save.href = URL.createObjectURL(await res.blob());
    save.download = named ? named[1] : "cost.csv";
    document.body.appendChild(save);
    save.click();
    save.remove();
    setTimeout(() => URL.revokeObjectURL(save.href), 60 * 1000);
  });

  // Every request of the page goes through here, so that what every call needs (a header,
  // an answer to a status such as 401) is added in this one place.
  function send(url) {
    return fetchWithToken(url, "application/json");
  }

  // The parsed JSON answer; a failed request throws a RequestError with the answer's text,
  // which for the cost API is its plain-text error line.
  async function getJSON(path, params) {
    const url = withQuery(path, params || {});
    let res;
    try {
      res = await send(url);
    } catch (e) {
      throw new RequestError(url, 0, "The service did not answer (" + e.message + ")");
    }
    const text = await res.text();
    if (!res.ok) {
      throw new RequestError(url, res.status, text.trim() || res.status + " " + res.statusText);
    }
    return JSON.parse(text);
  }

  // The report's own CSV form: the same address with format=csv.
  function csvUrl(path, params) {
    return withQuery(path, Object.assign({}, params, { format: "csv" }));
  }

  // ---- Dates and the address ----

  function utcDate(ms) {
    return new Date(ms).toISOString().slice(0, 10);
  }

  function addDays(date, days) {
    return utcDate(Date.parse(date + "T00:00:00Z") + days * DAY_MS);
  }

  // A date as the API reads one (2024-03-01, a day that exists), or "".
  function dateParam(value) {
    if (!value || !/^\d{4}-\d{2}-\d{2}$/.test(value)) return "";
    const ms = Date.parse(value + "T00:00:00Z");
    return !Number.isNaN(ms) && utcDate(ms) === value ? value : "";
  }

  function hashVin() {
    const m = /^#vin=(.*)$/s.exec(location.hash);
    if (!m) return "";
    try {
      return decodeURIComponent(m[1]);
    } catch (e) {
      return m[1];
    }
  }

  function readState() {
    const q = new URLSearchParams(location.search);
    const s = {
      preset: Object.hasOwn(PRESETS, q.get("preset")) ? q.get("preset") : "",
      from: dateParam(q.get("from")),
      to: dateParam(q.get("to")),
      step: q.get("step") === "hour" ? "hour" : "day",
      sort: Object.hasOwn(COLUMNS, q.get("sort")) ? q.get("sort") : API_SORT.key,
      dir: "",
      offset: Math.max(0, parseInt(q.get("offset"), 10) || 0),
      limit: PAGE_SIZES.includes(Number(q.get("limit"))) ? Number(q.get("limit")) : 10,
      vin: hashVin(),
    };
    const dir = q.get("dir");
    s.dir = dir === "asc" || dir === "desc" ? dir : COLUMNS[s.sort].first;
    if (s.preset) {
      Object.assign(s, PRESETS[s.preset].range(utcDate(Date.now())));
      if (!q.get("step")) s.step = PRESETS[s.preset].step;
    }
    return s;
  }

  function urlOf(s) {
    const q = new URLSearchParams();
    if (s.preset) q.set("preset", s.preset);
    if (s.from) q.set("from", s.from);
    if (s.to) q.set("to", s.to);
    q.set("step", s.step);
    if (s.sort !== API_SORT.key || s.dir !== API_SORT.dir) {
      q.set("sort", s.sort);
      q.set("dir", s.dir);
    }
    if (s.offset) q.set("offset", String(s.offset));
    if (s.limit !== 10) q.set("limit", String(s.limit));
    return location.pathname + "?" + q.toString() + (s.vin ? "#vin=" + encodeURIComponent(s.vin) : "");
  }

  // Moves the page to `next`: a new history entry (push) or in place of the current one.
  function go(next, push) {
    const url = urlOf(next);
    if (push) history.pushState(null, "", url);
    else history.replaceState(null, "", url);
    state = readState();
    refresh();
  }

  function rangeParams(s) {
    return { from: s.from, to: s.to };
  }

  // ---- Formatting ----

  // Buckets start on whole UTC hours or days, so the label is the UTC wall clock.
  function bucketLabel(start, step) {
    return step === "hour" ? start.slice(0, 10) + " " + start.slice(11, 16) : start.slice(0, 10);
  }

  function at(ms) {
    const iso = new Date(ms).toISOString();
    return iso.slice(11, 16) === "00:00" ? iso.slice(0, 10) : iso.slice(0, 10) + " " + iso.slice(11, 16);
  }

  function span(ms) {
    const days = Math.floor(ms / DAY_MS);
    const hours = Math.round((ms - days * DAY_MS) / HOUR_MS);
    const parts = [];
    if (days) parts.push(days + (days === 1 ? " day" : " days"));
    if (hours) parts.push(hours + (hours === 1 ? " hour" : " hours"));
    return parts.join(" ") || "under an hour";
  }

  function setText(id, text) {
    $(id).textContent = text;
  }

  // ---- Buckets that are only partly inside the range ----

  function stepMs(step) {
    return step === "hour" ? HOUR_MS : DAY_MS;
  }

  // Per bucket: "" when the whole bucket lies inside the series' range, else why not (the
  // range starts or ends inside it, or it is not over yet).
  function partialNotes(series) {
    const from = Date.parse(series.start_time);
    const to = Date.parse(series.end_time);
    const now = Date.now();
    const unit = stepMs(series.step);
    return series.buckets.map((b) => {
      const start = Date.parse(b.start);
      const end = start + unit;
      if (start >= from && end <= to) return "";
      const first = Math.max(start, from);
      const last = Math.min(end, to);
      let note = "partial: only " + at(first) + " to " + at(last) + " UTC is in the range";
      if (end > now && to >= now - unit) note += ", and the " + series.step + " is not over yet";
      return note;
    });
  }

  // Stripes of `color` on white, for a bar of a partial bucket.
  function hatch(color) {
    const c = document.createElement("canvas");
    c.width = c.height = 8;
    const g = c.getContext("2d");
    g.fillStyle = "#ffffff";
    g.fillRect(0, 0, 8, 8);
    g.strokeStyle = color;
    g.lineWidth = 2;
    g.beginPath();
    g.moveTo(0, 8);
    g.lineTo(8, 0);
    g.moveTo(-2, 2);
    g.lineTo(2, -2);
    g.moveTo(6, 10);
    g.lineTo(10, 6);
    g.stroke();
    return g.createPattern(c, "repeat");
  }

  // ---- Charts ----

  function draw(id, config) {
    if (charts[id]) charts[id].destroy();
    config.options = Object.assign(
      { animation: false, responsive: true, maintainAspectRatio: false }, config.options);
    charts[id] = new Chart($(id), config);
  }

  function clear(id) {
    if (charts[id]) {
      charts[id].destroy();
      delete charts[id];
    }
  }

  // A line per hosting model, one point per bucket; partial buckets get hollow points and
  // dashed lines to and from them, and say so in the tooltip.
  function drawSeries(id, series, money) {
    const notes = partialNotes(series);
    const partial = (i) => notes[i] !== "";
    const line = (label, color, key) => ({
      label: label,
      data: series.buckets.map((b) => b[key]),
      borderColor: color,
      backgroundColor: color,
      pointRadius: (ctx) => (partial(ctx.dataIndex) ? 4 : 2),
      pointBackgroundColor: (ctx) => (partial(ctx.dataIndex) ? "#ffffff" : color),
      segment: {
        borderDash: (ctx) => (partial(ctx.p0DataIndex) || partial(ctx.p1DataIndex) ? [6, 4] : undefined),
      },
    });
    draw(id, {
      type: "line",
      data: {
        labels: series.buckets.map((b) => bucketLabel(b.start, series.step)),
        datasets: [
          line("Cloud", CLOUD_COLOR, "cloud_cost_usd"),
          line("On-premises", ONPREM_COLOR, "onprem_cost_usd"),
        ],
      },
      options: {
        interaction: { mode: "index", intersect: false },
        plugins: {
          tooltip: { callbacks: {
            label: (ctx) => ctx.dataset.label + ": " + money.format(ctx.parsed.y),
            footer: (items) => (items.length && partial(items[0].dataIndex)
              ? "Partial bucket: " + notes[items[0].dataIndex].slice("partial: ".length) : ""),
          } },
        },
        scales: {
          // Level labels, as many as fit: a long hourly range would otherwise be a wall of
          // slanted dates.
          x: { ticks: { maxRotation: 0, autoSkipPadding: 16 },
               title: { display: true, text: "Start of the " + series.step + " (UTC)" } },
          y: { beginAtZero: true, ticks: { callback: (v) => money.format(v) },
               title: { display: true, text: "USD per " + series.step } },
        },
      },
    });
    const count = notes.filter((n) => n).length;
    const canvas = $(id);
    canvas.dataset.partialBuckets = String(count);
    canvas.setAttribute("aria-label", "Cloud and on-premises cost per " + series.step + ", " +
      series.buckets.length + " buckets" + (count ? ", " + count + " of them partial" : "") +
      "; the table behind \"Show as table\" has the numbers");
    return notes;
  }

  // The cloud cost of each bucket stacked by activity band; partial buckets are hatched.
  function drawBandCost(series) {
    const notes = partialNotes(series);
    const partial = (i) => notes[i] !== "";
    draw("band-cost-chart", {
      type: "bar",
      data: {
        labels: series.buckets.map((b) => bucketLabel(b.start, series.step)),
        datasets: BANDS.map((band) => {
          const pattern = hatch(band.color);
          return {
            label: band.name,
            data: series.buckets.map((b) => b.bands[band.key].cloud_cost_usd),
            backgroundColor: (ctx) => (partial(ctx.dataIndex) ? pattern : band.color),
            borderColor: band.color,
            borderWidth: (ctx) => (partial(ctx.dataIndex) ? 1 : 0),
            stack: "cloud",
          };
        }),
      },
      options: {
        interaction: { mode: "index", intersect: false },
        plugins: {
          tooltip: { callbacks: {
            label: (ctx) => {
              const b = series.buckets[ctx.dataIndex].bands[BANDS[ctx.datasetIndex].key];
              return ctx.dataset.label + ": " + money2.format(b.cloud_cost_usd) + " cloud, " +
                money2.format(b.onprem_cost_usd) + " on-premises, " + whole.format(b.vehicle_count) +
                " vehicles";
            },
            footer: (items) => (items.length && partial(items[0].dataIndex)
              ? "Partial bucket: " + notes[items[0].dataIndex].slice("partial: ".length) : ""),
          } },
        },
        scales: {
          x: { stacked: true, ticks: { maxRotation: 0, autoSkipPadding: 16 },
               title: { display: true, text: "Start of the " + series.step + " (UTC)" } },
          y: { stacked: true, beginAtZero: true, ticks: { callback: (v) => money2.format(v) },
               title: { display: true, text: "Cloud USD per " + series.step } },
        },
      },
    });
    const count = notes.filter((n) => n).length;
    const canvas = $("band-cost-chart");
    canvas.dataset.partialBuckets = String(count);
    canvas.setAttribute("aria-label", "Cloud cost per " + series.step + " stacked by activity band, " +
      series.buckets.length + " buckets" + (count ? ", " + count + " of them partial" : "") +
      "; the table behind \"Show as table\" has the numbers");
    return notes;
  }

  function drawBands(bands) {
    draw("band-chart", {
      type: "bar",
      data: {
        labels: bands.bands.map((b) => b.band),
        datasets: [{ label: "Vehicles", data: bands.bands.map((b) => b.vehicle_count),
                     backgroundColor: bands.bands.map((b, i) => BANDS[i % BANDS.length].color) }],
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
    fillTable("band-data", bands.bands.map((b) => [b.band, whole.format(b.vehicle_count)]));
  }

  // The rows of a chart's text alternative; a partial bucket's row says so.
  function fillTable(id, rows, notes) {
    const body = $(id).querySelector("tbody");
    body.replaceChildren();
    rows.forEach((cells, i) => {
      const tr = body.insertRow();
      for (const text of cells) tr.insertCell().textContent = text;
      if (notes) {
        tr.insertCell().textContent = notes[i];
        if (notes[i]) tr.dataset.partial = "true";
      }
    });
  }

  function seriesRows(series, money) {
    return series.buckets.map((b) => [bucketLabel(b.start, series.step),
      money.format(b.cloud_cost_usd), money.format(b.onprem_cost_usd), whole.format(b.sample_count)]);
  }

  function clearTable(id) {
    $(id).querySelector("tbody").replaceChildren();
  }

  // ---- The previous period ----

  // The sums of the range of equal length just before the series' range, from an hourly
  // series (a daily one when that would be too long), counting only buckets wholly inside
  // it: `from` and `to` are the span those buckets cover, `length` the series' own range.
  // The API's ranges are whole days, so this is how a range that ends now gets a previous
  // period of its own length.
  async function previousPeriod(series, vin) {
    const from = Date.parse(series.start_time);
    const length = Date.parse(series.end_time) - from;
    if (!(length > 0)) return null;
    const start = from - length;
    const first = Date.parse(utcDate(start) + "T00:00:00Z");
    const last = from % DAY_MS === 0 ? from : Date.parse(utcDate(from) + "T00:00:00Z") + DAY_MS;
    const step = (last - first) / HOUR_MS + 1 <= MAX_BUCKETS ? "hour" : "day";
    const unit = stepMs(step);
    const prev = await getJSON("/cost/fleet/series",
      { from: utcDate(first), to: utcDate(last), step: step, vin: vin });
    const sum = { cloud: 0, onprem: 0, savings: 0, samples: 0, from: NaN, to: NaN, length: length };
    for (const b of prev.buckets) {
      const s = Date.parse(b.start);
      if (s < start || s + unit > from) continue;
      if (Number.isNaN(sum.from)) sum.from = s;
      sum.to = s + unit;
      sum.cloud += b.cloud_cost_usd;
      sum.onprem += b.onprem_cost_usd;
      sum.savings += b.savings_usd;
      sum.samples += b.sample_count;
    }
    return Number.isNaN(sum.from) ? null : sum;
  }

  // Each total against the previous period's, both as cost per hour so that the few minutes
  // the two may differ in length do not count.
  function showChange(prefix, current, prev) {
    const pairs = [["cloud", current.cloud], ["onprem", current.onprem], ["savings", current.savings]];
    for (const [key, now] of pairs) {
      const el = $(prefix + "change-" + key);
      el.classList.remove("up", "down");
      if (!prev) {
        el.textContent = "";
        continue;
      }
      const before = prev[key] / (prev.to - prev.from);
      if (before === 0) {
        el.textContent = now === 0 ? "none in either period" : "none in the previous period";
        continue;
      }
      const change = (now / prev.length) / before - 1;
      el.dataset.value = String(change);
      el.textContent = signedPercent.format(change) + " against the previous period";
      if (change > 0.0005) el.classList.add("up");
      if (change < -0.0005) el.classList.add("down");
    }
    setText(prefix + "change-against", prev
      ? "The previous period: " + at(prev.from) + " to " + at(prev.to) + " UTC (" +
        span(prev.to - prev.from) + ", as long as this range" +
        (Math.abs(prev.to - prev.from - prev.length) >= HOUR_MS / 2 ? " to the hour" : "") + ")."
      : "No samples in the previous period of the same length.");
  }

  function clearChange(prefix) {
    for (const key of ["cloud", "onprem", "savings"]) setText(prefix + "change-" + key, "");
    setText(prefix + "change-against", "");
  }

  // ---- The fleet view ----

  function showRange(id, series) {
    const from = Date.parse(series.start_time);
    const to = Date.parse(series.end_time);
    setText(id, series.start_time.slice(0, 16).replace("T", " ") + " to " +
      series.end_time.slice(0, 16).replace("T", " ") + " (" + span(to - from) + "), one point per " +
      series.step);
  }

  function showTotals(fleet) {
    setText("total-cloud", money2.format(fleet.total_cloud_cost_usd));
    setText("total-onprem", money2.format(fleet.total_onprem_cost_usd));
    const savings = $("savings");
    savings.dataset.value = String(fleet.total_savings_usd);
    savings.textContent = money2.format(fleet.total_savings_usd);
    setText("savings-percent", percent.format(fleet.savings_percent / 100) + " of the cloud cost");
    setText("total-vehicles", whole.format(fleet.vehicle_count));
  }

  function clearTotals() {
    for (const id of ["total-cloud", "total-onprem", "savings", "savings-percent", "total-vehicles"]) {
      setText(id, "");
    }
    delete $("savings").dataset.value;
  }

  // Orders vehicles by the column, ties (amounts equal to a billionth of a dollar) by VIN
  // ascending, so that equal vehicles keep one order from one answer to the next.
  function sortVehicles(list, key, dir) {
    const value = COLUMNS[key].value;
    const sign = dir === "asc" ? 1 : -1;
    const level = (x) => (typeof x === "number" ? Math.round(x * 1e9) : x);
    const byVin = (a, b) => (a.vin < b.vin ? -1 : a.vin > b.vin ? 1 : 0);
    return list.slice().sort((a, b) => {
      const x = level(value(a));
      const y = level(value(b));
      if (x !== y) return (x < y ? -1 : 1) * sign;
      return key === "vin" ? 0 : byVin(a, b);
    });
  }

  function isApiSort(s) {
    return s.sort === API_SORT.key && s.dir === API_SORT.dir;
  }

  // The fleet report for the table: the page itself in the API's order, else the most
  // expensive vehicles to sort here.
  function fleetParams(s) {
    return isApiSort(s)
      ? Object.assign(rangeParams(s), { limit: s.limit, offset: s.offset })
      : Object.assign(rangeParams(s), { limit: SORT_ALL_LIMIT });
  }

  function cell(row, label, value, text) {
    const td = row.insertCell();
    td.textContent = text;
    td.dataset.value = String(value);
    td.dataset.label = label;
    return td;
  }

  function vinHref(vin) {
    return urlOf(Object.assign({}, state, { vin: vin }));
  }

  function showVehicles(fleet, s) {
    const all = fleet.top_cost_vins || [];
    const rows = isApiSort(s) ? all : sortVehicles(all, s.sort, s.dir).slice(s.offset, s.offset + s.limit);
    const body = $("top-table").tBodies[0];
    body.replaceChildren();
    for (const v of rows) {
      const row = body.insertRow();
      const first = row.insertCell();
      first.dataset.label = "VIN";
      const link = document.createElement("a");
      link.href = vinHref(v.vin);
      link.textContent = v.vin;
      first.appendChild(link);
      cell(row, "Cloud", v.total_cloud_cost_usd, money4.format(v.total_cloud_cost_usd));
      cell(row, "On-premises", v.total_onprem_cost_usd, money4.format(v.total_onprem_cost_usd));
      cell(row, "Savings", v.cost_savings_usd, money4.format(v.cost_savings_usd));
      cell(row, "Samples", v.sample_count, whole.format(v.sample_count));
    }
    const total = isApiSort(s) ? fleet.vehicle_count : Math.min(fleet.vehicle_count, SORT_ALL_LIMIT);
    setText("page-shown", rows.length
      ? "Vehicles " + whole.format(s.offset + 1) + " to " + whole.format(s.offset + rows.length) +
        " of " + whole.format(total)
      : total ? "No vehicles on this page (" + whole.format(total) + " in all)" : "No vehicles in this range");
    $("page-prev").disabled = s.offset === 0;
    $("page-next").disabled = s.offset + s.limit >= total;
    setText("sort-note", !isApiSort(s) && fleet.vehicle_count > SORT_ALL_LIMIT
      ? "Sorted among the " + whole.format(SORT_ALL_LIMIT) + " vehicles with the highest cloud cost."
      : "");
    const params = Object.assign(rangeParams(s), { limit: s.limit, offset: s.offset });
    $("top-csv").href = isApiSort(s) ? csvUrl("/cost/fleet", params)
      : csvUrl("/cost/fleet", Object.assign(rangeParams(s), { limit: SORT_ALL_LIMIT }));
    $("top-csv").textContent = isApiSort(s) ? "Download this page as CSV"
      : "Download the vehicles sorted here as CSV (by cloud cost)";
    $("top-csv-all").href = csvUrl("/cost/fleet",
      Object.assign(rangeParams(s), { limit: Math.max(fleet.vehicle_count, 1) }));
  }

  function showSortState(s) {
    for (const th of $("top-table").tHead.rows[0].cells) {
      const key = th.dataset.key;
      const button = th.querySelector("button");
      if (key === s.sort) {
        th.setAttribute("aria-sort", s.dir === "asc" ? "ascending" : "descending");
      } else {
        th.removeAttribute("aria-sort");
      }
      const next = key === s.sort ? (s.dir === "asc" ? "desc" : "asc") : COLUMNS[key].first;
      button.setAttribute("aria-label", COLUMNS[key].name + ": sort " +
        (next === "asc" ? "ascending" : "descending"));
    }
    $("sort-select").value = s.sort + "-" + s.dir;
    $("page-size").value = String(s.limit);
  }

  function clearVehicles() {
    $("top-table").tBodies[0].replaceChildren();
    setText("page-shown", "");
    setText("sort-note", "");
  }

  function showSeriesParts(series, s) {
    const notes = drawSeries("cost-chart", series, money2);
    fillTable("cost-data", seriesRows(series, money2), notes);
    showRange("range-shown", series);
    const byBand = series.buckets.length > 0 && series.buckets[0].bands;
    $("band-cost-section").hidden = !byBand;
    if (byBand) {
      const bandNotes = drawBandCost(series);
      fillTable("band-cost-data", series.buckets.map((b) => [bucketLabel(b.start, series.step)]
        .concat(BANDS.map((band) => money2.format(b.bands[band.key].cloud_cost_usd)))), bandNotes);
    } else {
      clear("band-cost-chart");
    }
  }

  function fleetParts(s) {
    const range = rangeParams(s);
    const series = getJSON("/cost/fleet/series", Object.assign({ step: s.step, breakdown: "band" }, range));
    const fleet = getJSON("/cost/fleet", fleetParams(s));
    const bands = getJSON("/cost/fleet/bands", range);
    const change = Promise.all([series, fleet]).then(async ([sr, f]) =>
      ({ fleet: f, prev: await previousPeriod(sr, "") }));
    $("cost-csv").href = csvUrl("/cost/fleet/series", Object.assign({ step: s.step }, range));
    $("band-csv").href = csvUrl("/cost/fleet/bands", range);
    $("band-cost-csv").href = csvUrl("/cost/fleet/series",
      Object.assign({ step: s.step, breakdown: "band" }, range));
    return [
      { promise: series, show: (sr) => showSeriesParts(sr, s),
        fail: () => {
          clear("cost-chart");
          clear("band-cost-chart");
          clearTable("cost-data");
          clearTable("band-cost-data");
          setText("range-shown", "");
        } },
      { promise: fleet, show: (f) => { showTotals(f); showVehicles(f, s); },
        fail: () => { clearTotals(); clearVehicles(); } },
      { promise: bands, show: drawBands, fail: () => { clear("band-chart"); clearTable("band-data"); } },
      { promise: change,
        show: (c) => showChange("", { cloud: c.fleet.total_cloud_cost_usd,
          onprem: c.fleet.total_onprem_cost_usd, savings: c.fleet.total_savings_usd }, c.prev),
        fail: () => clearChange("") },
    ];
  }

  // ---- The vehicle view ----

  // The band of the vehicle's latest sample in the range: the bands of the last hour with
  // samples in the last bucket that has any. More than one band in that hour means it
  // changed within the hour, and both are named.
  async function latestBands(series, s) {
    let last = -1;
    series.buckets.forEach((b, i) => { if (b.sample_count > 0) last = i; });
    if (last < 0) return null;
    const start = Date.parse(series.buckets[last].start);
    const params = { vin: series.vin, step: "hour", breakdown: "band", from: utcDate(start) };
    // To the end of the bucket's day, within the range.
    const dayEnd = Date.parse(utcDate(start) + "T00:00:00Z") + DAY_MS;
    params.to = s.to && Date.parse(s.to + "T00:00:00Z") <= dayEnd ? s.to : utcDate(dayEnd);
    const hourly = await getJSON("/cost/fleet/series", params);
    const hours = hourly.buckets.filter((b) => b.sample_count > 0);
    if (!hours.length || !hours[hours.length - 1].bands) return { hour: null, bands: [] };
    const hour = hours[hours.length - 1];
    return { hour: hour.start, bands: BANDS.filter((band) => hour.bands[band.key].sample_count > 0) };
  }

  function showVehicle(v, s) {
    const empty = $("vin-empty");
    empty.hidden = !v.empty;
    $("vin-details").hidden = v.empty;
    const series = v.series;
    showRange("vin-range-shown", series);
    if (v.empty) {
      empty.textContent = "No samples for VIN " + s.vin + " in this range.";
      clear("vin-chart");
      return;
    }
    const notes = drawSeries("vin-chart", series, money4);
    fillTable("vin-data", seriesRows(series, money4), notes);

    const sum = v.summary;
    setText("vin-cloud", money4.format(sum.total_cloud_cost_usd));
    setText("vin-onprem", money4.format(sum.total_onprem_cost_usd));
    setText("vin-savings", money4.format(sum.cost_savings_usd));
    setText("vin-savings-percent", percent.format(sum.savings_percent / 100) + " of the cloud cost");
    setText("vin-samples", whole.format(sum.sample_count));
    setText("vin-average", amount(4).format(sum.avg_cpu_cores) + " CPU cores, " +
      amount(4).format(sum.avg_memory_gb) + " GB of memory");
    setText("vin-latest", sum.end_time.slice(0, 19).replace("T", " ") + " UTC");
    const latest = v.latest;
    if (!latest || !latest.bands.length) {
      setText("vin-band", "not known");
      setText("vin-footprint", "not known");
    } else {
      const names = latest.bands.map((b) => b.name).join(" or ");
      setText("vin-band", latest.bands.length > 1
        ? names + " (it changed within the hour of its latest sample)" : names);
      setText("vin-footprint", latest.bands.map((b) => amount(3).format(b.cores) + " CPU cores, " +
        amount(2).format(b.gb) + " GB of memory").join(" or "));
      $("vin-band").dataset.value = latest.bands.map((b) => b.key).join(" ");
    }
  }

  function clearVehicle() {
    clear("vin-chart");
    clearTable("vin-data");
    $("vin-empty").hidden = true;
    $("vin-details").hidden = true;
    setText("vin-range-shown", "");
  }

  function vehicleParts(s) {
    const range = rangeParams(s);
    const series = getJSON("/cost/fleet/series", Object.assign({ vin: s.vin, step: s.step }, range));
    $("vin-series-csv").href = csvUrl("/cost/fleet/series",
      Object.assign({ vin: s.vin, step: s.step }, range));
    $("vin-csv").href = csvUrl("/cost/vin/" + encodeURIComponent(s.vin), range);
    // A VIN without samples in the range has no summary (the API answers 500 for it), so the
    // summary is asked for only when the series has samples.
    const vehicle = series.then(async (sr) => {
      if (!sr.buckets.some((b) => b.sample_count > 0)) return { empty: true, series: sr };
      const [summary, latest, prev] = await Promise.all([
        getJSON("/cost/vin/" + encodeURIComponent(s.vin), range),
        latestBands(sr, s),
        previousPeriod(sr, s.vin),
      ]);
      return { empty: false, series: sr, summary: summary, latest: latest, prev: prev };
    });
    return [
      { promise: vehicle,
        show: (v) => {
          showVehicle(v, s);
          if (v.empty) {
            clearChange("vin-");
          } else {
            showChange("vin-", { cloud: v.summary.total_cloud_cost_usd,
              onprem: v.summary.total_onprem_cost_usd, savings: v.summary.cost_savings_usd }, v.prev);
          }
        },
        fail: () => { clearVehicle(); clearChange("vin-"); } },
    ];
  }

  // ---- Refresh ----

  function showErrors(failures) {
    const el = $("error");
    const texts = [...new Set(failures.map((e) => e.message))];
    el.textContent = texts.join("\n");
    el.title = failures.map((e) => (e.status ? e.status + " " : "") + e.url).join("\n");
    el.hidden = failures.length === 0;
  }

  function showForm(s) {
    $("range-from").value = s.from;
    $("range-to").value = s.to;
    $("range-step").value = s.step;
    for (const b of document.querySelectorAll("[data-preset]")) {
      b.setAttribute("aria-pressed", String(b.dataset.preset === s.preset));
    }
    showSortState(s);
  }

  async function refresh() {
    const mine = ++generation;
    clearTimeout(refreshTimer);
    const s = state;
    shownUrl = location.href;
    showForm(s);
    $("fleet-view").hidden = !!s.vin;
    $("vin-view").hidden = !s.vin;
    $("vin-name").textContent = s.vin;
    $("vin-close").href = urlOf(Object.assign({}, s, { vin: "" }));
    document.title = s.vin ? "Vehicle " + s.vin + " - Fleet cost" : "Fleet cost";
    if (!s.vin) clearVehicle();
    document.body.dataset.state = "loading";

    const list = s.vin ? vehicleParts(s) : fleetParts(s);
    const results = await Promise.allSettled(list.map((p) => p.promise));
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
    if (!failures.length) {
      lastUpdate = Date.now();
      const time = $("updated");
      time.textContent = "updated " + clock.format(new Date(lastUpdate));
      time.dataset.time = new Date(lastUpdate).toISOString();
    }
    document.body.dataset.state = failures.length ? "error" : "ready";
    scheduleRefresh(REFRESH_MS);
  }

  // The next refresh, in `ms`, only while the page is visible; a hidden page is refreshed
  // when it is shown again.
  function scheduleRefresh(ms) {
    clearTimeout(refreshTimer);
    refreshTimer = 0;
    if (document.visibilityState !== "visible") return;
    refreshTimer = setTimeout(() => {
      if (document.visibilityState !== "visible") return;
      state = readState();
      refresh();
    }, ms);
  }

  function onVisibility() {
    if (document.visibilityState !== "visible") {
      clearTimeout(refreshTimer);
      refreshTimer = 0;
      return;
    }
    const due = lastUpdate + REFRESH_MS - Date.now();
    if (due <= 0) {
      state = readState();
      refresh();
    } else {
      scheduleRefresh(due);
    }
  }

  // ---- Search ----

  let searchTimer = 0;
  let searchGeneration = 0;
  let searchResults = [];

  async function search(prefix) {
    const mine = ++searchGeneration;
    const list = $("vin-results");
    const status = $("vin-search-status");
    if (!prefix) {
      list.replaceChildren();
      status.textContent = "";
      $("vin-results-csv").hidden = true;
      searchResults = [];
      return [];
    }
    const params = Object.assign({ prefix: prefix, limit: SEARCH_LIMIT }, rangeParams(state));
    let answer;
    try {
      answer = await getJSON("/cost/vins", params);
    } catch (e) {
      if (mine === searchGeneration) {
        list.replaceChildren();
        status.textContent = e.message;
      }
      return [];
    }
    if (mine !== searchGeneration) return null;
    searchResults = answer.vins || [];
    list.replaceChildren(...searchResults.map((v) => {
      const li = document.createElement("li");
      const a = document.createElement("a");
      a.href = vinHref(v.vin);
      a.textContent = v.vin;
      li.append(a, " " + whole.format(v.sample_count) + " samples, " +
        money4.format(v.total_cloud_cost_usd) + " cloud");
      return li;
    }));
    status.textContent = searchResults.length === 0
      ? "No vehicle with samples in this range has a VIN starting with " + prefix + "."
      : (searchResults.length >= SEARCH_LIMIT ? "The first " + SEARCH_LIMIT + " vehicles" :
        searchResults.length === 1 ? "1 vehicle" : searchResults.length + " vehicles") +
        " with a VIN starting with " + prefix + ".";
    $("vin-results-csv").hidden = searchResults.length === 0;
    $("vin-results-csv-link").href = csvUrl("/cost/vins", params);
    return searchResults;
  }

  // ---- Start ----

  function start() {
    if (typeof Chart === "undefined") {
      showErrors([new RequestError("chart.js", 0, "The chart library did not load")]);
      document.body.dataset.state = "error";
      return;
    }
    Chart.defaults.color = "#333333";
    $("range").addEventListener("submit", (e) => {
      e.preventDefault();
      const from = dateParam($("range-from").value);
      const to = dateParam($("range-to").value);
      // The same dates as the preset's keep it, so that a shared address stays relative.
      const keep = state.preset && from === state.from && to === state.to;
      go(Object.assign({}, state, { preset: keep ? state.preset : "", from: from, to: to,
        step: $("range-step").value, offset: 0 }), true);
    });
    for (const b of document.querySelectorAll("[data-preset]")) {
      b.addEventListener("click", () => {
        const p = PRESETS[b.dataset.preset];
        go(Object.assign({}, state, p.range(utcDate(Date.now())),
          { preset: b.dataset.preset, step: p.step, offset: 0 }), true);
      });
    }
    $("refresh").addEventListener("click", () => {
      state = readState();
      refresh();
    });
    $("vin-close").addEventListener("click", (e) => {
      e.preventDefault();
      go(Object.assign({}, state, { vin: "" }), true);
    });
    for (const th of $("top-table").tHead.rows[0].cells) {
      th.querySelector("button").addEventListener("click", () => {
        const key = th.dataset.key;
        const dir = key === state.sort ? (state.dir === "asc" ? "desc" : "asc") : COLUMNS[key].first;
        go(Object.assign({}, state, { sort: key, dir: dir, offset: 0 }), false);
      });
    }
    $("sort-select").addEventListener("change", (e) => {
      const [key, dir] = e.target.value.split("-");
      go(Object.assign({}, state, { sort: key, dir: dir, offset: 0 }), false);
    });
    $("page-size").addEventListener("change", (e) => {
      go(Object.assign({}, state, { limit: Number(e.target.value), offset: 0 }), false);
    });
    $("page-prev").addEventListener("click", () => {
      go(Object.assign({}, state, { offset: Math.max(0, state.offset - state.limit) }), false);
    });
    $("page-next").addEventListener("click", () => {
      go(Object.assign({}, state, { offset: state.offset + state.limit }), false);
    });
    for (const button of document.querySelectorAll("button.toggle")) {
      button.addEventListener("click", () => {
        const open = button.getAttribute("aria-expanded") !== "true";
        button.setAttribute("aria-expanded", String(open));
        button.textContent = open ? "Hide the table" : "Show as table";
        $(button.getAttribute("aria-controls")).hidden = !open;
      });
    }
    $("vin-search").addEventListener("input", (e) => {
      clearTimeout(searchTimer);
      const prefix = e.target.value.trim();
      searchTimer = setTimeout(() => search(prefix), 250);
    });
    $("search").addEventListener("submit", async (e) => {
      e.preventDefault();
      clearTimeout(searchTimer);
      const prefix = $("vin-search").value.trim();
      const found = await search(prefix);
      if (!found) return;
      const exact = found.find((v) => v.vin === prefix) || (found.length === 1 ? found[0] : null);
      if (exact) go(Object.assign({}, state, { vin: exact.vin }), true);
    });
    // Links to a vehicle change only the fragment; back and forward come here too.
    const follow = () => {
      if (location.href === shownUrl) return;
      state = readState();
      refresh();
    };
    window.addEventListener("popstate", follow);
    window.addEventListener("hashchange", follow);
    document.addEventListener("visibilitychange", onVisibility);
    state = readState();
    if (state.preset) history.replaceState(null, "", urlOf(state));
    refresh();
  }

  start();
})();
