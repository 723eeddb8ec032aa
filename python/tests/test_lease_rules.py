# SPDX-License-Identifier: MIT
"""Who may move a shared head, against a real kirvaned: a client that lost
the lease leaves the head to its new holder, a wait never ends well at
another client's target, a plain command takes the lease for itself
alone, and the holder is named as its client named itself."""

import contextlib
import os
import pwd
import sys
import threading

import pytest

import kirvane
from daemon_under_test import DEADLINE, settled, steps, until
from kirvane.remote import LeaseError, LeaseLostError


def clients(served):
    """A tracker on the Unix socket and an operator over TCP."""
    return (
        kirvane.connect(served.address("unix"), degrees=True, name="tracker"),
        kirvane.connect(served.address("tcp"), degrees=True,
                        name="operator"),
    )


def in_thread(call):
    """Runs ``call`` in a thread; the returned function joins it and
    gives what it raised (None when it returned)."""
    raised = []

    def run():
        try:
            call()
        except BaseException as error:
            raised.append(error)

    thread = threading.Thread(target=run)
    thread.start()

    def outcome():
        thread.join(DEADLINE)
        assert not thread.is_alive(), "the call never ended"
        return raised[0] if raised else None

    return outcome


def names_the_operator(error, operator):
    assert error.holder["label"] == operator.label
    assert operator.label in str(error)
    assert "took the lease over" in str(error)


@pytest.mark.parametrize("how", ["an exception", "a command after it"])
def test_a_lost_lease_leaves_the_head_to_its_new_holder(served, how):
    sim = served.sim
    tracker, operator = clients(served)
    with tracker, operator, contextlib.ExitStack() as operators_lease:
        with pytest.raises((RuntimeError, LeaseLostError)) as raised:
            with tracker.lease():
                tracker.point(140, -40)
                operators_lease.enter_context(operator.lease(priority=1))
                operator.point(-30, 10)
                if how == "an exception":
                    raise RuntimeError("the tracker failed")
                tracker.point(0, 0)
        if how == "an exception":
            assert raised.type is RuntimeError
            assert operator.label in "".join(raised.value.__notes__)
        else:
            names_the_operator(raised.value, operator)
        # Neither halted nor released by the tracker leaving its block.
        assert operator.wait(timeout=DEADLINE)
        assert settled(sim) == (steps(-30), steps(10))


@pytest.mark.parametrize(
    "waiter", ["in a lease block", "the lease of its command",
               "a wait for another's target"])
def test_a_wait_whose_target_went_to_another_client_raises(served, waiter):
    sim = served.sim
    tracker, operator = clients(served)
    with tracker, operator, contextlib.ExitStack() as operators_lease:
        if waiter == "a wait for another's target":
            operators_lease.enter_context(operator.lease())
            operator.point(-120, 0)

        def wait():
            if waiter == "in a lease block":
                with tracker.lease():
                    tracker.point(-120, 0, wait=True)
            elif waiter == "the lease of its command":
                tracker.point(-120, 0, wait=True)
            else:
                tracker.wait()

        outcome = in_thread(wait)
        until(lambda: sim.position("pan") < steps(-30), "moved")
        if waiter != "a wait for another's target":
            operators_lease.enter_context(operator.lease(priority=1))
        operator.point(100, 0)
        error = outcome()
        assert isinstance(error, LeaseLostError), error
        assert error.holder["label"] == operator.label
        assert operator.label in str(error)
        assert operator.wait(timeout=DEADLINE)  # the head kept going
        assert settled(sim) == (steps(100), 0)


def test_a_plain_command_takes_the_lease_for_itself_alone(served):
    sim = served.sim
    tracker, operator = clients(served)
    with tracker, operator:
        tracker.point(100, -5)  # no lease block: the lease of this move
        with pytest.raises(LeaseError) as raised:
            operator.point(0, 0)
        assert raised.value.failure == "lease_held"
        assert raised.value.holder["scope"] == "command"
        assert raised.value.holder["label"] == tracker.label
        assert tracker.label in str(raised.value)
        assert tracker.wait(timeout=DEADLINE)
        assert settled(sim) == (steps(100), steps(-5))
        with operator.lease() as holder:  # free again once arrived
            assert holder["client"] == operator.client
            assert holder["scope"] == "lease"
        with pytest.raises(LeaseError) as raised:
            tracker.continuous(5, 0)
        assert raised.value.failure == "lease_required"
        assert "acquire the lease" in str(raised.value)


@pytest.mark.parametrize(
    "kind, name, label",
    [
        ("unix", "tracker", "tracker ({user})"),
        ("tcp", "tracker", "tracker ({user}) from 127.0.0.1"),
        ("unix", None, "{script} ({user})"),
    ],
)
def test_the_holder_is_named_as_its_client_named_itself(
    served, kind, name, label
):
    user = pwd.getpwuid(os.getuid()).pw_name
    script = os.path.basename(sys.argv[0]) or "python"
    label = label.format(user=user, script=script)
    with kirvane.connect(served.address(kind), name=name) as holder, \
            kirvane.connect(served.address("tcp")) as other:
        assert holder.label == label
        with holder.lease():
            with pytest.raises(LeaseError) as raised:
                with other.lease():
                    pass
    seen = raised.value.holder
    assert (seen["label"], seen["name"], seen["user"]) == (
        label, name or script, user)
    assert label in str(raised.value)
