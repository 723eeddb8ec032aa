"""Drive a two-axis pan-tilt unit over a serial line.

A thin, Pythonic layer over libkirvane::

    import kirvane

    with kirvane.Unit("/dev/ttyUSB0") as unit:
        unit.point(30, -10, wait=True, degrees=True)
        pan, tilt = unit.positions(degrees=True)

Angles are radians unless ``degrees=True``. Every call that talks to the
unit releases the interpreter lock, so other threads keep running while it
waits. Failures raise :class:`UnitError` subclasses that carry the library's
own lines; the lines also go to the ``logging`` logger ``"kirvane"``.
Nothing is printed on standard error.
"""

from __future__ import annotations

import logging
import math
import os
import time
from dataclasses import dataclass
from typing import Optional, Sequence, Tuple

from . import _kirvane

__all__ = [
    "AxisCalibration",
    "Calibration",
    "CommandError",
    "DisconnectedError",
    "NoReplyError",
    "OpenError",
    "OutOfRangeError",
    "Unit",
    "UnitError",
]

__version__ = "2.1.0"

logger = logging.getLogger("kirvane")
# A library's logger stays silent until the host configures logging.
logger.addHandler(logging.NullHandler())

# How long a blocking wait runs between checks for Ctrl-C and other signals.
_WAIT_SLICE_MS = 100
_REPLY_TIMEOUT = _kirvane.REPLY_TIMEOUT_BASE_MS / 1000.0


class UnitError(Exception):
    """A call on the unit failed; ``lines`` holds the library's lines."""

    def __init__(self, message: str, lines: Sequence[str] = ()):
        self.lines = tuple(line.rstrip("\n") for line in lines)
        detail = "; ".join(self.lines)
        super().__init__(f"{message}: {detail}" if detail else message)


class OpenError(UnitError, OSError):
    """The port could not be opened, or the unit did not come up."""


class OutOfRangeError(UnitError, ValueError):
    """A value outside the calibrated range; nothing was sent."""


class CommandError(UnitError):
    """The unit refused a command, stalled, or gave no usable answer."""


class NoReplyError(CommandError, TimeoutError):
    """The unit did not answer within its reply time-out."""


class DisconnectedError(UnitError, ConnectionError):
    """The unit hung up or was unplugged; the unit is closed."""


_AXES = {"pan": "p", "p": "p", "tilt": "t", "t": "t"}
_MODES = {"position": "i", "i": "i", "velocity": "v", "v": "v"}


def _axis(axis: str) -> str:
    try:
        return _AXES[axis]
    except (KeyError, TypeError):
        raise ValueError(
            f"unknown axis {axis!r} (use 'pan', 'p', 'tilt' or 't')"
        ) from None


def _radians(value: float, degrees: bool) -> float:
    return math.radians(value) if degrees else float(value)


def _angle(radians: float, degrees: bool) -> float:
    return math.degrees(radians) if degrees else radians


@dataclass(frozen=True)
class AxisCalibration:
    """One axis's calibration, in radians (and radians per time unit)."""

    resolution: float
    min_position: float
    max_position: float
    min_speed: float
    max_speed: float

    @property
    def resolution_deg(self) -> float:
        return math.degrees(self.resolution)

    @property
    def min_position_deg(self) -> float:
        return math.degrees(self.min_position)

    @property
    def max_position_deg(self) -> float:
        return math.degrees(self.max_position)

    @property
    def min_speed_deg(self) -> float:
        return math.degrees(self.min_speed)

    @property
    def max_speed_deg(self) -> float:
        return math.degrees(self.max_speed)


@dataclass(frozen=True)
class Calibration:
    """The unit's calibration, read once when the unit was opened."""

    pan: AxisCalibration
    tilt: AxisCalibration


