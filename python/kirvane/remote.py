# SPDX-License-Identifier: MIT
"""A unit served by kirvaned, with the methods of :class:`kirvane.Unit`.

::

    import kirvane

    with kirvane.connect("/run/kirvane/kirvaned.sock", degrees=True) as unit:
        print(unit.positions())            # anyone may read and watch
        unit.point(0, 0, wait=True)        # the lease for this move alone
        with unit.lease(priority=1):       # the lease for a whole block
            unit.point(30, -10, wait=True)
        for sample in unit.watch(rate=10):
            print(sample.pan, sample.tilt, sample.moving)

The same names, units and exceptions as :class:`kirvane.Unit`, plus
:meth:`RemoteUnit.watch` and :meth:`RemoteUnit.lease`. One connection may
be shared between threads: answers are matched to their requests.

The head is shared: a halt this client makes by itself (leaving a block by
an exception, Ctrl-C during a wait) halts it only while this client holds
the lease or nobody does; once another client took the lease over, the
head is left to it, and the exception says who took it. :meth:`halt`
halts it for anyone.
"""

from __future__ import annotations

import contextlib
import getpass
import grp
import itertools
import json
import os
import pwd
import queue
import socket
import stat
import sys
import threading
from dataclasses import dataclass
from typing import Iterator, Optional, Tuple, Union

from . import (
    _kirvane,
    AxisCalibration,
    Calibration,
    CommandError,
    DisconnectedError,
    NoReplyError,
    OpenError,
    OutOfRangeError,
    UnitClosedError,
    UnitError,
    _HaltsOnError,
)

__all__ = [
    "LeaseError",
    "LeaseLostError",
    "RemoteUnit",
    "RequestError",
    "Sample",
    "UnitEvent",
    "connect",
]

# How long an answer may take before the daemon counts as gone; a wait's
# answer comes when the head is there, so it has no such bound.
ANSWER_TIMEOUT = 30.0
_MODES = {"position": "i", "i": "i", "velocity": "v", "v": "v"}
_MODE_NAMES = {"i": "position", "v": "velocity"}
_AXES = {"pan": "pan", "p": "pan", "tilt": "tilt", "t": "tilt"}


class LeaseError(CommandError):
    """A command refused for the lease: another client holds it
    (``failure`` ``"lease_held"``), or the command needs a lease of its own
    (``"lease_required"``: :meth:`RemoteUnit.continuous`). The message is
    the daemon's; ``holder`` is the daemon's account of the holder (a dict
    with ``"label"``, ``"priority"``, ``"client"``, ...) or None."""

    def __init__(self, message, lines=(), failure=None, holder=None):
        super().__init__(message, lines, failure)
        self.holder = holder


class LeaseLostError(LeaseError):
    """Another client took this client's lease over, or replaced the target
    this client waited for (``failure`` ``"lease_lost"``); ``holder`` is the
    new holder. The head is left to it: it is not halted for this error."""


class RequestError(UnitError, ValueError):
    """The daemon refused the request itself (a bad value, an unknown unit,
    too many requests at once)."""


@dataclass(frozen=True)
class Sample:
    """One position of the watch stream, measured by the daemon's poll."""

    pan: float
    tilt: float
    mode: str  # "position" or "velocity"
    moving: bool
    target: Optional[Tuple[Optional[float], Optional[float]]]
    reached: Optional[bool]
    dropped: int  # samples this client read too slowly to get
    time: float


@dataclass(frozen=True)
class UnitEvent:
    """The unit's device went away (``"disconnected"``) or came back
    (``"connected"``, calibrated again)."""

    state: str
    device: str
    message: str = ""


_ERRORS = {
    "out_of_range": OutOfRangeError,
    "no_reply": NoReplyError,
    "disconnected": DisconnectedError,
    "closed": DisconnectedError,
    "lease_required": LeaseError,
    "lease_held": LeaseError,
    "lease_lost": LeaseLostError,
    "bad_request": RequestError,
    "unknown_command": RequestError,
    "unknown_unit": RequestError,
    "too_long": RequestError,
    "flood": RequestError,
    "unauthorized": RequestError,
}


