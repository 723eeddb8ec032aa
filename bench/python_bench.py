# SPDX-License-Identifier: MIT
"""What the Python package costs per call, on a fast unit in another process.

For each hot call (position, positions, point, set_speeds), pairs the
kirvane.Unit method (the unit's lock included) with the C++ library's call
on the same controller and unit, and both with the floor the kernel allows
(one write, then a poll and a read for each reply, on a descriptor of its
own), in blocks whose order rotates so that drift in the line's own cost
hits all alike; then a plain pyserial script that sends a position query
and reads its reply line (which needs the port to itself: it sets the line
raw).

    python3 bench/python_bench.py KIRVANE_BENCH [--quick]

Goal: each call at most 1.10 x the C++ call (the median of the paired
blocks). The position query's overhead over the floor is printed beside
pyserial's.
"""

import statistics
import subprocess
import sys
import time

import serial

import kirvane
from kirvane import _kirvane

# Each call: the Python loop, the floor's command and its number of replies.
CALLS = {
    "position": ('unit.position("pan")', "pp ", 1),
    "positions": ("unit.positions()", "pp tp ", 2),
    "point": ("unit.point(0.05, 0.05)", "pp55 tp55 ", 2),
    "set_speeds": ("unit.set_speeds(0.05, 0.05)", "ps55 ts55 ", 2),
}


def python_loop(statement, count):
    """A loop of `statement` as a function of the unit, timed inside."""
    source = (
        "def run(unit, perf_counter):\n"
        "    started = perf_counter()\n"
        f"    for _ in range({count}):\n"
        f"        {statement}\n"
        "    return perf_counter() - started\n"
    )
    scope = {}
    exec(source, scope)
    return scope["run"]


def paired(device, call, blocks, count):
    """Seconds per block for the floor, the C++ call and the Python one."""
    statement, command, replies = CALLS[call]
    run_python = python_loop(statement, count)
    runs = {
        "floor": lambda unit: _kirvane._floor_loop(
            device, command, replies, count
        ),
        "cpp": lambda unit: unit._cpp_loop(call, count),
        "python": lambda unit: run_python(unit, time.perf_counter),
    }
    seconds = {name: [] for name in runs}
    order = list(runs)
    with kirvane.Unit(device, 38400) as unit:
        for block in range(blocks):
            shift = block % len(order)
            for name in order[shift:] + order[:shift]:
                seconds[name].append(runs[name](unit))
    return seconds


def pyserial_seconds(device, queries):
    with serial.Serial(device, 38400, timeout=0.5) as port:
        started = time.perf_counter()
        for _ in range(queries):
            port.write(b"pp ")
            if not port.readline().startswith(b"*"):
                raise RuntimeError("pyserial: no reply")
        return time.perf_counter() - started


def main():
    bench = sys.argv[1]
    quick = "--quick" in sys.argv
    blocks, count = (6, 100) if quick else (300, 50)
    queries = blocks * count
    unit = subprocess.Popen(
        [bench, "--serve"], stdout=subprocess.PIPE, text=True
    )
    try:
        device = unit.stdout.readline().strip()
        results = {call: paired(device, call, blocks, count) for call in CALLS}
        pyserial = pyserial_seconds(device, queries) * 1e6 / queries
    finally:
        unit.terminate()
        unit.wait()
    print(f"Python calls on a fast unit ({queries} of each, paired blocks;")
    print("medians over the blocks, which hold while the load comes and goes)")
    print(
        f"  {'call':12} {'floor us':>9} {'C++ us':>9} {'Python us':>10}"
        f" {'Python-C++':>11} {'Python-floor':>13} {'x C++':>7}"
    )
    for call, seconds in results.items():
        def median(values, scale=1e6 / count):
            return statistics.median(values) * scale

        per = {name: median(values) for name, values in seconds.items()}
        pairs = list(zip(seconds["python"], seconds["cpp"], seconds["floor"]))
        over_cpp = median([p - c for p, c, _ in pairs])
        over_floor = median([p - f for p, _, f in pairs])
        ratio = median([p / c for p, c, _ in pairs], 1)
        print(
            f"  {call:12} {per['floor']:9.2f} {per['cpp']:9.2f}"
            f" {per['python']:10.2f} {over_cpp:+11.2f} {over_floor:+13.2f}"
            f" {ratio:7.3f}"
        )
        if call == "position":
            floor = per["floor"]
            position_over_floor = over_floor
    print("  goal: at most 1.10 x the C++ call")
    print(
        f"  pyserial write + readline (timed after the pairs): "
        f"{pyserial:.2f} us; over the floor: Unit.position() "
        f"{position_over_floor:.2f} us, pyserial {pyserial - floor:.2f} us"
    )


if __name__ == "__main__":
    main()
