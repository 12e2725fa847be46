"""Organisation and subnet fixtures for the organisation tests. The organisation records come from
examples/org_provision.py, the provisioning a user runs (so the tests and the README's way agree);
the subnet gateway artifacts are written here, as an organisation's tooling would write them."""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))

from org_provision import (Key, audience_secret_file, authority_dir, capability_id,  # noqa: E402,F401
                           derive_key, dispatcher_grant, now, owner_cert, provider_grant, write_private)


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
