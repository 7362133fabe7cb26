'use strict';
// The alerts page: every firing and pending alert of the fleet, then those resolved in the last
// day, from /api/alerts; the silences in force from the collector's Alertmanager API; both
// refreshed in place every few seconds, a late answer dropped. Silencing a row and expiring a
// silence are offered when the collector takes changes from this user.

(function () {
  const REFRESH_MS = 3000;
  const STATE_RANK = { firing: 0, pending: 1, resolved: 2 };
  const SEVERITY_RANK = { critical: 0, warning: 1, info: 2 };

  const view = { alerts: [], silences: [], sortKey: null, descending: false, filter: '',
                 state: '', rule: '', changes: false, refreshes: 0 };
  window.alertsView = view;  // read by the tests

  const since = (a) => a.state === 'resolved' ? a.resolved_at : (a.fired_at || a.started_at);
  const KEYS = {
    node_id: (a) => a.node_id,
    rule: (a) => a.rule,
    severity: (a) => (a.severity in SEVERITY_RANK ? SEVERITY_RANK[a.severity] : 9),
    state: (a) => STATE_RANK[a.state],
    since: (a) => -new Date(since(a)).getTime(),
    summary: (a) => a.summary,
    silenced: (a) => (a.silenced_by && a.silenced_by.length ? 0 : 1),
  };

  function compare(a, b) {
    if (view.sortKey) {
      const get = KEYS[view.sortKey], sign = view.descending ? -1 : 1;
      const x = get(a), y = get(b);
      if (x < y) return -sign;
      if (x > y) return sign;
    }
    // Firing, then pending, then resolved; the newest first within each.
    const r = STATE_RANK[a.state] - STATE_RANK[b.state];
    if (r) return r;
    const t = KEYS.since(a) - KEYS.since(b);
    if (t) return t;
    return a.node_id < b.node_id ? -1 : a.node_id > b.node_id ? 1 : 0;
  }

  function shownAlerts() {
    const needle = view.filter.trim().toLowerCase();
    return view.alerts.filter((a) =>
      (!view.state || a.state === view.state) && (!view.rule || a.rule === view.rule) &&
      (!needle || [a.node_id, a.rule, a.summary, a.state, a.severity].some(
        (t) => typeof t === 'string' && t.toLowerCase().includes(needle)))).sort(compare);
  }

  function silenceLabel(ids) {
    const known = new Map(view.silences.map((s) => [s.id, s]));
    return ids.map((id) => {
      const s = known.get(id);
      return s ? s.matchers.map(matcherText).join(', ') + ' (' + (s.comment || 'no comment') + ')' : id;
    }).join('; ');
  }

  function matcherText(m) {
    return m.name + (m.isEqual ? (m.isRegex ? '=~' : '=') : (m.isRegex ? '!~' : '!=')) + JSON.stringify(m.value);
  }

  function renderRow(a) {
    const silenced = a.silenced_by && a.silenced_by.length > 0;
    const tr = NA.el('tr', 'alert-' + a.state + (silenced ? ' silenced' : ''));
    tr.dataset.nodeId = a.node_id;
    tr.dataset.rule = a.rule;
    const td = tr.appendChild(NA.el('td', 'id'));
    const link = td.appendChild(NA.el('a', 'node-link', a.node_id));
    link.href = '/node?id=' + encodeURIComponent(a.node_id);
    tr.appendChild(NA.el('td', '', a.rule));
    tr.appendChild(NA.el('td', '', a.severity || '–'));
    tr.appendChild(NA.el('td', 'state-' + a.state, a.state));
    const when = tr.appendChild(NA.el('td', 'time', NA.fmtRecent(since(a))));
    when.title = since(a);
    tr.appendChild(NA.el('td', 'summary', a.summary));
    const s = tr.appendChild(NA.el('td', 'silence'));
    if (silenced) {
      const b = s.appendChild(NA.el('span', 'silenced-badge', 'silenced'));
      b.title = silenceLabel(a.silenced_by);
    } else {
      s.textContent = '–';
    }
    const act = tr.appendChild(NA.el('td', 'actions'));
    if (view.changes && a.state !== 'resolved') {
      const button = act.appendChild(NA.el('button', 'silence-button', 'Silence'));
      button.type = 'button';
      button.addEventListener('click', () => NA.openSilenceForm(
        [{ name: 'node_id', value: a.node_id }, { name: 'rule', value: a.rule }], refresh));
    }
    return tr;
  }

  function render() {
    const rows = shownAlerts();
    document.getElementById('rows').replaceChildren(...rows.map(renderRow));
    document.getElementById('empty').hidden = rows.length > 0;
    document.getElementById('shown').textContent = rows.length === view.alerts.length
      ? view.alerts.length + ' alerts' : rows.length + ' of ' + view.alerts.length + ' alerts';
    const count = (f) => view.alerts.filter(f).length;
    document.getElementById('t-firing').textContent = count((a) => a.state === 'firing');
    document.getElementById('t-pending').textContent = count((a) => a.state === 'pending');
    document.getElementById('t-silenced').textContent =
      count((a) => a.state !== 'resolved' && a.silenced_by && a.silenced_by.length > 0);
    document.getElementById('t-resolved').textContent = count((a) => a.state === 'resolved');
    for (const th of document.querySelectorAll('#alerts th[data-key]')) {
      const active = view.sortKey === th.dataset.key;
      th.setAttribute('aria-sort', active ? (view.descending ? 'descending' : 'ascending') : 'none');
    }
    const rules = [...new Set(view.alerts.map((a) => a.rule))].sort();
    const select = document.getElementById('rule-filter');
    const have = [...select.options].slice(1).map((o) => o.value);
    if (have.join('\n') !== rules.join('\n')) {
      const keep = select.value;
      select.replaceChildren(NA.el('option', '', 'any'), ...rules.map((r) => {
        const o = NA.el('option', '', r);
        o.value = r;
        return o;
      }));
      select.options[0].value = '';
      select.value = rules.includes(keep) ? keep : '';
      view.rule = select.value;
    }
  }

  function renderSilences() {
    const inForce = view.silences.filter((s) => s.status && s.status.state !== 'expired');
    const table = document.getElementById('silences');
    const none = document.getElementById('silences-none');
    none.hidden = inForce.length > 0;
    none.textContent = 'No silence in force.';
    table.hidden = inForce.length === 0;
    table.tBodies[0].replaceChildren(...inForce.map((s) => {
      const tr = NA.el('tr', 'silence-' + s.status.state);
      tr.dataset.silenceId = s.id;
      tr.appendChild(NA.el('td', 'matchers', s.matchers.map(matcherText).join(', ')));
      tr.appendChild(NA.el('td', '', s.status.state));
      tr.appendChild(NA.el('td', 'time', NA.fmtTime(s.startsAt)));
      tr.appendChild(NA.el('td', 'time', NA.fmtTime(s.endsAt)));
      tr.appendChild(NA.el('td', '', s.createdBy));
      tr.appendChild(NA.el('td', 'summary', s.comment));
      const act = tr.appendChild(NA.el('td', 'actions'));
      if (view.changes) {
        const b = act.appendChild(NA.el('button', 'expire-button', 'Expire'));
        b.type = 'button';
        b.addEventListener('click', async () => {
          const r = await NA.sendChange('DELETE', '/api/v2/silence/' + encodeURIComponent(s.id));
          NA.showProblem(r.ok ? '' : 'Not expired: ' + NA.answerText(r));
          refresh();
        });
      }
      return tr;
    }));
  }

  const fetchAlerts = NA.latestOnly(() => NA.fetchJson('/api/alerts?limit=10000'));
  const fetchSilences = NA.latestOnly(() => NA.fetchJson('/api/v2/silences'));

  let timer = null;
  async function refresh() {
    clearTimeout(timer);
    const [a, s] = await Promise.all([fetchAlerts(), fetchSilences()]);
    if (s !== null && s.ok) view.silences = s.json;
    if (a !== null) {
      if (a.ok) {
        view.alerts = a.json.alerts || [];
        NA.showProblem('');
        document.getElementById('updated').textContent = 'updated ' + NA.fmtTime(new Date().toISOString());
        view.refreshes++;
      } else {
        NA.showProblem('The collector did not answer the alerts (' +
                       (a.status ? 'status ' + a.status : a.text) + '); retrying.');
      }
    }
    if (a !== null || s !== null) {
      render();
      renderSilences();
    }
    timer = setTimeout(refresh, REFRESH_MS);
  }

  async function init() {
    for (const th of document.querySelectorAll('#alerts th[data-key]')) {
      th.tabIndex = 0;
      const sortHere = () => {
        if (view.sortKey === th.dataset.key) view.descending = !view.descending;
        else { view.sortKey = th.dataset.key; view.descending = false; }
        render();
      };
      th.addEventListener('click', sortHere);
      th.addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); sortHere(); } });
    }
    const filter = document.getElementById('filter');
    filter.addEventListener('input', () => { view.filter = filter.value; render(); });
    const stateFilter = document.getElementById('state-filter');
    stateFilter.addEventListener('change', () => { view.state = stateFilter.value; render(); });
    const ruleFilter = document.getElementById('rule-filter');
    ruleFilter.addEventListener('change', () => { view.rule = ruleFilter.value; render(); });
    const params = new URLSearchParams(location.search);
    if (params.get('state')) { stateFilter.value = params.get('state'); view.state = stateFilter.value; }
    const access = await NA.fetchAccess();
    view.changes = !!(access && access.changes);
    NA.accessUser = access ? access.user : '';
    refresh();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
