# SPDX-License-Identifier: MIT
"""What kirvaned's ONVIF door costs, measured on simulated units.

    python3 bench/onvif_bench.py KIRVANED KIRVANE_BENCH [--quick]

1. A PTZ request's round trip on loopback (HTTP kept alive, the SOAP
   parsed, a UsernameToken's digest checked, the answer written) beside the
   socket protocol's `get` on the Unix socket, in alternating blocks, one
   request in flight: `GetStatus` (answered from the daemon's stream) and
   `GetPresets` (a `preset list` through the hub), paced under the daemon's
   500 requests a second per client, then back to back within its burst.
   Goals: median <= 2 ms and <= 3 x the socket protocol's.
2. On a simulated unit moving about a step a millisecond: `ContinuousMove`'s
   round trip (answered once the speeds are written; goal <= 20 ms from its
   receipt to the write), from its timeout's end to the head still (goal
   <= 50 ms), and from `Stop`'s answer to the head still (goal: within a
   poll round).
"""

import base64
import datetime
import hashlib
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from kirvane.sim import SimulatedUnit

from daemon_bench import Failed, Line, check_get, percentile, stop_time

USER, PASSWORD = "bench", "a-long-password"
PTZ = "http://www.onvif.org/ver20/ptz/wsdl"
PACE = 1 / 150  # seconds between requests, outside the timing
BURST = 150  # requests back to back, under the daemon's burst of 200


def token():
    nonce = os.urandom(16)
    created = datetime.datetime.now(datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%S.%fZ")
    digest = base64.b64encode(hashlib.sha1(
        nonce + created.encode() + PASSWORD.encode()).digest()).decode()
    return ('<Security xmlns="http://docs.oasis-open.org/wss/2004/01/'
            'oasis-200401-wss-wssecurity-secext-1.0.xsd"><UsernameToken>'
            f"<Username>{USER}</Username><Password Type=\"http://docs.oasis-"
            "open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0"
            f'#PasswordDigest">{digest}</Password>'
            f"<Nonce>{base64.b64encode(nonce).decode()}</Nonce>"
            '<Created xmlns="http://docs.oasis-open.org/wss/2004/01/oasis-'
            f'200401-wss-wssecurity-utility-1.0.xsd">{created}</Created>'
            "</UsernameToken></Security>")


class Door:
    """kirvaned with --onvif and a users file, on `device`."""

    def __init__(self, kirvaned, folder, device, timeout=5):
        users = os.path.join(folder, "users")
        with open(users, "w") as file:
            file.write(f"{USER}:{PASSWORD}\n")
        os.chmod(users, 0o600)
        self.socket = os.path.join(folder, "kirvaned.sock")
        self.log = os.path.join(folder, "kirvaned.log")
        with open(self.log, "w") as log:
            self.process = subprocess.Popen(
                [kirvaned, "--device", f"{device}=head", "--socket",
                 self.socket, "--state-dir", os.path.join(folder, "state"),
                 "--onvif", "127.0.0.1:0", "--onvif-users", users,
                 "--onvif-timeout", str(timeout)], stderr=log)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with open(self.log) as log:
                text = log.read()
            found = re.search(r"serving ONVIF on http://127\.0\.0\.1:(\d+)/",
                              text)
            if found and re.search(r"ready$", text, re.MULTILINE):
                self.port = int(found.group(1))
                self.sock = socket.create_connection(("127.0.0.1",
                                                      self.port))
                self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY,
                                     1)
                self.buffer = b""
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("kirvaned did not start:\n" + text)

    def call(self, body):
        """One PTZ request, its answer checked; nanoseconds. The request is
        written before the clock starts, and the answer read by its length,
        as the socket protocol's line is."""
        envelope = ('<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-'
                    f'envelope"><s:Header>{token()}</s:Header><s:Body>'
                    f"{body}</s:Body></s:Envelope>").encode()
        request = (b"POST /onvif/ptz_service HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   b"Content-Type: application/soap+xml\r\nContent-Length: "
                   + str(len(envelope)).encode() + b"\r\n\r\n" + envelope)
        started = time.perf_counter_ns()
        self.sock.sendall(request)
        while b"\r\n\r\n" not in self.buffer:
            self.receive()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
        while len(self.buffer) < length:
            self.receive()
        text, self.buffer = self.buffer[:length], self.buffer[length:]
        elapsed = time.perf_counter_ns() - started
        if not head.startswith(b"HTTP/1.1 200") or b"Fault" in text:
            raise Failed(f"kirvaned answered {body[:60]} with "
                         f"{head[:40]!r} {text[-400:]!r}")
        return elapsed

    def receive(self):
        data = self.sock.recv(65536)
        if not data:
            raise Failed("kirvaned closed the ONVIF connection")
        self.buffer += data

    def stop(self):
        self.sock.close()
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(10)


