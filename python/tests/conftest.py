# SPDX-License-Identifier: MIT
import pytest

from daemon_under_test import KIRVANED, Served


@pytest.fixture
def served(tmp_path):
    """A kirvaned serving one simulated unit, named "head"."""
    if KIRVANED is None:
        pytest.skip("no kirvaned to test against (set KIRVANED)")
    daemon = Served(tmp_path)
    yield daemon
    daemon.stop()
