#include "zere/traversal/upgrade.hpp"

#include "base/saturating.hpp"

#include <algorithm>
#include <vector>

#include "zere/connect/routed_handshake.hpp"
#include "zere/connect/session_moved.hpp"
#include "zere/traversal/connect_direct.hpp"

namespace qel::zere::upgrade {

namespace {

using traversal::PairStrategy;
using traversal::TraversalComponent;

constexpr uint64_t kSecond = 1'000'000'000ULL;

// Clears the entry's in-flight mark when the attempt ends, also when its task is dropped unrun.
struct InFlightGuard {
    std::shared_ptr<TraversalComponent> layer;
    uint64_t peer;
    ~InFlightGuard() {
        if (layer) layer->upgrade_states.with_mut(peer, [](UpgradeEntry& e) { e.in_flight = false; });
    }
};

void set_next(TraversalComponent& l, uint64_t peer, uint64_t at) {
    l.upgrade_states.with_mut(peer, [&](UpgradeEntry& e) { e.next_attempt_ns = at; });
}
void mark_done(TraversalComponent& l, uint64_t peer) {
    l.upgrade_states.with_mut(peer, [](UpgradeEntry& e) { e.done = true; });
}
void count_failure(TraversalComponent& l, uint64_t peer) {
    const uint64_t now = l.clock->monotonic_ns();
    l.upgrade_states.with_mut(peer, [&](UpgradeEntry& e) {
        if (e.failures != UINT32_MAX) ++e.failures;
        e.next_attempt_ns = saturating_add(now, failure_backoff_ns(e.failures, l.node_id, peer));
    });
}

// What a session carries on the streams callers opened (ordinal >= 1; the streams the node makes for
// single messages, control traffic, never count): whether it has any, whether reliable packets wait
// for their acknowledgement, and a mark that moves with every data packet sent or received on them
// and with every open and close. Flow control (credit grants and their re-sends, acknowledgements)
// leaves the mark where it is: a stream's last-activity time moves with them too, so a stream left
// open after its last message would look in use for as long as its peer re-sends a grant.
struct Traffic {
    uint64_t session_id = 0;
    bool opened = false;
    bool unacked = false;
    uint64_t mark = 0;
};

Traffic traffic_of(const Session& session) {
    StreamTable& streams = const_cast<Session&>(session).streams();
    Traffic t;
    t.session_id = session.session_id();
    streams.for_each([&](uint64_t id, const std::shared_ptr<StreamState>& s) {
        if (!s || s->ordinal == 0) return;
        t.opened = true;
        t.mark += id * 0x9E3779B97F4A7C15ULL + s->ordinal * 0xBF58476D1CE4E5B9ULL +
                  s->tx_seq.load(std::memory_order_relaxed) + s->rx_seq.load(std::memory_order_relaxed);
    });
    t.unacked = streams.has_unacked();
    return t;
}

std::optional<Traffic> peer_traffic(const TraversalComponent& l, uint64_t peer) {
    return l.peers->peers->with(
        peer, [](const peers::PeerInfo& i) { return i.session ? traffic_of(*i.session) : Traffic{}; });
}

uint64_t quiet_ns(const TraversalComponent& l) {
    return static_cast<uint64_t>(std::max<int64_t>(l.settings.upgrade_quiet.count(), 0));
}

// Whether the session is in use: reliable packets unacknowledged, or data moved on a caller's stream
// within the quiet window (a call waiting for its answer, a conversation between two messages). The
// entry keeps the mark of the last look and when it last moved; a first look at a session with
// opened streams counts as a move, so its quiet is measured from there.
bool note_busy(TraversalComponent& l, uint64_t peer, const Traffic& t) {
    const uint64_t now = l.clock->monotonic_ns();
    bool busy = t.unacked;
    const bool present = l.upgrade_states.with_mut(peer, [&](UpgradeEntry& e) {
        if (e.traffic_session != t.session_id || e.traffic_mark != t.mark) {
            e.traffic_session = t.session_id;
            e.traffic_mark = t.mark;
            e.traffic_at_ns = now;
            busy |= t.opened;
        } else if (t.opened && now - e.traffic_at_ns < quiet_ns(l)) {
            busy = true;
        }
    });
    return busy || (!present && t.opened);
}

void defer_busy(TraversalComponent& l, uint64_t peer) {
    l.traversal_stats->upgrades_deferred_busy.fetch_add(1, std::memory_order_relaxed);
    set_next(l, peer, saturating_add(l.clock->monotonic_ns(), kSecond));
}

// Where a direct handshake to the peer goes: the reflexive address it advertises, else the address a
// relay saw it at (a node behind no classified NAT, on a LAN or loopback, advertises none).
std::optional<SocketAddr> direct_target(const TraversalComponent& l, uint64_t peer) {
    if (auto reflex = l.peer_reflex_addr(peer)) return reflex;
    return l.peer_observed_addr(peer);
}

// The static key the handshake dials the peer with: the one this node dialled its session with, else,
// on a session the peer dialled (the responder learns no key), the one the peer's signed announcement
// over that session named. Zero when neither is known: no handshake can be made then.
traversal::PublicKey dial_key(const peers::PeerInfo& i) {
    if (i.proves_id() || !i.announced_key) return i.static_key;
    return *i.announced_key;
}

bool zero_key(const traversal::PublicKey& key) {
    return std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; });
}

