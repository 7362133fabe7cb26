'use strict';
// Shared by both pages. Every text that comes from a report is put into the page with
// textContent (never as markup), so a hostile node_id, path or height shows as the text it is.

const NA = window.NA = {};

// A request the collector doesn't answer in time is abandoned, and the next refresh tries again.
NA.TIMEOUT_MS = 15000;

NA.fetchJson = async function (url) {
  const r = await NA.fetchText(url);
  return r.ok ? { ok: true, status: r.status, json: JSON.parse(r.text) } : r;
};

// Absolute on this origin: a page opened as http://user:password@host/ has those credentials in
// its own URL, and fetch() refuses a relative URL resolved against it. location.origin carries
// no credentials; the browser sends the ones it cached for this origin.
NA.url = function (path) {
  return location.origin + path;
};

NA.fetchText = async function (path) {
  const url = NA.url(path);
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), NA.TIMEOUT_MS);
  try {
    const res = await fetch(url, { signal: abort.signal, credentials: 'same-origin',
                                   cache: 'no-store' });
    const text = await res.text();
    return { ok: res.ok, status: res.status, text: text };
  } catch (e) {
    return { ok: false, status: 0, text: e.name === 'AbortError' ? 'no answer in time' : String(e.message || e) };
  } finally {
    clearTimeout(timer);
  }
};

// FETCHER's calls may overlap (a refresh on a timer, a click asking for another window), and their
// answers may come back in any order. The returned function passes on only the answer of the
// latest call; an earlier call's answer comes back as null, so a slow answer never replaces what a
// newer one showed.
NA.latestOnly = function (fetcher) {
  let asked = 0;
  return async function (...args) {
    const mine = ++asked;
    const answer = await fetcher(...args);
    return mine === asked ? answer : null;
  };
};

// el('td', 'num', '42'): an element with a class and a text.
NA.el = function (tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
};

NA.STATES = {
  stale:       { rank: 3, label: 'stale',             icon: '⚠' },
  fetch_error: { rank: 2, label: 'fetch error',       icon: '✖' },
  stalled:     { rank: 1, label: 'height not moving', icon: '⏸' },
  current:     { rank: 0, label: 'current',           icon: '✓' },
};

NA.stateOf = function (name) {
  return NA.STATES[name] || NA.STATES.current;
};

NA.badge = function (state) {
  const s = NA.stateOf(state);
  const b = NA.el('span', 'badge badge-' + (NA.STATES[state] ? state : 'current'));
  b.appendChild(NA.el('span', 'icon', s.icon)).setAttribute('aria-hidden', 'true');
  b.appendChild(document.createTextNode(' ' + s.label));
  return b;
};

NA.fmtPercent = function (v) {
  return typeof v === 'number' && isFinite(v) ? v.toFixed(1) + ' %' : '–';
};

NA.fmtBytes = function (v) {
  if (typeof v !== 'number' || !isFinite(v)) return '–';
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
  let i = 0;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
  return (i === 0 ? v.toFixed(0) : v.toFixed(1)) + ' ' + units[i];
};

NA.fmtAge = function (seconds) {
  if (typeof seconds !== 'number' || !isFinite(seconds)) return '–';
  const s = Math.max(0, Math.round(seconds));
  if (s < 90) return s + ' s';
  if (s < 90 * 60) return Math.round(s / 60) + ' min';
  if (s < 48 * 3600) return (s / 3600).toFixed(1) + ' h';
  return (s / 86400).toFixed(1) + ' d';
};

NA.fmtInt = function (v) {
  return typeof v === 'number' && isFinite(v) ? v.toLocaleString('en-US') : '–';
};

// count(1, 'node') is "1 node", count(2, 'node') "2 nodes": every count the pages write.
NA.count = function (n, word, plural) {
  return n + ' ' + (n === 1 ? word : plural || word + 's');
};

NA.fmtTime = function (iso) {
  const d = new Date(iso);
  if (isNaN(d.getTime())) return String(iso);
  const pad = (n) => String(n).padStart(2, '0');
  return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' +
         pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
};

