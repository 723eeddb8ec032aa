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
:meth:`RemoteUnit.watch`, :meth:`RemoteUnit.lease` and
:meth:`RemoteUnit.status`. One connection may be shared between threads:
answers are matched to their requests. A call with no other in flight
reads its own answer from the socket; while others wait or a watch runs,
one thread at a time reads for all.

The head is shared: a halt this client makes by itself (leaving a block by
an exception, Ctrl-C during a wait) halts it only while this client holds
the lease or nobody does; once another client took the lease over, the
head is left to it, and the exception says who took it. :meth:`halt`
halts it for anyone.
"""

from __future__ import annotations

import collections
import contextlib
import getpass
import grp
import itertools
import json
import os
import pwd
import select
import socket
import stat
import sys
import threading
import time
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
    "FloodError",
    "LeaseError",
    "LeaseLostError",
    "RemoteUnit",
    "RequestError",
    "Sample",
    "UnitEvent",
    "UnitStatus",
    "connect",
]

# How long an answer may take before the daemon counts as gone; a wait's
# answer comes when the head is there, so it has no such bound.
ANSWER_TIMEOUT = 30.0
_MODES = {"position": "i", "i": "i", "velocity": "v", "v": "v"}
_MODE_NAMES = {"i": "position", "v": "velocity"}
_AXES = {"pan": "pan", "p": "pan", "tilt": "tilt", "t": "tilt"}
# Requests go out compact, and NaN is refused as the daemon would.
_encode = json.JSONEncoder(
    allow_nan=False, check_circular=False, separators=(",", ":")
).encode
_decode = json.JSONDecoder().raw_decode
# The socket's bytes land in a zero-filled buffer: JSON text holds no NUL,
# so the first NUL marks the end of what came, even when an exception
# (Ctrl-C) arrives between a receive and the count it returned.
_BUFFER_BYTES = 65536
_ZEROS = bytes(_BUFFER_BYTES)
# How long a thread waits for another's reading before it looks again.
_SLICE = 0.5
# Requests given up before their answer, remembered for a refusal that
# names none (at most so many).
_UNANSWERED_KEPT = 1024
# Open connections live until closed or lost, as a file's would not: one
# dropped unclosed would take the lease of its move with it, and the daemon
# would halt the head.
_OPEN = set()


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
    too many presets)."""


class FloodError(RequestError):
    """The daemon refused the request for too many at once (above 500 a
    second, or too many waiting for the unit): it was not run. The
    connection goes on; slow down and ask again."""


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
    (``"connected"``, calibrated again); ``reason`` says why it is not
    connected, naming the device ("" when connected)."""

    state: str
    device: str
    message: str = ""
    reason: str = ""


@dataclass(frozen=True)
class UnitStatus:
    """The daemon's account of its unit, from :meth:`RemoteUnit.status`.

    ``state`` is ``"connected"``, or why the device is not: ``"missing"``
    (no such path), ``"permission"``, ``"busy"`` (another program has it),
    ``"no_reply"``, ``"not_up"`` (it answered but did not come up) or
    ``"unknown"``; ``reason`` says it in words with the device's path,
    such as ``"could not connect to the unit on /dev/ttyUSB0: no such
    device (is the adapter plugged in?)"`` ("" when connected)."""

    name: str
    device: str
    state: str
    reason: str

    @property
    def connected(self) -> bool:
        return self.state == "connected"

    @classmethod
    def of(cls, description) -> "UnitStatus":
        """From the daemon's unit description (a daemon older than states
        tells only whether it is connected)."""
        connected = description.get("connected", False)
        return cls(
            description.get("name", ""),
            description.get("device", ""),
            description.get("state")
            or ("connected" if connected else "unknown"),
            description.get("reason", ""),
        )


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
    "too_many": RequestError,
    "flood": FloodError,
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


