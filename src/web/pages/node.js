'use strict';
// The node page: the latest figures, charts over a chosen window from the read API (raw reports
// up to an hour, per-minute roll-ups beyond, so a week costs as little as an hour), the node's
// alerts and its latest report as the agent sent it.

(function () {
  const REFRESH_MS = 5000;
  const CHART_REFRESH_MS = 30000;
  const POINTS = 600;
  const WINDOWS = { '1h': 3600, '24h': 86400, '7d': 7 * 86400 };
  const COLORS = ['#2563eb', '#d97706', '#059669', '#7c3aed', '#db2777', '#0891b2', '#65a30d', '#dc2626'];

  const params = new URLSearchParams(location.search);
  const nodeId = params.get('id') || '';
  const state = { window: params.get('window') || '1h', from: null, to: null, charts: {} };
  window.nodeView = state;  // read by the tests: points drawn per chart

  function base() {
    return '/api/nodes/' + encodeURIComponent(nodeId);
  }

  function fact(label, value, extra) {
    const d = NA.el('div', 'fact');
    d.appendChild(NA.el('div', 'label', label));
    const v = d.appendChild(NA.el('div', 'value'));
    if (value instanceof Node) v.appendChild(value);
    else v.textContent = value;
    if (extra) d.appendChild(NA.el('div', 'extra', extra));
    return d;
  }

  function renderFacts(n) {
    const facts = document.getElementById('facts');
    const list = [];
    list.push(fact('Height', n.height_number !== null && n.height_number !== undefined ? NA.fmtInt(n.height_number) : n.height,
                   'unchanged for ' + NA.fmtAge(n.seconds_since_height_change)));
    list.push(fact('Lag', n.height_lag === null || n.height_lag === undefined ? '–' : NA.fmtInt(n.height_lag) + ' blocks',
                   'group ' + (n.group === '' ? '(whole fleet)' : n.group)));
    list.push(fact('CPU', NA.bar(n.cpu_usage, NA.fmtPercent(n.cpu_usage))));
    list.push(fact('Memory', NA.bar(n.memory_usage, NA.fmtPercent(n.memory_usage)),
                   NA.fmtBytes(n.memory_total - n.memory_free) + ' of ' + NA.fmtBytes(n.memory_total)));
    for (const d of n.disk_infos || []) {
      list.push(fact('Disk ' + d.path, NA.bar(d.used_percent, NA.fmtPercent(d.used_percent)),
                     NA.fmtBytes(d.total - d.free) + ' of ' + NA.fmtBytes(d.total)));
    }
    list.push(fact('Private address', n.private_ip, n.duplicate_private_ip ? 'also seen: ' + (n.private_ips || []).join(', ') : ''));
    list.push(fact('Public address', n.public_ip));
    list.push(fact('Last report', NA.fmtTime(n.received_at), NA.fmtAge(n.seconds_since_report) + ' ago'));
    facts.replaceChildren(...list);
    document.getElementById('node-state').replaceChildren(NA.badge(n.state));
    document.body.dataset.state = n.state;
    if (NA.isFetchError(n.height)) {
      const e = NA.el('div', 'fact wide error-text');
      e.appendChild(NA.el('div', 'label', 'Height fetch error'));
      e.appendChild(NA.el('div', 'value small', n.height));
      facts.appendChild(e);
    }
  }

  async function refreshSummary() {
    const r = await NA.fetchJson(base());
    if (r.status === 404) {
      NA.showProblem('The collector knows no node with this id.');
      return;
    }
    if (!r.ok) {
      NA.showProblem('The collector did not answer (' + (r.status ? 'status ' + r.status : r.text) + '); retrying.');
      return;
    }
    const n = r.json.node;
    NA.showProblem('');
    renderFacts(n);
    document.getElementById('updated').textContent = 'updated ' + NA.fmtTime(r.json.generated_at);
  }

  async function refreshRaw() {
    const r = await NA.fetchText(base() + '/latest');
    const pre = document.getElementById('raw');
    if (!r.ok) {
      pre.textContent = r.status === 404 ? 'no report stored' : 'not available (' + (r.status || r.text) + ')';
      return;
    }
    state.rawText = r.text;
    showRaw();
  }

  // As sent by default (byte for byte); formatted on request.
  function showRaw() {
    const pre = document.getElementById('raw');
    let shown = state.rawText;
    if (state.rawFormatted) {
      try { shown = JSON.stringify(JSON.parse(shown), null, 2); } catch (e) { /* shown as sent */ }
    }
    pre.textContent = shown;
    document.getElementById('raw-format').setAttribute('aria-pressed', state.rawFormatted ? 'true' : 'false');
  }

  async function refreshAlerts() {
    const a = await NA.fetchAlerts('node_id=' + encodeURIComponent(nodeId));
    const none = document.getElementById('alerts-none');
    const table = document.getElementById('alerts');
    if (!a.available) {
      none.textContent = 'alerts: n/a (this collector serves no alerts)';
      none.hidden = false;
      table.hidden = true;
      return;
    }
    const rows = a.alerts.filter((x) => x.node_id === nodeId);
    none.hidden = rows.length > 0;
    none.textContent = 'No alerts for this node.';
    table.hidden = rows.length === 0;
    const body = table.tBodies[0];
    body.replaceChildren(...rows.map((x) => {
      const tr = NA.el('tr', 'alert-' + x.state);
      tr.appendChild(NA.el('td', '', x.rule));
      tr.appendChild(NA.el('td', 'alert-state', x.state));
      tr.appendChild(NA.el('td', 'time', NA.fmtTime(x.fired_at || x.started_at)));
      tr.appendChild(NA.el('td', '', x.summary));
      return tr;
    }));
  }

  // ---- charts (uPlot draws; we only shape its data) ----

  function toSeconds(iso) {
    return Date.parse(iso) / 1000;
  }

  function plotWidth(fig) {
    return Math.max(300, fig.querySelector('.plot').clientWidth);
  }

  function draw(id, series, data, extra) {
    const fig = document.getElementById(id);
    const holder = fig.querySelector('.plot');
    if (state.charts[id]) { state.charts[id].destroy(); delete state.charts[id]; }
    holder.replaceChildren();
    const points = data[0].length;
    fig.dataset.points = String(points);
    if (points === 0) {
      holder.appendChild(NA.el('p', 'nodata', 'No reports in this window.'));
      return;
    }
    const opts = Object.assign({
      width: plotWidth(fig),
      height: 220,
      series: [{}].concat(series),
      scales: { x: { time: true } },
      axes: [{ stroke: '#475569', grid: { stroke: '#eef2f7' } },
             { stroke: '#475569', grid: { stroke: '#eef2f7' }, size: 70 }],
      legend: { live: true },
      cursor: { drag: { x: true, y: false } },
    }, extra || {});
    state.charts[id] = new uPlot(opts, data, holder);
  }

  function line(label, color, extra) {
    return Object.assign({ label: label, stroke: color, width: 1.5, spanGaps: false,
                           value: (u, v) => (v === null || v === undefined ? '–' : v.toFixed(1)) }, extra || {});
  }

  function drawHistory(h) {
    const rollup = h.resolution === 'rollup';
    const t = h.points.map((p) => toSeconds(p.time));
    const pct = { y: { range: [0, 100] } };
    const cpu = [t, h.points.map((p) => p.cpu_usage.mean)];
    const cpuSeries = [line(rollup ? 'CPU mean' : 'CPU', COLORS[0], { fill: 'rgba(37,99,235,0.08)' })];
    if (rollup) {
      cpu.push(h.points.map((p) => p.cpu_usage.max));
      cpuSeries.push(line('CPU max', '#93c5fd', { dash: [4, 4], width: 1 }));
    }
    draw('chart-cpu', cpuSeries, cpu, { scales: Object.assign({ x: { time: true } }, pct) });

    const mem = [t, h.points.map((p) => p.memory_usage.mean)];
    draw('chart-memory', [line('Memory', COLORS[1], { fill: 'rgba(217,119,6,0.08)' })], mem,
         { scales: Object.assign({ x: { time: true } }, pct) });

    // Disks: each path has its own points; join them on one time axis.
    const times = new Set();
    for (const d of h.disks) for (const p of d.points) times.add(toSeconds(p.time));
    const axis = Array.from(times).sort((a, b) => a - b);
    const at = new Map(axis.map((x, i) => [x, i]));
    const disks = [axis];
    const diskSeries = [];
    h.disks.forEach((d, i) => {
      const col = new Array(axis.length).fill(null);
      for (const p of d.points) col[at.get(toSeconds(p.time))] = p.used_percent.mean;
      disks.push(col);
      diskSeries.push(line(d.path, COLORS[i % COLORS.length], { spanGaps: true }));
    });
    draw('chart-disks', diskSeries, disks, { scales: Object.assign({ x: { time: true } }, pct) });

    // Height, with each point whose height text was a fetch error marked at the last height
    // known before it.
    let last = null;
    const heights = [], errors = [];
    for (const p of h.points) {
      if (p.height_number !== null && p.height_number !== undefined) last = p.height_number;
      heights.push(p.height_number === null || p.height_number === undefined ? null : p.height_number);
      errors.push(NA.isFetchError(p.height) ? (last === null ? 0 : last) : null);
    }
    const fmt = (u, v) => (v === null || v === undefined ? '–' : NA.fmtInt(v));
    draw('chart-height', [
      line('Height', COLORS[2], { value: fmt, spanGaps: true }),
      { label: 'Fetch error', stroke: '#dc2626', fill: '#dc2626', width: 0, paths: () => null,
        points: { show: true, size: 9, stroke: '#dc2626', fill: '#fee2e2', width: 2 }, value: fmt },
    ], [t, heights, errors], {
      axes: [{ stroke: '#475569', grid: { stroke: '#eef2f7' } },
             { stroke: '#475569', grid: { stroke: '#eef2f7' }, size: 90, values: (u, ticks) => ticks.map((v) => NA.fmtInt(v)) }],
    });
    document.getElementById('chart-height').dataset.errors = String(errors.filter((e) => e !== null).length);

    const res = document.getElementById('resolution');
    res.textContent = rollup
      ? 'per-minute roll-ups, ' + Math.round(h.bucket_seconds / 60) + ' min per point, ' + h.points.length + ' points'
      : 'every report, ' + h.points.length + ' points' + (h.next ? ' (more than shown)' : '');
  }

  function windowBounds() {
    if (state.window === 'custom' && state.from !== null && state.to !== null) return [state.from, state.to];
    const now = Date.now() / 1000;
    return [now - (WINDOWS[state.window] || 3600), now];
  }

  let chartTimer = null;
  const fetchHistory = NA.latestOnly(NA.fetchJson);
  async function refreshCharts() {
    clearTimeout(chartTimer);
    const [from, to] = windowBounds();
    const url = base() + '/reports?from=' + from.toFixed(3) + '&to=' + to.toFixed(3) + '&points=' + POINTS;
    const began = performance.now();
    const r = await fetchHistory(url);
    if (r === null) return;  // a window asked for since then is drawn, and sets the next refresh
    if (r.ok) {
      drawHistory(r.json);
      state.lastChartMs = performance.now() - began;
      state.drawn = (state.drawn || 0) + 1;
    } else {
      document.getElementById('resolution').textContent =
        'history not available (' + (r.status ? 'status ' + r.status : r.text) + ')';
    }
    if (state.window !== 'custom') chartTimer = setTimeout(refreshCharts, CHART_REFRESH_MS);
  }

  function selectWindow(name) {
    state.window = name;
    for (const b of document.querySelectorAll('.windows button'))
      b.setAttribute('aria-pressed', b.dataset.window === name ? 'true' : 'false');
    const form = document.getElementById('custom');
    form.hidden = name !== 'custom';
    const url = new URL(location.href);
    url.searchParams.set('window', name);
    history.replaceState(null, '', url.pathname + url.search);
    if (name !== 'custom') refreshCharts();
  }

  function localInput(seconds) {
    const d = new Date(seconds * 1000 - new Date().getTimezoneOffset() * 60000);
    return d.toISOString().slice(0, 16);
  }

  let summaryTimer = null;
  async function tick() {
    clearTimeout(summaryTimer);
    await Promise.all([refreshSummary(), refreshRaw(), refreshAlerts()]);
    summaryTimer = setTimeout(tick, REFRESH_MS);
  }

  function init() {
    document.getElementById('node-id').textContent = nodeId || '(no node id)';
    document.getElementById('raw-format').addEventListener('click', () => {
      state.rawFormatted = !state.rawFormatted;
      if (state.rawText !== undefined) showRaw();
    });
    document.title = nodeId + ' · node-collector';
    for (const b of document.querySelectorAll('.windows button'))
      b.addEventListener('click', () => selectWindow(b.dataset.window));
    const now = Date.now() / 1000;
    document.getElementById('from').value = localInput(now - 6 * 3600);
    document.getElementById('to').value = localInput(now);
    document.getElementById('custom').addEventListener('submit', (e) => {
      e.preventDefault();
      const from = new Date(document.getElementById('from').value).getTime() / 1000;
      const to = new Date(document.getElementById('to').value).getTime() / 1000;
      if (!(from < to)) {
        document.getElementById('resolution').textContent = 'the window must start before it ends';
        return;
      }
      state.from = from;
      state.to = to;
      refreshCharts();
    });
    let resizeTimer = null;
    window.addEventListener('resize', () => {
      clearTimeout(resizeTimer);
      resizeTimer = setTimeout(() => {
        for (const id of Object.keys(state.charts)) {
          const fig = document.getElementById(id);
          state.charts[id].setSize({ width: plotWidth(fig), height: 220 });
        }
      }, 150);
    });
    if (!nodeId) {
      NA.showProblem('No node id given: open a node from the fleet page.');
      return;
    }
    selectWindow(WINDOWS[state.window] || state.window === 'custom' ? state.window : '1h');
    tick();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
