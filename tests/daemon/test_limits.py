# SPDX-License-Identifier: MIT
"""kirvaned against clients that hold places, never read, or send what
they should not: the places each transport keeps, the time limits before
the token and within a request, output bounded in bytes, HTTP sessions,
tokens wherever presented, the log, and the WebSocket's origins."""

import json
import resource
import socket
import time

import pytest
import websocket

from conftest import (ANSWERS, DEADLINE, Daemon, acquire, readable, settled,
                      simulated_unit)

STEP = 185.1428 / 3600  # degrees per step of the simulated unit
TOKEN = "a-long-random-token-for-tests"


def network_daemon(tmp_path, link, *arguments, **options):
    """A unit served on TCP and HTTP with the token in `TOKEN`."""
    token_file = tmp_path / "given-token"
    token_file.write_text(TOKEN + "\n")
    token_file.chmod(0o600)
    return Daemon(tmp_path, "--device", f"{link}=head", "--listen",
                  "127.0.0.1:0", "--token-file", str(token_file),
                  *arguments, **options)


def received(web):
    message = json.loads(web.recv())
    ANSWERS.validate(message)
    return message


def web_socket(daemon, source="127.0.0.1", **options):
    sock = socket.create_connection(("127.0.0.1", daemon.http),
                                    timeout=DEADLINE,
                                    source_address=(source, 0))
    return websocket.create_connection(
        f"ws://127.0.0.1:{daemon.http}/ws", timeout=DEADLINE, socket=sock,
        **options)


def closed(sock, timeout=DEADLINE):
    """Whether the daemon closes `sock` within `timeout`; what it sent on
    the way is read and dropped."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if readable(sock, 0.2):
            try:
                if not sock.recv(65536):
                    return True
            except ConnectionError:
                return True
    return False


def refusals(daemon, text):
    return [line for line in daemon.log if text in line]


def logged(daemon, text):
    """The log's lines holding `text`, once there is one."""
    deadline = time.monotonic() + DEADLINE
    while not refusals(daemon, text) and time.monotonic() < deadline:
        time.sleep(0.05)
    return refusals(daemon, text)


def test_network_clients_never_take_the_unix_sockets_places(
        tmp_path, unit, link):
    daemon = network_daemon(tmp_path, link, "--http", "127.0.0.1:0")
    kept = []
    try:
        # Watchers from eight addresses, 33 from the first: 32 from one
        # address and 192 in all get in, the WebSocket counted with TCP.
        shown = {"accepted": 0, "per address": 0, "network": 0}
        for number in range(2, 10):
            source = f"127.0.0.{number}"
            for attempt in range(33 if number == 2 else 32):
                if number in (6, 7):
                    try:
                        web = web_socket(daemon, source)
                    except websocket.WebSocketBadStatusException as error:
                        assert error.status_code == 503
                        shown["network"] += 1
                        continue
                    greeting = received(web)
                    web.send(json.dumps({"cmd": "watch", "rate": 1,
                                         "token": TOKEN}))
                    kept.append(web)
                    shown["accepted"] += 1
                    continue
                client = daemon.connect("tcp", source=source)
                greeting = client.greeting
                if greeting["type"] == "error":
                    assert greeting["code"] == "too_many_clients"
                    text = greeting["message"]
                    shown["per address" if source in text else
                          "network"] += 1
                    client.close()
                    continue
                client.send({"cmd": "watch", "rate": 1, "token": TOKEN})
                kept.append(client)
                shown["accepted"] += 1
        assert shown == {"accepted": 192, "per address": 1, "network": 64}
        # The Unix socket still has room: one client moves, another halts.
        mover, halter = daemon.connect(), daemon.connect()
        acquire(mover)
        mover.ask({"cmd": "speed", "axis": "pan", "speed": 10,
                   "units": "deg"})
        assert mover.ask({"cmd": "point", "pan": 140, "tilt": 0,
                          "units": "deg"})["type"] == "move"
        time.sleep(0.3)
        assert halter.ask({"cmd": "halt"})["type"] == "halt"
        assert 0 < settled(unit) < int(70 / STEP)
        # 65 refusals: a line per 10 s, counting the ones in between.
        lines = logged(daemon, "warning: refused ")
        assert 1 <= len(lines) <= 2, lines
    finally:
        for client in kept:
            client.close()
        daemon.stop()