def _parse_address(address: str):
    """A Unix socket path, or ``host:port`` (``[::1]:port`` for IPv6)."""
    host, colon, port = address.rpartition(":")
    if colon and port.isdigit() and host and "/" not in host:
        return socket.AF_INET6 if host.startswith("[") else socket.AF_INET, (
            host.strip("[]"),
            int(port),
        )
    return socket.AF_UNIX, address


def _socket_advice(path: str) -> str:
    """Who may connect to the socket at ``path`` (connecting needs write
    permission), for a connection refused; "" when the socket's own mode
    does not tell (a directory on the way refuses)."""
    try:
        status = os.stat(path)
    except OSError:
        return ""
    if status.st_mode & stat.S_IWGRP:
        try:
            group = grp.getgrgid(status.st_gid).gr_name
        except KeyError:
            group = str(status.st_gid)
        return (
            f" (join the group '{group}': sudo usermod -aG {group} $USER, "
            "then log in again)"
        )
    if status.st_mode & stat.S_IWOTH:
        return ""
    try:
        owner = pwd.getpwuid(status.st_uid).pw_name
    except KeyError:
        owner = str(status.st_uid)
    return (
        f" (the socket is private to its owner '{owner}', mode "
        f"{stat.S_IMODE(status.st_mode):04o}: run the program as "
        f"'{owner}', or have the socket's group given write access, as "
        "kirvaned.socket does)"
    )


def _client_text(text: Optional[str], default: Optional[str] = None):
    """A name or user this client made up itself, as the daemon takes one:
    no control characters, at most 64 bytes; ``default`` when empty."""
    if not text:
        return default
    text = "".join(c for c in text if c.isprintable())
    while len(text.encode()) > 64:
        text = text[:-1]
    return text or default


def _script_name() -> str:
    argv = getattr(sys, "argv", None) or [""]
    return _client_text(os.path.basename(argv[0] or ""), "python")


def _login_name() -> Optional[str]:
    try:
        return _client_text(getpass.getuser())
    except Exception:  # no login name to be had: the daemon goes without
        return None


def _open_error(address: str, family, error: OSError) -> OpenError:
    where = f"kirvaned on {address}"
    if isinstance(error, FileNotFoundError):
        text = f"no kirvaned socket at {address} (is kirvaned running?)"
        cause = "not_found"
    elif isinstance(error, PermissionError):
        text = f"could not connect to {where}: permission denied"
        cause = "permission"
        if family == socket.AF_UNIX:
            text += _socket_advice(address)
    elif isinstance(error, ConnectionRefusedError):
        text = f"could not connect to {where}: nothing is listening there"
        cause = "not_found"
    else:
        text = f"could not connect to {where}: {error.strerror or error}"
        cause = "unknown"
    return OpenError(text, (), cause, error.errno, address)


def _left_to(holder) -> str:
    """The note on an exception that ended a block whose lease another
    client took over."""
    who = holder.get("label") or holder.get("peer") or "another client"
    return (
        f"the head was left to its new holder: {who} took the lease over "
        f"at priority {holder.get('priority')}"
    )


class _LeaseBlock:
    """One ``with unit.lease()`` block: whether another client took the
    lease over since it was acquired, and who."""

    def __init__(self, client: Optional[int]):
        self.client = client
        self.taken_by = None  # the new holder
        self.ended = threading.Event()  # taken over or expired

    def lose(self, holder) -> None:
        if self.taken_by is None:
            self.taken_by = holder or {}
        self.ended.set()


