# SPDX-License-Identifier: MIT
"""kirvaned against careless and hostile use: signals, its state directory,
its web root, and requests that are not what they seem."""

import http.client
import json
import os
import signal
import stat
import statistics
import time

import pytest
import websocket

from conftest import ANSWERS, DEADLINE, Daemon, acquire, settled

SECURITY_HEADERS = ("Content-Security-Policy", "X-Frame-Options",
                    "X-Content-Type-Options")


def head_daemon(tmp_path, link, *arguments, **options):
    return Daemon(tmp_path, "--device", f"{link}=head", *arguments,
                  **options)


def presets_file(daemon):
    return daemon.state / "presets-head.json"


def set_aside(daemon):
    """The damaged copies kept beside the presets file, oldest first."""
    return sorted(daemon.state.glob("presets-head.json.damaged*"))


def listed(client):
    return set(client.ask({"cmd": "preset", "op": "list"})["presets"])


# Each signal that ends a process by default, and the motion it interrupts.
STOPS = [(signal.SIGINT, "continuous"), (signal.SIGTERM, "point"),
         (signal.SIGHUP, "continuous"), (signal.SIGQUIT, "point"),
         (signal.SIGUSR1, "continuous"), (signal.SIGUSR2, "point"),
         (signal.SIGALRM, "continuous")]


@pytest.mark.parametrize("number, motion", STOPS,
                         ids=[f"{s.name}-{m}" for s, m in STOPS])
def test_every_stopping_signal_halts_the_head_first(
        tmp_path, unit, link, number, motion):
    daemon = head_daemon(tmp_path, link)
    client = daemon.connect()
    acquire(client)
    limit = client.ask({"cmd": "info"})["pan"]["position_max"]
    per_second = 20 * limit["steps"] / limit["deg"]  # at 20 deg/s
    if motion == "continuous":
        client.ask({"cmd": "continuous", "pan": 20, "tilt": 0,
                    "units": "deg"})
    else:
        client.ask({"cmd": "speed", "axis": "pan", "speed": 20,
                    "units": "deg"})
        client.ask({"cmd": "point", "pan": limit["deg"], "tilt": 0,
                    "units": "deg"})
    time.sleep(0.1)
    before = unit.position("pan")
    daemon.stop(number)
    assert daemon.process.returncode == 0
    assert any(f"stopping on {number.name}" in line for line in daemon.log)
    # Far short of the limit, where a head left moving would end.
    assert before <= settled(unit) < before + per_second


def write_presets(tmp_path, text):
    state = tmp_path / "state"
    state.mkdir(exist_ok=True)
    (state / "presets-head.json").write_text(text)


def entries(names, pan=0.1):
    return {name: {"pan": pan, "tilt": 0} for name in names}


def document(presets):
    return json.dumps({"type": "presets", "presets": presets})


def test_a_unit_keeps_at_most_a_thousand_presets(tmp_path, unit, link):
    names = [f"p{number:04}" for number in range(1000)]
    write_presets(tmp_path, document(entries(names)))
    daemon = head_daemon(tmp_path, link)
    try:
        client = daemon.connect()
        refused = client.ask({"cmd": "preset", "op": "set", "name": "new"})
        assert refused["code"] == "too_many", refused
        assert "1000" in refused["message"]
        for request in ({"op": "set", "name": "p0005"},
                        {"op": "delete", "name": "p0000"},
                        {"op": "set", "name": "new"}):
            answer = client.ask(dict(request, cmd="preset"))
            assert answer["type"] == "preset", (request, answer)
        assert listed(client) == set(names[1:]) | {"new"}
        assert set_aside(daemon) == []
    finally:
        daemon.stop()


GOOD = entries(["a", "d"])
# (the presets file, the names kept from it, what the log says)
DAMAGE = [
    (document(dict(GOOD, b={"pan": "x", "tilt": 0}, **{".c": GOOD["a"]})),
     {"a", "d"}, "2 damaged entries"),
    ("{not json", set(), "is not a presets file"),
    (document(entries(f"p{number:04}" for number in range(1001))),
     {f"p{number:04}" for number in range(1000)},
     "1001 presets, over the 1000"),
]