def test_a_client_without_its_token_or_its_lines_end_is_closed(
        tmp_path, unit, link):
    daemon = network_daemon(tmp_path, link, "--http", "127.0.0.1:0")
    try:
        authorized = daemon.connect("tcp")
        assert authorized.ask({"cmd": "auth", "token": TOKEN})["ok"]
        # (connection, bytes sent, whether it is closed, the last error)
        cases = [
            (daemon.connect("tcp"), b"", True, "unauthorized"),
            (daemon.connect("tcp"), b'{"cmd": "get"}\n', True,
             "unauthorized"),
            (web_socket(daemon).sock, b"", True, None),
            (authorized, b'{"cmd": "ge', True, "timed_out"),
            (daemon.connect(), b'{"cmd": "ge', True, "timed_out"),
            (daemon.connect(), b"", False, None),
            (daemon.connect("tcp"), b"", False, None),
        ]
        cases[-1][0].ask({"cmd": "auth", "token": TOKEN})
        for client, data, _, _ in cases:
            if data:
                client.sock.sendall(data)
        for client, _, closes, code in cases:
            if not closes:
                continue
            if code is not None:
                last = client.wait_for(lambda m: m["type"] == "error"
                                       and "closed" in m["message"])
                assert last["code"] == code, last
                client = client.sock
            assert closed(client), code
        for client, _, closes, _ in cases:
            if not closes:
                assert client.ask({"cmd": "get"})["type"] == "position"
        for text in ("presented no token within 5 s",
                     "left a request unfinished for 5 s"):
            assert len(logged(daemon, text)) == 1, text
    finally:
        daemon.stop()


def test_a_client_that_never_reads_is_paused_then_dropped(
        tmp_path, unit, link):
    second = simulated_unit(str(tmp_path / "second-link"))
    state = tmp_path / "state"
    state.mkdir()
    # Preset lists of about 180 KB.
    names = [f"p{number:04}".ljust(64, "x") for number in range(1000)]
    for name in ("head", "second"):
        (state / f"presets-{name}.json").write_text(json.dumps(
            {"type": "presets",
             "presets": {name: {"pan": 0.1, "tilt": 0} for name in names}}))
    daemon = Daemon(tmp_path, "--device", f"{link}=head", "--device",
                    f"{second.path}=second", "--default-unit", "head")
    try:
        other = daemon.connect()
        listing = {"cmd": "preset", "op": "list"}
        # Many at once, never read: over 4 MiB of answers, dropped.
        greedy = daemon.connect()
        greedy.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        greedy.send_raw(b"".join(
            json.dumps(dict(listing, unit=name, id=number)).encode() + b"\n"
            for name in ("head", "second") for number in range(16)))
        assert logged(daemon, "of answers unread; disconnecting")
        assert closed(greedy.sock)
        # One at a time, never read: the daemon reads no further once
        # half a MiB of answers waits, and answers all once read.
        slow = daemon.connect()
        slow.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        label = "client " + str(slow.ask({"cmd": "hello", "name": "slow"}
                                         )["client"])
        for number in range(20):
            slow.send(dict(listing, id=number))
            time.sleep(0.1)
        read = [line for line in daemon.log
                if line.split("debug: ")[-1].startswith(label + ": ")
                and "preset" in line]
        assert 2 <= len(read) <= 8, len(read)
        assert [slow.answer_to(number)["id"] for number in range(20)
                ] == list(range(20))
        assert other.ask({"cmd": "get"})["type"] == "position"
    finally:
        daemon.stop()
        second.close()


def open_files(soft, hard):
    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    return limit


