#include "zere/streams/credit.hpp"

#include "zere/wire/reliability.hpp"
#include "zere/wire/session.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace qel::zere::streams {
namespace {

uint64_t last_granted(const StreamState& s) noexcept {
    return s.rx_grant_limit.load(std::memory_order_acquire) - s.rx_window.load(std::memory_order_relaxed);
}

}  // namespace

bool record_consumed(StreamState& s, uint64_t cost) noexcept {
    s.rx_consumed.fetch_add(cost, std::memory_order_acq_rel);
    return grant_due(s);
}

bool grant_due(const StreamState& s) noexcept {
    const uint32_t window = s.rx_window.load(std::memory_order_relaxed);
    if (window == 0) return false;
    const uint64_t consumed = s.rx_consumed.load(std::memory_order_acquire);
    const uint64_t granted = last_granted(s);
    return consumed > granted &&
           consumed - granted >= grown_grant_step(window, s.rx_growth.load(std::memory_order_relaxed));
}

bool ungranted(const StreamState& s) noexcept {
    return s.rx_consumed.load(std::memory_order_acquire) > last_granted(s);
}

std::optional<uint64_t> take_grant(StreamState& s) noexcept {
    uint64_t limit = s.rx_grant_limit.load(std::memory_order_acquire);
    for (;;) {
        const uint64_t window = s.rx_window.load(std::memory_order_relaxed);
        const uint64_t consumed = s.rx_consumed.load(std::memory_order_acquire);
        if (consumed <= limit - window) return std::nullopt;
        if (s.rx_grant_limit.compare_exchange_weak(limit, consumed + window, std::memory_order_acq_rel))
            return consumed;
    }
}

