# SPDX-License-Identifier: MIT
"""A simulated pan-tilt unit on a pseudo-terminal, for tests and demos.

::

    from kirvane.sim import SimulatedUnit

    with SimulatedUnit(stall="tilt") as sim, kirvane.Unit(sim.path) as unit:
        ...

The unit runs in a thread of its own until closed. Faults can be set at
construction or changed later with :meth:`SimulatedUnit.set_faults`.
"""

from __future__ import annotations

from typing import Optional

from . import _kirvane

__all__ = ["SimulatedUnit"]

# What each fault does is told in SimulatedUnit's docstring.
_FAULTS = frozenset(
    {
        "silent",
        "delay_ms",
        "refuse",
        "garbage",
        "overlong",
        "wrong_reset_ack",
        "reset_ack_stops_half_way",
        "stall",
        "hang_up_after",
        "hang_up_mid_exchange",
        "pace",
        "fault_every",
    }
)


def _faults(**faults) -> "_kirvane.Faults":
    settings = _kirvane.Faults()
    for name, value in faults.items():
        if name not in _FAULTS:
            raise TypeError(f"unknown fault {name!r}")
        if name == "stall":
            value = {"pan": "p", "p": "p", "tilt": "t", "t": "t", None: "\0"}[
                value
            ]
        setattr(settings, name, value)
    return settings


class SimulatedUnit:
    """A simulated unit, serving on :attr:`path` until closed.

    Settings: ``latency_ms`` (hold replies as a USB-serial adapter's latency
    timer does), ``long_form`` (start echoing, in sentences, as a real unit
    does until told otherwise), ``implausible_until_reset``, ``reset_ms``,
    ``pan_min``/``pan_max``/``tilt_min``/``tilt_max`` (steps), ``speed``
    (steps per second), ``resolution`` (seconds of arc per step),
    ``link_path`` (a symbolic link to the device). Faults:

    - ``silent``: never answer; ``delay_ms``: answer this late;
    - ``refuse``: refuse every command; ``garbage``: answer with noise;
      ``overlong``: answer with lines over 1000 bytes;
    - ``wrong_reset_ack``, ``reset_ack_stops_half_way``: a reset that fails;
    - ``stall``: ``"pan"`` or ``"tilt"`` takes targets but never moves;
    - ``hang_up_after``: hang up once this many commands are answered
      (``hang_up_mid_exchange``: on the next command instead);
    - ``pace``: take the line's wire time both ways;
    - ``fault_every``: apply the reply faults to every Nth command only.
    """

    def __init__(
        self,
        *,
        latency_ms: int = 0,
        long_form: bool = True,
        implausible_until_reset: bool = False,
        reset_ms: int = 200,
        pan_min: Optional[int] = None,
        pan_max: Optional[int] = None,
        tilt_min: Optional[int] = None,
        tilt_max: Optional[int] = None,
        speed: Optional[int] = None,
        resolution: Optional[float] = None,
        link_path: Optional[str] = None,
        **faults,
    ):
        settings = _kirvane.Settings()
        settings.latency_ms = latency_ms
        settings.long_form_at_start = long_form
        settings.implausible_until_reset = implausible_until_reset
        settings.reset_ms = reset_ms
        if link_path is not None:
            settings.link_path = str(link_path)
        pan, tilt = settings.pan, settings.tilt
        for axis, name, value in (
            (pan, "min_position", pan_min),
            (pan, "max_position", pan_max),
            (tilt, "min_position", tilt_min),
            (tilt, "max_position", tilt_max),
            (pan, "speed", speed),
            (tilt, "speed", speed),
            (pan, "resolution_arc_seconds", resolution),
            (tilt, "resolution_arc_seconds", resolution),
        ):
            if value is not None:
                setattr(axis, name, value)
        settings.pan, settings.tilt = pan, tilt
        settings.faults = _faults(**faults)
        self._core = _kirvane.SimulatedUnit(settings)

    def __enter__(self) -> "SimulatedUnit":
        return self

    def __exit__(self, *exception) -> None:
        self.close()

    def close(self) -> None:
        """Stops serving; the device path goes away."""
        self._core = None

    @property
    def path(self) -> str:
        """The device path, for :class:`kirvane.Unit`."""
        return self._core.path

    def set_faults(self, **faults) -> None:
        """Replaces the faults from the next command on."""
        self._core.set_faults(_faults(**faults))

    def position(self, axis: str) -> int:
        """Where the simulated axis is now, in steps."""
        return self._core.position(
            {"pan": "p", "p": "p", "tilt": "t", "t": "t"}[axis]
        )

    @property
    def commands_served(self) -> int:
        return self._core.commands_served

    @property
    def serving(self) -> bool:
        """False once the unit has hung up by a fault, or been closed."""
        return self._core is not None and self._core.serving