def test_idle_http_sessions_are_capped_and_time_out(tmp_path, unit, link):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 1200:
        pytest.skip(f"this test opens 1000 sockets; the limit is {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    (tmp_path / "index.html").write_text("panel")
    daemon = Daemon(tmp_path, "--device", f"{link}=head", "--no-token",
                    "--http", "127.0.0.1:0", "--web-root", str(tmp_path),
                    preexec_fn=open_files(1024, 1024))
    sessions = []
    try:
        request = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        for _ in range(1000):
            session = socket.create_connection(("127.0.0.1", daemon.http),
                                               timeout=DEADLINE)
            try:
                session.sendall(request)
            except OSError:
                pass  # refused already
            sessions.append(session)
        client = daemon.connect()
        assert client.ask({"cmd": "preset", "op": "set", "name": "door"}
                          )["type"] == "preset"
        answered = {}
        for session in sessions:
            try:
                head = session.recv(12)
            except ConnectionError:
                head = b"reset"  # refused before the request was read
            answered[head] = answered.get(head, 0) + 1
        served = answered.pop(b"HTTP/1.1 200", 0)
        assert 0 < served <= 64, answered
        assert set(answered) <= {b"HTTP/1.1 503", b"reset"}, answered
        # The sessions kept are closed once idle for 10 s.
        assert all(closed(session, 2 * DEADLINE) for session in sessions)
        assert 1 <= len(logged(daemon, "refused an HTTP session")) <= 3
    finally:
        for session in sessions:
            session.close()
        daemon.stop()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


@pytest.mark.parametrize("hard, told", [
    (None, "raised the limit on open files from 256 to"),
    (256, "only 256 open files allowed")], ids=["raised", "told"])
def test_a_low_open_files_limit_is_raised_or_told(tmp_path, unit, link,
                                                  hard, told):
    hard = hard or resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    daemon = Daemon(tmp_path, "--device", f"{link}=head",
                    preexec_fn=open_files(256, hard))
    try:
        assert refusals(daemon, told), daemon.log
    finally:
        daemon.stop()


def test_a_token_is_checked_wherever_it_is_presented(tmp_path, unit, link):
    daemon = network_daemon(tmp_path, link)
    try:
        local = daemon.connect()
        tcp = daemon.connect("tcp")
        # Told only what it needs to present the token.
        assert tcp.greeting == {"type": "version", "protocol": 1,
                                "auth": "required",
                                "max_request_bytes": 4096}
        wrong = {"cmd": "auth", "token": TOKEN + "x"}
        right = {"cmd": "auth", "token": TOKEN}
        # (client, request, code or None, a part of the message)
        cases = [
            (local, wrong, "unauthorized", "needs none"),
            (local, {"cmd": "get", "token": "guess"}, "unauthorized",
             "needs none"),
            (local, right, None, None),
            (tcp, {"cmd": "get"}, "unauthorized", "needs its token"),
            (tcp, wrong, "unauthorized", "needs its token"),
            (tcp, right, None, None),
            (tcp, wrong, "unauthorized", "stays authorized"),
            (tcp, {"cmd": "get", "token": "guess"}, "unauthorized",
             "stays authorized"),
            (tcp, {"cmd": "get"}, None, None),
        ]
        for client, request, code, part in cases:
            answer = client.ask(request)
            assert answer.get("code") == code, (request, answer)
            if code:
                assert part in answer["message"], answer
            elif request["cmd"] == "auth":
                # What the greeting of a client that needs the token kept.
                assert answer["needed"] is (client is tcp)
                assert answer["units"][0]["name"] == "head"
                assert ("http" in answer) is (client is local)
        first = daemon.connect("tcp")
        assert first.ask({"cmd": "get", "token": TOKEN}
                         )["type"] == "position"
        assert first.seen[0]["type"] == "version"
        assert first.seen[0]["auth"] == "none" and first.seen[0]["units"]
    finally:
        daemon.stop()


def test_a_daemon_without_a_token_takes_none(daemon):
    answer = daemon.connect("tcp").ask({"cmd": "auth", "token": TOKEN})
    assert answer["code"] == "unauthorized"
    assert "no token" in answer["message"]


def test_the_log_never_shows_a_token(tmp_path, unit, link):
    daemon = network_daemon(tmp_path, link)
    try:
        client = daemon.connect("tcp")
        secret = TOKEN.encode()
        lines = [
            b'{"cmd": "auth", "\\u0074oken": "' + secret + b'", "id": 1}',
            b'{"cmd": "get", "x": {"to\\u006ben": "' + secret + b'"}}',
            b'{"cmd": "auth", "token": "' + secret + b'"',
            b'{"cmd": "get", "token": "' + secret + b'", "id": 2}',
        ]
        for line in lines:
            client.send_raw(line + b"\n")
        assert client.answer_to(1)["ok"]
        assert client.answer_to(2)["type"] == "position"
        assert logged(daemon, '"token":"(not shown)","id":2}')
        assert logged(daemon, f"({len(lines[2])} bytes, not JSON)")
        assert not refusals(daemon, TOKEN)
    finally:
        daemon.stop()


def test_a_flood_refusal_carries_the_requests_id(daemon):
    client = daemon.connect()
    count = 1000
    client.send_raw(b"".join(
        json.dumps({"cmd": "get", "id": f"r{number}"}).encode() + b"\n"
        for number in range(count)))
    answers = [client.receive() for _ in range(count)]
    refused = [answer for answer in answers if answer.get("code") == "flood"]
    assert refused
    assert all(answer["command"] == "get" for answer in refused)
    assert sorted(answer["id"] for answer in answers) == sorted(
        f"r{number}" for number in range(count))


def test_the_websocket_takes_the_origin_a_proxy_shows(tmp_path, unit, link):
    daemon = Daemon(tmp_path, "--device", f"{link}=head", "--no-token",
                    "--http", "127.0.0.1:0", "--http-host", "camera.example")
    port = daemon.http
    own = f"127.0.0.1:{port}"
    proxied = ["X-Forwarded-Proto: https"]
    # (Origin, Host, more headers, accepted)
    cases = [
        (f"http://{own}", own, [], True),
        ("https://camera.example", own, [], True),
        ("https://CAMERA.example:8443", own, [], True),
        (f"https://{own}", own, proxied, True),
        ("https://camera.example", "camera.example", proxied, True),
        (f"https://{own}", own, [], False),
        ("https://evil.example", own, proxied, False),
        ("https://evil.example", "camera.example", proxied, False),
        ("http://camera.example", own, [], False),
    ]
    try:
        for origin, host, headers, accepted in cases:
            try:
                web = web_socket(daemon, origin=origin, host=host,
                                 header=headers)
            except websocket.WebSocketBadStatusException as refused:
                assert not accepted and refused.status_code == 403, origin
                continue
            assert accepted, (origin, host, headers)
            assert received(web)["type"] == "version"
            web.close()
        assert len(logged(daemon, "refused a WebSocket from origin")) == 1
    finally:
        daemon.stop()