@pytest.mark.parametrize("text, kept, logged", DAMAGE,
                         ids=["entries", "file", "count"])
def test_damage_keeps_valid_entries_and_every_damaged_copy(
        tmp_path, unit, link, text, kept, logged):
    for copies in (1, 2):
        write_presets(tmp_path, text)
        daemon = head_daemon(tmp_path, link)
        try:
            client = daemon.connect()
            assert listed(client) == kept
            assert any(logged in line and "is kept as" in line
                       for line in daemon.log), daemon.log
            # Each damage event has a copy of its own, as it was.
            aside = set_aside(daemon)
            assert len(aside) == copies
            assert all(path.read_text() == text for path in aside)
            # An answer means the file holds it.
            name = min(kept, default="z")
            assert client.ask({"cmd": "preset", "op": "set", "name": name}
                              )["type"] == "preset"
            saved = json.loads(presets_file(daemon).read_text())
            assert set(saved["presets"]) == kept | {name}
        finally:
            daemon.stop()


def make_fifo(path):
    os.mkfifo(path)


def make_full_folder(path):
    """A folder can be neither read nor set aside (not even by root)."""
    path.mkdir()
    (path / "inside").write_text("x")
    aside = path.parent / (path.name + ".damaged")
    aside.mkdir()
    (aside / "inside").write_text("x")


# (what takes the presets file's place, the log, the answer to a set)
NOT_FILES = [
    (make_fifo, "is not a regular file; starting with no presets, and the"
     " file as it was is kept as", "preset"),
    (make_full_folder, "could not be set aside", "error"),
]


@pytest.mark.parametrize("make, logged, answer_type", NOT_FILES,
                         ids=["fifo", "folder"])
def test_a_presets_file_that_is_not_a_file(tmp_path, unit, link, make,
                                           logged, answer_type):
    state = tmp_path / "state"
    state.mkdir()
    make(state / "presets-head.json")
    daemon = head_daemon(tmp_path, link)
    try:
        assert any(logged in line for line in daemon.log), daemon.log
        client = daemon.connect()
        assert listed(client) == set()
        answer = client.ask({"cmd": "preset", "op": "set", "name": "a"})
        assert answer["type"] == answer_type, answer
        if answer_type == "error":
            # Saving would have destroyed what could not be set aside.
            assert answer["code"] == "failed"
            assert "could not be set aside" in answer["message"]
            assert (state / "presets-head.json" / "inside").exists()
        else:
            assert stat.S_ISFIFO(os.lstat(set_aside(daemon)[0]).st_mode)
            assert presets_file(daemon).is_file()
    finally:
        daemon.stop()


def test_a_link_planted_as_the_temporary_file_is_not_followed(
        tmp_path, unit, link):
    state = tmp_path / "state"
    state.mkdir()
    victim = tmp_path / "victim"
    victim.write_text("precious")
    daemon = head_daemon(tmp_path, link)
    try:
        (state / "presets-head.json.tmp").symlink_to(victim)
        client = daemon.connect()
        assert client.ask({"cmd": "preset", "op": "set", "name": "a"}
                          )["type"] == "preset"
        assert victim.read_text() == "precious"
        assert not os.path.lexists(state / "presets-head.json.tmp")
        saved = json.loads(presets_file(daemon).read_text())
        assert set(saved["presets"]) == {"a"}
    finally:
        daemon.stop()


@pytest.mark.parametrize("mode", [0o777, 0o1777, 0o703], ids=oct)
def test_a_state_directory_others_may_write_is_refused(tmp_path, unit, link,
                                                       mode):
    state = tmp_path / "state"
    state.mkdir()
    os.chmod(state, mode)
    daemon = head_daemon(tmp_path, link, expect_ready=False)
    try:
        assert daemon.process.wait(DEADLINE) == 2
    finally:
        daemon.stop()
    assert any("others may write" in line and str(state) in line
               for line in daemon.log), daemon.log


