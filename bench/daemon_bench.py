# SPDX-License-Identifier: MIT
"""What kirvaned costs, measured on simulated units on this machine.

    python3 bench/daemon_bench.py KIRVANED KIRVANE_BENCH MINIMAL_SERVER
        [--quick]

Each server owns a fast unit of its own (`kirvane_bench --serve`, in
another process), and so does this process for the library's call.

1. `get` (both positions) through each of the daemon's transports (Unix
   socket, TCP, WebSocket), through the minimal server (one thread, the same
   answer over a Unix socket) and as the library's call
   (`kirvane.Unit.positions()`, GetPositions), in alternating blocks of the
   same run; one request in flight at a time. The daemon takes at most 500
   requests a second from a client (a burst of 200), so the requests go
   round robin over several connections, each kept well under that by a
   copy of the daemon's bucket; a second table paces one connection at 400
   requests a second. Goals: the daemon's Unix socket <= 1.5 x the library
   call, <= 1.2 x the minimal server.
2. A TCP (and a Unix) client that watches at 50 Hz and sends `get` on the
   same connection: the answer's round trip, median and p99.
3. The Python remote client (`kirvane.connect(...).positions()`) against a
   bare socket round trip of the same request, its answer parsed; goal
   <= 1.3 x.
4. Fan-out: watchers x rate, the deliveries a second and the drops.
5. 32 watchers at 50 Hz (in another process) and one controlling client:
   zero dropped updates for watchers that keep up; the controller's command
   latency within 1.2 x its latency alone.
6. One watcher stalled for 5 s among them: the daemon's memory stays
   bounded, the others stay on time, its drop counter shows the stall.
7. Dead-man: from the last renew (plus the ttl), and from the holder's socket
   closing, until the halt reaches the line, seen as the simulated head
   stopping.

Every answer is checked: a refusal (`flood`) or any other error fails the
run, since a benchmark that times refusals measures nothing.
"""

import itertools
import json
import multiprocessing
import os
import re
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

try:
    import websocket
except ImportError:
    websocket = None

WATCHERS = 32
RATE = 50
# Kept under the daemon's 500 requests a second (burst 200) per client.
POOL_BURST = 150
POOL_RATE = 400
POOL_SIZE = 16
GET = b'{"cmd": "get"}\n'
WEB_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                        "daemon", "web")


class Failed(RuntimeError):
    """A server answered something other than what the run asked for."""


def check_get(text, server):
    try:
        answer = json.loads(text)
        position = answer["position"]
        if answer["type"] == "position" and all(
                isinstance(position[axis]["steps"], int)
                for axis in ("pan", "tilt")):
            return answer
    except (ValueError, KeyError, TypeError):
        pass
    raise Failed(f"{server} answered a get with {text[:300]!r}")


