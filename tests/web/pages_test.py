"""The fleet page and the node page in headless Chromium, against the built collector behind
Basic auth, fed by real agents (anvil as their node) and a week of history in its store.

Covers: access and page headers, every node shown, worst first, sorting, filtering, a node that
stops reporting turning stale on the open page without a reload, a hostile node_id shown as text
(no script runs), the node page's charts drawn from raw reports and from roll-ups with fetch
errors marked, the charts' time labels (one line each, never overlapping, as fine as the span)
and legends (the latest values before any hover), a long fetch error and a disk the agent could
not measure, an unknown node's page, counts in the singular, the raw report, an answer for an
earlier window arriving late (dropped, not drawn), a node silenced from its page and shown
silenced on the alerts page while a webhook receiver gets nothing, the silence expired (the
held-back firing then arriving once), the node forgotten from its page, and no JavaScript error
in the console. The estimates on both pages: a disk's time to full (the history's filling disk,
its fitted line on the chart), height rates and a syncing node catching up (a node posting a
height that gains on the anvil nodes'), a height that went back (marked on the history's chart),
a host clock ahead (an agent under faketime), availability, and a stale node's lag and height
age frozen."""

import json
import os
import re
import shutil
import sys
import threading
import time
import urllib.parse

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import USER, Harness, fail, wait_for  # noqa: E402

HOSTILE = '<img src=x onerror="window.__pwned=1">"\'&rack'
HISTORY_NODE = "hist-node"
LIVE = ["rack-01", "rack-02", "rack-doomed", HOSTILE]
ERRORED = "rack-noderpc-down"
MISSING_DISK = "/no/such/disk"
LONG_ERROR = "rack-long-error"  # one report, posted by the test, after the fleet page's checks
SKEWED = "rack-skewed"      # an agent under faketime, its clock 7 s ahead
SYNCING = "rack-syncing"    # posted by the test: 1,200 blocks behind, gaining 120 a minute


