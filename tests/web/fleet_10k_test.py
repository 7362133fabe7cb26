"""The fleet page with 10,000 nodes in headless Chromium: the table shows a page of rows, the
pager walks the rest, sorting and filtering work over all of them, and the page prints how long
its first render, a refresh, a sort and a filter took (figures only: no timing is asserted)."""

import os
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Harness, fail, wait_for  # noqa: E402

COUNT = 10000


def main():
    h = Harness("fleet10k")
    try:
        db = os.path.join(h.work, "collector.db")
        began = time.monotonic()
        h.seed(db, "fleet", COUNT)
        print("seeded %d nodes in %.1f s" % (COUNT, time.monotonic() - began), flush=True)
        # Long enough that the seeded states hold during the run: the nodes silent for an hour
        # are stale, the rest current.
        h.start_collector(db, stale_after="30m")
        d = h.browser()
        d.get(h.base(credentials=True) + "/")
        wait_for("the first page of rows", lambda: d.execute_script(
            "return document.querySelectorAll('#rows tr').length") == 100, seconds=60)
        shown = d.find_element("id", "shown").text
        if shown != "%d nodes" % COUNT:
            fail("the count line reads %r" % shown)
        if d.find_element("id", "page").text != "page 1 of 100":
            fail("the pager reads %r" % d.find_element("id", "page").text)
        if d.find_element("id", "t-nodes").text != "10,000":
            fail("the totals read %r nodes" % d.find_element("id", "t-nodes").text)
        first = d.execute_script("return document.querySelector('#rows tr').className")
        if "row-stale" not in first:
            fail("worst first, the top row is %r, want a stale node" % first)
        timings = d.execute_script(
            "const n = performance.getEntriesByType('navigation')[0];"
            "return [fleetView.timings.firstRenderMs, n.responseEnd, fleetView.timings.lastFetchMs, fleetView.timings.lastRenderMs]")

        # The next page holds the next hundred, in the same order.
        ids = d.execute_script("return fleetView.sorted.slice(100, 200).map(n => n.node_id)")
        d.find_element("id", "next").click()
        wait_for("the second page", lambda: d.execute_script(
            "return Array.from(document.querySelectorAll('#rows tr')).map(r => r.dataset.nodeId)") == ids)

        d.execute_script("document.querySelector('#fleet th[data-key=\"cpu\"]').click()")
        sort_ms = d.execute_script("return fleetView.timings.lastSortMs")
        cpu = d.execute_script("return fleetView.sorted.map(n => n.cpu_usage)")
        if len(cpu) != COUNT or cpu != sorted(cpu):
            fail("sorting 10,000 nodes by CPU did not order them")
        if d.find_element("id", "page").text != "page 1 of 100":
            fail("a sort did not return to the first page")

        began = d.execute_script("return performance.now()")
        d.execute_script("const f = document.getElementById('filter'); f.value = 'us-east-0012';"
                         "f.dispatchEvent(new Event('input'))")
        filter_ms = d.execute_script("return performance.now()") - began
        wait_for("the filter over 10,000 nodes", lambda: d.find_element("id", "shown").text == "3 of 10000 nodes")  # us-east-00121, -00124, -00127

        refreshes = d.execute_script("return fleetView.refreshes")
        wait_for("a refresh", lambda: d.execute_script("return fleetView.refreshes") > refreshes, seconds=30)
        refresh = d.execute_script("return [fleetView.timings.lastFetchMs, fleetView.timings.lastRenderMs]")
        d.execute_script("const f = document.getElementById('filter'); f.value = '';"
                         "f.dispatchEvent(new Event('input'))")
        time.sleep(0.3)
        h.screenshot("fleet-10k.png")
        errors = h.console_errors()
        if errors:
            fail("the page logged errors: %r" % errors)
        print("10,000 nodes: first rows drawn %.0f ms after navigation start (page itself loaded at "
              "%.0f ms; /api/nodes fetched and parsed in %.0f ms, sorted and drawn in %.0f ms); "
              "sort by CPU %.0f ms; filter %.0f ms; a background refresh %.0f ms fetch + %.0f ms "
              "render" % (timings[0], timings[1], timings[2], timings[3], sort_ms, filter_ms,
                          refresh[0], refresh[1]), flush=True)
        print("PASS: fleet page with 10,000 nodes", flush=True)
    finally:
        h.close()


if __name__ == "__main__":
    main()
