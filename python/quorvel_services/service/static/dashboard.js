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

function range() {
  const preset = document.getElementById("range-preset").value;
  if (preset === "custom") {
    const start = document.getElementById("range-start").value;
    const end = document.getElementById("range-end").value;
    return { start: start ? start.replace("T", " ") : null, end: end ? end.replace("T", " ") : null };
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
  document.getElementById("range-start").value = r.start ? r.start.replace(" ", "T") : "";
  document.getElementById("range-end").value = r.end ? r.end.replace(" ", "T") : "";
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
    row.append(state, el("td", model.last_scored || "none yet"), el("td", model.open_alarms, "open-alarms"),
      el("td", model.unacknowledged_alarms), el("td", model.unresolved_gaps), el("td", model.last_error || model.last_note || "", model.last_error ? "" : "note"));
    row.addEventListener("click", () => {
      view.model = model.model_id;
      view.selected = null;
      refresh();
    });
    body.append(row);
  }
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
  }
  for (const gap of view.gaps) {
    if (gap.model_id !== view.model || gap.resolved) continue;
    shapes.push({
      type: "rect", xref: "x", yref: "paper", x0: gap.start, x1: gap.end, y0: 0, y1: 1,
      fillcolor: "rgba(120, 120, 120, 0.25)", line: { width: 0 }, layer: "below", name: `gap ${gap.id}`,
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

  const index = [
    { x: results.time, y: results.phi, mode: "lines", name: "combined index φ", line: { color: "#1f77b4", width: 1 } },
  ];
  if (results.time.length && limits.phi) index.push(limitLine(results, limits.phi, `limit ${limits.phi.toPrecision(4)}`, "y"));
  Plotly.react("chart-index", index, {
    ...layoutBase, title: { text: "combined index and its limit (red bands: alarms, grey: not scored)", font: { size: 13 } },
    yaxis: { type: "log", title: { text: "φ" } }, xaxis: { range, type: "date" }, shapes,
  }, CHART_CONFIG);

  const t2q = [
    { x: results.time, y: results.T2, mode: "lines", name: "T²", line: { color: "#2ca02c", width: 1 }, yaxis: "y" },
    { x: results.time, y: results.Q, mode: "lines", name: "Q (SPE)", line: { color: "#9467bd", width: 1 }, yaxis: "y2" },
  ];
  if (results.time.length && limits.T2) t2q.push(limitLine(results, limits.T2, "T² limit", "y"));
  if (results.time.length && limits.Q) t2q.push(limitLine(results, limits.Q, "Q limit", "y2"));
  Plotly.react("chart-t2q", t2q, {
    ...layoutBase, title: { text: "T² and Q with their limits", font: { size: 13 } },
    grid: { rows: 2, columns: 1, pattern: "coupled" },
    yaxis: { type: "log", title: { text: "T²" }, domain: [0.55, 1] },
    yaxis2: { type: "log", title: { text: "Q" }, domain: [0, 0.45] },
    xaxis: { range, type: "date" }, shapes,
  }, CHART_CONFIG);

  const points = results.points;
  Plotly.react("chart-flags", [{
    type: "heatmap", x: results.time, y: points.map(chartName), z: points.map((p) => results.flags[p] || []),
    colorscale: [[0, "#ffffff"], [1, "#222222"]], zmin: 0, zmax: 1, showscale: false,
    hovertemplate: "%{y}<br>%{x}<br>flagged: %{z}<extra></extra>",
  }], {
    ...layoutBase, title: { text: "flagged points", font: { size: 13 } }, margin: { l: 130, r: 20, t: 30, b: 45 },
    xaxis: { range, type: "date" }, yaxis: { autorange: "reversed" }, shapes,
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

function selectSample(time) {
  view.selected = time;
  renderContributions();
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
  let k = view.selected ? results.time.indexOf(view.selected) : -1;
  if (k < 0 && view.selected && results.time.length) {
    // the nearest scored sample to a time picked between samples
    const wanted = toDate(view.selected).getTime();
    let best = Infinity;
    results.time.forEach((t, i) => {
      const distance = Math.abs(toDate(t).getTime() - wanted);
      if (distance < best) { best = distance; k = i; }
    });
  }
  if (k < 0) {
    note.textContent = "click a sample in a chart, or an alarm below";
    Plotly.react("chart-contrib", [], { ...layoutBase, title: { text: "contributions", font: { size: 13 } } },
      CHART_CONFIG);
    return;
  }
  const time = results.time[k];
  const rows = results.points
    .map((p) => ({ point: p, value: (results.contributions[p] || [])[k], flag: (results.flags[p] || [])[k] }))
    .filter((r) => r.value !== null && r.value !== undefined)
    .sort((a, b) => b.value - a.value);
  note.textContent = `sample ${time}: φ = ${results.phi[k] === null ? "not scored" : results.phi[k].toPrecision(4)}` +
    `, ${results.alarm[k] ? "above" : "below"} the limit`;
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
  }], {
    ...layoutBase, title: { text: `contributions to φ at ${time} (red: flagged)`, font: { size: 13 } },
    margin: { l: 130, r: 20, t: 30, b: 30 },
  }, CHART_CONFIG);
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
    const ack = el("td", alarm.acknowledged ? `yes, ${alarm.acknowledged_at} by ${alarm.acknowledged_by}` : "no",
      "alarm-acknowledged");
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
    row.append(el("td", alarm.id), el("td", alarm.model_id), el("td", alarm.start),
      el("td", alarm.closed ? alarm.end : `${alarm.end || alarm.start} (still open)`), state, ack,
      el("td", top.join(", ")), action);
    row.addEventListener("click", () => {
      // the alarm's strongest sample: where its contributions say most
      if (alarm.model_id !== view.model) {
        view.model = alarm.model_id;
        view.selected = alarm.peak_time;
        refresh();
      } else {
        selectSample(alarm.peak_time);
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
  const by = document.getElementById("ack-by").value.trim() || "dashboard";
  try {
    const response = await fetch(`/api/alarms/${alarmId}/acknowledge`, {
      method: "POST", headers, body: JSON.stringify({ by }),
    });
    const body = await response.json();
    if (response.status === 401) {
      document.getElementById("token-box").hidden = false;
      message.textContent = `alarm ${alarmId} not acknowledged: ${body.error}`;
      return;
    }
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
    document.getElementById(id).addEventListener("change", () => {
      document.getElementById("range-preset").value = "custom";
    });
  }
  refresh();
});
