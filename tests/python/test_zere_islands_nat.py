"""QelZere islands (publish, match, reserve, release, claim) and NAT traversal state (classification,
reflexive address and its override, probes, counters)."""

import time

import pytest

from zere_support import eventually, node, pair, releases_lock

SHUT = "ZereNode has been shut down"


def later_us(seconds=600):
    return int(time.time() * 1_000_000) + seconds * 1_000_000


def notes(excinfo):
    return getattr(excinfo.value, "__notes__", [])


def host_islands(n, peers=0):
    """Makes n an island host (indexed in its own capability index) with islands 9, 3 and 7 at loads
    0.2, 0.5 and 0.5; island 7 alone carries "model:7". Each record reaches `peers` peers."""
    n.announce_capabilities({"tags": ["rack:a"]})
    assert n.publish_island_topology(9, [1, 2], ["model:base"], 0.2, 100) == peers
    assert n.publish_island_topology(3, [3, 4], ["model:base"], 0.5, 100) == peers
    assert n.publish_island_topology(7, [5, 6], ["model:base", "model:7"], 0.5, 100) == peers


@pytest.fixture
def host():
    n = node()
    host_islands(n)
    yield n
    n.shutdown()


@pytest.fixture
def solo():
    n = node()
    yield n
    n.shutdown()


# ---- matching and claiming -----------------------------------------------------------------------

SELECTIONS = [
    ({}, [9, 3, 7]),
    ({"selection": None}, [9, 3, 7]),
    ({"selection": "least_loaded"}, [9, 3, 7]),
    ({"selection": "pack"}, [3, 7, 9]),
    ({"selection": "lowest_id"}, [3, 7, 9]),
    ({"selection": "load_band"}, [3, 7, 9]),  # target 0.5
    ({"selection": "load_band", "load_band_target": 0.2}, [9, 3, 7]),
    ({"selection": "pack", "load_band_target": 0.2}, [3, 7, 9]),  # the target counts only for load_band
    ({"load_band_target": 0.2}, [9, 3, 7]),
    ({"selection": "least_loaded", "prefer_capability": "model:7"}, [7, 9, 3]),
    ({"selection": "pack", "prefer_capability": "model:7"}, [7, 3, 9]),
    ({"selection": "lowest_id", "prefer_capability": "model:none"}, [3, 7, 9]),
]


@pytest.mark.parametrize("kw,order", SELECTIONS)
def test_selection_orders_matches_and_claims_the_first(host, kw, order):
    assert host.match_islands([], **kw) == order
    assert host.claim_island([], later_us(), **kw) == order[0]
    assert host.release_island(order[0]) == "won"


FILTERS = [
    ({"tags_all": ["rack:a"]}, [9, 3, 7]),
    ({"tags_all": ["rack:b"]}, []),  # no host: nothing, not None
    ({"tags_any": ["rack:b", "rack:a"]}, [9, 3, 7]),
    ({"tag_groups_all": [["rack:b", "rack:a"]]}, [9, 3, 7]),
    ({"tag_groups_all": [["rack:b"]]}, []),
    ({"min_units": None}, [9, 3, 7]),
    ({"min_units": 0}, [9, 3, 7]),
    ({"min_units": 3}, []),
    ({"max_load": 0.3}, [9]),
    ({"max_load": 1}, [9, 3, 7]),  # an int converts to a float
    ({"max_p50_latency_us": 99}, []),
    ({"max_p50_latency_us": 100}, [9, 3, 7]),
    ({"require_all": ["model:base", "model:7"]}, [7]),
    ({"require_any": ["model:7", "model:x"]}, [7]),
    ({"require_any": []}, [9, 3, 7]),
]


@pytest.mark.parametrize("kw,expected", FILTERS)
def test_criteria_filter_islands(host, kw, expected):
    tags_all = kw.pop("tags_all", [])
    assert host.match_islands(tags_all, **kw) == expected
    assert host.match_islands(tags_all=tags_all, **kw) == expected
    claimed = host.claim_island(tags_all, later_us(), **kw)
    assert claimed == (expected[0] if expected else None)


def test_published_units_are_sorted_and_deduplicated(solo):
    solo.announce_capabilities({})
    assert solo.publish_island_topology(id=1, units=[3, 1, 3, 2], capabilities=(), load=0, p50_latency_us=5) == 0
    assert solo.match_islands([], min_units=3) == [1]
    assert solo.match_islands([], min_units=4) == []