class Daemon:
    def __init__(self, kirvaned, folder, device, network=False):
        self.socket = os.path.join(folder, "kirvaned.sock")
        # A file, not a pipe: a log nobody reads would block the daemon.
        self.log = os.path.join(folder, "kirvaned.log")
        options = []
        if network:
            options = ["--listen", "127.0.0.1:0", "--http", "127.0.0.1:0",
                       "--web-root", WEB_ROOT, "--no-token"]
        with open(self.log, "w") as log:
            self.process = subprocess.Popen(
                [kirvaned, "--device", device, "--socket", self.socket,
                 "--state-dir", os.path.join(folder, "state")] + options,
                stderr=log)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with open(self.log) as log:
                text = log.read()
            if re.search(r"ready$", text, re.MULTILINE):
                self.tcp = self._port(text, "TCP")
                self.http = self._port(text, "HTTP")
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("kirvaned did not start:\n" + text)

    @staticmethod
    def _port(log, what):
        found = re.search(rf"serving {what} on 127\.0\.0\.1:(\d+)", log)
        return int(found.group(1)) if found else None

    def rss_kib(self):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def cpu_seconds(self):
        with open(f"/proc/{self.process.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(10)


class MinimalServer:
    def __init__(self, program, folder, device):
        self.socket = os.path.join(folder, "minimal.sock")
        self.process = subprocess.Popen(
            [program, device, self.socket, "minimal"],
            stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "ready":
            raise RuntimeError("the minimal server did not start")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(10)


class Line:
    """A client that reads lines; `ask` returns the answer to one request
    and raises on an error."""

    def __init__(self, address, receive_buffer=None):
        if isinstance(address, tuple):
            self.sock = socket.create_connection(address)
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        else:
            self.sock = socket.socket(socket.AF_UNIX)
            if receive_buffer:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF,
                                     receive_buffer)
            self.sock.connect(address)
        self.buffer = b""
        self.line()

    def line(self):
        while b"\n" not in self.buffer:
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("the server closed the connection")
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line

    def ask(self, request):
        self.sock.sendall(json.dumps(request).encode() + b"\n")
        while True:
            message = json.loads(self.line())
            if message["type"] == "error":
                raise Failed(f"kirvaned refused {request}: {message}")
            if message["type"] != "position" or "moving" not in message:
                return message

    def close(self):
        self.sock.close()


class WebLine:
    def __init__(self, port):
        self.ws = websocket.create_connection(f"ws://127.0.0.1:{port}/ws")
        self.ws.recv()

    def close(self):
        self.ws.close()


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


class Contender:
    """Times `exchange(connection)` (which returns nanoseconds) over a pool
    of connections; with `limited`, each connection stays within a copy of
    the daemon's bucket, and a pause (outside the timing) waits for one."""

    def __init__(self, name, connections, exchange, limited=True):
        self.name = name
        self.connections = connections
        self.exchange = exchange
        self.limited = limited
        start = time.monotonic()
        self.buckets = [[POOL_BURST, start] for _ in connections]
        self.next = 0
        self.pauses = 0
        self.times = []

    def _connection(self):
        if not self.limited:
            return self.connections[0]
        while True:
            now = time.monotonic()
            for _ in self.connections:
                index = self.next
                self.next = (self.next + 1) % len(self.connections)
                bucket = self.buckets[index]
                bucket[0] = min(POOL_BURST,
                                bucket[0] + (now - bucket[1]) * POOL_RATE)
                bucket[1] = now
                if bucket[0] >= 1:
                    bucket[0] -= 1
                    return self.connections[index]
            self.pauses += 1
            time.sleep(1 / POOL_RATE)

    def run(self, count, pace=0.0):
        due = time.monotonic()
        for _ in range(count):
            if pace:
                due += pace
                time.sleep(max(0.0, due - time.monotonic()))
            self.times.append(self.exchange(self._connection()) / 1000)

    def close(self):
        for connection in self.connections:
            if hasattr(connection, "close"):
                connection.close()


def line_get(server):
    def exchange(line):
        started = time.perf_counter_ns()
        line.sock.sendall(GET)
        text = line.line()
        elapsed = time.perf_counter_ns() - started
        check_get(text, server)
        return elapsed
    return exchange


def web_get(web):
    started = time.perf_counter_ns()
    web.ws.send('{"cmd": "get"}')
    text = web.ws.recv()
    elapsed = time.perf_counter_ns() - started
    check_get(text, "kirvaned (WebSocket)")
    return elapsed


def library_get(unit):
    started = time.perf_counter_ns()
    pan, tilt = unit.positions()
    elapsed = time.perf_counter_ns() - started
    if not isinstance(pan, float) or not isinstance(tilt, float):
        raise Failed(f"positions() gave {pan!r}, {tilt!r}")
    return elapsed


def alternate(contenders, blocks, count, pace=0.0):
    for block in range(blocks):
        shift = block % len(contenders)
        for contender in contenders[shift:] + contenders[:shift]:
            contender.run(count, pace)


def print_table(title, contenders, library, minimal):
    print(title)
    print(f"  {'':30} {'median us':>10} {'p99 us':>9} {'x library':>10} "
          f"{'x minimal':>10} {'pauses':>7}")
    base = statistics.median(library.times)
    least = statistics.median(minimal.times)
    for contender in contenders:
        median = statistics.median(contender.times)
        pauses = contender.pauses if contender.limited else "-"
        print(f"  {contender.name:30} {median:10.1f} "
              f"{percentile(contender.times, 0.99):9.1f} "
              f"{median / base:10.2f} {median / least:10.2f} {pauses:>7}")


def transports(daemon, minimal_socket, library_device, blocks, count):
    """The table of `get` through each server, and the paced one."""
    pools = []

    def pool(name, make, exchange, size=POOL_SIZE):
        contender = Contender(name, [make() for _ in range(size)], exchange)
        pools.append(contender)
        return contender

    with kirvane.Unit(library_device, 38400) as unit:
        try:
            library = Contender("library Unit.positions()", [unit],
                                library_get, limited=False)
            minimal = pool("minimal server (Unix socket)",
                           lambda: Line(minimal_socket),
                           line_get("the minimal server"))
            unix = pool("kirvaned (Unix socket)", lambda: Line(daemon.socket),
                        line_get("kirvaned (Unix socket)"))
            tcp = pool("kirvaned (TCP)",
                       lambda: Line(("127.0.0.1", daemon.tcp)),
                       line_get("kirvaned (TCP)"))
            contenders = [library, minimal, unix, tcp]
            if websocket is not None:
                contenders.append(pool("kirvaned (WebSocket)",
                                       lambda: WebLine(daemon.http), web_get))
            alternate(contenders, blocks, count)
            print_table(
                f"get, one request in flight, {blocks} alternating blocks of "
                f"{count}; the servers' requests round robin over "
                f"{POOL_SIZE} connections\neach, each kept under "
                f"{POOL_RATE}/s (burst {POOL_BURST}) for the daemon's limit "
                "of 500/s (burst 200):", contenders, library, minimal)
            if websocket is None:
                print("  WebSocket: skipped (no websocket-client module; "
                      "scripts/install-deps installs python3-websocket)")

            pace = 1 / POOL_RATE
            paced = [
                Contender("library Unit.positions()", [unit], library_get,
                          limited=False),
                Contender("minimal server (Unix socket)",
                          [Line(minimal_socket)],
                          line_get("the minimal server"), limited=False),
                Contender("kirvaned (Unix socket)", [Line(daemon.socket)],
                          line_get("kirvaned (Unix socket)"), limited=False),
            ]
            pools.extend(paced[1:])
            alternate(paced, max(2, blocks // 2), count // 2, pace)
            print_table(f"the same, one connection paced at {POOL_RATE} "
                        "requests a second (the cores idle between):",
                        paced, paced[0], paced[1])
        finally:
            for contender in pools:
                contender.close()


def watching_client(address, seconds, server):
    """The round trip of `get` on a connection that watches at 50 Hz."""
    line = Line(address)
    line.ask({"cmd": "watch", "rate": RATE})
    ids = itertools.count(1)
    times, streamed = [], 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        number = next(ids)
        request = b'{"cmd": "get", "id": %d}\n' % number
        started = time.perf_counter_ns()
        line.sock.sendall(request)
        while True:
            text = line.line()
            if b'"moving"' in text:
                streamed += 1
                continue
            elapsed = time.perf_counter_ns() - started
            if check_get(text, server).get("id") != number:
                raise Failed(f"{server} answered get {number} with {text!r}")
            break
        times.append(elapsed / 1000)
        # 20 commands a second, out of step with the stream.
        time.sleep(0.05 - 0.003 * (number % 7))
    line.close()
    return times, streamed


def remote_client(daemon, blocks, count):
    """kirvane.connect(...).positions() against the bare round trip of the
    request it sends, its answer parsed."""
    ids = itertools.count(1)

    def bare(line):
        started = time.perf_counter_ns()
        line.sock.sendall(json.dumps({"cmd": "get", "id": next(ids)})
                          .encode() + b"\n")
        answer = check_get(line.line(), "kirvaned (Unix socket)")
        position = answer["position"]
        result = (position["pan"]["rad"], position["tilt"]["rad"])
        elapsed = time.perf_counter_ns() - started
        assert len(result) == 2
        return elapsed

    def remote(unit):
        started = time.perf_counter_ns()
        unit.positions()
        return time.perf_counter_ns() - started

    raw = Contender("bare socket", [Line(daemon.socket)
                                    for _ in range(POOL_SIZE)], bare)
    client = Contender("kirvane.connect", [kirvane.connect(daemon.socket)
                                           for _ in range(POOL_SIZE)], remote)
    try:
        alternate([raw, client], blocks, count)
    finally:
        raw.close()
        client.close()
    return raw, client


def fan_out_reader(path, count, rate, cores, ready, go, results):
    if cores:
        os.sched_setaffinity(0, cores)
    selector = selectors.DefaultSelector()
    watchers = []
    for _ in range(count):
        line = Line(path)
        line.ask({"cmd": "watch", "rate": rate})
        line.sock.setblocking(False)
        state = {"sock": line.sock, "tail": line.buffer, "count": 0,
                 "first": None, "dropped": 0}
        selector.register(line.sock, selectors.EVENT_READ, state)
        watchers.append(state)
    ready.put(True)
    start, end = go.get()
    cpu = None
    dropped = re.compile(rb'"dropped":(\d+)')
    while True:
        now = time.monotonic()
        if now >= end:
            break
        for key, _ in selector.select(0.05):
            state = key.data
            try:
                data = state["sock"].recv(262144)
            except BlockingIOError:
                continue
            data = state["tail"] + data
            cut = data.rfind(b"\n") + 1
            complete, state["tail"] = data[:cut], data[cut:]
            last = complete.rfind(b'"dropped":')
            if last >= 0:
                state["dropped"] = int(dropped.match(complete, last).group(1))
            if now >= start:
                if cpu is None:
                    cpu = time.process_time()
                if state["first"] is None:
                    state["first"] = state["dropped"]
                state["count"] += complete.count(b'"moving"')
    busy = 0.0 if cpu is None else (time.process_time() - cpu) / (end - start)
    results.put((busy, [(w["count"], w["dropped"] - (w["first"] or 0))
                        for w in watchers]))
    for state in watchers:
        state["sock"].close()


def fan_out(daemon, watchers, rate, seconds, cores):
    readers = min(8, max(1, watchers // 32))
    ready, go, results = (multiprocessing.Queue() for _ in range(3))
    shares = [watchers // readers + (i < watchers % readers)
              for i in range(readers)]
    processes = [multiprocessing.Process(
        target=fan_out_reader,
        args=(daemon.socket, share, rate, cores, ready, go, results),
        daemon=True)  # a reader that failed must not hold the run open
        for share in shares]
    for process in processes:
        process.start()
    for _ in processes:
        ready.get(timeout=60)
    start = time.monotonic() + 0.5
    for _ in processes:
        go.put((start, start + seconds))
    time.sleep(max(0.0, start - time.monotonic()))
    cpu = daemon.cpu_seconds()
    time.sleep(seconds)
    cpu = daemon.cpu_seconds() - cpu
    watched, busiest = [], 0.0
    for _ in processes:
        busy, counted = results.get(timeout=60)
        watched += counted
        busiest = max(busiest, busy)
    for process in processes:
        process.join()
    counts = [c for c, _ in watched]
    return {"watchers": watchers, "rate": rate, "seconds": seconds,
            "delivered": sum(counts) / seconds,
            "least": min(counts) / seconds, "most": max(counts) / seconds,
            "dropped": sum(d for _, d in watched),
            "cpu": cpu / seconds, "readers": (readers, busiest)}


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
        if answer["type"] != "move":
            raise Failed(f"kirvaned answered a point with {answer}")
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
        target=watch, args=(daemon.socket, count, seconds, ready, results),
        daemon=True)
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
                if answer["type"] != "continuous":
                    raise Failed(f"kirvaned answered continuous with {answer}")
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


def report_load(name, run):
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


def run(kirvaned, bench, minimal_program, quick, folder):
    blocks, count = (4, 200) if quick else (20, 1000)
    watch_seconds = 3 if quick else 15
    # The Unix socket holds at most 224 clients (the daemon keeps the rest
    # of its 256 for the network): the widest fan-out is 220 watchers.
    widest = 220
    fan_sizes = ([(32, 50), (widest, 50), (widest, 200)] if quick else
                 [(32, 50), (128, 100), (widest, 50), (widest, 100),
                  (widest, 200), (widest, 500)])
    fan_seconds = 3 if quick else 10
    load_seconds = 6 if quick else 60
    rounds = 3 if quick else 10
    ours = os.sched_getaffinity(0)
    others = set(range(os.cpu_count())) - ours
    print(f"kirvaned on this machine: {os.cpu_count()} cores, this run on "
          f"cores {sorted(ours)}; load average "
          f"{os.getloadavg()[0]:.1f} at the start")

    units = [subprocess.Popen([bench, "--serve"], stdout=subprocess.PIPE,
                              text=True) for _ in range(3)]
    try:
        daemon_device, minimal_device, library_device = (
            u.stdout.readline().strip() for u in units)
        minimal = MinimalServer(minimal_program, folder, minimal_device)
        daemon = Daemon(kirvaned, folder, daemon_device, network=True)
        try:
            transports(daemon, minimal.socket, library_device, blocks, count)
            minimal.stop()
            print()
            print(f"a client that watches at {RATE} Hz and sends 20 gets a "
                  f"second on the same connection ({watch_seconds} s each):")
            for name, address in (("TCP", ("127.0.0.1", daemon.tcp)),
                                  ("Unix socket", daemon.socket)):
                times, streamed = watching_client(address, watch_seconds,
                                                  f"kirvaned ({name})")
                print(f"  {name:12} get median {statistics.median(times):8.1f}"
                      f" us, p99 {percentile(times, 0.99):8.1f} us "
                      f"({len(times)} gets, {streamed} stream objects)")
            print()
            raw, client = remote_client(daemon, blocks, count)
            bare = statistics.median(raw.times)
            remote = statistics.median(client.times)
            print(f"the Python remote client against a bare socket, get on "
                  f"the Unix socket ({len(raw.times)} each, alternating "
                  f"blocks):")
            print(f"  bare sendall + line + json.loads: median {bare:.1f} us, "
                  f"p99 {percentile(raw.times, 0.99):.1f} us")
            print(f"  kirvane.connect(...).positions(): median {remote:.1f} "
                  f"us, p99 {percentile(client.times, 0.99):.1f} us: "
                  f"{remote / bare:.2f} x (goal <= 1.3)")
            print()
            readers = f"cores {sorted(others)}" if others else "the same cores"
            print(f"fan-out, {fan_seconds} s each (the watchers read in "
                  f"other processes, on {readers}):")
            print(f"  {'watchers':>8} {'Hz':>5} {'delivered/s':>12} "
                  f"{'expected/s':>11} {'per watcher/s':>14} {'dropped':>8} "
                  f"{'daemon CPU':>11} {'readers, busiest':>17}")
            for watchers, rate in fan_sizes:
                fan = fan_out(daemon, watchers, rate, fan_seconds, others)
                print(f"  {watchers:8} {rate:5} {fan['delivered']:12.0f} "
                      f"{watchers * rate:11} "
                      f"{fan['least']:6.0f} .. {fan['most']:<6.0f} "
                      f"{fan['dropped']:8} {fan['cpu'] * 100:10.0f}% "
                      f"{fan['readers'][0]:6} {fan['readers'][1] * 100:9.0f}%")
            print()
            steady = load(daemon, load_seconds)
            stall = load(daemon, 5 + 2, stalled_for=5)
        finally:
            daemon.stop()
            if minimal.process.poll() is None:
                minimal.stop()
    finally:
        for unit in units:
            unit.terminate()
            unit.wait()
    expiry, closing = dead_man(kirvaned, folder, rounds)

    report_load(f"{WATCHERS} watchers at {RATE} Hz and one controlling "
                "client", steady)
    report_load(f"one watcher stalled 5 s among {WATCHERS}", stall)
    print(f"  the stalled watcher's drop counter: {stall['stall_dropped']}")
    print(f"dead-man ({rounds} rounds each, ttl 0.2 s):")
    print(f"  halt after ttl from the last renew: median "
          f"{statistics.median(expiry):.1f} ms, worst {max(expiry):.1f} ms "
          "(goal <= 20)")
    print(f"  halt after the holder's socket closed: median "
          f"{statistics.median(closing):.1f} ms, worst {max(closing):.1f} ms "
          "(goal <= 50)")
    print(f"load average {os.getloadavg()[0]:.1f} at the end")


def main():
    kirvaned, bench, minimal = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as folder:
        try:
            run(kirvaned, bench, minimal, "--quick" in sys.argv, folder)
        except Failed as failure:
            sys.exit(f"daemon_bench: {failure}")


if __name__ == "__main__":
    main()
