"""QelZere capability announcements and queries, the tool list and the tool watch: what one node finds
about itself, what it learns from a connected peer, the error tables of the four dictionaries, and the
live tool watch read through asyncio."""

import asyncio
import json
import math

import pytest

from zere_support import eventually, node, pair, releases_lock

SHUT = "ZereNode has been shut down"


@pytest.fixture
def solo():
    n = node()
    yield n
    n.shutdown()


def notes(excinfo):
    return getattr(excinfo.value, "__notes__", [])


# ---- one node ------------------------------------------------------------------------------------


def test_announced_node_finds_itself(solo):
    assert solo.find_nodes({}) == []  # nothing announced, nothing indexed
    solo.announce_capabilities({
        "hardware": {"cpu_cores": 8, "memory_gb": 32, "gpu": {"vendor": "NVIDIA", "vram_gb": 24}},
        "models": [{"model_id": "llama-3-8b", "context_length": 8192, "modalities": ["Image"]}],
        "tools": [{"tool_id": "grep"}],
        "tags": ["team:blue", "", "team:blue"],
    })
    me = [solo.node_id]
    cases = [
        ({}, me),
        ({"require_models": ["llama-3-8b"]}, me),
        ({"require_models": ["mistral"]}, []),
        ({"require_tools": ("grep",)}, me),
        ({"require_tags": ["team:blue"]}, me),
        ({"require_tags": ["team:red"]}, []),
        ({"require_gpu": True, "gpu_vendor": "nvidia"}, me),
        ({"gpu_vendor": "amd"}, []),
        ({"gpu_vendor": "nvidia corp"}, []),  # an unrecognised vendor is a constraint on "unknown"
        ({"min_vram_gb": 24, "min_memory_gb": 32}, me),
        ({"min_vram_gb": 25}, []),
        ({"min_memory_gb": 33}, []),
        ({"require_gpu": False, "min_memory_gb": None}, me),
    ]
    for flt, expected in cases:
        assert solo.find_nodes(flt) == expected, flt
        assert solo.find_nodes_scoped(flt, {}) == expected, flt
    assert solo.find_best_node({}) == solo.node_id
    assert solo.find_best_node({"filter": {"require_models": ["mistral"]}}) is None


def test_subnet_local_node_shows_only_under_same_subnet(solo):
    solo.announce_capabilities({"tags": ["scope:subnet-local"]})
    assert solo.find_nodes({}) == [solo.node_id]
    assert solo.find_nodes_scoped({}, {}) == []
    assert solo.find_nodes_scoped({}, {"kind": None}) == []
    assert solo.find_nodes_scoped({}, {"kind": "same_subnet"}) == [solo.node_id]
    assert solo.find_nodes_scoped({}, {"kind": "sameSubnet"}) == [solo.node_id]
    assert solo.find_best_node_scoped({}, {"kind": "any"}) is None
    assert solo.find_best_node_scoped({}, {"kind": "same_subnet"}) == solo.node_id


def test_announcement_replaces_the_previous_one(solo):
    solo.announce_capabilities({"models": [{"model_id": "a"}]})
    solo.announce_capabilities({"models": [{"model_id": "b"}]})
    assert solo.find_nodes({"require_models": ["a"]}) == []
    assert solo.find_nodes({"require_models": ["b"]}) == [solo.node_id]


# ---- two nodes -----------------------------------------------------------------------------------