enum class Outcome { Installed, Failed, Busy };

// A direct handshake to `addr`, installed as `Direct` only while the peer's session is `expected` and
// carries what it carried before (`before`): a call that began while the handshake ran keeps the path
// it began on (the new session's stream table starts empty), and the attempt is put off as busy; the
// peer drops the unproven session it holds aside. A session replaced meanwhile is left to the
// conditional installation, which refuses it (a failure).
rt::Task<Outcome> handshake_and_install(std::shared_ptr<TraversalComponent> layer, uint64_t peer, SocketAddr addr,
                                        traversal::PublicKey key, uint64_t expected, Traffic before) {
    TraversalComponent& l = *layer;
    l.traversal_stats->upgrades_attempted.fetch_add(1, std::memory_order_relaxed);
    auto keys = co_await traversal::routed_handshake_keys(layer, addr, peer, key);
    if (!keys) co_return Outcome::Failed;
    const auto now = peer_traffic(l, peer);
    if (now && now->session_id == before.session_id && (now->unacked || now->mark != before.mark))
        co_return Outcome::Busy;
    auto replaced = connect::current_session(l.connect, peer);
    auto out = peers::install_peer_session(l.connect.install, peer, peers::DirectPath{addr}, *keys, true, expected);
    if (!out.installed) co_return Outcome::Failed;
    // The peer keeps its relayed session until a packet under the new keys proves this one, and then
    // until the relayed one falls silent, unless this node's notice on the relayed one vouches for it.
    if (replaced && replaced->session->session_id() == expected)
        rt::spawn(l.runtime, connect::tell_session_moved(l.connect, peer, std::move(*replaced), out.session_id))
            .detach();
    co_await connect::prove_session(l.connect, peer);
    l.traversal_stats->upgrades_succeeded.fetch_add(1, std::memory_order_relaxed);
    co_return Outcome::Installed;
}

// Records how an attempt's handshake ended.
void settle(TraversalComponent& l, uint64_t peer, Outcome outcome) {
    if (outcome == Outcome::Installed) return mark_done(l, peer);
    if (outcome == Outcome::Busy) return defer_busy(l, peer);
    count_failure(l, peer);
}

}  // namespace

uint64_t mix(uint64_t x) noexcept {
    uint64_t z = x + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z >> 40;
}

uint64_t jittered_ns(uint64_t base_ns, uint64_t span_ns, uint64_t r) noexcept {
    const auto cut = static_cast<uint64_t>((static_cast<unsigned __int128>(span_ns) * r) >> 24);
    return base_ns - cut;
}

