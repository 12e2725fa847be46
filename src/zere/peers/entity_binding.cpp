#include "zere/peers/entity_binding.hpp"

#include "zere/identity/node_id.hpp"

namespace qel::zere::peers {

namespace {

EntityBinding bind_entity_id(PeerEntityMap& entity_ids, uint64_t node_id, const EntityId& entity) {
    if (derive_node_id(entity) != node_id) return EntityBinding::NodeIdMismatch;
    EntityBinding outcome = EntityBinding::Bound;
    entity_ids.with_entry_locked(node_id, [&](EntityId* found, auto insert) {
        if (found)
            outcome = *found == entity ? EntityBinding::AlreadyBound : EntityBinding::Refused;
        else
            insert(entity);
    });
    return outcome;
}

}  // namespace

EntityBinding bind_peer_entity(PeerEntityMap& entity_ids, OriginNodeMap& origin_nodes, uint64_t node_id,
                               const EntityId& entity) {
    const EntityBinding outcome = bind_entity_id(entity_ids, node_id, entity);
    if (outcome == EntityBinding::Bound) origin_nodes.insert_or_assign(derive_origin_hash(entity), node_id);
    return outcome;
}

EntityBinding restore_peer_entity(PeerEntityMap& entity_ids, OriginNodeMap& origin_nodes, uint64_t node_id,
                                  const EntityId& entity, bool origin) {
    const EntityBinding outcome = bind_entity_id(entity_ids, node_id, entity);
    if (outcome == EntityBinding::Bound && origin) (void)origin_nodes.try_emplace(derive_origin_hash(entity), node_id);
    return outcome;
}

}  // namespace qel::zere::peers
