# SPDX-License-Identifier: MIT
"""kirvaned on a shared machine: the host names its panel answers to, the
token its TCP and WebSocket clients present, the token file it reads, the
page where a package puts it, and `kirvane panel`."""

import http.client
import json
import os
import stat
import subprocess
import urllib.request

import pytest
import websocket

import conftest
from conftest import ANSWERS, DEADLINE, Daemon, acquire, settled

TOOL = os.environ.get("KIRVANE_TOOL", "kirvane")


def received(web):
    message = json.loads(web.recv())
    ANSWERS.validate(message)
    return message


def get(port, host):
    """GET / with the given Host header: the status and the body."""
    connection = http.client.HTTPConnection("127.0.0.1", port,
                                            timeout=DEADLINE)
    try:
        connection.request("GET", "/", headers={"Host": host})
        response = connection.getresponse()
        return response.status, response.read().decode()
    finally:
        connection.close()


def test_only_the_daemons_own_host_names_reach_the_panel(
        tmp_path, unit, link):
    (tmp_path / "web").mkdir()
    (tmp_path / "web" / "index.html").write_text("<title>panel</title>")
    daemon = Daemon(tmp_path, "--device", f"{link}=head", "--no-token",
                    "--http", "127.0.0.1:0", "--http-host", "Camera.local",
                    "--web-root", str(tmp_path / "web"))
    try:
        port = daemon.http
        pan = settled(unit)
        # A page of evil.example whose name now resolves to 127.0.0.1.
        with pytest.raises(websocket.WebSocketBadStatusException) as refused:
            web = websocket.create_connection(
                f"ws://127.0.0.1:{port}/ws", timeout=DEADLINE,
                host=f"evil.example:{port}",
                origin=f"http://evil.example:{port}")
            received(web)
            web.send(json.dumps({"cmd": "point", "pan": 40, "tilt": 0,
                                 "units": "deg", "wait": True}))
            received(web)
        assert refused.value.status_code == 403
        assert settled(unit) == pan
        cases = [(f"evil.example:{port}", 403), ("evil.example", 403),
                 (f"127.0.0.1.evil.example:{port}", 403), ("", 403),
                 (f"127.0.0.1:{port}", 200), (f"127.3.4.5:{port}", 200),
                 (f"localhost:{port}", 200), ("localhost", 200),
                 (f"[::1]:{port}", 200), (f"camera.local:{port}", 200),
                 ("CAMERA.LOCAL", 200)]
        for host, status in cases:
            answer, body = get(port, host)
            assert answer == status, (host, body)
            if status == 403:
                assert "--http-host" in body, host
        refusals = [line for line in daemon.log
                    if "refused an HTTP request for host" in line]
        assert len(refusals) == 1, refusals
        for host in (f"127.0.0.1:{port}", f"camera.local:{port}"):
            web = websocket.create_connection(
                f"ws://127.0.0.1:{port}/ws", timeout=DEADLINE, host=host,
                origin=f"http://{host}")
            assert received(web)["type"] == "version"
            web.send(json.dumps({"cmd": "get", "id": 1}))
            assert received(web)["type"] == "position"
            web.close()
    finally:
        daemon.stop()


@pytest.mark.parametrize("open_flag", [False, True],
                         ids=["token", "no-token"])
