# SPDX-License-Identifier: MIT
"""The README's first Python example: point the camera, read back, and
sweep a small grid. Usage: point_and_sweep.py [DEVICE]"""

import sys

import kirvane

port = sys.argv[1] if len(sys.argv) > 1 else "/dev/ttyUSB0"

with kirvane.Unit(port, baud=9600) as unit:
    unit.point(30, -10, wait=True, degrees=True)  # point the camera and wait
    print(unit.positions(degrees=True))           # read back: (29.98, -9.98)
    for tilt in (-10, 0, 10):                     # sweep a small grid
        for pan in (-20, 0, 20):
            unit.point(pan, tilt, wait=True, degrees=True)
            # ... take a picture here