def test_load_is_compared_as_a_32_bit_float(solo):
    solo.announce_capabilities({})
    solo.publish_island_topology(1, [1], [], 0.1, 1)

    class Load:
        def __float__(self):
            return 0.1

    solo.publish_island_topology(2, [1], [], Load(), 1)
    assert solo.match_islands([], max_load=0.1) == [1, 2]
    assert solo.match_islands([], max_load=0.09999) == []


def test_claim_without_islands_is_none(solo):
    solo.announce_capabilities({})
    assert solo.match_islands([]) == []
    assert solo.claim_island([], later_us()) is None


# ---- reservations --------------------------------------------------------------------------------


def test_reserve_and_release_outcomes(solo):
    assert solo.release_island(5) == "lost"  # never reserved: nothing signed or sent
    assert solo.reserve_island(5, later_us()) == "won"  # no topology record is needed
    assert solo.reserve_island(island=5, until_unix_us=later_us(900)) == "won"  # the holder renews
    assert solo.release_island(island=5) == "won"
    assert solo.release_island(5) == "lost"
    assert solo.reserve_island(2**64 - 1, 0) == "won"


def test_claim_moves_past_an_island_held_by_a_peer():
    a, b = pair()
    try:
        host_islands(a, peers=1)
        # A verifies B's signed records with the key of B's announcement: B announces first.
        b.announce_capabilities({})
        eventually(lambda: b.node_id in a.find_nodes({}), timeout=10)
        assert b.reserve_island(3, later_us()) == "won"
        # A's table holds B's reservation once this probe (an already expired attempt, which only a
        # table without a live holder accepts) is refused.
        eventually(lambda: a.reserve_island(3, 1) == "lost", timeout=10)
        assert a.match_islands([], selection="pack") == [3, 7, 9]  # reservations do not hide islands
        assert a.claim_island([], later_us(), selection="pack") == 7
        assert a.claim_island([], later_us(), selection="lowest_id") == 7  # A already holds 7: renewed
        # Islands published by A reach B with their host's announcement.
        eventually(lambda: b.match_islands([]) == [9, 3, 7], timeout=10)
        assert b.release_island(3) == "won"
    finally:
        a.shutdown()
        b.shutdown()


def test_publish_counts_the_peers_reached():
    a, b = pair()
    try:
        a.announce_capabilities({})
        assert a.publish_island_topology(11, [1], ["model:x"], 0.5, 10) == 1
        eventually(lambda: b.match_islands([], require_all=["model:x"]) == [11], timeout=10)
    finally:
        a.shutdown()
        b.shutdown()


def test_claim_releases_the_interpreter_lock(host):
    # Another thread runs only while a call has the lock released (the probe sets a long switch
    # interval), not whenever the scheduler happens to let it.
    assert releases_lock(lambda: (host.claim_island([], later_us()), host.release_island(9)), 50, patience=2.0)


# ---- argument errors -----------------------------------------------------------------------------


def unknown_policy(text):
    return f"unknown selection policy {text}"


SELECTION_WORDS = [
    ("Pack", '"Pack"'),
    ("least-loaded", '"least-loaded"'),
    ("LEAST_LOADED", '"LEAST_LOADED"'),
    ("", '""'),
    ("lowest_id ", '"lowest_id "'),
    ('say "hi"\\\n\t', '"say \\"hi\\"\\\\\\n\\t"'),
]


@pytest.mark.parametrize("word,shown", SELECTION_WORDS)
def test_selection_words(host, word, shown):
    with pytest.raises(ValueError) as e:
        host.match_islands([], selection=word)
    assert str(e.value) == unknown_policy(shown)
    with pytest.raises(ValueError) as e:
        host.claim_island([], later_us(), selection=word)
    assert str(e.value) == unknown_policy(shown)
    assert host.reserve_island(9, later_us()) == "won"  # the refused claim reserved nothing
    assert host.release_island(9) == "won"


