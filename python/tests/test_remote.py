# SPDX-License-Identifier: MIT
"""kirvane.connect against a real kirvaned serving a simulated unit, over
its Unix socket and over TCP."""

import grp
import math
import os
import pwd
import shutil
import signal
import socket
import tempfile
import threading
import time

import pytest

import kirvane
from daemon_under_test import (
    DEADLINE, KIRVANED, STEP, Served, settled, steps, until)
from kirvane.remote import LeaseError


@pytest.mark.parametrize("kind", ["unix", "tcp"])
def test_a_served_unit_has_the_methods_of_unit(served, kind):
    sim = served.sim
    with kirvane.connect(served.address(kind), degrees=True) as unit:
        assert unit.calibration.pan.max_position_deg == pytest.approx(
            3000 * STEP
        )
        with pytest.raises(LeaseError) as raised:
            unit.continuous(1, 1)  # keeps moving: needs a lease of its own
        assert raised.value.failure == "lease_required"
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


@pytest.mark.parametrize("where", ["local", "served"])
def test_a_speed_for_one_move(where, request):
    if where == "local":
        sim = request.getfixturevalue("kirvane_sim")
        unit = kirvane.Unit(sim.path, 38400, degrees=True)
    else:
        served = request.getfixturevalue("served")
        sim = served.sim
        unit = kirvane.connect(served.address("unix"), degrees=True)

    def speeds():
        return (round(unit.speed("pan")), round(unit.speed("tilt")))

    with unit:
        unit.set_speeds(20, 30)
        unit.point(30, -10, speed=60)
        assert speeds() == (60, 60)  # for this move
        assert unit.wait(timeout=DEADLINE)
        until(lambda: speeds() == (20, 30), "put the speeds back")
        unit.move("tilt", 0, wait=True, speed=40)
        assert (sim.position("pan"), sim.position("tilt")) == (steps(30), 0)
        until(lambda: speeds() == (20, 30), "put the speed back")
        with pytest.raises(kirvane.OutOfRangeError):
            unit.point(0, 0, speed=1000)
        assert speeds() == (20, 30)
        assert settled(sim) == (steps(30), 0)  # nothing moved


def test_a_token_is_presented_without_its_file_line_end(tmp_path):
    assert kirvane._kirvane.trim_token("a token \r\n") == "a token"
    if KIRVANED is None:
        pytest.skip("no kirvaned to test against (set KIRVANED)")
    token = tmp_path / "token"
    token.write_text("a-token-of-24-characters\n")
    token.chmod(0o600)
    daemon = Served(tmp_path, "--token-file", str(token))
    try:
        with kirvane.connect(daemon.address("tcp"),
                             token=token.read_text()) as unit:
            assert unit.positions() == (0, 0)
            # Told who the daemon is only once the token was presented.
            assert [u["name"] for u in unit.greeting["units"]] == ["head"]
            assert unit.greeting["daemon"]
    finally:
        daemon.stop()


@pytest.mark.skipif(os.getuid() != 0, reason="connects as another user")
@pytest.mark.parametrize(
    "mode, advice",
    [
        (0o600, "private to its owner 'root', mode 0600"),
        (0o660, f"join the group '{grp.getgrgid(os.getgid()).gr_name}'"),
    ],
)
def test_a_refused_socket_names_the_group_only_when_it_grants(mode, advice):
    directory = tempfile.mkdtemp()
    path = os.path.join(directory, "kirvaned.sock")
    listener = socket.socket(socket.AF_UNIX)
    try:
        os.chmod(directory, 0o755)
        listener.bind(path)
        listener.listen()
        os.chmod(path, mode)
        nobody = pwd.getpwnam("nobody")
        os.setegid(nobody.pw_gid)
        os.seteuid(nobody.pw_uid)
        try:
            with pytest.raises(kirvane.OpenError) as raised:
                kirvane.connect(path)
        finally:
            os.seteuid(0)
            os.setegid(0)
    finally:
        listener.close()
        shutil.rmtree(directory)
    assert raised.value.cause == "permission"
    assert advice in str(raised.value)
    assert ("join the group" in str(raised.value)) == (mode == 0o660)
