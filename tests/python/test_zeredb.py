"""ZereDB from Python: predicates and their reprs, query factories and the builder with their
refusals, the result decoders on crafted payloads, the chain reader, the runners with the result cache
(an append inside the TTL unseen, seen with bypass_cache), execution errors with `kind`, and the
awaitable twin sharing the cache."""

import asyncio
import json
import math
import time

import pytest
from zere_support import releases_lock

from qel._qel import (
    AsyncZereQueryRunner,
    CachePolicy,
    ExecuteOptions,
    InMemoryChainReader,
    LineageEntry,
    Predicate,
    QueryBuilder,
    ResultRow,
    ZereDbError,
    ZereQuery,
    ZereQueryRunner,
)

P = Predicate
Q = ZereQuery
NO_SOURCE = ": builder has no source \u2014 call .at(...), .between(...), or .latest(...) first"


def test_predicates():
    assert repr(P.numeric_at_least("cpu", 2)) == \
        'Predicate(NumericAtLeast { key: TagKey { axis: Dataforts, key: "cpu" }, threshold: 2.0 })'
    assert repr(P.and_([])) == "Predicate(And([]))"
    a = P.exists("a")
    assert repr(P.not_(a)) == 'Predicate(Not(Exists { key: TagKey { axis: Dataforts, key: "a" } }))'
    assert repr(a) == 'Predicate(Exists { key: TagKey { axis: Dataforts, key: "a" } })'  # still usable
    assert repr(P.or_((a, a))).startswith("Predicate(Or([Exists")
    assert "threshold: NaN" in repr(P.numeric_at_least("x", math.nan))
    assert "threshold: 1.0" in repr(P.numeric_at_least("x", True))
    assert "threshold: 1e16" in repr(P.numeric_at_most("x", 1e16))
    assert "threshold: 2.5e-5" in repr(P.numeric_at_most("x", 2.5e-5))
    assert repr(P.numeric_in_range(field="f", min=3, max=3)).endswith("min: 3.0, max: 3.0 })")
    for lo, hi, shown in ((4, 3, "min=4, max=3"), (math.nan, 1, "min=NaN, max=1"), (0, math.inf, "min=0, max=inf")):
        with pytest.raises(ZereDbError) as e:
            P.numeric_in_range("f", lo, hi)
        assert str(e.value) == f"numeric_in_range: requires finite min <= max (got {shown})"
        assert not hasattr(e.value, "kind")
    P.exists("")
    P.semver_at_least("v", "not a version")
    with pytest.raises(TypeError, match="^'int' object is not an instance of 'str'$"):
        P.equals("f", 5)
    with pytest.raises(TypeError):
        P.equals("f", True)
    with pytest.raises(TypeError):
        P.numeric_at_most("f", "5")
    for bad in ("ab", {a}, (x for x in [a])):
        with pytest.raises(TypeError):
            P.and_(bad)
    with pytest.raises(TypeError, match="^'int' object is not an instance of 'Predicate'$"):
        P.and_([a, 1])
    with pytest.raises(TypeError):
        Predicate()


def test_query_factories_and_refusals():
    assert repr(Q.at(255, 7)) == "ZereQuery.at(origin=0x00000000000000ff, seq=7)"
    assert repr(Q.lineage_emit(255, [], "back")) == "ZereQuery.lineage_emit(origin=0xff, direction=Back, entries=<0 entries>)"
    src = Q.between(1, 5, 6)
    assert repr(Q.sum(src, "a.b")) == 'ZereQuery.sum(field="a.b")'
    assert repr(Q.filter(src, P.exists("a"))) == "ZereQuery.filter(...)"
    assert repr(Q.percentile(src, "x", 1)) == 'ZereQuery.percentile(field="x", p=1)'
    assert repr(Q.join(src, src, "inner", "origin, seq", strategy="sort_merge")) == "ZereQuery.join(kind=Inner)"
    for group in (None, [], ["origin"], ["seq"], ["origin", "seq"]):
        Q.count(src, group)
    Q.percentile(src, "x", 0.0)
    Q.join(src, src, "full_outer", "", watermark_secs=-1)
    Q.join(src, src, "inner", "origin", None, math.nan)
    Q.lineage_emit(1, (LineageEntry(1, 0), LineageEntry(2, 1, 9)), "forward")
    refusals = [
        (lambda: Q.between(1, 5, 5), "between: start (5) must be < end (5)"),
        (lambda: Q.window(src, 0), "window: size must be >= 1"),
        (lambda: Q.percentile(src, "x", 1.5), "percentile: p must be in [0.0, 1.0], got 1.5"),
        (lambda: Q.percentile(src, "x", math.nan, ["bad", "x"]), "percentile: p must be in [0.0, 1.0], got NaN"),
        (lambda: Q.count(src, ["seq", "origin"]),
         "group_by shape [\"seq\", \"origin\"] not supported; use [], ['origin'], ['seq'], or ['origin', 'seq']"),
        (lambda: Q.count(src, ["region"]),
         "group_by field 'region' is not a row-intrinsic key; only 'origin' / 'seq' supported"),
        (lambda: Q.join(src, src, "LEFT_OUTER", "origin"),
         "join kind 'LEFT_OUTER' not recognised; expected one of: inner, left_outer, right_outer, full_outer"),
        (lambda: Q.join(src, src, "inner", "origin", "fast"),
         "join strategy 'fast' not recognised; expected one of: hash_broadcast, sort_merge"),
        (lambda: Q.lineage_emit(1, [], "Back"), "lineage direction 'Back' not recognised; expected 'back' or 'forward'"),
    ]
    for call, text in refusals:
        with pytest.raises(ZereDbError) as e:
            call()
        assert str(e.value) == text and e.value.args == (text,)
    for call, exc in ((lambda: Q.window(src, -1), OverflowError), (lambda: Q.at(-1, 0), OverflowError),
                      (lambda: Q.count(src, "origin"), TypeError), (lambda: Q.filter(src, 1), TypeError),
                      (lambda: Q.count(None), TypeError), (lambda: Q.join(src, src, "inner", "origin", None, None),
                                                           TypeError), (lambda: ZereQuery(), TypeError)):
        with pytest.raises(exc):
            call()
    with pytest.raises(TypeError, match="^'None' is not an instance of 'ZereQuery'$"):
        Q.count(None)


