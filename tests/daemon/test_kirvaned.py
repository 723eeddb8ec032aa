# SPDX-License-Identifier: MIT
"""kirvaned against a simulated unit, over its Unix socket and TCP."""

import json
import math
import os
import random
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request

import pytest
import websocket

from conftest import (ANSWERS, DEADLINE, KIRVANED, SimulatedUnit, Client,
                      Daemon, acquire, settled, simulated_unit)


def received(web):
    """The next WebSocket message, checked against the schema."""
    message = json.loads(web.recv())
    ANSWERS.validate(message)
    return message


KINDS = ["unix", "tcp"]
STEP = 185.1428 / 3600  # degrees per step of the simulated unit


def steps(degrees):
    return int(degrees / STEP)


@pytest.mark.parametrize("kind", KINDS)
def test_greeting_names_the_protocol_and_the_units(daemon, kind):
    greeting = daemon.connect(kind).greeting
    assert greeting["type"] == "version" and greeting["protocol"] == 1
    assert greeting["auth"] == "none"
    assert [(u["name"], u["connected"]) for u in greeting["units"]] == [
        ("head", True)]


# (request, answer type, what else must hold of the answer and the unit)
COMMANDS = [
    ({"cmd": "info"}, "info",
     lambda a, u: a["pan"]["position_max"]["steps"] == 3000),
    ({"cmd": "get"}, "position",
     lambda a, u: a["position"]["pan"]["steps"] == u.position("pan")),
    ({"cmd": "get", "axis": "tilt"}, "axis",
     lambda a, u: a["axis"] == "tilt"),
    ({"cmd": "point", "pan": 10, "tilt": -5, "units": "deg", "wait": True},
     "move", lambda a, u: a["arrived"] and u.position("pan") == steps(10)
     and u.position("tilt") == steps(-5)),
    ({"cmd": "move", "axis": "tilt", "angle": 0.1, "wait": True}, "move",
     lambda a, u: list(a["target"]) == ["tilt"]
     and u.position("tilt") == a["target"]["tilt"]["steps"]),
    ({"cmd": "move", "axis": "pan", "angle": 3, "units": "deg",
      "relative": True, "wait": True}, "move",
     lambda a, u: u.position("pan") == a["target"]["pan"]["steps"]),
    ({"cmd": "speed", "axis": "pan", "speed": 40, "units": "deg"}, "speed",
     lambda a, u: list(a["speed"]) == ["pan"]),
    ({"cmd": "speeds", "pan": 0.5, "tilt": 0.5}, "speed",
     lambda a, u: set(a["speed"]) == {"pan", "tilt"}),
    ({"cmd": "mode", "mode": "v"}, "mode", lambda a, u: a["mode"] == "v"),
    ({"cmd": "mode", "mode": "i"}, "mode", lambda a, u: a["mode"] == "i"),
    ({"cmd": "wait", "timeout": 5}, "arrived", lambda a, u: True),
    ({"cmd": "halt"}, "halt",
     lambda a, u: a["position"]["pan"]["steps"] == u.position("pan")),
    ({"cmd": "devices"}, "devices",
     lambda a, u: a["units"][0]["name"] == "head"),
    ({"cmd": "watch", "rate": 0}, "watch", lambda a, u: a["rate"] == 0),
    ({"cmd": "preset", "op": "set", "name": "door"}, "preset",
     lambda a, u: a["position"]["pan"]["steps"] == u.position("pan")),
    ({"cmd": "preset", "op": "list"}, "presets",
     lambda a, u: "door" in a["presets"]),
    ({"cmd": "preset", "op": "goto", "name": "door", "wait": True}, "move",
     lambda a, u: a["arrived"]),
    ({"cmd": "preset", "op": "delete", "name": "door"}, "preset",
     lambda a, u: a["name"] == "door"),
    ({"cmd": "preset", "op": "goto", "name": "door"}, "error",
     lambda a, u: a["code"] == "not_found"),
    ({"cmd": "point", "pan": 400, "tilt": 0, "units": "deg"}, "error",
     lambda a, u: a["code"] == "out_of_range" and "pan" in a["message"]),
]


@pytest.mark.parametrize("kind", KINDS)
def test_each_command_answers_with_its_shape(daemon, unit, kind):
    client = daemon.connect(kind)
    acquire(client)
    for request, kind_of_answer, holds in COMMANDS:
        answer = client.ask(request, id=f"r{len(client.seen)}")
        assert answer["type"] == kind_of_answer, (request, answer)
        assert answer.get("unit", "head") == "head", answer
        assert holds(answer, unit), (
            request, answer)


