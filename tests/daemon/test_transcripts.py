# SPDX-License-Identifier: MIT
"""The recorded exchanges (transcripts/*.jsonl) replayed against a real
kirvaned: an answer whose shape or words changed shows as a difference.
After a deliberate change, record them again: python3 transcript.py."""

import pytest

from transcript import HERE, replay


@pytest.mark.parametrize("path", sorted(HERE.glob("*.jsonl")),
                         ids=lambda path: path.stem)
def test_the_daemon_answers_as_recorded(tmp_path, path):
    found = replay(tmp_path, path)
    assert not found, "\n".join(found)