def test_queries_over_a_peer_announcement():
    a, b = pair()
    try:
        # A is large and carries a region tag; B is small and untagged.
        a.announce_capabilities({"hardware": {"memory_gb": 64}, "tags": ["scope:region:eu"]})
        b.announce_capabilities({"hardware": {"memory_gb": 8}})
        both = sorted([a.node_id, b.node_id])
        # Each node knows the other from its first greeting, before the announcement above reaches it:
        # wait for the announced memory of both, not for their ids.
        eventually(lambda: a.find_nodes({"min_memory_gb": 8}) == both and b.find_nodes({"min_memory_gb": 8}) == both)
        low = both[0]

        # No weights: every match scores the same and the lowest id wins.
        assert a.find_best_node({}) == low
        assert a.find_best_node({"prefer_more_memory": -3.0}) == low  # clamped to 0.0
        assert a.find_best_node({"prefer_more_memory": 1.0}) == a.node_id
        assert a.find_best_node({"prefer_more_memory": 7.5}) == a.node_id  # clamped to 1.0
        assert a.find_best_node({"prefer_more_memory": True}) == a.node_id
        assert a.find_best_node({"filter": {"min_memory_gb": 9}}) == a.node_id
        assert a.find_best_node({"filter": {"min_memory_gb": 65}}) is None

        scoped = [
            ({}, both),
            ({"kind": "any", "tenant": ""}, both),  # "any" reads no other key
            ({"kind": "region", "region": "eu"}, both),  # B has no scope tag at all
            ({"kind": "region", "region": "us"}, [b.node_id]),
            ({"kind": "regions", "regions": ["", "us", "eu"]}, both),
            ({"kind": "tenant", "tenant": "acme"}, [b.node_id]),  # a region tag fails every tenant
            ({"kind": "tenants", "tenants": ("acme",)}, [b.node_id]),
            ({"kind": "global_only"}, [b.node_id]),
            ({"kind": "globalOnly"}, [b.node_id]),
            ({"kind": "same_subnet"}, [a.node_id]),  # no subnet policy: only this node
        ]
        for scope, expected in scoped:
            assert a.find_nodes_scoped({}, scope) == expected, scope
        # The scope narrows the candidates before scoring: A would win but is outside.
        assert a.find_best_node_scoped({"prefer_more_memory": 1.0}, {"kind": "tenant", "tenant": "acme"}) == b.node_id
        assert a.find_best_node_scoped({}, {"kind": "region", "region": "eu"}) == low
        assert b.find_nodes_scoped({"min_memory_gb": 10}, {"kind": "region", "region": "eu"}) == [a.node_id]
    finally:
        a.shutdown()
        b.shutdown()


# ---- error tables --------------------------------------------------------------------------------

UNKNOWN_KIND = "unknown scope filter kind {}; expected one of: any, global_only, same_subnet, tenant, tenants, region, regions"


def needs(kind):
    return (f"scope filter {{'kind': '{kind}'}} requires a non-empty '{kind}'; refusing to widen the query to the "
            "whole mesh")


SCOPE_ERRORS = [
    ({"kind": "Tenant", "tenant": "x"}, ValueError, UNKNOWN_KIND.format('"Tenant"')),
    ({"kind": "global"}, ValueError, UNKNOWN_KIND.format('"global"')),
    ({"kind": 'a"b\\c\n'}, ValueError, UNKNOWN_KIND.format('"a\\"b\\\\c\\n"')),
    ({"kind": "tenant"}, ValueError, needs("tenant")),
    ({"kind": "tenant", "tenant": None}, ValueError, needs("tenant")),
    ({"kind": "tenant", "tenant": ""}, ValueError, needs("tenant")),
    ({"kind": "tenants", "tenants": ["", ""]}, ValueError, needs("tenants")),
    ({"kind": "tenants", "tenants": []}, ValueError, needs("tenants")),
    ({"kind": "region", "region": ""}, ValueError, needs("region")),
    ({"kind": "regions"}, ValueError, needs("regions")),
    ({"kind": "regions", "regions": "eu"}, TypeError, "Can't extract `str` to `Vec`"),
    ({"kind": 3}, TypeError, None),
]


@pytest.mark.parametrize("scope,exc,message", SCOPE_ERRORS)
def test_scope_dict_errors(solo, scope, exc, message):
    for call in (lambda: solo.find_nodes_scoped({}, scope), lambda: solo.find_best_node_scoped({}, scope)):
        with pytest.raises(exc) as e:
            call()
        if message is not None:
            assert str(e.value) == message
        assert notes(e) == []  # reader errors are raised unchanged, without an argument note


def weight_nan(key, shown):
    return (f'capability requirement weight "{key}" must be finite, got {shown}; finite values outside [0.0, 1.0] '
            "are clamped, but nan and inf have no meaningful clamp")