def test_continuous_moves_both_axes_until_halted(daemon, unit):
    client = daemon.connect()
    acquire(client)
    answer = client.ask({"cmd": "continuous", "pan": 20, "tilt": -10,
                         "units": "deg"})
    assert answer["type"] == "continuous" and answer["mode"] == "v"
    start = (unit.position("pan"), unit.position("tilt"))
    time.sleep(0.3)
    assert unit.position("pan") > start[0]
    assert unit.position("tilt") < start[1]
    before = unit.position("pan")
    assert client.ask({"cmd": "halt"})["type"] == "halt"
    assert before <= settled(unit) < before + 389  # a second at 20 deg/s


def test_a_target_after_continuous_motion_takes_position_mode(daemon, unit):
    client = daemon.connect()
    acquire(client)
    client.ask({"cmd": "continuous", "pan": -10, "tilt": 0, "units": "deg"})
    moved = client.ask({"cmd": "point", "pan": 2, "tilt": 1, "units": "deg",
                        "wait": True})
    assert moved["arrived"] and unit.position("pan") == steps(2)
    assert client.ask({"cmd": "info"})["mode"] == "i"


def test_stopping_the_daemon_halts_a_moving_head(tmp_path, unit, link):
    daemon = Daemon(tmp_path, "--device", link)
    client = daemon.connect()
    acquire(client)
    client.ask({"cmd": "continuous", "pan": 20, "tilt": 0, "units": "deg"})
    time.sleep(0.1)
    before = unit.position("pan")
    daemon.stop(signal.SIGTERM)
    assert daemon.process.returncode == 0
    held_at = settled(unit)
    # Within a second's travel (20 deg/s: 389 steps), far from the limit
    # (3000) where an unhalted head would end.
    assert before <= held_at < before + 389
    time.sleep(0.3)
    assert unit.position("pan") == held_at


def test_watch_streams_measured_motion_from_one_poll_loop(daemon, unit):
    watchers = [daemon.connect(kind) for kind in KINDS]
    for watcher in watchers:
        assert watcher.ask({"cmd": "watch", "rate": 25})["type"] == "watch"
    mover = daemon.connect()
    acquire(mover)
    mover.ask({"cmd": "point", "pan": 40, "tilt": 0, "units": "deg"})
    served = unit.commands_served
    for watcher in watchers:
        moving = watcher.wait_for(lambda m: m["type"] == "position"
                                  and m["moving"])
        assert moving["reached"] is False
        assert moving["target"]["pan"]["steps"] == steps(40)
        there = watcher.wait_for(lambda m: m["type"] == "position"
                                 and m["reached"] and not m["moving"])
        assert there["position"]["pan"]["steps"] == steps(40)
        assert there["dropped"] == 0
    # Two watchers cost the line what one does: one poll (two queries)
    # per 40 ms, whatever the number of watchers.
    elapsed_polls = (unit.commands_served - served) / 2
    assert elapsed_polls < 200


def test_readers_go_on_while_a_third_client_holds_the_lease(daemon, unit):
    holder, reader, watcher = (daemon.connect(k)
                               for k in ("unix", "tcp", "unix"))
    acquire(holder, ttl=10)
    watcher.ask({"cmd": "watch", "rate": 20})
    holder.ask({"cmd": "point", "pan": -20, "tilt": 5, "units": "deg"})
    assert reader.ask({"cmd": "get"})["type"] == "position"
    assert reader.ask({"cmd": "info"})["type"] == "info"
    refused = reader.ask({"cmd": "point", "pan": 0, "tilt": 0})
    assert refused["code"] == "lease_held"
    refused = reader.ask({"cmd": "lease", "op": "acquire", "priority": 0})
    assert refused["code"] == "lease_held"
    assert refused["holder"]["client"] == holder.ask(
        {"cmd": "lease", "op": "renew"})["holder"]["client"]
    watcher.wait_for(lambda m: m["type"] == "position" and m["reached"])
    assert unit.position("pan") == steps(-20)


