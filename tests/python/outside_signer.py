"""An operator's signer that knows nothing of qel: it builds the ICE signing bytes from their definition
("qel.meshos.ice.v1" and a zero byte, issued_at_ms as 8 little-endian bytes, the 32-byte blast hash,
the action in the compact record encoding) and signs them with Ed25519 (PyNaCl, or the cryptography
package where PyNaCl is missing).

One JSON request per line on standard input, one JSON answer per line on standard output:
  {"seed": hex, "issued_at_ms": int, "blast_hash": hex, "action": ["thaw_cluster"] | ["freeze_cluster", ttl_ms]}
  -> {"payload": hex, "signature": hex, "public_key": hex}
"""

import json
import sys

try:
    import nacl.signing

    def sign(seed, payload):
        key = nacl.signing.SigningKey(seed)
        return key.sign(payload).signature, bytes(key.verify_key)
except ImportError:
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

    def sign(seed, payload):
        key = Ed25519PrivateKey.from_private_bytes(seed)
        raw = serialization.Encoding.Raw, serialization.PublicFormat.Raw
        return key.sign(payload), key.public_key().public_bytes(*raw)


def leb128(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def action_bytes(action):
    if action[0] == "thaw_cluster":
        return b"\x01"
    if action[0] == "freeze_cluster":
        ttl_ms = action[1]
        return b"\x00" + leb128(ttl_ms // 1000) + leb128((ttl_ms % 1000) * 1_000_000)
    raise ValueError("unknown action " + action[0])


def main():
    for line in sys.stdin:
        if not line.strip():
            continue
        req = json.loads(line)
        payload = (b"qel.meshos.ice.v1\x00" + req["issued_at_ms"].to_bytes(8, "little") +
                   bytes.fromhex(req["blast_hash"]) + action_bytes(req["action"]))
        signature, public_key = sign(bytes.fromhex(req["seed"]), payload)
        print(json.dumps({"payload": payload.hex(), "signature": signature.hex(), "public_key": public_key.hex()}),
              flush=True)


if __name__ == "__main__":
    main()