def operation(name, content=""):
    return (f'<{name} xmlns="{PTZ}"><ProfileToken>head</ProfileToken>'
            f"{content}</{name}>")


def request_times(door, blocks, count):
    line = Line(door.socket)
    line.ask({"cmd": "preset", "op": "set", "name": "door"})

    def socket_get():
        started = time.perf_counter_ns()
        line.sock.sendall(b'{"cmd": "get"}\n')
        text = line.line()
        elapsed = time.perf_counter_ns() - started
        check_get(text, "kirvaned (Unix socket)")
        return elapsed

    def table(title, pace, blocks, count, rest):
        contenders = [
            ("socket protocol get (Unix socket)", socket_get, []),
            ("ONVIF GetStatus", lambda: door.call(operation("GetStatus")),
             []),
            ("ONVIF GetPresets",
             lambda: door.call(operation("GetPresets")), []),
        ]
        for block in range(blocks):
            shift = block % len(contenders)
            for _, exchange, times in contenders[shift:] + contenders[:shift]:
                time.sleep(rest)
                for _ in range(count):
                    time.sleep(pace)
                    times.append(exchange() / 1000)
        base = statistics.median(contenders[0][2])
        print(title)
        print(f"  {'':36} {'median us':>10} {'p99 us':>9} {'x socket':>9}")
        for name, _, times in contenders:
            median = statistics.median(times)
            print(f"  {name:36} {median:10.1f} "
                  f"{percentile(times, 0.99):9.1f} {median / base:9.2f}")

    table(f"a request's round trip on loopback, {blocks} alternating blocks "
          f"of {count}, paced at {1 / PACE:.0f}/s (the cores idle between):",
          PACE, blocks, count, 0)
    # Back to back within the daemon's burst of 200, the bucket refilled
    # between blocks.
    table(f"the same back to back, {blocks * count // BURST} alternating "
          f"blocks of {BURST}:", 0, blocks * count // BURST, BURST, 0.5)
    line.close()
    print("  (goals: median <= 2000 us and <= 3 x the socket protocol)")


def motion(kirvaned, folder, rounds):
    moves, expiries, stops = [], [], []
    timeout = 0.2
    with SimulatedUnit(reset_ms=200) as unit:
        os.mkdir(os.path.join(folder, "motion"))
        door = Door(kirvaned, os.path.join(folder, "motion"), unit.path)
        try:
            line = Line(door.socket)
            fastest = line.ask({"cmd": "info"})["pan"]["speed_max"]["rad"]
            velocity = ('<Velocity><PanTilt xmlns="http://www.onvif.org/ver10/'
                        f'schema" x="{min(1.0, 0.9 / fastest):.4f}" y="0"/>'
                        "</Velocity>")
            for round_number in range(2 * rounds):
                line.ask({"cmd": "point", "pan": 0, "tilt": 0, "wait": True})
                if round_number % 2 == 0:
                    moves.append(door.call(operation(
                        "ContinuousMove", velocity +
                        f"<Timeout>PT{timeout}S</Timeout>")) / 1e6)
                    answered = time.monotonic()
                    expiries.append(
                        (stop_time(unit) - answered - timeout) * 1000)
                else:
                    door.call(operation("ContinuousMove", velocity))
                    time.sleep(0.05)
                    door.call(operation("Stop"))
                    stopped = time.monotonic()
                    stops.append((stop_time(unit) - stopped) * 1000)
            line.close()
        finally:
            door.stop()
    print(f"motion ({rounds} rounds each):")
    print(f"  ContinuousMove's round trip (the speeds written before the "
          f"answer): median {statistics.median(moves):.1f} ms, worst "
          f"{max(moves):.1f} ms (goal <= 20 from receipt to the write)")
    print(f"  halt after the timeout's end ({timeout} s): median "
          f"{statistics.median(expiries):.1f} ms, worst {max(expiries):.1f} "
          "ms (goal <= 50)")
    print(f"  head still after Stop's answer: median "
          f"{statistics.median(stops):.1f} ms, worst {max(stops):.1f} ms "
          "(goal: within a poll round)")


def main():
    kirvaned, bench = sys.argv[1:3]
    quick = "--quick" in sys.argv
    blocks, count = (2, 100) if quick else (10, 500)
    with tempfile.TemporaryDirectory() as folder:
        unit = subprocess.Popen([bench, "--serve"], stdout=subprocess.PIPE,
                                text=True)
        try:
            device = unit.stdout.readline().strip()
            door = Door(kirvaned, folder, device)
            try:
                request_times(door, blocks, count)
            finally:
                door.stop()
        except Failed as failure:
            sys.exit(f"onvif_bench: {failure}")
        finally:
            unit.terminate()
            unit.wait()
        print()
        motion(kirvaned, folder, 3 if quick else 10)


if __name__ == "__main__":
    main()
