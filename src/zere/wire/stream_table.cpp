#include "zere/wire/stream_table.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "runtime/sync.hpp"

namespace qel::zere {

namespace {

std::unique_ptr<StreamReliability> make_mode(const StreamConfig& c, Clock::duration give_up_silence,
                                             std::function<Clock::time_point()> clock,
                                             std::shared_ptr<SessionCongestion> congestion) {
    if (c.reliable)
        return std::make_unique<ReliableStream>(c.window_bytes, std::move(clock), give_up_silence,
                                                std::move(congestion));
    return std::make_unique<FireAndForget>();
}

uint32_t sat_add_u32(uint32_t a, uint64_t b) noexcept {
    const uint64_t s = uint64_t{a} + b;
    return s > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s);
}

}  // namespace

StreamState::StreamState(const StreamConfig& c, uint64_t ordinal_, uint64_t now_wall_ns,
                         Clock::duration give_up_silence, std::function<Clock::time_point()> reliability_clock,
                         std::shared_ptr<SessionCongestion> congestion)
    : reliability(make_mode(c, give_up_silence, std::move(reliability_clock), std::move(congestion))),
      last_activity_ns(now_wall_ns),
      rx_grant_limit(c.window_bytes),
      rx_window(c.window_bytes),
      ordinal(ordinal_),
      tx_window(c.window_bytes),
      tx_credit_remaining(c.window_bytes),
      fairness_weight(c.fairness_weight < 1 ? 1 : c.fairness_weight),
      reliable(c.reliable) {}

void StreamState::release_credit(uint32_t cost) noexcept {
    if (tx_window == 0) return;
    uint32_t credit = tx_credit_remaining.load(std::memory_order_relaxed);
    while (!tx_credit_remaining.compare_exchange_weak(credit, sat_add_u32(credit, cost), std::memory_order_acq_rel)) {
    }
    uint64_t sent = tx_bytes_sent.load(std::memory_order_relaxed);
    while (!tx_bytes_sent.compare_exchange_weak(sent, sent > cost ? sent - cost : 0, std::memory_order_acq_rel)) {
    }
}

uint64_t StreamState::apply_grant(uint64_t cumulative) noexcept {
    credit_grants_received.fetch_add(1, std::memory_order_relaxed);
    if (tx_window == 0) return 0;
    // A figure beyond what was sent is a receiver's grown window: the sender may run up to its own
    // window beyond the figure, as it always could beyond a figure it had reached, but never more than
    // kGrantAheadCap beyond what it sent (whatever the receiver claims). A receiver that grants its
    // consumption (never beyond what was sent) is served exactly as before: the credit stays within
    // the window.
    const uint64_t sent = tx_bytes_sent.load(std::memory_order_acquire);
    const uint64_t reported = std::min(cumulative, sent + kGrantAheadCap);
    uint64_t acked = tx_bytes_acked.load(std::memory_order_acquire);
    while (reported > acked) {
        if (tx_bytes_acked.compare_exchange_weak(acked, reported, std::memory_order_acq_rel)) {
            const uint64_t diff = std::min<uint64_t>(reported - acked, UINT32_MAX);
            const uint32_t most = sat_add_u32(tx_window, kGrantAheadCap);
            uint32_t credit = tx_credit_remaining.load(std::memory_order_relaxed);
            while (!tx_credit_remaining.compare_exchange_weak(credit, std::min(sat_add_u32(credit, diff), most),
                                                              std::memory_order_acq_rel)) {
            }
            return diff;
        }
    }
    return 0;
}

