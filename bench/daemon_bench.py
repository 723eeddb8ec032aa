# SPDX-License-Identifier: MIT
"""What kirvaned costs, measured on simulated units on this machine.

    python3 bench/daemon_bench.py KIRVANED KIRVANE_BENCH [--quick]

1. A command through the daemon against the same library call: `get` (both
   positions) on a fast unit served by the daemon, paired in alternating
   blocks with `Unit.positions()` (GetPositions) on a second fast unit.
   Goal: the median costs at most 100 us more; p99 stated.
2. 32 watchers at 50 Hz (in another process) and one controlling client:
   zero dropped updates for watchers that keep up; the controller's command
   latency within 1.2 x its latency alone.
3. One watcher stalled for 5 s among them: the daemon's memory stays
   bounded, the others stay on time, its drop counter shows the stall.
4. Dead-man: from the last renew (plus the ttl), and from the holder's socket
   closing, until the halt reaches the line, seen as the simulated head
   stopping.
"""

import json
import multiprocessing
import os
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import kirvane
from kirvane.sim import SimulatedUnit

WATCHERS = 32
RATE = 50


class Daemon:
    def __init__(self, kirvaned, folder, device):
        self.socket = os.path.join(folder, "kirvaned.sock")
        # A file, not a pipe: a log nobody reads would block the daemon.
        self.log = os.path.join(folder, "kirvaned.log")
        with open(self.log, "w") as log:
            self.process = subprocess.Popen(
                [kirvaned, "--device", device, "--socket", self.socket,
                 "--state-dir", os.path.join(folder, "state")],
                stderr=log)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with open(self.log) as log:
                if any(line.rstrip().endswith("ready") for line in log):
                    return
            time.sleep(0.05)
        raise RuntimeError("kirvaned did not start")

    def rss_kib(self):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(10)


class Line:
    """A client that reads lines; `ask` returns the answer to one request."""

    def __init__(self, path, receive_buffer=None):
        self.sock = socket.socket(socket.AF_UNIX)
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF,
                                 receive_buffer)
        self.sock.connect(path)
        self.buffer = b""
        self.line()

    def line(self):
        while b"\n" not in self.buffer:
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("kirvaned closed the connection")
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line

    def ask(self, request):
        self.sock.sendall(json.dumps(request).encode() + b"\n")
        while True:
            message = json.loads(self.line())
            if message["type"] != "position" or "moving" not in message:
                return message


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def overhead(daemon, library_device, blocks, count):
    client = Line(daemon.socket)
    request = b'{"cmd": "get"}\n'
    through, direct = [], []
    with kirvane.Unit(library_device, 38400) as unit:
        for block in range(blocks):
            for daemon_first in (block % 2 == 0, block % 2 != 0):
                for _ in range(count):
                    if daemon_first:
                        started = time.perf_counter_ns()
                        client.sock.sendall(request)
                        client.line()
                        through.append(time.perf_counter_ns() - started)
                    else:
                        started = time.perf_counter_ns()
                        unit.positions()
                        direct.append(time.perf_counter_ns() - started)
    return ([t / 1000 for t in through], [t / 1000 for t in direct])


def watch(path, count, seconds, ready, results):
    """Runs `count` watchers at RATE for `seconds`; reports for each the
    messages, the largest dropped count and the longest gap."""
    selector = selectors.DefaultSelector()
    watchers = []
    for _ in range(count):
        line = Line(path)
        line.sock.sendall(b'{"cmd": "watch", "rate": %d}\n' % RATE)
        line.sock.setblocking(False)
        state = {"line": line, "count": 0, "dropped": 0, "gap": 0.0,
                 "last": None}
        selector.register(line.sock, selectors.EVENT_READ, state)
        watchers.append(state)
    ready.set()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for key, _ in selector.select(0.1):
            state = key.data
            line = state["line"]
            try:
                line.buffer += line.sock.recv(65536)
            except BlockingIOError:
                continue
            *lines, line.buffer = line.buffer.split(b"\n")
            now = time.monotonic()
            for text in lines:
                if b'"moving"' not in text:
                    continue
                state["count"] += 1
                state["dropped"] = json.loads(text)["dropped"]
                if state["last"] is not None:
                    state["gap"] = max(state["gap"], now - state["last"])
                state["last"] = now
    results.put([(w["count"], w["dropped"], w["gap"]) for w in watchers])


