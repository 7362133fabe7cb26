"""Shared by the browser tests: the built collector with Basic auth, real agents with anvil as
their node, an address-echo service, and headless Chromium through Selenium. Every process
started here is ended by Harness.close(); a machine that refuses Chromium skips (exit 77)."""

import base64
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

SKIP = 77
USER, PASSWORD = "op", "s3cret pass"


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def skip(message):
    print("SKIPPED: " + message, flush=True)
    sys.exit(SKIP)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def wait_for(what, check, seconds=20, every=0.2):
    """Polls CHECK until it returns a true value (returned), else fails naming WHAT."""
    deadline = time.monotonic() + seconds
    last = None
    while time.monotonic() < deadline:
        try:
            last = check()
            if last:
                return last
        except Exception as e:  # a page between renders: try again
            last = e
        time.sleep(every)
    fail("%s within %d s (last: %r)" % (what, seconds, last))


class EchoHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"203.0.113.50"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class HookHandler(http.server.BaseHTTPRequestHandler):
    """A webhook receiver: keeps every JSON document posted to it."""

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        try:
            self.server.received.append(json.loads(body))
        except ValueError:
            self.server.received.append({"unreadable": body.decode("utf-8", "replace")})
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


class Harness:
    def __init__(self, name):
        self.collector_bin = os.environ.get("NODE_COLLECTOR_BINARY", "")
        self.agent_bin = os.environ.get("NODE_AGENT_BINARY", "")
        self.seed_bin = os.environ.get("WEB_SEED_STORE", "")
        root = os.environ.get("NODE_AGENT_SOURCE_DIR",
                              os.path.abspath(os.path.join(os.path.dirname(__file__), "../..")))
        self.anvil_bin = os.path.join(root, ".deps/node_modules/@foundry-rs/anvil-linux-amd64/bin/anvil")
        self.artefacts = os.environ.get("WEB_ARTEFACTS", os.path.join(tempfile.gettempdir(), "web-artefacts"))
        os.makedirs(self.artefacts, exist_ok=True)
        for path, what in ((self.collector_bin, "collector"), (self.agent_bin, "agent"),
                           (self.seed_bin, "store seeding tool")):
            if not os.access(path, os.X_OK):
                skip("no %s binary at %r" % (what, path))
        self.work = tempfile.mkdtemp(prefix="web-%s-" % name)
        self.procs = {}
        self.driver = None
        self.echo = None
        self.hook = None
        self.port = None

    # ---- peers ----

    def spawn(self, key, argv, env=None):
        log = open(os.path.join(self.work, key.replace("/", "_") + ".log"), "wb")
        self.procs[key] = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT,
                                           env=dict(os.environ, **(env or {})))
        return self.procs[key]

    def stop(self, key):
        p = self.procs.pop(key, None)
        if p and p.poll() is None:
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def seed(self, db, *args):
        r = subprocess.run([self.seed_bin, db] + [str(a) for a in args],
                           capture_output=True, text=True, timeout=240)
        if r.returncode != 0:
            fail("seeding the store: " + r.stdout + r.stderr)

    def start_collector(self, db, stale_after="4s", extra=()):
        if not shutil.which("htpasswd"):
            skip("htpasswd (apache2-utils) is not installed")
        users = os.path.join(self.work, "users")
        subprocess.run(["htpasswd", "-B", "-b", "-c", users, USER, PASSWORD],
                       check=True, capture_output=True)
        self.port = free_port()
        self.spawn("collector", [self.collector_bin, "-listen", "127.0.0.1:%d" % self.port,
                                 "-db", db, "-auth-file", users, "-stale-after", stale_after]
                   + list(extra))
        if not wait_port(self.port):
            fail("the collector did not start: " + self.log("collector"))

    def start_anvil(self):
        if not os.access(self.anvil_bin, os.X_OK):
            skip("anvil is not installed (scripts/setup.sh installs it)")
        port = free_port()
        self.spawn("anvil", [self.anvil_bin, "--host", "127.0.0.1", "--port", str(port),
                             "--block-time", "1"])
        if not wait_port(port):
            fail("anvil did not start: " + self.log("anvil"))
        return "http://127.0.0.1:%d" % port

    def start_echo(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), EchoHandler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.echo = server
        return "http://127.0.0.1:%d/" % server.server_address[1]

    def start_hook(self):
        """A webhook receiver; its URL. What it received is in self.hook.received."""
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), HookHandler)
        server.received = []
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.hook = server
        return "http://127.0.0.1:%d/hook" % server.server_address[1]

    def start_agent(self, name_tag, rpc, echo_url, disks="/,/tmp", under=()):
        """UNDER: a command the agent runs under, such as faketime with its offset."""
        server = "http://%s:%s@127.0.0.1:%d" % (USER, PASSWORD.replace(" ", "%20"), self.port)
        env = {"PUBLIC_IP_URL": echo_url}
        if under:
            # A sanitized agent's runtime must come first among its libraries, and faketime
            # preloads its own before it.
            asan = os.environ.get("ASAN_OPTIONS", "")
            env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
        return self.spawn("agent/" + name_tag,
                          list(under) + [self.agent_bin, "-name-tag", name_tag, "-server", server,
                                         "-interval", "1s", "-local-rpc", rpc, "-disks", disks],
                          env=env)

    def post_report(self, body):
        """POSTs a report body as an agent would; the answer's status."""
        request = urllib.request.Request(self.base() + "/api/report", data=body, method="POST",
                                         headers={"Content-Type": "application/json"})
        token = base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
        request.add_header("Authorization", "Basic " + token)
        try:
            with urllib.request.urlopen(request, timeout=10) as r:
                return r.status
        except urllib.error.HTTPError as e:
            return e.code
        except OSError:
            return 0

    def log(self, key):
        try:
            with open(os.path.join(self.work, key.replace("/", "_") + ".log"), "rb") as f:
                return f.read()[-3000:].decode("utf-8", "replace")
        except OSError:
            return ""

    # ---- plain HTTP ----

    def base(self, credentials=False):
        userinfo = "%s:%s@" % (USER, PASSWORD.replace(" ", "%20")) if credentials else ""
        return "http://%s127.0.0.1:%d" % (userinfo, self.port)

    def http(self, path, method="GET", authorized=True, body=None, headers=None):
        request = urllib.request.Request(self.base() + path, method=method, data=body,
                                         headers=headers or {})
        if body is not None and not request.has_header("Content-type"):
            request.add_header("Content-Type", "application/json")
        if authorized:
            token = base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
            request.add_header("Authorization", "Basic " + token)
        try:
            with urllib.request.urlopen(request, timeout=10) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    # ---- browser ----

    def browser(self, width=1600, height=1000):
        try:
            from selenium import webdriver
            from selenium.webdriver.chrome.service import Service
        except ImportError:
            skip("python3-selenium is not installed for %s" % sys.executable)
        chromium = shutil.which("chromium") or "/usr/bin/chromium"
        chromedriver = shutil.which("chromedriver") or "/usr/bin/chromedriver"
        if not (os.access(chromium, os.X_OK) and os.access(chromedriver, os.X_OK)):
            skip("chromium or chromedriver is not installed")
        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for a in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                  "--window-size=%d,%d" % (width, height), "--lang=en-US",
                  "--force-device-scale-factor=1"):
            options.add_argument(a)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        try:
            self.driver = webdriver.Chrome(service=Service(chromedriver), options=options)
        except Exception as e:  # the machine refuses to run the browser
            skip("chromium cannot start here: %s" % str(e).splitlines()[0])
        self.driver.set_page_load_timeout(30)
        self.driver.set_script_timeout(30)
        self.console = []
        return self.driver

    def drain_console(self):
        for entry in self.driver.get_log("browser"):
            self.console.append(entry)

    def console_errors(self):
        """SEVERE console entries, less the 404 of /api/alerts on a collector without alerts."""
        self.drain_console()
        errors = []
        for e in self.console:
            if e.get("level") != "SEVERE":
                continue
            m = e.get("message", "")
            if "/api/alerts" in m and "404" in m:
                continue
            errors.append(m)
        return errors

    def screenshot(self, name, whole=False):
        path = os.path.join(self.artefacts, name)
        size = self.driver.get_window_size()
        if whole:  # the whole page and no more: the window fitted to its content
            height = self.driver.execute_script("return document.body.scrollHeight")
            self.driver.set_window_size(size["width"], max(400, height + 24) + 140)
            time.sleep(0.5)
        self.driver.save_screenshot(path)
        if whole:
            self.driver.set_window_size(size["width"], size["height"])
        if os.environ.get("WEB_UPDATE_DOCS") == "1":
            root = os.environ.get("NODE_AGENT_SOURCE_DIR", "")
            if root:
                shutil.copyfile(path, os.path.join(root, "docs", name))
        print("screenshot: " + path, flush=True)
        return path

    def close(self):
        if self.driver:
            try:
                self.driver.quit()
            except Exception:
                pass
        for key in list(self.procs):
            self.stop(key)
        if self.echo:
            self.echo.shutdown()
        if self.hook:
            self.hook.shutdown()
        shutil.rmtree(self.work, ignore_errors=True)