def test_a_higher_priority_takes_the_lease_over(daemon, unit):
    first, second = daemon.connect("unix"), daemon.connect("tcp")
    acquire(first, priority=1)
    equal = second.ask({"cmd": "lease", "op": "acquire", "priority": 1})
    assert equal["code"] == "lease_held"
    assert equal["holder"]["priority"] == 1
    taken = acquire(second, priority=2)
    assert taken["holder"]["priority"] == 2
    told = first.wait_for(lambda m: m.get("event") == "taken_over")
    assert told["holder"]["client"] == taken["holder"]["client"]
    assert first.ask({"cmd": "point", "pan": 0.1, "tilt": 0}
                     )["code"] == "lease_lost"
    assert first.ask({"cmd": "lease", "op": "renew"}
                     )["code"] == "lease_lost"
    assert second.ask({"cmd": "point", "pan": 0.1, "tilt": 0}
                      )["type"] == "move"


@pytest.mark.parametrize("ending", ["expiry", "disconnect"])
def test_the_daemon_halts_the_head_when_the_lease_ends(daemon, unit, ending):
    holder = daemon.connect()
    acquire(holder, ttl=0.5)
    start = unit.position("pan")
    holder.ask({"cmd": "continuous", "pan": 30, "tilt": 0, "units": "deg"})
    time.sleep(0.2)
    moving_from = unit.position("pan")
    assert moving_from > start
    if ending == "disconnect":
        holder.close()
    else:
        expired = holder.wait_for(lambda m: m.get("event") == "expired")
        assert expired["held"] is False
    held_at = settled(unit)
    # Halted within a second's travel (30 deg/s: 583 steps) of the lease's
    # end, far from the limit (3000) where an unhalted head would end.
    assert moving_from <= held_at < moving_from + 583
    # and it stays there: the halt put the unit back in position mode
    time.sleep(0.3)
    assert unit.position("pan") == held_at
    assert daemon.connect().ask({"cmd": "info"})["mode"] == "i"


def test_unplug_and_return(daemon, unit, link):
    watcher = daemon.connect("tcp")
    holder = daemon.connect()
    watcher.ask({"cmd": "watch", "rate": 20})
    acquire(holder)
    unit.close()
    gone = watcher.wait_for(lambda m: m["type"] == "unit")
    assert gone["state"] == "disconnected"
    failed = holder.ask({"cmd": "point", "pan": 0.2, "tilt": 0})
    assert failed["code"] == "disconnected"
    assert holder.ask({"cmd": "devices"})["units"][0]["connected"] is False
    again = simulated_unit(link)
    try:
        back = watcher.wait_for(lambda m: m["type"] == "unit")
        assert back["state"] == "connected"
        moved = holder.ask({"cmd": "point", "pan": 5, "tilt": 0,
                            "units": "deg", "wait": True})
        assert moved["arrived"] and again.position("pan") == steps(5)
    finally:
        again.close()


# (bytes sent, error code)
BAD_INPUT = [
    (b"{not json\n", "bad_request"),
    (b"[1, 2]\n", "bad_request"),
    (b'{"pan": 1}\n', "bad_request"),
    (b'{"cmd": "fly"}\n', "unknown_command"),
    (b'{"cmd": "point", "pan": "left", "tilt": 0}\n', "bad_request"),
    (b'{"cmd": "point", "pan": 1}\n', "bad_request"),
    (b'{"cmd": "point", "pan": 1, "tilt": 0, "tlit": 2}\n', "bad_request"),
    (b'{"cmd": "watch", "rate": -1}\n', "bad_request"),
    (b'{"cmd": "lease", "op": "acquire", "priority": 1.5}\n', "bad_request"),
    (b'{"cmd": "get", "unit": "elsewhere"}\n', "unknown_unit"),
    (b'{"cmd": "get", "axis": "roll"}\n', "bad_request"),
    (b'{"cmd": "preset", "op": "set", "name": "../x"}\n', "bad_request"),
    (b'{"cmd": "info", "id": "\xff\xfe"}\n', "bad_request"),
    (b'{"cmd": "point", "pan": 1e999, "tilt": 0}\n', "bad_request"),
    (b"{" + b'"cmd": "info", "x": "' + b"a" * 5000 + b'"}\n', "too_long"),
]


@pytest.mark.parametrize("kind", KINDS)
def test_bad_input_gets_an_error_and_changes_nothing(daemon, unit, kind):
    client = daemon.connect(kind)
    acquire(client)
    before = (unit.position("pan"), unit.position("tilt"))
    for data, code in BAD_INPUT:
        client.send_raw(data)
        error = client.receive()
        assert (error["type"], error["code"]) == ("error", code), data
    assert (unit.position("pan"), unit.position("tilt")) == before
    assert client.ask({"cmd": "get"})["type"] == "position"


