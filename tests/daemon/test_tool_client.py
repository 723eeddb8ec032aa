# SPDX-License-Identifier: MIT
"""`kirvane --server ADDRESS ...` against a real kirvaned on a simulated
unit: the tool's answers, the same as it prints for a unit of its own."""

import getpass
import json
import os
import re
import signal
import subprocess
import time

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
    (["--server", "/nonexistent/kirvaned.sock", "demo"],
     "kirvaned does not serve demo"),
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


def without_times(line):
    point = json.loads(line)
    TOOL_ANSWERS.validate(point)
    return {key: value for key, value in point.items()
            if key not in ("time", "timestamp", "seconds")}


def test_a_scan_through_the_daemon_prints_as_the_local_one(daemon):
    scan = ["scan", "--pan", "-10:10:3", "--tilt", "0:5:2", "--deg",
            "--serpentine", "--exec", "echo $KIRVANE_INDEX $KIRVANE_PAN"]
    remote = run("--server", daemon.socket, *scan)
    local = run("--simulate", *scan)
    assert remote.returncode == local.returncode == 0, remote.stderr
    assert [without_times(line) for line in remote.stdout.splitlines()] \
        == [without_times(line) for line in local.stdout.splitlines()]
    assert remote.stderr == local.stderr  # the commands' output


@pytest.mark.parametrize("output", [[], ["--json"]])
def test_a_jog_through_the_daemon_prints_as_the_local_one(daemon, unit,
                                                          output):
    jog = [*output, "jog", "pan", "20", "--deg", "--for", "0.5"]
    remote = run("--server", daemon.socket, *jog)
    local = run("--simulate", *jog)
    assert remote.returncode == local.returncode == 0, remote.stderr
    if output:
        assert shape(json.loads(remote.stdout)) == \
            shape(json.loads(local.stdout))
        held = json.loads(remote.stdout)["position"]["pan"]["steps"]
        assert held == settled(unit)
    else:
        told = r"pan jogged at 20°/s for \d+\.\d s, holding at \d+\.\d+°\n"
        assert re.fullmatch(told, remote.stdout), remote.stdout
        assert re.fullmatch(told, local.stdout), local.stdout


