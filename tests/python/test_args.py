import pytest

from qel import Qel, RedisStreamDedup


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda b: b.poll(), TypeError, "Qel.poll() missing 1 required positional argument: 'limit'"),
        (lambda b: b.poll(1, None, None, None, 5), TypeError,
         "Qel.poll() takes from 1 to 4 positional arguments but 5 were given"),
        (lambda b: b.poll(1, limit=2), TypeError, "Qel.poll() got multiple values for argument 'limit'"),
        (lambda b: b.poll(1, bogus=2), TypeError, "Qel.poll() got an unexpected keyword argument 'bogus'"),
        (lambda b: b.poll(1, cursor=5), TypeError, "'int' object is not an instance of 'str'"),
        (lambda b: b.ingest_raw(b"x"), TypeError, "'bytes' object is not an instance of 'str'"),
        (lambda b: b.ingest_raw(None), TypeError, "'None' is not an instance of 'str'"),
        (lambda b: b.ingest([1]), TypeError, "'list' object is not an instance of 'dict'"),
        (lambda b: b.ingest_raw_batch(["a", 1]), TypeError, "'int' object is not an instance of 'str'"),
        (lambda b: b.ingest_raw(), TypeError, "Qel.ingest_raw() missing 1 required positional argument: 'json'"),
        (lambda b: b.ingest_raw("a", "b"), TypeError,
         "Qel.ingest_raw() takes 1 positional arguments but 2 were given"),
        (lambda b: b.__exit__(1), TypeError, "'int' object is not an instance of 'type'"),
        (lambda b: Qel(qel_batched_io=1), TypeError, "'int' object is not an instance of 'bool'"),
        (lambda b: Qel(num_shards=65536), OverflowError, "out of range integral type conversion attempted"),
        (lambda b: Qel(nope=1), TypeError, "Qel() got an unexpected keyword argument 'nope'"),
        (lambda b: RedisStreamDedup().is_duplicate(), TypeError,
         "RedisStreamDedup.is_duplicate() missing 1 required positional argument: 'dedup_id'"),
    ],
)
def test_argument_errors(bus, call, exc, text):
    with pytest.raises(exc) as info:
        call(bus)
    assert str(info.value) == text
    assert repr(bus) == "Qel(active)"


def test_batch_refuses_str_and_non_sequences(bus):
    with pytest.raises(TypeError):
        bus.ingest_raw_batch("abc")
    with pytest.raises(TypeError, match="'int' object is not an instance of 'Sequence'"):
        bus.ingest_raw_batch(5)
    assert bus.stats().events_ingested == 0


@pytest.mark.parametrize("value, exc", [(-1, OverflowError), ("1", TypeError), (1.5, TypeError)])
def test_unsigned_conversions(value, exc):
    with pytest.raises(exc):
        Qel(redis_pipeline_size=value)
