# SPDX-License-Identifier: MIT
"""A real kirvaned serving a simulated unit, for the tests of the client."""

import os
import shutil
import subprocess
import threading
import time

from kirvane.sim import SimulatedUnit

KIRVANED = os.environ.get("KIRVANED") or shutil.which("kirvaned")
STEP = 185.1428 / 3600  # degrees per step of the simulated unit
DEADLINE = 20  # seconds: only a bound against hangs


def steps(degrees):
    return int(degrees / STEP)


def settled(sim):
    """Where the simulated head holds, once it has stopped moving."""
    deadline = time.monotonic() + DEADLINE
    last = (sim.position("pan"), sim.position("tilt"))
    while time.monotonic() < deadline:
        time.sleep(0.2)
        now = (sim.position("pan"), sim.position("tilt"))
        if now == last:
            return now
        last = now
    raise AssertionError("the head never stopped")


def until(check, what):
    """Waits for ``check()`` to hold, as a bound against a hang."""
    deadline = time.monotonic() + DEADLINE
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError(f"never {what}")
        time.sleep(0.02)


class Served:
    """A kirvaned serving one simulated unit, named "head"; or, given a
    ``device`` path, whatever is there."""

    def __init__(self, tmp_path, *options, device=None):
        link = device or tmp_path / "pan-tilt"
        self.sim = None if device else SimulatedUnit(link_path=str(link),
                                                     reset_ms=200)
        self.unix = str(tmp_path / "kirvaned.sock")
        if "--token-file" not in options:
            options = ("--no-token", *options)  # an open loopback port
        self.process = subprocess.Popen(
            [KIRVANED, "--device", f"{link}=head", "--socket", self.unix,
             "--state-dir", str(tmp_path / "state"),
             "--listen", "127.0.0.1:0", *options],
            stderr=subprocess.PIPE, text=True, errors="replace")
        self.log = []
        self.tcp = None
        ready = threading.Event()

        def drain():
            for line in self.process.stderr:
                self.log.append(line.rstrip("\n"))
                if "serving TCP on" in line:
                    self.tcp = "127.0.0.1:" + line.rsplit(":", 1)[1].strip()
                if line.rstrip().endswith("ready"):
                    ready.set()

        self.reader = threading.Thread(target=drain, daemon=True)
        self.reader.start()
        if not ready.wait(DEADLINE):
            self.stop()
            raise AssertionError("\n".join(self.log))

    def address(self, kind):
        return self.unix if kind == "unix" else self.tcp

    def stop(self):
        self.process.terminate()
        self.process.wait(DEADLINE)
        if self.sim is not None:
            self.sim.close()
