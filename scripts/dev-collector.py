#!/usr/bin/env python3
"""A development collector: prints every report the agent posts and answers 200.

Usage: dev-collector.py [PORT]   (listens on 127.0.0.1, port 8080 unless given)
"""

import datetime
import http.server
import json
import sys


class ReportHandler(http.server.BaseHTTPRequestHandler):
    # HTTP/1.1 with an empty body keeps the agent's connection open between reports, as a real
    # collector would.
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        if self.path != "/api/report":
            self._answer(404)
            return
        length = self.headers.get("Content-Length")
        if length is None or not length.isdigit():
            self._answer(411)
            return
        body = self.rfile.read(int(length))
        received = datetime.datetime.now().astimezone().isoformat(timespec="milliseconds")
        try:
            shown = json.dumps(json.loads(body), indent=2, ensure_ascii=False)
        except ValueError as err:
            shown = "(not JSON: %s)\n%r" % (err, body)
        print("--- report received %s from %s:%d\n%s" % (received, *self.client_address[:2], shown),
              flush=True)
        self._answer(200)

    def do_GET(self):
        self._answer(404)

    def _answer(self, status):
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, format, *args):
        pass  # the report itself is the log


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 8080
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), ReportHandler)
    print("dev-collector listening on http://127.0.0.1:%d/api/report" % port, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