namespace {

bool same_owner(const std::weak_ptr<StreamState>& a, const std::shared_ptr<StreamState>& b) noexcept {
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

uint64_t CreditLedger::grow_for_grant(const std::shared_ptr<StreamState>& sp, uint64_t consumed, uint64_t now_ns) {
    StreamState& s = *sp;
    const uint32_t base = s.rx_window.load(std::memory_order_relaxed);
    // Only reliable streams grow: a larger burst is more to lose at a full socket buffer, and only a
    // reliable stream gets it back.
    if (base == 0 || !s.reliable) return 0;
    // What the reliable receive side refused so far, and the bytes its reorder window can take: read
    // before the ledger's lock, so that no two locks are held at once here.
    uint64_t refused = 0;
    uint64_t reorder_cap = UINT64_MAX;
    {
        std::lock_guard lock(s.mutex);
        if (auto* r = dynamic_cast<const ReliableStream*>(s.reliability.get())) {
            refused = r->refused_beyond_window() + r->refused_too_many_gaps();
            reorder_cap = std::clamp<uint64_t>(r->window(), 64, 16384) * kMaxPacketCost;
        }
    }
    const uint64_t backlog = s.inbound_bytes.load(std::memory_order_acquire);

    std::lock_guard lock(mu_);
    auto [it, fresh] = receivers_.try_emplace(&s);
    Receiver& e = it->second;
    if (fresh || !same_owner(e.state, sp)) {
        // A state at the address of one that is gone starts afresh. The first round begins now, with
        // what is consumed now: bytes consumed before the clock started would count in its rate.
        growth_total_ -= std::min(growth_total_, e.growth);
        const uint64_t granted = s.rx_grant_limit.load(std::memory_order_acquire) - base;
        e = Receiver{sp, base, 0, consumed, now_ns, refused, granted};
    } else if (!e.started) {
        // An inherited window's first grant: its first round begins now, and the figure carries the
        // growth from here on.
        e.started = true;
        e.round_start = consumed;
        e.round_start_ns = now_ns;
        e.round_refused = refused;
        e.last_figure = s.rx_grant_limit.load(std::memory_order_acquire) - base;
        s.rx_growth.store(e.growth, std::memory_order_relaxed);
    }
    const uint64_t window = base + e.growth;
    uint64_t next = window;
    // A round ends two grant steps (at least a quarter of the starting window, at least a packet)
    // short of a whole window: the sender's limit trails consumption by up to a step, this rule sees
    // the consumption only at grants, a step apart, and a window is seldom a whole number of packets,
    // so a window-limited round trip shows a little less than the window; waiting for the rest would
    // stretch every other round over two round trips.
    const uint64_t slack = std::max({kMaxPacketCost, uint64_t{base} / 4, 2 * grown_grant_step(base, e.growth)});
    if (consumed - e.round_start + slack >= window)
        next = end_round_locked(e, RoundInputs{base, window, consumed, now_ns, refused, reorder_cap, backlog});
    if (next != window) {
        const uint64_t growth = next - base;
        growth_total_ = growth_total_ - std::min(growth_total_, e.growth) + growth;
        e.growth = growth;
        s.rx_growth.store(growth, std::memory_order_relaxed);
    }
    e.last_grant_ns = now_ns;
    return e.growth;
}

// The end of a round at `window`: its delivery rate judged against the rounds before it, the window
// halved, kept, or doubled within the stream's, the socket's and the node's caps. Returns the next
// window. Called with mu_ held.
uint64_t CreditLedger::end_round_locked(Receiver& e, const RoundInputs& in) {
    const uint64_t base = in.base, window = in.window, consumed = in.consumed, now_ns = in.now_ns;
    const uint64_t refused = in.refused, reorder_cap = in.reorder_cap, backlog = in.backlog;
    uint64_t next = window;
    // The round's delivery rate (bytes per second); 0 when the clock did not move (a test clock held
    // still), which never makes the window grow.
    const uint64_t elapsed = now_ns > e.round_start_ns ? now_ns - e.round_start_ns : 0;
    // A round under kMinGrowthRoundNs (a loopback or LAN round trip) delivers its window as one
    // burst into the node's socket buffer: it grows only within what that buffer holds beside the
    // growth of the other streams, and not at all where that room is unknown.
    const bool short_round = elapsed < kMinGrowthRoundNs;
    const uint64_t room = socket_room_.load(std::memory_order_relaxed);
    const double rate = elapsed == 0 || (short_round && room == 0)
                            ? 0.0
                            : static_cast<double>(consumed - e.round_start) * 1e9 / static_cast<double>(elapsed);
    const bool measured = rate > 0.0 && e.before_rate > 0.0;
    uint64_t cap = std::max<uint64_t>(base, std::min(stream_cap_, reorder_cap));
    if (short_round && room > 0) {
        uint64_t others = growth_total_ - std::min(growth_total_, e.growth);
        if (others > 0 && others + 2 * window > room) {
            // Streams that are gone may still count: drop them before judging the share.
            refresh_locked();
            others = growth_total_ - std::min(growth_total_, e.growth);
        }
        cap = std::min(cap, std::max<uint64_t>(base, room > others ? room - others : 0));
    }
    // The consumer fell behind or the reliable side refused packets: back to half. A window past
    // its share of a socket buffer that now fills in bursts goes back to that share.
    const bool behind = backlog > window / 2 || refused > e.round_refused;
    // The last doubling bought too little more delivery than the rounds at the window before it
    // (kGrowthPays after another doubling, kFirstGrowthPays after a window that held, whose first
    // round at the new window is half old figures): the window is no longer what holds the stream
    // back (the cores, the sender's congestion window, the consumer's pace). On a short round the
    // rate is no guide (a few hundred microseconds of a busy machine's noise); the socket room
    // bounds the burst instead. A doubling's first round can also fall short while the window
    // binds: its bytes straddle two round trips whenever the sender's pace lags its new credit
    // (a paced sender raises its rate by a quarter per round trip, a congestion window grows a
    // round trip behind). So a doubling whose first round fell short is judged once more, on the
    // next round, which runs wholly on the doubled window: only a doubling whose second round
    // also fell short did not pay. A window that does not bind costs one round more at the
    // doubled window; taking every first round at its word held one of two streams sharing a
    // path at a fraction of the other's window, each probe eight rounds apart going back the same
    // way, while the other took the path.
    const bool first_look = e.grew;
    const bool second_look = e.second_look;
    const double pays = second_look || e.chained ? kGrowthPays : kFirstGrowthPays;
    const bool short_of_pay = !short_round && measured && rate < e.before_rate * pays;
    if (behind || window > cap) {
        next = std::max<uint64_t>(base, behind ? std::min(window / 2, cap) : cap);
        e.grew = false;
        e.second_look = false;
        e.flat_rounds = 0;
    } else if (first_look && short_of_pay) {
        // Kept for one more round, neither grown nor taken back.
        e.grew = false;
        e.second_look = true;
        e.flat_rounds = 0;
    } else if (second_look && short_of_pay) {
        // A doubling in a run of doublings stays: the window before it was what held the stream
        // back (the doubling that made it paid), so what the stream needs lies between the two,
        // and halving would hold it back again (on a loopback path that the cores bound, every
        // other doubling looked unpaid in a busy machine's noise, and halving each time kept the
        // window at a fraction of what the path carried). A doubling from a window that held (a
        // probe, or the first of a stream, made without a sign that the window binds) goes back
        // to it: that window held the stream back no more than this one does.
        if (!e.chained) next = std::max<uint64_t>(base, window / 2);
        e.second_look = false;
        e.flat_rounds = 0;
    } else if (backlog <= window / 4 && rate > 0.0 &&
               (short_round || first_look || second_look || e.last_rate == 0.0 || e.flat_rounds >= kProbeRounds ||
                (e.flat_rounds >= 1 && far_below(e, window, now_ns)))) {
        // A stream far below another of the node probes after one round at its window: beside a
        // stream that takes the path, a probe eight rounds apart (each judged on rounds whose rate
        // a window of a few grant steps measures only roughly) left it at its starting window
        // until the other was through.
        next = std::max(window, std::min<uint64_t>(window * 2, cap));
        if (next > window) {
            uint64_t more = next - window;
            if (growth_total_ + more > node_cap_) {
                refresh_locked();
                more = std::min(more, node_cap_ > growth_total_ ? node_cap_ - growth_total_ : 0);
            }
            next = window + more;
        }
        e.chained = (first_look || second_look) && next > window;
        e.grew = next > window;
        e.second_look = false;
        e.flat_rounds = 0;
    } else {
        e.grew = false;
        e.second_look = false;
        if (e.flat_rounds < kProbeRounds) ++e.flat_rounds;
    }
    // The delivery at this window over its measured rounds: what the next doubling has to beat. A
    // short round's rate is a burst's, not the path's (a first window that leaves at once arrives
    // within a millisecond at any round trip), and no later round could beat it.
    if (rate > 0.0 && !short_round) {
        e.window_bytes += consumed - e.round_start;
        e.window_ns += elapsed;
    }
    if (next != window) {
        e.before_rate =
            e.window_ns > 0 ? static_cast<double>(e.window_bytes) * 1e9 / static_cast<double>(e.window_ns) : 0.0;
        e.window_bytes = 0;
        e.window_ns = 0;
    }
    e.last_rate = rate;
    e.round_start = consumed;
    e.round_start_ns = now_ns;
    e.round_refused = refused;
    return next;
}

bool CreditLedger::far_below(const Receiver& self, uint64_t window, uint64_t now_ns) const {
    for (const auto& entry : receivers_) {
        const Receiver& e = entry.second;
        if (&e == &self || !e.started || e.state.expired()) continue;
        if (now_ns > e.last_grant_ns && now_ns - e.last_grant_ns > kPeerQuietNs) continue;
        if (e.base + e.growth >= kFarBelow * window) return true;
    }
    return false;
}

void CreditLedger::leave(uint64_t peer, const StreamState& s, uint64_t now_ns) {
    std::lock_guard lock(mu_);
    auto it = receivers_.find(&s);
    if (it == receivers_.end()) return;
    // No more than the stream moved in all: a window grown past that (a doubling that a short stream
    // ended before its next round could judge) was never used, and the streams that follow would
    // only ratchet it up. A doubling whose first round fell short and whose second never came leaves
    // the window before it, for the same reason.
    const Receiver& e = it->second;
    const uint64_t before = (e.base + e.growth) / 2;
    const uint64_t kept = !e.second_look ? e.growth : before > e.base ? before - e.base : 0;
    const uint64_t growth = std::min(kept, s.rx_consumed.load(std::memory_order_acquire));
    const bool live = !it->second.state.expired();
    growth_total_ -= std::min(growth_total_, it->second.growth);
    receivers_.erase(it);
    if (growth == 0 || !live) return;
    auto slot = left_.find(peer);
    if (slot == left_.end()) {
        if (left_.size() >= kCreditMemoryPeers) {
            // The peer whose newest memory is the oldest goes.
            auto oldest = left_.begin();
            for (auto l = left_.begin(); l != left_.end(); ++l)
                if (l->second.empty() || l->second.back().at_ns < oldest->second.back().at_ns) oldest = l;
            left_.erase(oldest);
        }
        slot = left_.try_emplace(peer).first;
    }
    auto& line = slot->second;
    line.push_back(Left{now_ns, growth});
    while (line.size() > kCreditMemoryPerPeer) line.pop_front();
}

uint64_t CreditLedger::inherit(uint64_t peer, const std::shared_ptr<StreamState>& sp, uint64_t now_ns) {
    StreamState& s = *sp;
    const uint32_t base = s.rx_window.load(std::memory_order_relaxed);
    if (base == 0 || !s.reliable) return 0;
    uint64_t reorder_cap = UINT64_MAX;
    {
        std::lock_guard lock(s.mutex);
        if (auto* r = dynamic_cast<const ReliableStream*>(s.reliability.get()))
            reorder_cap = std::clamp<uint64_t>(r->window(), 64, 16384) * kMaxPacketCost;
    }
    std::lock_guard lock(mu_);
    // A stream that already has an entry (it was granted before) keeps its own.
    if (auto it = receivers_.find(&s); it != receivers_.end() && same_owner(it->second.state, sp)) return 0;
    auto slot = left_.find(peer);
    if (slot == left_.end()) return 0;
    auto& line = slot->second;
    while (!line.empty() && now_ns >= line.front().at_ns && now_ns - line.front().at_ns >= kCreditMemoryAgeNs)
        line.pop_front();
    if (line.empty()) {
        left_.erase(slot);
        return 0;
    }
    uint64_t growth = line.back().growth;
    line.pop_back();
    if (line.empty()) left_.erase(slot);
    const uint64_t cap = std::max<uint64_t>(base, std::min(stream_cap_, reorder_cap));
    growth = std::min(growth, cap - base);
    if (growth_total_ + growth > node_cap_) {
        refresh_locked();
        growth = std::min(growth, node_cap_ > growth_total_ ? node_cap_ - growth_total_ : 0);
    }
    if (growth == 0) return 0;
    Receiver& e = receivers_[&s];
    growth_total_ -= std::min(growth_total_, e.growth);
    e = Receiver{sp, base, growth};
    e.started = false;
    growth_total_ += growth;
    return growth;
}

size_t CreditLedger::left_for(uint64_t peer) const {
    std::lock_guard lock(mu_);
    auto it = left_.find(peer);
    return it == left_.end() ? 0 : it->second.size();
}

uint64_t CreditLedger::growth_of(const StreamState& s) const {
    std::lock_guard lock(mu_);
    auto it = receivers_.find(&s);
    return it == receivers_.end() ? 0 : it->second.growth;
}

uint64_t CreditLedger::note_figure(const StreamState& s, uint64_t figure) {
    std::lock_guard lock(mu_);
    auto it = receivers_.find(&s);
    if (it == receivers_.end()) return figure;
    it->second.last_figure = std::max(it->second.last_figure, figure);
    return it->second.last_figure;
}

bool CreditLedger::hold(const std::shared_ptr<StreamState>& sp, uint64_t packets) {
    const uint64_t counted = packets > kUncountedHeldPackets ? packets - kUncountedHeldPackets : 0;
    const uint64_t cap_packets = node_cap_ / kMaxPacketCost;
    std::lock_guard lock(mu_);
    auto [it, fresh] = holders_.try_emplace(sp.get());
    Holder* h = &it->second;
    if (fresh || !same_owner(h->state, sp)) {
        held_total_ -= std::min(held_total_, h->packets);
        *h = Holder{sp, 0};
    }
    if (counted > h->packets && held_total_ - h->packets + counted > cap_packets) {
        refresh_locked();
        auto again = holders_.try_emplace(sp.get(), Holder{sp, 0});
        h = &again.first->second;
        if (held_total_ - h->packets + counted > cap_packets) return false;
    }
    held_total_ = held_total_ - h->packets + counted;
    h->packets = counted;
    return true;
}

void CreditLedger::refresh_locked() {
    for (auto it = receivers_.begin(); it != receivers_.end();) {
        if (it->second.state.expired()) {
            growth_total_ -= std::min(growth_total_, it->second.growth);
            it = receivers_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = holders_.begin(); it != holders_.end();) {
        auto state = it->second.state.lock();
        if (!state) {
            held_total_ -= std::min(held_total_, it->second.packets);
            it = holders_.erase(it);
            continue;
        }
        std::unique_lock stream_lock(state->mutex, std::try_to_lock);
        if (stream_lock.owns_lock()) {
            uint64_t now = 0;
            if (auto* r = dynamic_cast<const ReliableStream*>(state->reliability.get()))
                now = r->in_flight_count() + r->reserved();
            // Only lowered here: a slot another stream reserved and is about to ask for is not counted
            // before its own hold judges it against the cap, or the cap would be passed by that slot.
            const uint64_t counted =
                std::min(it->second.packets, now > kUncountedHeldPackets ? now - kUncountedHeldPackets : 0);
            held_total_ = held_total_ - std::min(held_total_, it->second.packets) + counted;
            it->second.packets = counted;
        }
        ++it;
    }
}

uint64_t CreditLedger::granted_growth() const {
    std::lock_guard lock(mu_);
    return growth_total_;
}

uint64_t CreditLedger::held_packets() const {
    std::lock_guard lock(mu_);
    return held_total_;
}

std::optional<uint64_t> take_growing_grant(CreditLedger& ledger, const std::shared_ptr<StreamState>& s,
                                           uint64_t now_ns) {
    const uint64_t consumed = s->rx_consumed.load(std::memory_order_acquire);
    const uint64_t growth = ledger.grow_for_grant(s, consumed, now_ns);
    auto taken = take_grant(*s);
    if (!taken) return std::nullopt;
    return ledger.note_figure(*s, *taken + growth);
}

void queue_control_work(node::StreamsComponent& streams, uint64_t peer_node_id, uint64_t stream_id, bool grant,
                        bool ack) {
    {
        std::lock_guard lock(streams.stream_control_pending->lock);
        node::StreamControlWork& w = streams.stream_control_pending->work[{peer_node_id, stream_id}];
        w.grant = w.grant || grant;
        w.ack = w.ack || ack;
    }
    streams.subprotocol_wake->notify_one();
}

void queue_reset(node::StreamsComponent& streams, uint64_t peer_node_id, uint64_t stream_id, uint8_t reason) {
    {
        std::lock_guard lock(streams.stream_control_pending->lock);
        node::StreamControlWork& w = streams.stream_control_pending->work[{peer_node_id, stream_id}];
        w.reset = true;
        w.reset_reason = reason;
    }
    streams.subprotocol_wake->notify_one();
}

void queue_final_ack(node::StreamsComponent& streams, uint64_t peer_node_id, uint64_t stream_id, uint64_t base,
                     std::vector<std::pair<uint64_t, uint64_t>> held) {
    {
        std::lock_guard lock(streams.stream_control_pending->lock);
        node::StreamControlWork& w = streams.stream_control_pending->work[{peer_node_id, stream_id}];
        w.final_ack = true;
        w.final_base = base;
        w.final_held = std::move(held);
    }
    streams.subprotocol_wake->notify_one();
}

void queue_close_confirmation(node::StreamsComponent& streams, uint64_t peer_node_id, uint64_t stream_id,
                              uint64_t reset_seq) {
    {
        std::lock_guard lock(streams.stream_control_pending->lock);
        node::StreamControlWork& w = streams.stream_control_pending->work[{peer_node_id, stream_id}];
        w.confirm_close = true;
        w.confirm_seq = std::max(w.confirm_seq, reset_seq);
    }
    streams.subprotocol_wake->notify_one();
}

uint64_t next_reset_sequence(Session& session) {
    // The control sender numbers the reset packets of a session from the implicit state of their
    // subprotocol id (0x0B02).
    auto counter = session.streams().get(0x0B02);
    return counter ? counter->tx_seq.load(std::memory_order_acquire) : 0;
}

void CreditGrantHook::consumed(uint64_t from_node, uint64_t stream_id, StreamState& state, uint64_t) {
    auto streams = streams_.lock();
    if (!streams) return;
    if (grant_due(state)) {
        queue_control_work(*streams, from_node, stream_id, true, false);
        return;
    }
    if (!idle_grant_may_be_needed(state)) return;
    // Short of a step: the sender may be waiting for just this (its window below the step). The
    // retransmission sender grants it once the stream went quiet; woken only when newly armed.
    if (!state.rx_idle_grant.load(std::memory_order_acquire) &&
        !state.rx_idle_grant.exchange(true, std::memory_order_acq_rel) && streams->retransmit_wake)
        streams->retransmit_wake->notify_one();
}

bool idle_grant_may_be_needed(StreamState& s) noexcept {
    const uint32_t window = s.rx_window.load(std::memory_order_relaxed);
    if (window == 0 || !ungranted(s) || s.rx_sender_ample.load(std::memory_order_relaxed)) return false;
    // A grown window: the figure runs the growth ahead of the consumption, and a sender stopped at its
    // own window beyond it left more than a grown step ungranted.
    if (s.rx_growth.load(std::memory_order_relaxed) != 0) return false;
    // Before the first grant the sender can have sent no more than its own window: once that much
    // reached a step and a largest packet, every step falls due before the sender stops.
    if (last_granted(s) == 0 && s.rx_received.load(std::memory_order_acquire) >= grant_step(window) + kMaxPacketCost) {
        s.rx_sender_ample.store(true, std::memory_order_relaxed);
        return false;
    }
    return true;
}

bool idle_grant_due(StreamState& s, uint64_t now_ns, uint64_t quiet_ns) noexcept {
    if (!s.rx_idle_grant.load(std::memory_order_acquire)) return false;
    if (!ungranted(s)) {
        s.rx_idle_grant.store(false, std::memory_order_release);
        // Consumption that the hook saw while the flag still stood would be left unarmed.
        if (ungranted(s)) s.rx_idle_grant.store(true, std::memory_order_release);
        return false;
    }
    const uint64_t last = s.rx_last_data_ns.load(std::memory_order_acquire);
    if (now_ns >= last && now_ns - last < quiet_ns) return false;
    s.rx_idle_grant.store(false, std::memory_order_release);
    return true;
}

size_t queue_ungranted_grants(node::StreamsComponent& streams, const peers::PeerMap& peers) {
    // A snapshot first, so that no lock of the peer table is held while the streams are walked.
    std::vector<std::pair<uint64_t, std::shared_ptr<Session>>> sessions;
    peers.for_each([&](const uint64_t& node_id, const peers::PeerInfo& info) {
        if (info.session) sessions.emplace_back(node_id, info.session);
    });
    std::vector<uint64_t> due;
    size_t queued = 0;
    for (auto& [node_id, session] : sessions) {
        due.clear();
        session->streams().for_each([&](uint64_t stream_id, const std::shared_ptr<StreamState>& s) {
            if (ungranted(*s)) due.push_back(stream_id);
        });
        for (uint64_t stream_id : due) queue_control_work(streams, node_id, stream_id, true, false);
        queued += due.size();
    }
    return queued;
}

}  // namespace qel::zere::streams