def test_a_scan_holds_one_lease_named_for_the_tool(daemon):
    tool = subprocess.Popen(
        [TOOL, "--server", daemon.socket, "scan", "--pan", "0:4:3",
         "--tilt", "0:0:1", "--deg", "--dwell", "1"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    client = daemon.connect()
    assert tool.stdout.readline()  # the first point: the scan is under way
    refused = client.ask({"cmd": "lease", "op": "acquire", "ttl": 5})
    out, err = tool.communicate(timeout=DEADLINE)
    assert tool.returncode == 0, err
    assert json.loads(out.splitlines()[-1])["visited"] == 3
    assert refused["code"] == "lease_held"
    assert refused["holder"]["label"] == \
        f"kirvane tool ({getpass.getuser()})"
    acquire(client)  # let go once the scan is done
    client.close()


def test_a_jog_renews_its_lease_beyond_the_ttl(daemon):
    # The tool asks for a 5 s lease: a longer jog lives on renewals.
    result = run("--server", daemon.socket, "--json", "jog", "tilt",
                 "-5", "--deg", "--for", "6")
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout)["seconds"] >= 6


def test_ctrl_c_ends_a_scan_through_the_daemon_with_the_head_halted(
        daemon, unit):
    tool = subprocess.Popen(
        [TOOL, "--server", daemon.socket, "scan", "--pan", "-150:150:2",
         "--tilt", "0:0:1", "--deg"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + DEADLINE
    while unit.position("pan") == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    tool.send_signal(signal.SIGINT)
    out, err = tool.communicate(timeout=DEADLINE)
    assert tool.returncode == 130, err
    summary = json.loads(out.splitlines()[-1])
    assert summary["interrupted"] and summary["visited"] == 0
    held = settled(unit)
    assert -150 * 3600 / 185.1428 + 10 < held < 0


def test_the_shell_runs_its_commands_through_the_daemon(daemon):
    lines = "info\nget\npoint 10 -5 --deg --wait\nmove pan 400 --deg\n" \
        "scan --pan 0:1:2 --tilt 0:0:1 --deg\npont\n"
    remote = subprocess.run(
        [TOOL, "--server", daemon.socket, "--json", "shell"], input=lines,
        capture_output=True, text=True, timeout=DEADLINE)
    local = subprocess.run(
        [TOOL, "--simulate", "--json", "shell"], input=lines,
        capture_output=True, text=True, timeout=DEADLINE)
    assert remote.returncode == local.returncode == 0, remote.stderr
    assert remote.stderr == ""
    answers = [json.loads(line) for line in remote.stdout.splitlines()]
    for answer in answers:
        TOOL_ANSWERS.validate(answer)
    assert [shape(answer) for answer in answers] == \
        [shape(json.loads(line)) for line in local.stdout.splitlines()]
    assert answers[3]["message"] == \
        "pan 400° is outside -154.29° .. +154.29°"
    assert answers[-1]["message"] == \
        "unknown command 'pont' (did you mean 'point'? see help)"


def test_a_tool_that_lost_the_lease_says_who_took_it(daemon, unit):
    tool = subprocess.Popen(
        [TOOL, "--server", daemon.socket, "point", "-150", "-40", "--deg",
         "--wait"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True)
    deadline = time.monotonic() + DEADLINE
    while unit.position("pan") == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    client = daemon.connect()
    acquire(client, priority=5)
    _, err = tool.communicate(timeout=DEADLINE)
    assert tool.returncode == 1
    assert re.fullmatch(
        r"kirvane: another client took the lease over: .+ at priority 5\n",
        err), err
    # Not halted by the tool: the head goes on to its target.
    assert settled(unit) == int(-150 * 3600 / 185.1428)  # truncated
    client.close()


def test_ctrl_c_does_not_halt_a_head_another_client_drives(daemon, unit):
    client = daemon.connect()
    acquire(client)
    client.ask({"cmd": "point", "pan": -150, "tilt": 0, "units": "deg"})
    tool = subprocess.Popen(
        [TOOL, "--server", daemon.socket, "wait"], stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True)
    time.sleep(0.5)
    tool.send_signal(signal.SIGINT)
    _, err = tool.communicate(timeout=DEADLINE)
    assert tool.returncode == 1
    assert err.startswith("kirvane: the lease is held by "), err
    assert settled(unit) == int(-150 * 3600 / 185.1428)  # truncated
    client.close()


def test_the_daemons_error_messages_use_an_ascii_minus(daemon):
    client = daemon.connect()
    acquire(client)
    for request in [
            {"cmd": "point", "pan": -400, "tilt": 0, "units": "deg"},
            {"cmd": "move", "axis": "tilt", "angle": -90, "units": "deg"},
            {"cmd": "continuous", "pan": -500, "tilt": 0, "units": "deg"}]:
        client.send(request)
        while b"\n" not in client.buffer:
            client.buffer += client.sock.recv(65536)
        line, client.buffer = client.buffer.split(b"\n", 1)
        answer = json.loads(line)
        assert answer["code"] == "out_of_range", answer
        # Beyond ASCII only the degree sign: every minus sign is "-".
        assert line.decode().replace("°", "").isascii(), line
        assert "-" in answer["message"]
    client.close()


def test_watch_names_the_mode_in_words(daemon):
    tool = subprocess.Popen(
        [TOOL, "--server", daemon.socket, "watch", "--rate", "20"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = tool.stdout.readline()
    tool.send_signal(signal.SIGINT)
    tool.communicate(timeout=DEADLINE)
    assert ", position mode, still" in line, line
