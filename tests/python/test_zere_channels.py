"""QelZere channels on two and three real nodes: registration and its error table, subscription and
its refusals (tokens, ACL, unknown channels, an unstarted publisher), publishing with the three
failure policies when a subscriber really fails (it was shut down, so its credit window runs out),
and the interpreter lock being released while publish and subscribe wait."""

import pytest

from qel import ChannelAuthError, ChannelError, Identity, TokenError, channel_hash, delegate_token
from zere_support import connect_pair, eventually, join, node, pair, releases_lock, spins_while_waiting

EMPTY = {"attempted": 0, "delivered": 0, "errors": []}
BIG = b"c" * 8000  # one publish frame: 8088 bytes of a subscriber's 65536-byte credit window
BIG_COST = 84 + 4 + len(BIG)
PUBLISH_STREAM_BIT = 1 << 48  # a channel's publish stream: its hash with this bit set


def shut(*nodes):
    for n in nodes:
        n.shutdown()


def received(n, want, timeout=5.0):
    got = []

    def more():
        got.extend(e.raw for e in n.poll(1000))
        return len(got) >= want

    eventually(more, timeout)
    return got


@pytest.fixture
def two():
    p, s = pair()
    yield p, s
    shut(p, s)


# ---- registration -------------------------------------------------------------------------------

REGISTER_ERRORS = [
    (dict(name="Sensors/temp"), ChannelError,
     "channel: invalid name: invalid channel name format: uppercase character 'S' not allowed \u2014 channel names "
     "are lowercase only"),
    (dict(name="a//b"), ChannelError, "channel: invalid name: invalid channel name format: must not contain '//'"),
    (dict(name="/a"), ChannelError, "channel: invalid name: invalid channel name format: must not start or end with '/'"),
    (dict(name="a/../b"), ChannelError,
     'channel: invalid name: invalid channel name format: segment ".." is reserved'),
    (dict(name="a b"), ChannelError, "channel: invalid name: invalid character ' ' in channel name"),
    (dict(name="a" * 256), ChannelError, "channel: invalid name: channel name too long (256 > 255)"),
    (dict(name=""), ChannelError, "channel: invalid name: channel name is empty"),
    (dict(name="ok", visibility="Global"), ChannelError,
     'channel: invalid visibility "Global" (expected subnet-local | parent-visible | exported | global)'),
    (dict(name="ok", visibility="subnet_local"), ChannelError,
     'channel: invalid visibility "subnet_local" (expected subnet-local | parent-visible | exported | global)'),
    (dict(name="Bad", visibility="nope"), ChannelError,
     "channel: invalid name: invalid channel name format: uppercase character 'B' not allowed \u2014 channel names "
     "are lowercase only"),
    (dict(name="ok", token_roots=[bytes(31)]), ChannelError, "channel: token_roots entry must be 32 bytes, got 31"),
    (dict(name="ok", token_roots=[bytes(32), bytes(33)]), ChannelError,
     "channel: token_roots entry must be 32 bytes, got 33"),
    (dict(name="ok", token_roots="x" * 32), TypeError, "Can't extract `str` to `Vec`"),
    (dict(name="ok", token_roots=["x" * 32]), TypeError, "Can't extract `str` to `Vec`"),
    (dict(name="ok", priority=256), OverflowError, "out of range integral type conversion attempted"),
    (dict(name="ok", priority=-1), OverflowError, None),
    (dict(name="ok", max_rate_pps=2**32), OverflowError, "out of range integral type conversion attempted"),
    (dict(name="ok", publish_caps=[]), TypeError, "'list' object is not an instance of 'dict'"),
    (dict(name="ok", reliable=1), TypeError, "'int' object is not an instance of 'bool'"),
    (dict(name="ok", subscribe_caps={"require_modalities": ["smell"]}), ValueError,
     "Invalid modality: smell. Use one of: text, image, audio, video, code, embedding, tool-use"),
]


def raised_on_fresh_node(member, kwargs, exc):
    """The `exc` that member(**kwargs) raises on a fresh node."""
    n = node()
    try:
        with pytest.raises(exc) as info:
            getattr(n, member)(**kwargs)
        return info.value
    finally:
        n.shutdown()


@pytest.mark.parametrize("kwargs, exc, text", REGISTER_ERRORS)
def test_register_channel_errors(kwargs, exc, text):
    err = raised_on_fresh_node("register_channel", kwargs, exc)
    if text is not None:
        assert str(err) == text


def test_register_channel_accepts_every_option():
    n = node()
    try:
        assert n.register_channel("sensors/temp") is None
        assert n.register_channel(
            "sensors/all", visibility="subnet-local", reliable=True, require_token=False,
            token_roots=[bytes(32), bytearray(32), [7] * 32], priority=255, max_rate_pps=0,
            publish_caps={}, subscribe_caps={"require_tags": ["a"], "min_memory_gb": 4},
        ) is None
        for word in ("parent-visible", "exported", "global"):
            n.register_channel("v/" + word, visibility=word)
        with pytest.raises(TypeError):
            n.register_channel("a", "global")  # the options are keyword-only
    finally:
        n.shutdown()


