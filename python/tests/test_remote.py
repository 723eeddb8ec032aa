"""kirvane.connect against a real kirvaned serving a simulated unit, over
its Unix socket and over TCP."""

import math
import os
import shutil
import signal
import subprocess
import threading
import time

import pytest

import kirvane
from kirvane.remote import LeaseError
from kirvane.sim import SimulatedUnit

KIRVANED = os.environ.get("KIRVANED") or shutil.which("kirvaned")
STEP = 185.1428 / 3600  # degrees per step of the simulated unit
DEADLINE = 20  # seconds: only a bound against hangs


def steps(degrees):
    return int(degrees / STEP)


def settled(sim):
    """Where the simulated head holds, once it has stopped moving."""
    deadline = time.monotonic() + DEADLINE
    last = (sim.position("pan"), sim.position("tilt"))
    while time.monotonic() < deadline:
        time.sleep(0.2)
        now = (sim.position("pan"), sim.position("tilt"))
        if now == last:
            return now
        last = now
    raise AssertionError("the head never stopped")


class Served:
    """A kirvaned serving one simulated unit, named "head"."""

    def __init__(self, tmp_path):
        link = tmp_path / "pan-tilt"
        self.sim = SimulatedUnit(link_path=str(link), reset_ms=200)
        self.unix = str(tmp_path / "kirvaned.sock")
        self.process = subprocess.Popen(
            [KIRVANED, "--device", f"{link}=head", "--socket", self.unix,
             "--state-dir", str(tmp_path / "state"),
             "--listen", "127.0.0.1:0"],
            stderr=subprocess.PIPE, text=True, errors="replace")
        self.log = []
        self.tcp = None
        ready = threading.Event()

        def drain():
            for line in self.process.stderr:
                self.log.append(line.rstrip("\n"))
                if "serving TCP on" in line:
                    self.tcp = "127.0.0.1:" + line.rsplit(":", 1)[1].strip()
                if line.rstrip().endswith("ready"):
                    ready.set()

        self.reader = threading.Thread(target=drain, daemon=True)
        self.reader.start()
        if not ready.wait(DEADLINE):
            self.stop()
            raise AssertionError("\n".join(self.log))

    def address(self, kind):
        return self.unix if kind == "unix" else self.tcp

    def stop(self):
        self.process.terminate()
        self.process.wait(DEADLINE)
        self.sim.close()


@pytest.fixture
def served(tmp_path):
    if KIRVANED is None:
        pytest.skip("no kirvaned to test against (set KIRVANED)")
    daemon = Served(tmp_path)
    yield daemon
    daemon.stop()


@pytest.mark.parametrize("kind", ["unix", "tcp"])
def test_a_served_unit_has_the_methods_of_unit(served, kind):
    sim = served.sim
    with kirvane.connect(served.address(kind), degrees=True) as unit:
        assert unit.calibration.pan.max_position_deg == pytest.approx(
            3000 * STEP
        )
        with pytest.raises(LeaseError):
            unit.point(1, 1)
        with unit.lease() as holder:
            assert holder["priority"] == 0
            unit.point(10, -5, wait=True)
            assert (sim.position("pan"), sim.position("tilt")) == (
                steps(10), steps(-5))
            pan, tilt = unit.positions()
            assert (pan, tilt) == (
                pytest.approx(10, abs=STEP), pytest.approx(-5, abs=STEP))
            assert unit.position("tilt", degrees=False) == pytest.approx(
                math.radians(tilt))
            with pytest.raises(kirvane.OutOfRangeError) as raised:
                unit.point(400, 0)
            assert "pan" in str(raised.value)
            unit.set_mode("velocity")
            assert unit.mode == "velocity"
            unit.set_speeds(20, -10)
            unit.halt()
            assert unit.mode == "position"
            assert unit.wait(timeout=1)
    with pytest.raises(kirvane.UnitClosedError):
        unit.positions()


def test_watch_yields_the_measured_motion(served):
    address = served.address("unix")
    with kirvane.connect(address, degrees=True) as watcher, \
            kirvane.connect(served.address("tcp"), degrees=True) as mover:
        samples = watcher.watch(rate=25)
        first = next(samples)
        assert not first.moving
        with mover.lease():
            mover.point(40, 0)
            moving = next(s for s in samples if s.moving)
            assert moving.target[0] == pytest.approx(40, abs=STEP)
            there = next(s for s in samples if s.reached and not s.moving)
        samples.close()
    assert there.pan == pytest.approx(40, abs=STEP)
    assert there.dropped == 0
    assert there.mode == "position"


def test_the_lease_renews_itself_while_held(served):
    sim = served.sim
    with kirvane.connect(served.address("unix"), degrees=True) as unit:
        with unit.lease(ttl=0.6):
            unit.continuous(20, 0)
            time.sleep(1.0)  # past the time-to-live: renewed, not expired
            before = sim.position("pan")
            time.sleep(0.2)
            assert sim.position("pan") > before  # not halted by the daemon
            unit.halt()
        settled(sim)


@pytest.mark.parametrize(
    "how", ["ctrl-c during a wait", "an exception in the lease block"])
def test_what_halts_a_served_head(served, how):
    sim = served.sim
    with kirvane.connect(served.address("unix"), degrees=True) as unit:
        if how == "ctrl-c during a wait":
            with unit.lease():
                timer = threading.Timer(
                    0.3, os.kill, (os.getpid(), signal.SIGINT))
                timer.start()
                with pytest.raises(KeyboardInterrupt):
                    unit.point(140, -40, wait=True)
                held = settled(sim)
        else:
            with pytest.raises(RuntimeError):
                with unit.lease():
                    unit.point(140, -40)
                    time.sleep(0.3)
                    raise RuntimeError("the tracker failed")
            held = settled(sim)
    assert 0 < held[0] < steps(140) and steps(-40) < held[1] < 0


def test_connect_says_why_it_cannot(tmp_path):
    with pytest.raises(kirvane.OpenError) as raised:
        kirvane.connect(tmp_path / "kirvaned.sock")
    assert raised.value.cause == "not_found"
    assert "is kirvaned running?" in str(raised.value)
    listener = __import__("socket").create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    listener.close()
    with pytest.raises(kirvane.OpenError) as raised:
        kirvane.connect(f"127.0.0.1:{port}")
    assert "nothing is listening" in str(raised.value)
