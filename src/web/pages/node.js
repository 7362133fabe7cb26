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
    const asOf = n.stale ? ' (as of the last report)' : '';
    const height = fact('Height', n.height_number !== null && n.height_number !== undefined ? NA.fmtInt(n.height_number) : n.height,
                        (typeof n.seconds_since_height_change === 'number'
                          ? 'unchanged for ' + NA.fmtAge(n.seconds_since_height_change) + asOf : '') +
                        (NA.fmtRate(n.height_rate_per_minute) ? ' · ' + NA.fmtRate(n.height_rate_per_minute) : ''));
    if (n.stale) height.classList.add('frozen');
    // A failed fetch's text can run to kilobytes: set in the body's size and wrapped, in the card.
    if (NA.isFetchError(n.height)) height.classList.add('error-text', 'long-value');
    list.push(height);
    const lag = fact('Lag', n.height_lag === null || n.height_lag === undefined ? '–' : NA.fmtInt(n.height_lag) + ' blocks',
                     'group ' + (n.group === '' ? '(whole fleet)' : n.group) + asOf);
    if (n.stale) lag.classList.add('frozen');
    if (n.syncing) lag.appendChild(NA.el('div', 'extra syncing', NA.movementText(n)));
    list.push(lag);
    if (n.height_regressed) {
      const r = n.height_regressed;
      list.push(fact('Height went back', NA.fmtInt(r.from) + ' → ' + NA.fmtInt(r.to),
                     'at ' + NA.fmtTime(r.at) + '; stands until it passes ' + NA.fmtInt(r.from)));
    }
    list.push(fact('Host clock', NA.fmtOffset(n.clock_offset_seconds),
                   typeof n.clock_offset_seconds === 'number'
                     ? (n.clock_offset_seconds >= 0 ? 'ahead of' : 'behind') + ' the collector\'s (median of the last reports)' : ''));
    list.push(fact('Available', NA.fmtShare(n.availability_24h) + ' (24 h)', NA.fmtShare(n.availability_7d) + ' over 7 d'));
    list.push(fact('CPU', NA.bar(n.cpu_usage, NA.fmtPercent(n.cpu_usage))));
    list.push(fact('Memory', NA.bar(n.memory_usage, NA.fmtPercent(n.memory_usage)),
                   NA.fmtBytes(n.memory_total - n.memory_free) + ' of ' + NA.fmtBytes(n.memory_total)));
    for (const d of n.disk_infos || []) {
      // The agent reports zeros for a path it could not measure (missing, unreadable, or a
      // file system that did not answer in time): no disk has a size of 0 bytes.
      if (d.total === 0) {
        const f = fact('Disk ' + d.path, 'not measured', 'the agent could not read this path (missing, unreadable or not answering)');
        f.classList.add('unmeasured');
        list.push(f);
        continue;
      }
      const disk = fact('Disk ' + d.path, NA.bar(d.used_percent, NA.fmtPercent(d.used_percent)),
                        NA.fmtBytes(d.total - d.free) + ' of ' + NA.fmtBytes(d.total));
      disk.appendChild(NA.el('div', typeof d.full_in_seconds === 'number' ? 'extra forecast' : 'extra',
                             typeof d.full_in_seconds === 'number' ? 'full in ' + NA.fmtDuration(d.full_in_seconds)
                                                                   : 'no forecast: flat, freeing or too little data'));
      list.push(disk);
    }
    list.push(fact('Private address', n.private_ip, n.duplicate_private_ip ? 'also seen: ' + (n.private_ips || []).join(', ') : ''));
    list.push(fact('Public address', n.public_ip));
    list.push(fact('Last report', NA.fmtTime(n.received_at), NA.fmtAge(n.seconds_since_report) + ' ago'));
    facts.replaceChildren(...list);
    document.getElementById('node-state').replaceChildren(NA.badge(n.state));
    document.body.dataset.state = n.state;
  }

  async function refreshSummary() {
    const r = await NA.fetchJson(base());
    if (r.status === 404) {
      NA.showProblem('The collector knows no node with this id.');
      document.getElementById('updated').textContent = 'no such node';
      document.getElementById('node-state').replaceChildren();
      return;
    }
    if (!r.ok) {
      NA.showProblem('The collector did not answer (' + (r.status ? 'status ' + r.status : r.text) + '); retrying.');
      return;
    }
    const n = r.json.node;
    NA.showProblem('');
    state.node = n;
    state.trends = r.json.free_trends || [];
    if (typeof r.json.height_regressed_blocks === 'number') state.dropBlocks = r.json.height_regressed_blocks;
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
      const silenced = x.silenced_by && x.silenced_by.length > 0 && x.state !== 'resolved';
      tr.appendChild(NA.el('td', 'alert-state', silenced ? x.state + ' (silenced)' : x.state));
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
      series: [X_SERIES].concat(series),
      scales: { x: { time: true } },
      axes: [X_AXIS,
             { stroke: '#475569', grid: { stroke: '#eef2f7' }, size: 70 }],
      legend: { live: true },
      cursor: { drag: { x: true, y: false } },
    }, extra || {});
    state.charts[id] = new uPlot(opts, data, holder);
  }

  // A legend value: the hovered point's, or without a cursor on the chart the series' latest.
  function legendValue(fmt) {
    return (u, v, series, idx) => {
      if (idx === null || idx === undefined) {
        const column = u.data[series];
        v = null;
        for (let i = column.length - 1; i >= 0 && (v === null || v === undefined); i--) v = column[i];
      }
      return v === null || v === undefined ? '–' : fmt(v);
    };
  }

  function line(label, color, extra) {
    return Object.assign({ label: label, stroke: color, width: 1.5, spanGaps: false,
                           value: legendValue((v) => v.toFixed(1)) }, extra || {});
  }

  const pad2 = (n) => String(n).padStart(2, '0');
  // Tick labels of one line each, as fine as the ticks' step: seconds below a minute, the time
  // of day within a day and a half, the date with the time beyond, the date alone for steps of a
  // day or more. The step and span decide, so neighbouring labels never repeat a date.
  function timeTicks(u, splits, axis, space, step) {
    const span = u.scales.x.max - u.scales.x.min;
    return splits.map((s) => {
      const d = new Date(s * 1000);
      const day = pad2(d.getMonth() + 1) + '-' + pad2(d.getDate());
      const hm = pad2(d.getHours()) + ':' + pad2(d.getMinutes());
      if (step < 60) return hm + ':' + pad2(d.getSeconds());
      if (step >= 86400) return day;
      return span <= 1.5 * 86400 ? hm : day + ' ' + hm;
    });
  }
  const X_AXIS = { stroke: '#475569', grid: { stroke: '#eef2f7' }, space: 90, values: timeTicks };
  const X_SERIES = { value: legendValue((v) => NA.fmtTime(v * 1000)) };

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
    // Each disk's fitted line through its free bytes (the disk_filling window), as used %.
    const lines = [];
    for (const tr of state.trends || []) {
      const disk = ((state.node && state.node.disk_infos) || []).find((d) => d.path === tr.path);
      if (!tr.line || !disk || !(disk.total > 0)) continue;
      const used = (free) => Math.min(100, Math.max(0, (disk.total - free) / disk.total * 100));
      // Drawn over the part of the window it covers.
      const t0 = toSeconds(tr.line.from), t1 = toSeconds(tr.line.to);
      const freeAt = (t) => tr.line.free_from + (tr.line.free_to - tr.line.free_from) * (t - t0) / (t1 - t0 || 1);
      const from = Math.max(t0, axis[0]), to = Math.min(t1, axis[axis.length - 1]);
      if (!(from < to)) continue;
      lines.push({ path: tr.path, from: from, to: to, a: used(freeAt(from)), b: used(freeAt(to)) });
    }
    for (const l of lines) { times.add(l.from); times.add(l.to); }
    axis.splice(0, axis.length, ...Array.from(times).sort((a, b) => a - b));
    at.clear();
    axis.forEach((x, i) => at.set(x, i));
    h.disks.forEach((d, i) => {
      const col = new Array(axis.length).fill(null);
      for (const p of d.points) col[at.get(toSeconds(p.time))] = p.used_percent.mean;
      disks.push(col);
      diskSeries.push(line(d.path, COLORS[i % COLORS.length], { spanGaps: true }));
    });
    lines.forEach((l) => {
      const col = new Array(axis.length).fill(null);
      col[at.get(l.from)] = l.a;
      col[at.get(l.to)] = l.b;
      disks.push(col);
      const i = h.disks.findIndex((d) => d.path === l.path);
      diskSeries.push(line(l.path + ' trend', COLORS[Math.max(0, i) % COLORS.length], { spanGaps: true, dash: [6, 4], width: 1 }));
    });
    document.getElementById('chart-disks').dataset.trends = String(lines.length);
    draw('chart-disks', diskSeries, disks, { scales: Object.assign({ x: { time: true } }, pct) });

    // Height, with each point whose height text was a fetch error marked at the last height
    // known before it.
    // And each point where the height went back by more than height_regressed blocks.
    let last = null;
    const heights = [], errors = [], drops = [];
    const blocks = typeof state.dropBlocks === 'number' ? state.dropBlocks : 2;
    for (const p of h.points) {
      const number = p.height_number === null || p.height_number === undefined ? null : p.height_number;
      drops.push(number !== null && last !== null && last - number > blocks ? number : null);
      if (number !== null) last = number;
      heights.push(number);
      errors.push(NA.isFetchError(p.height) ? (last === null ? 0 : last) : null);
    }
    const fmt = legendValue(NA.fmtInt);
    draw('chart-height', [
      line('Height', COLORS[2], { value: fmt, spanGaps: true }),
      { label: 'Fetch error', stroke: '#dc2626', fill: '#dc2626', width: 0, paths: () => null,
        points: { show: true, size: 9, stroke: '#dc2626', fill: '#fee2e2', width: 2 }, value: fmt },
      { label: 'Went back', stroke: '#7c3aed', fill: '#7c3aed', width: 0, paths: () => null,
        points: { show: true, size: 11, stroke: '#7c3aed', fill: '#ede9fe', width: 2 }, value: fmt },
    ], [t, heights, errors, drops], {
      axes: [X_AXIS,
             { stroke: '#475569', grid: { stroke: '#eef2f7' }, size: 90, values: (u, ticks) => ticks.map((v) => NA.fmtInt(v)) }],
    });
    document.getElementById('chart-height').dataset.errors = String(errors.filter((e) => e !== null).length);
    document.getElementById('chart-height').dataset.drops = String(drops.filter((e) => e !== null).length);

    const res = document.getElementById('resolution');
    res.textContent = rollup
      ? 'per-minute roll-ups, ' + Math.round(h.bucket_seconds / 60) + ' min per point, ' + NA.count(h.points.length, 'point')
      : 'every report, ' + NA.count(h.points.length, 'point') + (h.next ? ' (more than shown)' : '');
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

  // The node's actions, when the collector takes changes from this user.
  async function initActions() {
    const access = await NA.fetchAccess();
    if (!access || !access.changes || !nodeId) return;
    NA.accessUser = access.user;
    document.getElementById('node-actions').hidden = false;
    document.getElementById('silence-node').addEventListener('click', () =>
      NA.openSilenceForm([{ name: 'node_id', value: nodeId }], () => {
        NA.showProblem('');
        refreshAlerts();
      }));
    document.getElementById('forget-node').addEventListener('click', async () => {
      const r = await NA.forgetNode(nodeId, false);
      if (r.ok) location.assign('/');
      else if (!r.cancelled) NA.showProblem('Not forgotten: ' + r.text);
    });
  }

  function init() {
    document.getElementById('node-id').textContent = nodeId || '(no node id)';
    initActions();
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
