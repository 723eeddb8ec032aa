# SPDX-License-Identifier: MIT
"""kirvaned's ONVIF door, driven by clients this project did not write:
the npm package `onvif` (through tests/onvif/driver.js) and Debian's
libonvif (through tests/onvif/libonvif_client.c), each checked against the
simulated unit's own positions over the Unix socket; and raw SOAP for the
login, the replay and the malformed requests."""

import base64
import datetime
import hashlib
import json
import math
import os
import re
import shutil
import socket
import subprocess
import time
import urllib.error
import urllib.request
import xml.etree.ElementTree as ET

import pytest

from conftest import DEADLINE, KIRVANED, Daemon, acquire, simulated_unit

NODE_DRIVER = os.environ.get("ONVIF_NODE_DRIVER", "")
LIBONVIF_CLIENT = os.environ.get("ONVIF_LIBONVIF_CLIENT", "")
USER, PASSWORD = "alice", "s3cret:with-colon"
FOV = (60.0, 40.0)
NS = {"s": "http://www.w3.org/2003/05/soap-envelope",
      "tt": "http://www.onvif.org/ver10/schema",
      "tptz": "http://www.onvif.org/ver20/ptz/wsdl"}
PTZ = "http://www.onvif.org/ver20/ptz/wsdl"
DEVICE = "http://www.onvif.org/ver10/device/wsdl"
FOV_SPACE = ("http://www.onvif.org/ver10/tptz/PanTiltSpaces/"
             "TranslationSpaceFov")


class Onvif:
    """A kirvaned serving a simulated unit over ONVIF with a users file."""

    def __init__(self, tmp, users=True, extra=(), device=None):
        self.users = tmp / "users"
        self.users.write_text(f"# who logs in\n{USER}:{PASSWORD}\n")
        self.users.chmod(0o600)
        unit = ["--device", f"{device}=sim"] if device else ["--simulate"]
        options = [*unit, "--onvif", "127.0.0.1:0",
                   "--camera-stream", "sim=rtsp://camera.local/live?a=1&b=2",
                   "--camera-snapshot", "sim=http://camera.local/still.jpg",
                   "--camera-size", "sim=1280x720",
                   "--fov", f"sim={FOV[0]:g}:{FOV[1]:g}", *extra]
        if users:
            options += ["--onvif-users", str(self.users)]
        self.daemon = Daemon(tmp, *options)
        found = [re.search(r"serving ONVIF on http://127.0.0.1:(\d+)/", line)
                 for line in self.daemon.log]
        self.port = next(int(m.group(1)) for m in found if m)
        self.url = f"http://127.0.0.1:{self.port}/onvif/device_service"
        self.socket = self.daemon.connect()
        info = self.socket.ask({"cmd": "info"})
        self.range = {axis: (info[axis]["position_min"]["rad"],
                             info[axis]["position_max"]["rad"],
                             info[axis]["resolution"]["rad"])
                      for axis in ("pan", "tilt")}

    def steps(self):
        """The unit's own position, in steps, once it is still."""
        deadline = time.monotonic() + DEADLINE
        last = None
        while time.monotonic() < deadline:
            position = self.socket.ask({"cmd": "get"})["position"]
            now = (position["pan"]["steps"], position["tilt"]["steps"])
            if now == last:
                return now
            last = now
            time.sleep(0.3)
        raise AssertionError("the head never stopped")

    def position_steps(self):
        position = self.socket.ask({"cmd": "get"})["position"]
        return position["pan"]["steps"], position["tilt"]["steps"]

    def generic_steps(self, x, y):
        """Where a generic position lies, in steps."""
        def one(axis, value):
            low, high, resolution = self.range[axis]
            return round((low + (value + 1) / 2 * (high - low)) / resolution)
        return one("pan", x), one("tilt", y)

    def soap(self, service, body, token=None, headers=None, raw=None):
        """A POST of one SOAP request: the HTTP status and the envelope."""
        header = ""
        if token:
            header = f"<s:Header>{token}</s:Header>"
        data = raw if raw is not None else (
            f'<s:Envelope xmlns:s="{NS["s"]}">{header}'
            f"<s:Body>{body}</s:Body></s:Envelope>").encode()
        request = urllib.request.Request(
            f"http://127.0.0.1:{self.port}/onvif/{service}", data=data,
            headers=dict({"Content-Type": "application/soap+xml"},
                         **(headers or {})))
        try:
            with urllib.request.urlopen(request, timeout=DEADLINE) as answer:
                return answer.status, ET.fromstring(answer.read())
        except urllib.error.HTTPError as error:
            text = error.read()
            return error.code, ET.fromstring(text) if text[:1] == b"<" \
                else text

    def stop(self):
        self.socket.close()
        self.daemon.stop()


