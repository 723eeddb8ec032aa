"""What the Python package costs per query, on a fast unit in another process.

Pairs kirvane.Unit.position() with the C++ library's GetPosition on the same
controller and unit, in alternating blocks so that drift in the line's own
cost hits both alike; then a plain pyserial script that sends the same query
and reads its reply line (which needs the port to itself: it sets the line
raw).

    python3 bench/python_bench.py KIRVANE_BENCH [--quick]

Goals: at most 1.10 x the C++ call; at most half the pyserial script's time.
"""

import subprocess
import sys
import time

import serial

import kirvane


def paired(device, blocks, count):
    """Seconds for Unit.position() and for C++ GetPosition, block by block."""
    python = cpp = 0.0
    with kirvane.Unit(device, 38400) as unit:
        for block in range(blocks):
            for python_first in (block % 2 == 0, block % 2 != 0):
                if python_first:
                    started = time.perf_counter()
                    for _ in range(count):
                        unit.position("pan")
                    python += time.perf_counter() - started
                else:
                    cpp += unit._core._position_loop(count)
    return python, cpp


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
    blocks, count = (4, 100) if quick else (40, 500)
    unit = subprocess.Popen(
        [bench, "--serve"], stdout=subprocess.PIPE, text=True
    )
    try:
        device = unit.stdout.readline().strip()
        python, cpp = paired(device, blocks, count)
        queries = blocks * count
        pyserial = pyserial_seconds(device, queries)
    finally:
        unit.terminate()
        unit.wait()
    per = {
        name: seconds * 1e6 / queries
        for name, seconds in (
            ("python", python),
            ("cpp", cpp),
            ("pyserial", pyserial),
        )
    }
    print(f"one position query on a fast unit ({queries} of each):")
    print(f"  {'C++ GetPosition':30} {per['cpp']:8.2f} us")
    print(
        f"  {'kirvane.Unit.position()':30} {per['python']:8.2f} us   "
        f"{per['python'] / per['cpp']:.3f} x the C++ call (goal <= 1.10)"
    )
    print(
        f"  {'pyserial write + readline':30} {per['pyserial']:8.2f} us   "
        f"Unit.position() takes {per['python'] / per['pyserial']:.3f} x its "
        "time (goal <= 0.5)"
    )


if __name__ == "__main__":
    main()
