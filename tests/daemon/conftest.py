# SPDX-License-Identifier: MIT
"""Fixtures for kirvaned's tests: a simulated unit on a pseudo-terminal in
this process, a real kirvaned serving it, and clients on its Unix socket,
TCP or WebSocket that check every message against the published schema."""

import json
import os
import pathlib
import select
import signal
import socket
import subprocess
import threading
import time
import warnings

import jsonschema
import pytest

try:
    from kirvane import _kirvane
    from kirvane.sim import SimulatedUnit
except ImportError:  # the sanitized build has no Python package
    SimulatedUnit = None

KIRVANED = os.environ.get("KIRVANED", "kirvaned")
SOURCE = pathlib.Path(__file__).resolve().parents[2]
SCHEMA = SOURCE / "daemon" / "schema" / "kirvaned.schema.json"
TOOL_SCHEMA = SOURCE / "tools" / "schema" / "kirvane.schema.json"
DEADLINE = 20  # seconds: only a bound against hangs


def _validators():
    daemon = json.loads(SCHEMA.read_text(encoding="utf-8"))
    tool = json.loads(TOOL_SCHEMA.read_text(encoding="utf-8"))
    jsonschema.Draft202012Validator.check_schema(daemon)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        resolver = jsonschema.RefResolver.from_schema(
            daemon, store={tool["$id"]: tool, daemon["$id"]: daemon})
    answers = jsonschema.Draft202012Validator(daemon, resolver=resolver)
    requests = jsonschema.Draft202012Validator(
        {"$ref": daemon["$id"] + "#/$defs/request"}, resolver=resolver)
    return answers, requests


ANSWERS, REQUESTS = _validators()


class HostedUnit:
    """A simulated unit served by the sim_host program, with the methods of
    kirvane.sim.SimulatedUnit that these tests use."""

    def __init__(self, link):
        self._host = subprocess.Popen(
            [os.environ["KIRVANE_SIM_HOST"]], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True)
        self.path = self._ask(f"open {link}").split()[1]

    def _ask(self, line):
        self._host.stdin.write(line + "\n")
        self._host.stdin.flush()
        return self._host.stdout.readline().strip()

    def position(self, axis):
        return int(self._ask(f"position {axis[0]}"))

    @property
    def commands_served(self):
        return int(self._ask("served"))

    def set_faults(self, silent=False, pace=False):
        self._ask(f"faults {int(silent)} {int(pace)}")

    def close(self):
        if self._host.poll() is None:
            self._ask("close")
            self._host.stdin.close()
            self._host.wait(DEADLINE)


def simulated_unit(link):
    """A simulated unit whose device is also reachable at `link`."""
    if SimulatedUnit is None:
        return HostedUnit(link)
    try:
        return SimulatedUnit(link_path=link, reset_ms=200)
    except TypeError:
        pass
    unit = SimulatedUnit.__new__(SimulatedUnit)
    settings = _kirvane.Settings()
    settings.reset_ms = 200
    settings.link_path = link
    unit._core = _kirvane.SimulatedUnit(settings)
    return unit


class Daemon:
    """A kirvaned process; its log is kept, and the ports it bound read."""

    def __init__(self, tmp, *arguments, expect_ready=True, **popen):
        self.socket = str(tmp / "kirvaned.sock")
        self.state = tmp / "state"
        command = [KIRVANED, "--socket", self.socket, "--state-dir",
                   str(self.state), "--verbose", *arguments]
        self.process = subprocess.Popen(
            command, stderr=subprocess.PIPE, text=True, errors="replace",
            **popen)
        _started.append(self.process)
        self.log = []
        self.tcp = self.http = None
        self._ready = threading.Event()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if expect_ready:
            assert self._ready.wait(DEADLINE), "\n".join(self.log)

    def _read(self):
        for line in self.process.stderr:
            self.log.append(line.rstrip("\n"))
            if "serving TCP on" in line:
                self.tcp = int(line.rsplit(":", 1)[1])
            if "serving HTTP on" in line:
                self.http = int(line.rsplit(":", 1)[1])
            if line.rstrip().endswith("ready"):
                self._ready.set()

    def connect(self, kind="unix", greet=True, source=None):
        return Client(self, kind, greet, source)

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        self.process.wait(DEADLINE)
        self._reader.join(DEADLINE)


class Client:
    """One client; `ask` sends a request and returns its answer, keeping the
    stream objects and events that came first in `seen`."""

    def __init__(self, daemon, kind="unix", greet=True, source=None):
        if kind == "unix":
            self.sock = socket.socket(socket.AF_UNIX)
            self.sock.connect(daemon.socket)
        else:
            self.sock = socket.create_connection(
                ("127.0.0.1", daemon.tcp),
                source_address=(source, 0) if source else None)
        self.sock.settimeout(DEADLINE)
        self.buffer = b""
        self.seen = []
        self.next_id = 1
        self.greeting = self.receive() if greet else None

    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, request):
        REQUESTS.validate(request)
        self.send_raw(json.dumps(request).encode() + b"\n")

    def receive(self, timeout=DEADLINE):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no message from kirvaned")
            self.sock.settimeout(left)
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("kirvaned closed the connection")
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        message = json.loads(line)
        ANSWERS.validate(message)
        assert next(iter(message)) == "type"
        return message

    def ask(self, request, **fields):
        request = dict(request, **fields)
        request.setdefault("id", self.next_id)
        self.next_id += 1
        self.send(request)
        return self.answer_to(request["id"])

    def answer_to(self, request_id):
        while True:
            message = self.receive()
            if message.get("id") == request_id:
                return message
            self.seen.append(message)

    def wait_for(self, predicate, timeout=DEADLINE):
        """The first message, already seen or coming, that matches."""
        for index, message in enumerate(self.seen):
            if predicate(message):
                return self.seen.pop(index)
        deadline = time.monotonic() + timeout
        while True:
            message = self.receive(max(0.01, deadline - time.monotonic()))
            if predicate(message):
                return message
            self.seen.append(message)

    def close(self):
        self.sock.close()


def acquire(client, priority=0, ttl=10):
    answer = client.ask({"cmd": "lease", "op": "acquire",
                         "priority": priority, "ttl": ttl})
    assert answer["type"] == "lease" and answer["held"], answer
    return answer


def settled(unit, axis="pan", quiet=0.3):
    """The simulated axis's position once it has stopped changing."""
    deadline = time.monotonic() + DEADLINE
    last = unit.position(axis)
    while time.monotonic() < deadline:
        time.sleep(quiet)
        now = unit.position(axis)
        if now == last:
            return now
        last = now
    raise AssertionError(f"{axis} never stopped")


# Every daemon a test started: one left running by a test that failed
# would go on retrying its devices' paths, which other tests' units may
# have been given by then.
_started = []


@pytest.fixture(autouse=True)
def _no_daemon_outlives_its_test():
    yield
    while _started:
        process = _started.pop()
        if process.poll() is None:
            process.kill()
            process.wait(DEADLINE)


@pytest.fixture
def link(tmp_path):
    return str(tmp_path / "pan-tilt")


@pytest.fixture
def unit(link):
    sim = simulated_unit(link)
    yield sim
    sim.close()


@pytest.fixture
def daemon(tmp_path, unit, link):
    # Open on loopback, as these tests' clients present no token.
    process = Daemon(tmp_path, "--device", f"{link}=head",
                     "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0",
                     "--web-root", str(tmp_path / "web"), "--no-token")
    yield process
    process.stop()


def readable(sock, timeout):
    return bool(select.select([sock], [], [], timeout)[0])