def fetch(port, path, method="GET", headers=None):
    """One request on a connection of its own; the timeout bounds a hang."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        connection.request(method, path, headers=headers or {})
        response = connection.getresponse()
        return response.status, response, response.read()
    finally:
        connection.close()


def test_http_serves_visible_regular_files_with_its_headers(daemon,
                                                            tmp_path):
    web = tmp_path / "web"
    (web / "sub").mkdir(parents=True)
    (web / "index.html").write_text("<title>panel</title>")
    (web / "sub" / "index.html").write_text("sub page")
    (web / ".env").write_text("secret")
    (web / "sub" / ".hidden").write_text("secret")
    (web / "shown.txt").symlink_to(web / ".env")
    os.mkfifo(web / "pipe")
    # (method, path, status, Location, a part of the body); the FIFO first:
    # the answers after it show that the daemon goes on.
    cases = [
        ("GET", "/pipe", 404, None, b"not found"),
        ("GET", "/", 200, None, b"panel"),
        ("GET", "/.env", 404, None, b"not found"),
        ("GET", "/sub/.hidden", 404, None, b"not found"),
        ("GET", "/shown.txt", 404, None, b"not found"),
        ("GET", "/sub", 301, "/sub/", b""),
        ("GET", "/sub?view=1", 301, "/sub/?view=1", b""),
        ("GET", "//sub", 404, None, b"not found"),
        ("GET", "/sub/", 200, None, b"sub page"),
        ("HEAD", "/", 200, None, b""),
        ("POST", "/", 405, None, b"only GET"),
        ("GET", "/ws", 400, None, b"WebSocket"),
    ]
    for method, path, status, location, body in cases:
        answer, response, text = fetch(daemon.http, path, method)
        assert (answer, response.getheader("Location")) == (
            status, location), path
        assert body in text, (path, text)
        assert response.getheader("X-Frame-Options") == "DENY", path
        assert response.getheader("X-Content-Type-Options") == "nosniff"
        policy = response.getheader("Content-Security-Policy")
        assert "frame-ancestors 'none'" in policy, path
        assert "script-src 'self'" in policy, path


def web_client(daemon):
    return websocket.create_connection(
        f"ws://127.0.0.1:{daemon.http}/ws", timeout=DEADLINE,
        origin=f"http://127.0.0.1:{daemon.http}")


def received(web):
    message = json.loads(web.recv())
    ANSWERS.validate(message)
    return message


def test_websocket_refuses_binary_messages_and_goes_on(daemon):
    web = web_client(daemon)
    try:
        upgrade = {name.lower() for name in web.getheaders()}
        assert {name.lower() for name in SECURITY_HEADERS} <= upgrade
        assert received(web)["type"] == "version"
        web.send_binary(json.dumps({"cmd": "get", "id": 1}).encode())
        refused = received(web)
        assert (refused["type"], refused["code"]) == ("error", "bad_request")
        assert "binary" in refused["message"]
        web.send(json.dumps({"cmd": "get", "id": 2}))
        assert received(web)["id"] == 2
    finally:
        web.close()


@pytest.mark.parametrize("kind", ["unix", "websocket"])
def test_a_field_given_twice_is_refused(daemon, kind):
    requests = [(b'{"cmd": "get", "cmd": "info", "id": 5}', "cmd"),
                (b'{"cmd": "watch", "rate": 1, "id": 6, "rate": 50}',
                 "rate")]
    if kind == "websocket":
        web = web_client(daemon)
        received(web)
        ask = (lambda line: (web.send(line.decode()), received(web))[1])
    else:
        client = daemon.connect()
        ask = (lambda line: (client.send_raw(line + b"\n"),
                             client.receive())[1])
    for line, field in requests:
        answer = ask(line)
        assert answer["code"] == "bad_request", answer
        assert answer["message"] == f'duplicate field "{field}"'
        assert answer["id"] == json.loads(line)["id"]


def test_answers_do_not_wait_behind_the_stream(daemon):
    client = daemon.connect("tcp")
    # At the fastest rate a stream object is nearly always in flight when
    # an answer is written.
    client.ask({"cmd": "watch", "rate": 1000})
    delays = []
    for number in range(20):
        started = time.monotonic()
        answer = client.ask({"cmd": "get" if number % 2 else "info"})
        delays.append(time.monotonic() - started)
        assert answer["type"] in ("position", "info"), answer
    # An answer held behind an unacknowledged stream object waits for the
    # client's delayed ACK, 40 ms: the one figure this bounds.
    assert statistics.median(delays) < 0.025, delays
