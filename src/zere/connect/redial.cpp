#include "zere/connect/redial.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "crypto/noise.hpp"
#include "zere/connect/routed_handshake.hpp"
#include "zere/maintenance/probe.hpp"
#include "zere/node/pending_routed.hpp"
#include "zere/peers/install.hpp"

namespace qel::zere::connect {

// The file's own helpers, in a namespace of their own: the folder builds in unity batches.
namespace redial_impl {

using std::chrono::nanoseconds;

nanoseconds clamp_ns(nanoseconds v, nanoseconds lo, nanoseconds hi) { return std::max(lo, std::min(v, hi)); }

uint64_t mix(uint64_t x) noexcept {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// Whether `peer` is back: it has a session made with the static key being dialled, or a session it
// dialled itself meanwhile (both ends re-dial after a cut), answered here, on which it proved its id
// (its signed announcement bound it again). A session someone else's handshake installed under the
// peer's id (it names itself by a bare claim) leaves the re-dial going, and so does a session this
// node dialled with another key (the old session of a peer that restarted with a new one). So does a
// session through a relay other than the address being dialled: the pair was reached over a third node
// while the peer's own address was still cut off (a long cut), and ending the re-dial there would keep
// the pair on that path after the heal, apart again as soon as the third node goes.
// A session `stale` (the old life's, answered here) is not the peer being back either.
bool peer_back(const peers::PeersComponent& tables, uint64_t peer, const std::array<uint8_t, 32>& key,
               const SocketAddr& dialled, uint64_t stale) {
    enum class Held : uint8_t { None, DialledKey, Answered, Other };
    const Held held = tables.peers
                          ->with(
                              peer,
                              [&](const peers::PeerInfo& p) {
        if (!p.session || (stale != 0 && p.session_id() == stale)) return Held::None;
        if (std::holds_alternative<peers::RelayedPath>(p.path) && peers::path_addr(p.path) != dialled)
            return Held::Other;
        if (p.static_key == key) return Held::DialledKey;
        return p.proves_id() ? Held::Other : Held::Answered;
                              })
        .value_or(Held::None);
    return held == Held::DialledKey || (held == Held::Answered && peers::peer_proven(tables, peer));
}

}  // namespace redial_impl

using namespace redial_impl;

RedialSettings RedialSettings::for_intervals(node::Duration heartbeat, node::Duration handshake) {
    using namespace std::chrono_literals;
    const nanoseconds hb = heartbeat.is_max() ? nanoseconds(60s) : heartbeat.to_chrono();
    const nanoseconds interval = clamp_ns(hb.count() == 0 ? nanoseconds(1s) : hb, 100ms, 60s);
    RedialSettings s;
    s.attempt_timeout = clamp_ns(interval, 100ms, std::max<nanoseconds>(handshake.to_chrono(), 100ms));
    s.first_delay = interval;
    s.max_delay = std::min<nanoseconds>(2 * interval, 60s);
    return s;
}

nanoseconds redial_pause(const RedialSettings& s, uint64_t self, uint64_t peer, uint64_t attempt) {
    nanoseconds pause = s.first_delay;
    for (uint64_t k = 1; k < attempt && pause < s.max_delay; ++k) pause *= 2;
    pause = std::min(pause, s.max_delay);
    // A quarter either way, drawn from both ids and the attempt: the same for a given re-dial, never
    // the same for the two ends of a pair.
    const int64_t quarter = pause.count() / 4;
    if (quarter <= 0) return pause;
    const uint64_t draw = mix(self ^ mix(peer ^ mix(attempt)));
    const int64_t offset = static_cast<int64_t>(draw % static_cast<uint64_t>(2 * quarter + 1)) - quarter;
    return pause + nanoseconds(offset);
}

// A re-dial's place in the table, given back when its task ends, however it ends.
class RedialPlace {
public:
    RedialPlace(std::weak_ptr<Redials> table, uint64_t peer, uint64_t token)
        : table_(std::move(table)), peer_(peer), token_(token) {}
    RedialPlace(RedialPlace&& o) noexcept
        : table_(std::exchange(o.table_, {})), peer_(o.peer_), token_(std::exchange(o.token_, 0)) {}
    RedialPlace(const RedialPlace&) = delete;
    RedialPlace& operator=(const RedialPlace&) = delete;
    RedialPlace& operator=(RedialPlace&&) = delete;
    ~RedialPlace() {
        if (auto t = table_.lock(); t && token_ != 0) t->release(peer_, token_);
    }

private:
    std::weak_ptr<Redials> table_;
    uint64_t peer_ = 0;
    uint64_t token_ = 0;
};

namespace redial_impl {

bool zero_key(const std::array<uint8_t, 32>& key) {
    return std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; });
}

enum class Ended : uint8_t { Reconnected, Superseded, GaveUp, Shutdown };

// Where the next attempt dials `peer`. For the key the re-dial began with (`began_key`), the address
// it began with; for a key a new life announced, where the announcement's first relay completed its
// handshake with that key, when the relay said so. A copy without that ("seen_at": from a plain relay,
// or a first relay that reaches the new life only through others) names only the node that relayed it
// here: the old life's address is tried once for the new key (a life restarted on the same port
// answers there), and once that went unanswered the new life is dialled through the relaying node,
// which reaches it (the announcement came from there), rather than at the dead address again and again.
SocketAddr attempt_addr(const Redials& table, const maintenance::EvictedPeer& peer,
                        const std::array<uint8_t, 32>& began_key, bool old_addr_failed) {
    const AnnouncedPlace place = table.place_of(peer.node_id);
    if (place.key == peer.static_key) {
        if (place.seen_at) return *place.seen_at;
        if (peer.static_key != began_key && old_addr_failed && place.relay) return *place.relay;
    }
    return peer.addr;
}

// The peer announced another static key than the one dialled (a new process): the re-dial goes on with it.
void take_announced_key(const Dialer& d, Redials& table, uint64_t token, maintenance::EvictedPeer& peer) {
    if (!d.announced_key) return;
    const auto key = d.announced_key(peer.node_id);
    if (!key || *key == peer.static_key || zero_key(*key)) return;
    peer.static_key = *key;
    table.dials(peer.node_id, token, peer.static_key);
    table.counters.new_key.fetch_add(1, std::memory_order_relaxed);
    const std::string line = fmt::format(
        "zere: node {:016x}: peer {:016x} restarted with a new static key; the re-dial of its old key stopped and "
        "dials the key it announces\n",
        d.connect.node_id, peer.node_id);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// After a re-dial installed its session: the renewed announcement that proves this node to a peer
// holding it for failed (the new session is only a claim of this node's id there). A peer that still
// held the old session took the new one as a candidate and read the first packet on it only as its
// proof, while it probed the old one: so when the peer was not yet heard on the new session, the
// announcement goes once more at the first packet it sends on it (it has installed it then), within
// `bound` and while the session is the peer's.
rt::Task<void> prove_to_peer(const ConnectContext& ctx, uint64_t peer, std::chrono::nanoseconds bound) {
    co_await push_renewed_announcement(ctx.announcement);
    const auto session =
        ctx.install.peers->peers->with(peer, [](const peers::PeerInfo& p) { return p.session; }).value_or(nullptr);
    if (!session || session->packets_accepted() != 0) co_return;
    rt::NodeClock& clock = *ctx.clock;
    const uint64_t end = rt::NodeClock::deadline_after(clock.monotonic_ns(), bound);
    const auto tick = std::max<nanoseconds>(ctx.handshake_timeout / 4, std::chrono::milliseconds(10));
    const auto current = [&] {
        return ctx.install.peers->peers->with(peer, [&](const peers::PeerInfo& p) { return p.session == session; })
            .value_or(false);
    };
    while (session->packets_accepted() == 0) {
        // Replaced (the peer's own dial made the pair's session) or gone: nothing to prove on it.
        if (clock.monotonic_ns() >= end || !current()) co_return;
        co_await clock.sleep(tick);
    }
    co_await push_renewed_announcement(ctx.announcement);
}

rt::Task<Ended> redial_attempts(std::shared_ptr<Dialer> d, std::shared_ptr<Redials> table, uint64_t token,
                                node::NodeShutdown wake, maintenance::EvictedPeer peer) {
    ConnectContext ctx = d->connect;
    ctx.handshake_timeout = d->settings.attempt_timeout;
    rt::NodeClock& clock = *ctx.clock;
    const uint64_t give_up_at = rt::NodeClock::deadline_after(clock.monotonic_ns(), d->settings.give_up_after);
    const std::array<uint8_t, 32> began_key = peer.static_key;  // the key `peer.addr` is known for
    std::optional<std::array<uint8_t, 32>> failed_at_old;       // a new key the old address did not answer
    for (uint64_t attempt = 1;; ++attempt) {
        // Lowered before the key is read: a new key announced from here on wakes the next pause.
        wake.flag()->store(false, std::memory_order_release);
        take_announced_key(*d, *table, token, peer);
        const SocketAddr addr = attempt_addr(*table, peer, began_key, failed_at_old == peer.static_key);
        if (peer_back(*ctx.install.peers, peer.node_id, peer.static_key, addr,
                      table->stale_session(peer.node_id, token)))
            co_return Ended::Superseded;
        table->counters.attempts.fetch_add(1, std::memory_order_relaxed);
        auto answer = co_await connect_via(ctx, addr, peer.static_key, peer.node_id, /*installs_answer=*/true);
        if (answer) {
            co_await take_routed_answer(ctx, peer.node_id, addr, std::move(*answer));
            // The peer may still hold this node for failed; a fresh signature shows it this node is back.
            co_await prove_to_peer(ctx, peer.node_id,
                                   nanoseconds(2 * maintenance::kProbeBound_ns) + d->settings.max_delay);
            co_return Ended::Reconnected;
        }
        if (peer.static_key != began_key && addr == peer.addr) failed_at_old = peer.static_key;
        const uint64_t now = clock.monotonic_ns();
        if (now >= give_up_at) co_return Ended::GaveUp;
        const uint64_t resume =
            std::min(give_up_at,
                     rt::NodeClock::deadline_after(now, redial_pause(d->settings, ctx.node_id, peer.node_id, attempt)));
        // Cut short when the peer announces another key meanwhile.
        (void)co_await wake.sleep_until(clock, resume);
    }
}

rt::Task<void> redial(std::shared_ptr<Dialer> d, std::shared_ptr<Redials> table, RedialPlace place, uint64_t token,
                      node::NodeShutdown wake, maintenance::EvictedPeer peer) {
    (void)place;
    const node::NodeShutdown shutdown = d->shutdown;
    auto ended = co_await shutdown.race(redial_attempts(d, table, token, std::move(wake), std::move(peer)));
    switch (ended.value_or(Ended::Shutdown)) {
        case Ended::Reconnected: table->counters.reconnected.fetch_add(1, std::memory_order_relaxed); break;
        case Ended::Superseded: table->counters.superseded.fetch_add(1, std::memory_order_relaxed); break;
        case Ended::GaveUp: table->counters.given_up.fetch_add(1, std::memory_order_relaxed); break;
        case Ended::Shutdown: break;
    }
}

}  // namespace redial_impl

void Redials::evicted(const std::shared_ptr<Dialer>& d, const maintenance::EvictedPeer& peer) { start(d, peer); }

void Redials::start(const std::shared_ptr<Dialer>& d, const maintenance::EvictedPeer& peer, uint64_t stale_session) {
    if (zero_key(peer.static_key)) {
        counters.no_key.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (!d || d->shutdown.is_set()) return;
    uint64_t token = 0;
    node::NodeShutdown wake(std::make_shared<std::atomic<bool>>(false), std::make_shared<rt::Notify>());
    {
        std::lock_guard lock(mu_);
        if (active_.contains(peer.node_id)) return;
        if (active_.size() >= d->settings.max_peers) {
            counters.over_cap.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        token = next_token_++;
        active_.emplace(peer.node_id, Active{token, peer.static_key, wake, stale_session});
    }
    counters.started.fetch_add(1, std::memory_order_relaxed);
    RedialPlace place(weak_from_this(), peer.node_id, token);
    rt::spawn(d->runtime, redial(d, shared_from_this(), std::move(place), token, std::move(wake), peer)).detach();
}

void Redials::arm(const std::shared_ptr<Dialer>& dialer) {
    std::lock_guard lock(mu_);
    dialer_ = dialer;
}

void Redials::announced(uint64_t peer, const AnnouncedPlace& where) {
    std::shared_ptr<Dialer> d;
    bool running = false;
    std::array<uint8_t, 32> dialling{};  // the key the running re-dial dials
    node::NodeShutdown wake;
    {
        std::lock_guard lock(mu_);
        d = dialer_.lock();
        auto it = active_.find(peer);
        running = it != active_.end();
        if (running) {
            dialling = it->second.key;
            wake = it->second.wake;
        }
    }
    if (!d || !d->announced_key || d->shutdown.is_set()) return;
    const auto key = d->announced_key(peer);
    if (!key || zero_key(*key)) return;
    AnnouncedPlace at = where;
    at.key = *key;
    const uint64_t now = d->connect.clock->monotonic_ns();
    const uint64_t window = static_cast<uint64_t>(d->settings.first_delay.count());
    // The place is kept for a key this node may come to dial: one the index did not name before, of a
    // peer it holds or re-dials (a steady re-announce, or a member it never met, keeps nothing).
    // A copy that names no "seen_at" still names the node it came through, which reaches the new life.
    bool moved = false;
    if ((at.seen_at || at.relay) &&
        (running || (at.key_before != at.key && d->connect.install.peers->peers->contains(peer)))) {
        std::lock_guard lock(mu_);
        moved = keep_place_locked(peer, at, now, d->settings.max_peers);
    }
    if (!running) return dial_new_key(d, peer, at);
    // The re-dial already dials this key (an eviction after the new life announced): it goes on at the
    // place named, at once when this copy is the first to name it.
    const bool same_key = *key == dialling;
    if (same_key && !moved) return;
    {
        std::lock_guard lock(mu_);
        if (!admit_locked(peer, now, window, d->settings.max_peers)) {
            counters.rationed.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    if (same_key) return wake.raise();
    // The handshake in flight towards the old key is never answered now: taken away here, its wait ends
    // at once ("handshake channel dropped"), and the pause after it is cut short.
    (void)d->connect.install.peers->pending_routed->take_if(
        relay::PendingRouted::key_of(peer),
        [&](const relay::PendingRouted::Entry& e) { return e.state && e.state->remote_static() == dialling; });
    wake.raise();
}

void Redials::dial_new_key(const std::shared_ptr<Dialer>& d, uint64_t peer, const AnnouncedPlace& at) {
    // A session this node dialled names the key it was made with; one it answered names the key its
    // peer announced over it, else the key the index named before this announcement: another key
    // announced now makes it the old life's.
    std::optional<maintenance::EvictedPeer> held;
    uint64_t stale = 0;
    d->connect.install.peers->peers->with(peer, [&](const peers::PeerInfo& p) {
        if (!p.session) return;
        const SocketAddr addr = p.handshake_addr.value_or(peers::path_addr(p.path));
        if (p.proves_id()) {
            held = maintenance::EvictedPeer{peer, addr, p.static_key};
            return;
        }
        auto before = p.announced_key && p.announced_on == p.session_id() ? p.announced_key : at.key_before;
        if (before && !zero_key(*before)) {
            held = maintenance::EvictedPeer{peer, addr, *before};
            stale = p.session_id();
        }
    });
    if (!held || at.key == held->static_key) return;
    {
        std::lock_guard lock(mu_);
        if (!admit_locked(peer, d->connect.clock->monotonic_ns(),
                          static_cast<uint64_t>(d->settings.first_delay.count()), d->settings.max_peers)) {
            counters.rationed.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    // Its first attempt dials the announced key, where the announcement says it is reached.
    start(d, *held, stale);
}

bool Redials::keep_place_locked(uint64_t peer, const AnnouncedPlace& where, uint64_t now_ns, size_t cap) {
    auto it = places_.find(peer);
    // Where the first relay saw the key beats the node a later copy of it came through.
    if (it != places_.end() && it->second.place.key == where.key && it->second.place.seen_at && !where.seen_at)
        return false;
    // Another node relaying the same key is no move: any of them reaches the new life.
    const bool moved = it == places_.end() || it->second.place.key != where.key ||
                       it->second.place.seen_at != where.seen_at || (!it->second.place.relay && where.relay);
    if (it == places_.end() && places_.size() >= std::max<size_t>(cap, 1)) {
        auto oldest = std::min_element(places_.begin(), places_.end(),
                                       [](const auto& x, const auto& y) { return x.second.at_ns < y.second.at_ns; });
        places_.erase(oldest);
    }
    places_.insert_or_assign(peer, Placed{where, now_ns});
    return moved;
}

bool Redials::admit_locked(uint64_t peer, uint64_t now_ns, uint64_t window_ns, size_t cap) {
    const auto recent = [&](uint64_t at) { return now_ns < at + window_ns; };
    auto it = acted_.find(peer);
    if (it != acted_.end()) {
        if (recent(it->second)) return false;
        it->second = now_ns;
        return true;
    }
    if (acted_.size() >= cap) std::erase_if(acted_, [&](const auto& e) { return !recent(e.second); });
    if (acted_.size() >= cap) return false;
    acted_.emplace(peer, now_ns);
    return true;
}

void Redials::dials(uint64_t peer, uint64_t token, const std::array<uint8_t, 32>& key) {
    std::lock_guard lock(mu_);
    if (auto it = active_.find(peer); it != active_.end() && it->second.token == token) it->second.key = key;
}

AnnouncedPlace Redials::place_of(uint64_t peer) const {
    std::lock_guard lock(mu_);
    auto it = places_.find(peer);
    return it == places_.end() ? AnnouncedPlace{} : it->second.place;
}

uint64_t Redials::stale_session(uint64_t peer, uint64_t token) const {
    std::lock_guard lock(mu_);
    auto it = active_.find(peer);
    return it == active_.end() || it->second.token != token ? 0 : it->second.stale_session;
}

void Redials::release(uint64_t peer, uint64_t token) {
    std::lock_guard lock(mu_);
    auto it = active_.find(peer);
    if (it != active_.end() && it->second.token == token) {
        active_.erase(it);
        places_.erase(peer);
    }
}

std::vector<std::pair<const char*, uint64_t>> redial_stats(const Redials& r) {
    const RedialCounters& c = r.counters;
    const auto v = [](const std::atomic<uint64_t>& x) { return x.load(std::memory_order_relaxed); };
    return {{"active", r.active()},          {"started", v(c.started)},
            {"attempts", v(c.attempts)},     {"reconnected", v(c.reconnected)},
            {"superseded", v(c.superseded)}, {"given_up", v(c.given_up)},
            {"no_key", v(c.no_key)},         {"over_cap", v(c.over_cap)},
            {"new_key", v(c.new_key)},       {"rationed", v(c.rationed)}};
}

size_t Redials::active() const {
    std::lock_guard lock(mu_);
    return active_.size();
}

bool Redials::redialling(uint64_t peer) const {
    std::lock_guard lock(mu_);
    return active_.contains(peer);
}

}  // namespace qel::zere::connect
