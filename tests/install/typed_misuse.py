"""Misuses of the package that its type stubs must let mypy find: every line whose comment says why it
is an error must be reported, and no other line."""

from qel import IngestResult, Qel, generate_qel_keypair

bus = Qel(backpressure_mode="drop_everything")  # error: not one of the back-pressure modes
bus.poll(10, ordering="newest")  # error: not one of the orderings
bus.poll("10")  # error: the limit is an int
bus.ingest_raw(b"{}")  # error: raw events are text
made = IngestResult()  # error: only the module makes these
shards: str = bus.num_shards()  # error: an int
generate_qel_keypair().public_key = "00"  # error: read-only


class Louder(Qel):  # error: Qel cannot be subclassed
    pass