class Unit:
    """One pan-tilt unit on one serial port.

    Opening calibrates the unit (at least 300 ms) and puts it in position
    mode. Use it as a context manager, or call :meth:`close`. A ``Unit`` must
    not be used from two threads at once.

    Raises :class:`OpenError` when the port cannot be opened or the unit does
    not come up.
    """

    def __init__(self, port: str, baud: int = 9600):
        self._port = os.fspath(port)
        self._core = _kirvane.Controller(self._port, int(baud))
        self._calibration: Optional[Calibration] = None
        lines = self._core.take_lines()
        for line in lines:
            logger.error("%s", line.rstrip("\n"))
        if not self._core.is_open():
            raise OpenError(f"could not open the unit on {self._port}", lines)

    # --- life cycle ---

    def __enter__(self) -> "Unit":
        return self

    def __exit__(self, *exception) -> None:
        self.close()

    def close(self) -> None:
        """Restores the line as it was found and closes the port."""
        self._core.close()

    @property
    def is_open(self) -> bool:
        return self._core.is_open()

    @property
    def port(self) -> str:
        return self._port

    # --- queries ---

    @property
    def calibration(self) -> Calibration:
        """Resolution and limits of both axes (asked of the unit once)."""
        if self._calibration is None:
            self._calibration = Calibration(
                self._axis_calibration("p"), self._axis_calibration("t")
            )
        return self._calibration

    def position(self, axis: str, degrees: bool = False) -> float:
        """Where ``axis`` is now; blocks for at most one reply time-out."""
        started = time.monotonic()
        value = self._core.position(_axis(axis))
        if value == -1.0:  # also a genuine angle: the lines tell
            self._check(started)
        return math.degrees(value) if degrees else value

    def positions(self, degrees: bool = False) -> Tuple[float, float]:
        """Both positions, ``(pan, tilt)``, from one round trip."""
        started = time.monotonic()
        ok, pan, tilt = self._core.positions()
        if not ok:
            self._fail(started)
        return _angle(pan, degrees), _angle(tilt, degrees)

    def speed(self, axis: str, degrees: bool = False) -> float:
        """The axis's speed, in radians (or degrees) per time unit."""
        started = time.monotonic()
        value = self._core.speed(_axis(axis))
        if value == -1.0:
            self._check(started)
        return _angle(value, degrees)

    @property
    def mode(self) -> Optional[str]:
        """``"position"`` or ``"velocity"``; None for an unknown answer."""
        started = time.monotonic()
        letter = self._core.mode()
        if letter == _kirvane.UNKNOWN_MODE:
            self._check(started)
        return {"i": "position", "v": "velocity"}.get(letter)

    # --- commands ---

    def move(
        self,
        axis: str,
        angle: float,
        wait: bool = False,
        degrees: bool = False,
    ) -> None:
        """Points ``axis`` at ``angle``; with ``wait``, until it is there.

        Raises :class:`OutOfRangeError` before anything is sent when the
        angle is outside the calibrated range.
        """
        started = time.monotonic()
        if not self._core.set_position(_axis(axis), _radians(angle, degrees)):
            self._fail(started)
        if wait:
            self.wait()

    def point(
        self,
        pan: float,
        tilt: float,
        wait: bool = False,
        degrees: bool = False,
    ) -> None:
        """Points both axes at once; with ``wait``, until both are there."""
        started = time.monotonic()
        if not self._core.set_positions(
            _radians(pan, degrees), _radians(tilt, degrees)
        ):
            self._fail(started)
        if wait:
            self.wait()

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Waits until both axes reach their last targets.

        Returns False when ``timeout`` seconds pass first. Raises
        :class:`CommandError` when an axis stalls. Ctrl-C interrupts it
        within a fraction of a second.
        """
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            left_ms = _WAIT_SLICE_MS
            if deadline is not None:
                left_ms = max(
                    0, min(left_ms, int((deadline - time.monotonic()) * 1000))
                )
            started = time.monotonic()
            if self._core.wait_for_arrival(left_ms):
                return True
            self._check(started)  # a stall, or a slice that ran out
            if deadline is not None and time.monotonic() >= deadline:
                return False

    def set_speed(
        self, axis: str, speed: float, degrees: bool = False
    ) -> None:
        """Sets the axis's signed speed (its magnitude is range-checked)."""
        started = time.monotonic()
        if not self._core.set_speed(_axis(axis), _radians(speed, degrees)):
            self._fail(started)

    def set_mode(self, mode: str) -> None:
        """``"position"`` (``"i"``) or ``"velocity"`` (``"v"``)."""
        try:
            letter = _MODES[mode]
        except (KeyError, TypeError):
            raise ValueError(
                f"unknown mode {mode!r} (use 'position' or 'velocity')"
            ) from None
        started = time.monotonic()
        if not self._core.set_mode(letter):
            self._fail(started)

    # --- failures ---

    def _axis_calibration(self, letter: str) -> AxisCalibration:
        resolution = self._core.resolution(letter)
        limits = []
        for kind in "nxlu":
            started = time.monotonic()
            limit = self._core.limit(letter, kind)
            if limit == -1:
                self._check(started)
            limits.append(limit * resolution)
        return AxisCalibration(resolution, *limits)

    def _check(self, started: float) -> None:
        """After a result that may be a failure: raises if it was one."""
        lines = self._core.take_lines()
        if lines or not self._core.is_open():
            self._fail(started, lines)

    def _fail(self, started: float, lines: Optional[list] = None):
        """Raises the error that the call's lines describe."""
        took = time.monotonic() - started
        if lines is None:
            lines = self._core.take_lines()
        for line in lines:
            logger.error("%s", line.rstrip("\n"))
        if any(
            line.startswith(
                (
                    "Pan Tilt Value out of Range",
                    "Pan Tilt Speed Value out of Range",
                )
            )
            for line in lines
        ):
            raise OutOfRangeError(
                "out of the calibrated range; nothing was sent", lines
            )
        if not self._core.is_open() or not os.path.exists(self._port):
            self._core.close()
            raise DisconnectedError(
                f"the unit on {self._port} disconnected", lines
            )
        if took >= _REPLY_TIMEOUT:
            raise NoReplyError(
                f"no reply from the unit on {self._port}", lines
            )
        raise CommandError(
            "the unit refused the command or its answer made no sense", lines
        )
