"""Drive a two-axis pan-tilt unit over a serial line.

A thin, Pythonic layer over libkirvane::

    import kirvane

    with kirvane.Unit("/dev/ttyUSB0", degrees=True) as unit:
        unit.point(30, -10, wait=True)
        pan, tilt = unit.positions()

Angles are radians unless the unit was opened with ``degrees=True`` or a
call says ``degrees=True``. A :class:`Unit` may be shared between threads:
each call holds the unit's own lock for its exchange with the unit, and a
wait takes it one poll at a time, so other threads' calls run in between.
Every call releases the interpreter lock while it talks to the unit.
Ctrl-C (or any exception) during a wait halts the head before it goes on.

Failures raise :class:`UnitError` subclasses that say what happened and
carry the library's own lines; the lines also go to the ``logging`` logger
``"kirvane"``. Nothing is printed on standard error.
"""

from __future__ import annotations

import logging
import math
import os
import time
from dataclasses import dataclass
from typing import Optional, Sequence

from . import _kirvane

__all__ = [
    "AxisCalibration",
    "Calibration",
    "CommandError",
    "DisconnectedError",
    "NoReplyError",
    "NoReplyOpenError",
    "OpenError",
    "OutOfRangeError",
    "Unit",
    "UnitClosedError",
    "UnitError",
    "connect",
]

__version__ = "2.1.0"

logger = logging.getLogger("kirvane")
# A library's logger stays silent until the host configures logging.
logger.addHandler(logging.NullHandler())

# A wait starts a poll round at most this often, as the library's own waits
# do (200 a second); the pauses between rounds are taken without the unit's
# lock, so other threads' calls run in them.
_POLL_PERIOD = 0.005


class UnitError(Exception):
    """A call on the unit failed; ``lines`` holds the library's lines and
    ``failure`` the library's account of it (``"refused"``, ``"no_reply"``,
    ``"out_of_range"``, ...)."""

    def __init__(
        self,
        message: str,
        lines: Sequence[str] = (),
        failure: Optional[str] = None,
    ):
        self.lines = tuple(line.rstrip("\n") for line in lines)
        self.failure = failure
        detail = "; ".join(self.lines)
        super().__init__(f"{message} [{detail}]" if detail else message)


class OpenError(UnitError, OSError):
    """The port could not be opened, or the unit did not come up.

    ``cause`` is one of ``"not_found"``, ``"permission"``, ``"busy"``,
    ``"not_a_terminal"``, ``"bad_rate"``, ``"no_reply"``, ``"not_up"`` or
    ``"unknown"``; ``errno`` is the error of the failed open, where there
    is one; ``port`` the device.
    """

    def __init__(
        self,
        message: str,
        lines: Sequence[str] = (),
        cause: str = "unknown",
        error: Optional[int] = None,
        port: str = "",
    ):
        super().__init__(message, lines, cause)
        self.cause = cause
        self.errno = error
        self.port = port


class OutOfRangeError(UnitError, ValueError):
    """A value outside the calibrated range; nothing was sent."""


class CommandError(UnitError):
    """The unit refused a command, stalled, or gave no usable answer."""


class NoReplyError(CommandError, TimeoutError):
    """The unit did not answer within its reply time-out."""


class NoReplyOpenError(OpenError, NoReplyError):
    """The unit never answered while it was being opened."""


class DisconnectedError(UnitError, ConnectionError):
    """The unit hung up or was unplugged; the unit is closed."""


class UnitClosedError(UnitError, ValueError):
    """A call on a unit that was closed (as on a closed file)."""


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


_AXIS_NAMES = {"pan": "pan", "p": "pan", "tilt": "tilt", "t": "tilt"}


def _format(value: float, degrees: bool) -> str:
    return f"{value:+.2f}°" if degrees else f"{value:+.4f} rad"


def _range(low: float, high: float, degrees: bool, signed: bool) -> str:
    sign = "+" if signed else ""
    if degrees:
        return f"{low:{sign}.2f}° .. {high:{sign}.2f}°"
    return f"{low:{sign}.4f} .. {high:{sign}.4f} rad"