def control_latency(daemon, seconds):
    client = Line(daemon.socket)
    client.ask({"cmd": "lease", "op": "acquire", "ttl": 5})
    latencies = []
    end = time.monotonic() + seconds
    pan = 0.1
    while time.monotonic() < end:
        pan = -pan
        started = time.perf_counter_ns()
        answer = client.ask({"cmd": "point", "pan": pan, "tilt": 0})
        latencies.append((time.perf_counter_ns() - started) / 1000)
        assert answer["type"] == "move", answer
        client.ask({"cmd": "lease", "op": "renew"})
        time.sleep(0.005)
    # Released, not dropped: the fast unit does not take a halt's commands.
    client.ask({"cmd": "lease", "op": "release"})
    client.sock.close()
    return latencies


def load(daemon, seconds, stalled_for=0.0):
    alone = control_latency(daemon, min(seconds, 5))
    ready = multiprocessing.Event()
    results = multiprocessing.Queue()
    count = WATCHERS - (1 if stalled_for else 0)
    watchers = multiprocessing.Process(
        target=watch, args=(daemon.socket, count, seconds, ready, results))
    watchers.start()
    ready.wait(30)
    rss_before = daemon.rss_kib()
    stalled = None
    if stalled_for:
        stalled = Line(daemon.socket, receive_buffer=4096)
        stalled.sock.sendall(b'{"cmd": "watch", "rate": %d}\n' % RATE)
    started = time.monotonic()
    loaded = control_latency(daemon, seconds - 1 if not stalled_for
                             else stalled_for)
    rss_during = daemon.rss_kib()
    stall_dropped = None
    if stalled:
        dropped = 0
        stalled.sock.settimeout(2)
        deadline = time.monotonic() + 1
        while time.monotonic() < deadline:
            text = stalled.line()
            if b'"moving"' in text:
                dropped = max(dropped, json.loads(text)["dropped"])
        stall_dropped = dropped
        stalled.sock.close()
    watched = results.get(timeout=seconds + 30)
    watchers.join()
    return {"alone": alone, "loaded": loaded, "watched": watched,
            "rss": (rss_before, rss_during), "stall_dropped": stall_dropped,
            "seconds": time.monotonic() - started}


def stop_time(unit, timeout=3.0, still=0.010):
    """When the simulated pan axis, moving up at about a step a millisecond,
    last went up before staying put (or going back) for `still` seconds."""
    last = unit.position("pan")
    last_rise = time.monotonic()
    end = last_rise + timeout
    while time.monotonic() < end:
        now = unit.position("pan")
        moment = time.monotonic()
        if now > last:
            last_rise = moment
            last = now
        elif moment - last_rise >= still:
            return last_rise
        else:
            last = now
        time.sleep(0.0002)
    raise RuntimeError("the head never stopped")


def dead_man(kirvaned, folder, rounds, ttl=0.2):
    expiry, closing = [], []
    with SimulatedUnit(reset_ms=200) as unit:
        os.mkdir(os.path.join(folder, "dead-man"))
        daemon = Daemon(kirvaned, os.path.join(folder, "dead-man"),
                        unit.path)
        try:
            for round_number in range(2 * rounds):
                client = Line(daemon.socket)
                client.ask({"cmd": "lease", "op": "acquire", "ttl": ttl})
                answer = client.ask({"cmd": "continuous", "pan": 0.9,
                                     "tilt": 0.0})
                assert answer["type"] == "continuous", answer
                time.sleep(0.05)
                if round_number % 2 == 0:
                    client.ask({"cmd": "lease", "op": "renew"})
                    renewed = time.monotonic()
                    expiry.append((stop_time(unit) - renewed - ttl) * 1000)
                else:
                    client.sock.close()
                    closed = time.monotonic()
                    closing.append((stop_time(unit) - closed) * 1000)
                time.sleep(0.1)
                client.sock.close()
                back = Line(daemon.socket)
                back.ask({"cmd": "lease", "op": "acquire", "ttl": 5})
                back.ask({"cmd": "point", "pan": 0, "tilt": 0, "wait": True})
                back.sock.close()
        finally:
            daemon.stop()
    return expiry, closing