StreamStats StreamStats::of(const StreamState& s) {
    StreamStats r;
    r.tx_seq = s.tx_seq.load(std::memory_order_relaxed);
    r.rx_seq = s.rx_seq.load(std::memory_order_relaxed);
    r.inbound_pending = s.inbound_pending.load(std::memory_order_relaxed);
    r.last_activity_ns = s.last_activity_ns.load(std::memory_order_relaxed);
    r.active = s.active.load(std::memory_order_relaxed);
    r.backpressure_events = s.backpressure_events.load(std::memory_order_relaxed);
    r.tx_credit_remaining = s.tx_credit_remaining.load(std::memory_order_relaxed);
    r.tx_window = s.tx_window;
    r.credit_grants_received = s.credit_grants_received.load(std::memory_order_relaxed);
    r.credit_grants_sent = s.credit_grants_sent.load(std::memory_order_relaxed);
    return r;
}

std::string stream_stats_json(const std::optional<StreamStats>& st) {
    if (!st) return "null";
    const StreamStats& s = *st;
    return fmt::format(
        "{{\"tx_seq\":{},\"rx_seq\":{},\"inbound_pending\":{},\"last_activity_ns\":{},\"active\":{},"
        "\"backpressure_events\":{},\"tx_credit_remaining\":{},\"tx_window\":{},\"credit_grants_received\":{},"
        "\"credit_grants_sent\":{}}}",
        s.tx_seq, s.rx_seq, s.inbound_pending, s.last_activity_ns, s.active ? "true" : "false", s.backpressure_events,
        s.tx_credit_remaining, s.tx_window, s.credit_grants_received, s.credit_grants_sent);
}

StreamTable::StreamTable(std::shared_ptr<rt::NodeClock> clock, bool default_reliable)
    : clock_(clock ? std::move(clock) : rt::system_node_clock()),
      path_memory_(std::make_shared<PathMemory>([c = clock_] { return c->monotonic_ns(); })),
      streams_(kShards),
      recently_closed_(kShards),
      send_room_(std::make_shared<rt::Notify>()),
      default_reliable_(default_reliable) {}

void StreamTable::set_clock(std::shared_ptr<rt::NodeClock> clock) {
    if (!clock) return;
    clock_ = std::move(clock);
    path_memory_->set_now([c = clock_] { return c->monotonic_ns(); });
}

void StreamTable::leave_path(const StreamState& s) {
    if (s.reliable) path_memory_->leave(*static_cast<const ReliableStream&>(*s.reliability).congestion());
}

std::shared_ptr<StreamState> StreamTable::insert_or_get(uint64_t id, const StreamConfig& c, bool implicit) {
    if (auto found = streams_.get(id)) return *found;
    // Room is made before the new state goes in, so one creator at a time never takes the table past
    // its limit; creators racing each other may, by one each, until the next creation or sweep.
    const uint64_t limit = limit_.load(std::memory_order_relaxed);
    if (count_.load(std::memory_order_acquire) >= limit) {
        std::lock_guard lock(evict_mu_);
        const uint64_t held = count_.load(std::memory_order_acquire);
        if (held >= limit) {
            const uint64_t slack = implicit && limit >= 64 ? limit / 16 : 0;
            (void)evict_oldest(static_cast<size_t>(held - limit + 1 + slack), id);
        }
    }
    bool created = false;
    uint64_t held = 0;
    auto state = streams_.update_or_insert(
        id,
        [&] {
        created = true;
        // Counted under the shard's lock, so no removal of this state can be counted first.
        held = count_.fetch_add(1, std::memory_order_acq_rel) + 1;
        const uint64_t ord = implicit ? 0 : next_ordinal_.fetch_add(1, std::memory_order_relaxed);
        // The reliable mode's timers (resends, give-up silence, round-trip samples) run on the node
        // clock, as the retransmission sender that ticks them does.
        return std::make_shared<StreamState>(
            c, ord, clock_->wall_ns(),
            std::chrono::duration_cast<Clock::duration>(
                std::chrono::nanoseconds(give_up_silence_ns_.load(std::memory_order_relaxed))),
            [clock = clock_] { return Clock::time_point(std::chrono::nanoseconds(clock->monotonic_ns())); },
            c.reliable ? std::make_shared<SessionCongestion>(path_memory_) : nullptr);
        },
        [](std::shared_ptr<StreamState>& s) { return s; });
    if (created && held > limit) {
        std::lock_guard lock(evict_mu_);
        held = count_.load(std::memory_order_acquire);
        if (held > limit) (void)evict_oldest(static_cast<size_t>(held - limit), id);
    }
    return state;
}