def token(user=USER, password=PASSWORD, nonce=None, created=None):
    """A WS-Security UsernameToken with the password's digest."""
    nonce = nonce or os.urandom(16)
    created = created or datetime.datetime.now(
        datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    digest = base64.b64encode(hashlib.sha1(
        nonce + created.encode() + password.encode()).digest()).decode()
    wsse = ("http://docs.oasis-open.org/wss/2004/01/"
            "oasis-200401-wss-wssecurity-secext-1.0.xsd")
    return (f'<Security xmlns="{wsse}"><UsernameToken>'
            f"<Username>{user}</Username>"
            '<Password Type="http://docs.oasis-open.org/wss/2004/01/'
            'oasis-200401-wss-username-token-profile-1.0#PasswordDigest">'
            f"{digest}</Password>"
            f"<Nonce>{base64.b64encode(nonce).decode()}</Nonce>"
            '<Created xmlns="http://docs.oasis-open.org/wss/2004/01/'
            'oasis-200401-wss-wssecurity-utility-1.0.xsd">'
            f"{created}</Created></UsernameToken></Security>")


def fault(envelope):
    """A fault's innermost code and its reason."""
    codes = envelope.findall(".//s:Fault/s:Code//s:Value", NS)
    reason = envelope.find(".//s:Fault/s:Reason/s:Text", NS)
    return codes[-1].text, reason.text


class Driver:
    """A long-lived client program: one request a line, one answer a
    line."""

    def __init__(self, command):
        self.process = subprocess.Popen(
            command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            text=True)

    def line(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline()
        assert answer, "the client program ended"
        return answer.rstrip()

    def close(self):
        self.process.stdin.close()
        self.process.wait(DEADLINE)


class NpmCam(Driver):
    """The npm package's Cam."""

    def __init__(self, port, password=PASSWORD):
        super().__init__(["node", NODE_DRIVER])
        self.next_id = 0
        self.connected = self.call("connect", {
            "hostname": "127.0.0.1", "port": port, "username": USER,
            "password": password}, check=False)

    def call(self, method, options=None, check=True):
        self.next_id += 1
        request = {"id": self.next_id, "method": method}
        if options is not None:
            request["options"] = options
        answer = json.loads(self.line(json.dumps(request)))
        assert answer["id"] == self.next_id
        if check:
            assert answer["error"] is None, answer["error"]
            return answer["result"]
        return answer


@pytest.fixture
def onvif(tmp_path):
    service = Onvif(tmp_path)
    yield service
    service.stop()


@pytest.fixture
def cam(onvif):
    if not NODE_DRIVER or shutil.which("node") is None:
        pytest.skip("the npm package onvif is not set up (ONVIF_NODE_DRIVER)")
    client = NpmCam(onvif.port)
    assert client.connected["error"] is None, client.connected
    yield client
    client.close()


def moving(onvif, seconds=0.3):
    before = onvif.position_steps()
    time.sleep(seconds)
    return onvif.position_steps() != before


def test_npm_client_connects_and_finds_the_profile(onvif, cam):
    connected = cam.connected["result"]
    assert connected["profiles"] == [{"token": "sim", "name": "sim"}]
    assert connected["uri"]["ptz"] == (
        f"http://127.0.0.1:{onvif.port}/onvif/ptz_service")
    assert connected["videoSources"] == 1
    assert cam.call("getStreamUri", {"protocol": "RTSP"})["uri"] == (
        "rtsp://camera.local/live?a=1&b=2")
    assert cam.call("getSnapshotUri", {})["uri"] == (
        "http://camera.local/still.jpg")
    info = cam.call("getDeviceInformation")
    version = onvif.socket.greeting["daemon"]
    assert (info["manufacturer"], info["model"], info["firmwareVersion"]) == (
        "libkirvane", "sim", version)
    spaces = cam.call("getNodes")["sim"]["supportedPTZSpaces"]
    assert FOV_SPACE in [s["URI"] for s in
                         spaces["relativePanTiltTranslationSpace"]]
    assert cam.call("getHostname")["name"]
    configuration = cam.call("getConfigurations")["sim"]
    assert configuration["defaultPTZTimeout"] == "PT5S"
    options = cam.call("getConfigurationOptions", "sim")
    assert FOV_SPACE in [s["uri"] for s in options["ptzspaces"]]


def test_npm_client_moves_by_each_space_and_reads_the_status(onvif, cam):
    cam.call("continuousMove", {"x": 0.5, "y": -0.3, "timeout": 20000})
    assert moving(onvif)
    assert cam.call("getStatus", {})["moveStatus"]["panTilt"] == "MOVING"
    cam.call("stop", {})
    still = onvif.steps()
    assert not moving(onvif)
    status = cam.call("getStatus", {})
    assert status["moveStatus"]["panTilt"] == "IDLE"
    assert onvif.generic_steps(status["position"]["x"],
                               status["position"]["y"]) == pytest.approx(
        still, abs=1)

    cam.call("absoluteMove", {"x": 0.5, "y": -0.25})
    assert onvif.steps() == pytest.approx(onvif.generic_steps(0.5, -0.25),
                                          abs=1)

    # A translation of t: t times half the range, as in the position space.
    cam.call("relativeMove", {"x": -0.2, "y": 0.5})
    assert onvif.steps() == pytest.approx(onvif.generic_steps(0.3, 0.25),
                                          abs=1)

    # The point at (0.5, -0.5) of the image brought to its centre.
    before = onvif.steps()
    cam.call("relativeMove", {"x": 0.5, "y": -0.5, "xyspace": FOV_SPACE})
    turn = (math.atan(0.5 * math.tan(math.radians(FOV[0] / 2))),
            math.atan(-0.5 * math.tan(math.radians(FOV[1] / 2))))
    after = onvif.steps()
    for axis, index in (("pan", 0), ("tilt", 1)):
        resolution = onvif.range[axis][2]
        assert after[index] - before[index] == pytest.approx(
            turn[index] / resolution, abs=1)

    # Out of range: a fault, and nothing moves.
    answer = cam.call("absoluteMove", {"x": 1.5, "y": 0}, check=False)
    assert "InvalidPosition" in answer["error"] or "range" in answer[
        "error"], answer
    assert onvif.steps() == after


def test_a_continuous_move_ends_by_itself_at_its_timeout(onvif, cam):
    cam.call("continuousMove", {"x": 0.3, "y": 0, "timeout": 1000})
    started = time.monotonic()
    assert moving(onvif, 0.2)
    time.sleep(max(0, started + 1.1 - time.monotonic()))
    assert not moving(onvif, 0.3)
    assert any("expired" in line for line in onvif.daemon.log)

    # Another ContinuousMove renews it.
    cam.call("continuousMove", {"x": -0.3, "y": 0, "timeout": 1000})
    time.sleep(0.7)
    cam.call("continuousMove", {"x": -0.3, "y": 0, "timeout": 1000})
    started = time.monotonic()
    time.sleep(0.5)
    assert moving(onvif, 0.2)
    time.sleep(max(0, started + 1.1 - time.monotonic()))
    assert not moving(onvif, 0.3)


def test_status_tells_an_unplugged_unit(tmp_path):
    link = str(tmp_path / "pan-tilt")
    unit = simulated_unit(link)
    service = Onvif(tmp_path, device=link)
    status = f'<GetStatus xmlns="{PTZ}"><ProfileToken>sim</ProfileToken>' \
        "</GetStatus>"
    try:
        code, answer = service.soap("ptz_service", status, token())
        assert answer.find(".//tt:MoveStatus/tt:PanTilt", NS).text == "IDLE"
        assert answer.find(".//tt:Error", NS) is None
        unit.close()
        deadline = time.monotonic() + DEADLINE
        while time.monotonic() < deadline:
            code, answer = service.soap("ptz_service", status, token())
            if answer.find(".//tt:Error", NS) is not None:
                break
            time.sleep(0.1)
        assert code == 200
        assert "connected" in answer.find(".//tt:Error", NS).text
        assert answer.find(".//tt:MoveStatus/tt:PanTilt",
                           NS).text == "UNKNOWN"
        moved = service.soap(
            "ptz_service",
            f'<AbsoluteMove xmlns="{PTZ}"><ProfileToken>sim</ProfileToken>'
            '<Position><PanTilt xmlns="http://www.onvif.org/ver10/schema" '
            'x="0" y="0"/></Position></AbsoluteMove>', token())
        assert moved[0] == 500 and "connected" in fault(moved[1])[1]
    finally:
        service.stop()
        unit.close()


def test_presets_and_home_are_the_daemons(onvif, cam):
    cam.call("absoluteMove", {"x": 0.2, "y": 0.1})
    door = onvif.steps()
    assert cam.call("setPreset", {"presetName": "door"}) is not None
    listed = onvif.socket.ask({"cmd": "preset", "op": "list"})["presets"]
    assert listed["door"]["pan"]["steps"] == pytest.approx(door[0], abs=1)
    assert "door" in cam.call("getPresets", {})

    cam.call("absoluteMove", {"x": -0.4, "y": -0.2})
    onvif.steps()
    cam.call("gotoPreset", {"preset": "door"})
    assert onvif.steps() == pytest.approx(door, abs=1)

    # Home is (0, 0) until it is set.
    cam.call("gotoHomePosition", {})
    assert onvif.steps() == (0, 0)
    cam.call("absoluteMove", {"x": -0.5, "y": 0.5})
    home = onvif.steps()
    cam.call("setHomePosition", {})
    cam.call("gotoPreset", {"preset": "door"})
    onvif.steps()
    cam.call("gotoHomePosition", {})
    assert onvif.steps() == pytest.approx(home, abs=1)

    cam.call("removePreset", {"presetToken": "door"})
    listed = onvif.socket.ask({"cmd": "preset", "op": "list"})["presets"]
    assert "door" not in listed
    answer = cam.call("gotoPreset", {"preset": "door"}, check=False)
    assert answer["error"], answer


def test_a_higher_priority_holder_refuses_moves_but_stop_halts(onvif, cam):
    holder = onvif.daemon.connect()
    holder.ask({"cmd": "hello", "name": "tracker"})
    acquire(holder, priority=5, ttl=30)
    assert holder.ask({"cmd": "continuous", "pan": 10, "tilt": 0,
                       "units": "deg"})["type"] == "continuous"
    for method, options in (("continuousMove", {"x": 0.5, "y": 0}),
                            ("absoluteMove", {"x": 0, "y": 0})):
        answer = cam.call(method, options, check=False)
        assert "tracker" in answer["error"], answer
    assert moving(onvif)
    cam.call("stop", {})
    onvif.steps()
    assert not moving(onvif)
    status = holder.ask({"cmd": "lease", "op": "status"})
    assert status["holder"]["name"] == "tracker"
    holder.close()


def test_logins_wrong_replayed_stale_and_http_digest(onvif):
    status = '<GetStatus xmlns="%s"><ProfileToken>sim</ProfileToken>' \
        "</GetStatus>" % PTZ
    # The clock is open to all; everything else needs a login.
    code, answer = onvif.soap(
        "device_service", f'<GetSystemDateAndTime xmlns="{DEVICE}"/>')
    assert code == 200
    code, answer = onvif.soap("ptz_service", status)
    assert code == 401 and fault(answer)[0] == "ter:NotAuthorized"

    once = token(nonce=b"0123456789abcdef")
    assert onvif.soap("ptz_service", status, once)[0] == 200
    old = (datetime.datetime.now(datetime.timezone.utc)
           - datetime.timedelta(minutes=6)).strftime("%Y-%m-%dT%H:%M:%SZ")
    for bad, words in ((token(password="guess"), "wrong user name"),
                       (token(user="mallory"), "wrong user name"),
                       (once, "used before"),
                       (token(created=old), "5 minutes")):
        code, answer = onvif.soap("ptz_service", status, bad)
        assert code == 400, bad
        assert fault(answer)[0] == "ter:NotAuthorized"
        assert words in fault(answer)[1]
        assert PASSWORD not in ET.tostring(answer).decode()
    # One nonce kept while the time moves on is no replay.
    later = token(nonce=b"0123456789abcdef")
    assert onvif.soap("ptz_service", status, later)[0] == 200

    digest = urllib.request.HTTPPasswordMgrWithDefaultRealm()
    digest.add_password(None, f"http://127.0.0.1:{onvif.port}/",
                        USER, PASSWORD)
    opener = urllib.request.build_opener(
        urllib.request.HTTPDigestAuthHandler(digest))
    request = urllib.request.Request(
        f"http://127.0.0.1:{onvif.port}/onvif/ptz_service",
        data=(f'<s:Envelope xmlns:s="{NS["s"]}"><s:Body>{status}'
              "</s:Body></s:Envelope>").encode(),
        headers={"Content-Type": "application/soap+xml"})
    with opener.open(request, timeout=DEADLINE) as answer:
        assert b"MoveStatus" in answer.read()


def test_npm_client_with_a_wrong_password_is_refused(onvif):
    if not NODE_DRIVER or shutil.which("node") is None:
        pytest.skip("the npm package onvif is not set up (ONVIF_NODE_DRIVER)")
    client = NpmCam(onvif.port, password="guess")
    assert client.connected["error"], client.connected
    client.close()


XXE = (b'<?xml version="1.0"?><!DOCTYPE s [<!ENTITY x "boom">]>'
       b'<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope">'
       b"<s:Body>&x;</s:Body></s:Envelope>")
MALFORMED = [
    # (what is sent, HTTP status, the fault's code)
    (f'<s:Envelope xmlns:s="{NS["s"]}"><s:Body><Reboot xmlns="{DEVICE}"/>'
     "</s:Body></s:Envelope>", 500, "ter:ActionNotSupported"),
    ("<s:Envelope xmlns:s=", 400, "ter:WellFormed"),
    ("<Envelope><Body/></Envelope>", 400, "ter:WellFormed"),
    (XXE, 400, "ter:WellFormed"),
    (f'<s:Envelope xmlns:s="{NS["s"]}"><s:Body><!--'
     + "x" * 70000 + "--></s:Body></s:Envelope>", 413, "ter:InvalidArgs"),
    (f'<s:Envelope xmlns:s="{NS["s"]}"><s:Body><AbsoluteMove xmlns="{PTZ}">'
     "<ProfileToken>sim</ProfileToken><Position>"
     '<PanTilt xmlns="http://www.onvif.org/ver10/schema" x="nan" y="0"/>'
     "</Position></AbsoluteMove></s:Body></s:Envelope>", 400,
     "ter:InvalidArgVal"),
]


def test_unknown_and_malformed_requests_get_faults_and_change_nothing(
        tmp_path):
    # Without users: loopback only, no login, and only its own host names.
    service = Onvif(tmp_path, users=False)
    try:
        before = service.position_steps()
        for sent, status, code in MALFORMED:
            data = sent if isinstance(sent, bytes) else sent.encode()
            got, answer = service.soap("ptz_service", None, raw=data)
            assert (got, fault(answer)[0]) == (status, code), sent[:80]
            assert b"boom" not in ET.tostring(answer)
        got, _ = service.soap(
            "device_service", f'<GetHostname xmlns="{DEVICE}"/>',
            headers={"Host": "rebound.example"})
        assert got == 403
        got, _ = service.soap(
            "device_service", f'<GetHostname xmlns="{DEVICE}"/>')
        assert got == 200
        # SOAP 1.1, answered in kind.
        soap11 = "http://schemas.xmlsoap.org/soap/envelope/"
        got, answer = service.soap(
            "device_service", None,
            raw=(f'<e:Envelope xmlns:e="{soap11}"><e:Body>'
                 f'<GetHostname xmlns="{DEVICE}"/></e:Body></e:Envelope>'
                 ).encode())
        assert got == 200 and answer.tag == f"{{{soap11}}}Envelope"
        assert service.position_steps() == before
        assert service.daemon.process.poll() is None
    finally:
        service.stop()


@pytest.mark.parametrize("mode, words", [
    (0o640, "can be read by others"),
    (0o604, "can be read by others")])
def test_a_users_file_others_can_read_is_refused(tmp_path, mode, words):
    users = tmp_path / "users"
    users.write_text(f"{USER}:{PASSWORD}\n")
    users.chmod(mode)
    daemon = Daemon(tmp_path, "--simulate", "--onvif", "127.0.0.1:0",
                    "--onvif-users", str(users), expect_ready=False)
    assert daemon.process.wait(DEADLINE) == 2
    daemon.stop()
    assert any(words in line for line in daemon.log), daemon.log
    assert not any(PASSWORD in line for line in daemon.log)


def test_libonvif_finds_the_stream_moves_stops_and_uses_presets(onvif):
    if not LIBONVIF_CLIENT:
        pytest.skip("libonvif is not installed (libonvif-dev)")
    client = Driver([LIBONVIF_CLIENT, onvif.url, USER, PASSWORD])
    try:
        assert client.line("time") == "ok"
        assert client.line("capabilities") == "ok media ptz"
        assert client.line("profile") == "ok sim 1280x720"
        assert client.line("stream") == (
            "ok rtsp://camera.local/live?a=1&b=2")
        assert client.line("continuous 0.5 0.5") == "ok"
        assert moving(onvif)
        assert client.line("stop") == "ok"
        here = onvif.steps()
        assert not moving(onvif)
        assert client.line("setpreset gate") == "ok"
        listed = onvif.socket.ask({"cmd": "preset", "op": "list"})
        assert listed["presets"]["gate"]["pan"]["steps"] == pytest.approx(
            here[0], abs=1)
        onvif.socket.ask({"cmd": "point", "pan": 0, "tilt": 0,
                          "wait": True})
        assert client.line("gotopreset gate") == "ok"
        assert onvif.steps() == pytest.approx(here, abs=1)
    finally:
        client.close()


def test_a_socket_named_onvif_from_the_service_manager(tmp_path):
    """LISTEN_FDS: the Unix socket and one named "onvif", opened before."""
    unix = socket.socket(socket.AF_UNIX)
    unix.bind(str(tmp_path / "activated.sock"))
    unix.listen()
    door = socket.socket()
    door.bind(("127.0.0.1", 0))
    door.listen()

    def hand_over():
        os.dup2(unix.fileno(), 3)
        os.dup2(door.fileno(), 4)

    process = subprocess.Popen(
        ["/bin/sh", "-c", 'LISTEN_PID=$$ exec "$@"', "kirvaned", KIRVANED,
         "--simulate", "--state-dir", str(tmp_path / "state")],
        env=dict(os.environ, LISTEN_FDS="2", LISTEN_FDNAMES="lines:onvif"),
        preexec_fn=hand_over, pass_fds=(3, 4), stderr=subprocess.PIPE,
        text=True)
    try:
        for line in process.stderr:
            if line.rstrip().endswith("ready"):
                break
        service = Onvif.__new__(Onvif)
        service.port = door.getsockname()[1]
        code, answer = service.soap(
            "device_service", f'<GetNetworkInterfaces xmlns="{DEVICE}"/>')
        assert code == 200
        assert answer.find(".//tt:IPv4//tt:Address", NS).text == "127.0.0.1"
    finally:
        process.terminate()
        process.wait(DEADLINE)
