"""TriggerEngine bound to a WorkflowAdapter (firing, discarding, clock triggers, action kinds) and
WriteToken (text form, parsing, equality, and a hash equal to the interpreter's own hash of the same
16 bytes)."""

import os
import re
import subprocess
import sys

import pytest

from qel import _qel as Z


@pytest.fixture
def wf():
    return Z.WorkflowAdapter.open(Z.Redex(), 3)


def applied(wf, seq):
    wf.wait_for_seq(seq)


def fired(actions):
    assert all(isinstance(a, Z.TriggerAction) for a in actions)
    return [(a.kind, a.id) for a in actions]


def test_after_task_fires_once_when_done(wf):
    e = Z.TriggerEngine(wf)
    applied(wf, wf.submit(7))
    applied(wf, wf.start(7))
    e.arm_after_task(7, "submit", 8)
    assert e.on_task_change(7) == [] and e.armed_count() == 1  # running: stays armed
    applied(wf, wf.complete(7))
    assert fired(e.on_task_change(7)) == [("submit", 8)] and e.armed_count() == 0
    assert e.on_task_change(7) == []


def test_failed_task_discards_after_task_and_fires_after_terminal(wf):
    e = Z.TriggerEngine(wf=wf)
    applied(wf, wf.submit(7))
    applied(wf, wf.fail(7))
    e.arm_after_task(7, "submit", 8)
    e.arm_after_terminal(7, "start", 9)
    assert fired(e.on_task_change(7)) == [("start", 9)]
    assert e.armed_count() == 0


@pytest.mark.parametrize("recorded, fires", [(None, False), ("yes", True), ("Yes", False)])
def test_if_result_compares_the_recorded_text_exactly(wf, recorded, fires):
    e = Z.TriggerEngine(wf)
    applied(wf, wf.submit(7))
    applied(wf, wf.complete(7))
    e.arm_if_result(7, "ok", "yes", "start", 70)
    if recorded is not None:
        e.record_result(7, "ok", "no")
        e.record_result(7, "ok", recorded)  # replaces the earlier value
    assert fired(e.on_task_change(7)) == ([("start", 70)] if fires else [])
    assert e.armed_count() == 0  # fired or discarded: the task is done


def test_clock_triggers(wf):
    e = Z.TriggerEngine(wf)
    e.arm_at_tick(10, "submit", 1)
    assert e.on_tick(9) == []
    assert fired(e.on_tick(10)) == [("submit", 1)]
    assert e.on_tick(11) == []
    e.arm_at_tick(5, "submit", 5)
    e.arm_at_tick(3, "start", 3)
    e.arm_at_tick(3, "submit", 33)
    e.arm_at_tick(2**64 - 1, "start", 64)
    assert fired(e.on_tick(6)) == [("start", 3), ("submit", 33), ("submit", 5)]
    assert e.armed_count() == 1
    assert fired(e.on_tick(2**64 - 1)) == [("start", 64)]
    # A clock trigger never waits on a task: a task report leaves it armed.
    e.arm_at_tick(1, "start", 1)
    assert e.on_task_change(1, tick=100) == [] and e.armed_count() == 1


def test_unknown_tasks_duplicates_and_action_kinds(wf):
    e = Z.TriggerEngine(wf)
    e.arm_after_task(42, "submit", 1)  # unknown to the workflow: accepted, stays armed
    assert e.on_task_change(42) == [] and e.on_task_change(43) == []
    assert e.armed_count() == 1
    applied(wf, wf.submit(42))
    applied(wf, wf.complete(42))
    e.arm_after_task(42, "submit", 1)
    assert fired(e.on_task_change(42)) == [("submit", 1), ("submit", 1)]
    for bad, shown in [("Submit", '"Submit"'), ("", '""'), ('s"t', '"s\\"t"')]:
        with pytest.raises(Z.CortexError, match="^" + re.escape("unknown action kind " + shown) + "$"):
            e.arm_after_task(1, bad, 2)
        with pytest.raises(Z.CortexError):
            e.arm_at_tick(1, bad, 2)
    assert e.armed_count() == 0
    with pytest.raises(TypeError):
        Z.TriggerEngine(object())
    with pytest.raises(OverflowError):
        e.arm_after_task(-1, "Submit", 2)  # conversion fails before the kind is looked at
    with pytest.raises(TypeError):
        e.on_task_change(1, None)
    with pytest.raises(TypeError):
        e.record_result(1, "k", b"v")
    with pytest.raises(TypeError):
        Z.TriggerAction()