def test_builder():
    empty = Q.builder()
    assert isinstance(empty, QueryBuilder) and repr(empty) == "QueryBuilder(empty)"
    stem = empty.between(1, 0, 10)
    counted = stem.count()
    assert repr(counted) == "QueryBuilder(state=ZereQuery.count(...))"
    assert repr(stem) == "QueryBuilder(state=ZereQuery.between(origin=0x0000000000000001, start=0, end=10))"
    assert repr(counted.build()) == repr(counted.build()) == "ZereQuery.count(...)"
    assert repr(counted.latest(3)) == "QueryBuilder(state=ZereQuery.latest(origin=0x0000000000000003))"
    for name, call in (("count", lambda: empty.count(["bad", "shape"])), ("build", empty.build),
                       ("join", lambda: empty.join(Q.at(1, 1), "inner", "origin"))):
        with pytest.raises(ZereDbError) as e:
            call()
        assert str(e.value) == name + NO_SOURCE
    with pytest.raises(TypeError):
        empty.filter(1)  # the argument first
    with pytest.raises(ZereDbError, match="^between: start"):
        empty.between(1, 3, 3)
    with pytest.raises(TypeError):
        QueryBuilder()


def test_result_decoders():
    def row(payload):
        r = InMemoryChainReader()
        r.append(1, 0, payload)
        return ZereQueryRunner(r).execute(Q.at(1, 0))[0]

    agg = row(bytes([0, 0, 5])).decode_aggregate()
    assert (agg.kind, agg.group, agg.value, agg.count) == ("count", None, 5.0, 5)
    assert repr(agg) == 'AggregateResult(kind="count", group=None, value=5)'
    avg = row(bytes([0, 2, 0])).decode_aggregate()
    assert (avg.kind, avg.value, avg.count) == ("avg", None, None) and repr(avg).endswith("value=None)")
    g = row(bytes([1, 2, 0xFF, 0x01, 3, 0, 1])).decode_aggregate().group
    assert (g.kind, g.origin, g.seq, repr(g)) == ("origin_seq", 255, 3, "GroupKey(origin=0xff, seq=3)")
    for bad in (b"", bytes([0, 0]), bytes([2, 0, 5]), bytes([0, 7, 0]), bytes([1, 3, 0, 0, 5]), b'{"a":1}'):
        assert row(bad).decode_aggregate() is None
    w = row(bytes([10, 20, 0])).decode_window()
    assert (w.start, w.end, w.rows) == (10, 20, []) and repr(w) == "WindowBoundary(start=10, end=20, rows=<0 rows>)"
    assert row(b'{"a":1}').decode_window() is None
    assert row(bytes([0, 5, 2, 1, 1, 0])).decode_window() is None  # announces two rows, holds one
    j = row(bytes([1, 42, 7, 0, 0])).decode_joined()
    assert repr(j) == "JoinedRow(left=ResultRow(origin=0x000000000000002a, seq=7, payload=<0 bytes>), right=None)"
    assert j.left is not j.left and j.right is None
    both = row(bytes([0, 0])).decode_joined()
    assert both.left is None and both.right is None
    assert repr(LineageEntry(1, 2)) == "LineageEntry(origin=0x1, depth=2)"
    e = LineageEntry(origin=255, depth=0, tip_seq=7)
    assert (repr(e), e.tip_seq) == ("LineageEntry(origin=0xff, depth=0, tip_seq=7)", 7)
    for args, exc in (((1, 2**32), OverflowError), ((-1, 0), OverflowError), ((1.5, 0), TypeError)):
        with pytest.raises(exc):
            LineageEntry(*args)
    with pytest.raises(TypeError):
        ResultRow()