def test_a_flood_is_refused_in_part_and_the_connection_stays(daemon, unit):
    client = daemon.connect()
    count = 2000
    client.send_raw(b"".join(
        json.dumps({"cmd": "get", "id": i}).encode() + b"\n"
        for i in range(count)))
    answers = [client.receive() for _ in range(count)]
    codes = [a.get("code") for a in answers if a["type"] == "error"]
    assert codes and set(codes) == {"flood"}
    assert len(codes) < count
    assert client.ask({"cmd": "get"})["type"] == "position"


def test_non_loopback_needs_a_token(tmp_path, unit, link):
    refused = Daemon(tmp_path, "--device", link, "--listen", "0.0.0.0:0",
                     expect_ready=False)
    assert refused.process.wait(DEADLINE) == 2
    refused.stop()
    assert any("--token-file" in line for line in refused.log)


def test_tcp_clients_present_the_token(tmp_path, unit, link):
    token = "a-long-random-token-for-tests"
    (tmp_path / "token").write_text(token + "\n")
    (tmp_path / "token").chmod(0o600)
    daemon = Daemon(tmp_path, "--device", link, "--listen", "127.0.0.1:0",
                    "--http", "127.0.0.1:0",
                    "--token-file", str(tmp_path / "token"))
    try:
        client = daemon.connect("tcp")
        assert client.greeting["auth"] == "required"
        cases = [({"cmd": "get"}, "unauthorized"),
                 ({"cmd": "auth", "token": token[:-1]}, "unauthorized"),
                 ({"cmd": "auth", "token": token + "x"}, "unauthorized"),
                 ({"cmd": "auth", "token": token}, None),
                 ({"cmd": "get"}, None)]
        for request, code in cases:
            answer = client.ask(request)
            assert answer.get("code") == code, (request, answer)
        first_message = daemon.connect("tcp")
        assert first_message.ask({"cmd": "get", "token": token}
                                 )["type"] == "position"
        assert daemon.connect("unix").greeting["auth"] == "none"
        web = websocket.create_connection(
            f"ws://127.0.0.1:{daemon.http}/ws", timeout=DEADLINE)
        assert received(web)["auth"] == "required"
        for request, code in cases[2:]:
            web.send(json.dumps(request))
            assert received(web).get("code") == code, request
        web.close()
    finally:
        daemon.stop()


def test_presets_survive_a_restart(tmp_path, unit, link):
    daemon = Daemon(tmp_path, "--device", link)
    client = daemon.connect()
    acquire(client)
    client.ask({"cmd": "point", "pan": 12, "tilt": 3, "units": "deg",
                "wait": True})
    assert client.ask({"cmd": "preset", "op": "set", "name": "window"}
                      )["type"] == "preset"
    daemon.stop()
    daemon = Daemon(tmp_path, "--device", link)
    try:
        listed = daemon.connect().ask({"cmd": "preset", "op": "list"})
        assert listed["presets"]["window"]["pan"]["steps"] == steps(12)
    finally:
        daemon.stop()


def test_presets_survive_a_kill_during_the_write(tmp_path, unit, link):
    randomness = random.Random(19)
    confirmed = set()
    for round_number in range(6):
        daemon = Daemon(tmp_path, "--device", link)
        client = daemon.connect()
        listed = client.ask({"cmd": "preset", "op": "list"})["presets"]
        assert confirmed <= set(listed), round_number
        for name in range(40):
            client.send({"cmd": "preset", "op": "set",
                         "name": f"p{round_number}-{name}", "id": name})
        time.sleep(randomness.uniform(0.0, 0.05))
        daemon.process.kill()
        daemon.stop()
        while data := client.sock.recv(65536):
            client.buffer += data
        for line in client.buffer.split(b"\n"):
            message = json.loads(line) if line.endswith(b"}") else {}
            if message.get("type") == "preset":
                confirmed.add(message["name"])
        assert not list(daemon.state.glob("presets-pan-tilt.json.damaged*"))
    assert confirmed


def test_websocket_speaks_the_same_protocol(daemon, unit):
    url = f"ws://127.0.0.1:{daemon.http}/ws"
    origin = f"http://127.0.0.1:{daemon.http}"
    socket = websocket.create_connection(url, timeout=DEADLINE,
                                         origin=origin)
    try:
        greeting = received(socket)
        assert greeting["type"] == "version"
        socket.send(json.dumps({"cmd": "get", "id": 7}))
        answer = received(socket)
        assert (answer["type"], answer["id"]) == ("position", 7)
    finally:
        socket.close()
    with pytest.raises(websocket.WebSocketBadStatusException) as refused:
        websocket.create_connection(url, timeout=DEADLINE,
                                    origin="http://elsewhere.example")
    assert refused.value.status_code == 403