# ---- subscription -------------------------------------------------------------------------------


def test_subscribe_publish_unsubscribe(two):
    p, s = two
    p.register_channel("news/today")
    for policy in ("best_effort", "fail_fast", "collect"):
        assert p.publish("news/today", b"nobody", on_failure=policy) == EMPTY
    assert s.subscribe_channel(p.node_id, "news/today") is None
    assert p.publish("news/today", b"hello") == {"attempted": 1, "delivered": 1, "errors": []}
    assert p.publish(channel="news/today", payload=b"", reliability="reliable", max_inflight=0) == \
        {"attempted": 1, "delivered": 1, "errors": []}
    assert sorted(received(s, 2)) == ["", "hello"]
    assert s.unsubscribe_channel(p.node_id, "news/today") is None
    assert s.unsubscribe_channel(p.node_id, "news/today") is None  # a non-member: still accepted
    assert p.publish("news/today", b"gone") == EMPTY


def test_a_root_token_admits_at_once_and_a_delegated_one_is_refused_with_what_is_supported(two):
    p, s = two
    root, operator = Identity.generate(), Identity.generate()
    p.register_channel("secure/roots", token_roots=[root.entity_id])
    # Delegated on by a holder the root allowed to delegate: valid, but not issued by a root.
    parent = root.issue_token(operator.entity_id, ["subscribe", "delegate"], "secure/roots", 600, delegation_depth=1)
    delegated = delegate_token(operator, parent, s.entity_id, ["subscribe"])
    with pytest.raises(ChannelAuthError) as info:
        s.subscribe_channel(p.node_id, "secure/roots", delegated)
    text = str(info.value)
    assert text.startswith("channel: unauthorized: the publisher refused the token"), text
    assert "token_roots" in text and "delegated on from another token is not supported" in text
    # The root's own token works without an announcement of the subscriber's (its greeting names it).
    assert s.subscribe_channel(p.node_id, "secure/roots",
                               root.issue_token(s.entity_id, ["subscribe"], "secure/roots", 600)) is None


def test_subscription_refusals(two):
    p, s = two
    p.register_channel("secure/feed", token_roots=[bytes(32)])
    with pytest.raises(ChannelAuthError) as info:
        s.subscribe_channel(p.node_id, "secure/feed")
    assert str(info.value) == "channel: unauthorized"
    assert isinstance(info.value, ChannelError)
    with pytest.raises(ChannelAuthError):
        s.subscribe_channel(p.node_id, "secure/feed", bytes(169))  # the publisher judges the token's content
    for bad in (168, 170):
        with pytest.raises(TokenError) as info:
            s.subscribe_channel(p.node_id, "secure/feed", bytes(bad))
        assert str(info.value) == "token: invalid_format"
    with pytest.raises(TypeError):
        s.subscribe_channel(p.node_id, "secure/feed", bytearray(169))
    with pytest.raises(ChannelError) as info:
        s.subscribe_channel(p.node_id, "Bad Name", bytes(3))  # the name before the token length
    assert str(info.value).startswith("channel: invalid name: ")
    with pytest.raises(ChannelError) as info:
        s.subscribe_channel(p.node_id, "never/registered")
    assert str(info.value) == "channel: unknown channel"
    with pytest.raises(ChannelError) as info:
        s.subscribe_channel(0xABC, "news/today")
    assert str(info.value) == "channel: connection error: no session to publisher 0xabc"
    with pytest.raises(OverflowError):
        s.subscribe_channel(-1, "news/today")


def test_publish_denied_by_empty_token_roots(two):
    p, _ = two
    p.register_channel("locked/out", token_roots=[])
    with pytest.raises(ChannelError) as info:
        p.publish("locked/out", b"x")
    assert str(info.value) == "channel: connection error: channel: publish denied by channel ACL"


PUBLISH_ERRORS = [
    (dict(channel="Bad", payload=b"x", reliability="nope"), ChannelError, "channel: invalid name: "),
    (dict(channel="ok", payload=b"x", reliability="Reliable"), ChannelError,
     '=channel: invalid reliability "Reliable"'),
    (dict(channel="ok", payload=b"x", on_failure="fail-fast"), ChannelError, '=channel: invalid on_failure "fail-fast"'),
    (dict(channel="ok", payload=bytearray(b"x")), TypeError, "='bytearray' object is not an instance of 'bytes'"),
    (dict(channel="ok", payload=b"x", max_inflight=2**32), OverflowError,
     "=out of range integral type conversion attempted"),
    (dict(channel="ok", payload=b"x" * 9000), ChannelError, "channel: "),
]


@pytest.mark.parametrize("kwargs, exc, text", PUBLISH_ERRORS)
def test_publish_errors(kwargs, exc, text):
    err = raised_on_fresh_node("publish", kwargs, exc)
    if text.startswith("="):
        assert str(err) == text[1:]
    else:
        assert str(err).startswith(text)