def test_tcp_and_websocket_clients_present_the_token_unless_told(
        tmp_path, unit, link, open_flag):
    daemon = Daemon(tmp_path, "--device", f"{link}=head",
                    "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0",
                    *(["--no-token"] if open_flag else []))
    token_file = tmp_path / "token"
    panel = f"http://127.0.0.1:{daemon.http}/"
    try:
        local = daemon.connect("unix").greeting
        assert (local["auth"], local["http"]) == ("none", [panel])
        tcp = daemon.connect("tcp")
        assert "http" not in tcp.greeting
        web = websocket.create_connection(
            f"ws://127.0.0.1:{daemon.http}/ws", timeout=DEADLINE)
        if open_flag:
            assert not token_file.exists()
            assert any("--no-token" in line for line in daemon.log)
            assert tcp.greeting["auth"] == "none"
            assert received(web)["auth"] == "none"
            acquire(tcp)
            return
        status = token_file.stat()
        assert stat.S_IMODE(status.st_mode) == 0o640
        assert status.st_gid == os.stat(daemon.socket).st_gid
        token = token_file.read_text().strip()
        assert len(token) >= 32
        assert any(f"{panel}#token={token}" in line for line in daemon.log)
        assert tcp.greeting["auth"] == "required"
        assert received(web)["auth"] == "required"
        for request, code in [({"cmd": "get"}, "unauthorized"),
                              ({"cmd": "auth", "token": token}, None),
                              ({"cmd": "get"}, None)]:
            assert tcp.ask(request).get("code") == code, request
            web.send(json.dumps(request))
            assert received(web).get("code") == code, request
        web.close()
        shown = subprocess.run([TOOL, "panel", "--server", daemon.socket],
                               capture_output=True, text=True,
                               timeout=DEADLINE)
        assert (shown.returncode, shown.stdout) == (
            0, f"{panel}#token={token}\n"), shown.stderr
    finally:
        daemon.stop()
    assert not token_file.exists()


def test_kirvane_panel_says_why_it_has_no_address(tmp_path, unit, link):
    cases = [(str(tmp_path / "none.sock"), "no kirvaned serves on")]
    daemon = Daemon(tmp_path, "--device", link)
    cases.append((daemon.socket, "serves no web panel"))
    try:
        for socket_path, reason in cases:
            shown = subprocess.run([TOOL, "panel", "--server", socket_path],
                                   capture_output=True, text=True,
                                   timeout=DEADLINE)
            assert shown.returncode == 1 and reason in shown.stderr, shown
    finally:
        daemon.stop()


@pytest.mark.parametrize("mode, content, message", [
    (0o644, b"a-long-random-token-for-tests\n", "chmod o-rwx"),
    (0o600, b"short\n", "shorter than 16"),
    (0o600, b"\xff\xfe-a-long-random-token\n", "not UTF-8")])
def test_a_token_file_it_will_not_use_stops_the_start(
        tmp_path, unit, link, mode, content, message):
    token_file = tmp_path / "given-token"
    token_file.write_bytes(content)
    token_file.chmod(mode)
    refused = Daemon(tmp_path, "--device", link, "--listen", "127.0.0.1:0",
                     "--token-file", str(token_file), expect_ready=False)
    assert refused.process.wait(DEADLINE) == 2
    refused.stop()
    assert any(message in line and str(token_file) in line
               for line in refused.log), refused.log


def test_an_installed_daemon_serves_its_page(tmp_path, monkeypatch):
    build = os.environ.get("KIRVANE_BUILD")
    if not build:
        pytest.skip("KIRVANE_BUILD names no build tree to install")
    prefix = tmp_path / "prefix"
    for component in ("runtime", "tools"):
        subprocess.run(["cmake", "--install", build, "--prefix", str(prefix),
                        "--component", component], check=True,
                       capture_output=True, timeout=120)
    service = (prefix / "lib/systemd/system/kirvaned.service").read_text()
    assert f"ExecStart={prefix}/sbin/kirvaned $KIRVANED_OPTIONS" in service
    assert f"EnvironmentFile=-{prefix}/etc/default/kirvaned" in service
    assert (prefix / "etc/default/kirvaned").is_file()
    assert (prefix / "share/man/man8/kirvaned.8").is_file()
    monkeypatch.setattr(conftest, "KIRVANED", str(prefix / "sbin/kirvaned"))
    daemon = Daemon(tmp_path, "--simulate", "--http", "127.0.0.1:0",
                    "--no-token")
    try:
        page = prefix / "share/kirvane/web/index.html"
        with urllib.request.urlopen(f"http://127.0.0.1:{daemon.http}/",
                                    timeout=DEADLINE) as answer:
            assert answer.status == 200
            assert answer.read() == page.read_bytes()
        assert not any("holds no index.html" in line for line in daemon.log)
    finally:
        daemon.stop()
