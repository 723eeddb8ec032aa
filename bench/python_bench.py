"""What the Python package costs per query, on a fast unit in another process.

Pairs kirvane.Unit.position() (the unit's lock included) with the C++
library's GetPosition on the same controller and unit, and both with the
floor the kernel allows (write, poll, read on a descriptor of its own), in
blocks whose order rotates so that drift in the line's own cost hits all
alike; then a plain pyserial script that sends the same query and reads its
reply line (which needs the port to itself: it sets the line raw).

    python3 bench/python_bench.py KIRVANE_BENCH [--quick]

Goal: at most 1.10 x the C++ call. The overhead over the floor is printed
beside pyserial's.
"""

import subprocess
import sys
import time

import serial

import kirvane
from kirvane import _kirvane


def paired(device, blocks, count):
    """Seconds for the floor, C++ GetPosition and Unit.position()."""
    seconds = {"floor": 0.0, "cpp": 0.0, "python": 0.0}

    def python_loop(unit):
        started = time.perf_counter()
        for _ in range(count):
            unit.position("pan")
        return time.perf_counter() - started

    runs = {
        "floor": lambda unit: _kirvane._floor_loop(device, count),
        "cpp": lambda unit: unit._position_loop(count),
        "python": python_loop,
    }
    order = list(runs)
    with kirvane.Unit(device, 38400) as unit:
        for block in range(blocks):
            shift = block % len(order)
            for name in order[shift:] + order[:shift]:
                seconds[name] += runs[name](unit)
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
    blocks, count = (6, 100) if quick else (60, 500)
    unit = subprocess.Popen(
        [bench, "--serve"], stdout=subprocess.PIPE, text=True
    )
    try:
        device = unit.stdout.readline().strip()
        seconds = paired(device, blocks, count)
        queries = blocks * count
        seconds["pyserial"] = pyserial_seconds(device, queries)
    finally:
        unit.terminate()
        unit.wait()
    per = {name: value * 1e6 / queries for name, value in seconds.items()}
    floor = per["floor"]
    print(f"one position query on a fast unit ({queries} of each):")
    print(f"  {'floor (write, poll, read)':30} {floor:8.2f} us")
    print(
        f"  {'C++ GetPosition':30} {per['cpp']:8.2f} us   "
        f"{per['cpp'] / floor:.3f} x the floor"
    )
    print(
        f"  {'kirvane.Unit.position()':30} {per['python']:8.2f} us   "
        f"{per['python'] / per['cpp']:.3f} x the C++ call (goal <= 1.10), "
        f"{per['python'] - per['cpp']:+.2f} us"
    )
    print(
        f"  {'pyserial write + readline':30} {per['pyserial']:8.2f} us   "
        f"Unit.position() takes {per['python'] / per['pyserial']:.3f} x "
        "its time"
    )
    print(
        "  over the floor: Unit.position() "
        f"{per['python'] - floor:.2f} us, pyserial "
        f"{per['pyserial'] - floor:.2f} us"
    )


if __name__ == "__main__":
    main()