CRITERIA_ERRORS = [
    ({"tags_all": "rack:a"}, TypeError, "tags_all", "Can't extract `str` to `Vec`"),
    ({"tags_all": None}, TypeError, "tags_all", None),
    ({"tags_any": None}, TypeError, "tags_any", None),
    ({"tags_any": "a"}, TypeError, "tags_any", "Can't extract `str` to `Vec`"),
    ({"tag_groups_all": None}, TypeError, "tag_groups_all", None),
    ({"tag_groups_all": ["ab"]}, TypeError, "tag_groups_all", "Can't extract `str` to `Vec`"),
    ({"tag_groups_all": "ab"}, TypeError, "tag_groups_all", "Can't extract `str` to `Vec`"),
    ({"region": 5}, TypeError, "region", None),
    ({"min_units": -1}, OverflowError, "min_units", None),
    ({"min_units": 2**64}, OverflowError, "min_units", None),
    ({"max_load": "0.5"}, TypeError, "max_load", None),
    ({"max_p50_latency_us": 2**32}, OverflowError, "max_p50_latency_us",
     "out of range integral type conversion attempted"),
    ({"require_all": None}, TypeError, "require_all", None),
    ({"require_any": [1]}, TypeError, "require_any", None),
    ({"selection": 1}, TypeError, "selection", None),
    ({"load_band_target": "x"}, TypeError, "load_band_target", None),
    ({"prefer_capability": b"m"}, TypeError, "prefer_capability", None),
]


@pytest.mark.parametrize("kw,exc,name,message", CRITERIA_ERRORS)
def test_criteria_argument_errors(host, kw, exc, name, message):
    kw = dict(kw)
    tags_all = kw.pop("tags_all", [])
    calls = [lambda: host.match_islands(tags_all, **kw), lambda: host.claim_island(tags_all, later_us(), **kw)]
    for call in calls:
        with pytest.raises(exc) as e:
            call()
        assert f"while processing '{name}'" in notes(e)
        if message is not None:
            assert str(e.value) == message


INT_ERRORS = [
    (lambda n: n.reserve_island(-1, 0), OverflowError, "island"),
    (lambda n: n.reserve_island(1.5, 0), TypeError, "island"),
    (lambda n: n.reserve_island(1, 2**64), OverflowError, "until_unix_us"),
    (lambda n: n.release_island("1"), TypeError, "island"),
    (lambda n: n.claim_island([], -1), OverflowError, "until_unix_us"),
    (lambda n: n.publish_island_topology(1, "12", [], 0.5, 1), TypeError, "units"),
    (lambda n: n.publish_island_topology(1, [2**32], [], 0.5, 1), OverflowError, "units"),
    (lambda n: n.publish_island_topology(1, [-1], [], 0.5, 1), OverflowError, "units"),
    (lambda n: n.publish_island_topology(-1, [], [], 0.5, 1), OverflowError, "id"),
    (lambda n: n.publish_island_topology(1, [], "model:x", 0.5, 1), TypeError, "capabilities"),
    (lambda n: n.publish_island_topology(1, [], [], "0.5", 1), TypeError, "load"),
    (lambda n: n.publish_island_topology(1, [], [], 0.5, 2**32), OverflowError, "p50_latency_us"),
    (lambda n: n.probe_reflex(-1), OverflowError, "peer_node_id"),
    (lambda n: n.peer_nat_type("x"), TypeError, "peer_node_id"),
    (lambda n: n.set_reflex_override(5), TypeError, "external"),
]


@pytest.mark.parametrize("call,exc,name", INT_ERRORS)
def test_argument_errors_reach_no_node(solo, call, exc, name):
    with pytest.raises(exc) as e:
        call(solo)
    assert f"while processing '{name}'" in notes(e)
    solo.announce_capabilities({})
    assert solo.match_islands([]) == []


def test_signatures(solo):
    cls = type(solo)
    assert cls.reserve_island.__text_signature__ == "(self, /, island, until_unix_us)"
    assert cls.publish_island_topology.__text_signature__ == "(self, /, id, units, capabilities, load, p50_latency_us)"
    criteria = ("tags_any=..., tag_groups_all=..., region=None, min_units=None, max_load=None, "
                "max_p50_latency_us=None, require_all=..., require_any=..., selection=None, load_band_target=None, "
                "prefer_capability=None)")
    assert cls.match_islands.__text_signature__ == "(self, /, tags_all, " + criteria
    assert cls.claim_island.__text_signature__ == "(self, /, tags_all, until_unix_us, " + criteria
    with pytest.raises(TypeError):
        solo.match_islands()
    with pytest.raises(TypeError):
        solo.claim_island([])
    with pytest.raises(TypeError):
        solo.match_islands([], selectoin="pack")


