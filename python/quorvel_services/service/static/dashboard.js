// The dashboard of quorvel-monitor serve: everything it shows comes from the
// service's JSON API, and the charts are drawn by the plotly.js that the
// service serves itself, so the page works on a plant network without the
// internet. Texts from the API are put in with textContent, never as HTML.
"use strict";

const view = {
  models: [],
  model: null, // id of the model shown below the overview
  results: null,
  alarms: [],
  gaps: [],
  selected: null, // time of the sample whose contributions are shown
  alarm: null, // id of the alarm picked, whose top points the trends show
  valueRows: 7 * 24 * 60, // the most samples one answer with values is sent for (the API tells)
  values: null, // {key, body} or {key, error}: the measured and reconstructed values
  refreshSeconds: 10,
  timer: null,
};

const HOUR_MS = 3600 * 1000;

// Every chart's settings: nothing of the chart library's that reaches
// outside the page (its "share" and "edit in Chart Studio" buttons post the
// chart's data to an outside web site).
const CHART_CONFIG = Object.freeze({
  displaylogo: false, responsive: true, showLink: false, showSendToCloud: false, showEditInChartStudio: false,
  modeBarButtonsToRemove: ["sendDataToCloud", "editInChartStudio"],
});

// Bidirectional controls in a name would turn the rest of its line around;
// they are shown as what they are.
const BIDI_CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

function plainName(text) {
  return String(text).replace(BIDI_CONTROLS, (c) => `[U+${c.charCodeAt(0).toString(16).toUpperCase()}]`);
}