class _Slot:
    """One request's answer, once it came (``done``; ``answer`` None when
    the connection went first)."""

    __slots__ = ("answer", "done", "on_answer")

    def __init__(self, on_answer):
        self.answer = None
        self.done = False
        self.on_answer = on_answer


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
        # Everything below but the socket's buffer; _changed tells the
        # threads that wait that an answer came, or the reading is free.
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._waiting = 0
        self._reading = False  # a thread has the socket to read
        self._keeper = None  # the thread that reads while watches run
        # Ids go out in their order under this lock.
        self._send_lock = threading.Lock()
        self._pending = {}  # id -> _Slot
        self._unanswered = {}  # ids given up before their answer
        self._refusals = []  # [ids it may answer, refusal] without an id
        self._watchers = []  # a deque of messages for each watch
        self._lease_blocks = []
        self._lost: Optional[str] = None
        self._closed = False
        self._buffer = bytearray(_BUFFER_BYTES)
        self._start = 0  # of the first line not taken yet
        self._end = 0  # of what came
        self._greeted = False
        self.greeting = None
        self._calibration_record: Optional[Calibration] = None
        self._served: Optional[str] = unit  # the unit's name, once known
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
        self._poller = select.poll()
        self._poller.register(self._socket, select.POLLIN)
        _OPEN.add(self)
        if not self._await(
            self._was_greeted, time.monotonic() + timeout
        ):
            self.close()
            raise OpenError(
                f"kirvaned on {self._address} did not greet the client",
                (),
                "no_reply",
                None,
                self._address,
            ) from None
        if self.greeting is not None and (
            self.greeting.get("code") == "too_many_clients"
        ):
            self.close()
            raise OpenError(
                f"kirvaned on {self._address} refused the connection: "
                f"{self.greeting.get('message', 'too many clients')}",
                (),
                "busy",
                None,
                self._address,
            )
        if self.greeting is None or self.greeting.get("type") != "version":
            self.close()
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
                granted = self._ask(
                    {"cmd": "auth", "token": _kirvane.trim_token(token)}
                )
                # The daemon tells a client that needs its token who it is
                # only once it has presented it.
                self.greeting = dict(
                    self.greeting,
                    **{key: value for key, value in granted.items()
                       if key not in ("type", "ok", "needed", "id")},
                    auth="token",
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
    #
    # No thread reads the socket for its own sake: a thread that waits for
    # something (an answer, a watch's next message) reads it itself, unless
    # another thread reads already; then it waits for that one to hand it
    # over or to stop reading. Whoever reads hands every message on. While
    # watches run, a thread of the connection's own keeps reading, so that
    # the daemon never finds the connection stalled.

    def _was_greeted(self) -> bool:
        return self._greeted

    def _await(self, ready, deadline: Optional[float]) -> bool:
        """Until ``ready()`` (called under the lock or by the reader) holds
        or the connection ends: True; False when ``deadline`` (a
        ``time.monotonic()``; None: none) passed first."""
        reader = False
        try:
            with self._lock:
                while not ready():
                    if self._lost is not None or self._closed:
                        return True
                    if not self._reading:
                        self._reading = reader = True
                        break
                    left = _SLICE
                    if deadline is not None:
                        left = min(left, deadline - time.monotonic())
                        if left <= 0:
                            return False
                    self._waiting += 1
                    try:
                        self._changed.wait(left)
                    finally:
                        self._waiting -= 1
                else:
                    return True
            self._take_lines()  # any an interrupted reader left
            while not ready() and self._lost is None:
                if not self._receive(deadline):
                    return False
            return True
        finally:
            if reader:
                with self._lock:
                    self._reading = False
                    if self._waiting:
                        self._changed.notify_all()
                    closed = self._closed
                if closed:
                    self._socket.close()

    def _receive(self, deadline: Optional[float]) -> bool:
        """Reads what came within ``deadline`` (a slice at most) and hands
        it on; False when nothing came by the deadline. Only the thread
        that has the socket to read calls it."""
        left = _SLICE
        if deadline is not None:
            left = min(left, deadline - time.monotonic())
            if left <= 0:
                return False
        try:
            if not self._poller.poll(left * 1000):
                return deadline is None or time.monotonic() < deadline
            buffer = self._buffer
            end = buffer.find(0, self._end)  # what an interrupted one got
            if end < 0:
                end = len(buffer)
            self._end = end
            if end == len(buffer):
                if self._start == 0:  # a line longer than the buffer
                    buffer.extend(bytes(end))
                else:  # the last line's start to the front
                    start = self._start
                    kept = end - start
                    buffer[:kept] = buffer[start:end]
                    buffer[kept:end] = _ZEROS[: end - kept]
                    self._start = 0
                    self._end = end = kept
            if not self._socket.recv_into(memoryview(buffer)[end:]):
                self._lose(f"kirvaned on {self._address} closed the "
                           "connection")
                return True
        except (InterruptedError, BlockingIOError):
            return True
        except OSError:
            self._lose(f"the connection to kirvaned on {self._address} "
                       "was lost")
            return True
        self._take_lines()
        return True

    def _take_lines(self) -> None:
        """Hands on every whole line in the buffer."""
        buffer = self._buffer
        end = buffer.find(0, self._end)
        self._end = end = len(buffer) if end < 0 else end
        while True:
            start = self._start
            newline = buffer.find(10, start, end)
            if newline < 0:
                break
            try:
                message = _decode(buffer[start:newline].decode())[0]
            except ValueError:
                message = self._odd_line(buffer[start:newline])
            if not isinstance(message, dict):
                if message is None:  # a blank line
                    self._start = newline + 1
                    continue
                self._lose(f"kirvaned on {self._address} sent a line that "
                           "is not a JSON object")
                return
            if "id" in message or message.get("type") != "error":
                self._dispatch(message)
                self._start = newline + 1  # taken twice does no harm
            else:
                self._start = newline + 1  # taken twice would
                self._refused(message)
        if self._start == end:
            buffer[:end] = _ZEROS[:end] if end <= _BUFFER_BYTES else (
                bytes(end)
            )
            self._start = self._end = 0

    @staticmethod
    def _odd_line(line):
        """A line the fast decoder refused: None when blank, else what the
        full one makes of it (``False`` when not JSON)."""
        text = line.strip()
        if not text:
            return None
        try:
            return json.loads(text)
        except ValueError:
            return False

    def _dispatch(self, message) -> None:
        if not self._greeted:
            with self._lock:
                self.greeting = message
                self._greeted = True
            return
        request_id = message.get("id")
        kind = message.get("type")
        if request_id is not None:
            with self._lock:
                slot = self._pending.pop(request_id, None)
                if self._unanswered:
                    self._unanswered.pop(request_id, None)
                if self._refusals:
                    for ids, _ in self._refusals:
                        ids.discard(request_id)
                    self._match_refusals()
                if slot is not None and slot.on_answer is None:
                    slot.answer = message
                    slot.done = True
                    if self._waiting:
                        self._changed.notify_all()
                    return
            if slot is not None:
                slot.on_answer(message)  # before any later message
                slot.answer = message
                with self._lock:
                    slot.done = True
                    if self._waiting:
                        self._changed.notify_all()
                return
        if kind == "lease" and "event" in message:
            with self._lock:
                blocks = list(self._lease_blocks)
            self._lease_event(message, blocks)
        elif (kind == "position" and "moving" in message) or (
            kind == "unit" and "state" in message
        ):
            with self._lock:
                for watcher in self._watchers:
                    watcher.append(message)
                if self._waiting:
                    self._changed.notify_all()

    def _refused(self, refusal) -> None:
        """A refusal that names no request (too many requests a second,
        from a daemon that does not say which): it answers one of the
        requests that went out and have no answer yet."""
        with self._lock:
            ids = {key for key, slot in self._pending.items()
                   if not slot.done}
            ids.update(self._unanswered)
            if ids:
                self._refusals.append((ids, refusal))
                self._match_refusals()

    def _match_refusals(self) -> None:
        """Gives each refusal without an id to its request, once that is
        sure: the requests it may answer are those without an answer when
        it came, less those answered since. (The daemon does not answer in
        order: a refusal may come before earlier answers.)"""
        refusals = self._refusals
        while refusals:
            refusals[:] = [each for each in refusals if each[0]]
            everyone = set().union(*(ids for ids, _ in refusals))
            if len(everyone) <= len(refusals):
                # As many refusals as requests: each one's. They came in
                # the order the requests went out.
                for request_id, (_, refusal) in zip(
                    sorted(everyone), list(refusals)
                ):
                    self._give_refusal(request_id, refusal)
                refusals.clear()
                return
            sure = next((each for each in refusals if len(each[0]) == 1),
                        None)
            if sure is None:
                return
            refusals.remove(sure)
            (request_id,) = sure[0]
            for ids, _ in refusals:
                ids.discard(request_id)
            self._give_refusal(request_id, sure[1])

    def _give_refusal(self, request_id, refusal) -> None:
        self._unanswered.pop(request_id, None)
        slot = self._pending.pop(request_id, None)
        if slot is not None:
            slot.answer = dict(refusal, id=request_id)
            slot.done = True
            self._changed.notify_all()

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

    def _keep_reading(self) -> None:
        """While any watch runs: the reader of last resort, so that what
        the daemon streams is always taken in."""
        while True:
            with self._lock:
                if not self._watchers or self._lost or self._closed:
                    self._keeper = None
                    return
            self._await(self._no_watch, None)

    def _no_watch(self) -> bool:
        return not self._watchers

    def _lose(self, why) -> None:
        with self._lock:
            if self._lost is None:
                self._lost = why
            self._end_all()
        _OPEN.discard(self)

    def _end_all(self) -> None:
        """Every request and watch under way ends (under the lock)."""
        for slot in self._pending.values():
            slot.done = True
        self._pending.clear()
        for watcher in self._watchers:
            watcher.append(None)
        self._changed.notify_all()

    def _drain(self) -> None:
        """Takes in what came already, when no other thread is reading:
        the lease's events before a decision that depends on them."""
        reader = False
        try:
            with self._lock:
                if self._reading or self._lost is not None or self._closed:
                    return
                self._reading = reader = True
            self._take_lines()
            while self._lost is None and self._poller.poll(0):
                self._receive(None)
        finally:
            if reader:
                with self._lock:
                    self._reading = False
                    if self._waiting:
                        self._changed.notify_all()

    def _ask(self, request, timeout: Optional[float] = -1.0,
             on_answer=None):
        """Sends ``request`` and returns its answer; raises its error.
        ``on_answer(answer)`` runs as the answer is taken in, in order with
        the messages around it. A time-out fails this request alone."""
        if timeout is not None and timeout < 0:
            timeout = self._timeout
        if self._unit is not None:
            request["unit"] = self._unit
        # The id goes first, so that the text is made before the locks.
        body = _encode(request)[1:].encode() + b"\n"
        slot = _Slot(on_answer)
        with self._send_lock:
            with self._lock:
                self._check_usable()
                request_id = next(self._ids)
                self._pending[request_id] = slot
            try:
                self._socket.sendall(b'{"id":%d,' % request_id + body)
            except OSError:
                self._lose(f"the connection to kirvaned on {self._address} "
                           "was lost")
        answered = False
        try:
            answered = self._await(
                lambda: slot.done,
                None if timeout is None else time.monotonic() + timeout,
            )
        finally:
            if not slot.done:
                # Its answer may still come: remembered for a refusal
                # that names no request.
                with self._lock:
                    if self._pending.pop(request_id, None) is not None:
                        self._unanswered[request_id] = None
                        if len(self._unanswered) > _UNANSWERED_KEPT:
                            del self._unanswered[next(iter(
                                self._unanswered))]
        if not answered:
            raise NoReplyError(
                f"no answer from kirvaned on {self._address} to "
                f"{request['cmd']} within {timeout:g} s",
                (),
                "no_reply",
            )
        answer = slot.answer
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
            reading = self._reading
            self._end_all()
        _OPEN.discard(self)
        with contextlib.suppress(OSError):
            self._socket.shutdown(socket.SHUT_RDWR)
        if not reading:  # else the reader closes it, done with it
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
        """False once closed, or once the daemon closed the connection."""
        self._drain()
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

    def status(self) -> UnitStatus:
        """The daemon's account of the unit now: whether its device is
        connected, and if not, why (:class:`UnitStatus`). Commands on a
        unit that is not connected raise :class:`kirvane.DisconnectedError`;
        this says what to do about it."""
        if self._served is None:
            # The daemon names the unit a request without one means.
            answer = self._ask({"cmd": "lease", "op": "status"})
            self._served = answer.get("unit")
        units = self._ask({"cmd": "devices"}).get("units", [])
        for description in units:
            if description.get("name") == self._served or len(units) == 1:
                return UnitStatus.of(description)
        raise RequestError(
            f"kirvaned on {self._address} serves no unit named "
            f"{self._served!r}",
            (),
            "unknown_unit",
        )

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
        stream = collections.deque()
        with self._lock:
            self._check_usable()
            self._watchers.append(stream)
            if self._keeper is None:
                self._keeper = threading.Thread(
                    target=self._keep_reading, name="kirvane-remote",
                    daemon=True
                )
                self._keeper.start()
        try:
            self._ask({"cmd": "watch", "rate": float(rate)})
            while True:
                if not self._await(
                    lambda: stream, time.monotonic() + patience
                ):
                    raise NoReplyError(
                        f"kirvaned on {self._address} sent nothing for "
                        f"{patience:g} s",
                        (),
                        "no_reply",
                    ) from None
                message = stream.popleft() if stream else None
                if message is None:
                    with self._lock:
                        self._check_usable()
                    raise DisconnectedError(self._lost or "", (), "closed")
                if message["type"] == "unit":
                    yield UnitEvent(
                        message["state"],
                        message["device"],
                        message.get("message", ""),
                        message.get("reason", ""),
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
            self._drain()  # a take-over that came meanwhile
            if block.taken_by is None:
                self._halt_after(error)
            elif not isinstance(error, LeaseError):
                self._halted_for = id(error)  # nor on leaving `with`
                error.add_note(_left_to(block.taken_by))
            raise
        finally:
            stop.set()
            renewer.join()
            # A lease taken over is the new holder's to release (is_open
            # takes in a take-over that came meanwhile).
            if self.is_open and block.taken_by is None:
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

    An answer that does not come within ``timeout`` seconds fails that
    call alone with :class:`kirvane.NoReplyError` (a wait has no such
    bound); a request refused for too many at once raises
    :class:`FloodError`. The connection goes on after either.

    Raises :class:`kirvane.OpenError` when it cannot connect, saying why.
    """
    return RemoteUnit(address, token, unit, degrees, timeout, name)
