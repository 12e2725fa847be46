"""The ingest path of Qel: copies that stay intact while their memory is reused, results that are
independent values, and ingestion meeting a shutdown in progress."""

import ast
import collections
import uuid
import weakref

from child_support import PING_ONLY_SERVER, run_child
from qel import Qel


def poll_all(bus, expected):
    got, cursor = [], None
    for _ in range(expected // 1000 + 50):
        page = bus.poll(5000, cursor=cursor)
        got += [e.raw for e in page]
        cursor = page.next_id or cursor
        if not page.has_more and len(got) >= expected:
            break
    return got


def test_event_copies_stay_intact_while_their_blocks_are_reused(redis_url):
    # About 9 MB of text, ingested much faster than Redis stores it: the copy blocks of the first
    # events are still in flight when later ones need room, and blocks come back into use once
    # their events are stored. Every stored event must be exactly the text that was given.
    prefix = "qel-ingest-" + uuid.uuid4().hex[:8]
    bus = Qel(num_shards=2, redis_url=redis_url, redis_prefix=prefix)
    try:
        texts = ['{"n": %d, "pad": "%s"}' % (i, "x" * (i % 97)) for i in range(100_000)]
        texts[7::5000] = ['{"n": "é%d"}' % i for i in range(len(texts[7::5000]))]  # not ASCII
        texts[11::9000] = ['{"big": "%s"}' % ("y" * (3000 + i)) for i in range(len(texts[11::9000]))]  # own copy
        for start in range(0, len(texts), 1000):
            chunk = texts[start:start + 1000]
            if (start // 1000) % 2:
                assert bus.ingest_raw_batch(chunk) == len(chunk)
            else:
                for t in chunk:
                    bus.ingest_raw(t)
        bus.flush()
        assert bus.stats().events_dropped == 0
        got = poll_all(bus, len(texts))
        assert collections.Counter(got) == collections.Counter(texts)
    finally:
        bus.shutdown()


def test_results_are_independent_values(bus):
    held = [bus.ingest_raw("same") for _ in range(600)]  # more than the module keeps for reuse
    first = [(r.shard_id, r.timestamp) for r in held]
    assert len({s for s, _ in first}) == 1
    assert [t for _, t in first] == sorted({t for _, t in first})  # distinct and increasing
    del held[::2]  # these go back for reuse; the others are still held
    later = [bus.ingest_raw("same") for _ in range(600)]
    assert [(r.shard_id, r.timestamp) for r in held] == first[1::2]
    assert min(r.timestamp for r in later) > first[-1][1]
    ref = weakref.ref(bus.ingest_raw("same"))
    assert ref() is None  # a dropped result is gone at once, for weak references too
    last = bus.ingest_raw("same")
    assert last.timestamp > later[-1].timestamp
    assert repr(last) == f"IngestResult(shard_id={first[0][0]}, timestamp={last.timestamp})"


def test_ingest_meets_a_shutdown_in_progress():
    # A shutdown holds the bus's slot exclusively for its whole wait (here a stalled one: the server
    # answers PING and nothing else, so the delivery waits for the command time-out). An ingest on
    # the thread that holds it, from a signal handler that runs inside that wait, is refused with
    # "Already mutably borrowed"; an ingest from another thread waits for the shutdown to end and then
    # reports the bus shut down. It must not slip in while the shutdown still runs: the handler's
    # refusals, which only happen during the wait, all come before that thread returns.
    code = """
        import signal, threading
        from qel import Qel

        bus = Qel(num_shards=1, redis_url=ping_only_url,
                  redis_command_timeout_ms=1500)
        bus.ingest_raw_batch(["{}"] * 10)
        inside = []   # what the handler's ingest met
        other = []    # what the other thread's calls met, and how many refusals preceded its return
        threads = []

        def from_other_thread():
            for call in (lambda: bus.ingest_raw("{}"), lambda: bus.ingest_raw_batch(["{}"]),
                         lambda: bus.ingest({"a": 1})):
                try:
                    call()
                    other.append("accepted")
                except RuntimeError as e:
                    other.append(str(e))
            other.append(inside.count("Already mutably borrowed"))

        def on_timer(signum, frame):
            if not running:
                return
            try:
                bus.ingest_raw("{}")
                inside.append("accepted")
            except RuntimeError as e:
                inside.append(str(e))
            if inside[-1] == "Already mutably borrowed" and not threads:
                threads.append(threading.Thread(target=from_other_thread))
                threads[0].start()

        running = False
        signal.signal(signal.SIGALRM, on_timer)
        signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
        running = True
        bus.shutdown()
        running = False
        signal.setitimer(signal.ITIMER_REAL, 0)
        for t in threads:
            t.join(30)
        print(repr(inside))
        print(repr(other))
    """
    status, out, err = run_child(code, prelude=PING_ONLY_SERVER)
    assert status == 0, err
    inside, other = (ast.literal_eval(line) for line in out.split("\n")[:2])
    assert "Already mutably borrowed" in inside, inside
    refused = inside.index("Already mutably borrowed")  # accepted ones may come before the shutdown began
    assert set(inside[refused:]) <= {"Already mutably borrowed", "EventBus has been shut down"}, inside
    assert other[:3] == ["EventBus has been shut down"] * 3, other
    assert other[3] == inside.count("Already mutably borrowed"), (inside, other)