def test_engines_on_one_workflow_are_independent(wf):
    a, b = Z.TriggerEngine(wf), Z.TriggerEngine(wf)
    applied(wf, wf.submit(1))
    applied(wf, wf.complete(1))
    a.arm_if_result(1, "k", "v", "submit", 2)
    b.arm_if_result(1, "k", "v", "submit", 3)
    b.record_result(1, "k", "v")
    assert a.on_task_change(1) == []
    assert fired(b.on_task_change(1)) == [("submit", 3)]


# ---- write tokens ------------------------------------------------------------------------------

def test_write_token_text_forms():
    t = Z.WriteToken(0x1f, 7)
    assert (t.origin_hash, t.seq) == (0x1f, 7)
    assert str(t) == "000000000000001f:7" and repr(t) == "WriteToken(origin_hash=0x1f, seq=7)"
    zero = Z.WriteToken(origin_hash=0, seq=0)
    assert str(zero) == "0000000000000000:0" and Z.WriteToken.from_string(str(zero)) == zero
    top = Z.WriteToken(2**64 - 1, 2**64 - 1)
    assert Z.WriteToken.from_string(str(top)) == top
    assert Z.WriteToken.from_string("00000000000000AB:42") == Z.WriteToken(0xab, 42)
    assert Z.WriteToken.from_string("+00000000000001f:+7") == t
    with pytest.raises(AttributeError):
        t.seq = 8


@pytest.mark.parametrize("text, reason", [
    ("", "expected `<origin_hex>:<seq>`"),
    ("000000000000001f", "expected `<origin_hex>:<seq>`"),
    ("00000000000001f:7", "origin must be 16 lowercase hex chars"),
    ("0000000000000001f:7", "origin must be 16 lowercase hex chars"),
    ("000000000000001g:7", "origin must be 16 lowercase hex chars"),
    ("-00000000000001f:7", "origin must be 16 lowercase hex chars"),
    ("000000000000001f:", "seq must be a decimal u64"),
    ("000000000000001f:+", "seq must be a decimal u64"),
    ("000000000000001f:-1", "seq must be a decimal u64"),
    ("000000000000001f:1:2", "seq must be a decimal u64"),
    ("000000000000001f: 1", "seq must be a decimal u64"),
    ("000000000000001f:18446744073709551616", "seq must be a decimal u64"),
])
def test_write_token_parse_refusals(text, reason):
    with pytest.raises(ValueError, match="^" + re.escape("invalid WriteToken: " + reason) + "$"):
        Z.WriteToken.from_string(text)


def test_write_token_arguments():
    assert Z.WriteToken.from_string("000000000000001f:18446744073709551615").seq == 2**64 - 1
    with pytest.raises(TypeError):
        Z.WriteToken.from_string(b"000000000000001f:7")
    with pytest.raises(OverflowError):
        Z.WriteToken(2**64, 0)
    with pytest.raises(OverflowError):
        Z.WriteToken(0, -1)
    with pytest.raises(TypeError):
        Z.WriteToken("1", 2)


def test_write_token_equality_and_ordering():
    a, b, c = Z.WriteToken(1, 2), Z.WriteToken(1, 2), Z.WriteToken(1, 3)
    assert a == b and not (a != b) and a != c and hash(a) == hash(b)
    assert len({a, b, c}) == 2
    assert a != (1, 2) and not (a == (1, 2))
    for op in (lambda: a < b, lambda: a <= c, lambda: a > c, lambda: a >= b):
        with pytest.raises(TypeError):
            op()


HASH_PROBE = """
import struct, sys
from qel import _qel as Z
for o, s in [(0, 0), (0x1f, 7), (2**64 - 1, 2**64 - 1), (0x0123456789abcdef, 12345678901234)]:
    b = struct.pack("<QQ", o, s)
    print(hash(Z.WriteToken(o, s)) == hash(b), hash(b))
"""


def test_write_token_hash_is_the_interpreters_hash_of_its_bytes():
    # With randomisation off the interpreter hashes bytes with SipHash-1-3 under an all-zero key.
    env = dict(os.environ, PYTHONHASHSEED="0")
    out = subprocess.run([sys.executable, "-c", HASH_PROBE], env=env, capture_output=True, text=True,
                         timeout=60, check=True).stdout.split("\n")
    lines = [line.split() for line in out if line]
    assert len(lines) == 4 and all(ok == "True" for ok, _ in lines)
    assert len({h for _, h in lines}) == 4
    # Independent of this process's own seed.
    t = Z.WriteToken(0x1f, 7)
    assert hash(t) == int(lines[1][1]) and hash(t) != -1
