#!/usr/bin/python3
"""Builds the ZereOS operator signing vectors (zereos_signing.json beside this script).

Everything here is written from the published byte layout alone: the compact record encoding
(LEB128 integers, one-byte option tags, length-prefixed strings and lists, raw little-endian f32),
the two domain tags with their trailing zero byte, the little-endian issued_at_ms, and the blast hash
as plain BLAKE3 (taken from the b3sum tool). Signatures are Ed25519 by PyNaCl (Debian python3-nacl).

Run: /usr/bin/python3 tests/vectors/zereos_signing.py   (needs python3-nacl and b3sum)
"""

import json
import os
import struct
import subprocess

import nacl.signing

ADMIN_DOMAIN = b"qel.meshos.admin.v1\x00"
ICE_DOMAIN = b"qel.meshos.ice.v1\x00"
assert len(ADMIN_DOMAIN) == 20 and len(ICE_DOMAIN) == 18


def leb(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def span(secs, nanos):
    return leb(secs) + leb(nanos)


def string(s):
    raw = s.encode("utf-8")
    return leb(len(raw)) + raw


def u64_list(items):
    return leb(len(items)) + b"".join(leb(i) for i in items)


# Command bodies. Admin kinds by index; an ICE action is its admin kind minus 9.
def cordon(node):
    return leb(3) + leb(node)


def enter_maintenance(node, drain=None):
    return leb(0) + leb(node) + (b"\x00" if drain is None else b"\x01" + span(*drain))


def drain(node, secs, nanos):
    return leb(2) + leb(node) + span(secs, nanos)


def drop_replicas(node, chains):
    return leb(7) + leb(node) + u64_list(chains)


def freeze(secs, nanos, ice):
    return leb(0 if ice else 9) + span(secs, nanos)


def thaw(ice):
    return leb(1 if ice else 10)


def flush_on_peer(peer, ice):
    return leb(2 if ice else 11) + leb(1) + leb(peer)


def force_restart(daemon_id, name, ice):
    return leb(4 if ice else 13) + leb(daemon_id) + string(name)


def force_cutover(chain, target, ice):
    return leb(5 if ice else 14) + leb(chain) + leb(target)


BODIES = {
    "cordon_300": cordon(300),
    "enter_7_no_drain": enter_maintenance(7),
    "enter_7_drain_90s": enter_maintenance(7, (90, 0)),
    "drop_7_chains_1_2": drop_replicas(7, [1, 2]),
    "freeze_1500_admin": freeze(1, 500_000_000, ice=False),
    "freeze_1500_ice": freeze(1, 500_000_000, ice=True),
    "flush_on_peer_5_ice": flush_on_peer(5, ice=True),
    "restart_9_abc_ice": force_restart(9, "abc", ice=True),
    "cordon_max": cordon(2**64 - 1),
    "enter_7_drain_zero": enter_maintenance(7, (0, 0)),
    "drop_7_no_chains": drop_replicas(7, []),
    "restart_utf8_ice": force_restart(1, "d\u00e6mon\u2713", ice=True),
}

# The worked table, byte for byte.
WORKED = {
    "cordon_300": "03ac02",
    "enter_7_no_drain": "000700",
    "enter_7_drain_90s": "0007015a00",
    "drop_7_chains_1_2": "0707020102",
    "freeze_1500_admin": "090180cab5ee01",
    "freeze_1500_ice": "000180cab5ee01",
    "flush_on_peer_5_ice": "020105",
    "restart_9_abc_ice": "0409036162 63".replace(" ", ""),
}
for name, hexed in WORKED.items():
    assert BODIES[name].hex() == hexed, name
assert BODIES["cordon_max"].hex() == "03" + "ff" * 9 + "01"
assert BODIES["enter_7_drain_zero"].hex().endswith("010000")
assert BODIES["drop_7_no_chains"].hex().endswith("00")


def admin_payload(body, issued_at_ms):
    return ADMIN_DOMAIN + struct.pack("<Q", issued_at_ms) + body


def ice_payload(body, issued_at_ms, blast_hash):
    assert len(blast_hash) == 32
    return ICE_DOMAIN + struct.pack("<Q", issued_at_ms) + blast_hash + body


cordon_payload = admin_payload(BODIES["cordon_300"], 1)
assert len(cordon_payload) == 31
assert cordon_payload[20:28] == b"\x01" + b"\x00" * 7


# Blast radii: (nodes, replicas, daemons [(id, name)], delay (secs, nanos) or None, delta f32 bytes,
# warnings [(index, fields...)]).
def blast(nodes, replicas, daemons, delay, delta_bytes, warnings):
    out = u64_list(nodes) + u64_list(replicas)
    out += leb(len(daemons)) + b"".join(leb(i) + string(n) for i, n in daemons)
    out += b"\x00" if delay is None else b"\x01" + span(*delay)
    assert len(delta_bytes) == 4
    out += delta_bytes
    out += leb(len(warnings)) + b"".join(leb(w[0]) + b"".join(leb(f) for f in w[1:]) for w in warnings)
    return out


def b3sum(data):
    r = subprocess.run(["b3sum", "--no-names"], input=data, capture_output=True, check=True)
    return bytes.fromhex(r.stdout.decode().split()[0])


f32 = lambda x: struct.pack("<f", x)
BLASTS = {
    "freeze_nodes_1_2_3": blast([1, 2, 3], [], [], (1, 500_000_000), f32(0.0), [(0,)]),
    "freeze_negative_zero": blast([1, 2, 3], [], [], (1, 500_000_000), b"\x00\x00\x00\x80", [(0,)]),
    "freeze_nodes_3_2_1": blast([3, 2, 1], [], [], (1, 500_000_000), f32(0.0), [(0,)]),
    "evict_rich": blast([7], [40], [(9, "abc"), (10, "d\u00e6mon")], None, f32(0.15),
                        [(6, 40, 7), (8, 40, 7), (5, 5), (15, 99)]),
    "cutover_1_4": blast([4], [1], [], None, f32(0.15), [(12, 1, 4), (14, 1, 4)]),
    "thaw_no_freeze": blast([], [], [], None, f32(0.0), [(2,)]),
}
assert BLASTS["freeze_negative_zero"] != BLASTS["freeze_nodes_1_2_3"]

SEEDS = [bytes((17 * i + j) & 0xFF for j in range(32)) for i in range(1, 4)]
KEYS = [nacl.signing.SigningKey(s) for s in SEEDS]
T0 = 1_767_225_600_000  # 2026-01-01 00:00:00 UTC, ms


def sign(key_index, payload):
    return KEYS[key_index].sign(payload).signature


vectors = {
    "note": "generated by zereos_signing.py from the published layout; do not edit by hand",
    "operators": [{"seed": s.hex(), "public_key": k.verify_key.encode().hex()} for s, k in zip(SEEDS, KEYS)],
    "bodies": {name: body.hex() for name, body in BODIES.items()},
    "blasts": {},
    "admin": [],
    "ice": [],
}
for name, enc in BLASTS.items():
    vectors["blasts"][name] = {"encoding": enc.hex(), "hash": b3sum(enc).hex()}

ADMIN_CASES = [
    ("cordon_300", 1, 0),
    ("cordon_300", T0, 0),
    ("enter_7_drain_90s", T0 + 5, 1),
    ("drop_7_chains_1_2", T0 + 9, 2),
    ("cordon_max", T0 + 11, 0),
]
for body_name, issued, op in ADMIN_CASES:
    payload = admin_payload(BODIES[body_name], issued)
    vectors["admin"].append({"body": body_name, "issued_at_ms": issued, "operator": op,
                             "payload": payload.hex(), "signature": sign(op, payload).hex()})

ICE_CASES = [
    ("freeze_1500_ice", "freeze_nodes_1_2_3", T0 + 100, [0, 1, 2]),
    ("restart_9_abc_ice", "evict_rich", T0 + 200, [2, 0]),
    ("flush_on_peer_5_ice", "thaw_no_freeze", T0 + 300, [1, 1, 2]),
]
for body_name, blast_name, issued, ops in ICE_CASES:
    h = bytes.fromhex(vectors["blasts"][blast_name]["hash"])
    payload = ice_payload(BODIES[body_name], issued, h)
    vectors["ice"].append({"body": body_name, "blast": blast_name, "issued_at_ms": issued,
                           "payload": payload.hex(),
                           "signatures": [{"operator": op, "signature": sign(op, payload).hex()} for op in ops]})

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "zereos_signing.json")
with open(out, "w") as f:
    json.dump(vectors, f, indent=1, sort_keys=True)
    f.write("\n")
print("wrote", out)
