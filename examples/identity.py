"""Identities and delegation: a root identity issues permission tokens, one of them delegated on, and a
publisher's token-gated channel admits a subscriber that presents the root's token; then a delegation
chain root -> machine -> gateway -> subagent is verified and revoked.

A token names its subject by entity id (a QelZere's identity is fixed by its identity_seed); a channel
with token_roots admits a token one of those roots issued to the subscriber. The publisher learns which
entity runs the subscriber's node from that node's signed capability announcement: every node greets its
peers with one when they meet (its base set until it announces its own), and announce_capabilities sends
it at once, so that the subscription below never races the greeting.

Run with PYTHONPATH=<build>/python: python3 examples/identity.py
"""

import os
import threading

from qel import (ChannelAuthError, DelegationChain, Identity, QelZere, RevocationRegistry, delegate_token, parse_token,
                 token_is_expired, verify_token)

PSK = os.environ.get("QEL_MESH_PSK", "5a" * 32)

root, operator = Identity.generate(), Identity.generate()
node_seed = os.urandom(32)
subscriber_entity = Identity.from_seed(node_seed).entity_id

# The root lets the node subscribe to "ops/alerts"; it also gives an operator subscribe and delegate
# rights there, which the operator passes on, narrowed to subscribe, to a helper.
token = root.issue_token(subscriber_entity, ["subscribe"], "ops/alerts", 3600)
parent = root.issue_token(operator.entity_id, ["subscribe", "delegate"], "ops/alerts", 3600, delegation_depth=1)
helper_token = delegate_token(operator, parent, Identity.generate().entity_id, ["subscribe"])
for name, t in (("root -> node", token), ("operator -> helper (delegated)", helper_token)):
    fields = parse_token(t)
    print(f"{name}: {len(t)} bytes, scope {fields['scope']}, depth {fields['delegation_depth']}, "
          f"verifies {verify_token(t)}, expired {token_is_expired(t)}")

with QelZere("127.0.0.1:0", PSK) as publisher, QelZere("127.0.0.1:0", PSK, identity_seed=node_seed) as sub:
    waiter = threading.Thread(target=publisher.accept, args=(sub.node_id,))
    waiter.start()
    sub.connect(publisher.local_addr, publisher.public_key, publisher.node_id)
    waiter.join()
    publisher.start()
    sub.start()
    publisher.register_channel("ops/alerts", require_token=True, token_roots=[root.entity_id])
    sub.announce_capabilities({"tags": []})  # signed: names the entity that runs this node
    sub.subscribe_channel(publisher.node_id, "ops/alerts", token)
    print("subscribed with the root's token after announcing")
    try:
        sub.subscribe_channel(publisher.node_id, "ops/alerts", helper_token)
    except ChannelAuthError as e:  # a valid token, but issued to another entity
        print(f"with a token issued to another entity: refused ({e})")

machine, gateway, helper = Identity.generate(), Identity.generate(), Identity.generate()
chain = DelegationChain.derive_gateway(root, machine, gateway, 600).extend_to_subagent(gateway, helper.entity_id)
revocations = RevocationRegistry()
print(f"chain of {len(chain.subjects())} links verifies for the subagent:",
      chain.verify(helper.entity_id, root.entity_id, revocations))
revocations.revoke(machine.entity_id)  # every generation-0 delegation the machine signed is revoked
print("after revoking the machine:", chain.verify(helper.entity_id, root.entity_id, revocations))