def post_syncing(h, stop):
    """Posts a report a second for SYNCING: rack-01's latest as a template, its height 1,200
    blocks below rack-01's at first and gaining 2 a second on it (anvil's one a second)."""
    began = time.time()
    while not stop.is_set():
        status, _, body = h.http("/api/nodes/rack-01/latest")
        if status == 200:
            report = json.loads(body)
            head = int(report["height"])
            report["node_id"] = SYNCING
            report["height"] = str(max(0, head - 1200 + int(2 * (time.time() - began))))
            report["timestamp"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
            h.post_report(json.dumps(report).encode())
        stop.wait(1)


def row_cell(d, node_id, selector):
    return d.execute_script(
        "const r = Array.from(document.querySelectorAll('#rows tr')).find(r => r.dataset.nodeId === arguments[0]);"
        "const c = r && r.querySelector(arguments[1]); return c ? [c.className, c.textContent] : null",
        node_id, selector)


def check_fleet_estimates(h, d):
    """Each estimate in the fleet table, and the sorts by time to full and availability."""
    import re
    # The history's data disk fills by some 86 GiB a day: full in days, on its row.
    wait_for("the history node's disk forecast", lambda: (lambda c: c if c and re.match(r"full in \d+ d", c[1]) else None)(
        row_cell(d, HISTORY_NODE, "td.meter .full-in")))
    # Reported every minute of the week but the last hour: some 99 % over 7 d, 96 % over 24 h.
    avail = wait_for("the history node's availability", lambda: (lambda c: c if c and "%" in c[1] else None)(
        row_cell(d, HISTORY_NODE, "td.availability")))
    shares = [float(x.strip().rstrip("%")) for x in avail[1].split("·")]
    if not (94 < shares[0] < 97 and 98.5 < shares[1] < 100):
        fail("the history node's availability reads %r, want about 95.8 %% and 99.4 %%" % avail[1])
    # Silent for an hour: its lag and height age frozen at its last report, greyed.
    lag = row_cell(d, HISTORY_NODE, "td.lag")
    if "frozen" not in lag[0]:
        fail("the stale node's lag is not shown as frozen: %r" % (lag,))
    # A node gaining on the others: syncing, its rate and when it is caught up.
    movement = wait_for("the syncing node's movement", lambda: (lambda c: c if c and "caught up in about" in c[1] else None)(
        row_cell(d, SYNCING, "td.lag .movement")), seconds=120)
    if "syncing" not in movement[1] or "blocks/min" not in movement[1]:
        fail("the syncing node's lag cell reads %r" % movement[1])
    rate = wait_for("a live node's height rate", lambda: (lambda c: c if c and "blocks/min" in c[1] else None)(
        row_cell(d, "rack-01", "td.lag .movement")))
    for key in ("full_in", "availability"):
        if key == "full_in":
            d.execute_script("document.querySelector('#fleet .subsort[data-key=full_in]').click()")
        else:
            click_header(d, key)
        values = d.execute_script(
            "const get = {full_in: n => { const x = NA.soonestFull(n); return x ? x.full_in_seconds : 1e18; },"
            "availability: n => typeof n.availability_7d === 'number' ? n.availability_7d : 2}[arguments[0]];"
            "const by = new Map(fleetView.nodes.map(n => [n.node_id, get(n)]));"
            "return Array.from(document.querySelectorAll('#rows tr')).map(r => by.get(r.dataset.nodeId))", key)
        if values != sorted(values):
            fail("sorted by %s, the values read %r" % (key, values))


def check_node_estimates(h, d):
    """The history node's page: forecast, fitted line, the height that went back, availability;
    then the skewed agent's clock and the syncing node's catch-up."""
    from selenium.webdriver.common.by import By
    facts = lambda: d.execute_script(
        "return Array.from(document.querySelectorAll('#facts .fact')).map(f => f.textContent)")
    text = wait_for("the forecast among the facts", lambda: (lambda t: t if "full in " in t else None)(" | ".join(facts())))
    if "Available" not in text or "over 7 d" not in text:
        fail("the node page lacks availability: %r" % text)
    if "as of the last report" not in text:
        fail("the stale node's figures are not marked as of its last report: %r" % text)
    trends = int(d.execute_script("return document.getElementById('chart-disks').dataset.trends || '0'"))
    if trends < 1:
        fail("no fitted line on the disk chart")
    legend = d.execute_script("return Array.from(document.querySelectorAll('#chart-disks .u-legend .u-label')).map(e => e.textContent)")
    if "/data trend" not in legend:
        fail("the disk chart's legend lacks the fitted line: %r" % legend)
    drops = int(d.execute_script("return document.getElementById('chart-height').dataset.drops || '0'"))
    if drops < 1:
        fail("the history's height that went back is not marked on the height chart")

    d.get(h.base(credentials=True) + "/node?id=" + SKEWED)
    clock = wait_for("the skewed host's clock", lambda: (lambda t: t if "Host clock" in t and "ahead of" in t else None)(
        " | ".join(facts())))
    if "+7" not in clock and "+6.9" not in clock:
        fail("the skewed agent's clock reads %r, want some 7 s ahead" % clock)
    d.get(h.base(credentials=True) + "/node?id=" + SYNCING)
    wait_for("the syncing node's catch-up", lambda: "caught up in about" in " | ".join(facts()))



def check_access(h):
    asset = None
    status, headers, body = h.http("/", authorized=False)
    if status != 401 or "Basic" not in headers.get("WWW-Authenticate", ""):
        fail("/ without credentials answered %d, want 401 with a Basic challenge" % status)
    status, headers, body = h.http("/")
    if status != 200 or not headers.get("Content-Type", "").startswith("text/html"):
        fail("/ answered %d %s" % (status, headers.get("Content-Type")))
    csp = headers.get("Content-Security-Policy", "")
    for want in ("default-src 'self'", "script-src 'self'", "object-src 'none'", "frame-ancestors 'none'"):
        if want not in csp:
            fail("the page's Content-Security-Policy lacks %r: %r" % (want, csp))
    if "unsafe-inline" in csp or "unsafe-eval" in csp:
        fail("the page's policy allows inline script: %r" % csp)
    if headers.get("X-Content-Type-Options") != "nosniff":
        fail("the page lacks X-Content-Type-Options: nosniff")
    text = body.decode()
    if "<script>" in text or " on" + "load=" in text:
        fail("the page carries inline script")
    for marker in ('src="/assets/', 'rel="stylesheet" href="/assets/'):
        at = text.find(marker)
        if at < 0:
            fail("the page names no versioned asset (%s)" % marker)
        asset = text[at + len(marker) - len("/assets/"):].split('"')[0]
        status, headers, _ = h.http(asset, authorized=False)
        if status != 401:
            fail("%s without credentials answered %d, want 401" % (asset, status))
        status, headers, _ = h.http(asset)
        ctype = headers.get("Content-Type", "")
        want = "text/javascript" if asset.endswith(".js") else "text/css"
        if status != 200 or not ctype.startswith(want):
            fail("%s answered %d %s, want 200 %s" % (asset, status, ctype, want))
        if "immutable" not in headers.get("Cache-Control", "") or headers.get("X-Content-Type-Options") != "nosniff":
            fail("%s lacks its long cache or nosniff: %s" % (asset, dict(headers)))
    status, _, _ = h.http("/api/nodes/%s/latest" % HISTORY_NODE, authorized=False)
    if status != 401:
        fail("the latest report without credentials answered %d" % status)
    status, _, _ = h.http("/", method="POST")
    if status != 405:
        fail("POST / answered %d, want 405" % status)
    status, _, _ = h.http("/assets/0000000000000000/fleet.js")
    if status != 404:
        fail("an asset of another version answered %d, want 404" % status)
    status, _, _ = h.http("/api/nodes/no-such-node/latest")
    if status != 404:
        fail("the latest report of an unknown node answered %d, want 404" % status)


def shown_ids(d):
    return d.execute_script(
        "return Array.from(document.querySelectorAll('#rows tr')).map(r => r.dataset.nodeId)")


def click_header(d, key):
    d.execute_script("document.querySelector('#fleet th[data-key=\"%s\"]').click()" % key)


def set_filter(d, text):
    from selenium.webdriver.common.by import By
    box = d.find_element(By.ID, "filter")
    box.clear()
    if text:
        box.send_keys(text)
    else:  # clear() sends no input event
        d.execute_script("const f = document.getElementById('filter'); f.value = '';"
                         "f.dispatchEvent(new Event('input'))")


def row_state(d, node_id):
    return d.execute_script(
        "const r = Array.from(document.querySelectorAll('#rows tr')).find(r => r.dataset.nodeId === arguments[0]);"
        "return r ? [r.className, r.querySelector('td.state').textContent] : null", node_id)


def check_fleet_page(h, d):
    all_ids = set(LIVE + [ERRORED, HISTORY_NODE, SKEWED, SYNCING])
    d.get(h.base(credentials=True) + "/")
    wait_for("every node in the fleet table", lambda: all_ids <= set(shown_ids(d)))
    if len(shown_ids(d)) != len(all_ids):
        fail("the table shows %r, want exactly %r" % (shown_ids(d), sorted(all_ids)))

    # The hostile node_id is shown as its text, and nothing of it runs.
    if d.execute_script("return window.__pwned") is not None:
        fail("script from a node_id ran in the page")
    if d.execute_script("return document.querySelectorAll('#rows img').length") != 0:
        fail("a node_id became markup in the table")
    links = d.execute_script("return Array.from(document.querySelectorAll('#rows a.node-link')).map(a => a.textContent)")
    if HOSTILE not in links:
        fail("the hostile node_id is not shown as text: %r" % links)

    # States and totals: the history node reported an hour ago; the agent whose node is down
    # reports fetch errors.
    wait_for("the fetch-error node marked", lambda: "fetch error" in row_state(d, ERRORED)[1])
    cls, label = row_state(d, HISTORY_NODE)
    if "row-stale" not in cls or "stale" not in label:
        fail("the node silent for an hour shows %r %r, want stale" % (cls, label))
    # (Waited for, not read once: on a loaded machine an agent's cycle may run late for a moment.)
    totals = wait_for("the totals line: 8 nodes, 1 stale, 1 fetch error", lambda: d.execute_script(
        "const t = id => document.getElementById(id).textContent;"
        "return [t('t-nodes'), t('t-stale'), t('t-fetch-error'), t('t-alerts')]")[:3] == ["8", "1", "1"]
        and d.execute_script("return document.getElementById('t-alerts').textContent"))
    if not (totals == "n/a" or totals.isdigit()):
        fail("firing alerts read %r, want a number or n/a" % totals)

    # Worst first by default: state ranks never rise down the table.
    ranks = d.execute_script(
        "return Array.from(document.querySelectorAll('#rows tr')).map(r => NA.stateOf(r.className.slice(4)).rank)")
    if ranks != sorted(ranks, reverse=True) or ranks[0] != 3:
        fail("the default order is not worst first: ranks %r" % ranks)

    # Sorting by any column: node id both ways, then CPU by the figures the page holds.
    click_header(d, "node_id")
    ids = shown_ids(d)
    if ids != sorted(ids, key=lambda s: s.encode()):
        fail("sorted by node id ascending, the table reads %r" % ids)
    click_header(d, "node_id")
    ids = shown_ids(d)
    if ids != sorted(ids, key=lambda s: s.encode(), reverse=True):
        fail("sorted by node id descending, the table reads %r" % ids)
    if d.execute_script("return document.querySelector('#fleet th[data-key=node_id]').getAttribute('aria-sort')") != "descending":
        fail("the sorted column is not marked")
    for key, field in (("cpu", "cpu_usage"), ("memory", "memory_usage"), ("height", "height_number")):
        click_header(d, key)
        values = d.execute_script(
            "const by = new Map(fleetView.nodes.map(n => [n.node_id, n[arguments[0]] ?? -1]));"
            "return Array.from(document.querySelectorAll('#rows tr')).map(r => by.get(r.dataset.nodeId))", field)
        if values != sorted(values):
            fail("sorted by %s, the values read %r" % (key, values))

    # Filtering by text: node ids, state labels.
    set_filter(d, "RACK-0")
    wait_for("the filter on node ids", lambda: sorted(shown_ids(d)) == ["rack-01", "rack-02"])
    set_filter(d, "fetch error")
    wait_for("the filter on the state", lambda: shown_ids(d) == [ERRORED])
    check_counts(d, "the fleet page filtered to one node")
    set_filter(d, "no such thing")
    wait_for("the empty-filter line", lambda: d.execute_script("return !document.getElementById('empty').hidden"))
    set_filter(d, "")
    wait_for("the filter cleared", lambda: len(shown_ids(d)) == len(all_ids))

    # A node that stops reporting turns stale on the open page, without a reload.
    d.execute_script("window.__sameDocument = 42")
    refreshes = d.execute_script("return fleetView.refreshes")
    wait_for("rack-doomed current before its agent stops",
             lambda: "row-stale" not in row_state(d, "rack-doomed")[0])
    h.stop("agent/rack-doomed")
    wait_for("rack-doomed turning stale on the open page",
             lambda: "row-stale" in row_state(d, "rack-doomed")[0], seconds=40)
    if d.execute_script("return window.__sameDocument") != 42:
        fail("the page was reloaded")
    if d.execute_script("return fleetView.refreshes") <= refreshes:
        fail("the page did not refresh itself")
    # The sort chosen before stays.
    if d.execute_script("return fleetView.sortKey") != "height":
        fail("a refresh lost the chosen sort")
    check_fleet_estimates(h, d)
    click_header(d, "state")
    click_header(d, "state")  # descending: the worst on top, for the screenshot
    time.sleep(0.5)
    h.screenshot("fleet-page.png", whole=True)


def canvas_ink(d, chart):
    """How many pixels the chart's canvas has drawn on, and its point count."""
    return d.execute_script(
        "const f = document.getElementById(arguments[0]); const c = f.querySelector('canvas');"
        "if (!c) return [0, Number(f.dataset.points || 0)];"
        "const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data; let n = 0;"
        "for (let i = 3; i < data.length; i += 4) if (data[i] > 0) n++;"
        "return [n, Number(f.dataset.points || 0)]", chart)


def check_time_axis(d, chart, label_form):
    """The chart's x-axis labels: one line each in LABEL_FORM (a regular expression), neither
    repeated nor overlapping their neighbours, as uPlot placed them."""
    ticks = d.execute_script(
        "const u = nodeView.charts[arguments[0]]; const a = u.axes[0];"
        "const c = document.createElement('canvas').getContext('2d'); c.font = a.font[0];"
        "return (a._values || []).map((v, i) => v === null ? null : [String(v), u.valToPos(a._splits[i], 'x'),"
        " Math.max(...String(v).split('\\n').map(l => c.measureText(l).width))]).filter(t => t)", chart)
    if len(ticks) < 2:
        fail("%s has %d time labels: %r" % (chart, len(ticks), ticks))
    labels = [t[0] for t in ticks]
    for label in labels:
        if not re.fullmatch(label_form, label):
            fail("%s labels its time axis %r, want each of the form %s" % (chart, labels, label_form))
    for (a, xa, wa), (b, xb, wb) in zip(ticks, ticks[1:]):
        if a == b or xb - xa < (wa + wb) / 2 + 6:
            fail("%s's time labels %r at %.0f and %r at %.0f overlap or repeat (%r)" % (chart, a, xa, b, xb, labels))


def legend_values(d, chart):
    return d.execute_script(
        "return Array.from(document.querySelectorAll('#' + arguments[0] + ' .u-legend .u-series'))"
        ".map(s => [s.querySelector('.u-label').textContent, s.querySelector('.u-value').textContent])", chart)


def check_legends(d):
    """Before any hover each legend shows the latest time and figures, not placeholders."""
    for chart in ("chart-cpu", "chart-memory", "chart-disks", "chart-height"):
        values = legend_values(d, chart)
        if not values or any(v in ("", "--", "–") for _, v in values[:2]):
            fail("%s's legend reads %r before any hover, want the latest values" % (chart, values))
        if not re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", values[0][1]):
            fail("%s's legend time reads %r" % (chart, values[0][1]))
    latest = d.execute_script("const u = nodeView.charts['chart-cpu']; const c = u.data[1];"
                              "for (let i = c.length - 1; i >= 0; i--) if (c[i] !== null) return c[i].toFixed(1);")
    if legend_values(d, "chart-cpu")[1][1] != latest:
        fail("the CPU legend reads %r, want the latest point's %r" % (legend_values(d, "chart-cpu"), latest))


SINGULAR_PLURAL = re.compile(r"(?<![\d.,])1 (nodes|points|reports|alerts|blocks|paths)\b")


def check_counts(d, where):
    text = d.execute_script("return document.body.innerText")
    found = SINGULAR_PLURAL.search(text)
    if found:
        fail("%s reads %r: a count of one in the plural" % (where, found.group(0)))


def fact_card(d, label):
    return d.execute_script(
        "const f = Array.from(document.querySelectorAll('#facts .fact')).find(f => f.querySelector('.label').textContent === arguments[0]);"
        "if (!f) return null; const v = f.querySelector('.value');"
        "return {value: v.textContent, extra: (f.querySelector('.extra') || {}).textContent || '',"
        " size: parseFloat(getComputedStyle(v).fontSize), overflows: v.scrollWidth > v.clientWidth + 1,"
        " cardWidth: f.getBoundingClientRect().width}", label)


def check_problem_cards(h, d):
    """A long fetch error in the Height card once, at the body's size and wrapped; a disk the
    agent could not measure says so; the node of a single report counts one point."""
    from selenium.webdriver.common.by import By
    status, _, sent = h.http("/api/nodes/rack-01/latest")
    report = json.loads(sent)
    report["node_id"] = LONG_ERROR
    error = "fetch error: " + " ".join(["the node's RPC endpoint refused the connection"] * 40)
    report["height"] = error
    status, _, answer = h.http("/api/report", method="POST", body=json.dumps(report).encode())
    if status != 200:
        fail("posting the long-error report answered %d %r" % (status, answer))
    d.get(h.base(credentials=True) + "/node?id=" + LONG_ERROR)
    card = wait_for("the long error's Height card", lambda: fact_card(d, "Height"))
    if card["value"] != error:
        fail("the Height card reads %r, want the error text" % card["value"][:200])
    shown = d.execute_script("return document.getElementById('facts').innerText")
    if shown.count(error[:60]) != 1:
        fail("the fetch error appears %d times among the figures, want once" % shown.count(error[:60]))
    if card["size"] > 14 or card["overflows"]:
        fail("the fetch error is set at %.0f px%s, want the body's size, wrapped" %
             (card["size"], " and overflows its card" if card["overflows"] else ""))
    wait_for("one report's resolution line", lambda: "every report" in d.find_element(By.ID, "resolution").text)
    if d.find_element(By.ID, "resolution").text != "every report, 1 point":
        fail("one report's history reads %r" % d.find_element(By.ID, "resolution").text)
    check_counts(d, "the page of a node with one report")

    d.get(h.base(credentials=True) + "/node?id=" + ERRORED)
    disk = wait_for("the unmeasured disk's card", lambda: fact_card(d, "Disk " + MISSING_DISK))
    if "not measured" not in disk["value"] or "could not" not in disk["extra"] or "0 B" in disk["value"] + disk["extra"]:
        fail("the disk the agent could not measure reads %r" % disk)
    if "%" not in fact_card(d, "Disk /")["value"]:
        fail("the measured disk beside it reads %r" % fact_card(d, "Disk /"))
    time.sleep(0.5)
    h.screenshot("node-page-problems.png", whole=True)

    d.get(h.base(credentials=True) + "/node?id=no-such-node")
    wait_for("the unknown node's problem line", lambda: d.find_element(By.ID, "problem").is_displayed())
    updated = wait_for("the unknown node's header", lambda: (lambda t: t if "loading" not in t else None)(
        d.find_element(By.ID, "updated").text))
    if "no such node" not in updated:
        fail("the unknown node's header reads %r" % updated)
    # Its 404s are the answers wanted; the browser logs each as an error.
    d.get("about:blank")
    h.drain_console()
    h.console = [e for e in h.console if not ("/api/nodes/no-such-node" in e.get("message", "") and "404" in e["message"])]


def check_node_page(h, d):
    from selenium.webdriver.common.by import By
    d.get(h.base(credentials=True) + "/")
    wait_for("the fleet table", lambda: HISTORY_NODE in shown_ids(d))
    d.execute_script(
        "Array.from(document.querySelectorAll('#rows a.node-link')).find(a => a.textContent === arguments[0]).click()",
        HISTORY_NODE)
    wait_for("the node page", lambda: d.execute_script("return location.pathname") == "/node")
    wait_for("the node's figures", lambda: d.find_element(By.ID, "node-id").text == HISTORY_NODE and
             d.find_elements(By.CSS_SELECTOR, "#facts .fact"))
    d.find_element(By.CSS_SELECTOR, "button[data-window='7d']").click()
    wait_for("the week drawn from roll-ups", lambda: "roll-ups" in d.find_element(By.ID, "resolution").text)
    for chart in ("chart-cpu", "chart-memory", "chart-disks", "chart-height"):
        ink, points = wait_for("%s drawn" % chart, lambda: (lambda r: r if r[0] > 500 and r[1] > 100 else None)(canvas_ink(d, chart)))
    check_time_axis(d, "chart-cpu", r"\d\d-\d\d( \d\d:\d\d)?")
    check_time_axis(d, "chart-height", r"\d\d-\d\d( \d\d:\d\d)?")
    check_legends(d)
    check_counts(d, "the node page over a week")
    errors = int(d.execute_script("return document.getElementById('chart-height').dataset.errors || '0'"))
    if errors < 1:
        fail("the week's fetch errors are not marked on the height chart")
    legend = d.execute_script("return Array.from(document.querySelectorAll('#chart-disks .u-legend .u-label')).map(e => e.textContent)")
    if "/" not in legend or "/data" not in legend:
        fail("the disk chart lacks a series per path: %r" % legend)
    raw = wait_for("the latest report", lambda: (lambda t: t if t.startswith('{"node_id":"hist-node"') else None)(
        d.find_element(By.ID, "raw").text))
    status, _, sent = h.http("/api/nodes/%s/latest" % HISTORY_NODE)
    if status != 200 or raw != sent.decode():
        fail("the latest report is not shown as sent: %r, stored %r" % (raw, sent))
    d.find_element(By.ID, "raw-format").click()
    wait_for("the formatted report", lambda: '\n  "node_id": "hist-node"' in d.find_element(By.ID, "raw").text)
    alerts = wait_for("the alerts section", lambda: d.execute_script(
        "const n = document.getElementById('alerts-none'); const t = document.getElementById('alerts');"
        "return (!n.hidden && n.textContent !== 'loading…') || !t.hidden"))
    time.sleep(0.5)
    h.screenshot("node-page.png", whole=True)
    check_node_estimates(h, d)

    # A live node over the last hour: every report, fresh from the agent.
    d.get(h.base(credentials=True) + "/node?id=rack-01&window=1h")
    wait_for("rack-01's hour drawn from raw reports",
             lambda: "every report" in d.find_element(By.ID, "resolution").text and canvas_ink(d, "chart-height")[1] > 2)
    ink, _ = wait_for("rack-01's height chart", lambda: (lambda r: r if r[0] > 200 else None)(canvas_ink(d, "chart-height")))
    check_time_axis(d, "chart-cpu", r"\d\d:\d\d(:\d\d)?")
    d.get(h.base(credentials=True) + "/node?id=%s&window=24h" % HISTORY_NODE)
    wait_for("the history node's day drawn", lambda: "roll-ups" in d.find_element(By.ID, "resolution").text
             and canvas_ink(d, "chart-cpu")[1] > 100)
    check_time_axis(d, "chart-cpu", r"\d\d:\d\d")

    # The hostile node's page: its id and report shown as text, nothing runs.
    d.get(h.base(credentials=True) + "/node?id=" + urllib.parse.quote(HOSTILE, safe=""))
    wait_for("the hostile node's raw report", lambda: "onerror" in d.find_element(By.ID, "raw").text)
    if d.find_element(By.ID, "node-id").text != HOSTILE:
        fail("the node page's title is not the node_id as text")
    if d.execute_script("return window.__pwned") is not None or d.find_elements(By.CSS_SELECTOR, "main img, header img"):
        fail("the hostile node_id became markup on the node page")


# Injected before the page's own scripts: the answer to a history request for at most an hour
# is held until the test lets it go, so that it arrives after an answer asked for later.
HOLD_SHORT_WINDOWS = """
(() => {
  const real = window.fetch.bind(window);
  window.__held = 0;
  window.__delivered = 0;
  window.fetch = async (input, init) => {
    const url = new URL(String(input), location.href);
    const span = Number(url.searchParams.get('to')) - Number(url.searchParams.get('from'));
    const answer = await real(input, init);
    if (url.pathname.endsWith('/reports') && span <= 3601) {
      window.__held++;
      while (!window.__release) await new Promise((r) => setTimeout(r, 50));
      window.__delivered++;
    }
    return answer;
  };
})();
"""


def check_late_answer(h, d):
    """The hour asked for on opening answers after the week asked for next: the week stays."""
    from selenium.webdriver.common.by import By
    script = d.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": HOLD_SHORT_WINDOWS})
    try:
        d.get(h.base(credentials=True) + "/node?id=%s&window=1h" % HISTORY_NODE)
        wait_for("the hour's history asked for", lambda: d.execute_script("return window.__held") == 1)
        d.find_element(By.CSS_SELECTOR, "button[data-window='7d']").click()
        wait_for("the week drawn from roll-ups", lambda: "roll-ups" in d.find_element(By.ID, "resolution").text)
        drawn = d.execute_script("return window.nodeView.drawn")
        d.execute_script("window.__release = true")
        wait_for("the hour's late answer delivered", lambda: d.execute_script("return window.__delivered") == 1)
        time.sleep(0.5)  # time to draw, had it been taken
        shown = d.find_element(By.ID, "resolution").text
        if "roll-ups" not in shown or d.execute_script("return window.nodeView.drawn") != drawn:
            fail("a late answer for the hour redrew the week's charts: %r" % shown)
        errors = int(d.execute_script("return document.getElementById('chart-height').dataset.errors || '0'"))
        if errors < 1:
            fail("after a late answer the week's fetch errors are not marked on the height chart")
    finally:
        d.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument", {"identifier": script["identifier"]})


MAINTAINED = "maint-01"
RULES = "stale for = 0s\nevaluation interval = 500ms\nheight_stalled enabled = no\n"


def hook_states(h, node_id):
    """The states of NODE_ID's stale alert as the webhook received them, in order."""
    return [n.get("state") for n in list(h.hook.received)
            if n.get("node_id") == node_id and n.get("rule") == "stale"]


def alert_of(h, node_id):
    status, _, body = h.http("/api/alerts?node_id=" + urllib.parse.quote(node_id, safe=""))
    if status != 200:
        return None
    open_ = [a for a in json.loads(body)["alerts"] if a["rule"] == "stale" and a["state"] != "resolved"]
    return open_[0] if open_ else None


def check_operations(h, d):
    """Silences a node from its page, sees its alert silenced on the alerts page while the
    webhook receives nothing, expires the silence (the held-back firing then arrives once), and
    forgets the node from its page (its alert resolves)."""
    from selenium.webdriver.common.by import By
    status, _, sent = h.http("/api/nodes/rack-01/latest")
    report = json.loads(sent)
    report["node_id"] = MAINTAINED
    status, _, body = h.http("/api/report", method="POST", body=json.dumps(report).encode(),
                             headers={"Content-Type": "application/json"})
    if status != 200:
        fail("reporting %s answered %d %r" % (MAINTAINED, status, body))

    d.get(h.base(credentials=True) + "/node?id=" + MAINTAINED)
    wait_for("the node page's actions", lambda: d.find_element(By.ID, "node-actions").is_displayed())
    d.find_element(By.ID, "silence-node").click()
    form = wait_for("the silence form", lambda: (lambda f: f if f.is_displayed() else None)(
        d.find_element(By.ID, "silence-form")))
    prefilled = form.find_element(By.NAME, "matchers").get_attribute("value")
    if prefilled != 'node_id="%s"' % MAINTAINED:
        fail("the silence form is not prefilled with the node: %r" % prefilled)
    form.find_element(By.NAME, "comment").send_keys("client upgrade")
    form.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
    wait_for("the silence made", lambda: not d.find_element(By.ID, "silence-form").is_displayed())
    alert = wait_for("%s's stale alert firing, silenced" % MAINTAINED,
                     lambda: (lambda a: a if a and a["state"] == "firing" and a["silenced_by"] else None)(
                         alert_of(h, MAINTAINED)), seconds=40)

    d.get(h.base(credentials=True) + "/")
    wait_for("the fleet's link to the alerts page",
             lambda: d.find_element(By.ID, "alerts-link").get_attribute("href").endswith("/alerts"))
    d.get(h.base(credentials=True) + "/alerts")
    row = "#rows tr[data-node-id='%s'][data-rule='stale']" % MAINTAINED
    wait_for("the alert shown silenced", lambda: d.find_elements(By.CSS_SELECTOR, row + ".silenced .silenced-badge"))
    listed = wait_for("the silence listed", lambda: d.find_elements(
        By.CSS_SELECTOR, "#silences tr[data-silence-id='%s']" % alert["silenced_by"][0]))
    if "client upgrade" not in listed[0].text:
        fail("the silences in force do not show the comment: %r" % listed[0].text)
    d.find_element(By.ID, "filter").send_keys(MAINTAINED)
    wait_for("the filter applied", lambda: len(d.find_elements(By.CSS_SELECTOR, "#rows tr")) == 1)
    d.execute_script("const f = document.getElementById('filter'); f.value = '';"
                     "f.dispatchEvent(new Event('input'))")
    wait_for("the filter cleared", lambda: len(d.find_elements(By.CSS_SELECTOR, "#rows tr")) > 1)
    time.sleep(1)
    h.screenshot("alerts-page.png", whole=True)
    if hook_states(h, MAINTAINED):
        fail("the webhook received %r while the node was silenced" % hook_states(h, MAINTAINED))

    d.find_element(By.CSS_SELECTOR, "#silences tr[data-silence-id='%s'] .expire-button" % alert["silenced_by"][0]).click()
    wait_for("the silence expired", lambda: not d.find_elements(By.CSS_SELECTOR, "#silences tr[data-silence-id]"))
    wait_for("the held firing delivered", lambda: hook_states(h, MAINTAINED) == ["firing"], seconds=20)
    wait_for("the alert no longer silenced", lambda: d.find_elements(By.CSS_SELECTOR, row) and
             not d.find_elements(By.CSS_SELECTOR, row + ".silenced"))

    d.get(h.base(credentials=True) + "/node?id=" + MAINTAINED)
    wait_for("the node page's actions", lambda: d.find_element(By.ID, "node-actions").is_displayed())
    d.find_element(By.ID, "forget-node").click()
    confirm = wait_for("the confirmation", lambda: d.switch_to.alert)
    if MAINTAINED not in confirm.text:
        fail("the confirmation does not name the node: %r" % confirm.text)
    confirm.accept()
    wait_for("back on the fleet page", lambda: d.execute_script("return location.pathname") == "/")
    wait_for("the node gone from the fleet", lambda: MAINTAINED not in shown_ids(d) and len(shown_ids(d)) > 0)
    wait_for("its alert resolved and delivered", lambda: hook_states(h, MAINTAINED) == ["firing", "resolved"],
             seconds=20)
    status, _, _ = h.http("/api/nodes/" + MAINTAINED)
    if status != 404:
        fail("the forgotten node still answers %d" % status)
    if "Change by \"%s\"" % USER not in h.log("collector"):
        fail("the changes are not logged with their user: " + h.log("collector"))


def main():
    h = Harness("pages")
    try:
        db = os.path.join(h.work, "collector.db")
        h.seed(db, "history", HISTORY_NODE, 7)
        rpc = h.start_anvil()
        # 1,500 blocks at once, so that a node posted 1,200 behind has a height of its own.
        import urllib.request
        urllib.request.urlopen(urllib.request.Request(
            rpc, data=b'{"jsonrpc":"2.0","id":1,"method":"anvil_mine","params":["0x5dc"]}',
            headers={"Content-Type": "application/json"}), timeout=60).read()
        rules = os.path.join(h.work, "rules")
        with open(rules, "w") as f:
            f.write(RULES)
        hook = h.start_hook()
        h.start_collector(db, stale_after="6s", extra=("-alert-rules", rules, "-webhook", hook))
        echo = h.start_echo()
        for tag in LIVE:
            h.start_agent(tag, rpc, echo)
        h.start_agent(ERRORED, "http://127.0.0.1:%d" % h.port + "/no-node", echo, disks="/," + MISSING_DISK)
        if not shutil.which("faketime"):
            from harness import skip
            skip("faketime is not installed (scripts/setup.sh)")
        h.start_agent(SKEWED, rpc, echo, under=("faketime", "-f", "+7s"))
        stop_posting = threading.Event()
        threading.Thread(target=post_syncing, args=(h, stop_posting), daemon=True).start()
        check_access(h)
        d = h.browser()
        check_fleet_page(h, d)
        check_node_page(h, d)
        check_problem_cards(h, d)
        check_late_answer(h, d)
        check_operations(h, d)
        errors = h.console_errors()
        if errors:
            fail("the pages logged errors: %r" % errors)
        print("PASS: fleet, node and alerts pages", flush=True)
    finally:
        if "stop_posting" in locals():
            stop_posting.set()
        h.close()


if __name__ == "__main__":
    main()
