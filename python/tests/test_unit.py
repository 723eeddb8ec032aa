# SPDX-License-Identifier: MIT
"""kirvane.Unit against the simulated unit on a real pseudo-terminal."""

import json
import math
import os
import signal
import struct
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import kirvane
from kirvane.sim import SimulatedUnit

BAUD = 38400
# Commands a start-up sends and the unit counts: "ft", "ed", "ci" and the
# ten calibration queries.
START_UP_COMMANDS = 13


def single(value):
    """As single precision, which the library computes in."""
    return struct.unpack("f", struct.pack("f", value))[0]


def test_queries_and_conversions_match_the_cpp_library(kirvane_sim):
    tool = os.environ.get("KIRVANE_TOOL")
    with kirvane.Unit(kirvane_sim.path, BAUD) as unit:
        resolution = single(185.1428 / 3600 * math.pi / 180)
        assert unit.calibration.pan.resolution == resolution
        assert unit.calibration.tilt.min_position == pytest.approx(
            -900 * resolution
        )
        assert unit.calibration.pan.max_speed_deg == pytest.approx(
            2900 * math.degrees(resolution)
        )
        unit.point(0.25, -0.1, wait=True)
        pan, tilt = unit.positions()
        assert pan == single(int(single(0.25) / resolution) * resolution)
        assert tilt == single(int(single(-0.1) / resolution) * resolution)
        assert unit.position("t") == tilt
        assert unit.positions(degrees=True) == (
            math.degrees(pan),
            math.degrees(tilt),
        )
        assert unit.mode == "position"
        assert unit.speed("pan") == single(1000 * resolution)
    if tool:
        # The C++ library's own figures, through the command-line tool.
        run = subprocess.run(
            [
                tool,
                "--device",
                kirvane_sim.path,
                "--baud",
                str(BAUD),
                "--json",
                "get",
            ],
            capture_output=True,
            text=True,
            check=True,
        )
        position = json.loads(run.stdout)["position"]
        assert position["pan"]["rad"] == pytest.approx(pan, rel=1e-8)
        assert position["tilt"]["rad"] == pytest.approx(tilt, rel=1e-8)


def test_modes_speeds_and_relative_work(kirvane_sim):
    with kirvane.Unit(kirvane_sim.path, BAUD) as unit:
        unit.set_mode("velocity")
        assert unit.mode == "velocity"
        unit.set_speed("pan", 20, degrees=True)
        time.sleep(0.2)
        unit.set_mode("i")
        assert unit.position("pan", degrees=True) > 2
    with pytest.raises(ValueError):
        kirvane.Unit.__new__(kirvane.Unit).set_mode("sideways")


def test_out_of_range_is_raised_before_anything_is_sent(kirvane_sim):
    with kirvane.Unit(kirvane_sim.path, BAUD) as unit:
        before = kirvane_sim.commands_served
        with pytest.raises(kirvane.OutOfRangeError) as raised:
            unit.point(10, 200, degrees=True)
        assert raised.value.lines == (
            "Pan Tilt Value out of Range: t 3.490659(3888) (-900-600)",
        )
        assert isinstance(raised.value, ValueError)
        with pytest.raises(kirvane.OutOfRangeError):
            unit.set_speed("tilt", 0)
        assert kirvane_sim.commands_served == before
        assert unit.is_open


REFUSED = "Error setting pan-tilt pos"