class _HaltsOnError:
    """Both kinds of unit: leaving ``with`` by an exception, or one that
    ends a wait, halts the head (once for that exception, then the unit is
    closed on leaving ``with``)."""

    _halted_for = 0  # id() of the error last halted for

    def __enter__(self):
        return self

    def __exit__(self, kind, error, trace) -> None:
        if error is not None:
            self._halt_after(error)
        self.close()

    def _halt_after(self, error: BaseException) -> None:
        """Stops the head because of ``error``; notes on it if it cannot."""
        if self._halted_for == id(error) or not self.is_open:
            return
        self._halted_for = id(error)
        try:
            self.halt()
        except UnitError as failure:
            error.add_note(f"the head could not be halted: {failure}")


class Unit(_HaltsOnError, _kirvane.Controller):
    """One pan-tilt unit on one serial port.

    Opening calibrates the unit (at least 300 ms) and puts it in position
    mode. Use it as a context manager, or call :meth:`close`. ``degrees``
    sets the unit's default for angles; a call's own ``degrees=`` wins.

    Shared between threads, each call runs whole (its exchange under the
    unit's lock) and a wait lets other threads' calls in between its polls.

    Raises :class:`OpenError` when the port cannot be opened or the unit
    does not come up, :class:`NoReplyOpenError` (also a
    :class:`NoReplyError`) when the unit never answers.

    Query and command methods (compiled, see ``help(kirvane.Unit)``):
    ``position(axis)``, ``positions()``, ``speed(axis)``, ``move(axis,
    angle, wait=False)``, ``point(pan, tilt, wait=False)``, ``set_speed(axis,
    speed)``, ``set_speeds(pan, tilt)``, ``set_mode(mode)``, ``halt()``,
    ``close()``; each takes ``degrees=`` where it takes an angle.
    """

    def __init__(self, port: str, baud: int = 9600, degrees: bool = False):
        self._port = os.fspath(port)
        self._baud = int(baud)
        self._opener = os.getpid()
        self._calibration_record: Optional[Calibration] = None
        failure = self._open(self._port, self._baud, bool(degrees))
        if failure is not None:
            cause, message, error, lines = failure
            self._log(lines)
            kind = NoReplyOpenError if cause == "no_reply" else OpenError
            raise kind(message, lines, cause, error or None, self._port)

    # --- life cycle ---

    def __repr__(self) -> str:
        state = "open" if self._is_open() else "closed"
        port = getattr(self, "_port", "?")
        baud = getattr(self, "_baud", "?")
        return f"<kirvane.Unit {port} at {baud} baud, {state}>"

    @property
    def is_open(self) -> bool:
        return self._is_open()

    @property
    def port(self) -> str:
        return self._port

    @property
    def baud(self) -> int:
        return self._baud

    # --- queries ---

    @property
    def calibration(self) -> Calibration:
        """Resolution and limits of both axes, as read at opening."""
        if self._calibration_record is None:
            pan, tilt = self._calibration()
            self._calibration_record = Calibration(
                AxisCalibration(*pan), AxisCalibration(*tilt)
            )
        return self._calibration_record

    @property
    def mode(self) -> Optional[str]:
        """``"position"`` or ``"velocity"``; None for an unknown answer."""
        return self._mode()

    # --- waiting ---

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Waits until both axes reach their last targets.

        Returns False when ``timeout`` seconds pass first (the head goes
        on). Raises :class:`CommandError` when an axis stalls. Any
        exception while it waits, Ctrl-C among them, halts the head first.
        """
        deadline = None if timeout is None else time.monotonic() + timeout
        try:
            round_start = time.monotonic()
            while not self._wait_slice():
                now = time.monotonic()
                if deadline is not None and now >= deadline:
                    return False
                round_start = max(round_start + _POLL_PERIOD, now)
                time.sleep(round_start - now)
            return True
        except BaseException as error:
            self._halt_after(error)
            raise

    # --- failures ---

    def _log(self, lines: Sequence[str]) -> None:
        for line in lines:
            logger.error("%s", line)

    def _failed(self, call, failure, lines, degrees, values):
        """Raises the error for a failed call (called by the compiled
        core with the library's account of it)."""
        self._log(lines)
        raise self._error(call, failure, lines, degrees, values or ())

    def _error(self, call, failure, lines, degrees, values) -> UnitError:
        what = self._describe(call, degrees, values)
        if failure == "closed_by_user":
            return UnitClosedError(
                f"the unit is closed (on {self._port})", lines, "closed"
            )
        if failure == "closed" and os.getpid() != self._opener:
            return UnitClosedError(
                f"the unit on {self._port} was opened by another process: "
                "open it afresh in this one",
                lines,
                failure,
            )
        if failure in ("closed", "disconnected"):
            self._drop()
            return DisconnectedError(
                f"the unit on {self._port} disconnected (is it still "
                "plugged in?); open it again",
                lines,
                failure,
            )
        if failure == "out_of_range":
            return OutOfRangeError(
                self._range_message(call, degrees, values), lines, failure
            )
        if failure == "no_reply":
            return NoReplyError(
                f"no reply from the unit on {self._port} at {self._baud} "
                f"baud to {what} (check its power and cable)",
                lines,
                failure,
            )
        if failure == "refused":
            return CommandError(f"the unit refused to {what}", lines, failure)
        if failure == "garbled":
            return CommandError(
                f"the unit's answer made no sense ({what})", lines, failure
            )
        if failure == "stalled":
            return CommandError(
                "an axis stalled: it came no closer to its target for "
                "3 s",
                lines,
                failure,
            )
        return CommandError(f"could not {what}", lines, failure)

    def _describe(self, call, degrees, values) -> str:
        def angle(value):
            return _format(float(value), degrees)

        if call == "move":
            axis, value = values
            return f"move {_AXIS_NAMES[axis]} to {angle(value)}"
        if call == "point":
            return f"point at pan {angle(values[0])}, tilt {angle(values[1])}"
        if call == "set_speed":
            axis, value = values
            return f"set the {_AXIS_NAMES[axis]} speed to {angle(value)}/s"
        if call == "set_speeds":
            return (
                f"set the speeds to pan {angle(values[0])}/s, "
                f"tilt {angle(values[1])}/s"
            )
        if call == "set_mode":
            return f"set the mode to {values[0]}"
        if call in ("position", "speed"):
            return f"report the {_AXIS_NAMES[values]} {call}"
        return {
            "positions": "report the positions",
            "mode": "report its mode",
            "halt": "halt",
            "wait": "report the positions while waiting",
        }.get(call, call)

    def _range_message(self, call, degrees, values) -> str:
        """Which value is out of range, the range in the call's units, and
        whether it would be in range in degrees."""
        speed = call in ("set_speed", "set_speeds")
        in_range = self._speed_in_range if speed else self._position_in_range
        if call in ("move", "set_speed"):
            axes = ((_AXIS_NAMES[values[0]], float(values[1])),)
        else:
            axes = (("pan", float(values[0])), ("tilt", float(values[1])))
        parts = []
        for axis, value in axes:
            radians = math.radians(value) if degrees else value
            if in_range(axis, radians):
                continue
            limits = getattr(self.calibration, axis)
            low, high = (
                (limits.min_speed, limits.max_speed)
                if speed
                else (limits.min_position, limits.max_position)
            )
            if degrees:
                low, high = math.degrees(low), math.degrees(high)
            if speed:
                text = (
                    f"{axis} speed {_format(value, degrees)}/s is out of "
                    f"range: its size must be "
                    f"{_range(low, high, degrees, False)}/s (to hold still, "
                    "use halt())"
                )
            else:
                text = (
                    f"{axis} {_format(value, degrees)} is outside "
                    f"{_range(low, high, degrees, True)}"
                )
            if not degrees and in_range(axis, math.radians(value)):
                text += " (in range in degrees: pass degrees=True)"
            parts.append(text)
        message = "; ".join(parts) or f"out of the calibrated range ({call})"
        return message + "; nothing was sent"


# The client of kirvaned, with the methods of Unit.
from .remote import connect  # noqa: E402
