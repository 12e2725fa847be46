#include "zere/control/announcement_intake.hpp"

#include <string_view>

#include "zere/announce/completion.hpp"
#include "zere/connect/redial.hpp"
#include "zere/control/fan_out.hpp"
#include "zere/folds/capability_ingest.hpp"
#include "zere/identity/node_id.hpp"
#include "zere/org/ownership.hpp"
#include "zere/peers/entity_binding.hpp"
#include "zere/peers/session_trace.hpp"
#include "zere/subnet/policy.hpp"

namespace qel::zere::control {

namespace {

AnnouncementOutcome count(ControlCounters& c, AnnouncementOutcome outcome) {
    using O = AnnouncementOutcome;
    std::atomic<uint64_t>* slot = nullptr;
    switch (outcome) {
        case O::Accepted: slot = &c.accepted; break;
        case O::ParseError: slot = &c.parse_errors; break;
        case O::AllowListTooLong: slot = &c.allow_list_too_long; break;
        case O::NotFromOrigin: slot = &c.not_from_origin; break;
        case O::Duplicate: slot = &c.duplicates; break;
        case O::UnsignedRefused: slot = &c.unsigned_refused; break;
        case O::BadSignature: slot = &c.bad_signatures; break;
        case O::NodeIdMismatch: slot = &c.node_id_mismatches; break;
        case O::BindingRefused: slot = &c.binding_refused; break;
        case O::Rationed: slot = &c.rationed; break;
    }
    slot->fetch_add(1, std::memory_order_relaxed);
    return outcome;
}

// S's session address, when the address index maps it back to S.
std::optional<SocketAddr> registered_addr(const peers::PeersComponent& p, uint64_t sender) {
    auto addr = p.peers->with(sender, [](const peers::PeerInfo& info) { return peers::path_addr(info.path); });
    if (!addr) return std::nullopt;
    auto owner = p.addr_index->get(*addr);
    if (!owner || *owner != sender) return std::nullopt;
    return *addr;
}

// Where this node's handshake with S completed, when S is reached directly: what a relay of S's own
// announcement names as "seen_at" (never an address S's session only roamed to).
std::optional<SocketAddr> handshake_addr(const peers::PeersComponent& p, uint64_t sender) {
    return p.peers
        ->with(
            sender,
            [](const peers::PeerInfo& info) {
        return std::holds_alternative<peers::DirectPath>(info.path) ? info.handshake_addr : std::nullopt;
            })
        .value_or(std::nullopt);
}

// On a session this node answered, the key the peer's own signed announcement over it names: what a
// later announcement of another key is told apart from (the session is the old life's then).
void note_announced_key(const peers::PeersComponent& p, uint64_t sender, const capability::CapabilityAnnouncement& a) {
    std::optional<std::array<uint8_t, 32>> key;
    for (const capability::Tag& t : a.capabilities.tags) {
        key = announce::static_key_of_tag(t.to_string());
        if (key) break;
    }
    if (!key) return;
    p.peers->with_mut(sender, [&](peers::PeerInfo& info) {
        if (info.proves_id() || !info.session) return;
        info.announced_key = key;
        info.announced_on = info.session_id();
    });
}

// The "seen_at" of a copy from `sender` at hop `h` this node may act on and pass on: none from the
// origin itself (it could name anybody's address for itself) nor at hop 0. A relay passes on only what
// it would act on, so a copy two or more relays from its origin still carries where the first relay
// completed its handshake with it.
std::optional<SocketAddr> vouched_seen_at(const capability::CapabilityAnnouncement& a, uint64_t sender) {
    if (a.hop_count == 0 || sender == a.node_id) return std::nullopt;
    return a.seen_at;
}

}  // namespace

AnnouncementOutcome accept_announcement(const ControlContext& ctx, uint64_t sender, std::span<const uint8_t> bytes) {
    using O = AnnouncementOutcome;
    auto& counters = ctx.state->counters;

    // 1.
    auto read = capability::CapabilityAnnouncement::from_json(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!read) return count(counters, O::ParseError);
    capability::CapabilityAnnouncement a = std::move(*read);

    // 2.
    if (a.allowed_nodes.size() > kMaxAllowListEntries || a.allowed_subnets.size() > kMaxAllowListEntries ||
        a.allowed_groups.size() > kMaxAllowListEntries)
        return count(counters, O::AllowListTooLong);

    // 3.
    if ((a.hop_count == 0 && a.node_id != sender) || a.node_id == ctx.node_id) return count(counters, O::NotFromOrigin);

    // 4. Read before the (costly) signature check, so a flood of copies costs one lookup each.
    const bool is_signed = a.signature.has_value();
    const AnnouncementSeenTable::Key key{a.node_id, a.version, !is_signed};
    // A copy relayed through a third node can arrive before the origin's own. The origin's signed copy
    // still binds the entity to its session (step 7), or the peer's later island and reservation records
    // would be dropped as unbound; everything else of it is a duplicate.
    const bool late_binding = ctx.state->seen.seen(key);
    if (late_binding && !(is_signed && a.hop_count == 0 && !ctx.peers->peer_entity_ids->contains(sender)))
        return count(counters, O::Duplicate);
    if (ctx.state->announcement_ration.admit(sender, ctx.clock->monotonic_ns()) !=
        KeyedRation<uint64_t>::Verdict::Admitted)
        return count(counters, O::Rationed);

    // 5.
    if (!is_signed && ctx.require_signed) return count(counters, O::UnsignedRefused);
    if (is_signed && !a.verify_signature()) return count(counters, O::BadSignature);

    // 6.
    if (derive_node_id(a.entity_id) != a.node_id) return count(counters, O::NodeIdMismatch);

    // 7. Only a signed announcement straight from its origin proves which entity answers under S.
    if (is_signed && a.hop_count == 0) {
        const auto bound = peers::bind_peer_entity(*ctx.peers, sender, a.entity_id);
        if (bound == peers::EntityBinding::Refused || bound == peers::EntityBinding::NodeIdMismatch)
            return count(counters, O::BindingRefused);
        (void)ctx.state->bindings.touch(*ctx.peers, sender);
        note_announced_key(*ctx.peers, sender, a);
        // Signed by S's entity after S fell silent: S is back (restarted, or healed), whatever session
        // it came over; a copy of what S signed before proves nothing.
        (void)ctx.peers->peer_lives->signed_after(sender, a.timestamp_ns);
        // S's own announcement places S: its subnet as the node's policy assigns it from these tags.
        if (ctx.subnet_policy)
            ctx.peers->peer_subnets->insert_or_assign(
                sender, subnet::assign_announced(*ctx.subnet_policy, a.capabilities.tags).value());
    }

    if (late_binding) return count(counters, O::Duplicate);

    // 8.
    ctx.state->seen.insert(key, ctx.clock->monotonic_ns());

    // 9.
    const uint8_t h = a.hop_count;
    if (h >= 1) {
        if (auto via = registered_addr(*ctx.peers, sender)) {
            ctx.routing->learn_route(a.node_id, *via, sender, static_cast<uint16_t>(h + 2));
            counters.routes_learned.fetch_add(1, std::memory_order_relaxed);
        }
    }

    // 10. The relayed text is written anew, so what goes on is this node's reading of the announcement.
    std::optional<Bytes> relayed_bytes;
    if (h < kMaxRelayHops) {
        capability::CapabilityAnnouncement relayed = a;
        relayed.hop_count = static_cast<uint8_t>(h + 1);
        // The first relay names where it saw the origin itself; a later one passes that on.
        relayed.seen_at = h == 0 ? handshake_addr(*ctx.peers, sender) : vouched_seen_at(a, sender);
        relayed_bytes = Bytes::from_string(relayed.to_json());
        if (spawn_capability_fan_out(ctx, *relayed_bytes, a.node_id, sender))
            counters.relays_spawned.fetch_add(1, std::memory_order_relaxed);
    }

    // 11, 12.
    a.strip_reserved_metadata();
    if (sender != ctx.node_id) (void)capability::sanitize_heat_tags(a.capabilities.tags);

    // The key the index named for the origin before a relayed copy: a new one means a new life, and a
    // session this node holds with the origin is the old life's. (A copy straight from the origin came
    // over the session of the life that signed it.)
    std::optional<std::array<uint8_t, 32>> key_before;
    if (is_signed && h >= 1 && ctx.signed_indexed) key_before = announce::announced_static_key(*ctx.index, a.node_id);

    // 13. The owner certificate's verdict is kept with the entry, so a later floor can retract it.
    auto ingested = org::ingest_announcement(*ctx.index, ctx.installed_authority.get(), a, is_signed,
                                             ctx.clock->wall_secs(), sender);
    const bool taken = ingested && *ingested != folds::FoldApplyOutcome::Ignored;
    peers::session_trace("ann self={:x} origin={:x} ver={} hop={} from={:x} taken={}", ctx.node_id, a.node_id,
                         a.version, h, sender, taken);
    // What the index took is what a newly connected peer is handed, signed as its origin signed it.
    if (taken && is_signed && relayed_bytes) ctx.state->held.keep(a.node_id, a.version, std::move(*relayed_bytes));
    // And what the next heartbeats tell the neighbours this node took, when its content changed (repair.hpp).
    if (taken && is_signed)
        (void)ctx.state->repair.recent.note(a.node_id, a.version, sender, ctx.clock->monotonic_ns(),
                                            content_fingerprint(a));
    // A new static key of a peer this node dials is dialled now, not at the next heartbeat pass.
    // Where the new life is reached: as the first relay saw it, carried here by relays this node holds
    // sessions with (an address the origin names for itself could be anybody's).
    if (taken && is_signed && ctx.signed_indexed) {
        connect::AnnouncedPlace place;
        place.relay = h >= 1 ? registered_addr(*ctx.peers, sender) : std::nullopt;
        if (place.relay) place.seen_at = vouched_seen_at(a, sender);
        place.key_before = key_before;
        ctx.signed_indexed(a.node_id, place);
    }
    if (!taken) {
        counters.ingest_ignored.fetch_add(1, std::memory_order_relaxed);
    } else if (ctx.sensing_announced) {
        // 14. The sensing plane re-plans its streams on what the index now holds.
        ctx.sensing_announced(a.node_id, a.entity_id, is_signed);
    }
    return count(counters, O::Accepted);
}

}  // namespace qel::zere::control