@pytest.mark.parametrize(
    "faults, error, lines",
    [
        (
            dict(refuse=True, fault_every=START_UP_COMMANDS + 1),
            kirvane.CommandError,
            (REFUSED,),
        ),
        (
            dict(silent=True, fault_every=START_UP_COMMANDS + 1),
            kirvane.NoReplyError,
            (REFUSED,),
        ),
        (
            dict(hang_up_after=START_UP_COMMANDS, hang_up_mid_exchange=True),
            kirvane.DisconnectedError,
            (REFUSED, REFUSED),
        ),
        (dict(stall="tilt"), kirvane.CommandError, (REFUSED,)),
    ],
    ids=["refused", "no reply", "disconnected", "stalled"],
)
def test_each_failure_raises_its_error_with_its_lines(
    kirvane_sim_factory, faults, error, lines
):
    sim = kirvane_sim_factory(**faults)
    with kirvane.Unit(sim.path, BAUD) as unit:
        with pytest.raises(error) as raised:
            unit.point(5, 5, wait=True, degrees=True)
        assert raised.value.lines == lines
        if error is kirvane.DisconnectedError:
            assert not unit.is_open
            with pytest.raises(kirvane.DisconnectedError):
                unit.positions()


def test_lines_go_to_logging_and_nothing_to_standard_error(
    kirvane_sim, caplog, capfd
):
    with kirvane.Unit(kirvane_sim.path, BAUD) as unit:
        with pytest.raises(kirvane.OutOfRangeError):
            unit.move("pan", 4)
    assert [(r.name, r.getMessage()) for r in caplog.records] == [
        (
            "kirvane",
            "Pan Tilt Value out of Range: p 4.000000(4456) (-3000-3000)",
        )
    ]
    assert capfd.readouterr().err == ""


def test_another_thread_runs_during_a_blocking_move(kirvane_sim_factory):
    sim = kirvane_sim_factory(speed=500)  # a second's travel
    counted = 0
    stop = threading.Event()

    def count():
        nonlocal counted
        while not stop.is_set():
            counted += 1

    with kirvane.Unit(sim.path, BAUD) as unit:
        worker = threading.Thread(target=count)
        worker.start()
        started = time.monotonic()
        unit.move(
            "pan", 500 * unit.calibration.pan.resolution + 1e-6, wait=True
        )
        took = time.monotonic() - started
        stop.set()
        worker.join()
    assert took > 0.8
    assert counted > 10000


def test_ctrl_c_during_a_long_wait_arrives_promptly(kirvane_sim_factory):
    sim = kirvane_sim_factory(
        stall="pan"
    )  # the wait would last until the stall is seen, 3 s
    with kirvane.Unit(sim.path, BAUD) as unit:
        unit.move("pan", 0.5)
        timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
        started = time.monotonic()
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            unit.wait()
        assert time.monotonic() - started < 0.3 + 0.7
        assert unit.is_open


def test_wait_with_a_timeout(kirvane_sim_factory):
    sim = kirvane_sim_factory(speed=500)
    with kirvane.Unit(sim.path, BAUD) as unit:
        assert unit.wait(timeout=0)  # nothing commanded yet
        unit.point(0.4, 0.2)
        assert not unit.wait(timeout=0.1)
        assert unit.wait(timeout=5)
        assert unit.wait(timeout=0)


def test_the_fixture_works_from_a_test_file_outside_the_project(tmp_path):
    (tmp_path / "test_camera.py").write_text(
        textwrap.dedent(
            """
        import kirvane

        def test_points(kirvane_sim):
            with kirvane.Unit(kirvane_sim.path, 38400) as unit:
                unit.point(10, 5, wait=True, degrees=True)
                pan, tilt = unit.positions(degrees=True)
                assert round(pan) == 10 and round(tilt) == 5
    """
        )
    )
    environment = dict(
        os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)
    )
    run = subprocess.run(
        [
            sys.executable,
            "-m",
            "pytest",
            "-q",
            "-p",
            "no:cacheprovider",
            str(tmp_path),
        ],
        cwd=tmp_path,
        env=environment,
        capture_output=True,
        text=True,
    )
    assert run.returncode == 0, run.stdout + run.stderr
    assert "1 passed" in run.stdout


def test_simulated_unit_closes_and_its_path_goes():
    sim = SimulatedUnit()
    path = sim.path
    assert os.path.exists(path)
    sim.close()
    assert not os.path.exists(path)
    with pytest.raises(TypeError):
        SimulatedUnit(explode=True)
