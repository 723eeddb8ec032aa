# SPDX-License-Identifier: MIT
"""Halts: the lease's dead-man halt goes on until it is done, a client's
halt goes ahead of every queued request, clients take turns at the unit,
a take-over stops a head left moving at a speed, and waits are counted
per client."""

import json
import time

from conftest import DEADLINE, acquire, readable, settled

STEP = 185.1428 / 3600  # degrees per step of the simulated unit
LIMIT = 3000  # the pan limit, in steps, where an unhalted head ends up


def steps(degrees):
    return int(degrees / STEP)


def spin(client, degrees_per_second):
    answer = client.ask({"cmd": "continuous", "pan": degrees_per_second,
                         "tilt": 0, "units": "deg"})
    assert answer["type"] == "continuous", answer


def logged(daemon, text):
    return [line for line in daemon.log if text in line]


def until(condition, what):
    deadline = time.monotonic() + DEADLINE
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


def test_a_halt_that_fails_is_tried_again_until_it_is_done(daemon, unit):
    holder = daemon.connect()
    acquire(holder, ttl=1)
    spin(holder, 5)
    until(lambda: unit.position("pan") > 0, "the head never moved")
    unit.set_faults(silent=True)  # an adapter that stalls
    holder.wait_for(lambda m: m.get("event") == "expired")
    failed = "could not halt the head (the lease expired); trying again"
    until(lambda: logged(daemon, failed), "no failed halt was logged")
    time.sleep(1)  # a few more tries, each failing
    answering_from = unit.position("pan")
    unit.set_faults()
    until(lambda: logged(daemon, "tries (the lease expired)"),
          "the halt was never done")
    held_at = settled(unit)
    # 5 deg/s: 97 steps a second; an unhalted head ends at the limit.
    assert answering_from <= held_at < answering_from + 970
    time.sleep(0.3)
    assert unit.position("pan") == held_at
    [done] = logged(daemon, "tries (the lease expired)")
    assert int(done.split("halted after ")[1].split()[0]) >= 2
    assert len(logged(daemon, failed)) == 1
    assert not logged(daemon, "the head was halted")
    assert daemon.connect().ask({"cmd": "info"})["mode"] == "i"


def reads_answered(client):
    """How many `info` answers have come to `client` so far."""
    while readable(client.sock, 0):
        data = client.sock.recv(65536)
        if not data:
            break
        client.buffer += data
    lines = client.buffer.split(b"\n")[:-1]
    return (sum(m["type"] == "info" for m in client.seen)
            + sum(json.loads(line)["type"] == "info" for line in lines))


def test_a_halt_goes_ahead_of_a_flood_of_reads(daemon, unit):
    mover, reader = daemon.connect(), daemon.connect()
    flooders = [daemon.connect() for _ in range(60)]
    unit.set_faults(pace=True)  # 9600 baud, byte by byte
    acquire(mover, ttl=60)
    spin(mover, 5)
    limit = 16  # requests a client may have waiting for the unit
    for flooder in flooders:
        flooder.send_raw(b"".join(
            json.dumps({"cmd": "info", "id": i}).encode() + b"\n"
            for i in range(limit + 4)))
    # Each got a refusal: its queue is full, and counts its reads.
    for flooder in flooders:
        refusal = flooder.wait_for(lambda m: m.get("code") == "flood")
        assert refusal["command"] == "info"
    backlog = len(flooders) * limit
    # A target still queued when the halt comes after it is never sent.
    started = time.monotonic()
    mover.send_raw(b"".join(json.dumps(request).encode() + b"\n" for request
                            in ({"cmd": "point", "pan": -30, "tilt": 0,
                                 "units": "deg", "id": "p"},
                                {"cmd": "halt", "id": "h"})))
    halted = mover.answer_to("h")
    took = time.monotonic() - started
    assert halted["type"] == "halt", halted
    assert reader.ask({"cmd": "get"})["type"] == "position"
    served = sum(reads_answered(f) for f in flooders)
    print(f"halt answered after {took:.3f} s, with {served} of the "
          f"{backlog} or more reads queued before it answered")
    assert served < backlog / 2
    voided = mover.wait_for(lambda m: m.get("id") == "p")
    assert (voided["type"], voided["code"]) == ("error", "interrupted")
    held_at = settled(unit)
    assert abs(held_at - halted["position"]["pan"]["steps"]) < 97
    unit.set_faults()


def test_a_take_over_halts_a_head_moving_at_a_speed(daemon, unit):
    first, second = daemon.connect(), daemon.connect("tcp")
    acquire(first)
    spin(first, 10)
    until(lambda: unit.position("pan") > 0, "the head never moved")
    moving_from = unit.position("pan")
    acquire(second, priority=1)
    held_at = settled(unit)
    # 10 deg/s: 194 steps a second; an unhalted head ends at the limit.
    assert moving_from <= held_at < moving_from + 2 * 194
    assert second.ask({"cmd": "info"})["mode"] == "i"
    spin(second, -10)
    until(lambda: unit.position("pan") < held_at, "the new holder's speed")
    assert second.ask({"cmd": "halt"})["type"] == "halt"


def test_waits_are_counted_per_client(daemon, unit):
    holder = daemon.connect()
    others = [daemon.connect() for _ in range(8)]
    acquire(holder)
    holder.ask({"cmd": "speed", "axis": "pan", "speed": 20, "units": "deg"})
    far = 140  # seven seconds of travel at 20 deg/s
    holder.ask({"cmd": "point", "pan": far, "tilt": 0, "units": "deg"})
    for client in others + [holder]:
        for i in range(8):
            client.send({"cmd": "wait", "id": f"w{i}"})
        assert client.ask({"cmd": "get"})["type"] == "position"
    # 72 waits in all; the ninth of one client is refused, and so is a
    # move that would need one, before anything is sent.
    busy = holder.ask({"cmd": "wait"})
    assert busy["code"] == "busy"
    assert busy["message"] == (
        "this client already has 8 waits on this unit, the most it may have")
    refused = holder.ask({"cmd": "point", "pan": -far, "tilt": 0,
                          "units": "deg", "wait": True})
    assert (refused["code"], refused["message"]) == (
        "busy", busy["message"])
    for client in others + [holder]:
        for i in range(8):
            arrived = client.answer_to(f"w{i}")
            assert arrived["type"] == "arrived", arrived
    assert unit.position("pan") == steps(far)
