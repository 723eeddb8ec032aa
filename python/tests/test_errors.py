# SPDX-License-Identifier: MIT
"""Errors that say what happened and what to do, classified by the
library's own account of the failure."""

import contextlib
import errno
import locale
import math
import os
import shutil
import subprocess
import time

import pytest

import kirvane

BAUD = 38400
# Commands a start-up sends and the unit counts: "ft", "ed", "ci" and the
# ten calibration queries.
START_UP_COMMANDS = 13


@contextlib.contextmanager
def unreadable_device(sim, tmp_path):
    """A device this process may not open: the simulated unit's terminal
    as another user when run as root, else a file with no permissions."""
    if os.geteuid() != 0:
        path = tmp_path / "ttyUSB0"
        path.write_text("")
        path.chmod(0)
        yield str(path), path.stat().st_gid
        return
    os.seteuid(65534)
    try:
        yield sim.path, os.stat(sim.path).st_gid
    finally:
        os.seteuid(0)


def test_each_cause_of_an_open_failure_is_named(
    kirvane_sim, kirvane_sim_factory, tmp_path
):
    import grp

    missing = tmp_path / "ttyUSB0"
    with pytest.raises(kirvane.OpenError) as raised:
        kirvane.Unit(missing, BAUD)
    assert raised.value.cause == "not_found"
    assert raised.value.errno == errno.ENOENT
    assert "no such device" in str(raised.value)
    assert raised.value.lines == (f"Could not open serial device {missing}",)
    assert isinstance(raised.value, OSError)

    not_a_terminal = tmp_path / "notes.txt"
    not_a_terminal.write_text("a file\n")
    with pytest.raises(kirvane.OpenError) as raised:
        kirvane.Unit(not_a_terminal, BAUD)
    assert raised.value.cause == "not_a_terminal"
    assert raised.value.errno is None
    assert "not a terminal" in str(raised.value)

    with kirvane.Unit(kirvane_sim.path, BAUD):
        with pytest.raises(kirvane.OpenError) as raised:
            kirvane.Unit(kirvane_sim.path, BAUD)
    assert raised.value.cause == "busy"
    assert raised.value.errno == errno.EBUSY
    assert "another program has it open" in str(raised.value)

    with unreadable_device(kirvane_sim, tmp_path) as (path, group):
        with pytest.raises(kirvane.OpenError) as raised:
            kirvane.Unit(path, BAUD)
    assert raised.value.cause == "permission"
    assert raised.value.errno == errno.EACCES
    # The device's group is named only where it may read and write it;
    # otherwise the advice is the shipped udev rule.
    if os.stat(path).st_mode & 0o060 == 0o060:
        name = grp.getgrgid(group).gr_name
        assert f"join the group '{name}'" in str(raised.value)
    else:
        assert "udev rule" in str(raised.value)
        assert "join the group" not in str(raised.value)

    silent = kirvane_sim_factory(silent=True)
    with pytest.raises(kirvane.NoReplyError) as raised:
        kirvane.Unit(silent.path, BAUD)
    assert isinstance(raised.value, kirvane.OpenError)
    assert raised.value.cause == "no_reply"
    assert str(raised.value).startswith(
        f"no reply from the unit on {silent.path} at {BAUD} baud "
        "(check the baud rate, the power and the cable)"
    )


def test_a_rate_the_line_does_not_take_names_the_rates_it_takes(
    kirvane_sim,
):
    with pytest.raises(kirvane.OpenError) as raised:
        kirvane.Unit(kirvane_sim.path, 57600)
    assert raised.value.cause == "bad_rate"
    assert str(raised.value).startswith(
        f"could not connect to the unit on {kirvane_sim.path}: the line does "
        "not take 57600 baud (it takes 0, 50, 75, 110, 134, 150, 200, 300, "
        "600, 1200, 2400, 4800, 9600, 19200 or 38400)"
    )


@pytest.mark.parametrize(
    "faults, error, message",
    [
        (
            dict(silent=True, fault_every=START_UP_COMMANDS + 1),
            kirvane.NoReplyError,
            "no reply from the unit on {path} at 38400 baud to point at pan "
            "+5.00°, tilt +5.00° (check the baud rate, the power and the "
            "cable)",
        ),
        (
            dict(hang_up_after=START_UP_COMMANDS, hang_up_mid_exchange=True),
            kirvane.DisconnectedError,
            "the unit disconnected ({path}); open it again",
        ),
    ],
    ids=["no reply", "disconnected"],
)
def test_a_failed_call_is_told_in_the_tools_and_the_daemons_words(
    kirvane_sim_factory, faults, error, message
):
    sim = kirvane_sim_factory(**faults)
    with kirvane.Unit(sim.path, BAUD) as unit:
        with pytest.raises(error) as raised:
            unit.point(5, 5, degrees=True)
    assert str(raised.value).startswith(message.format(path=sim.path))


RESOLUTION = math.radians(185.1428 / 3600)