std::shared_ptr<StreamState> StreamTable::open(uint64_t id, const StreamConfig& c) {
    auto state = insert_or_get(id, c, false);
    if (state->reliable && any_unconfirmed_.load(std::memory_order_acquire)) {
        // Under the same lock as the confirmation, so a confirmation cannot slip between the look and
        // the mark and leave the new incarnation waiting for good.
        std::lock_guard lock(closes_mu_);
        if (unconfirmed_closes_.contains(id) && state == get(id))
            state->awaiting_peer_close.store(true, std::memory_order_release);
    }
    return state;
}

std::shared_ptr<StreamState> StreamTable::get_or_create_default(uint64_t id) {
    return get_or_create(id, default_reliable_);
}

std::shared_ptr<StreamState> StreamTable::get_or_create(uint64_t id, bool reliable) {
    return insert_or_get(id, StreamConfig{kDefaultStreamWindow, 1, reliable, false}, true);
}

std::shared_ptr<StreamState> StreamTable::get(uint64_t id) const {
    auto s = streams_.get(id);
    return s ? *s : nullptr;
}

void StreamTable::remember_close(uint64_t id) {
    std::lock_guard lock(closed_order_mu_);
    // Read under the lock, so the order of the queue is the order of the times.
    const uint64_t now = clock_->monotonic_ns();
    recently_closed_.insert_or_assign(id, now);
    closed_order_.emplace_back(now, id);
    forget_closes_locked(now);
}

void StreamTable::forget_aged_closes() {
    std::lock_guard lock(closed_order_mu_);
    forget_closes_locked(clock_->monotonic_ns());
}

void StreamTable::forget_closes_locked(uint64_t now) {
    while (!closed_order_.empty()) {
        const auto [at, id] = closed_order_.front();
        const bool aged = now >= at && now - at >= kRecentlyClosedNs;
        if (!aged && closed_order_.size() <= kMaxRecentlyClosed) break;
        closed_order_.pop_front();
        // A later close of the same id has its own place further on.
        (void)recently_closed_.erase_if_match(id, [at](const uint64_t& when) { return when == at; });
    }
}

size_t StreamTable::evict_oldest(size_t count, std::optional<uint64_t> spare) {
    if (count == 0) return 0;
    size_t closed = 0;
    bool walked = false;
    for (;;) {
        while (closed < count && !evict_candidates_.empty()) {
            const EvictCandidate c = evict_candidates_.back();
            evict_candidates_.pop_back();
            if (spare && c.id == *spare) continue;
            // Only the very state chosen, untouched since: one touched (or made anew) is younger now.
            auto removed = streams_.erase_if_match(c.id, [&c](const std::shared_ptr<StreamState>& s) {
                return s.get() == c.state && s->last_activity_ns.load(std::memory_order_relaxed) == c.last_activity_ns;
            });
            if (!removed) continue;
            count_.fetch_sub(1, std::memory_order_acq_rel);
            remember_close(c.id);
            leave_path(**removed);
            (*removed)->active.store(false, std::memory_order_relaxed);
            ++closed;
        }
        if (closed == count || walked) break;
        // Every state is at least as recent as each candidate left untouched, so the candidates can
        // be taken in their order until they run out; then one walk chooses the next ones.
        walked = true;
        evict_candidates_.clear();
        streams_.for_each([&](const uint64_t& id, const std::shared_ptr<StreamState>& s) {
            if (spare && id == *spare) return;
            evict_candidates_.push_back(
                EvictCandidate{s->last_activity_ns.load(std::memory_order_relaxed), id, s.get()});
        });
        const size_t keep = std::min(evict_candidates_.size(), std::max(count - closed, evict_candidates_.size() / 4));
        auto older = [](const EvictCandidate& a, const EvictCandidate& b) {
            return a.last_activity_ns < b.last_activity_ns;
        };
        if (keep < evict_candidates_.size()) {
            std::nth_element(evict_candidates_.begin(), evict_candidates_.begin() + static_cast<std::ptrdiff_t>(keep),
                             evict_candidates_.end(), older);
            evict_candidates_.resize(keep);
        }
        std::sort(evict_candidates_.begin(), evict_candidates_.end(),
                  [&older](const EvictCandidate& a, const EvictCandidate& b) { return older(b, a); });
    }
    evicted_.fetch_add(closed, std::memory_order_relaxed);
    return closed;
}