// The time of day alone within the last day, else the full date: short in a table.
NA.fmtRecent = function (iso) {
  const d = new Date(iso);
  if (isNaN(d.getTime())) return String(iso);
  const full = NA.fmtTime(iso);
  return Date.now() - d.getTime() < 20 * 3600 * 1000 ? full.slice(11) : full.slice(0, 16);
};

// A bar with its figure: percent 0..100, and the figure's text.
NA.bar = function (percent, text, title) {
  const wrap = NA.el('div', 'bar');
  const track = wrap.appendChild(NA.el('div', 'track'));
  const fill = track.appendChild(NA.el('div', 'fill'));
  const p = typeof percent === 'number' && isFinite(percent) ? Math.min(100, Math.max(0, percent)) : 0;
  fill.style.width = p + '%';
  if (p >= 90) fill.classList.add('high');
  else if (p >= 75) fill.classList.add('raised');
  wrap.appendChild(NA.el('span', 'figure', text));
  if (title) wrap.title = title;
  return wrap;
};

// A height text that tells of a failed fetch: the agent's "fetch error:" prefix, as the collector
// reads it (types/height_text.hpp) for the fleet's state and the alert rules.
NA.isFetchError = function (height) {
  return typeof height === 'string' && height.startsWith('fetch error:');
};

NA.fullestDisk = function (node) {
  let best = null;
  for (const d of node.disk_infos || []) if (!best || d.used_percent > best.used_percent) best = d;
  return best;
};

NA.showProblem = function (text) {
  const p = document.getElementById('problem');
  if (!p) return;
  p.hidden = !text;
  p.textContent = text || '';
};

// Alerts come from /api/alerts; a collector without it answers 404, shown as "n/a".
NA.fetchAlerts = async function (query) {
  const r = await NA.fetchJson('/api/alerts' + (query ? '?' + query : ''));
  if (r.ok) return { available: true, alerts: r.json.alerts || [], firing: r.json.firing };
  return { available: false, status: r.status };
};

// A time ahead in two units: "3 d 4 h", "2 h 10 min", "45 min", "30 s".
NA.fmtDuration = function (seconds) {
  if (typeof seconds !== 'number' || !isFinite(seconds)) return '–';
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return s + ' s';
  const m = Math.round(s / 60);
  if (m < 60) return m + ' min';
  const h = Math.floor(m / 60), min = m % 60;
  if (h < 24) return h + ' h' + (min ? ' ' + min + ' min' : '');
  const d = Math.floor(h / 24), hours = h % 24;
  return d + ' d' + (hours ? ' ' + hours + ' h' : '');
};

// The disk whose fitted line reaches zero first, or null.
NA.soonestFull = function (node) {
  let best = null;
  for (const d of node.disk_infos || []) {
    if (typeof d.full_in_seconds !== 'number') continue;
    if (!best || d.full_in_seconds < best.full_in_seconds) best = d;
  }
  return best;
};

NA.fmtRate = function (perMinute) {
  if (typeof perMinute !== 'number' || !isFinite(perMinute)) return '';
  return (perMinute >= 100 ? NA.fmtInt(Math.round(perMinute)) : perMinute.toFixed(1)) + ' blocks/min';
};

// "syncing, 1,800 blocks/min, caught up in about 2 h" for a node gaining on its group's head.
NA.movementText = function (node) {
  const rate = NA.fmtRate(node.height_rate_per_minute);
  if (!node.syncing) return rate;
  let t = 'syncing' + (rate ? ', ' + rate : '');
  if (typeof node.catch_up_seconds === 'number') t += ', caught up in about ' + NA.fmtDuration(node.catch_up_seconds);
  return t;
};

NA.fmtShare = function (v) {
  return typeof v === 'number' && isFinite(v) ? (v * 100).toFixed(v >= 0.9995 ? 1 : 2) + ' %' : '–';
};

NA.fmtOffset = function (seconds) {
  if (typeof seconds !== 'number' || !isFinite(seconds)) return '–';
  return (seconds > 0 ? '+' : '') + seconds.toFixed(Math.abs(seconds) < 10 ? 2 : 1) + ' s';
};
