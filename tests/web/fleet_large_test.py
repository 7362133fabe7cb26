"""The fleet page over a large seeded fleet (COUNT nodes, the first argument: 10,000 and
100,000 in ctest) in headless Chromium: the table shows a page of rows asked of GET /api/fleet,
the pager walks the rest, sorting and filtering work over every node, a refresh comes in place,
and no answer the page asks for exceeds 150 KB (counted by the browser's resource timing). The
page prints how long its first rows, a sort, a filter and a refresh took (figures only: no
timing is asserted)."""

import json
import os
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Harness, fail, wait_for  # noqa: E402

MAX_ANSWER_BYTES = 150 * 1024


def rows(d):
    return d.execute_script(
        "return Array.from(document.querySelectorAll('#rows tr')).map(r => r.dataset.nodeId)")


def fleet_answers(d):
    """Body bytes of every /api/fleet answer the page received so far, oldest first."""
    return d.execute_script(
        "return performance.getEntriesByType('resource').filter(e => e.name.includes('/api/fleet?'))"
        ".map(e => e.encodedBodySize)")


def timed_change(d, what, script):
    """Runs SCRIPT and waits for the page to draw the answer; the change's time end to end."""
    d.execute_script("delete fleetView.timings['last%sMs']" % what)
    d.execute_script(script)
    return wait_for("the rows after a %s change" % what.lower(), lambda: d.execute_script(
        "return fleetView.timings['last%sMs']" % what), seconds=30)


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    pages = (count + 99) // 100
    h = Harness("fleet%d" % count)
    try:
        db = os.path.join(h.work, "collector.db")
        began = time.monotonic()
        h.seed(db, "fleet", count)
        print("seeded %d nodes in %.1f s" % (count, time.monotonic() - began), flush=True)
        # Long enough that the seeded states hold during the run: the nodes silent for an hour
        # are stale, the rest current.
        began = time.monotonic()
        h.start_collector(db, stale_after="30m")
        wait_for("the collector serving the seeded fleet", lambda: json.loads(
            h.http("/api/fleet?limit=1")[2])["totals"]["nodes"] == count, seconds=120)
        print("collector loaded them in %.1f s" % (time.monotonic() - began), flush=True)
        d = h.browser()
        d.get(h.base(credentials=True) + "/")
        wait_for("the first page of rows", lambda: len(rows(d)) == 100, seconds=60)
        first_ms = d.execute_script("return fleetView.timings.firstRenderMs")
        shown = d.find_element("id", "shown").text
        if shown != "%d nodes" % count:
            fail("the count line reads %r" % shown)
        if d.find_element("id", "page").text != "page 1 of %d" % pages:
            fail("the pager reads %r" % d.find_element("id", "page").text)
        if d.find_element("id", "t-nodes").text != "{:,}".format(count):
            fail("the totals read %r nodes" % d.find_element("id", "t-nodes").text)
        top = d.execute_script("return document.querySelector('#rows tr').className")
        if "row-stale" not in top:
            fail("worst first, the top row is %r, want a stale node" % top)

        # The next page holds the next hundred of the same order.
        want = [n["node_id"] for n in json.loads(
            h.http("/api/fleet?sort=worst&offset=100&limit=100")[2])["nodes"]]
        page_ms = timed_change(d, "Page", "document.getElementById('next').click()")
        if rows(d) != want:
            fail("the second page shows %r, want %r" % (rows(d)[:3], want[:3]))
        if d.find_element("id", "page").text != "page 2 of %d" % pages:
            fail("the pager reads %r" % d.find_element("id", "page").text)

        # A sort orders every node, not the page shown, and returns to the first page.
        sort_ms = timed_change(
            d, "Sort", "document.querySelector('#fleet th[data-key=\"cpu\"]').click()")
        if d.find_element("id", "page").text != "page 1 of %d" % pages:
            fail("a sort did not return to the first page")
        cpu, walked = [], []
        for offset in range(0, count, 1000):
            answer = json.loads(h.http("/api/fleet?sort=cpu&offset=%d&limit=1000" % offset)[2])
            cpu += [n["cpu_usage"] for n in answer["nodes"]]
            walked += [n["node_id"] for n in answer["nodes"]]
        if len(cpu) != count or cpu != sorted(cpu) or len(set(walked)) != count:
            fail("sorting %d nodes by CPU did not order them" % count)
        if rows(d) != walked[:100]:
            fail("sorted by CPU, the page shows %r, want %r" % (rows(d)[:3], walked[:3]))

        filter_ms = timed_change(
            d, "Filter", "const f = document.getElementById('filter'); f.value = 'us-east-0012';"
            "f.dispatchEvent(new Event('input'))")
        # us-east-00121, -00124, -00127
        wait_for("the filter over every node",
                 lambda: d.find_element("id", "shown").text == "3 of %d nodes" % count)
        state_ms = timed_change(
            d, "Filter", "const s = document.getElementById('state'); s.value = 'stale';"
            "s.dispatchEvent(new Event('change'))")
        wait_for("the state and the filter together", lambda: rows(d) == [])  # none is n % 50 == 0
        d.execute_script("const f = document.getElementById('filter'); f.value = '';"
                         "f.dispatchEvent(new Event('input'))")
        stale = (count + 49) // 50
        wait_for("the stale nodes alone",
                 lambda: d.find_element("id", "shown").text == "%d of %d nodes" % (stale, count))

        refreshes = d.execute_script("return fleetView.refreshes")
        wait_for("a refresh", lambda: d.execute_script("return fleetView.refreshes") > refreshes,
                 seconds=30)
        refresh = d.execute_script(
            "return [fleetView.timings.lastFetchMs, fleetView.timings.lastRenderMs]")
        sizes = fleet_answers(d)
        if not sizes or max(sizes) > MAX_ANSWER_BYTES or min(sizes) <= 0:
            fail("the page's answers took %r bytes, want each within %d" % (sizes, MAX_ANSWER_BYTES))
        d.execute_script("const s = document.getElementById('state'); s.value = '';"
                         "s.dispatchEvent(new Event('change'))")
        wait_for("every state again", lambda: len(rows(d)) == 100)
        h.screenshot("fleet-%dk.png" % (count // 1000))
        errors = h.console_errors()
        if errors:
            fail("the page logged errors: %r" % errors)
        print("%d nodes: first rows drawn %.0f ms after navigation start (target 300); next page "
              "%.0f ms; sort by CPU %.0f ms, filter %.0f ms, state %.0f ms end to end (target "
              "100); a refresh %.0f ms fetch + %.0f ms render; %d answers of %d to %d bytes "
              "(target under %d); %d cores" % (
                  count, first_ms, page_ms, sort_ms, filter_ms, state_ms, refresh[0], refresh[1],
                  len(sizes), min(sizes), max(sizes), MAX_ANSWER_BYTES, os.cpu_count()),
              flush=True)
        print("PASS: fleet page with %d nodes" % count, flush=True)
    finally:
        h.close()


if __name__ == "__main__":
    main()