bool StreamTable::close(uint64_t id, bool remember) {
    auto s = streams_.erase(id);
    if (!s) return false;
    count_.fetch_sub(1, std::memory_order_acq_rel);
    if (remember) remember_close(id);
    leave_path(**s);
    (*s)->active.store(false, std::memory_order_relaxed);
    return true;
}

bool StreamTable::recently_closed(uint64_t id) const {
    auto at = recently_closed_.get(id);
    if (!at) return false;
    const uint64_t now = clock_->monotonic_ns();
    return now < *at || now - *at < kRecentlyClosedNs;
}

void StreamTable::sweep(uint64_t idle_timeout_ns, uint64_t limit) {
    const uint64_t now = clock_->wall_ns();
    std::vector<uint64_t> idle;
    streams_.for_each([&](const uint64_t& id, const std::shared_ptr<StreamState>& s) {
        const uint64_t last = s->last_activity_ns.load(std::memory_order_relaxed);
        const uint64_t age = now > last ? now - last : 0;
        if (age > idle_timeout_ns) idle.push_back(id);
    });
    for (uint64_t id : idle) close(id);

    // A stream touched between the walk and its removal stays; the next pass looks again.
    for (int pass = 0; pass < 4; ++pass) {
        const uint64_t held = count_.load(std::memory_order_acquire);
        if (held <= limit) break;
        std::lock_guard lock(evict_mu_);
        if (evict_oldest(static_cast<size_t>(held - limit), std::nullopt) == 0) break;
    }
    forget_aged_closes();
}

std::string GiveUpReport::to_string() const {
    uint64_t lost = 0;
    std::string ranges;
    for (size_t i = 0; i < undelivered.size(); ++i) {
        lost += undelivered[i].end - undelivered[i].start;
        if (i < 8) ranges += fmt::format("{}[{}, {})", i ? " " : "", undelivered[i].start, undelivered[i].end);
    }
    if (undelivered.size() > 8) ranges += fmt::format(" and {} more ranges", undelivered.size() - 8);
    return fmt::format(
        "stream gave up (peer acknowledged nothing for the give-up silence): {} of {} accepted events "
        "not confirmed delivered: {}",
        lost, accepted, ranges);
}

void StreamTable::close_gave_up(uint64_t stream_id, GiveUpReport report) {
    {
        std::lock_guard lock(reports_mu_);
        std::erase_if(reports_, [&](const auto& r) { return r.first == stream_id; });
        if (reports_.size() >= kMaxGiveUpReports) reports_.erase(reports_.begin());
        reports_.emplace_back(stream_id, std::move(report));
    }
    close(stream_id);
}

std::optional<GiveUpReport> StreamTable::give_up_report(uint64_t stream_id, uint64_t ordinal) const {
    std::lock_guard lock(reports_mu_);
    for (const auto& [id, r] : reports_)
        if (id == stream_id && r.ordinal == ordinal) return r;
    return std::nullopt;
}

