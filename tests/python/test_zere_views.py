"""Views over the local capability fold (capability_aggregate, capability_capacity_ranking) on
entries staged with synthetic announcements."""

import json

import pytest

from zere_support import node


def j(**kw):
    return json.dumps(kw)


STATE, COUNT = j(kind="state"), j(kind="count")


@pytest.fixture
def mesh():
    n = node()
    yield n
    n.shutdown()


@pytest.fixture
def staged(mesh):
    peers = {
        31: ["hardware.mem=+7", "hardware.mem=12", "hardware.mem=x1", "hardware.gpu=a", "scope:region:eu"],
        32: ["hardware.mem=5", "hardware.gpu=a", "hardware.gpu=b", "scope:region:eu"],
        33: ["hardware.gpu=b", "software.os=linux"],
        34: ["software.os=linux"],
        35: ["software.os=bsd", "scope:region:us"],
    }
    for node_id, tags in peers.items():
        mesh._test_inject_synthetic_peer_with_tags(node_id, tags)
    return mesh


def rows(view):
    return {r["bucket"]: r["value"] for r in view}


def test_empty_fold(mesh):
    assert mesh.capability_aggregate(None, STATE, COUNT) == []
    assert mesh.capability_capacity_ranking(j(group_by={"kind": "state"}, limit=0)) == []


def test_aggregations(staged):
    agg = staged.capability_aggregate
    assert agg(None, STATE, COUNT) == [{"bucket": "idle", "value": 5}]
    assert list(agg(None, STATE, COUNT)[0]) == ["bucket", "value"]
    assert agg(None, j(kind="publisher"), COUNT)[0] == {"bucket": "0x1f", "value": 1}
    assert rows(agg(None, j(kind="region"), COUNT)) == {"(none)": 2, "eu": 2, "us": 1}
    by_region = j(kind="region")
    for kind, want in (("min_numeric_tag", 5), ("max_numeric_tag", 12), ("sum_numeric_tag", 24)):
        assert rows(agg(None, by_region, j(kind=kind, axis_key="hardware.mem")))["eu"] == want
    for bad_key in ("hardwaremem", "nosuchaxis.mem"):
        assert set(rows(agg(None, by_region, j(kind="sum_numeric_tag", axis_key=bad_key))).values()) == {0}
    assert rows(agg(None, by_region, j(kind="distinct_values", axis="hardware", key="gpu"))) == {
        "(none)": 1, "eu": 2, "us": 0}
    # Only the matched entries, one bucket per distinct value of the grouping tag.
    linux = j(kind="exact", value="software.os=linux")
    assert rows(agg(linux, j(kind="tag_value", axis="software", key="os"), j(kind="distinct_publishers"))) == {
        "linux": 2}
    assert rows(agg(j(kind="prefix", value="hardware."), j(kind="tag_value", axis="hardware", key="gpu"), COUNT)) == {
        "a": 2, "b": 2}
    assert rows(agg(None, j(kind="tag_stem", prefix="hardware"), COUNT)) == {"gpu": 3, "mem": 2}


def test_capacity_ranking(staged):
    rank = staged.capability_capacity_ranking
    gpu = {"kind": "tag_value", "axis": "software", "key": "os"}
    everything = rank(j(group_by={"kind": "region"}, limit=0))
    assert [r["bucket"] for r in everything] == ["(none)", "eu", "us"]  # 2, 2, 1; ties by key
    assert list(everything[0]) == ["bucket", "idle", "busy", "reserved", "available", "summed_capacity"]
    assert everything[0]["available"] == everything[0]["idle"] == 2 and everything[0]["summed_capacity"] is None
    assert [r["bucket"] for r in rank(j(group_by={"kind": "region"}, limit=1))] == ["(none)"]
    summed = rank(j(group_by={"kind": "region"}, limit=0, sum_axis_key="hardware.mem"))
    assert {r["bucket"]: r["summed_capacity"] for r in summed} == {"(none)": 0, "eu": 24, "us": 0}
    # An RTT bound: no data at all counts nothing; the bound itself passes.
    bounded = j(group_by=gpu, limit=0, max_rtt_ms=50)
    assert rank(bounded) == [] and rank(bounded, {}) == [] and rank(bounded, None) == []
    assert rank(bounded, {33: 50, 34: 51}) == [
        {"bucket": "linux", "idle": 1, "busy": 0, "reserved": 0, "available": 1, "summed_capacity": None}]
    # The array form holds all five fields.
    assert rank(json.dumps([None, {"kind": "region"}, None, None, 0])) == everything
    with pytest.raises(OverflowError):
        rank(bounded, {33: 2**32})
    with pytest.raises(TypeError):
        rank(bounded, [(33, 1)])


