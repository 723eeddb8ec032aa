# SPDX-License-Identifier: MIT
"""Fixtures for the web panel's tests: a simulated unit served by kirvaned
with its HTTP side on, a protocol client beside the page, and headless
Chromium driven by Selenium.

The suite skips, saying why, when Chromium, its driver, Selenium, the
Python package or the daemon is missing. CTest sets KIRVANED (the daemon),
KIRVANE_TOOL, KIRVANE_WEB_ROOT (the page's files) and KIRVANE_WEB_ARTIFACTS
(where the screenshots go).
"""

import base64
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import warnings

import pytest

try:
    import jsonschema
except ImportError:  # pragma: no cover - reported as a skip
    jsonschema = None

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:  # pragma: no cover - reported as a skip
    webdriver = None

try:
    from kirvane.sim import SimulatedUnit
except ImportError:  # pragma: no cover - reported as a skip
    SimulatedUnit = None

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
WEB_ROOT = os.environ.get("KIRVANE_WEB_ROOT",
                          os.path.join(SOURCE, "daemon", "web"))
ARTIFACTS = os.environ.get("KIRVANE_WEB_ARTIFACTS", tempfile.gettempdir())
# Every exit all-skipped turns into this, which CTest shows as skipped.
SKIPPED_ALL = 77


def why_not_runnable():
    """The reason the suite cannot run here, or None."""
    if jsonschema is None:
        return "python3-jsonschema is not installed"
    if webdriver is None:
        return "Selenium is not installed (Debian: python3-selenium)"
    if not shutil.which("chromium"):
        return "Chromium is not on PATH (Debian: chromium)"
    if not shutil.which("chromedriver"):
        return "chromedriver is not on PATH (Debian: chromium-driver)"
    if SimulatedUnit is None:
        return "the kirvane Python package is not built (PYTHONPATH)"
    daemon = os.environ.get("KIRVANED", "")
    if not daemon or not os.access(daemon, os.X_OK):
        return "kirvaned is not built (KIRVANED=%r)" % daemon
    return None


def pytest_collection_modifyitems(config, items):
    reason = why_not_runnable()
    if reason:
        skip = pytest.mark.skip(reason="web panel tests: " + reason)
        for item in items:
            item.add_marker(skip)


def pytest_sessionfinish(session, exitstatus):
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if reporter is None or exitstatus != 0:
        return
    ran = [key for key in ("passed", "failed", "error")
           if reporter.stats.get(key)]
    if reporter.stats.get("skipped") and not ran:
        session.exitstatus = SKIPPED_ALL


def protocol_validators():
    """Validators of what a client may send and what the daemon sends."""
    def load(*parts):
        with open(os.path.join(SOURCE, *parts), encoding="utf-8") as text:
            return json.load(text)
    daemon = load("daemon", "schema", "kirvaned.schema.json")
    tool = load("tools", "schema", "kirvane.schema.json")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        resolver = jsonschema.RefResolver.from_schema(
            daemon, store={tool["$id"]: tool, daemon["$id"]: daemon})
    requests = jsonschema.Draft202012Validator(
        {"$ref": daemon["$id"] + "#/$defs/request"}, resolver=resolver)
    answers = jsonschema.Draft202012Validator(daemon, resolver=resolver)
    return requests, answers


def check_page_protocol(driver):
    """Every WebSocket message the page sent and received since the last
    check is one the daemon's schema allows. Returns how many were
    checked; the ones sent are kept for page_sent()."""
    requests, answers = protocol_validators()
    checked = 0
    kept = driver.__dict__.setdefault("kirvane_sent", [])
    for entry in driver.get_log("performance"):
        event = json.loads(entry["message"])["message"]
        method = event.get("method")
        if method == "Network.webSocketFrameSent":
            validator = requests
        elif method == "Network.webSocketFrameReceived":
            validator = answers
        else:
            continue
        message = json.loads(event["params"]["response"]["payloadData"])
        errors = list(validator.iter_errors(message))
        assert not errors, "%s: %s" % (message, errors[0].message)
        if validator is requests:
            kept.append(message)
        checked += 1
    return checked