# ---- NAT state -----------------------------------------------------------------------------------

STATS_KEYS = ["punches_attempted", "punches_succeeded", "punches_failed", "relay_fallbacks", "punch_timeouts",
              "punch_rejections", "rendezvous_no_relay", "upgrades_attempted", "upgrades_succeeded",
              "upgrades_deferred_busy", "port_mapping_active", "port_mapping_external", "port_mapping_renewals"]


def test_fresh_node_nat_state(solo):
    assert solo.nat_type() == "unknown"
    assert solo.reflex_addr() is None
    assert solo.peer_nat_type(12345) == "unknown"
    assert solo.peer_nat_type(0) == "unknown"
    stats = solo.traversal_stats()
    assert list(stats) == STATS_KEYS
    for key in STATS_KEYS:
        if key == "port_mapping_active":
            assert stats[key] is False
        elif key == "port_mapping_external":
            assert stats[key] is None
        else:
            assert type(stats[key]) is int and stats[key] == 0, key
    assert solo.reclassify_nat() is None  # fewer than two peers: nothing changes
    assert solo.nat_type() == "unknown"


OVERRIDES = [
    ("203.0.113.5:4000", "203.0.113.5:4000"),
    ("[2001:db8::1]:9", "[2001:db8::1]:9"),
    ("[2001:0db8:0000:0000:0000:0000:0000:0001]:65535", "[2001:db8::1]:65535"),
]


@pytest.mark.parametrize("external,shown", OVERRIDES)
def test_reflex_override_set_and_cleared(solo, external, shown):
    solo.set_reflex_override(external)
    assert solo.nat_type() == "open"
    assert solo.reflex_addr() == shown
    solo.clear_reflex_override()
    assert solo.reflex_addr() is None
    assert solo.nat_type() == "unknown"
    solo.clear_reflex_override()  # twice: no error
    assert solo.reflex_addr() is None


@pytest.mark.parametrize("external", ["example.com:80", "1.2.3.4", "1.2.3.4:70000", "", "2001:db8::1:9",
                                      "1.2.3.4:80 "])
def test_bad_reflex_override_touches_nothing(solo, external):
    with pytest.raises(ValueError) as e:
        solo.set_reflex_override(external)
    assert str(e.value) == "invalid reflex override: invalid socket address syntax"
    assert solo.reflex_addr() is None and solo.nat_type() == "unknown"


def test_probe_reflex_through_a_peer():
    a, b = pair()
    try:
        assert a.probe_reflex(b.node_id) == a.local_addr
        assert b.probe_reflex(peer_node_id=a.node_id) == b.local_addr
        assert a.peer_nat_type(b.node_id) == "unknown"  # B announced no class
        with pytest.raises(RuntimeError) as e:
            a.probe_reflex(b.node_id ^ 1)
        assert str(e.value) == "traversal: peer-not-reachable"
        stats = a.traversal_stats()
        assert stats["punches_failed"] >= 0
    finally:
        a.shutdown()
        b.shutdown()


def test_members_after_shutdown():
    n = node()
    n.shutdown()
    calls = [
        lambda: n.publish_island_topology(1, [1], [], 0.5, 1),
        lambda: n.match_islands([]),
        lambda: n.match_islands([], selection="nope"),  # the liveness check comes before the word
        lambda: n.reserve_island(1, 2),
        lambda: n.release_island(1),
        lambda: n.claim_island([], 1),
        lambda: n.claim_island([], 1, selection="NOPE"),
        lambda: n.nat_type(),
        lambda: n.reflex_addr(),
        lambda: n.probe_reflex(1),
        lambda: n.peer_nat_type(1),
        lambda: n.reclassify_nat(),
        lambda: n.traversal_stats(),
        lambda: n.set_reflex_override("1.2.3.4:5"),
        lambda: n.set_reflex_override("not an address"),  # parsed only after the node check
        lambda: n.clear_reflex_override(),
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match=f"^{SHUT}$"):
            call()
    # Argument errors still come first.
    with pytest.raises(OverflowError):
        n.reserve_island(-1, 0)
    with pytest.raises(TypeError):
        n.match_islands([], tags_any=None)
