# SPDX-License-Identifier: MIT
"""A pytest plugin: the ``kirvane_sim`` fixture, a simulated unit per test.

Loaded automatically once the package is installed (its entry point), or
with ``pytest -p kirvane.pytest_plugin``::

    def test_points_the_camera(kirvane_sim):
        with kirvane.Unit(kirvane_sim.path) as unit:
            unit.point(10, 5, wait=True, degrees=True)

``kirvane_sim_factory(**settings)`` makes more, with faults; each is closed
when the test ends.
"""

from __future__ import annotations

import pytest

from .sim import SimulatedUnit


@pytest.fixture
def kirvane_sim_factory():
    """Makes simulated units with the given settings and faults."""
    units = []

    def make(**settings) -> SimulatedUnit:
        unit = SimulatedUnit(**settings)
        units.append(unit)
        return unit

    yield make
    for unit in units:
        unit.close()


@pytest.fixture
def kirvane_sim(kirvane_sim_factory) -> SimulatedUnit:
    """A healthy simulated unit; use its ``path`` to open a kirvane.Unit."""
    return kirvane_sim_factory()
