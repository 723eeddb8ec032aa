# SPDX-License-Identifier: MIT
"""One connection to a real kirvaned under load and in trouble: refusals
for too many requests, an answer that comes too late, many threads at
once beside a watch, and a unit whose device is not there."""

import json
import os
import signal
import subprocess
import threading
import time

import pytest

import kirvane
from daemon_under_test import DEADLINE, KIRVANED, Served
from kirvane.remote import UnitStatus

TOOL = os.environ.get("KIRVANE_TOOL")


def in_threads(count, work):
    """Runs ``work(index)`` in ``count`` threads; returns what each raised
    (None when it returned)."""
    raised = [None] * count

    def run(index):
        try:
            work(index)
        except BaseException as error:
            raised[index] = error

    threads = [threading.Thread(target=run, args=(index,))
               for index in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(DEADLINE * 3)
        assert not thread.is_alive(), "a thread never ended"
    return raised


def test_a_flood_refuses_calls_and_the_connection_goes_on(served):
    # Far above the 500 requests a second the daemon takes from a client:
    # each refused call raises at once, and the others are answered.
    with kirvane.connect(served.address("unix"), timeout=DEADLINE) as unit:
        outcomes = [[], []]

        def loop(index):
            for _ in range(1000):
                started = time.monotonic()
                try:
                    outcomes[index].append(len(unit.positions()))
                except kirvane.FloodError as error:
                    outcomes[index].append(error)
                # Well short of the time-out: no call waited for it.
                assert time.monotonic() - started < DEADLINE / 2

        assert in_threads(2, loop) == [None, None]
        everything = outcomes[0] + outcomes[1]
        refused = [each for each in everything if not isinstance(each, int)]
        assert refused, "the daemon refused nothing"
        assert all(each.failure == "flood" for each in refused)
        assert isinstance(refused[0], kirvane.RequestError)
        assert "too many requests" in str(refused[0])
        assert everything.count(2) == len(everything) - len(refused) > 0
        time.sleep(0.5)  # the daemon's allowance comes back
        assert unit.is_open
        assert unit.positions() == (0, 0)


def test_an_answer_too_late_fails_that_call_alone(served):
    with kirvane.connect(served.address("tcp"), timeout=0.5) as unit:
        served.process.send_signal(signal.SIGSTOP)
        try:
            with pytest.raises(kirvane.NoReplyError) as raised:
                unit.positions()
        finally:
            served.process.send_signal(signal.SIGCONT)
        assert "within 0.5 s" in str(raised.value)
        assert unit.is_open
        # The late answer is dropped; later calls get their own.
        assert unit.positions() == (0, 0)
        assert unit.mode == "position"


def test_four_threads_and_a_watch_share_one_connection(served):
    sim = served.sim
    with kirvane.connect(served.address("unix"), degrees=True,
                         timeout=DEADLINE) as unit:
        resolution = unit.calibration.pan.resolution_deg
        samples = []
        watching = threading.Event()
        done = threading.Event()

        def watch():
            for sample in unit.watch(rate=50):
                samples.append(sample)
                watching.set()
                if done.is_set():
                    break

        watcher = threading.Thread(target=watch)
        watcher.start()
        assert watching.wait(DEADLINE)

        # Each call's answer has its own shape: one given another's fails.
        calls = [
            lambda: len(unit.positions()) == 2,
            lambda: isinstance(unit.position("tilt"), float),
            lambda: unit.speed("pan") > 0,
            lambda: unit.mode == "position",
            lambda: unit.calibration.pan.resolution_deg == resolution,
            lambda: unit.set_speeds(20, 20) is None,
            lambda: unit.point(1, -1) is None,
            lambda: unit.status().connected,
        ]

        def in_lease():
            with unit.lease(ttl=1):
                unit.point(2, -2, wait=True)
            return True

        def mixed(index):
            for call in range(200):
                check = calls[(index + call) % len(calls)]
                if index == 0 and call % 50 == 0:
                    check = in_lease
                time.sleep(0.01)  # together under the daemon's limit
                assert check(), (index, call)

        try:
            assert in_threads(4, mixed) == [None] * 4
        finally:
            done.set()
            watcher.join(DEADLINE)
        assert not watcher.is_alive()
        assert samples and all(s.mode == "position" for s in samples)
        unit.point(0, 0, wait=True)
        assert (sim.position("pan"), sim.position("tilt")) == (0, 0)


def test_a_unit_that_is_not_there_says_why(tmp_path):
    if KIRVANED is None:
        pytest.skip("no kirvaned to test against (set KIRVANED)")
    device = tmp_path / "ttyUSB-gone"
    daemon = Served(tmp_path, device=device)
    try:
        with kirvane.connect(daemon.address("unix")) as unit:
            status = unit.status()
            assert isinstance(status, UnitStatus)
            assert (status.name, status.device, status.state,
                    status.connected) == ("head", str(device), "missing",
                                          False)
            assert f"on {device}: no such device" in status.reason
            with pytest.raises(kirvane.DisconnectedError):
                unit.positions()
            event = next(unit.watch(rate=5))
            assert (event.state, event.reason) == ("disconnected",
                                                   status.reason)
        if TOOL is None:
            return
        for command in (["info"], ["get"], ["point", "1", "1"]):
            result = subprocess.run(
                [TOOL, "--server", daemon.address("unix"), *command],
                capture_output=True, text=True, timeout=DEADLINE)
            assert result.returncode == 1, result.stderr
            assert result.stderr == (
                f"kirvane: unit head unavailable: {status.reason}\n")
    finally:
        daemon.stop()


def test_the_preset_limit_is_a_refused_request(tmp_path):
    if KIRVANED is None:
        pytest.skip("no kirvaned to test against (set KIRVANED)")
    state = tmp_path / "state"
    state.mkdir()
    presets = {f"p{n}": {"pan": 0, "tilt": 0} for n in range(1000)}
    (state / "presets-head.json").write_text(json.dumps(
        {"presets": presets}))
    daemon = Served(tmp_path)
    try:
        with kirvane.connect(daemon.address("unix")) as unit:
            with pytest.raises(kirvane.RequestError) as raised:
                unit._ask({"cmd": "preset", "op": "set", "name": "one-more"})
            assert raised.value.failure == "too_many"
            assert "at most 1000 presets" in str(raised.value)
    finally:
        daemon.stop()