REQUIREMENT_ERRORS = [
    ({"prefer_more_memory": "0.5"}, TypeError, 'capability requirement weight "prefer_more_memory" must be a number'),
    ({"prefer_loaded_models": [1]}, TypeError, 'capability requirement weight "prefer_loaded_models" must be a number'),
    ({"prefer_more_vram": math.nan}, ValueError, weight_nan("prefer_more_vram", "NaN")),
    ({"prefer_faster_inference": math.inf}, ValueError, weight_nan("prefer_faster_inference", "inf")),
    ({"prefer_more_memory": -math.inf}, ValueError, weight_nan("prefer_more_memory", "-inf")),
    # The weights are read in their fixed order: the first bad one is reported.
    ({"prefer_loaded_models": "x", "prefer_more_vram": math.nan}, ValueError, weight_nan("prefer_more_vram", "NaN")),
    ({"filter": []}, TypeError, 'field "filter" must be a dict'),
    ({"filter": {"require_modalities": ["Smell"]}}, ValueError,
     "Invalid modality: smell. Use one of: text, image, audio, video, code, embedding, tool-use"),
    ({"filter": {"require_tags": "gpu"}}, TypeError, "Can't extract `str` to `Vec`"),
    ({"filter": {"min_memory_gb": 4294967296}}, OverflowError, "out of range integral type conversion attempted"),
    ({"filter": {"min_vram_gb": -1}}, OverflowError, None),
    ({"filter": {"min_context_length": 1.5}}, TypeError, None),
    ({"filter": {"gpu_vendor": 1}}, TypeError, None),
]


@pytest.mark.parametrize("requirement,exc,message", REQUIREMENT_ERRORS)
def test_requirement_dict_errors(solo, requirement, exc, message):
    for call in (lambda: solo.find_best_node(requirement), lambda: solo.find_best_node_scoped(requirement, {})):
        with pytest.raises(exc) as e:
            call()
        if message is not None:
            assert str(e.value) == message


def test_accepted_weights_and_modalities(solo):
    solo.announce_capabilities({"models": [{"model_id": "m", "modalities": ["IMAGE", "tool_use"]}]})
    me = solo.node_id
    for w in (0, 0.0, -0.2, 1.5, 1e300, True, None):
        assert solo.find_best_node({"prefer_more_vram": w, "prefer_faster_inference": w}) == me
    for names in (["image"], ["tool-use", "TOOLUSE"], ["image", "image"]):
        assert solo.find_nodes({"require_modalities": names}) == [me], names
    assert solo.find_nodes({"require_modalities": ["audio"]}) == []
    assert solo.find_nodes({"require_modalities": ["text"]}) == []  # only the listed modalities


CAPS_ERRORS = [
    ({"hardware": "big"}, TypeError, 'field "hardware" must be a dict'),
    ({"hardware": {"gpu": "rtx"}}, TypeError, 'field "gpu" must be a dict'),
    ({"hardware": {"additional_gpus": ({},)}}, TypeError, 'field "additional_gpus" must be a list'),
    ({"hardware": {"additional_gpus": ["rtx"]}}, TypeError, "additional_gpus items must be dicts"),
    ({"hardware": {"accelerators": [1]}}, TypeError, "accelerators items must be dicts"),
    ({"hardware": {"memory_gb": -1}}, OverflowError, None),
    ({"software": {"runtimes": [{"python": "3"}]}}, TypeError, None),
    ({"software": {"runtimes": ["python"]}}, TypeError, "Can't extract `str` to `Vec`"),
    ({"models": [{"model_id": "m", "modalities": ["Smell"]}]}, ValueError,
     "Invalid modality: smell. Use one of: text, image, audio, video, code, embedding, tool-use"),
    ({"models": {"model_id": "m"}}, TypeError, 'field "models" must be a list'),
    ({"models": ["m"]}, TypeError, "models items must be dicts"),
    ({"models": [{"parameters_b_x10": 7.0}]}, TypeError, None),
    ({"tools": [{"tool_id": "t", "input_schema": {"type": "object"}}]}, TypeError, None),
    ({"tools": ["t"]}, TypeError, "tools items must be dicts"),
    ({"tags": "a,b"}, TypeError, "Can't extract `str` to `Vec`"),
    ({"limits": {"rate_limit_rpm": 4294967296}}, OverflowError, "out of range integral type conversion attempted"),
    ({"limits": {"max_batch_size": 1.5}}, TypeError, None),
]


@pytest.mark.parametrize("caps,exc,message", CAPS_ERRORS)
def test_capability_dict_errors_announce_nothing(solo, caps, exc, message):
    with pytest.raises(exc) as e:
        solo.announce_capabilities(caps)
    if message is not None:
        assert str(e.value) == message
    assert solo.find_nodes({}) == []


