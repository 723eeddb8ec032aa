# SPDX-License-Identifier: MIT
"""Stopping the head, and one Unit shared between threads, against the
simulated unit's own account of where its axes are."""

import os
import signal
import threading
import time

import pytest

import kirvane

BAUD = 38400
SPEED = 1000  # steps per second, the simulated unit's travel speed


def steps(sim):
    return sim.position("pan"), sim.position("tilt")


def held_still(sim, seconds=0.3):
    """Where the head holds, once back where the halt found it (it may
    overshoot by the halt's own duration), and still there ``seconds``
    later."""
    settled = steps(sim)
    for _ in range(50):
        time.sleep(0.02)
        now, settled = settled, steps(sim)
        if now == settled:
            break
    time.sleep(seconds)
    assert steps(sim) == settled, "the head is still moving"
    return settled


@pytest.mark.parametrize("mode", ["position", "velocity"])
def test_halt_stops_a_moving_head_where_the_call_found_it(kirvane_sim, mode):
    with kirvane.Unit(kirvane_sim.path, BAUD) as unit:
        resolution = unit.calibration.pan.resolution
        direction = (1, -1)
        if mode == "position":
            unit.point(2500 * resolution, -850 * resolution)
        else:
            unit.set_mode("velocity")
            unit.set_speeds(600 * resolution, -300 * resolution)
        time.sleep(0.3)
        before = steps(kirvane_sim)
        started = time.monotonic()
        unit.halt()
        took = time.monotonic() - started
        held = held_still(kirvane_sim)
        for axis in range(2):
            travelled = (held[axis] - before[axis]) * direction[axis]
            # Where the unit answered the call's first query: no farther
            # than the call's duration at full speed.
            assert 0 <= travelled <= SPEED * took + 1
        assert held[0] > 100 and held[1] < -50  # it had been moving
        assert unit.mode == "position"
        assert unit.wait(timeout=0)  # the targets are cancelled
        pan, tilt = unit.positions()
        assert (round(pan / resolution), round(tilt / resolution)) == held


def test_set_speeds_drives_both_axes_in_velocity_mode(kirvane_sim):
    with kirvane.Unit(kirvane_sim.path, BAUD, degrees=True) as unit:
        unit.set_mode("velocity")
        served = kirvane_sim.commands_served
        unit.set_speeds(20, -10)
        assert kirvane_sim.commands_served == served + 2
        time.sleep(0.3)
        pan, tilt = unit.positions()
        assert pan > 2 and tilt < -1
        assert unit.speed("pan") == pytest.approx(20, abs=0.06)
        assert unit.speed("tilt") == pytest.approx(-10, abs=0.06)
        unit.halt()


@pytest.mark.parametrize(
    "how", ["ctrl-c during a wait", "an exception in the with block", "close"]
)
def test_what_stops_the_head_and_what_does_not(kirvane_sim, how):
    target = (2500, -850)
    if how == "ctrl-c during a wait":
        with kirvane.Unit(kirvane_sim.path, BAUD) as unit:
            resolution = unit.calibration.pan.resolution
            timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
            timer.start()
            with pytest.raises(KeyboardInterrupt):
                unit.point(*(s * resolution for s in target), wait=True)
            held = held_still(kirvane_sim)
            assert unit.is_open
    elif how == "an exception in the with block":
        with pytest.raises(RuntimeError):
            with kirvane.Unit(kirvane_sim.path, BAUD) as unit:
                resolution = unit.calibration.pan.resolution
                unit.point(*(s * resolution for s in target))
                time.sleep(0.3)
                raise RuntimeError("the camera code failed")
        held = held_still(kirvane_sim)
    else:
        unit = kirvane.Unit(kirvane_sim.path, BAUD)
        resolution = unit.calibration.pan.resolution
        unit.point(*(s * resolution for s in target))
        time.sleep(0.3)
        unit.close()
        before = steps(kirvane_sim)
        time.sleep(0.3)
        assert steps(kirvane_sim)[0] > before[0]  # a move without a wait
        return
    assert 0 < held[0] < target[0] and target[1] < held[1] < 0


def test_a_reader_thread_gets_right_positions_during_a_wait(
    kirvane_sim_factory,
):
    sim = kirvane_sim_factory(speed=SPEED)
    samples = []
    errors = []
    done = threading.Event()

    with kirvane.Unit(sim.path, BAUD) as unit:
        resolution = unit.calibration.pan.resolution

        def read_at_50_hz():
            due = time.monotonic()
            while not done.is_set():
                try:
                    before = steps(sim)
                    pan, tilt = unit.positions()
                    after = steps(sim)
                    read = (round(pan / resolution), round(tilt / resolution))
                    samples.append((before, read, after))
                except Exception as error:  # any error fails the test
                    errors.append(error)
                due += 0.02
                time.sleep(max(0.0, due - time.monotonic()))

        reader = threading.Thread(target=read_at_50_hz)
        reader.start()
        started = time.monotonic()
        try:
            # Each axis moves away from the other's values, then back.
            for target in ((1500, -800), (-300, 500)):
                unit.point(*(s * resolution for s in target), wait=True)
                assert steps(sim) == target
        finally:
            took = time.monotonic() - started
            done.set()
            reader.join()
    assert errors == []
    assert len(samples) / took >= 45
    for before, read, after in samples:
        for axis in range(2):
            low, high = sorted((before[axis], after[axis]))
            assert low <= read[axis] <= high, (before, read, after)
