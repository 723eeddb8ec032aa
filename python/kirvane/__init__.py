# SPDX-License-Identifier: MIT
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
import threading
import time
from dataclasses import dataclass
from types import MappingProxyType
from typing import Dict, Mapping, Optional, Sequence

from . import _kirvane

__all__ = [
    "AxisCalibration",
    "Calibration",
    "CommandError",
    "DisconnectedError",
    "FloodError",
    "LeaseError",
    "LeaseLostError",
    "NoReplyError",
    "NoReplyOpenError",
    "OpenError",
    "OutOfRangeError",
    "RequestError",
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


# Every accepted spelling of an axis, and its name: the core's table.
_AXIS_NAMES = MappingProxyType(dict(_kirvane.AXIS_NAMES))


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
            self._automatic_halt(error)
        except UnitError as failure:
            error.add_note(f"the head could not be halted: {failure}")

    def _automatic_halt(self, error: BaseException) -> None:
        """The halt this object makes by itself, because of ``error``."""
        self.halt()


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
    ``position(axis)``, ``positions()``, ``speed(axis)``, ``set_speed(axis,
    speed)``, ``set_speeds(pan, tilt)``, ``close()``; each takes
    ``degrees=`` where it takes an angle. :meth:`move` and :meth:`point`
    take a ``speed=`` of their own.
    """

    # Until __init__ gives the unit its own (an instance made without it
    # is closed, and still fails as closed).
    _speed_lock = threading.Lock()
    _saved_speeds: Mapping[str, float] = MappingProxyType({})

    def __init__(self, port: str, baud: int = 9600, degrees: bool = False):
        self._port = os.fspath(port)
        self._baud = int(baud)
        self._opener = os.getpid()
        self._calibration_record: Optional[Calibration] = None
        # The travel speeds (radians, by axis) in force before a move that
        # has a speed of its own, put back when that move ends; the lock
        # keeps the read, the change and the put-back of one such move
        # whole against another thread's.
        self._speed_lock = threading.Lock()
        self._saved_speeds: Dict[str, float] = {}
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

    # --- commands ---

    def move(
        self,
        axis: str,
        angle: float,
        wait: bool = False,
        degrees: Optional[bool] = None,
        speed: Optional[float] = None,
    ) -> None:
        """Sends ``axis`` to ``angle``; with ``wait``, returns once there.

        ``speed`` (in the call's units per second) is the axis's travel
        speed for this move alone: the speed before is put back when this
        unit sees the move end, at the end of a wait (``wait=True``, or a
        later :meth:`wait` that does not time out), or before the next
        move, point, :meth:`halt` or :meth:`set_mode`, whichever comes
        first; a :meth:`set_speed` in between sets the speed for good.
        """
        letter = _AXIS_NAMES.get(axis) if isinstance(axis, str) else None
        self._go(
            (letter,),
            speed,
            degrees,
            wait,
            lambda: _kirvane.Controller.set_speed(self, axis, speed, degrees),
            lambda then: _kirvane.Controller.move(
                self, axis, angle, then, degrees
            ),
        )

    def point(
        self,
        pan: float,
        tilt: float,
        wait: bool = False,
        degrees: Optional[bool] = None,
        speed: Optional[float] = None,
    ) -> None:
        """Sends both axes to ``pan``, ``tilt``; with ``wait``, returns
        once they are there. ``speed`` is the travel speed of both axes
        for this move alone, put back as :meth:`move` tells."""
        self._go(
            ("pan", "tilt"),
            speed,
            degrees,
            wait,
            lambda: _kirvane.Controller.set_speeds(
                self, speed, speed, degrees
            ),
            lambda then: _kirvane.Controller.point(
                self, pan, tilt, then, degrees
            ),
        )

    def _go(self, axes, speed, degrees, wait, set_speed, send):
        """Sends a move (``send(wait)``); with ``speed``, at that speed on
        ``axes`` for this move alone, the speeds before put back later."""
        if speed is None:
            if self._saved_speeds:
                with self._speed_lock:
                    self._put_speeds_back()
            send(wait)
            return
        with self._speed_lock:
            self._check_speeds(tuple((axis, speed) for axis in axes), degrees)
            self._with_speeds(axes, set_speed, lambda: send(False))
        if wait:
            self.wait()

    def set_speed(
        self, axis: str, speed: float, degrees: Optional[bool] = None
    ) -> None:
        """Sets the axis's speed for every later move (its travel speed in
        position mode, its signed speed in velocity mode)."""
        with self._speed_lock:
            _kirvane.Controller.set_speed(self, axis, speed, degrees)
            self._saved_speeds.pop(_AXIS_NAMES.get(axis), None)

    def set_speeds(
        self, pan: float, tilt: float, degrees: Optional[bool] = None
    ) -> None:
        """Sets both axes' speeds in one write, as :meth:`set_speed`."""
        if not self._saved_speeds:
            _kirvane.Controller.set_speeds(self, pan, tilt, degrees)
            return
        with self._speed_lock:
            _kirvane.Controller.set_speeds(self, pan, tilt, degrees)
            self._saved_speeds.clear()

    def set_mode(self, mode: str) -> None:
        """``"position"`` or ``"velocity"`` (``"i"``, ``"v"``)."""
        if self._saved_speeds:
            # In velocity mode a speed moves the head: the travel speeds
            # go back while they still are travel speeds.
            with self._speed_lock:
                self._put_speeds_back()
        _kirvane.Controller.set_mode(self, mode)

    def halt(self) -> None:
        """Stops both axes where they are and holds them, in position
        mode, with the targets of :meth:`wait` cancelled."""
        _kirvane.Controller.halt(self)
        if self._saved_speeds:
            with self._speed_lock:
                self._put_speeds_back()

    def _check_speeds(self, speeds, degrees) -> None:
        """Raises for a move's speed out of range, before anything is
        sent."""
        units = self.degrees if degrees is None else bool(degrees)
        for axis, value in speeds:
            value = float(value)
            if axis is None:
                continue  # the move itself names the unknown axis
            if not value > 0:
                raise OutOfRangeError(
                    f"a move's speed must be above 0, not "
                    f"{_format(value, units)}/s; nothing was sent",
                    (),
                    "out_of_range",
                )
            radians = math.radians(value) if units else value
            if not self._speed_in_range(axis, radians):
                raise OutOfRangeError(
                    self._range_message("set_speed", units, (axis, value)),
                    (),
                    "out_of_range",
                )

    def _with_speeds(self, axes, set_speeds, start) -> None:
        """Starts a move at its own speeds, noting the ones to put back;
        a move that does not start puts them back at once (the speed lock
        held)."""
        if _kirvane.Controller._mode(self) == "velocity":
            start()  # the unit refuses a target in velocity mode
            return
        saved = self._saved_speeds
        before = {
            axis: saved[axis] if axis in saved
            else _kirvane.Controller.speed(self, axis, degrees=False)
            for axis in axes
        }
        set_speeds()
        saved.update(before)
        try:
            start()
        except BaseException as error:
            try:
                self._put_speeds_back()
            except UnitError as failure:
                error.add_note(f"the speeds could not be put back: {failure}")
            raise

    def _put_speeds_back(self) -> None:
        """Puts back the speeds in force before a move at its own speed
        (the speed lock held)."""
        saved = dict(self._saved_speeds)
        self._saved_speeds.clear()
        if len(saved) == 2:
            _kirvane.Controller.set_speeds(
                self, saved["pan"], saved["tilt"], degrees=False
            )
        elif saved:
            ((axis, value),) = saved.items()
            _kirvane.Controller.set_speed(self, axis, value, degrees=False)

    # --- waiting ---

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Waits until both axes reach their last targets.

        Returns False when ``timeout`` seconds pass first (the head goes
        on). Raises :class:`CommandError` when an axis stalls. Any
        exception while it waits, Ctrl-C among them, halts the head first.
        A wait that ends (not timed out) puts back the speeds a move at its
        own ``speed=`` replaced.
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
        except BaseException as error:
            self._halt_after(error)
            if self._saved_speeds and self.is_open:
                try:
                    with self._speed_lock:
                        self._put_speeds_back()
                except UnitError as failure:
                    error.add_note(
                        f"the speeds could not be put back: {failure}"
                    )
            raise
        if self._saved_speeds:
            with self._speed_lock:
                self._put_speeds_back()
        return True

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
        # The same words as the tool's and the daemon's.
        message = _kirvane.failure_message(
            failure, self._port, self._baud, what
        )
        if failure in ("closed", "disconnected"):
            self._drop()
            return DisconnectedError(
                f"{message}; open it again", lines, failure
            )
        if failure == "out_of_range":
            return OutOfRangeError(
                self._range_message(call, degrees, values), lines, failure
            )
        if failure == "no_reply":
            return NoReplyError(message, lines, failure)
        return CommandError(message, lines, failure)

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
from .remote import (  # noqa: E402
    FloodError,
    LeaseError,
    LeaseLostError,
    RequestError,
    connect,
)
