# SPDX-License-Identifier: MIT
"""Sharing one unit: the lease for one command, names and labels, waits
that belong to their target, the automatic halt, lease events, a move's
own speed, and how units are told apart."""

import os
import pwd
import time

from conftest import DEADLINE, Daemon, acquire, settled, simulated_unit

USER = pwd.getpwuid(os.getuid()).pw_name
STEP = 185.1428 / 3600  # degrees per step of the simulated unit
FAR = 140  # degrees: seconds of travel from 0 at the unit's own speed


def steps(degrees):
    return int(degrees / STEP)


def point(degrees, **fields):
    return dict({"cmd": "point", "pan": degrees, "tilt": 0,
                 "units": "deg"}, **fields)


def status(client):
    return client.ask({"cmd": "lease", "op": "status"})


def test_a_moving_command_holds_the_lease_until_the_head_arrives(
        daemon, unit):
    mover, other = daemon.connect(), daemon.connect("tcp")
    assert mover.ask(point(FAR))["type"] == "move"
    refused = other.ask(point(0))
    holder = refused["holder"]
    assert refused["code"] == "lease_held"
    assert (holder["scope"], holder["priority"]) == ("command", 0)
    assert holder["label"] == f"client {holder['client']} ({USER})"
    assert refused["message"] == (
        f"the lease is held by {holder['label']} at priority 0; "
        "a higher priority takes it over")
    assert mover.ask({"cmd": "wait"})["type"] == "arrived"
    assert unit.position("pan") == steps(FAR)
    assert status(other)["holder"] is None
    assert other.ask(point(1, wait=True))["arrived"]


def test_continuous_needs_an_acquired_lease(daemon, unit):
    client = daemon.connect()
    refused = client.ask({"cmd": "continuous", "pan": 5, "tilt": 0})
    assert refused["code"] == "lease_required"
    assert refused["message"] == (
        '"continuous" keeps the head moving: acquire the lease with a ttl '
        'first ({"cmd": "lease", "op": "acquire", "ttl": 2})')
    assert unit.position("pan") == 0


# (transport, naming request, label expected); a Unix client's user is the
# system's, whatever it says.
NAMES = [
    ("unix", {"cmd": "hello", "name": "tracker", "user": "mallory"},
     f"tracker ({USER})"),
    ("tcp", {"cmd": "hello", "name": "panel", "user": "bob"},
     "panel (bob) from 127.0.0.1"),
    ("tcp", {"cmd": "hello", "name": "panel"}, "panel from 127.0.0.1"),
    ("tcp", {"cmd": "lease", "op": "acquire", "name": "script",
             "user": "carol"}, "script (carol) from 127.0.0.1"),
    ("unix", None, f"client {{client}} ({USER})"),
]


def test_clients_are_shown_by_their_names_and_users(daemon):
    reader = daemon.connect()
    for kind, naming, label in NAMES:
        client = daemon.connect(kind)
        if naming and naming["cmd"] == "hello":
            said = client.ask(naming)
            assert (said["type"], said["label"]) == ("hello", label)
            assert said["name"] == naming["name"]
        held = (client.ask(naming) if naming and naming["cmd"] == "lease"
                else acquire(client))["holder"]
        label = label.format(client=held["client"])
        assert held["label"] == label
        seen = status(reader)
        assert not seen["held"] and seen["holder"]["label"] == label
        assert seen["holder"]["scope"] == "lease"
        assert status(client)["held"]
        client.close()
        deadline = time.monotonic() + DEADLINE
        while status(reader)["holder"] is not None:
            assert time.monotonic() < deadline
            time.sleep(0.05)
    for bad in (b'""', b'"a\\u0001b"', b'"' + b"x" * 65 + b'"'):
        reader.send_raw(b'{"cmd": "hello", "name": ' + bad + b"}\n")
        assert reader.receive()["code"] == "bad_request", bad


def test_a_take_over_fails_the_previous_holders_wait(daemon, unit):
    first, second = daemon.connect(), daemon.connect("tcp")
    acquire(first)
    first.send(point(FAR, wait=True, id="far"))
    first.ask({"cmd": "get"})  # the point is under way
    taken = second.ask({"cmd": "lease", "op": "acquire", "priority": 1,
                        "name": "operator"})
    label = taken["holder"]["label"]
    failed = first.answer_to("far")
    assert failed["code"] == "lease_lost"
    assert failed["message"] == (
        f"another client took the lease over: {label} at priority 1")
    assert (failed["holder"]["label"], failed["holder"]["priority"]) == (
        label, 1)
    # The head is the new holder's; the old one is told so, not obeyed.
    assert second.ask(point(-10, wait=True))["arrived"]
    assert unit.position("pan") == steps(-10)
    for request in (point(0), {"cmd": "halt", "automatic": True},
                    {"cmd": "lease", "op": "release"}):
        assert first.ask(request)["code"] == "lease_lost", request


def test_a_wait_fails_when_another_client_replaces_the_target(daemon, unit):
    first, waiter, second = (daemon.connect(k) for k in
                             ("unix", "unix", "tcp"))
    acquire(first)
    first.ask(point(FAR))
    waiter.send({"cmd": "wait", "id": "w"})
    waiter.ask({"cmd": "get"})
    first.ask({"cmd": "lease", "op": "release"})
    second.ask({"cmd": "hello", "name": "other"})
    assert second.ask(point(-5))["type"] == "move"
    failed = waiter.answer_to("w")
    assert failed["code"] == "lease_lost"
    assert failed["message"] == (
        "another client replaced the target: other from 127.0.0.1")
    assert failed["holder"]["scope"] == "command"