class RemoteUnit(_HaltsOnError):
    """One unit served by kirvaned; see :func:`connect`."""

    def __init__(
        self,
        address: Union[str, os.PathLike],
        token: Optional[str] = None,
        unit: Optional[str] = None,
        degrees: bool = False,
        timeout: float = ANSWER_TIMEOUT,
        name: Optional[str] = None,
    ):
        self._address = os.fspath(address)
        self._unit = unit
        self._degrees = bool(degrees)
        self._timeout = timeout
        self._ids = itertools.count(1)
        # pending, watchers, lease blocks, lost, closed
        self._lock = threading.Lock()
        self._send_lock = threading.Lock()
        self._pending = {}  # id -> [event, answer, on_answer]
        self._watchers = []
        self._lease_blocks = []
        self._lost: Optional[str] = None
        self._closed = False
        self._calibration_record: Optional[Calibration] = None
        self.name = _script_name() if name is None else name
        self.user = _login_name()
        self.label: Optional[str] = None
        self.client: Optional[int] = None
        family, target = _parse_address(self._address)
        self._socket = socket.socket(family, socket.SOCK_STREAM)
        try:
            self._socket.settimeout(timeout)
            self._socket.connect(target)
            self._socket.settimeout(None)
        except OSError as error:
            self._socket.close()
            if isinstance(error, socket.timeout):
                raise OpenError(
                    f"could not connect to kirvaned on {self._address}: "
                    "no answer",
                    (),
                    "no_reply",
                    None,
                    self._address,
                ) from None
            raise _open_error(self._address, family, error) from None
        self._greeting = queue.SimpleQueue()
        self._reader = threading.Thread(
            target=self._read, name="kirvane-remote", daemon=True
        )
        self._reader.start()
        try:
            self.greeting = self._greeting.get(timeout=timeout)
        except queue.Empty:
            self._socket.close()
            raise OpenError(
                f"kirvaned on {self._address} did not greet the client",
                (),
                "no_reply",
                None,
                self._address,
            ) from None
        if self.greeting is None or self.greeting.get("type") != "version":
            self._socket.close()
            raise OpenError(
                f"{self._address} is not kirvaned (no greeting)",
                (),
                "unknown",
                None,
                self._address,
            )
        if self.greeting.get("auth") == "required":
            if token is None:
                self.close()
                raise OpenError(
                    f"kirvaned on {self._address} needs a token "
                    "(connect(..., token=...))",
                    (),
                    "unauthorized",
                    None,
                    self._address,
                )
            try:
                self._ask(
                    {"cmd": "auth", "token": _kirvane.trim_token(token)}
                )
            except RequestError as error:
                self.close()
                raise OpenError(
                    f"kirvaned on {self._address} refused the token",
                    error.lines,
                    "unauthorized",
                    None,
                    self._address,
                ) from None
        self._hello()

    def _hello(self) -> None:
        """Names this client, so that others see who holds the lease."""
        request = {"cmd": "hello", "name": self.name}
        if self.user is not None:
            request["user"] = self.user
        try:
            answer = self._ask(request)
        except RequestError as error:
            if error.failure == "unknown_command":
                return  # a daemon older than names: it labels us itself
            self.close()
            raise
        except UnitError:
            self.close()
            raise
        self.label = answer.get("label")
        self.client = answer.get("client")

    # --- the connection ---

    def _read(self):
        buffer = b""
        greeted = False
        try:
            while True:
                data = self._socket.recv(65536)
                if not data:
                    break
                buffer += data
                *lines, buffer = buffer.split(b"\n")
                for line in lines:
                    if not line.strip():
                        continue
                    message = json.loads(line)
                    if not greeted:
                        greeted = True
                        self._greeting.put(message)
                    else:
                        self._dispatch(message)
        except (OSError, ValueError):
            pass
        finally:
            if not greeted:
                self._greeting.put(None)
            self._lose(f"the connection to kirvaned on {self._address} "
                       "was lost")

    def _dispatch(self, message):
        with self._lock:
            slot = self._pending.pop(message.get("id"), None)
            watchers = list(self._watchers)
            blocks = list(self._lease_blocks)
        kind = message.get("type")
        if slot is not None:
            if slot[2] is not None:
                slot[2](message)  # before any later message is read
            slot[1] = message
            slot[0].set()
        elif kind == "lease" and "event" in message:
            self._lease_event(message, blocks)
        elif kind == "position" and "moving" in message:
            for watcher in watchers:
                watcher.put(message)
        elif kind == "unit" and "state" in message:
            for watcher in watchers:
                watcher.put(message)

    def _lease_event(self, message, blocks) -> None:
        """Tells the lease blocks under way that their lease went."""
        if self._unit is not None and message.get("unit") not in (
            None,
            self._unit,
        ):
            return
        event = message["event"]
        holder = message.get("holder")
        for block in blocks:
            if event == "taken_over":
                block.lose(holder)
            elif event == "expired":
                block.ended.set()
            elif (
                event == "changed"
                and not message.get("held")
                and holder is not None
                and holder.get("client") != block.client
            ):
                block.lose(holder)

    def _lose(self, why):
        with self._lock:
            if self._lost is None:
                self._lost = why
            pending = list(self._pending.values())
            self._pending.clear()
            watchers = list(self._watchers)
        for slot in pending:
            slot[0].set()
        for watcher in watchers:
            watcher.put(None)

    def _ask(self, request, timeout: Optional[float] = -1.0,
             on_answer=None):
        """Sends ``request`` and returns its answer; raises its error.
        ``on_answer(answer)`` runs in the reader, in order with the
        messages around the answer."""
        if timeout is not None and timeout < 0:
            timeout = self._timeout
        request_id = next(self._ids)
        request = dict(request, id=request_id)
        if self._unit is not None:
            request["unit"] = self._unit
        slot = [threading.Event(), None, on_answer]
        with self._lock:
            self._check_usable()
            self._pending[request_id] = slot
        data = json.dumps(request, allow_nan=False).encode() + b"\n"
        try:
            with self._send_lock:
                self._socket.sendall(data)
            if not slot[0].wait(timeout):
                raise NoReplyError(
                    f"no answer from kirvaned on {self._address} to "
                    f"{request['cmd']} within {timeout:g} s",
                    (),
                    "no_reply",
                )
        except OSError:
            self._lose(f"the connection to kirvaned on {self._address} "
                       "was lost")
        finally:
            with self._lock:
                self._pending.pop(request_id, None)
        answer = slot[1]
        if answer is None:
            with self._lock:
                self._check_usable()
            raise DisconnectedError(self._lost or "no answer", (), "closed")
        if answer.get("type") == "error":
            raise self._error(answer)
        return answer

    def _check_usable(self):
        if self._closed:
            raise UnitClosedError(
                f"the unit is closed (kirvaned on {self._address})",
                (),
                "closed",
            )
        if self._lost is not None:
            raise DisconnectedError(self._lost, (), "disconnected")

    def _error(self, answer) -> UnitError:
        code = answer.get("code", "failed")
        kind = _ERRORS.get(code, CommandError)
        lines = answer.get("lines", ())
        message = answer.get("message") or code
        if issubclass(kind, LeaseError):
            return kind(message, lines, code, answer.get("holder"))
        return kind(message, lines, code)

    # --- life cycle ---

    def close(self) -> None:
        """Ends the connection; the head is left as it is (the daemon halts
        it if this connection held the lease)."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
        with contextlib.suppress(OSError):
            self._socket.shutdown(socket.SHUT_RDWR)
        self._socket.close()

    def __del__(self):
        with contextlib.suppress(Exception):
            self.close()

    def __repr__(self) -> str:
        state = "open" if self.is_open else "closed"
        who = self.label or getattr(self, "name", "?")
        return f"<kirvane.RemoteUnit {self._address} as {who!r}, {state}>"

    @property
    def is_open(self) -> bool:
        with self._lock:
            return not self._closed and self._lost is None

    @property
    def degrees(self) -> bool:
        return self._degrees

    @property
    def port(self) -> str:
        return self._address

    # --- queries ---

    def _units(self, degrees: Optional[bool]) -> str:
        return "deg" if (self._degrees if degrees is None else degrees) else (
            "rad"
        )

    def _axis(self, axis: str) -> str:
        try:
            return _AXES[axis]
        except (KeyError, TypeError):
            raise ValueError(
                f"unknown axis {axis!r} (use 'pan', 'p', 'tilt' or 't')"
            ) from None

    @property
    def calibration(self) -> Calibration:
        """Resolution and limits of both axes, as the daemon read them."""
        if self._calibration_record is None:
            info = self._ask({"cmd": "info"})

            def axis(name):
                values = info[name]
                return AxisCalibration(
                    *(
                        values[key]["rad"]
                        for key in (
                            "resolution",
                            "position_min",
                            "position_max",
                            "speed_min",
                            "speed_max",
                        )
                    )
                )

            self._calibration_record = Calibration(axis("pan"), axis("tilt"))
        return self._calibration_record

    def position(self, axis: str, degrees: Optional[bool] = None) -> float:
        answer = self._ask({"cmd": "get", "axis": self._axis(axis)})
        return answer["position"][self._units(degrees)]

    def positions(self, degrees: Optional[bool] = None) -> Tuple[float, float]:
        answer = self._ask({"cmd": "get"})
        units = self._units(degrees)
        return (
            answer["position"]["pan"][units],
            answer["position"]["tilt"][units],
        )

    def speed(self, axis: str, degrees: Optional[bool] = None) -> float:
        answer = self._ask({"cmd": "get", "axis": self._axis(axis)})
        return answer["speed"][self._units(degrees)]

    @property
    def mode(self) -> Optional[str]:
        return _MODE_NAMES.get(self._ask({"cmd": "info"})["mode"])

    # --- commands ---
    #
    # A moving command needs the lease: the one this client holds (see
    # lease()), or, when nobody holds it, one the daemon gives for that
    # command alone (until the head is there, for a target).

    def move(
        self,
        axis: str,
        angle: float,
        wait: bool = False,
        degrees: Optional[bool] = None,
        speed: Optional[float] = None,
    ) -> None:
        """As :meth:`kirvane.Unit.move`. ``speed`` (in the call's units per
        second) is the axis's speed for this move alone: the daemon puts
        the speed before back when the move ends (arrived, stalled, halted
        or replaced). With ``wait``, returns only once the head is at this
        target; raises :class:`LeaseLostError` when another client took
        the lease over or set another target meanwhile."""
        request = {
            "cmd": "move",
            "axis": self._axis(axis),
            "angle": float(angle),
            "units": self._units(degrees),
        }
        self._target(request, wait, speed)

    def point(
        self,
        pan: float,
        tilt: float,
        wait: bool = False,
        degrees: Optional[bool] = None,
        speed: Optional[float] = None,
    ) -> None:
        """As :meth:`kirvane.Unit.point`; ``speed`` and ``wait`` as for
        :meth:`move` (``speed`` for both axes)."""
        request = {
            "cmd": "point",
            "pan": float(pan),
            "tilt": float(tilt),
            "units": self._units(degrees),
        }
        self._target(request, wait, speed)

    def _target(self, request, wait: bool, speed: Optional[float]) -> None:
        if speed is not None:
            request["speed"] = float(speed)
        if not wait:
            self._ask(request)
            return
        # The wait travels with its target, so that it can only end well
        # at this target and not at one another client set since.
        request["wait"] = True
        self._waited(request)

    def wait(self, timeout: Optional[float] = None) -> bool:
        """As :meth:`kirvane.Unit.wait`: False when ``timeout`` runs out;
        any exception while it waits, Ctrl-C among them, halts the head,
        unless the lease went to another client. Raises
        :class:`LeaseLostError` when another client took the lease over or
        set another target while it waited."""
        request = {"cmd": "wait"}
        if timeout is not None:
            request["timeout"] = max(0.0, float(timeout))
        return self._waited(request)

    def _waited(self, request) -> bool:
        """Sends a request that answers when the head is there."""
        try:
            self._ask(request, None)
            return True
        except CommandError as error:
            if error.failure == "timed_out":
                return False
            self._halt_after(error)
            raise
        except BaseException as error:
            self._halt_after(error)
            raise

    def set_speed(
        self, axis: str, speed: float, degrees: Optional[bool] = None
    ) -> None:
        """The axis's speed for every later move, by every client of the
        unit (see ``speed=`` of :meth:`point` for one move)."""
        self._ask(
            {
                "cmd": "speed",
                "axis": self._axis(axis),
                "speed": float(speed),
                "units": self._units(degrees),
            }
        )

    def set_speeds(
        self, pan: float, tilt: float, degrees: Optional[bool] = None
    ) -> None:
        """Both axes' speeds, as :meth:`set_speed`."""
        self._ask(
            {
                "cmd": "speeds",
                "pan": float(pan),
                "tilt": float(tilt),
                "units": self._units(degrees),
            }
        )

    def continuous(
        self, pan: float, tilt: float, degrees: Optional[bool] = None
    ) -> None:
        """Both axes at these signed speeds, in velocity mode, until a halt
        (or the lease ends: the daemon then halts the head). Needs a lease
        of this client's own (:meth:`lease`): it keeps the head moving
        after the command."""
        self._ask(
            {
                "cmd": "continuous",
                "pan": float(pan),
                "tilt": float(tilt),
                "units": self._units(degrees),
            }
        )

    def set_mode(self, mode: str) -> None:
        try:
            letter = _MODES[mode]
        except (KeyError, TypeError):
            raise ValueError(
                f"unknown mode {mode!r} (use 'position' or 'velocity')"
            ) from None
        self._ask({"cmd": "mode", "mode": letter})

    def halt(self) -> None:
        """Halts the head, whoever holds the lease."""
        self._ask({"cmd": "halt"})

    def _automatic_halt(self, error: BaseException) -> None:
        """Halts the head because of ``error``, unless another client holds
        the lease: the daemon decides, in one step with the halt."""
        if isinstance(error, LeaseLostError):
            return  # the head is the new holder's; the error names it
        try:
            self._ask({"cmd": "halt", "automatic": True})
        except LeaseError as refused:
            if not isinstance(error, LeaseError):
                error.add_note(f"the head was left to its holder: {refused}")

    # --- watching and the lease ---

    def watch(
        self, rate: float = 10.0, degrees: Optional[bool] = None
    ) -> Iterator[Union[Sample, UnitEvent]]:
        """Yields a :class:`Sample` at ``rate`` Hz (up to the line's pace),
        and a :class:`UnitEvent` when the device goes or comes back, until
        the iterator is closed (a ``break`` out of its loop closes it)."""
        if not rate > 0:
            raise ValueError(f"a watch needs a rate above 0 Hz, not {rate}")
        units = self._units(degrees)
        # Longer than any pause between samples, so only a daemon that
        # stopped sending ends the stream.
        patience = max(self._timeout, 3 / rate)
        stream = queue.SimpleQueue()
        with self._lock:
            self._watchers.append(stream)
        try:
            self._ask({"cmd": "watch", "rate": float(rate)})
            while True:
                try:
                    message = stream.get(timeout=patience)
                except queue.Empty:
                    raise NoReplyError(
                        f"kirvaned on {self._address} sent nothing for "
                        f"{patience:g} s",
                        (),
                        "no_reply",
                    ) from None
                if message is None:
                    with self._lock:
                        self._check_usable()
                    raise DisconnectedError(self._lost or "", (), "closed")
                if message["type"] == "unit":
                    yield UnitEvent(
                        message["state"],
                        message["device"],
                        message.get("message", ""),
                    )
                    continue
                target = message["target"]
                yield Sample(
                    message["position"]["pan"][units],
                    message["position"]["tilt"][units],
                    _MODE_NAMES.get(message["mode"], message["mode"]),
                    message["moving"],
                    None
                    if target is None
                    else tuple(
                        target[axis][units] if axis in target else None
                        for axis in ("pan", "tilt")
                    ),
                    message["reached"],
                    message["dropped"],
                    message["time"],
                )
        finally:
            with self._lock:
                self._watchers.remove(stream)
                others = bool(self._watchers)
            if not others and self.is_open:
                with contextlib.suppress(UnitError):
                    self._ask({"cmd": "watch", "rate": 0})

    @contextlib.contextmanager
    def lease(self, priority: int = 0, ttl: float = 2.0):
        """Holds the lease for the whole block, renewed every third of
        ``ttl``; then released. Yields the daemon's holder object.

        A higher priority takes the lease over from another client; an
        equal or lower one raises :class:`LeaseError` naming the holder.
        Should this program stop renewing (it hangs, or dies), the daemon
        halts the head within ``ttl``.

        Once another client took the lease over, the block's commands
        raise :class:`LeaseLostError` naming it (a wait under way too), and
        leaving the block neither halts the head nor releases the lease:
        both are the new holder's. Leaving the block by an exception halts
        the head first, unless the lease was taken over; then the
        exception goes on with a note naming who took it."""
        block = _LeaseBlock(self.client)

        def granted(answer):
            # From here on, a take-over is this block's.
            holder = answer.get("holder") or {}
            if answer.get("held") and holder.get("client") is not None:
                block.client = holder["client"]
            if answer.get("held"):
                with self._lock:
                    self._lease_blocks.append(block)

        try:
            answer = self._ask(
                {"cmd": "lease", "op": "acquire", "priority": int(priority),
                 "ttl": float(ttl)},
                on_answer=granted,
            )
            if not answer.get("held"):
                raise LeaseError(
                    "kirvaned did not grant the lease", (), "lease_held",
                    answer.get("holder"),
                )
            yield from self._held(block, ttl, answer.get("holder"))
        finally:
            with self._lock:
                if block in self._lease_blocks:
                    self._lease_blocks.remove(block)

    def _held(self, block: _LeaseBlock, ttl: float, holder):
        stop = threading.Event()

        def renew():
            while not stop.wait(ttl / 3) and not block.ended.is_set():
                try:
                    self._ask({"cmd": "lease", "op": "renew",
                               "ttl": float(ttl)})
                except LeaseLostError as error:
                    block.lose(error.holder)
                    return
                except UnitError:
                    return  # expired, or the connection went

        renewer = threading.Thread(
            target=renew, name="kirvane-lease", daemon=True
        )
        renewer.start()
        try:
            yield holder
        except BaseException as error:
            if isinstance(error, LeaseLostError):
                block.lose(error.holder)
            if block.taken_by is None:
                self._halt_after(error)
            elif not isinstance(error, LeaseError):
                self._halted_for = id(error)  # nor on leaving `with`
                error.add_note(_left_to(block.taken_by))
            raise
        finally:
            stop.set()
            renewer.join()
            # A lease taken over is the new holder's to release.
            if block.taken_by is None and self.is_open:
                with contextlib.suppress(UnitError):
                    self._ask({"cmd": "lease", "op": "release"})


def connect(
    address: Union[str, os.PathLike],
    token: Optional[str] = None,
    unit: Optional[str] = None,
    degrees: bool = False,
    timeout: float = ANSWER_TIMEOUT,
    name: Optional[str] = None,
) -> RemoteUnit:
    """Connects to kirvaned at ``address`` (a Unix socket path, or
    ``host:port``), for the unit named ``unit`` (the only one when
    omitted), presenting ``token`` when the daemon asks for one (a file's
    contents as they are: the line end is dropped, as the daemon does).

    The client names itself ``name`` (by default the script's file name,
    ``"python"`` when there is none) with the login name: other clients
    see it in the holder of the lease. ``RemoteUnit.label`` is the text
    the daemon shows them, such as ``"tracker (alice)"``.

    Raises :class:`kirvane.OpenError` when it cannot connect, saying why.
    """
    return RemoteUnit(address, token, unit, degrees, timeout, name)