def page_sent(driver, **fields):
    """The requests the page has sent so far that carry all of fields."""
    check_page_protocol(driver)
    return [message for message in driver.kirvane_sent
            if all(message.get(key) == value
                   for key, value in fields.items())]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for(condition, timeout=5.0, message="condition", interval=0.005):
    """Polls until condition() is truthy; the time-out only guards hangs."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + message)
        time.sleep(interval)


class ProtocolClient:
    """A plain client of the daemon on its TCP socket, one JSON per line."""

    def __init__(self, address, token=None):
        self.socket = socket.create_connection(address, timeout=5)
        self.lines = self.socket.makefile("r", encoding="utf-8")
        self.greeting = self.receive()
        self.next_id = 1
        if token is not None:
            answer = self.request("auth", token=token)
            assert answer["type"] == "auth", answer

    def receive(self):
        line = self.lines.readline()
        if not line:
            raise ConnectionError("the daemon closed the connection")
        return json.loads(line)

    def request(self, cmd, **fields):
        """Sends a request; returns its answer, skipping stream objects."""
        fields.update(cmd=cmd, id=self.next_id)
        self.next_id += 1
        self.socket.sendall((json.dumps(fields) + "\n").encode())
        while True:
            answer = self.receive()
            if answer.get("id") == fields["id"]:
                return answer

    def close(self):
        self.lines.close()
        self.socket.close()


class Daemon:
    """kirvaned on a simulated unit, with its HTTP side and a TCP socket."""

    def __init__(self, executable, sim, directory, token=None,
                 more_units=None):
        self.sim = sim
        self.token = token
        self.http_port = free_port()
        self.tcp_port = free_port()
        self.url = "http://127.0.0.1:%d/" % self.http_port
        self.log_path = os.path.join(directory, "kirvaned.log")
        self.command = [
            executable, "--device", sim.path + "=head",
            "--http", "127.0.0.1:%d" % self.http_port,
            "--listen", "127.0.0.1:%d" % self.tcp_port,
            "--socket", os.path.join(directory, "kirvaned.sock"),
            "--state-dir", directory,
            "--web-root", WEB_ROOT,
        ]
        for name, unit in (more_units or {}).items():
            self.command += ["--device", unit.path + "=" + name]
        if token is not None:
            token_file = os.path.join(directory, "token")
            with open(token_file, "w") as written:
                written.write(token + "\n")
            os.chmod(token_file, 0o600)
            self.command += ["--token-file", token_file]
        else:
            self.command.append("--no-token")
        self.process = None
        self.start()

    def start(self):
        self.log = open(self.log_path, "a")
        self.process = subprocess.Popen(self.command, stdout=self.log,
                                        stderr=subprocess.STDOUT)
        wait_for(self.answers, timeout=20, message="kirvaned to start",
                 interval=0.05)

    def answers(self):
        if self.process.poll() is not None:
            raise AssertionError("kirvaned exited with %d:\n%s" % (
                self.process.returncode, open(self.log_path).read()))
        try:
            client = self.client()
        except OSError:
            return False
        client.close()
        return True

    def client(self):
        return ProtocolClient(("127.0.0.1", self.tcp_port), self.token)

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        self.process = None


@pytest.fixture
def sim():
    with SimulatedUnit() as unit:
        yield unit


@pytest.fixture
def daemon_factory(sim, tmp_path):
    """Starts kirvaned on the simulated unit, with its calibration known."""
    started = []

    def start(**options):
        directory = tempfile.mkdtemp(prefix="kirvaned-", dir=tmp_path)
        served = Daemon(os.environ["KIRVANED"], sim, directory, **options)
        started.append(served)
        client = served.client()
        info = client.request("info", unit="head")
        client.close()
        served.calibration = {
            axis: (info[axis]["position_min"]["deg"],
                   info[axis]["position_max"]["deg"])
            for axis in ("pan", "tilt")}
        served.resolution = {axis: info[axis]["resolution"]["deg"]
                             for axis in ("pan", "tilt")}
        return served

    yield start
    for served in started:
        served.stop()


@pytest.fixture
def daemon(daemon_factory):
    return daemon_factory()


@pytest.fixture
def client(daemon):
    connected = daemon.client()
    yield connected
    connected.close()


def sim_degrees(daemon, axis):
    """Where the simulated unit's axis really is, in degrees."""
    return daemon.sim.position(axis) * daemon.resolution[axis]


def start_chromium(directory, width=1280, height=900):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for argument in ("--headless", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync",
                     "--user-data-dir=" + directory,
                     "--window-size=%d,%d" % (width, height)):
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs",
                           {"browser": "ALL", "performance": "ALL"})
    service = Service(executable_path=shutil.which("chromedriver"))
    return webdriver.Chrome(service=service, options=options)


@pytest.fixture
def browsers(tmp_path):
    """Starts headless Chromium instances, each with a fresh profile."""
    started = []

    def start(**size):
        directory = tempfile.mkdtemp(prefix="chromium-", dir=tmp_path)
        driver = start_chromium(directory, **size)
        started.append(driver)
        return driver

    yield start
    for driver in started:
        if getattr(driver, "kirvane_check_protocol", True):
            check_page_protocol(driver)
        try:
            driver.quit()
        except Exception:  # a crashed or hung browser is already gone
            pass


class Panel:
    """The page in one browser, found by its data-test attributes."""

    def __init__(self, driver, daemon):
        self.driver = driver
        self.daemon = daemon

    def open(self, fragment="", connected=True):
        self.driver.get(self.daemon.url + fragment)
        if connected:
            self.wait_connected()
        return self

    def find(self, name):
        return self.driver.find_element(By.CSS_SELECTOR,
                                        '[data-test="%s"]' % name)

    def names(self, name):
        """The data-name of every element ``name``, read in one step: the
        page rebuilds a list when it changes, and elements found before
        that would be stale by the time they were read."""
        return self.driver.execute_script(
            "return Array.from(document.querySelectorAll(arguments[0]),"
            " (item) => item.dataset.name);", '[data-test="%s"]' % name)

    def state(self, name):
        return self.find(name).get_attribute("data-state")

    def wait_connected(self):
        WebDriverWait(self.driver, 10).until(
            lambda _: self.state("connection") == "connected"
            and self.readout("pan") is not None
            and self.state("lease") != "unknown")

    def readout(self, axis):
        """The degrees the page shows for an axis, or None before any."""
        value = self.driver.execute_script(
            "return document.querySelector('[data-test=\"%s\"]')"
            ".dataset.deg;" % axis)
        return None if value is None else float(value)

    def screenshot(self, path):
        """The whole page, not only what the window shows."""
        self.driver.execute_script("window.scrollTo(0, 0);")
        size = self.driver.execute_cdp_cmd(
            "Page.getLayoutMetrics", {})["cssContentSize"]
        shot = self.driver.execute_cdp_cmd("Page.captureScreenshot", {
            "format": "png", "captureBeyondViewport": True,
            "clip": {"x": 0, "y": 0, "width": size["width"],
                     "height": size["height"], "scale": 1}})
        with open(path, "wb") as image:
            image.write(base64.b64decode(shot["data"]))

    def console_errors(self):
        return [entry for entry in self.driver.get_log("browser")
                if entry["level"] == "SEVERE"]


@pytest.fixture
def panel(browsers, daemon):
    return Panel(browsers(), daemon).open()