def test_an_automatic_halt_stops_only_its_own_motion(daemon, unit):
    holder, other = daemon.connect(), daemon.connect()
    acquire(holder)
    holder.ask(point(FAR))
    refused = other.ask({"cmd": "halt", "automatic": True})
    assert refused["code"] == "lease_held"
    assert refused["holder"]["client"] == status(holder)["holder"]["client"]
    assert holder.ask({"cmd": "wait"})["type"] == "arrived"
    assert unit.position("pan") == steps(FAR)
    holder.ask(point(-FAR))
    assert other.ask({"cmd": "halt"})["type"] == "halt"
    assert settled(unit) > steps(-FAR)
    assert holder.ask({"cmd": "halt", "automatic": True})["type"] == "halt"


def test_watchers_are_told_each_change_of_holder(daemon, unit):
    watcher, panel, script = (daemon.connect(k) for k in
                              ("unix", "tcp", "unix"))
    watcher.ask({"cmd": "watch", "rate": 5})
    panel.ask({"cmd": "hello", "name": "panel"})

    def changed():
        event = watcher.wait_for(lambda m: m.get("event") == "changed")
        assert event["unit"] == "head"
        holder = event["holder"]
        return event["held"], holder and (holder["label"], holder["scope"])

    acquire(panel)
    assert changed() == (False, ("panel from 127.0.0.1", "lease"))
    assert status(panel)["held"] and not status(watcher)["held"]
    panel.ask({"cmd": "lease", "op": "release"})
    assert changed() == (False, None)
    script.ask({"cmd": "hello", "name": "script"})
    assert script.ask(point(3, wait=True))["arrived"]
    assert changed() == (False, (f"script ({USER})", "command"))
    assert changed() == (False, None)
    acquire(watcher)
    assert changed() == (True, (f"client {status(watcher)['holder']['client']}"
                                f" ({USER})", "lease"))


def test_a_move_at_its_own_speed(daemon, unit):
    client = daemon.connect()
    acquire(client)

    def speed():
        return client.ask({"cmd": "get", "axis": "pan"})["speed"]["steps"]

    client.ask({"cmd": "speed", "axis": "pan", "speed": 30, "units": "deg"})
    before = speed()
    refused = client.ask(point(10, speed=1000))
    assert refused["code"] == "out_of_range"
    assert unit.position("pan") == 0 and speed() == before
    client.send_raw(b'{"cmd": "point", "pan": 1, "tilt": 0, "speed": 0}\n')
    assert client.receive()["code"] == "bad_request"
    assert client.ask(point(20, speed=10))["type"] == "move"
    assert abs(speed() - steps(10)) <= 1
    assert client.ask({"cmd": "wait"})["type"] == "arrived"
    assert speed() == before


def test_presets_follow_the_lease(daemon, unit):
    holder, other = daemon.connect(), daemon.connect()
    acquire(holder)
    holder.ask({"cmd": "preset", "op": "set", "name": "door"})
    for op in ("delete", "set", "goto"):
        refused = other.ask({"cmd": "preset", "op": op, "name": "door"})
        assert refused["code"] == "lease_held", op
    assert "door" in other.ask({"cmd": "preset", "op": "list"})["presets"]
    holder.ask({"cmd": "lease", "op": "release"})
    assert other.ask({"cmd": "preset", "op": "delete", "name": "door"}
                     )["type"] == "preset"
    assert status(other)["holder"] is None


def test_a_missing_device_is_told_apart(tmp_path):
    path = str(tmp_path / "absent")
    daemon = Daemon(tmp_path, "--device", f"{path}=gone")
    try:
        client = daemon.connect()
        for units in (client.greeting["units"],
                      client.ask({"cmd": "devices"})["units"]):
            [gone] = units
            assert (gone["state"], gone["connected"]) == ("missing", False)
            assert gone["device"] == path and path in gone["reason"]
    finally:
        daemon.stop()


def test_several_units_and_the_default_one(tmp_path, unit, link):
    other_link = str(tmp_path / "other")
    other = simulated_unit(other_link)
    devices = ("--device", f"{link}=a", "--device", f"{other_link}=b")
    try:
        daemon = Daemon(tmp_path, *devices)
        try:
            refused = daemon.connect().ask({"cmd": "get"})
            assert refused["code"] == "unknown_unit"
            assert refused["message"] == ('this daemon serves several units '
                                          '(a, b): name one with "unit"')
        finally:
            daemon.stop()
        daemon = Daemon(tmp_path, *devices, "--default-unit", "b")
        try:
            answer = daemon.connect().ask({"cmd": "get"})
            assert (answer["type"], answer["unit"]) == ("position", "b")
        finally:
            daemon.stop()
        wrong = Daemon(tmp_path, *devices, "--default-unit", "c",
                       expect_ready=False)
        assert wrong.process.wait(DEADLINE) == 2
        wrong.stop()
        assert any("--default-unit c" in line for line in wrong.log)
    finally:
        other.close()
