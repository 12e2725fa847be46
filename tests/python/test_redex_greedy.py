"""Greedy DataForts caching and data gravity on the Redex manager: the refused settings with their
texts, the checks made also once greedy is installed, and the no-op removals."""

import pytest
from zere_support import node

from qel._qel import Redex, RedexError


@pytest.fixture
def mesh():
    m = node()
    m.start()
    yield m
    m.shutdown()


def test_fresh_manager_and_removals(mesh):
    r = Redex()
    assert r.greedy_cached_channel_count() == 0 and r.greedy_prometheus_text() == ""
    assert r.disable_greedy_dataforts() is None and r.disable_gravity_for_greedy() is None
    with pytest.raises(RedexError) as e:
        r.enable_gravity_for_greedy(mesh)
    assert str(e.value) == "gravity invalid: data-gravity requires greedy to be enabled first"


def test_greedy_and_gravity_texts(mesh):
    r = Redex()
    below = "greedy config invalid: greedy per_channel_cap_bytes 1048575 below minimum 1048576"
    with pytest.raises(RedexError) as e:
        r.enable_greedy_dataforts(mesh, per_channel_cap_bytes=1_048_575)
    assert str(e.value) == below
    with pytest.raises(RedexError, match='^greedy intent_match "Strict" unknown'):
        r.enable_greedy_dataforts(mesh, intent_match="Strict")
    with pytest.raises(RedexError, match='^greedy colocation_policy "x" unknown'):
        r.enable_greedy_dataforts(mesh, colocation_policy="x")
    with pytest.raises(TypeError):
        r.enable_greedy_dataforts(mesh, 1_048_576)  # the settings are keyword-only
    assert r.enable_greedy_dataforts(mesh, per_channel_cap_bytes=1_048_576, intent_match="disabled") is None
    text = r.greedy_prometheus_text()
    assert text.count("# HELP ") == 11 and "dataforts_greedy_" in text
    with pytest.raises(RedexError) as e:
        r.enable_greedy_dataforts(mesh, per_channel_cap_bytes=1_048_575)
    assert str(e.value) == below  # checked also when greedy is installed
    assert r.enable_greedy_dataforts(mesh, per_channel_cap_bytes=2**30) is None  # installed: unchanged
    with pytest.raises(RedexError) as e:
        r.enable_gravity_for_greedy(mesh, emit_threshold_ratio=1.0)
    assert str(e.value).startswith("gravity invalid: data-gravity emit_threshold_ratio 1")
    for ratio in (1.01, 10):
        assert r.enable_gravity_for_greedy(mesh, emit_threshold_ratio=ratio, tick_interval_ms=50) is None
    with pytest.raises(RedexError, match="^gravity invalid: data-gravity decay_half_life must be non-zero$"):
        r.enable_gravity_for_greedy(mesh, decay_half_life_secs=0)
    with pytest.raises(TypeError):
        r.enable_gravity_for_greedy(mesh, enabled=1)
    r.disable_gravity_for_greedy()
    r.disable_greedy_dataforts()
    assert r.greedy_prometheus_text() == ""


def test_greedy_caches_a_channel_subscribed_from_python():
    from zere_support import eventually, pair

    p, s = pair()
    try:
        r = Redex()
        r.enable_greedy_dataforts(s, intent_match="disabled")
        p.register_channel("sensors/temp")
        s.subscribe_channel(p.node_id, "sensors/temp")
        assert p.publish("sensors/temp", b"21.5")["delivered"] == 1
        # The subscriber's node caches the publisher's channel, and its poll still gets the event.
        eventually(lambda: r.greedy_cached_channel_count() == 1)
        assert "dataforts_greedy_" in r.greedy_prometheus_text()
        assert "21.5" in [e.raw for e in eventually(lambda: s.poll(10))]
    finally:
        p.shutdown()
        s.shutdown()
