#include "zere/control/relay_pace.hpp"

#include <algorithm>
#include <chrono>

#include "runtime/time.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/peers/subprotocol_send.hpp"
#include "zere/wire/subprotocol.hpp"

namespace qel::zere::control {

// ---- the pace table ----

void RelayPace::refill(Entry& e, uint64_t now_ns) {
    if (now_ns <= e.last_ns) return;
    const uint64_t cap = uint64_t{kBurst} * kMilli;
    const unsigned __int128 gained = static_cast<unsigned __int128>(now_ns - e.last_ns) * kPerSec / 1'000'000ULL;
    e.milli_tokens = gained >= cap ? cap : std::min<uint64_t>(cap, e.milli_tokens + static_cast<uint64_t>(gained));
    e.last_ns = now_ns;
}

RelayPace::Entry* RelayPace::entry(uint64_t peer, uint64_t now_ns) {
    if (auto it = peers_.find(peer); it != peers_.end()) {
        refill(it->second, now_ns);
        return &it->second;
    }
    if (peers_.size() >= kMaxPeers) {
        // Neighbours with nothing owed and a full bucket are where a new entry would start anyway.
        boost::unordered::erase_if(peers_, [&](const auto& kv) {
            const Entry& e = kv.second;
            if (e.behind || e.catching_up) return false;
            Entry bucket;
            bucket.milli_tokens = e.milli_tokens;
            bucket.last_ns = e.last_ns;
            refill(bucket, now_ns);
            return bucket.milli_tokens == uint64_t{kBurst} * kMilli;
        });
        if (peers_.size() >= kMaxPeers) return nullptr;
    }
    Entry& e = peers_[peer];
    e.last_ns = now_ns;
    return &e;
}

void RelayPace::keep_late(Entry& e, uint64_t origin, const Bytes& payload) {
    for (Late& l : e.late)
        if (l.origin == origin) {
            l.payload = payload;
            return;
        }
    if (e.late.size() >= kMaxLate) {
        late_dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    e.late.push_back(Late{origin, payload});
}

RelayPace::Relay RelayPace::relay(uint64_t peer, uint64_t origin, const Bytes& payload, uint64_t now_ns,
                                  const HeldAnnouncements& held, bool may_send) {
    std::lock_guard lock(mu_);
    Entry* e = entry(peer, now_ns);
    if (!e) return Relay{may_send, false};
    if (!e->behind) {
        if (may_send && e->milli_tokens >= kMilli) {
            e->milli_tokens -= kMilli;
            return Relay{true, false};
        }
        // Out of tokens: from here the catch-up brings it what is kept from now on; the relays of copies
        // kept before (their fan-outs may still be on their way) are kept for it.
        e->behind = true;
        e->cursor = held.last_seq();
        keep_late(*e, origin, payload);
        const bool start = !e->catching_up;
        e->catching_up = true;
        return Relay{false, start};
    }
    // Behind: a copy kept after the point it has been brought to comes with the catch-up.
    if (auto seq = held.seq_of(origin); seq && *seq > e->cursor) return Relay{false, false};
    keep_late(*e, origin, payload);
    return Relay{false, false};
}

bool RelayPace::hand_over(uint64_t peer, uint64_t now_ns) {
    std::lock_guard lock(mu_);
    Entry* e = entry(peer, now_ns);
    if (!e) return false;
    e->behind = true;
    e->cursor = 0;
    ++e->epoch;
    const bool start = !e->catching_up;
    e->catching_up = true;
    return start;
}

std::optional<RelayPace::Grant> RelayPace::reserve(uint64_t peer, uint64_t now_ns) {
    std::lock_guard lock(mu_);
    auto it = peers_.find(peer);
    if (it == peers_.end()) return std::nullopt;
    Entry& e = it->second;
    refill(e, now_ns);
    Grant g;
    g.cursor = e.cursor;
    g.epoch = e.epoch;
    g.tokens = std::min<size_t>(kStep, e.milli_tokens / kMilli);
    e.milli_tokens -= g.tokens * kMilli;
    if (g.tokens == 0) {
        const uint64_t missing = kStep * kMilli - e.milli_tokens;
        g.wait_ns = (missing * 1'000'000ULL + kPerSec - 1) / kPerSec;
        return g;
    }
    const size_t n = std::min(g.tokens, e.late.size());
    for (size_t i = 0; i < n; ++i) g.late.push_back(std::move(e.late[i].payload));
    e.late.erase(e.late.begin(), e.late.begin() + static_cast<std::ptrdiff_t>(n));
    return g;
}

bool RelayPace::commit(uint64_t peer, const Grant& grant, size_t unused, uint64_t cursor,
                       const HeldAnnouncements& held) {
    std::lock_guard lock(mu_);
    auto it = peers_.find(peer);
    if (it == peers_.end()) return true;
    Entry& e = it->second;
    e.milli_tokens = std::min<uint64_t>(uint64_t{kBurst} * kMilli, e.milli_tokens + unused * kMilli);
    if (e.epoch == grant.epoch) e.cursor = std::max(e.cursor, cursor);
    if (!e.late.empty() || !held.after(e.cursor, 1).empty()) return false;
    e.behind = false;
    e.catching_up = false;
    return true;
}

void RelayPace::forget(uint64_t peer) {
    std::lock_guard lock(mu_);
    peers_.erase(peer);
}

size_t RelayPace::size() const {
    std::lock_guard lock(mu_);
    return peers_.size();
}

bool RelayPace::behind(uint64_t peer) const {
    std::lock_guard lock(mu_);
    auto it = peers_.find(peer);
    return it != peers_.end() && it->second.behind;
}

// ---- the catch-up ----

bool indexed_at(const folds::CapabilityFold& index, uint64_t origin, uint64_t version) {
    const auto entries = folds::CapabilityIndex::entries_of(index, origin);
    return std::any_of(entries.begin(), entries.end(),
                       [version](const folds::IndexedEntry& e) { return e.generation == version; });
}

bool relay_within_pace(const ControlContext& ctx, uint64_t peer, uint64_t origin, const Bytes& payload, bool may_send) {
    const RelayPace::Relay r =
        ctx.state->pace.relay(peer, origin, payload, ctx.clock->monotonic_ns(), ctx.state->held, may_send);
    if (r.start_catch_up) start_catch_up(ctx, peer);
    if (r.send) return true;
    ctx.state->counters.fan_out_paced.fetch_add(1, std::memory_order_relaxed);
    return false;
}

namespace {

rt::Task<void> catch_up(ControlContext ctx, uint64_t peer) {
    RelayPace& pace = ctx.state->pace;
    const HeldAnnouncements& held = ctx.state->held;
    for (;;) {
        if (!ctx.peers->peers->contains(peer)) {
            pace.forget(peer);
            co_return;
        }
        std::optional<RelayPace::Grant> grant = pace.reserve(peer, ctx.clock->monotonic_ns());
        if (!grant) co_return;
        if (grant->tokens == 0) {
            const uint64_t until =
                rt::NodeClock::deadline_after(ctx.clock->monotonic_ns(), std::chrono::nanoseconds(grant->wait_ns));
            co_await ctx.clock->sleep_until(until);
            continue;
        }
        std::vector<Bytes> out = std::move(grant->late);
        uint64_t cursor = grant->cursor;
        while (out.size() < grant->tokens) {
            const std::vector<HeldAnnouncements::Held> next = held.after(cursor, grant->tokens - out.size());
            if (next.empty()) break;
            for (const HeldAnnouncements::Held& h : next) {
                cursor = h.seq;
                if (h.origin != peer && indexed_at(*ctx.index, h.origin, h.version)) out.push_back(h.bytes);
            }
        }
        size_t sent = 0;
        for (const Bytes& bytes : out) {
            auto done = co_await node::send_subprotocol(ctx.send, peer, kAnnouncementSubprotocol, bytes);
            if (!done) {  // the peer is gone or its session is
                pace.forget(peer);
                co_return;
            }
            ++sent;
            ctx.state->counters.handed_over.fetch_add(1, std::memory_order_relaxed);
        }
        if (pace.commit(peer, *grant, grant->tokens - sent, cursor, held)) co_return;
    }
}

}  // namespace

rt::Task<void> hand_over_announcements(ControlContext ctx, uint64_t peer) {
    if (!ctx.state->pace.hand_over(peer, ctx.clock->monotonic_ns())) co_return;
    co_await catch_up(std::move(ctx), peer);
}

void hand_over_at_bring_up(const ControlContext& ctx, uint64_t peer) {
    const auto session = ctx.peers->peers->with(peer, [](const peers::PeerInfo& p) -> std::optional<uint64_t> {
        if (!p.session) return std::nullopt;
        return p.session_id();
    });
    if (session && *session) {
        const bool heard =
            ctx.peers->peers
                ->with(peer, [](const peers::PeerInfo& p) { return p.session && p.session->packets_accepted() != 0; })
                .value_or(false);
        // The session's first heartbeat came first and handed over already.
        if (ctx.state->hand_overs.begin(peer, **session, heard) == SessionHandOvers::Verdict::Skip) return;
    }
    rt::spawn(ctx.runtime, hand_over_announcements(ctx, peer)).detach();
}

void hand_over_if_unheard(const ControlContext& ctx, uint64_t peer, uint64_t session_id) {
    switch (ctx.state->hand_overs.begin(peer, session_id, true)) {
        case SessionHandOvers::Verdict::Skip: return;
        case SessionHandOvers::Verdict::First:
            ctx.state->counters.handed_over_late.fetch_add(1, std::memory_order_relaxed);
            break;
        case SessionHandOvers::Verdict::Again:
            ctx.state->counters.handed_over_again.fetch_add(1, std::memory_order_relaxed);
            break;
    }
    rt::spawn(ctx.runtime, hand_over_announcements(ctx, peer)).detach();
}

void start_catch_up(const ControlContext& ctx, uint64_t peer) { rt::spawn(ctx.runtime, catch_up(ctx, peer)).detach(); }

}  // namespace qel::zere::control
