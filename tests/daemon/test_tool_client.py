"""`kirvane --server ADDRESS ...` against a real kirvaned on a simulated
unit: the tool's answers, the same as it prints for a unit of its own."""

import json
import os
import signal
import subprocess

import jsonschema
import pytest

from conftest import ANSWERS, DEADLINE, TOOL_SCHEMA, acquire, settled

TOOL = os.environ.get("KIRVANE_TOOL", "kirvane")
TOOL_ANSWERS = jsonschema.Draft202012Validator(
    json.loads(TOOL_SCHEMA.read_text(encoding="utf-8")))
KINDS = ["unix", "tcp"]


def address(daemon, kind):
    return daemon.socket if kind == "unix" else f"127.0.0.1:{daemon.tcp}"


def run(*arguments):
    return subprocess.run([TOOL, *arguments], capture_output=True,
                          text=True, timeout=DEADLINE)


def shape(value):
    """The keys and kinds of a JSON value, without the numbers."""
    if isinstance(value, dict):
        return {key: shape(item) for key, item in value.items()
                if key != "steps"}
    return type(value).__name__


def one_answer(result):
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 1, result.stdout
    answer = json.loads(lines[0])
    TOOL_ANSWERS.validate(answer)
    ANSWERS.validate(answer)
    return answer


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("command", [
    ["info"], ["get"], ["get", "tilt", "--deg"], ["point", "10", "-5",
                                                  "--deg", "--wait"],
    ["halt"], ["wait", "--timeout", "5"]])
def test_json_answers_have_the_local_tools_shape(daemon, kind, command):
    remote = one_answer(
        run("--server", address(daemon, kind), "--json", *command))
    local = one_answer(run("--simulate", "--json", *command))
    assert shape(remote) == shape(local)


@pytest.mark.parametrize("command", [["get"], ["get", "pan", "--deg"],
                                     ["info"]])
def test_text_answers_read_as_the_local_tools(daemon, command):
    remote = run("--server", daemon.socket, *command)
    local = run("--simulate", *command)
    assert remote.returncode == local.returncode == 0, remote.stderr
    assert remote.stdout == local.stdout


def test_a_point_moves_the_head_and_frees_the_lease(daemon, unit):
    result = run("--server", daemon.socket, "point", "-2000", "600",
                 "--deg", "--wait")
    assert result.returncode == 1
    assert result.stderr.startswith("kirvane: pan −2000° is outside")
    result = run("--server", daemon.socket, "--json", "point", "10",
                 "-5", "--deg", "--wait")
    answer = one_answer(result)
    assert answer["arrived"] and abs(answer["position"]["pan"]["deg"]
                                     - 10) < 0.1
    assert abs(unit.position("pan") - answer["position"]["pan"]["steps"]) \
        <= 1
    # The tool let the lease go: anyone may take it now.
    client = daemon.connect()
    acquire(client)
    client.close()


def test_an_out_of_range_point_fails_with_the_local_tools_message(daemon):
    result = run("--server", daemon.socket, "--json", "point", "300", "0",
                 "--deg")
    assert result.returncode == 1
    assert result.stderr == \
        "kirvane: pan 300° is outside −154.29° .. +154.29°\n"
    error = json.loads(result.stdout)
    TOOL_ANSWERS.validate(error)
    assert (error["type"], error["code"]) == ("error", "out_of_range")


def test_an_interrupted_wait_halts_the_head(daemon, unit):
    tool = subprocess.Popen(
        [TOOL, "--server", daemon.socket, "point", "-150", "-40", "--deg",
         "--wait"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True)
    client = daemon.connect()
    watcher = client.ask({"cmd": "watch", "rate": 20})
    assert watcher["type"] == "watch"
    client.wait_for(lambda m: m.get("moving") is True)
    tool.send_signal(signal.SIGINT)
    _, err = tool.communicate(timeout=DEADLINE)
    assert tool.returncode == 130, err
    assert "interrupted; the head holds at" in err
    held = settled(unit)
    assert -150 * 3600 / 185.1428 + 10 < held < 0
    client.close()


@pytest.mark.parametrize("kind", KINDS)
def test_watch_prints_the_stream_until_interrupted(daemon, kind):
    tool = subprocess.Popen(
        [TOOL, "--server", address(daemon, kind), "--json", "watch",
         "--rate", "20"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True)
    lines = [tool.stdout.readline() for _ in range(3)]
    tool.send_signal(signal.SIGINT)
    tool.communicate(timeout=DEADLINE)
    assert tool.returncode == 130
    for line in lines:
        message = json.loads(line)
        ANSWERS.validate(message)
        assert message["type"] == "position" and "moving" in message


@pytest.mark.parametrize("arguments, message", [
    (["--server", "/nonexistent/kirvaned.sock", "scan", "--pan", "0:1:2",
      "--tilt", "0:1:2"], "kirvaned does not serve scan"),
    (["--server", "/nonexistent/kirvaned.sock", "jog", "pan", "1",
      "--for", "1"], "kirvaned does not serve jog"),
    (["--server", "/nonexistent/kirvaned.sock", "shell"],
     "kirvaned does not serve shell"),
    # The daemon would halt it as the call's lease ends.
    (["--server", "/nonexistent/kirvaned.sock", "mode", "v"],
     "velocity mode lasts only while one client holds the lease"),
    (["watch"], "watch needs --server"),
    (["--server", "127.0.0.1:1", "--simulate", "get"], "excludes"),
])
def test_what_the_daemon_does_not_serve_is_refused(arguments, message):
    result = run(*arguments)
    assert result.returncode == 2
    assert message in result.stderr


def test_an_absent_daemon_is_a_clear_failure(tmp_path):
    result = run("--server", str(tmp_path / "none.sock"), "get")
    assert result.returncode == 1
    assert result.stderr.startswith("kirvane: cannot connect to kirvaned")
