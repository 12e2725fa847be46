"""Organisation and subnet fixtures for the organisation tests, written as an organisation's tooling
would write them: Ed25519 signatures by python3-cryptography, BLAKE3 key derivations by Debian's b3sum,
and the node authority directory and audience secret files in a temporary folder (owner-only)."""

import json
import os
import struct
import subprocess
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey


def derive_key(context, material):
    out = subprocess.run(["b3sum", "--derive-key", context, "--no-names", "--raw"], input=material,
                         capture_output=True, check=True)
    return out.stdout[:32]


def capability_id(service):
    return derive_key("qel-org-capability-v1", b"qrpc:" + service.encode())


class Key:
    """An Ed25519 key from a 32-byte seed (the seed a QelZere's identity_seed takes)."""

    def __init__(self, fill):
        self.seed = bytes([fill]) * 32
        self._key = Ed25519PrivateKey.from_private_bytes(self.seed)
        self.public = self._key.public_key().public_bytes(serialization.Encoding.Raw,
                                                          serialization.PublicFormat.Raw)

    def sign(self, message):
        return self._key.sign(message)


def now():
    return int(time.time())


def owner_cert(org, member, generation=1, not_before=None, not_after=None):
    nb = now() - 3600 if not_before is None else not_before
    na = now() + 86400 if not_after is None else not_after
    body = org.public + member + struct.pack("<QQIQ", nb, na, generation, 0x1122334455667788)
    return body + org.sign(b"qel-org-cert-v1" + body)


def dispatcher_grant(org, member, capability=None, not_before=None, not_after=None):
    nb = now() - 60 if not_before is None else not_before
    na = now() + 3600 if not_after is None else not_after
    scope = bytes([1]) + capability if capability else bytes([2]) + bytes(32)
    body = org.public + member + scope + struct.pack("<QQQ", nb, na, 7)
    return body + org.sign(b"qel-org-dispatcher-grant-v1" + body)


def provider_grant(issuer, grantee_org, service, grant_id, audience_id, secret, rights=3, not_before=None,
                   not_after=None):
    """A grant of "qrpc:<service>" on every node of `issuer`, bound to the audience of `secret` when it
    carries the DISCOVER right (bit 1)."""
    nb = now() - 60 if not_before is None else not_before
    na = now() + 3600 if not_after is None else not_after
    if rights & 1:
        binding = bytes([1]) + audience_id + derive_key("qel-org-audience-commit-v1", secret)
    else:  # no DISCOVER right: no discovery binding
        binding = bytes(65)
    body = (grant_id + issuer.public + grantee_org + capability_id(service) + struct.pack("<I", rights) +
            bytes([2]) + issuer.public + binding + struct.pack("<QQQ", nb, na, 0))
    return body + issuer.sign(b"qel-org-capability-grant-v1" + body)


def write_private(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.chmod(path, 0o600)
    return str(path)


def audience_secret_file(path, grant_id, audience_id, secret):
    return write_private(path, bytes([1]) + grant_id + audience_id + secret)


def authority_dir(folder, org, member, audience_id, audience_secret, skew=60):
    """The three files `qel node adopt` leaves for `member` of `org`."""
    os.makedirs(folder, mode=0o700, exist_ok=True)
    os.chmod(folder, 0o700)
    membership = {"version": 1, "owner_org": org.public.hex(), "owner_cert": owner_cert(org, member).hex(),
                  "verification_skew_secs": skew}
    write_private(os.path.join(folder, "owner-membership.json"), json.dumps(membership).encode())
    write_private(os.path.join(folder, "owner-audience.key"), bytes([2]) + org.public + audience_id + audience_secret)
    write_private(os.path.join(folder, "revocation-state.json"), b'{"version":1,"floors":[]}')
    return str(folder)


# ---- subnet gateway artifacts -----------------------------------------------------------------------


def pack_subnet(levels):
    v = 0
    for i, level in enumerate(levels):
        v |= level << (24 - 8 * i)
    return v


def gateway_grant(issuer, authority, subnet, epoch, subject, rights=7, generation=1, not_before=None,
                  not_after=None):
    nb = now() - 60 if not_before is None else not_before
    na = now() + 3600 if not_after is None else not_after
    body = (bytes([1]) + authority + struct.pack("<II", pack_subnet(subnet), epoch) + issuer.public + subject +
            bytes([rights]) + struct.pack("<IQQQ", generation, nb, na, 0))
    return body + issuer.sign(b"qel.subnet.grant.v1" + body)


def issuer_grant(root, authority, scope, epoch, delegated, rights=7, generation=1, not_before=None, not_after=None):
    nb = now() - 120 if not_before is None else not_before
    na = now() + 7200 if not_after is None else not_after
    body = (bytes([1]) + authority + struct.pack("<II", pack_subnet(scope), epoch) + delegated.public +
            bytes([rights]) + struct.pack("<IQQ", generation, nb, na))
    return body + root.sign(b"qel.subnet.issuer-grant.v1" + body)


def direct_artifact(grant):
    return bytes([1]) + grant


def delegated_artifact(issuer, grant):
    return bytes([2]) + issuer + grant


def floor_fact(root, authority, subnet, epoch, floor, sequence):
    """A signed revocation floor control fact (kind 4)."""
    body = (bytes([1]) + authority + struct.pack("<II", pack_subnet(subnet), epoch) + root.public +
            struct.pack("<IQ", floor, sequence) + bytes(8))
    return bytes([4]) + body + root.sign(b"qel.subnet.floor.v1" + body)