def main():
    kirvaned, bench = sys.argv[1], sys.argv[2]
    quick = "--quick" in sys.argv
    blocks, count = (4, 200) if quick else (20, 1000)
    load_seconds = 6 if quick else 60
    rounds = 3 if quick else 10
    units = [subprocess.Popen([bench, "--serve"], stdout=subprocess.PIPE,
                              text=True) for _ in range(2)]
    with tempfile.TemporaryDirectory() as folder:
        try:
            daemon_device, library_device = (
                u.stdout.readline().strip() for u in units)
            daemon = Daemon(kirvaned, folder, daemon_device)
            try:
                through, direct = overhead(daemon, library_device, blocks,
                                           count)
                steady = load(daemon, load_seconds)
                stall = load(daemon, 5 + 2, stalled_for=5)
            finally:
                daemon.stop()
        finally:
            for unit in units:
                unit.terminate()
                unit.wait()
        expiry, closing = dead_man(kirvaned, folder, rounds)

    median_through = statistics.median(through)
    median_direct = statistics.median(direct)
    print(f"kirvaned against the library on a fast unit "
          f"({len(through)} calls each, in alternating blocks):")
    print(f"  {'library GetPositions':34} median {median_direct:7.1f} us"
          f"   p99 {percentile(direct, 0.99):7.1f} us")
    print(f"  {'daemon get (Unix socket)':34} median {median_through:7.1f} "
          f"us   p99 {percentile(through, 0.99):7.1f} us")
    print(f"  overhead: median {median_through - median_direct:.1f} us "
          f"(goal <= 100), p99 "
          f"{percentile(through, 0.99) - percentile(direct, 0.99):.1f} us")

    def report(name, run):
        counts = [c for c, _, _ in run["watched"]]
        drops = sum(d for _, d, _ in run["watched"])
        gap = max(g for _, _, g in run["watched"])
        alone = statistics.median(run["alone"])
        loaded = statistics.median(run["loaded"])
        print(f"{name}:")
        print(f"  watchers' updates: {min(counts)} .. {max(counts)} in "
              f"{run['seconds']:.1f} s, {drops} dropped, longest gap "
              f"{gap * 1000:.0f} ms")
        print(f"  controlling client's point: alone median {alone:.0f} us, "
              f"p99 {percentile(run['alone'], 0.99):.0f} us; under load "
              f"median {loaded:.0f} us, p99 "
              f"{percentile(run['loaded'], 0.99):.0f} us: "
              f"{loaded / alone:.2f} x (goal <= 1.2)")
        print(f"  daemon memory: {run['rss'][0]} KiB before, "
              f"{run['rss'][1]} KiB during")

    report(f"{WATCHERS} watchers at {RATE} Hz and one controlling client",
           steady)
    report(f"one watcher stalled 5 s among {WATCHERS}", stall)
    print(f"  the stalled watcher's drop counter: {stall['stall_dropped']}")
    print(f"dead-man ({rounds} rounds each, ttl 0.2 s):")
    print(f"  halt after ttl from the last renew: median "
          f"{statistics.median(expiry):.1f} ms, worst {max(expiry):.1f} ms "
          "(goal <= 20)")
    print(f"  halt after the holder's socket closed: median "
          f"{statistics.median(closing):.1f} ms, worst {max(closing):.1f} ms "
          "(goal <= 50)")


if __name__ == "__main__":
    main()
