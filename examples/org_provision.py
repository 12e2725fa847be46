"""Organisation provisioning: what an organisation's tooling writes so that its members can call each
other's services (install_org_authority, OrgCredentials, OrgClient, serve_org). The library mints no
certificate or grant; this module does, with python3-cryptography (Ed25519) and Debian's b3sum (BLAKE3
key derivation). The organisation tests use these same functions.

As a program it provisions an organisation and its members under OUT:

    /usr/bin/python3 examples/org_provision.py OUT alice bob

    OUT/org.seed                    the organisation's Ed25519 seed (keep it secret)
    OUT/<member>/identity.seed      the member node's seed: QelZere(..., identity_seed=<these 32 bytes>)
    OUT/<member>/authority/         install_org_authority(node, "OUT/<member>/authority")
    OUT/<member>/membership.cert    OrgCredentials(membership, dispatcher, [], [])
    OUT/<member>/dispatcher.grant

The record layouts (little-endian integers, Ed25519 signatures over a domain string and the body):
    membership certificate  org key 32 | member key 32 | not_before u64 | not_after u64 |
                            generation u32 | serial u64 | signature over "qel-org-cert-v1" + body
    dispatcher grant        org key 32 | member key 32 | scope 33 (2 + 32 zero bytes: every capability;
                            1 + capability id: one) | not_before u64 | not_after u64 | serial u64 |
                            signature over "qel-org-dispatcher-grant-v1" + body
    owner-audience.key      2 | org key 32 | audience id 32 | audience secret 32
    owner-membership.json   {"version": 1, "owner_org": hex, "owner_cert": hex, "verification_skew_secs": 60}
    revocation-state.json   {"version":1,"floors":[]}
"""

import json
import os
import secrets
import struct
import subprocess
import sys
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
    """An Ed25519 key from a 32-byte seed (the seed a QelZere's identity_seed takes); an int fills it."""

    def __init__(self, seed):
        self.seed = bytes([seed]) * 32 if isinstance(seed, int) else bytes(seed)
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
    """The node authority directory of `member` of `org`: owner-membership.json (the membership
    certificate), owner-audience.key (the organisation's audience key) and revocation-state.json (no
    revocation floors yet), each owner-only, in an owner-only folder."""
    os.makedirs(folder, mode=0o700, exist_ok=True)
    os.chmod(folder, 0o700)
    membership = {"version": 1, "owner_org": org.public.hex(), "owner_cert": owner_cert(org, member).hex(),
                  "verification_skew_secs": skew}
    write_private(os.path.join(folder, "owner-membership.json"), json.dumps(membership).encode())
    write_private(os.path.join(folder, "owner-audience.key"), bytes([2]) + org.public + audience_id + audience_secret)
    write_private(os.path.join(folder, "revocation-state.json"), b'{"version":1,"floors":[]}')
    return str(folder)


def provision(out, members):
    """Writes an organisation and its `members` (names) under `out`, as the module text lays out;
    returns the organisation key and {name: member key}."""
    os.makedirs(out, mode=0o700, exist_ok=True)
    org = Key(secrets.token_bytes(32))
    write_private(os.path.join(out, "org.seed"), org.seed)
    audience_id, audience_secret = secrets.token_bytes(32), secrets.token_bytes(32)
    keys = {}
    for name in members:
        member = Key(secrets.token_bytes(32))
        folder = os.path.join(out, name)
        os.makedirs(folder, mode=0o700, exist_ok=True)
        write_private(os.path.join(folder, "identity.seed"), member.seed)
        authority_dir(os.path.join(folder, "authority"), org, member.public, audience_id, audience_secret)
        write_private(os.path.join(folder, "membership.cert"), owner_cert(org, member.public))
        write_private(os.path.join(folder, "dispatcher.grant"), dispatcher_grant(org, member.public))
        keys[name] = member
    return org, keys


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: org_provision.py OUT MEMBER...")
    provision(sys.argv[1], sys.argv[2:])
    print(f"organisation and {len(sys.argv) - 2} member(s) written under {sys.argv[1]}")
