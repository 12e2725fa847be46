#include "zere/control/departure.hpp"

#include <algorithm>
#include <vector>

#include "base/bytes.hpp"
#include "base/le_bytes.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/peers/peer_lives.hpp"
#include "zere/wire/subprotocol.hpp"

namespace qel::zere::control {

namespace {

void put_u64_le(uint8_t* out, uint64_t v) noexcept { le::put64(out, v); }

uint64_t get_u64_le(const uint8_t* in) noexcept { return le::get64(in); }

std::optional<SocketAddr> peer_addr(const peers::PeerMap& table, uint64_t node_id) {
    auto addr = table.with(node_id, [](const peers::PeerInfo& p) { return peers::path_addr(p.path); });
    if (!addr) return std::nullopt;
    return *addr;
}

// Neither suspected nor failed in the peers' record (a node it holds nothing of counts as live).
bool not_failing(const ControlContext& ctx, uint64_t node_id) {
    return !ctx.peers || !ctx.peers->peer_lives || ctx.peers->peer_lives->state_of(node_id) == peers::PeerState::Alive;
}

// `n` answers at `b`, which is not `a`: the session at `b` is n's and n is not failing.
bool is_distinct_live_peer(const ControlContext& ctx, uint64_t n, const SocketAddr& b, const SocketAddr& a) {
    if (b == a) return false;
    auto owner = ctx.peers->addr_index->get(b);
    return owner && *owner == n && not_failing(ctx, n);
}

struct Recipient {
    uint64_t node_id = 0;
    SocketAddr addr;
};

}  // namespace

std::array<uint8_t, DepartureNotice::kSize> DepartureNotice::encode() const noexcept {
    std::array<uint8_t, kSize> out{};
    put_u64_le(out.data(), departed);
    put_u64_le(out.data() + 8, sequence);
    return out;
}

std::array<uint8_t, DepartureNotice::kTimedSize> DepartureNotice::encode_timed() const noexcept {
    std::array<uint8_t, kTimedSize> out{};
    put_u64_le(out.data(), departed);
    put_u64_le(out.data() + 8, sequence);
    put_u64_le(out.data() + 16, silent_since_wall_ns);
    return out;
}

std::optional<DepartureNotice> DepartureNotice::decode(std::span<const uint8_t> bytes) noexcept {
    if (bytes.size() != kSize && bytes.size() != kTimedSize) return std::nullopt;
    DepartureNotice n{get_u64_le(bytes.data()), get_u64_le(bytes.data() + 8)};
    if (bytes.size() == kTimedSize) n.silent_since_wall_ns = get_u64_le(bytes.data() + 16);
    return n;
}

std::vector<Bytes> departure_events(const DepartureNotice& notice) {
    std::vector<Bytes> events;
    if (notice.silent_since_wall_ns != 0) {
        const auto timed = notice.encode_timed();
        events.push_back(Bytes::copy_from(std::span<const uint8_t>(timed)));
    }
    const auto plain = notice.encode();
    events.push_back(Bytes::copy_from(std::span<const uint8_t>(plain)));
    return events;
}

rt::Task<void> departure_notice_task(ControlContext ctx, uint64_t departed, std::optional<uint64_t> excluded,
                                     uint64_t silent_since_wall_ns) {
    auto& counters = ctx.state->counters;
    if (!ctx.state->notice_rate.allow(departed, excluded, ctx.clock->monotonic_ns())) {
        counters.notice_tasks_suppressed.fetch_add(1, std::memory_order_relaxed);
        co_return;
    }
    std::vector<Recipient> recipients;
    ctx.peers->peers->for_each([&](const uint64_t& id, const peers::PeerInfo& p) {
        if (id == departed || (excluded && id == *excluded) || !p.session) return;
        const SocketAddr& addr = peers::path_addr(p.path);
        if (ctx.send.partitioned && ctx.send.partitioned->contains(addr)) return;
        recipients.push_back(Recipient{id, addr});
    });
    if (recipients.empty()) co_return;

    const uint64_t sequence = ctx.state->departure_sequence.fetch_add(1, std::memory_order_relaxed);
    const std::vector<Bytes> events = departure_events(DepartureNotice{departed, sequence, silent_since_wall_ns});
    for (const Recipient& r : recipients) {
        // One after another; each send has the datagram deadline, so a stuck peer delays the rest by
        // at most 5 s instead of stalling them.
        auto task = node::send_subprotocol_events(ctx.send, r.node_id, kDepartureSubprotocol, events);
        auto sent = co_await std::move(task);
        if (sent) counters.notices_sent.fetch_add(1, std::memory_order_relaxed);
    }
}

void spawn_departure_notice(const ControlContext& ctx, uint64_t departed) {
    uint64_t silent_since = 0;
    if (ctx.peers && ctx.peers->peer_lives)
        if (auto f = ctx.peers->peer_lives->record_of(departed)) silent_since = f->silent_since_wall_ns;
    rt::spawn(ctx.runtime, departure_notice_task(ctx, departed, std::nullopt, silent_since)).detach();
}

namespace {

// Whether another path to `departed` avoiding the edge to `sender` exists; when it does, learns the
// route through its first hop and returns true.
bool reroute(const ControlContext& ctx, uint64_t departed, uint64_t sender, const SocketAddr& sender_addr) {
    const auto self = proximity::node_key(ctx.node_id);
    auto path = ctx.peers->proximity_graph->entity_path_to(proximity::node_key(departed),
                                                           std::pair{self, proximity::node_key(sender)});
    if (!path || path->size() < 2) return false;
    const uint64_t hop = proximity::key_node_id((*path)[1]);
    if (hop == sender) return false;
    auto b = ctx.peers->peer_addrs->get(hop);
    if (!b || !is_distinct_live_peer(ctx, hop, *b, sender_addr)) return false;
    const uint16_t metric = static_cast<uint16_t>(std::clamp<size_t>(path->size(), 2, UINT16_MAX));
    ctx.routing->learn_route(departed, *b, hop, metric);
    ctx.state->counters.reroutes.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Gives the relay slot back however the task ends.
struct RelaySlot {
    std::shared_ptr<std::atomic<uint64_t>> count;
    ~RelaySlot() {
        if (count) count->fetch_sub(1, std::memory_order_acq_rel);
    }
};

}  // namespace

rt::Task<void> departure_relay_task(ControlContext ctx, uint64_t departed, uint64_t sender, SocketAddr sender_addr,
                                    uint64_t silent_since_wall_ns) {
    RelaySlot slot{ctx.relay_tasks};
    if (reroute(ctx, departed, sender, sender_addr)) co_return;
    // No path to the departed node is left: what it offers is out of reach, so its entries leave the
    // index (find and call offer it no more). Its next announcement that reaches this node puts them back.
    // Only what this node took in before the silence, or what came from the life that fell silent
    // whenever it came, goes: a copy the sender or another neighbour relayed or handed over late, even
    // one that life issued in its last moments after the sender last heard it (relayed by a peer that
    // heard it longer). A new life of the node, restarted meanwhile and announced through any peer,
    // began after the silence (its versions say so) and keeps its entries.
    uint64_t taken_until = UINT64_MAX;
    if (silent_since_wall_ns != 0)
        taken_until = peers::monotonic_at(ctx.clock->wall_ns(), ctx.clock->monotonic_ns(), silent_since_wall_ns);
    if (ctx.index &&
        !folds::CapabilityIndex::take_publisher(*ctx.index, departed, taken_until, silent_since_wall_ns).empty())
        ctx.state->counters.index_departures.fetch_add(1, std::memory_order_relaxed);
    const std::optional<uint64_t> excluded = sender;
    auto notice = departure_notice_task(ctx, departed, excluded, silent_since_wall_ns);
    co_await std::move(notice);
}

NoticeOutcome handle_departure_notice(const ControlContext& ctx, uint64_t sender, std::span<const uint8_t> bytes) {
    auto& counters = ctx.state->counters;
    auto notice = DepartureNotice::decode(bytes);
    const std::optional<SocketAddr> sender_addr = peer_addr(*ctx.peers->peers, sender);
    if (!notice || notice->departed == sender || notice->departed == ctx.node_id || !sender_addr) {
        counters.notices_ignored.fetch_add(1, std::memory_order_relaxed);
        return NoticeOutcome::Ignored;
    }
    const uint64_t d = notice->departed;
    if (!ctx.departures_seen->consult(sender, d, notice->sequence)) {
        counters.notices_replayed.fetch_add(1, std::memory_order_relaxed);
        return NoticeOutcome::Replayed;
    }
    counters.notices_received.fetch_add(1, std::memory_order_relaxed);

    ctx.peers->proximity_graph->remove_edge(proximity::node_key(sender), proximity::node_key(d));
    const WithdrawReport report = ctx.routing->withdraw_routes(d, sender, *sender_addr, /*check_primary=*/true);
    if (report.removed) counters.withdrawals.fetch_add(1, std::memory_order_relaxed);
    // The departed node's sensing streams close when no path to it is left or the path changed.
    if (ctx.sensing_departed) {
        const bool hop_changed = report.before && report.after && report.before->next_hop != report.after->next_hop;
        const bool unreachable =
            !ctx.routing->best_route(d) && !peers::is_live_direct_peer(*ctx.peers->peers, *ctx.peers->addr_index, d);
        if (report.removed ? (!report.has_route_after || hop_changed) : unreachable) ctx.sensing_departed(d);
    }
    if (!report.removed || report.has_route_after) return NoticeOutcome::Acted;

    // No route left. The departed node may still be our own live direct peer elsewhere (one this node
    // already suspects or declared failed does not count: its route must not come back).
    if (peers::is_live_direct_peer(*ctx.peers->peers, *ctx.peers->addr_index, d) && not_failing(ctx, d)) {
        auto own = peer_addr(*ctx.peers->peers, d);
        if (own && *own != *sender_addr) {
            (void)ctx.routing->set_direct_route(d, *own, d);
            return NoticeOutcome::Acted;
        }
    }
    const uint64_t running = ctx.relay_tasks->fetch_add(1, std::memory_order_acq_rel);
    if (running >= kMaxDepartureRelays) {
        ctx.relay_tasks->fetch_sub(1, std::memory_order_acq_rel);
        counters.relays_refused.fetch_add(1, std::memory_order_relaxed);
        return NoticeOutcome::Acted;
    }
    counters.relays_started.fetch_add(1, std::memory_order_relaxed);
    rt::spawn(ctx.runtime, departure_relay_task(ctx, d, sender, *sender_addr, notice->silent_since_wall_ns)).detach();
    return NoticeOutcome::Acted;
}

}  // namespace qel::zere::control