def test_capability_dict_edge_values_are_accepted(solo):
    solo.announce_capabilities({
        "hardware": {"cpu_cores": 70000, "cpu_threads": 16, "storage_gb": 2**63,
                     "gpu": {"vendor": " nvidia", "compute_units": 10**6}},
        "software": {"runtimes": [["python"], ["python", "3.11", "extra"]], "cuda_version": None},
        "limits": {"max_concurrent_requests": True},
        "metadata": {"ignored": 1},
        "unknown_section": object(),
    })
    assert solo.find_nodes({}) == [solo.node_id]
    assert solo.find_nodes({"gpu_vendor": "nvidia"}) == []  # a leading blank makes the vendor unknown
    # An unrecognised vendor in a filter is a constraint on "unknown", not the absence of one.
    assert solo.find_nodes({"gpu_vendor": "something else"}) == []
    assert solo.find_nodes({"require_gpu": True}) == [solo.node_id]


NOT_DICTS = [["x"], ("x",), "x", None, 3]


@pytest.mark.parametrize("bad", NOT_DICTS, ids=repr)
def test_dict_arguments_are_type_checked(solo, bad):
    calls = [
        ("caps", lambda: solo.announce_capabilities(bad)),
        ("filter", lambda: solo.find_nodes(bad)),
        ("filter", lambda: solo.find_nodes_scoped(bad, {})),
        ("scope", lambda: solo.find_nodes_scoped({}, bad)),
        ("requirement", lambda: solo.find_best_node(bad)),
        ("requirement", lambda: solo.find_best_node_scoped(bad, {})),
        ("scope", lambda: solo.find_best_node_scoped({}, bad)),
    ]
    for name, call in calls:
        with pytest.raises(TypeError) as e:
            call()
        assert f"while processing '{name}'" in notes(e), name


def test_keyword_arguments_and_signatures(solo):
    solo.announce_capabilities(caps={})
    assert solo.find_nodes(filter={}) == [solo.node_id]
    assert solo.find_nodes_scoped(scope={}, filter={}) == [solo.node_id]
    assert solo.find_best_node(requirement={}) == solo.node_id
    assert solo.find_best_node_scoped(requirement={}, scope={}) == solo.node_id
    with pytest.raises(TypeError):
        solo.find_nodes()
    with pytest.raises(TypeError):
        solo.find_nodes({}, filters={})
    assert type(solo).find_nodes.__text_signature__ == "(self, /, filter)"
    assert type(solo).watch_tools.__text_signature__ == "(self, /, interval_ms=None)"
    assert type(solo).find_best_node_scoped.__text_signature__ == "(self, /, requirement, scope)"


def test_members_after_shutdown():
    n = node()
    n.shutdown()
    calls = [
        lambda: n.announce_capabilities({}),
        lambda: n.announce_capabilities({"hardware": "bad"}),  # a well-typed dict: the shut-down comes first
        lambda: n.find_nodes({}),
        lambda: n.find_nodes({"require_tags": "bad"}),
        lambda: n.find_nodes_scoped({}, {"kind": "nope"}),
        lambda: n.find_best_node({"prefer_more_memory": "bad"}),
        lambda: n.find_best_node_scoped({}, {}),
        lambda: n.list_tools(),
        lambda: n.watch_tools(),
        lambda: n.watch_tools(5),
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match=f"^{SHUT}$"):
            call()
    # A wrongly typed argument is reported even on a shut-down mesh.
    for call in (lambda: n.announce_capabilities([]), lambda: n.find_nodes(None),
                 lambda: n.find_best_node_scoped({}, []), lambda: n.watch_tools(-1)):
        with pytest.raises((TypeError, OverflowError)):
            call()


# ---- tools ---------------------------------------------------------------------------------------

ROW_KEYS = ["tool_id", "name", "version", "description", "input_schema", "output_schema", "requires",
            "estimated_time_ms", "stateless", "streaming", "tags", "node_count"]


def test_list_tools_is_compact_json_in_key_order():
    a, b = pair()
    try:
        assert a.list_tools() == "[]"
        a.announce_capabilities({"tools": [
            {"tool_id": "zip", "name": "Zip", "version": "2.0", "input_schema": '{"type":"object"}',
             "requires": ["fs"], "estimated_time_ms": 150, "stateless": False},
            {"tool_id": "grep"},
        ]})
        b.announce_capabilities({"tools": [{"tool_id": "grep"}]})
        text = eventually(lambda: (t := a.list_tools()) and '"node_count":2' in t and t)
        assert " " not in text and "\n" not in text
        rows = json.loads(text)
        assert [(r["tool_id"], r["version"], r["node_count"]) for r in rows] == [("grep", "1.0.0", 2), ("zip", "2.0", 1)]
        for r in rows:
            assert list(r) == ROW_KEYS  # written in this order; no pricing_terms key without terms
        grep, zipper = rows
        assert grep["stateless"] is True and grep["input_schema"] is None and grep["requires"] == []
        assert zipper["input_schema"] == '{"type":"object"}'
        assert zipper["requires"] == ["fs"] and zipper["estimated_time_ms"] == 150 and zipper["stateless"] is False
        assert zipper["name"] == "Zip"
    finally:
        a.shutdown()
        b.shutdown()