def test_reader():
    r = InMemoryChainReader()
    assert repr(r) == "InMemoryChainReader(chains=0)" and r.latest_seq(1) is None
    r.append(1, 5, b"five")
    r.append(1, 3, bytearray(b"three"))
    r.append(1, 3, [116, 104, 114, 101, 101, 33])
    r.append(2, 0, memoryview(b""))
    r.append(2**64 - 1, 2**64 - 1, b"x")
    assert r.latest_seq(1) == 5 and r.latest_seq(2) == 0 and repr(r) == "InMemoryChainReader(chains=3)"
    rows = ZereQueryRunner(r).execute(Q.between(1, 0, 10))
    assert [(x.seq, x.payload) for x in rows] == [(3, b"three!"), (5, b"five")]
    for bad, exc in (((1, 1, "text"), TypeError), ((-1, 0, b""), OverflowError), ((2**64, 0, b""), OverflowError)):
        with pytest.raises(exc):
            r.append(*bad)
    assert repr(r) == "InMemoryChainReader(chains=3)"


def events(n, origin=9):
    r = InMemoryChainReader()
    for i in range(n):
        r.append(origin, i, json.dumps({"v": i, "sev": "high" if i % 2 else "low"}).encode())
    return r


def test_runner_cache_and_options():
    assert repr(ExecuteOptions()) == "ExecuteOptions(bypass_cache=false, cache_policy=CachePolicy.time_bound(5.000))"
    assert repr(ExecuteOptions(True, CachePolicy.permanent())) == \
        "ExecuteOptions(bypass_cache=true, cache_policy=CachePolicy.permanent())"
    for secs, shown in ((-1, "5.000"), (math.nan, "5.000"), (math.inf, "5.000"), (0, "0.000"), (2, "2.000")):
        assert repr(CachePolicy.time_bound(secs)) == f"CachePolicy.time_bound({shown})"
    for call in (lambda: ExecuteOptions(bypass_cache=1), lambda: ExecuteOptions(cache_policy=5), CachePolicy,
                 lambda: ZereQueryRunner(InMemoryChainReader(), 1), lambda: ZereQueryRunner(object())):
        with pytest.raises(TypeError):
            call()
    r = events(4)
    runner = ZereQueryRunner(r, enable_cache=True)
    q = Q.builder().between(9, 0, 100).filter(P.equals("sev", "high")).build()
    first = runner.execute(q)
    assert [x.seq for x in first] == [1, 3]
    r.append(9, 5, b'{"sev": "high"}')
    assert [x.seq for x in runner.execute(q, None)] == [1, 3]  # inside the TTL: the stored result
    assert [x.seq for x in runner.execute(q, ExecuteOptions(bypass_cache=True))] == [1, 3, 5]
    short = Q.between(9, 0, 50)
    zero = ExecuteOptions(cache_policy=CachePolicy.time_bound(0))
    assert len(runner.execute(short, zero)) == 5
    r.append(9, 6, b"{}")
    assert len(runner.execute(short, zero)) == 6  # a zero TTL stores nothing that answers
    uncached = ZereQueryRunner(r)
    r.append(9, 7, b"{}")
    assert len(uncached.execute(short)) == 7
    assert uncached.execute(Q.at(12345, 0)) == []
    assert releases_lock(lambda: runner.execute(short, ExecuteOptions(bypass_cache=True)), times=50, patience=2.0)


def test_execution_errors_carry_kind():
    r = events(3)
    runner = ZereQueryRunner(r)
    # Deeper than any plan may go: the executor refuses it before reading.
    q = Q.at(9, 0)
    for _ in range(1100):
        q = Q.filter(q, P.exists("v"))
    with pytest.raises(ZereDbError) as e:
        runner.execute(q)
    assert e.value.kind == "planner_error" and e.value.args == (str(e.value),)


def test_async_twin_shares_the_cache():
    r = events(2)
    runner = ZereQueryRunner(r, enable_cache=True)
    twin = AsyncZereQueryRunner.from_sync(runner)
    q = Q.between(9, 0, 10)
    assert len(runner.execute(q)) == 2
    r.append(9, 2, b"{}")

    async def run():
        assert len(await twin.execute(q)) == 2  # the sync runner's stored result
        assert len(await twin.execute(q, ExecuteOptions(bypass_cache=True))) == 3
        own = AsyncZereQueryRunner(r)
        assert len(await own.execute(q)) == 3
        with pytest.raises(TypeError):
            twin.execute(Q.builder())

    asyncio.run(run())
    with pytest.raises(RuntimeError):
        twin.execute(q)  # no running loop
    with pytest.raises(TypeError):
        AsyncZereQueryRunner.from_sync(twin)