@pytest.mark.parametrize(
    "degrees_by_default, call, expected, hint",
    [
        (
            False,
            lambda unit: unit.point(0, 30),
            "tilt +30.0000 rad is outside -0.8078 .. +0.5386 rad",
            True,
        ),
        (
            False,
            lambda unit: unit.point(200, 0, degrees=True),
            "pan +200.00° is outside -154.29° .. +154.29°",
            False,
        ),
        (
            True,
            lambda unit: unit.move("tilt", 40),
            "tilt +40.00° is outside -46.29° .. +30.86°",
            False,
        ),
        (
            True,
            lambda unit: unit.set_speeds(20, 0),
            "tilt speed +0.00°/s is out of range: its size must be "
            "2.57° .. 149.14°/s (to hold still, use halt())",
            False,
        ),
        (
            False,
            lambda unit: unit.set_speed("pan", 30),
            "pan speed +30.0000 rad/s is out of range: its size must be "
            "0.0449 .. 2.6030 rad/s",
            True,
        ),
    ],
    ids=["radians meant as degrees", "degrees", "unit in degrees", "speed 0",
         "speed in radians"],
)
def test_out_of_range_names_the_value_and_the_range_in_the_call_units(
    kirvane_sim, degrees_by_default, call, expected, hint
):
    with kirvane.Unit(kirvane_sim.path, BAUD, degrees_by_default) as unit:
        served = kirvane_sim.commands_served
        with pytest.raises(kirvane.OutOfRangeError) as raised:
            call(unit)
        assert kirvane_sim.commands_served == served
    message = str(raised.value)
    assert message.startswith(expected), message
    assert ("pass degrees=True" in message) == hint
    assert raised.value.failure == "out_of_range"


def test_a_unit_in_degrees_takes_and_gives_degrees(kirvane_sim):
    with kirvane.Unit(kirvane_sim.path, BAUD, degrees=True) as unit:
        assert unit.degrees
        unit.point(10, -5, wait=True)
        pan, tilt = unit.positions()
        assert pan == pytest.approx(10, abs=0.06)
        assert tilt == pytest.approx(-5, abs=0.06)
        assert unit.position("pan", degrees=False) == pytest.approx(
            math.radians(pan)
        )
        unit.move("pan", 0.1, wait=True, degrees=False)
        assert kirvane_sim.position("pan") == int(0.1 / RESOLUTION)


@pytest.mark.parametrize(
    "call",
    [
        lambda unit: unit.positions(),
        lambda unit: unit.point(1, 1),
        lambda unit: unit.set_speeds(0.1, 0.1),
        lambda unit: unit.halt(),
        lambda unit: unit.wait(),
        lambda unit: unit.mode,
    ],
    ids=["positions", "point", "set_speeds", "halt", "wait", "mode"],
)
def test_calls_after_close_say_the_unit_is_closed(kirvane_sim, call):
    unit = kirvane.Unit(kirvane_sim.path, BAUD)
    unit.close()
    unit.close()
    assert not unit.is_open
    with pytest.raises(kirvane.UnitClosedError) as raised:
        call(unit)
    assert isinstance(raised.value, ValueError)
    assert str(raised.value).startswith("the unit is closed")


def test_a_slow_refusal_is_a_refusal_not_a_lost_reply(kirvane_sim_factory):
    sim = kirvane_sim_factory(
        pace=True, refuse=True, fault_every=START_UP_COMMANDS + 1
    )
    with kirvane.Unit(sim.path, 300) as unit:
        started = time.monotonic()
        with pytest.raises(kirvane.CommandError) as raised:
            unit.move("pan", 5, degrees=True)
        # At 300 baud a refusal takes longer than a reply time-out's base.
        assert time.monotonic() - started >= 0.5
    assert not isinstance(raised.value, kirvane.NoReplyError)
    assert raised.value.failure == "refused"
    assert str(raised.value).startswith("the unit refused to move pan to")


@pytest.fixture
def comma_locale(tmp_path_factory):
    """The process in a locale whose decimal separator is a comma."""
    saved_path = os.environ.get("LOCPATH")
    name = "de_DE.UTF-8"
    try:
        locale.setlocale(locale.LC_ALL, name)
    except locale.Error:
        localedef = shutil.which("localedef")
        if localedef is None:
            pytest.skip("no comma locale here, and no localedef to make one")
        directory = tmp_path_factory.mktemp("locales")
        subprocess.run(
            [localedef, "-i", "de_DE", "-f", "UTF-8", str(directory / name)],
            capture_output=True,
        )
        os.environ["LOCPATH"] = str(directory)
        try:
            locale.setlocale(locale.LC_ALL, name)
        except locale.Error:
            pytest.skip(f"localedef could not make {name} here")
    try:
        assert locale.localeconv()["decimal_point"] == ","
        yield
    finally:
        locale.setlocale(locale.LC_ALL, "C")
        if saved_path is None:
            os.environ.pop("LOCPATH", None)
        else:
            os.environ["LOCPATH"] = saved_path


def test_a_comma_locale_changes_no_number(comma_locale, kirvane_sim_factory):
    # A resolution whose fraction matters: read as 11, 30° would be 9818
    # steps instead of 9333.
    sim = kirvane_sim_factory(
        resolution=11.5714, pan_min=-20000, pan_max=20000, speed=20000
    )
    with kirvane.Unit(sim.path, BAUD, degrees=True) as unit:
        unit.point(30, 0, wait=True)
        assert sim.position("pan") == 9333
        pan, tilt = unit.positions()
        assert pan == pytest.approx(30, abs=0.004)
        with pytest.raises(kirvane.OutOfRangeError) as raised:
            unit.point(0, 90)
    assert raised.value.lines == (
        "Pan Tilt Value out of Range: t 1.570796(28000) (-900-600)",
    )


def test_a_forked_child_finds_the_unit_closed_and_the_parent_goes_on(
    kirvane_sim,
):
    with kirvane.Unit(kirvane_sim.path, BAUD) as unit:
        served = kirvane_sim.commands_served
        child = os.fork()
        if child == 0:
            try:
                unit.positions()
                os._exit(1)
            except kirvane.UnitClosedError as error:
                unit.close()
                os._exit(0 if "another process" in str(error) else 2)
            except BaseException:
                os._exit(3)
        _, status = os.waitpid(child, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        assert kirvane_sim.commands_served == served  # the child sent none
        unit.point(0.1, 0.1, wait=True)
        assert unit.is_open