def test_unstarted_publisher_times_out_and_the_wait_releases_the_lock():
    p, s = pair(start=False)
    try:
        s.start()  # the publisher's receive loop never runs, so no acknowledgement comes back
        p.register_channel("quiet/one")
        still_waiting, t, box = spins_while_waiting(lambda: s.subscribe_channel(p.node_id, "quiet/one"))
        assert still_waiting, f"the subscription ended first: {box}"  # this thread looped while it waited
        with pytest.raises(ChannelError) as info:
            join(t, box, timeout=30)
        # A publisher that answers nothing, not even the liveness probes of a peer waited on, is failed
        # by the node before the ack's 5 s time-out, and the wait ends with that.
        assert str(info.value).startswith(f"channel: connection error: peer {p.node_id:#x} failed: "), info.value
    finally:
        shut(p, s)


# ---- failing subscribers ------------------------------------------------------------------------


def credit_back(p, channel, subscribers):
    """Waits until the publisher may send one big frame to each of `subscribers`. A subscriber's
    grants come back on its own time, and a publish short of credit is refused at once: a publisher
    that runs ahead of a grant would see a live subscriber fail."""
    stream_id = channel_hash(channel) | PUBLISH_STREAM_BIT
    for n in subscribers:
        eventually(lambda: p.stream_stats(n.node_id, stream_id).tx_credit_remaining >= BIG_COST)


def exhaust(p, channel, dead_id, live=(), limit=20):
    """Publishes big frames (collect) until the dead subscriber's credit is spent; the live ones keep
    consuming, so their credit comes back (waited for before each publish). Returns the first report
    with a failure."""
    for _ in range(limit):
        credit_back(p, channel, live)
        report = p.publish(channel, BIG, on_failure="collect")
        if report["errors"]:
            assert [e["node_id"] for e in report["errors"]] == [dead_id]
        for n in live:
            received(n, 1)
        if report["errors"]:
            return report
    raise AssertionError("the dead subscriber never failed")


def test_two_nodes_policy_shapes_with_a_failed_subscriber(two):
    p, s = two
    p.register_channel("fan/two")
    s.subscribe_channel(p.node_id, "fan/two")
    dead_id = s.node_id
    s.shutdown()  # it stays on the roster, and its credit is never granted back
    report = exhaust(p, "fan/two", dead_id)
    assert report["attempted"] == 1 and report["delivered"] == 0
    message = report["errors"][0]["message"]
    assert isinstance(message, str) and message

    with pytest.raises(ChannelError) as info:
        p.publish("fan/two", BIG)
    text = str(info.value)
    assert text.startswith(f"channel: connection error: all 1 peers failed (first: {dead_id:#x}: ")
    assert text.endswith(")")
    assert p.publish("fan/two", BIG, on_failure="fail_fast") == \
        {"attempted": 1, "delivered": 0, "errors": [{"node_id": dead_id, "message": message}]}
    assert p.publish("fan/two", BIG, on_failure="collect") == \
        {"attempted": 1, "delivered": 0, "errors": [{"node_id": dead_id, "message": message}]}


def test_three_nodes_policy_shapes_with_one_failed_subscriber():
    p, live = pair()
    dead = node()
    try:
        connect_pair(p, dead)
        dead.start()
        p.register_channel("fan/three")
        live.subscribe_channel(p.node_id, "fan/three")
        dead.subscribe_channel(p.node_id, "fan/three")
        assert p.publish("fan/three", b"both", on_failure="collect") == \
            {"attempted": 2, "delivered": 2, "errors": []}
        assert received(live, 1) == ["both"]
        dead_id = dead.node_id
        dead.shutdown()
        report = exhaust(p, "fan/three", dead_id, live=[live])
        assert report["attempted"] == 2 and report["delivered"] == 1

        credit_back(p, "fan/three", [live])
        best = p.publish("fan/three", BIG)  # one delivery: a report, not an exception
        received(live, 1)
        assert best["attempted"] == 2 and best["delivered"] == 1
        assert [e["node_id"] for e in best["errors"]] == [dead_id]

        credit_back(p, "fan/three", [live])
        fast = p.publish("fan/three", BIG, on_failure="fail_fast")
        assert fast["attempted"] == 2 and [e["node_id"] for e in fast["errors"]] == [dead_id]
        assert fast["delivered"] in (0, 1)  # the live subscriber is tried only when it comes first
        if fast["delivered"]:
            received(live, 1)
    finally:
        shut(p, live, dead)


def test_publish_releases_the_interpreter_lock(two):
    p, s = two
    p.register_channel("busy/lane")
    s.subscribe_channel(p.node_id, "busy/lane")
    assert not releases_lock(p.peer_count)  # the probe's control: a member that keeps the lock
    # Each publish lets the lock go only for a round trip on loopback, and a loaded machine may not run the
    # waiting thread inside that window for a while: keep publishing until it has run (at once when the
    # lock is released), with a bound well inside the 30 s switch interval, so a publish that kept the
    # lock still fails.
    assert releases_lock(lambda: p.publish("busy/lane", b"tick"), patience=20.0)
    received(s, 1)
