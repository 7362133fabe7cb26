'use strict';
// The fleet page: one page of rows from /api/fleet, sorted, filtered and paged by the collector,
// refreshed in place every few seconds: 100,000 nodes cost the page a hundred rows of JSON and
// of DOM.

(function () {
  const REFRESH_MS = 3000;
  const PAGE_SIZE = 100;

  // Sort keys: each returns a number or a string; ties fall back to node_id.
  const KEYS = {
    node_id: (n) => n.node_id,
    state: (n) => NA.stateOf(n.state).rank,
    height: (n) => (n.height_number === null || n.height_number === undefined ? -1 : n.height_number),
    lag: (n) => (n.height_lag === null || n.height_lag === undefined ? -1 : n.height_lag),
    since_change: (n) => n.seconds_since_height_change,
    cpu: (n) => n.cpu_usage,
    memory: (n) => n.memory_usage,
    disk: (n) => { const d = NA.fullestDisk(n); return d ? d.used_percent : -1; },
    // Soonest first; disks without a forecast after every forecast.
    full_in: (n) => { const d = NA.soonestFull(n); return d ? d.full_in_seconds : Infinity; },
    availability: (n) => (typeof n.availability_7d === 'number' ? n.availability_7d : 2),
    private_ip: (n) => n.private_ip,
    public_ip: (n) => n.public_ip,
    received: (n) => -n.seconds_since_report,
  };

  const view = {
    nodes: [],          // the rows of the page shown, as /api/fleet answered them
    matched: 0,         // nodes that match the filter and state, over every page
    totals: {},
    sortKey: null,      // null: worst first
    descending: false,
    filter: '',
    state: '',          // '' or a state name: the nodes in that state only
    page: 0,
    timings: {},
  };
  window.fleetView = view;  // read by the tests: timings, rows shown

  function compareBy(key, descending) {
    const get = KEYS[key];
    const sign = descending ? -1 : 1;
    return (a, b) => {
      const x = get(a), y = get(b);
      if (x < y) return -sign;
      if (x > y) return sign;
      return a.node_id < b.node_id ? -1 : a.node_id > b.node_id ? 1 : 0;
    };
  }

  // Worst first: stale, fetch error, not moving, current; then the furthest behind, then the
  // height that stood longest. The collector orders the same way (fleet/fleet_order.cpp).
  function worstFirst(a, b) {
    const r = NA.stateOf(b.state).rank - NA.stateOf(a.state).rank;
    if (r) return r;
    const la = KEYS.lag(a), lb = KEYS.lag(b);
    if (la !== lb) return lb - la;
    const sa = a.seconds_since_height_change, sb = b.seconds_since_height_change;
    if (sa !== sb) return sb - sa;
    return a.node_id < b.node_id ? -1 : a.node_id > b.node_id ? 1 : 0;
  }

  // The collector sorts, filters and pages (GET /api/fleet): the page holds one page of rows.
  function query() {
    // Escaped with encodeURIComponent: the collector reads a '+' as itself, not as a blank.
    const p = [['sort', view.sortKey || 'worst'], ['order', view.descending ? 'desc' : 'asc']];
    if (view.filter.trim()) p.push(['filter', view.filter]);
    if (view.state) p.push(['state', view.state]);
    p.push(['offset', String(view.page * PAGE_SIZE)], ['limit', String(PAGE_SIZE)]);
    return '/api/fleet?' + p.map(([k, v]) => k + '=' + encodeURIComponent(v)).join('&');
  }

  // Answers to a view asked for before the latest one come back as null and are dropped.
  const fetchPage = NA.latestOnly(NA.fetchJson);

  function cell(row, cls, content) {
    const td = row.appendChild(NA.el('td', cls));
    if (content instanceof Node) td.appendChild(content);
    else if (content !== undefined) td.textContent = content;
    return td;
  }

  function renderRow(n) {
    const tr = NA.el('tr', 'row-' + (NA.STATES[n.state] ? n.state : 'current'));
    tr.dataset.nodeId = n.node_id;
    const link = NA.el('a', 'node-link', n.node_id);
    link.href = '/node?id=' + encodeURIComponent(n.node_id);
    cell(tr, 'id', link);
    cell(tr, 'state', NA.badge(n.state));
    const height = cell(tr, 'num height', n.height_number !== null && n.height_number !== undefined
                                             ? NA.fmtInt(n.height_number) : n.height);
    height.title = n.height;
    // A stale node's lag and height age are those of its last report: greyed, not growing.
    const frozen = n.stale ? ' frozen' : '';
    const lag = cell(tr, 'num lag' + frozen, n.height_lag === null || n.height_lag === undefined ? '–' : NA.fmtInt(n.height_lag));
    const movement = NA.movementText(n);
    if (movement) lag.appendChild(NA.el('span', n.syncing ? 'movement syncing' : 'movement', movement));
    if (n.stale) lag.title = 'as of the last report';
    const age = cell(tr, 'num' + frozen, NA.fmtAge(n.seconds_since_height_change));
    if (n.stale) age.title = 'as of the last report';
    cell(tr, 'meter', NA.bar(n.cpu_usage, NA.fmtPercent(n.cpu_usage)));
    cell(tr, 'meter', NA.bar(n.memory_usage, NA.fmtPercent(n.memory_usage),
                            NA.fmtBytes(n.memory_total - n.memory_free) + ' of ' + NA.fmtBytes(n.memory_total)));
    // The fullest disk, and the forecast of the one that fills first (named when another).
    const soonest = NA.soonestFull(n);
    const disk = NA.fullestDisk(n);
    if (disk) {
      const b = NA.bar(disk.used_percent, NA.fmtPercent(disk.used_percent),
                       disk.path + ': ' + NA.fmtBytes(disk.total - disk.free) + ' of ' + NA.fmtBytes(disk.total));
      b.appendChild(NA.el('span', 'path', disk.path));
      if (soonest)
        b.appendChild(NA.el('span', 'full-in', (soonest.path !== disk.path ? soonest.path + ' ' : '') +
                                               'full in ' + NA.fmtDuration(soonest.full_in_seconds)));
      cell(tr, 'meter', b);
    } else {
      cell(tr, 'meter', '–');
    }
    cell(tr, 'num availability', NA.fmtShare(n.availability_24h) + ' · ' + NA.fmtShare(n.availability_7d));
    const priv = cell(tr, 'addr', n.private_ip);
    if (n.duplicate_private_ip) {
      priv.classList.add('dup');
      priv.title = 'reported from several addresses: ' + (n.private_ips || []).join(', ');
    }
    cell(tr, 'addr', n.public_ip);
    const when = cell(tr, 'time', NA.fmtRecent(n.received_at));
    when.appendChild(NA.el('span', 'ago', ' · ' + NA.fmtAge(n.seconds_since_report) + ' ago'));
    when.title = n.received_at;
    return tr;
  }

  function render() {
    const body = document.getElementById('rows');
    const fragment = document.createDocumentFragment();
    for (const n of view.nodes) fragment.appendChild(renderRow(n));
    body.replaceChildren(fragment);
    const pages = Math.max(1, Math.ceil(view.matched / PAGE_SIZE));
    document.getElementById('page').textContent = 'page ' + (view.page + 1) + ' of ' + pages;
    document.getElementById('prev').disabled = view.page === 0;
    document.getElementById('next').disabled = view.page >= pages - 1;
    const all = view.totals.nodes || 0;
    document.getElementById('shown').textContent = view.matched === all
      ? NA.count(all, 'node')
      : view.matched + ' of ' + NA.count(all, 'node');
    document.getElementById('empty').hidden = view.nodes.length > 0;
    for (const th of document.querySelectorAll('#fleet th[data-key]')) {
      const key = th.dataset.key;
      const sub = th.querySelector('.subsort');
      const active = view.sortKey === key || (sub !== null && view.sortKey === sub.dataset.key);
      th.setAttribute('aria-sort', active ? (view.descending ? 'descending' : 'ascending') : 'none');
      th.classList.toggle('sorted', active);
      if (sub) sub.classList.toggle('active', view.sortKey === sub.dataset.key);
    }
  }

  function renderTotals(doc) {
    const t = doc.totals || {};
    document.getElementById('t-nodes').textContent = NA.fmtInt(t.nodes);
    document.getElementById('t-current').textContent = NA.fmtInt(t.current);
    document.getElementById('t-stale').textContent = NA.fmtInt(t.stale);
    document.getElementById('t-stalled').textContent = NA.fmtInt(t.stalled);
    document.getElementById('t-fetch-error').textContent = NA.fmtInt(t.fetch_error);
    document.body.classList.toggle('has-stale', t.stale > 0);
  }

  // Not awaited by the refresh, so a slow answer may still be on its way when the next one asks.
  const fetchFiring = NA.latestOnly(NA.fetchAlerts);
  async function refreshAlerts() {
    const a = await fetchFiring('state=firing');
    if (a === null) return;
    const out = document.getElementById('t-alerts');
    out.textContent = a.available ? NA.fmtInt(a.firing !== undefined ? a.firing : a.alerts.length) : 'n/a';
    out.title = a.available ? '' : 'this collector serves no alerts';
  }

  let timer = null;
  // Asks for the view as it stands: on a timer, and at once whenever the view changes (CHANGE
  // names what changed, for its timing from the change to its rows drawn).
  async function refresh(change) {
    clearTimeout(timer);
    const began = performance.now();
    const r = await fetchPage(query());
    if (r === null) return;  // a newer view was asked for meanwhile: its answer draws
    if (r.ok) {
      const fetched = performance.now();
      view.nodes = r.json.nodes || [];
      view.matched = r.json.matched || 0;
      view.totals = r.json.totals || {};
      const pages = Math.max(1, Math.ceil(view.matched / PAGE_SIZE));
      if (view.page >= pages) {  // the match shrank under the page shown
        view.page = pages - 1;
        return refresh(change);
      }
      render();
      renderTotals(r.json);
      NA.showProblem('');
      document.getElementById('updated').textContent = 'updated ' + NA.fmtTime(r.json.generated_at);
      const done = performance.now();
      view.timings.lastFetchMs = fetched - began;
      view.timings.lastRenderMs = done - fetched;
      if (change) view.timings['last' + change.what + 'Ms'] = done - change.began;
      if (view.timings.firstRenderMs === undefined) view.timings.firstRenderMs = done;
      view.refreshes = (view.refreshes || 0) + 1;
    } else {
      NA.showProblem('The collector did not answer the fleet view (' +
                     (r.status ? 'status ' + r.status : r.text) + '); retrying.');
    }
    refreshAlerts();
    timer = setTimeout(refresh, REFRESH_MS);
  }

  function changed(what) {
    refresh({ what: what, began: performance.now() });
  }

  function init() {
    for (const th of document.querySelectorAll('#fleet th[data-key], #fleet .subsort')) {
      if (th.tagName === 'TH') th.tabIndex = 0;
      const sortHere = (e) => {
        if (e && th.tagName === 'TH' && e.target.closest('.subsort')) return;  // the button's own sort
        const key = th.dataset.key;
        const began = performance.now();
        if (view.sortKey === key) view.descending = !view.descending;
        else { view.sortKey = key; view.descending = false; }
        view.page = 0;
        // The whole match on one page: its rows take the new order at once, as the collector
        // will answer it (for the columns the page has a key of; the answer orders any other).
        if (KEYS[key] && view.matched <= view.nodes.length) {
          view.nodes = view.nodes.slice().sort(compareBy(key, view.descending));
          render();
        }
        refresh({ what: 'Sort', began: began });
      };
      th.addEventListener('click', sortHere);
      if (th.tagName === 'TH')
        th.addEventListener('keydown', (e) => { if (e.target === th && (e.key === 'Enter' || e.key === ' ')) { e.preventDefault(); sortHere(); } });
    }
    const filter = document.getElementById('filter');
    filter.addEventListener('input', () => {
      view.filter = filter.value;
      view.page = 0;
      changed('Filter');
    });
    const state = document.getElementById('state');
    state.addEventListener('change', () => {
      view.state = state.value;
      view.page = 0;
      changed('Filter');
    });
    document.getElementById('prev').addEventListener('click', () => { view.page--; changed('Page'); });
    document.getElementById('next').addEventListener('click', () => { view.page++; changed('Page'); });
    refresh();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
