# SPDX-License-Identifier: MIT
"""Recorded exchanges with kirvaned, replayed and compared field by field.

A transcript (transcripts/*.jsonl) has one JSON object a line:

- ``{"serve": ["sim", "head"]}`` first, optionally: the units served, "sim"
  by ``--simulate``, any other name by a simulated unit of the tests
  (``--device LINK=NAME``); only "sim" when left out.
- ``{"note": TEXT}``: what the lines below show; ignored.
- ``{"send": REQUEST, "client": C}``: client C (default "a") sends it; a
  client connects on its first line, so its first expect is the greeting.
- ``{"expect": MESSAGE, "client": C}``: the next message client C gets.

In an expected message "<any>" stands for any value, "<number>" for any
number and "<string>" for any string; "<user>" in a string is the login
name of the tests. Every other value must be equal, and every object have
the same keys, so a change of shape shows as a difference.

``python3 transcript.py FILE...`` records the transcripts again from their
sends (with KIRVANED and PYTHONPATH as the daemon's tests set them),
masking times, client numbers, peers and devices, and keeping the masks
the old expects had at the same places."""

import json
import math
import os
import pathlib
import pwd
import re
import select
import sys

from conftest import DEADLINE, Client, Daemon, simulated_unit

USER = pwd.getpwuid(os.getuid()).pw_name
HERE = pathlib.Path(__file__).resolve().parent / "transcripts"
MASKS = ("<any>", "<number>", "<string>")
# Values that differ from run to run, whatever the transcript.
VOLATILE = {"client": "<number>", "time": "<number>",
            "remaining": "<number>", "peer": "<string>",
            "device": "<string>", "daemon": "<string>"}
QUIET = 0.3  # seconds without a message that end a recorded step


def load(path):
    return [json.loads(line) for line in
            pathlib.Path(path).read_text(encoding="utf-8").splitlines()
            if line.strip()]


def differences(expected, actual, where=""):
    """Where `actual` departs from `expected`, one text for each place."""
    if expected == "<any>":
        return []
    if expected == "<number>":
        ok = isinstance(actual, (int, float)) and not isinstance(actual, bool)
        return [] if ok else [f"{where or '.'}: a number, got {actual!r}"]
    if expected == "<string>":
        ok = isinstance(actual, str)
        return [] if ok else [f"{where or '.'}: a string, got {actual!r}"]
    if isinstance(expected, str) and "<user>" in expected:
        expected = expected.replace("<user>", USER)
    if isinstance(expected, dict) and isinstance(actual, dict):
        found = [f"{where}.{key}: missing" for key in expected
                 if key not in actual]
        found += [f"{where}.{key}: not expected, got {actual[key]!r}"
                  for key in actual if key not in expected]
        for key in expected:
            if key in actual:
                found += differences(expected[key], actual[key],
                                     f"{where}.{key}")
        return found
    if isinstance(expected, list) and isinstance(actual, list):
        if len(expected) != len(actual):
            return [f"{where or '.'}: {len(expected)} items, got "
                    f"{len(actual)}: {actual!r}"]
        found = []
        for index, (want, got) in enumerate(zip(expected, actual)):
            found += differences(want, got, f"{where}[{index}]")
        return found
    if (isinstance(expected, float) or isinstance(actual, float)) and \
            isinstance(expected, (int, float)) and \
            isinstance(actual, (int, float)) and \
            not isinstance(expected, bool) and not isinstance(actual, bool):
        # Angles are computed from steps: equal but for the last bits.
        if math.isclose(expected, actual, rel_tol=1e-9, abs_tol=1e-12):
            return []
    elif expected == actual and type(expected) is type(actual):
        return []
    return [f"{where or '.'}: expected {expected!r}, got {actual!r}"]


