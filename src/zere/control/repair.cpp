#include "zere/control/repair.hpp"

#include <algorithm>
#include <vector>

#include "zere/announce/repair_wire.hpp"
#include "zere/control/relay_pace.hpp"
#include "zere/peers/subprotocol_send.hpp"

namespace qel::zere::control {

namespace {

using announce::RepairEntry;
using announce::RepairKind;

rt::Task<void> send_all(node::SubprotocolSendContext send, uint64_t peer, uint16_t subprotocol,
                        std::vector<Bytes> payloads) {
    for (Bytes& payload : payloads) {
        auto sent = co_await node::send_subprotocol(send, peer, subprotocol, std::move(payload));
        if (!sent) co_return;  // the peer or its session is gone: the rest would fail the same
    }
}

void send_detached(const ControlContext& ctx, uint64_t peer, uint16_t subprotocol, std::vector<Bytes> payloads) {
    rt::spawn(ctx.runtime, send_all(ctx.send, peer, subprotocol, std::move(payloads))).detach();
}

void send_message(const ControlContext& ctx, uint64_t peer, RepairKind kind, std::span<const RepairEntry> entries) {
    std::vector<Bytes> one;
    one.emplace_back(announce::encode_repair(kind, entries));
    send_detached(ctx, peer, announce::kRepairSubprotocol, std::move(one));
}

// Whether this node took `origin`'s `version` or holds a newer one of it.
bool has_taken(const ControlContext& ctx, const RepairEntry& e) {
    if (ctx.state->seen.seen(AnnouncementSeenTable::Key{e.origin, e.version, false})) return true;
    const auto entries = folds::CapabilityIndex::entries_of(*ctx.index, e.origin);
    return std::any_of(entries.begin(), entries.end(),
                       [&](const folds::IndexedEntry& x) { return x.generation >= e.version; });
}

void send_want(const ControlContext& ctx, uint64_t peer, std::span<const RepairEntry> wants) {
    auto& counters = ctx.state->counters;
    counters.repair_wants_sent.fetch_add(1, std::memory_order_relaxed);
    counters.repair_entries_wanted.fetch_add(wants.size(), std::memory_order_relaxed);
    send_message(ctx, peer, RepairKind::Want, wants);
}

void answer_digest(const ControlContext& ctx, uint64_t peer, std::span<const RepairEntry> entries) {
    std::vector<RepairEntry> wants;
    for (const RepairEntry& e : entries) {
        if (e.origin == ctx.node_id || e.version == 0) continue;
        if (!has_taken(ctx, e)) wants.push_back(e);
    }
    if (wants.empty()) return;
    send_want(ctx, peer, wants);
    ctx.state->repair.wanted(peer, std::move(wants), ctx.clock->monotonic_ns());
}

void answer_want(const ControlContext& ctx, uint64_t peer, std::span<const RepairEntry> entries) {
    AnnouncementRepair& repair = ctx.state->repair;
    auto& counters = ctx.state->counters;
    bool own_done = false;
    std::vector<Bytes> out;
    for (const RepairEntry& e : entries) {
        if (e.origin == ctx.node_id) {
            if (own_done) continue;
            own_done = true;
            const auto own = repair.own();
            if (!own || !own->send || !repair.own_answer_due(peer, ctx.clock->monotonic_ns())) continue;
            own->send(peer);
            counters.repair_answered.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (e.origin == peer) continue;
        const auto held = ctx.state->held.get(e.origin);
        if (!held || held->version < e.version || !indexed_at(*ctx.index, e.origin, held->version)) continue;
        counters.repair_answered.fetch_add(1, std::memory_order_relaxed);
        if (relay_within_pace(ctx, peer, e.origin, held->bytes)) out.push_back(held->bytes);
    }
    if (!out.empty()) send_detached(ctx, peer, kAnnouncementSubprotocol, std::move(out));
}

}  // namespace

void repair_on_heartbeat(const ControlContext& ctx, uint64_t peer, uint64_t session_id) {
    if (!ctx.state || !ctx.clock) return;
    AnnouncementRepair& repair = ctx.state->repair;
    const uint64_t now = ctx.clock->monotonic_ns();
    const uint64_t window = repair.window_ns();
    // What was taken within the last half interval is still on its way to the neighbours as relays.
    const uint64_t to = now > repair.gap_ns() ? now - repair.gap_ns() : 0;
    // A want of this peer's that is still unanswered (lost on the way, or its answer) goes again.
    const auto again = repair.want_again(peer, now, [&](const RepairEntry& e) { return !has_taken(ctx, e); });
    if (!again.empty()) send_want(ctx, peer, again);
    const auto own = repair.own_version(now);
    const AnnouncementRepair::Beat beat = repair.beat(peer, session_id, now, to, own ? own->changed_ns : 0);
    if (!beat.digest_due) return;
    // Each change is offered to a session once: only what was taken since the digest before.
    const uint64_t from = std::max(now > window ? now - window : 0, beat.offered_after_ns + 1);

    std::vector<RepairEntry> entries;
    if (beat.tell_own) entries.push_back(RepairEntry{ctx.node_id, own->version});
    if (from <= to)
        for (const RepairEntry& e : repair.recent.between(from, to, peer, announce::kMaxRepairEntries - entries.size()))
            entries.push_back(e);
    if (entries.empty()) return;
    ctx.state->counters.repair_digests_sent.fetch_add(1, std::memory_order_relaxed);
    send_message(ctx, peer, RepairKind::Digest, entries);
}

void RepairArm::handle(const node::InboundEvent& event) {
    const auto message = announce::decode_repair(event.bytes);
    if (!message) {
        ctx_.state->counters.repair_refused.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (event.from_node == 0 || event.from_node == ctx_.node_id) return;
    if (message->kind == RepairKind::Digest)
        answer_digest(ctx_, event.from_node, message->entries);
    else
        answer_want(ctx_, event.from_node, message->entries);
}

}  // namespace qel::zere::control