async def next_change(it, timeout=10):
    return await asyncio.wait_for(it.__anext__(), timeout)


def test_watch_tools_yields_changes_after_its_baseline(solo):
    solo.announce_capabilities({"tools": [{"tool_id": "old"}]})

    async def main():
        it = solo.watch_tools()
        assert type(it).__name__ == "AsyncToolWatchIter"
        assert it.__aiter__() is it
        solo.announce_capabilities({"tools": [{"tool_id": "old"}, {"tool_id": "new", "version": "3"}]})
        text = await next_change(it)
        change = json.loads(text)
        # The tool that was there before the watch began is not reported.
        assert change["type"] == "added" and change["descriptor"]["tool_id"] == "new"
        assert list(change) == sorted(change) and list(change["descriptor"]) == sorted(change["descriptor"])
        assert "prev_node_count" not in change
        solo.announce_capabilities({"tools": [{"tool_id": "new", "version": "3"}]})
        change = json.loads(await next_change(it))
        assert change["type"] == "removed" and change["descriptor"]["tool_id"] == "old"
        assert await it.aclose() == ()
        with pytest.raises(StopAsyncIteration):
            await next_change(it)
        it.close()  # idempotent

    asyncio.run(main())


def test_watch_tools_async_for_and_close(solo):
    async def main():
        it = solo.watch_tools(interval_ms=50)
        seen = []
        solo.announce_capabilities({"tools": [{"tool_id": "a"}, {"tool_id": "b"}]})
        async for text in it:
            seen.append(json.loads(text)["descriptor"]["tool_id"])
            if len(seen) == 2:
                it.close()
        assert sorted(seen) == ["a", "b"]

    asyncio.run(main())


def test_cancelled_pull_closes_the_watch(solo):
    async def main():
        it = solo.watch_tools(0)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(it.__anext__(), 0.2)  # nothing changes: the pull is cancelled
        solo.announce_capabilities({"tools": [{"tool_id": "late"}]})
        with pytest.raises(StopAsyncIteration):
            await next_change(it)

    asyncio.run(main())


def test_close_before_first_pull_and_unawaited_aclose(solo):
    async def main():
        first = solo.watch_tools()
        first.close()
        with pytest.raises(StopAsyncIteration):
            await next_change(first)
        second = solo.watch_tools()
        second.aclose()  # never awaited: the close happens at the call
        with pytest.raises(StopAsyncIteration):
            await next_change(second)

    asyncio.run(main())


@pytest.mark.parametrize("bad,exc", [(-1, OverflowError), (2**64, OverflowError), ("5", TypeError), (1.5, TypeError)])
def test_watch_tools_interval_errors(solo, bad, exc):
    with pytest.raises(exc) as e:
        solo.watch_tools(bad)
    assert "while processing 'interval_ms'" in notes(e)


def test_watch_reports_a_peer_publishing_the_same_tool():
    a, b = pair()
    try:
        async def main():
            it = a.watch_tools()
            a.announce_capabilities({"tools": [{"tool_id": "shared"}]})
            added = json.loads(await next_change(it))
            assert added["type"] == "added" and added["descriptor"]["node_count"] == 1
            b.announce_capabilities({"tools": [{"tool_id": "shared"}]})
            text = await next_change(it)
            assert text.index('"descriptor"') < text.index('"prev_node_count"') < text.index('"type"')
            changed = json.loads(text)
            assert changed["type"] == "node_count_changed"
            assert changed["prev_node_count"] == 1 and changed["descriptor"]["node_count"] == 2
            await it.aclose()

        asyncio.run(main())
    finally:
        a.shutdown()
        b.shutdown()


def test_announce_releases_the_interpreter_lock():
    a, b = pair()
    try:
        # Another thread runs only while a call has the lock released (the probe sets a long switch
        # interval); a thread that advances during ten short calls depended on the scheduler.
        assert releases_lock(lambda: a.announce_capabilities({"tags": ["x:y"]}), 50, patience=2.0)
    finally:
        a.shutdown()
        b.shutdown()