class Session:
    """A daemon serving the transcript's units, and its clients by name."""

    def __init__(self, tmp, lines):
        serve = lines[0]["serve"] if lines and "serve" in lines[0] \
            else ["sim"]
        self.units = []
        self.clients = {}
        self.daemon = None
        arguments = []
        try:
            for name in serve:
                if name == "sim":
                    arguments.append("--simulate")
                    continue
                link = str(tmp / f"unit-{name}")
                self.units.append(simulated_unit(link))
                arguments += ["--device", f"{link}={name}"]
            self.daemon = Daemon(tmp, *arguments)
        except BaseException:
            self.close()
            raise

    def client(self, name):
        """The client, and whether it connected just now."""
        if name in self.clients:
            return self.clients[name], False
        self.clients[name] = Client(self.daemon, greet=False)
        return self.clients[name], True

    def close(self):
        for client in self.clients.values():
            client.close()
        if self.daemon:
            self.daemon.stop()
        for unit in self.units:
            unit.close()


def waiting(client, timeout):
    """Whether a message has come, or comes within `timeout`."""
    return b"\n" in client.buffer or \
        bool(select.select([client.sock], [], [], timeout)[0])


def replay(tmp, path):
    """The differences between the transcript and the daemon's answers."""
    lines = load(path)
    session = Session(tmp, lines)
    found = []
    try:
        for number, line in enumerate(lines, 1):
            if "send" not in line and "expect" not in line:
                continue
            name = line.get("client", "a")
            client, _ = session.client(name)
            if "send" in line:
                client.send_raw(json.dumps(line["send"]).encode() + b"\n")
            elif "expect" in line:
                try:
                    message = client.receive()
                except (TimeoutError, ConnectionError) as error:
                    found.append(f"line {number}: {error}")
                    break
                found += [f"line {number} ({name}) "
                          f"{message.get('type')}: {text}" for text in
                          differences(line["expect"], message)]
        for name, client in session.clients.items():
            if waiting(client, 0.05):
                found.append(f"client {name}: a message not in the "
                             f"transcript: {client.receive()!r}")
    finally:
        session.close()
    return found


def masked(message, old, key=None):
    """The message as a transcript keeps it: volatile values masked, the
    login name as "<user>", and the old expect's masks where it had one."""
    if isinstance(old, str) and old in MASKS:
        return old
    if key in VOLATILE and not isinstance(message, (dict, list)):
        return VOLATILE[key]
    if isinstance(message, dict):
        olds = old if isinstance(old, dict) else {}
        return {name: masked(value, olds.get(name), name)
                for name, value in message.items()}
    if isinstance(message, list):
        olds = old if isinstance(old, list) and len(old) == len(message) \
            else [None] * len(message)
        return [masked(value, before) for value, before in zip(message, olds)]
    if isinstance(message, str) and key in ("user", "label", "message"):
        return re.sub(rf"\b{re.escape(USER)}\b", "<user>", message)
    return message


def record(tmp, path):
    """Plays the transcript's sends and writes what the daemon answered."""
    lines = load(path)
    olds = {}
    for line in lines:
        if "expect" in line:
            olds.setdefault(line.get("client", "a"), []).append(
                line["expect"])
    kept = [line for line in lines if "expect" not in line]
    session = Session(tmp, kept)
    written = []
    got = {}

    def take(name, client):
        message = client.receive()
        index = got.get(name, 0)
        got[name] = index + 1
        before = olds.get(name, [])
        old = before[index] if index < len(before) else None
        entry = {"expect": masked(message, old)}
        if name != "a":
            entry["client"] = name
        written.append(entry)
        return message

    try:
        for line in kept:
            if "send" not in line:
                written.append(line)
                continue
            name = line.get("client", "a")
            client, new = session.client(name)
            if new:
                take(name, client)
            written.append(line)
            request = line["send"]
            assert "id" in request, f"a send without an id: {request}"
            client.send_raw(json.dumps(request).encode() + b"\n")
            while take(name, client).get("id") != request["id"]:
                pass
            for other, each in session.clients.items():
                while waiting(each, QUIET):
                    take(other, each)
    finally:
        session.close()
    pathlib.Path(path).write_text(
        "".join(json.dumps(line, ensure_ascii=False) + "\n"
                for line in written), encoding="utf-8")


if __name__ == "__main__":
    import tempfile

    for name in sys.argv[1:] or sorted(map(str, HERE.glob("*.jsonl"))):
        with tempfile.TemporaryDirectory() as folder:
            record(pathlib.Path(folder), name)
        print("recorded", name)
