'use strict';
// The operator's actions, shared by the alerts page and the node page: silencing (a small form,
// its matchers prefilled), expiring a silence and forgetting a node. Every change is sent with
// the X-Requested-By header, which the collector requires of a browser's changes (a page of
// another site cannot add it), and is shown only when the collector takes changes from this
// user (GET /api/access).

(function () {
  const REQUESTED_BY = 'node-collector-page';

  // {user, changes}: who the collector sees, and whether it takes changes; null when unknown.
  NA.fetchAccess = async function () {
    const r = await NA.fetchJson('/api/access');
    return r.ok ? r.json : null;
  };

  // A change: METHOD on PATH with a JSON BODY (or none). {ok, status, text}.
  NA.sendChange = async function (method, path, body) {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), NA.TIMEOUT_MS);
    const headers = { 'X-Requested-By': REQUESTED_BY };
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    try {
      const res = await fetch(NA.url(path), {
        method: method, headers: headers, credentials: 'same-origin', cache: 'no-store',
        signal: abort.signal, body: body === undefined ? undefined : JSON.stringify(body),
      });
      return { ok: res.ok, status: res.status, text: await res.text() };
    } catch (e) {
      return { ok: false, status: 0, text: e.name === 'AbortError' ? 'no answer in time' : String(e.message || e) };
    } finally {
      clearTimeout(timer);
    }
  };

  // A refusal's text as the collector gave it: a JSON string, {message}, or plain text.
  NA.answerText = function (r) {
    try {
      const j = JSON.parse(r.text);
      if (typeof j === 'string') return j;
      if (j && typeof j.message === 'string') return j.message;
    } catch (e) { /* plain text */ }
    return r.text.trim() || (r.status ? 'status ' + r.status : 'no answer');
  };

  // "2h", "30m", "1d", "90s", "1h30m": milliseconds, or NaN.
  NA.parseDuration = function (text) {
    const re = /(\d+(?:\.\d+)?)\s*(d|h|m|s)/gy;
    const unit = { d: 86400e3, h: 3600e3, m: 60e3, s: 1e3 };
    const t = String(text).trim();
    let total = 0, at = 0, m;
    while ((m = re.exec(t)) !== null) { total += parseFloat(m[1]) * unit[m[2]]; at = re.lastIndex; }
    return at === t.length && total > 0 ? total : NaN;
  };

  // The matchers a silence form shows, one per line: name="value" (equal, not a regular
  // expression: what a row or a node prefills).
  function matcherLines(matchers) {
    return matchers.map((m) => m.name + '=' + JSON.stringify(m.value)).join('\n');
  }

  // One line of the form back into a matcher: name=value, name!=value, name=~re, name!~re, the
  // value plain or in double quotes.
  NA.parseMatcher = function (line) {
    const m = /^\s*([a-zA-Z_][a-zA-Z0-9_]*)\s*(=~|!~|!=|=)\s*(.*?)\s*$/.exec(line);
    if (!m) return null;
    let value = m[3];
    if (value.startsWith('"')) {
      try { value = JSON.parse(value); } catch (e) { return null; }
      if (typeof value !== 'string') return null;
    }
    return { name: m[1], value: value, isRegex: m[2] === '=~' || m[2] === '!~',
             isEqual: m[2] === '=' || m[2] === '=~' };
  };

  // Opens the silence form (the page's #silence-form) with MATCHERS prefilled; DONE(id) runs
  // after a silence was made.
  NA.openSilenceForm = function (matchers, done) {
    const form = document.getElementById('silence-form');
    form.hidden = false;
    form.elements.matchers.value = matcherLines(matchers);
    form.elements.duration.value = form.elements.duration.value || '2h';
    form.elements.comment.value = '';
    form.querySelector('.form-problem').textContent = '';
    form.onsubmit = async (e) => {
      e.preventDefault();
      const problem = form.querySelector('.form-problem');
      const lines = form.elements.matchers.value.split('\n').filter((l) => l.trim() !== '');
      const parsed = lines.map(NA.parseMatcher);
      if (parsed.length === 0 || parsed.some((m) => m === null)) {
        problem.textContent = 'Each line must be name=value, name!=value, name=~regex or name!~regex.';
        return;
      }
      const ms = NA.parseDuration(form.elements.duration.value);
      if (!isFinite(ms)) { problem.textContent = 'The duration must be like 2h, 30m or 1d.'; return; }
      const now = Date.now();
      const r = await NA.sendChange('POST', '/api/v2/silences', {
        matchers: parsed, startsAt: new Date(now).toISOString(),
        endsAt: new Date(now + ms).toISOString(), createdBy: NA.accessUser || 'page',
        comment: form.elements.comment.value,
      });
      if (!r.ok) { problem.textContent = 'Not silenced: ' + NA.answerText(r); return; }
      form.hidden = true;
      if (done) done(JSON.parse(r.text).silenceID);
    };
    form.querySelector('.cancel').onclick = () => { form.hidden = true; };
    form.elements.comment.focus();
  };

  // Asks, naming the node, then forgets it; true when it is gone.
  NA.forgetNode = async function (nodeId, withHistory) {
    const question = 'Forget node "' + nodeId + '"? It leaves the fleet view, /metrics and the ' +
                     'alerts at once' + (withHistory ? ', and its stored history is deleted.' :
                     '; its history is kept until the retention removes it.') +
                     ' If it reports again, it comes back as a new node.';
    if (!window.confirm(question)) return { ok: false, cancelled: true };
    const r = await NA.sendChange('DELETE', '/api/nodes/' + encodeURIComponent(nodeId) +
                                            (withHistory ? '?history=delete' : ''));
    return { ok: r.status === 204, text: r.status === 204 ? '' : NA.answerText(r) };
  };
})();