// The chart library reads a few tags in its texts (<a href>, <b>, <br>):
// a point name is text, so its markup characters are written as entities.
function chartName(text) {
  return plainName(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

// Tables are built anew only when what they show has changed, so a refresh
// does not pull a row away from under a click.
const drawn = {};

function changed(key, value) {
  const text = JSON.stringify(value);
  if (drawn[key] === text) return false;
  drawn[key] = text;
  return true;
}

function el(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined && text !== null) node.textContent = String(text);
  if (className) node.className = className;
  return node;
}

function toDate(text) {
  // "YYYY-MM-DD HH:MM:SS", plant local time, read as such
  return new Date(text.replace(" ", "T"));
}

function toText(date) {
  const pad = (n) => String(n).padStart(2, "0");
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ` +
    `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`;
}

async function getJSON(url) {
  const response = await fetch(url, { cache: "no-store" });
  const body = await response.json();
  if (!response.ok) throw new Error(body.error || `HTTP ${response.status}`);
  return body;
}

function currentModel() {
  return view.models.find((m) => m.model_id === view.model) || null;
}

// ------------------------------------------------------------ time range

// What the range fields take: the page's one time form, with the seconds
// optional (and the "T" of ISO 8601 in place of the blank).
const TIME_TEXT = /^(\d{4}-\d{2}-\d{2})[T ](\d{2}:\d{2})(:\d{2})?$/;

function timeField(id, label) {
  const input = document.getElementById(id);
  const text = input.value.trim();
  input.classList.remove("invalid");
  if (!text) return null;
  const parts = TIME_TEXT.exec(text);
  const value = parts ? `${parts[1]} ${parts[2]}${parts[3] || ":00"}` : null;
  if (!value || Number.isNaN(toDate(value).getTime()) || toText(toDate(value)) !== value) {
    input.classList.add("invalid");
    throw new Error(`${label}: write the time as YYYY-MM-DD HH:MM:SS, 24-hour (got "${text}")`);
  }
  return value;
}

function range() {
  const preset = document.getElementById("range-preset").value;
  if (preset === "custom") {
    return { start: timeField("range-start", "from"), end: timeField("range-end", "to") };
  }
  // a preset follows the newest scored sample of the model, so it moves on
  const model = currentModel();
  const newest = model && model.last_scored ? toDate(model.last_scored) : null;
  if (!newest) return { start: null, end: null };
  const start = new Date(newest.getTime() - Number(preset) * HOUR_MS);
  return { start: toText(start), end: toText(newest) };
}

function showRange(r) {
  if (document.getElementById("range-preset").value === "custom") return;
  document.getElementById("range-start").value = r.start || "";
  document.getElementById("range-end").value = r.end || "";
}

// ------------------------------------------------------------ overview

function renderModels() {
  if (!changed("models", [view.models, view.model])) return;
  const body = document.querySelector("#models-table tbody");
  body.replaceChildren();
  for (const model of view.models) {
    const row = el("tr");
    row.dataset.model = model.model_id;
    if (model.model_id === view.model) row.classList.add("selected");
    row.append(el("td", model.model_id), el("td", model.version || "(newest)"));
    const state = el("td");
    state.append(el("span", model.state, `state state-${model.state}`));
    state.className = "model-state";
    const top = model.top_point;
    // the data's quality, with the points that hold one value when it is "stale"
    const stale = (model.stale_points || []).map((p) => plainName(p.point));
    const quality = el("td", (model.quality || "") + (stale.length ? `: ${stale.join(", ")}` : ""), "model-quality");
    if (model.quality && model.quality !== "ok") quality.classList.add("quality-bad");
    quality.hidden = !("quality" in model);
    row.append(state, el("td", model.alarm_since || "", "alarm-since"),
      el("td", top ? plainName(top.point) : "", "top-point"), quality, el("td", model.last_scored || "none yet"), el("td", model.open_alarms, "open-alarms"),
      el("td", model.unacknowledged_alarms), el("td", model.unresolved_gaps), el("td", model.last_error || model.last_note || "", model.last_error ? "" : "note"));
    row.addEventListener("click", () => {
      view.model = model.model_id;
      view.selected = null;
      view.alarm = null;
      refresh();
    });
    body.append(row);
  }
  // the data-quality state is shown once the service tells one
  document.querySelector("#models-table th.quality").hidden = !view.models.some((m) => "quality" in m);
}

// ------------------------------------------------------------ axes

// Times on the axes as everywhere on the page: ISO dates, 24-hour clock.
const TIME_TICKS = [
  { dtickrange: [null, 60 * 1000], value: "%H:%M:%S<br>%Y-%m-%d" },
  { dtickrange: [60 * 1000, 24 * HOUR_MS], value: "%H:%M<br>%Y-%m-%d" },
  { dtickrange: [24 * HOUR_MS, null], value: "%Y-%m-%d" },
];
const HOVER_TIME = "%{x|%Y-%m-%d %H:%M:%S}";

function timeAxis(range) {
  return { range, type: "date", tickformatstops: TIME_TICKS, hoverformat: "%Y-%m-%d %H:%M:%S" };
}

// The time charts share their margins, so that one time is at one x in each
// of them (the heat map's point names set the left one).
function timeMargin(points) {
  const longest = Math.max(0, ...points.map((p) => plainName(p).length));
  return { l: Math.min(280, Math.max(80, 12 + 7 * longest)), r: 20, t: 55, b: 45 };
}

// A time chart's legend on a line of its own, between its title and the plot.
const TIME_LEGEND = Object.freeze({ orientation: "h", x: 0, y: 1, xanchor: "left", yanchor: "bottom" });

// A number as a tick label: plain digits where they read well, else 2e-6;
// never the chart library's SI prefixes ("1µ" for a millionth).
function tickLabel(value) {
  const plain = Number(value.toPrecision(6));
  if (plain >= 1e-3 && plain < 1e5) return String(plain);
  const [mantissa, exponent] = plain.toExponential().split("e");
  return `${Number(Number(mantissa).toPrecision(6))}e${Number(exponent)}`;
}

// A log axis with labels of our own: the chart library labels a log
// axis's in-between ticks by their first digit only (a "2" above the "10"
// stands for 20), prints them over each other on a short axis, and writes
// small numbers with SI prefixes. Here each label is its whole number, the
// ticks are 1-2-5 steps or whole decades, at most one per `spacing` pixels.
function logAxis(values, heightPx, spacing = 30) {
  const positive = values.filter((v) => typeof v === "number" && Number.isFinite(v) && v > 0);
  let lo = positive.length ? Math.min(...positive) : 1;
  let hi = positive.length ? Math.max(...positive) : 10;
  const most = Math.max(2, Math.floor(heightPx / spacing));
  const ticksIn = (mantissas, from, to) => {
    const out = [];
    for (let e = Math.floor(Math.log10(from)) - 1; e <= Math.ceil(Math.log10(to)) + 1; e++) {
      for (const m of mantissas) {
        const v = Number((m * 10 ** e).toPrecision(6));
        if (v >= from * (1 - 1e-9) && v <= to * (1 + 1e-9)) out.push(v);
      }
    }
    return out;
  };
  // the span widened to ticks of 1-2-5, so that it holds two labels at least
  const steps = ticksIn([1, 2, 5], lo / 10, hi * 10);
  lo = Math.max(...steps.filter((v) => v <= lo * (1 + 1e-9)));
  hi = Math.min(...steps.filter((v) => v >= hi * (1 - 1e-9)));
  if (hi <= lo) hi = steps[steps.indexOf(lo) + 1];
  let ticks = ticksIn([1, 2, 5], lo, hi);
  if (ticks.length > most) {
    lo = 10 ** Math.floor(Math.log10(lo) + 1e-9);
    hi = 10 ** Math.ceil(Math.log10(hi) - 1e-9);
    const decades = Math.round(Math.log10(hi / lo));
    const every = Math.ceil((decades + 1) / most);
    ticks = [];
    for (let d = 0; d <= decades; d += every) ticks.push(Number((lo * 10 ** d).toPrecision(6)));
  }
  const pad = 0.03 * Math.log10(hi / lo);
  return {
    type: "log", autorange: false, range: [Math.log10(lo) - pad, Math.log10(hi) + pad],
    tickmode: "array", tickvals: ticks, ticktext: ticks.map(tickLabel), automargin: false,
  };
}

// ------------------------------------------------------------ charts

function bands(results) {
  // alarms as red bands, spans not scored as grey ones, behind the curves
  const shapes = [];
  const last = results.time.length ? results.time[results.time.length - 1] : null;
  for (const alarm of view.alarms) {
    if (alarm.model_id !== view.model) continue;
    shapes.push({
      type: "rect", xref: "x", yref: "paper", x0: alarm.start, x1: alarm.end || alarm.closed || last,
      y0: 0, y1: 1, fillcolor: "rgba(214, 39, 40, 0.18)", line: { width: 0 }, layer: "below",
      name: `alarm ${alarm.id}`,
    });
    // where the alarm's dominant point changed
    for (const event of alarm.events || []) {
      shapes.push({
        type: "line", xref: "x", yref: "paper", x0: event.time, x1: event.time, y0: 0, y1: 1,
        line: { color: "#a01b10", dash: "dashdot", width: 1.5 }, name: `point change ${event.time}`,
      });
    }
  }
  // the sample whose contributions are shown, on every time chart
  const shown = shownSample(results);
  if (shown >= 0) {
    const time = results.time[shown];
    shapes.push({
      type: "line", xref: "x", yref: "paper", x0: time, x1: time, y0: 0, y1: 1,
      line: { color: "#111111", width: 1.5 }, name: "selected sample",
    });
  }
  for (const gap of view.gaps) {
    // a fault of the clock is no span of samples; it is listed with the gaps
    if (gap.model_id !== view.model || gap.resolved || gap.kind === "clock") continue;
    shapes.push({
      type: "rect", xref: "x", yref: "paper", x0: gap.start, x1: gap.end, y0: 0, y1: 1,
      fillcolor: "rgba(120, 120, 120, 0.25)", line: { width: 0 }, layer: "below", name: `gap ${gap.id}`,
    });
  }
  // where a model replaced under its version starts a new series of results
  for (const marker of results.markers || []) {
    shapes.push({
      type: "line", xref: "x", yref: "paper", x0: marker.time, x1: marker.time, y0: 0, y1: 1,
      line: { color: "#ff7f0e", dash: "dot", width: 2 }, name: `new series ${marker.time}`,
    });
  }
  return shapes;
}

function limitLine(results, value, name, axis) {
  return {
    x: [results.time[0], results.time[results.time.length - 1]], y: [value, value], mode: "lines",
    name, line: { color: "#d62728", dash: "dash", width: 1 }, hoverinfo: "skip", xaxis: "x", yaxis: axis,
  };
}

const layoutBase = {
  margin: { l: 60, r: 20, t: 30, b: 30 },
  legend: { orientation: "h", x: 0, y: 1.15 },
  hovermode: "closest",
  hoverlabel: { namelength: -1 }, // whole names, never cut to 15 characters
  paper_bgcolor: "#fff",
  plot_bgcolor: "#fff",
};

function renderCharts() {
  const results = view.results;
  const model = currentModel();
  const section = document.getElementById("model-view");
  if (!results || !model) {
    section.hidden = true;
    return;
  }
  section.hidden = false;
  document.getElementById("model-title").textContent =
    `model ${model.model_id}, version ${results.version || "(none yet)"}: ${results.time.length} samples`;
  const shapes = bands(results);
  const limits = results.limits || {};
  const range = results.time.length ? [results.time[0], results.time[results.time.length - 1]] : undefined;
  const margin = timeMargin(results.points);
  const plotHeight = (id) => document.getElementById(id).clientHeight - margin.t - margin.b;

  const index = [
    {
      x: results.time, y: results.phi, mode: "lines", name: "combined index φ", line: { color: "#1f77b4", width: 1 },
      hovertemplate: `φ = %{y:.4g}<br>${HOVER_TIME}<extra></extra>`,
    },
  ];
  const partial = (results.status || []).map((s, i) => (s === "partial" ? i : -1)).filter((i) => i >= 0);
  if (partial.length) {
    // samples scored with some points estimated: drawn as such, hollow
    index.push({
      x: partial.map((i) => results.time[i]), y: partial.map((i) => results.phi[i]), mode: "markers",
      name: "φ with points estimated", marker: { symbol: "circle-open", color: "#8c564b", size: 6 },
      hovertemplate: `φ = %{y:.4g} (points estimated)<br>${HOVER_TIME}<extra></extra>`,
    });
  }
  if (results.time.length && results.limit.length) {
    // the limit each sample was scored against: a new series shows as a step
    index.push({
      x: results.time, y: results.limit, mode: "lines", name: `limit ${results.limit[results.limit.length - 1].toPrecision(4)}`,
      line: { color: "#d62728", dash: "dash", width: 1, shape: "hv" }, hoverinfo: "skip", xaxis: "x", yaxis: "y",
    });
  }
  Plotly.react("chart-index", index, {
    ...layoutBase, title: { text: "combined index and its limit (red bands: alarms, grey: not scored, orange: a new series, hollow: points estimated)", font: { size: 13 } },
    margin, legend: TIME_LEGEND,
    yaxis: { ...logAxis(results.phi.concat(results.limit), plotHeight("chart-index")), title: { text: "φ" } },
    xaxis: timeAxis(range), shapes,
  }, CHART_CONFIG);

  const t2q = [
    {
      x: results.time, y: results.T2, mode: "lines", name: "T²", line: { color: "#2ca02c", width: 1 }, yaxis: "y",
      hovertemplate: `T² = %{y:.4g}<br>${HOVER_TIME}<extra></extra>`,
    },
    {
      x: results.time, y: results.Q, mode: "lines", name: "Q (SPE)", line: { color: "#9467bd", width: 1 }, yaxis: "y2",
      hovertemplate: `Q = %{y:.4g}<br>${HOVER_TIME}<extra></extra>`,
    },
  ];
  if (results.time.length && limits.T2) t2q.push(limitLine(results, limits.T2, "T² limit", "y"));
  if (results.time.length && limits.Q) t2q.push(limitLine(results, limits.Q, "Q limit", "y2"));
  Plotly.react("chart-t2q", t2q, {
    ...layoutBase, title: { text: "T² and Q with their limits", font: { size: 13 } },
    grid: { rows: 2, columns: 1, pattern: "coupled" },
    margin, legend: TIME_LEGEND,
    yaxis: { ...logAxis(results.T2.concat([limits.T2]), 0.45 * plotHeight("chart-t2q")), title: { text: "T²" },
      domain: [0.55, 1] },
    yaxis2: { ...logAxis(results.Q.concat([limits.Q]), 0.45 * plotHeight("chart-t2q")), title: { text: "Q" },
      domain: [0, 0.45] },
    xaxis: timeAxis(range), shapes,
  }, CHART_CONFIG);

  const points = results.points;
  Plotly.react("chart-flags", [{
    type: "heatmap", x: results.time, y: points.map(chartName), z: points.map((p) => results.flags[p] || []),
    colorscale: [[0, "#ffffff"], [1, "#222222"]], zmin: 0, zmax: 1, showscale: false,
    hovertemplate: `%{y}<br>${HOVER_TIME}<br>flagged: %{z}<extra></extra>`,
  }], {
    ...layoutBase, title: { text: "flagged points", font: { size: 13 } }, margin,
    xaxis: timeAxis(range), yaxis: { autorange: "reversed", automargin: false }, shapes,
  }, CHART_CONFIG);

  for (const id of ["chart-index", "chart-t2q", "chart-flags"]) {
    const chart = document.getElementById(id);
    if (!chart.dataset.clickable) {
      chart.on("plotly_click", (event) => {
        if (event.points && event.points.length) selectSample(toText(new Date(event.points[0].x)));
      });
      chart.dataset.clickable = "yes";
    }
  }
  renderContributions();
}

function selectSample(time, alarmId = null) {
  view.selected = time;
  view.alarm = alarmId;
  renderCharts(); // the mark of the selected sample moves with it
  loadValues();
}

// The index of the sample whose contributions are shown: the one picked (or
// the scored sample nearest to the time picked), else the newest scored one.
function shownSample(results) {
  if (!results.time.length) return -1;
  if (!view.selected) {
    for (let i = results.phi.length - 1; i >= 0; i--) if (results.phi[i] !== null) return i;
    return -1;
  }
  let k = results.time.indexOf(view.selected);
  if (k < 0) {
    const wanted = toDate(view.selected).getTime();
    let best = Infinity;
    results.time.forEach((t, i) => {
      const distance = Math.abs(toDate(t).getTime() - wanted);
      if (distance < best) { best = distance; k = i; }
    });
  }
  return k;
}

function renderContributions() {
  const results = view.results;
  // stored samples never change, so the same selection in the same span needs no redraw
  if (!changed("contributions", [view.model, view.selected, results.time[0], results.time[results.time.length - 1]])) {
    return;
  }
  const list = document.getElementById("contrib-list");
  const note = document.getElementById("selected-sample");
  list.replaceChildren();
  const k = shownSample(results);
  if (k < 0) {
    // a text instead of an empty frame with axes of nothing
    const text = "no scored sample in this range: pick another range";
    note.textContent = text;
    delete note.dataset.time;
    Plotly.react("chart-contrib", [], {
      ...layoutBase, title: { text: "contributions", font: { size: 13 } },
      xaxis: { visible: false }, yaxis: { visible: false },
      annotations: [{ text, showarrow: false, xref: "paper", yref: "paper", x: 0.5, y: 0.5, font: { size: 14 } }],
    }, CHART_CONFIG);
    return;
  }
  const time = results.time[k];
  const which = view.selected ? "sample" : "newest sample";
  const rows = results.points
    .map((p) => ({ point: p, value: (results.contributions[p] || [])[k], flag: (results.flags[p] || [])[k] }))
    .filter((r) => r.value !== null && r.value !== undefined)
    .sort((a, b) => b.value - a.value);
  note.textContent = `${which} ${time}: φ = ${results.phi[k] === null ? "not scored" : results.phi[k].toPrecision(4)}` +
    `, ${results.alarm[k] ? "above" : "below"} the limit` +
    ((results.status || [])[k] === "partial"
      ? `; estimated, not measured: ${results.points.filter((p) => ((results.contributions[p] || [])[k] ?? null) === null)
        .map((p) => {
          const value = ((results.estimates || {})[p] || [])[k] ?? null;
          return value === null ? plainName(p) : `${plainName(p)} ≈ ${value.toPrecision(4)}`;
        }).join(", ")}`
      : "") +
    (view.selected ? "" : " (pick another: click a sample in a chart, or an alarm below)");
  note.dataset.time = time;
  for (const row of rows) {
    const item = el("li", `${plainName(row.point)}: ${row.value.toPrecision(4)}${row.flag ? " (flagged)" : ""}`);
    item.dataset.point = row.point;
    list.append(item);
  }
  const ordered = rows.slice().reverse(); // largest at the top of a horizontal bar chart
  Plotly.react("chart-contrib", [{
    type: "bar", orientation: "h", x: ordered.map((r) => r.value), y: ordered.map((r) => chartName(r.point)),
    marker: { color: ordered.map((r) => (r.flag ? "#d62728" : "#7f7f7f")) },
    hovertemplate: "%{y}<br>contribution %{x:.4g}<extra></extra>",
  }], {
    ...layoutBase, title: { text: `contributions to φ at ${which} ${time} (red: flagged)`, font: { size: 13 } },
    margin: { l: 130, r: 20, t: 30, b: 30 },
  }, CHART_CONFIG);
}

// ------------------------------------------------------------ trends

const TREND_POINTS = 3;

// The points the trends show: the picked alarm's most flagged ones, else
// the largest contributions of the sample shown.
function trendPoints(results) {
  const alarm = view.alarms.find((a) => a.id === view.alarm && a.model_id === view.model);
  if (alarm && alarm.top_points.length) return alarm.top_points.slice(0, TREND_POINTS).map((p) => p.point);
  const k = shownSample(results);
  if (k < 0) return [];
  return results.points
    .filter((p) => ((results.contributions[p] || [])[k] ?? null) !== null)
    .sort((a, b) => results.contributions[b][k] - results.contributions[a][k])
    .slice(0, TREND_POINTS);
}

// The span the values are asked for: the range shown, cut to the samples
// one answer carries, around the sample shown (else at the range's end).
function valueSpan(results) {
  const model = currentModel();
  const interval = ((model && model.interval) || 60) * 1000;
  const first = toDate(results.time[0]).getTime(), last = toDate(results.time[results.time.length - 1]).getTime();
  const most = (view.valueRows - 1) * interval;
  if (last - first <= most) return { start: results.time[0], end: results.time[results.time.length - 1], cut: false };
  const k = shownSample(results);
  const centre = k >= 0 ? toDate(results.time[k]).getTime() : last;
  let end = Math.min(last, centre + most / 2);
  const start = Math.max(first, end - most);
  end = start + most;
  return { start: toText(new Date(start)), end: toText(new Date(end)), cut: true };
}

async function loadValues() {
  const results = view.results;
  if (!results || !results.time.length || !results.version) {
    view.values = null;
    renderTrends();
    return;
  }
  const span = valueSpan(results);
  const key = JSON.stringify([view.model, results.version, span.start, span.end]);
  if (!view.values || view.values.key !== key) {
    // an adaptive model's chart runs across its versions: the service picks them again
    const asked = { model: view.model, start: span.start, end: span.end, values: "1" };
    if (!results.versions) asked.version = results.version;
    const query = new URLSearchParams(asked);
    try {
      view.values = { key, span, body: await getJSON(`/api/results?${query}`) };
    } catch (error) {
      view.values = { key, span, error: error.message };
    }
  }
  renderTrends();
}

// Beside the contributions to phi, each point's share of T² and of Q at the
// sample shown, by the same reconstruction rule: whether a point moved the
// model's plane (T²) or left it (Q). They come with the values, which the
// service fetches from the history for the range.
function renderIndexContributions() {
  const results = view.results;
  const body = view.values && view.values.body;
  const k = results ? shownSample(results) : -1;
  const time = k >= 0 ? results.time[k] : null;
  const at = body && body.contributions_T2 && time ? body.time.indexOf(time) : -1;
  if (at < 0) {
    const text = view.values && view.values.error ? "T² and Q contributions not shown: no values"
      : "T² and Q contributions: no values for this sample yet";
    Plotly.react("chart-contrib-tq", [], {
      ...layoutBase, xaxis: { visible: false }, yaxis: { visible: false }, height: 120,
      annotations: [{ text, showarrow: false, xref: "paper", yref: "paper", x: 0.5, y: 0.5 }],
    }, CHART_CONFIG);
    return;
  }
  const rows = results.points
    .map((p) => ({ point: p, t2: (body.contributions_T2[p] || [])[at], q: (body.contributions_Q[p] || [])[at] }))
    .filter((r) => r.t2 !== null && r.t2 !== undefined && r.q !== null && r.q !== undefined)
    .sort((a, b) => (a.t2 + a.q) - (b.t2 + b.q)); // largest at the top of a horizontal bar chart
  const bars = (name, key, color) => ({
    type: "bar", orientation: "h", name, x: rows.map((r) => r[key]), y: rows.map((r) => chartName(r.point)),
    marker: { color }, hovertemplate: `%{y}<br>${name} %{x:.4g}<extra></extra>`,
  });
  Plotly.react("chart-contrib-tq", [bars("T²", "t2", "#1f77b4"), bars("Q", "q", "#ff7f0e")], {
    ...layoutBase, barmode: "group", title: { text: `contributions to T² and Q at ${time}`, font: { size: 13 } },
    // the legend below the bars, clear of the title
    legend: { orientation: "h", x: 0, y: -0.08, yanchor: "top" }, margin: { l: 130, r: 20, t: 30, b: 50 },
  }, CHART_CONFIG);
}

function renderTrends() {
  renderScores();
  renderIndexContributions();
  const note = document.getElementById("trend-note");
  const results = view.results;
  const values = view.values;
  const points = results ? trendPoints(results) : [];
  const empty = (text) => {
    note.textContent = text;
    Plotly.react("chart-trends", [], {
      ...layoutBase, xaxis: { visible: false }, yaxis: { visible: false }, height: 120,
      annotations: [{ text: chartName(text), showarrow: false, xref: "paper", yref: "paper", x: 0.5, y: 0.5 }],
    }, CHART_CONFIG);
  };
  if (!results || !results.time.length) return empty("no scored sample in this range");
  if (!values) return empty("no values yet");
  // the values could not be had (a range too long, the historian away): said, not a blank chart
  if (values.error) return empty(`values not shown: ${values.error}`);
  if (!points.length) return empty("no point to show: pick a sample or an alarm");
  const body = values.body;
  const partial = body.time.map((t, i) => i).filter((i) => body.status[i] === "partial");
  const traces = [], shapes = [], annotations = [];
  const gap = 0.08, height = (1 - gap * (points.length - 1)) / points.length;
  const estimatedPoints = points.filter((point) => (body.estimates || {})[point]);
  points.forEach((point, n) => {
    const axis = n === 0 ? "y" : `y${n + 1}`;
    const top = 1 - n * (height + gap);
    const band = (body.bands || {})[point];
    const measured = (body.values || {})[point] || [], estimate = (body.reconstructed || {})[point] || [];
    const name = chartName(point);
    traces.push({
      x: body.time, y: measured, mode: "lines", name: `${name} measured`, yaxis: axis, legendgroup: "measured",
      showlegend: n === 0, line: { color: "#1f77b4", width: 1.2 },
      hovertemplate: `${name} measured %{y:.4g}<br>${HOVER_TIME}<extra></extra>`,
    }, {
      x: body.time, y: estimate, mode: "lines", name: `${name} reconstructed`, yaxis: axis, showlegend: n === 0,
      line: { color: "#ff7f0e", dash: "dot", width: 1.2 },
      hovertemplate: `${name} reconstructed %{y:.4g}<br>${HOVER_TIME}<extra></extra>`,
    });
    if (partial.length) {
      // samples scored with points estimated: the estimate is no measurement
      traces.push({
        x: partial.map((i) => body.time[i]), y: partial.map((i) => measured[i] ?? estimate[i]), mode: "markers",
        name: `${name} points estimated`, yaxis: axis, showlegend: n === 0,
        marker: { symbol: "circle-open", color: "#8c564b", size: 6 },
        hovertemplate: `${name} %{y:.4g} (points estimated)<br>${HOVER_TIME}<extra></extra>`,
      });
    }
    const estimated = (body.estimates || {})[point];
    if (estimated) {
      // the value the model put in where the point was missing: an estimate,
      // drawn dashed with hollow markers, never as a measurement
      traces.push({
        x: body.time, y: estimated, mode: "lines+markers", name: `${name} estimated`, yaxis: axis,
        legendgroup: "estimated", showlegend: point === estimatedPoints[0],
        line: { color: "#9467bd", dash: "dash", width: 1.2 },
        marker: { symbol: "diamond-open", color: "#9467bd", size: 7 },
        hovertemplate: `${name} estimated %{y:.4g} (not measured)<br>${HOVER_TIME}<extra></extra>`,
      });
    }
    if (band) {
      shapes.push({
        type: "rect", xref: "paper", x0: 0, x1: 1, yref: axis, y0: band.low, y1: band.high, layer: "below",
        fillcolor: "rgba(44, 160, 44, 0.12)", line: { width: 0 }, name: `normal band ${point}`,
      });
    }
    annotations.push({
      text: band ? `${name}: normal ${band.low.toPrecision(4)} … ${band.high.toPrecision(4)}` : name,
      xref: "paper", yref: "paper", x: 0, y: top, xanchor: "left", yanchor: "bottom", showarrow: false,
      font: { size: 12 },
    });
  });
  // the time charts' marks (alarms, the selected sample, point changes) on the trends too
  for (const shape of bands(results)) if (shape.yref === "paper") shapes.push(shape);
  const layout = {
    // the legend at the right, clear of the first point's name at the left
    ...layoutBase, margin: timeMargin(results.points), legend: { ...TIME_LEGEND, x: 1, xanchor: "right" }, shapes,
    annotations,
    xaxis: { ...timeAxis([body.time[0], body.time[body.time.length - 1]]), anchor: `y${points.length > 1 ? points.length : ""}` },
  };
  points.forEach((point, n) => {
    const top = 1 - n * (height + gap);
    const band = (body.bands || {})[point];
    const seen = [...((body.values || {})[point] || []), ...((body.reconstructed || {})[point] || []),
      ...((body.estimates || {})[point] || []), ...(band ? [band.low, band.high] : [])].filter((v) => typeof v === "number");
    const lo = Math.min(...seen), hi = Math.max(...seen), pad = 0.05 * ((hi - lo) || Math.abs(hi) || 1);
    layout[n === 0 ? "yaxis" : `yaxis${n + 1}`] = {
      domain: [Math.max(0, top - height), top], range: seen.length ? [lo - pad, hi + pad] : undefined,
      automargin: false,
    };
  });
  Plotly.react("chart-trends", traces, layout, CHART_CONFIG);
  const which = view.alarm !== null ? `alarm ${view.alarm}'s most flagged points` : "the largest contributions";
  note.textContent = `${which}: ${points.map(plainName).join(", ")}, ${body.time[0]} to ${body.time[body.time.length - 1]}` +
    (values.span.cut ? ` (values are sent for at most ${view.valueRows} samples: the part around the sample shown)` : "") +
    (partial.length ? `; ${partial.length} samples with points estimated, hollow` : "") +
    (estimatedPoints.length ? `; estimated values of ${estimatedPoints.map(plainName).join(", ")} dashed` : "");
  note.dataset.points = JSON.stringify(points);
}

// The samples in the plane of the first two principal scores, with the
// 99 % ellipse of the training data: a sample outside it is unusual within
// the model's own directions (T²), whatever its residual (Q).
function renderScores() {
  const values = view.values;
  const body = values && values.body;
  const scores = body && body.scores;
  if (!scores || !scores.t1 || !scores.t2) {
    const text = values && values.error ? "score plot not shown: no values"
      : (body ? "score plot: the model has one component, no t2" : "score plot: no values yet");
    Plotly.react("chart-scores", [], {
      ...layoutBase, xaxis: { visible: false }, yaxis: { visible: false }, height: 120,
      annotations: [{ text, showarrow: false, xref: "paper", yref: "paper", x: 0.5, y: 0.5 }],
    }, CHART_CONFIG);
    return;
  }
  const traces = [{
    x: scores.t1, y: scores.t2, text: body.time, mode: "markers", name: "samples",
    marker: { size: 4, color: body.alarm.map((a) => (a ? "#d62728" : "#1f77b4")), opacity: 0.7 },
    hovertemplate: "t1 %{x:.4g}, t2 %{y:.4g}<br>%{text}<extra></extra>",
  }];
  const ellipse = body.score_ellipse;
  if (ellipse) {
    const steps = 120, angles = [...Array(steps + 1).keys()].map((i) => (2 * Math.PI * i) / steps);
    traces.push({
      x: angles.map((a) => ellipse.a1 * Math.cos(a)), y: angles.map((a) => ellipse.a2 * Math.sin(a)), mode: "lines",
      name: "99 % ellipse", line: { color: "#d62728", dash: "dash", width: 1 }, hoverinfo: "skip",
    });
  }
  const k = body.time.indexOf(view.results && view.results.time[shownSample(view.results)]);
  if (k >= 0 && scores.t1[k] !== null) {
    traces.push({
      x: [scores.t1[k]], y: [scores.t2[k]], mode: "markers", name: `sample ${body.time[k]}`,
      marker: { size: 11, symbol: "x", color: "#111111" }, hoverinfo: "skip",
    });
  }
  Plotly.react("chart-scores", traces, {
    ...layoutBase, title: { text: `scores t1 and t2, ${body.time[0]} to ${body.time[body.time.length - 1]} (red: above the limit)`,
      font: { size: 13 } },
    margin: { l: 60, r: 20, t: 80, b: 45 }, legend: TIME_LEGEND,
    xaxis: { title: { text: "t1" }, zeroline: true }, yaxis: { title: { text: "t2" }, zeroline: true, scaleanchor: "x" },
  }, CHART_CONFIG);
}

// ------------------------------------------------------------ model panel

const MODEL_FACTS = [
  ["components K", (m) => `${m.K} of ${m.points}` + (m.k_rule ? `, rule ${m.k_rule}` : "") + (m.k_rule_note ? `: ${m.k_rule_note}` : "")],
  ["explained share", (m) => (m.explained_share == null ? null : `${(100 * m.explained_share).toFixed(1)} %`)],
  ["limits (99 %)", (m) => `φ ${num(m.Kesi_99)}, T² ${num(m.T2CUL_99)}, Q ${num(m.QCUL_99)}`],
  ["limit factor", (m) => (m.limit_factor == null ? null : `${num(m.limit_factor)} on the theoretical φ limit ${num(m.Kesi_99_theory)}` +
    (m.limit_method ? ` (${m.limit_method})` : "") + (m.limit_basis ? `: ${m.limit_basis}` : ""))],
  ["training rows", (m) => (m.n_train == null ? null : String(m.n_train))],
  ["lags", (m) => (m.lags == null ? "0" : `${m.lags}` + (m.lags_note ? ` (${m.lags_note})` : ""))],
  ["expected false-alarm rate", (m) => (m.expected_false_alarm_rate == null ? null
    : `${(100 * m.expected_false_alarm_rate).toPrecision(2)} % of samples` +
      (m.expected_false_alarm_basis ? ` (${m.expected_false_alarm_basis})` : ""))],
  ["filter", (m) => (m.filter ? String(m.filter) : null)],
];

function num(value) {
  return typeof value === "number" ? value.toPrecision(4) : "?";
}

async function loadModelFacts() {
  const results = view.results;
  const version = (results && results.version) || null;
  const list = document.getElementById("model-facts");
  const note = document.getElementById("model-note");
  if (!version) {
    list.replaceChildren();
    note.textContent = "no model version yet";
    return;
  }
  const key = JSON.stringify([view.model, version]);
  if (list.dataset.key === key) return; // a version's record does not change
  try {
    const facts = await getJSON(`/api/model?${new URLSearchParams({ model: view.model, version })}`);
    list.replaceChildren();
    for (const [label, show] of MODEL_FACTS) {
      const text = show(facts);
      if (text === null) continue;
      const term = el("dt", label);
      const value = el("dd", plainName(text));
      value.dataset.fact = label;
      list.append(term, value);
    }
    note.textContent = `model ${plainName(facts.model_id)}, version ${plainName(facts.version)}`;
    list.dataset.key = key;
  } catch (error) {
    note.textContent = `the model's account could not be read: ${error.message}`;
  }
}

// ------------------------------------------------------------ alarms and gaps

function renderAlarms() {
  if (!changed("alarms", [view.alarms, view.model])) return;
  const body = document.querySelector("#alarms-table tbody");
  body.replaceChildren();
  for (const alarm of view.alarms) {
    const row = el("tr");
    row.dataset.alarm = alarm.id;
    const state = el("td");
    state.className = "alarm-state";
    state.append(el("span", alarm.state, `state state-${alarm.state}`));
    const ack = el("td", alarm.acknowledged ? `yes, ${alarm.acknowledged_at} by ${plainName(alarm.acknowledged_by)}` : "no",
      "alarm-acknowledged");
    if (alarm.acknowledged_comment) ack.append(el("span", plainName(alarm.acknowledged_comment), "alarm-comment"));
    const top = alarm.top_points.map((p) => `${plainName(p.point)} ${p.flagged}× (${p.mean_contribution.toPrecision(3)})`);
    const action = el("td");
    if (!alarm.acknowledged) {
      const button = el("button", "acknowledge", "ack");
      button.type = "button";
      button.addEventListener("click", (event) => {
        event.stopPropagation();
        acknowledge(alarm.id);
      });
      action.append(button);
    }
    // "03:32 LI1006 → TI1004": when the dominant point changed, from which to which
    const changes = (alarm.events || []).map((e) =>
      `${String(e.time).slice(11, 16)} ${e.from ? plainName(e.from) : "none"} → ${plainName(e.to)}`);
    const events = el("td", "", "alarm-events");
    for (const change of changes) events.append(el("div", change));
    row.append(el("td", alarm.id), el("td", alarm.model_id), el("td", alarm.start),
      el("td", alarm.closed ? alarm.end : `${alarm.end || alarm.start} (still open)`), state, ack,
      el("td", top.join(", ")), events, action);
    row.addEventListener("click", () => {
      // the alarm's strongest sample: where its contributions say most
      view.alarm = alarm.id;
      if (alarm.model_id !== view.model) {
        view.model = alarm.model_id;
        view.selected = alarm.peak_time;
        refresh();
      } else {
        selectSample(alarm.peak_time, alarm.id);
      }
    });
    body.append(row);
  }
}

function renderGaps() {
  if (!changed("gaps", view.gaps)) return;
  const body = document.querySelector("#gaps-table tbody");
  body.replaceChildren();
  for (const gap of view.gaps) {
    const row = el("tr");
    row.dataset.gap = gap.id;
    row.append(el("td", gap.model_id), el("td", gap.start), el("td", gap.end), el("td", gap.reason, "gap-reason"),
      el("td", gap.attempts), el("td", gap.last_seen), el("td", gap.resolved ? gap.resolved_at : "no"));
    body.append(row);
  }
}

async function acknowledge(alarmId) {
  const message = document.getElementById("ack-message");
  const headers = { "Content-Type": "application/json" };
  const token = document.getElementById("token").value.trim();
  if (token) headers.Authorization = `Bearer ${token}`;
  const name = document.getElementById("ack-by");
  const by = name.value.trim();
  if (!by) {
    // who acknowledged is what the record is for: no alarm is acknowledged by nobody
    message.textContent = `alarm ${alarmId} not acknowledged: write your name under "acknowledged by" first`;
    name.focus();
    return;
  }
  const comment = document.getElementById("ack-comment").value.trim();
  try {
    const response = await fetch(`/api/alarms/${alarmId}/acknowledge`, {
      method: "POST", headers, body: JSON.stringify(comment ? { by, comment } : { by }),
    });
    const body = await response.json();
    if (response.status === 401) {
      // the page's own words: the API's message is written for programs that send the header
      document.getElementById("token-box").hidden = false;
      message.textContent = `alarm ${alarmId} not acknowledged: ` + (token
        ? "the access token is not right; check it and press acknowledge again"
        : "this service needs its access token; enter it above and press acknowledge again");
      return;
    }
    if (response.ok) document.getElementById("ack-comment").value = "";
    message.textContent = response.ok ? `alarm ${alarmId} acknowledged` : `alarm ${alarmId}: ${body.error}`;
  } catch (error) {
    message.textContent = `alarm ${alarmId} not acknowledged: ${error.message}`;
  }
  refresh();
}

// ------------------------------------------------------------ refresh

let refreshing = null;
let refreshAgain = false;

async function refresh() {
  if (refreshing) {
    // asked while one is under way (an acknowledgement, a new range): once more after it
    refreshAgain = true;
    return refreshing;
  }
  refreshing = (async () => {
    const note = document.getElementById("refresh-note");
    try {
      const overview = await getJSON("/api/models");
      view.models = overview.models;
      view.refreshSeconds = overview.refresh;
      if (overview.value_rows) view.valueRows = overview.value_rows;
      if (overview.token_required) document.getElementById("token-box").hidden = false;
      if (!view.model && view.models.length) view.model = view.models[0].model_id;
      renderModels();
      const r = range();
      showRange(r);
      const query = new URLSearchParams({ model: view.model });
      if (r.start) query.set("start", r.start);
      if (r.end) query.set("end", r.end);
      const alarmQuery = new URLSearchParams();
      if (r.start) alarmQuery.set("start", r.start);
      if (r.end) alarmQuery.set("end", r.end);
      const [results, alarms, gaps] = await Promise.all([
        getJSON(`/api/results?${query}`), getJSON(`/api/alarms?${alarmQuery}`), getJSON("/api/gaps"),
      ]);
      view.results = results;
      view.alarms = alarms.alarms;
      view.gaps = gaps.gaps;
      renderAlarms();
      renderGaps();
      renderCharts();
      await Promise.all([loadValues(), loadModelFacts()]);
      note.textContent = `plant time ${overview.now}; refreshed every ${view.refreshSeconds} s`;
      document.body.dataset.loaded = String(Number(document.body.dataset.loaded || 0) + 1);
    } catch (error) {
      note.textContent = `refresh failed: ${error.message}`;
    }
  })();
  try {
    await refreshing;
  } finally {
    refreshing = null;
    clearTimeout(view.timer);
    if (refreshAgain) {
      refreshAgain = false;
      view.timer = setTimeout(refresh, 0);
    } else {
      view.timer = setTimeout(refresh, view.refreshSeconds * 1000);
    }
  }
}

document.addEventListener("DOMContentLoaded", () => {
  document.getElementById("range").addEventListener("submit", (event) => {
    event.preventDefault();
    refresh();
  });
  document.getElementById("range-preset").addEventListener("change", refresh);
  for (const id of ["range-start", "range-end"]) {
    for (const kind of ["change", "input"]) {
      document.getElementById(id).addEventListener(kind, () => {
        document.getElementById("range-preset").value = "custom";
      });
    }
  }
  refresh();
});
