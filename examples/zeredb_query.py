"""ZereDB queries over event chains: two chains of JSON events (one per sensor, each keyed by its
origin hash and numbered by sequence), read back by position, filtered, aggregated (also per chain),
cut into windows and joined.

A query is a planned tree of operators, written either with the static factories
(`ZereQuery.filter(ZereQuery.between(...), predicate)`) or as a chain (`ZereQuery.builder()...`); a
runner executes it against the event store it reads (`InMemoryChainReader` here) and returns rows
(`ResultRow`: origin, seq, payload). Rows made by aggregates, windows and joins carry an encoded
record: decode it with `decode_aggregate`, `decode_window` or `decode_joined`. A field path names a
key of the JSON-object payload ("celsius", "a.b.c") or one of the row's own "origin" and "seq".

Run with PYTHONPATH=<build>/python: python3 examples/zeredb_query.py
"""

import json

from qel import ExecuteOptions, InMemoryChainReader, Predicate, ZereDbError, ZereQuery, ZereQueryRunner

KITCHEN, CELLAR = 0x1001, 0x2002
reader = InMemoryChainReader()
for seq, celsius in enumerate([19.5, 21.0, 23.5, 22.0, 25.5, 20.0]):
    reader.append(KITCHEN, seq, json.dumps({"room": "kitchen", "celsius": celsius}).encode())
for seq, celsius in enumerate([12.0, 12.5, 11.5]):
    reader.append(CELLAR, seq, json.dumps({"room": "cellar", "celsius": celsius}).encode())
print(f"kitchen chain up to seq {reader.latest_seq(KITCHEN)}, cellar up to seq {reader.latest_seq(CELLAR)}")

runner = ZereQueryRunner(reader, enable_cache=True)


def celsius(row):
    return json.loads(row.payload)["celsius"]


[tip] = runner.execute(ZereQuery.latest(KITCHEN))
print(f"latest kitchen reading: seq {tip.seq}, {celsius(tip)} C")
warm = runner.execute(ZereQuery.filter(ZereQuery.between(KITCHEN, 0, 6), Predicate.numeric_at_least("celsius", 22)))
print("kitchen readings of 22 C or more:", [(r.seq, celsius(r)) for r in warm])

[mean] = runner.execute(ZereQuery.builder().between(KITCHEN, 0, 6).avg("celsius").build())
result = mean.decode_aggregate()
print(f"kitchen mean: {result.kind} = {result.value:.2f} C")
[warm_count] = runner.execute(ZereQuery.builder().between(KITCHEN, 0, 6)
                              .filter(Predicate.numeric_at_least("celsius", 22)).count().build())
print(f"kitchen readings of 22 C or more, counted: {warm_count.decode_aggregate().count}")
[top] = runner.execute(ZereQuery.builder().between(KITCHEN, 0, 6).max("celsius").build())
print(f"kitchen maximum: {top.decode_aggregate().value} C")

buckets = runner.execute(ZereQuery.window(ZereQuery.between(KITCHEN, 0, 6), 3))
for row in buckets:
    w = row.decode_window()
    print(f"window [{w.start}, {w.end}): {[celsius(r) for r in w.rows]}")

# Both chains at once: a full outer join on the sequence number pairs the readings taken at the same
# step (the cellar's chain is shorter, so the last kitchen readings have no partner).
joined = runner.execute(ZereQuery.join(ZereQuery.between(KITCHEN, 0, 6), ZereQuery.between(CELLAR, 0, 6),
                                       "full_outer", "seq"))
pairs = []
for row in sorted(joined, key=lambda r: r.seq):
    j = row.decode_joined()
    pairs.append((celsius(j.left) if j.left else None, celsius(j.right) if j.right else None))
print("kitchen and cellar at each step:", pairs)

try:
    runner.execute(ZereQuery.builder().between(KITCHEN, 0, 6).percentile("celsius", 1.5).build())
except (ZereDbError, ValueError) as e:
    print(f"a percentile of 1.5: {type(e).__name__}: {e}")
again = runner.execute(ZereQuery.latest(KITCHEN), ExecuteOptions(bypass_cache=True))
print(f"a new reading is seen at once: seq {again[0].seq} ->", end=" ")
reader.append(KITCHEN, 6, json.dumps({"room": "kitchen", "celsius": 18.0}).encode())
print(runner.execute(ZereQuery.latest(KITCHEN), ExecuteOptions(bypass_cache=True))[0].seq)