void StreamTable::await_close_confirmation(uint64_t stream_id, uint64_t first_reset_seq, uint64_t now_mono_ns,
                                           uint8_t reset_reason) {
    std::lock_guard lock(closes_mu_);
    if (!unconfirmed_closes_.contains(stream_id) && unconfirmed_closes_.size() >= kMaxUnconfirmedCloses) {
        auto oldest = std::min_element(unconfirmed_closes_.begin(), unconfirmed_closes_.end(),
                                       [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
        const uint64_t id = oldest->first;
        unconfirmed_closes_.erase(oldest);
        end_close_wait(id);
    }
    // A second close before the first was confirmed: the newer close's resets count from here.
    // The peer counts as unheard until a packet of it comes after the close.
    unconfirmed_closes_.insert_or_assign(
        stream_id, UnconfirmedClose{first_reset_seq, now_mono_ns, kCloseResendInitialNs, 0, close_order_++,
                                    reset_reason, now_mono_ns, heard_.load(std::memory_order_relaxed), 0});
    any_unconfirmed_.store(true, std::memory_order_release);
}

void StreamTable::end_close_wait(uint64_t stream_id) {
    if (auto s = get(stream_id)) s->awaiting_peer_close.store(false, std::memory_order_release);
    if (unconfirmed_closes_.empty()) any_unconfirmed_.store(false, std::memory_order_release);
}

bool StreamTable::confirm_close(uint64_t stream_id, uint64_t echoed_reset_seq) {
    if (!any_unconfirmed_.load(std::memory_order_acquire)) return false;
    {
        std::lock_guard lock(closes_mu_);
        auto it = unconfirmed_closes_.find(stream_id);
        // A confirmation of an earlier close's reset says nothing of this one.
        if (it == unconfirmed_closes_.end() || echoed_reset_seq < it->second.first_reset_seq) return false;
        unconfirmed_closes_.erase(it);
        end_close_wait(stream_id);
    }
    send_room_->notify_all();
    return true;
}

std::vector<std::pair<uint64_t, uint8_t>> StreamTable::close_resends_due(uint64_t now) {
    std::vector<std::pair<uint64_t, uint8_t>> due;
    if (!any_unconfirmed_.load(std::memory_order_acquire)) return due;
    bool ended = false;
    const uint64_t heard = heard_.load(std::memory_order_relaxed);
    {
        std::lock_guard lock(closes_mu_);
        for (auto it = unconfirmed_closes_.begin(); it != unconfirmed_closes_.end();) {
            UnconfirmedClose& c = it->second;
            if (heard != c.heard_mark) {
                c.heard_mark = heard;
                c.heard_ns = now;
            }
            const bool bound_passed = now >= c.started_ns && now - c.started_ns >= kCloseWaitBoundNs;
            if (!bound_passed && (now < c.sent_ns || now - c.sent_ns < c.backoff_ns)) {
                ++it;
                continue;
            }
            if (bound_passed || c.resends >= kMaxCloseResends) {
                const uint64_t id = it->first;
                it = unconfirmed_closes_.erase(it);
                end_close_wait(id);
                ended = true;
                continue;
            }
            // Only a resend the peer could hear counts.
            if (c.heard_ns != 0 && now - c.heard_ns <= kCloseHeardWindowNs) ++c.resends;
            c.sent_ns = now;
            c.backoff_ns = std::min(c.backoff_ns * 2, kCloseResendMaxNs);
            due.emplace_back(it->first, c.reason);
            ++it;
        }
    }
    if (ended) send_room_->notify_all();
    return due;
}

bool StreamTable::has_unconfirmed_closes() const { return any_unconfirmed_.load(std::memory_order_acquire); }

bool StreamTable::has_unacked() const {
    bool found = false;
    streams_.for_each([&](const uint64_t&, const std::shared_ptr<StreamState>& s) {
        if (found) return;
        std::lock_guard lock(s->mutex);
        found = s->reliability->has_in_flight();
    });
    return found;
}

}  // namespace qel::zere