JSON_ERRORS = [
    ("{", STATE, COUNT, "matcher JSON: "),
    (None, '{"kind": "nope"}', COUNT, "group_by JSON: "),
    (None, STATE, '{"kind": "sum_numeric_tag"}', "aggregation JSON: "),
]


@pytest.mark.parametrize("matcher,group,agg,prefix", JSON_ERRORS)
def test_json_errors_name_their_document(mesh, matcher, group, agg, prefix):
    with pytest.raises(ValueError) as e:
        mesh.capability_aggregate(matcher, group, agg)
    assert str(e.value).startswith(prefix)


def test_capacity_query_errors_and_regex(staged):
    for text in (json.dumps([None, {"kind": "region"}, None, None]), j(group_by={"kind": "region"})):
        with pytest.raises(ValueError, match="^CapacityQuery JSON: "):
            staged.capability_capacity_ranking(text)
    regex = j(kind="regex", pattern="^gpu")
    with pytest.raises(ValueError, match='pattern: "\\^gpu".*Exact / Prefix / Axis / AxisKey / VersionRange'):
        staged.capability_aggregate(regex, STATE, COUNT)
    with pytest.raises(ValueError, match="\\^gpu"):
        staged.capability_capacity_ranking(j(matcher=json.loads(regex), group_by={"kind": "state"}, limit=0))
    with pytest.raises(TypeError):
        staged.capability_aggregate(5, STATE, COUNT)


def test_shut_down_node_is_reported_before_the_json(mesh):
    mesh.shutdown()
    with pytest.raises(RuntimeError, match="^ZereNode has been shut down$"):
        mesh.capability_aggregate("{", "{", "{")
    with pytest.raises(RuntimeError, match="^ZereNode has been shut down$"):
        mesh.capability_capacity_ranking("{")
    with pytest.raises(RuntimeError, match="^ZereNode has been shut down$"):
        mesh._test_inject_synthetic_peer(7)


def test_synthetic_peers_are_found(mesh):
    mesh._test_inject_synthetic_peer(7)
    assert 7 in mesh.find_nodes_scoped({}, {})
    mesh._test_inject_synthetic_peer_with_tags(8, ["a.b=1", "a.b=1", "", "c"])
    assert mesh.capability_aggregate(j(kind="exact", value="a.b=1"), j(kind="publisher"), COUNT) == [
        {"bucket": "0x8", "value": 1}]
    assert mesh.capability_aggregate(None, j(kind="tag_stem", prefix="a"), COUNT) == [{"bucket": "b", "value": 1}]
    with pytest.raises(TypeError):
        mesh._test_inject_synthetic_peer_with_tags(9, "a.b=1")
    with pytest.raises(OverflowError):
        mesh._test_inject_synthetic_peer(-1)


# ---- placement filters and the rendezvous locator ------------------------------------------------------

def test_placement_filter_registry_is_process_wide(mesh):
    other = node()
    try:
        name = "filter-under-test"
        assert mesh.register_placement_filter(name, lambda c: True) is True
        assert mesh.register_placement_filter(id=name, predicate=lambda c: False) is False
        assert mesh.has_placement_filter(name) and other.has_placement_filter(name)
        assert other.unregister_placement_filter(name) is True
        assert mesh.unregister_placement_filter(name) is False and not mesh.has_placement_filter(name)
        assert mesh.register_placement_filter("", lambda c: True) and mesh.has_placement_filter("")
        assert mesh.unregister_placement_filter("")
        with pytest.raises(TypeError, match="^predicate must be callable as predicate\\(candidate: dict\\) -> bool$"):
            mesh.register_placement_filter("x", 5)
        assert not mesh.has_placement_filter("x")
        other.shutdown()
        with pytest.raises(TypeError, match="^predicate must be callable"):
            other.register_placement_filter("y", None)  # callability is checked before the node
        with pytest.raises(RuntimeError, match="^ZereNode has been shut down$"):
            other.register_placement_filter("y", lambda c: True)
        mesh.register_placement_filter("z", lambda c: True)
        assert other.has_placement_filter("z") and other.unregister_placement_filter("z")
    finally:
        other.shutdown()


def test_rendezvous_string(mesh):
    addr, key, node_id = mesh.rendezvous_string().split("|")
    assert addr == mesh.local_addr and key == mesh.public_key and int(node_id) == mesh.node_id
    assert len(key) == 64 and key == key.lower() and node_id == str(mesh.node_id)
    mesh.shutdown()
    with pytest.raises(RuntimeError, match="^ZereNode has been shut down$"):
        mesh.rendezvous_string()