uint64_t pair_deferral_ns(PairStrategy strategy, uint64_t own_id, uint64_t peer) noexcept {
    const uint64_t r = mix(swap32(peer) ^ own_id);
    if (strategy == PairStrategy::Punch) return jittered_ns(30 * kSecond, 7'500'000'000ULL, r);
    return jittered_ns(300 * kSecond, 75 * kSecond, r);
}

uint64_t failure_backoff_ns(uint32_t failures, uint64_t own_id, uint64_t peer) noexcept {
    const uint32_t k = std::min<uint32_t>(failures, 5) + 1;
    const uint64_t base = (uint64_t{1} << k) * kSecond;
    const uint64_t r = mix(own_id ^ swap32(peer) ^ (uint64_t{failures} * 0x2545F4914F6CDD1DULL));
    return jittered_ns(base, base / 4, r);
}

rt::Task<void> direct_upgrade_attempt(std::shared_ptr<TraversalComponent> layer, uint64_t peer) {
    InFlightGuard guard{layer, peer};
    TraversalComponent& l = *layer;
    struct Seen {
        SocketAddr addr;
        uint64_t session_id = 0;
        Traffic traffic;
        traversal::PublicKey key{};
        std::optional<uint64_t> relay_node;
    };
    auto seen = l.peers->peers->with(peer, [](const peers::PeerInfo& i) {
        Seen s{peers::path_addr(i.path), i.session_id(), i.session ? traffic_of(*i.session) : Traffic{}, dial_key(i),
               std::nullopt};
        if (auto* r = std::get_if<peers::RelayedPath>(&i.path)) s.relay_node = r->relay_node;
        return s;
    });
    if (!seen) co_return;
    if (l.peers->addr_index->get(seen->addr) == peer) co_return mark_done(l, peer);
    const uint64_t now = l.clock->monotonic_ns();
    if (note_busy(l, peer, seen->traffic)) co_return defer_busy(l, peer);
    const PairStrategy strategy = traversal::pair_strategy(l.own_nat_type(), l.peer_nat_type(peer));
    if (strategy == PairStrategy::Relay)
        co_return set_next(l, peer, saturating_add(now, pair_deferral_ns(strategy, l.node_id, peer)));
    if (strategy == PairStrategy::Punch) {
        set_next(l, peer, saturating_add(now, pair_deferral_ns(strategy, l.node_id, peer)));
        if (!seen->relay_node) co_return;
        auto coordinator_addr = l.peers->peer_addrs->get(*seen->relay_node);
        if (!coordinator_addr || !l.peers->peers->contains(*seen->relay_node)) co_return;
        auto punched = co_await traversal::punch_exchange(layer, peer, *seen->relay_node, *coordinator_addr);
        if (!punched) co_return;
        const Outcome outcome =
            co_await handshake_and_install(layer, peer, *punched, seen->key, seen->session_id, seen->traffic);
        // A failed handshake after a punch keeps the pair's deferral set above.
        if (outcome != Outcome::Failed) settle(l, peer, outcome);
        co_return;
    }
    auto target = direct_target(l, peer);
    if (!target || zero_key(seen->key)) co_return count_failure(l, peer);
    if (*target == seen->addr) co_return mark_done(l, peer);
    settle(l, peer, co_await handshake_and_install(layer, peer, *target, seen->key, seen->session_id, seen->traffic));
}

void upgrade_tick(const std::shared_ptr<TraversalComponent>& layer) {
    TraversalComponent& l = *layer;
    const uint64_t now = l.clock->monotonic_ns();
    std::vector<uint64_t> due;
    l.peers->peers->for_each([&](const uint64_t& n, const peers::PeerInfo& info) {
        if (l.node_id >= n) return;
        if (l.peers->addr_index->get(peers::path_addr(info.path)) == n) return;
        auto e = l.upgrade_states.get(n);
        if (e && (e->done || e->in_flight || e->next_attempt_ns > now)) return;
        due.push_back(n);
    });
    for (uint64_t n : due) {
        const bool spawn = l.upgrade_states.update_or_insert(
            n,
            [&] {
            return UpgradeEntry{now, 0, false, false};
            },
            [&](UpgradeEntry& e) {
            if (e.in_flight || e.next_attempt_ns > now) return false;
            e.in_flight = true;
            return true;
        });
        if (spawn) rt::spawn(l.runtime, direct_upgrade_attempt(layer, n)).detach();
    }
}

node::UpgradePass upgrade_pass(std::weak_ptr<TraversalComponent> weak) {
    return [weak]() -> rt::Task<void> {
        if (auto layer = weak.lock()) upgrade_tick(layer);
        co_return;
    };
}

}  // namespace qel::zere::upgrade