def test_http_serves_the_web_root_and_nothing_outside(daemon, tmp_path):
    web = tmp_path / "web"
    web.mkdir()
    (web / "index.html").write_text("<title>panel</title>")
    (tmp_path / "secret").write_text("no")
    base = f"http://127.0.0.1:{daemon.http}"
    with urllib.request.urlopen(base + "/", timeout=DEADLINE) as page:
        assert page.headers["Content-Type"].startswith("text/html")
        assert b"panel" in page.read()
    for path in ("/../secret", "/%2e%2e/secret", "/missing.js"):
        with pytest.raises(urllib.error.HTTPError) as missing:
            urllib.request.urlopen(base + path, timeout=DEADLINE)
        assert missing.value.code == 404, path


def test_a_stalled_reader_loses_stream_objects_then_its_connection(
        tmp_path, unit, link):
    daemon = Daemon(tmp_path, "--device", link, "--stall-limit", "2")
    try:
        stalled = daemon.connect()
        stalled.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.ask({"cmd": "watch", "rate": 200})
        other = daemon.connect()
        # Stalled for less than the limit: stream objects were replaced,
        # and the connection stays.
        time.sleep(1)
        counts = [stalled.wait_for(lambda m: m["type"] == "position"
                                   )["dropped"] for _ in range(50)]
        assert max(counts) > 0
        # Stalled past it: dropped, while another client goes on.
        stalled.sock.setblocking(True)
        time.sleep(3.5)
        with pytest.raises((ConnectionError, OSError)):
            while True:
                stalled.receive(timeout=DEADLINE)
        assert other.ask({"cmd": "get"})["type"] == "position"
        assert any("took no output" in line for line in daemon.log)
    finally:
        daemon.stop()


@pytest.mark.skipif(SimulatedUnit is None, reason="needs the unit's faults")
def test_a_slow_unit_never_delays_another(tmp_path):
    with SimulatedUnit(reset_ms=200) as fast, \
            SimulatedUnit(reset_ms=200) as slow:
        daemon = Daemon(tmp_path, "--device", f"{fast.path}=fast",
                        "--device", f"{slow.path}=slow")
        try:
            client = daemon.connect()
            assert client.ask({"cmd": "get"})["code"] == "unknown_unit"
            slow.set_faults(delay_ms=400)
            client.send({"cmd": "get", "unit": "slow", "id": "slow"})
            client.send({"cmd": "get", "unit": "fast", "id": "fast"})
            first, second = client.receive(), client.receive()
            assert (first["id"], second["id"]) == ("fast", "slow")
            assert first["unit"] == "fast" and second["type"] == "position"
        finally:
            daemon.stop()


def test_sockets_from_the_service_manager(tmp_path, unit, link):
    """LISTEN_FDS: a Unix socket and one named "http", opened beforehand."""
    unix = socket.socket(socket.AF_UNIX)
    unix.bind(str(tmp_path / "activated.sock"))
    unix.listen()
    web = socket.socket()
    web.bind(("127.0.0.1", 0))
    web.listen()
    port = web.getsockname()[1]

    def hand_over():
        os.dup2(unix.fileno(), 3)
        os.dup2(web.fileno(), 4)

    process = subprocess.Popen(
        ["/bin/sh", "-c", 'LISTEN_PID=$$ exec "$@"', "kirvaned", KIRVANED,
         "--device", link, "--state-dir", str(tmp_path / "state")],
        env=dict(os.environ, LISTEN_FDS="2", LISTEN_FDNAMES="lines:http"),
        preexec_fn=hand_over, pass_fds=(3, 4), stderr=subprocess.PIPE,
        text=True)
    try:
        for line in process.stderr:
            if line.rstrip().endswith("ready"):
                break
        daemon = Daemon.__new__(Daemon)
        daemon.socket = str(tmp_path / "activated.sock")
        assert Client(daemon).ask({"cmd": "get"})["type"] == "position"
        ws = websocket.create_connection(f"ws://127.0.0.1:{port}/ws",
                                         timeout=DEADLINE)
        assert received(ws)["type"] == "version"
        ws.close()
        assert not os.path.exists(tmp_path / "kirvaned.sock")
    finally:
        process.terminate()
        process.wait(DEADLINE)
