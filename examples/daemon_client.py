# SPDX-License-Identifier: MIT
"""The kirvaned client of docs/python.md: a move with the lease of that move
alone, then a block under a lease of its own, then a few of the daemon's
measured positions. Usage: daemon_client.py [SOCKET]"""

import itertools
import sys

import kirvane

address = sys.argv[1] if len(sys.argv) > 1 else "/run/kirvane/kirvaned.sock"

with kirvane.connect(address, degrees=True) as unit:
    unit.point(0, 0, wait=True, speed=10)  # the lease of this move alone
    try:
        with unit.lease(priority=1):
            unit.point(30, -10, wait=True)
            print(unit.positions())
    except kirvane.LeaseLostError as error:
        print("the head went to", error.holder["label"])
    for sample in itertools.islice(unit.watch(rate=10), 3):
        print(sample.pan, sample.tilt, sample.moving)
