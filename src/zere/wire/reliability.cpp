#include "zere/wire/reliability.hpp"

#include <algorithm>
#include <cmath>

namespace qel::zere {

bool FireAndForget::on_packet(uint64_t sequence) {
    if (!highest_ || sequence > *highest_) highest_ = sequence;
    return true;
}

uint64_t ReliableStream::window_for_credit(uint32_t credit_window_bytes) noexcept {
    if (credit_window_bytes == 0 || credit_window_bytes < 16896) return 32;
    return std::min<uint64_t>(credit_window_bytes / 512, 16384);
}

uint64_t ReliableStream::reliable_window(uint32_t credit_window_bytes) noexcept {
    const uint64_t w = window_for_credit(credit_window_bytes);
    return credit_window_bytes < 16896 ? w : std::max(w, kGrowingWindow);
}

ReliableStream::ReliableStream(uint32_t credit_window_bytes, std::function<Clock::time_point()> clock,
                               Clock::duration give_up_silence, std::shared_ptr<SessionCongestion> congestion)
    : clock_(std::move(clock)),
      congestion_(congestion ? std::move(congestion) : std::make_shared<SessionCongestion>()),
      window_(reliable_window(credit_window_bytes)),
      give_up_silence_(give_up_silence) {
    congestion_->join(window_);
}

ReliableStream::~ReliableStream() {
    // What this stream still counts in the session's pipe leaves it with the stream.
    congestion_->remove(pipe_);
    congestion_->forget_lost(lost_);
    congestion_->leave(window_);
}

// ---- receive side ----

bool ReliableStream::on_packet(uint64_t s) {
    if (s < expected_) return false;
    if (s == expected_) {
        expected_ = s + 1;
        if (!received_.empty() && received_.front().start == expected_) {
            expected_ = received_.front().end;
            received_.erase(received_.begin());
        }
        return true;
    }
    const uint64_t recv_window = std::clamp<uint64_t>(window_, 64, 16384);
    if (s - expected_ > recv_window) {
        ++refused_beyond_;
        return false;
    }
    // First range starting above s; the one before it (if any) is the last starting at or below s.
    auto next = std::upper_bound(received_.begin(), received_.end(), s,
                                 [](uint64_t v, const SeqRange& r) { return v < r.start; });
    if (next != received_.begin()) {
        auto prev = std::prev(next);
        if (s < prev->end) return false;  // already held
        if (s == prev->end) {
            prev->end = s + 1;
            if (next != received_.end() && next->start == s + 1) {
                prev->end = next->end;
                received_.erase(next);
            }
            ++accepted_ooo_;
            return true;
        }
    }
    if (next != received_.end() && next->start == s + 1) {
        next->start = s;
    } else {
        if (received_.size() >= kMaxRanges) {
            ++refused_gaps_;
            return false;
        }
        received_.insert(next, SeqRange{s, s + 1});
    }
    ++accepted_ooo_;
    return true;
}

std::optional<AckInfo> ReliableStream::ack_info() const {
    if (received_.empty()) return std::nullopt;
    AckInfo a;
    a.cumulative = expected_;
    const uint64_t highest = received_.back().end - 1;
    const uint64_t span = highest - expected_;  // >= 1: every range lies above expected
    const unsigned considered = span >= 64 ? 64u : static_cast<unsigned>(span);
    for (unsigned i = 0; i < considered; ++i) {
        const uint64_t seq = expected_ + 1 + i;
        const bool held = std::any_of(received_.begin(), received_.end(),
                                      [seq](const SeqRange& r) { return seq >= r.start && seq < r.end; });
        if (!held) a.missing |= uint64_t{1} << i;
    }
    return a;
}

std::vector<SeqRange> ReliableStream::received_ranges(size_t n) const {
    std::vector<SeqRange> out;
    for (auto it = received_.rbegin(); it != received_.rend() && out.size() < n; ++it) out.push_back(*it);
    return out;
}

// ---- send side ----

bool ReliableStream::within_span() const {
    if (in_flight_.empty()) return true;
    // The next sequence is at most one past every sequence sent or reserved so far.
    const uint64_t next = highest_sent_ + 1 + reserved_;
    const uint64_t oldest = in_flight_.front().packet.sequence;
    return next <= oldest || next - oldest < window_;
}

bool ReliableStream::can_send() const {
    return in_flight_.size() + reserved_ < window_ && within_span() && (idle() || congestion_->has_room());
}

bool ReliableStream::reserve() {
    if (!within_span()) return false;
    if (idle()) {
        congestion_->resume(now());
        congestion_->add(1);
    } else if (!congestion_->try_take()) {
        return false;
    }
    ++reserved_;
    ++pipe_;
    return true;
}

void ReliableStream::unreserve() {
    if (reserved_ == 0) return;
    --reserved_;
    --pipe_;
    congestion_->remove(1);
}

void ReliableStream::on_send(StreamPacket packet) {
    const auto t = packet.left_at ? std::min(*packet.left_at, now()) : now();
    highest_sent_ = std::max(highest_sent_, packet.sequence);
    if (reserved_ > 0) {
        --reserved_;  // the reserved slot is now this packet's
    } else {
        if (idle()) congestion_->resume(t);
        ++pipe_;
        congestion_->add(1);
    }
    if (packet.sequence < acked_below_ || in_peer_ranges(packet.sequence)) {
        // The peer acknowledged the packet before it was recorded here (a batch is recorded once
        // all of it left, and the receiver may answer its first packets before that). Kept in
        // flight it would wait for an acknowledgement that already came and go again on its timer
        // (or as a probe) though never lost, and the next acknowledgement of later packets would
        // read its time in flight as a round trip. It leaves at once, as an acknowledged packet
        // does; its round trip is not known, so it gives no sample.
        --pipe_;
        congestion_->remove(1);
        congestion_->grow(1, t);
        progressed(t);
        if (acked_on_record_ != std::numeric_limits<uint64_t>::max()) ++acked_on_record_;
        return;
    }
    if (in_flight_.empty()) progressed(t);
    if (in_flight_.size() >= window_ && !in_flight_.empty()) {
        leave_pipe(in_flight_.front());
        in_flight_.pop_front();
        if (evictions_ != std::numeric_limits<uint64_t>::max()) ++evictions_;
    }
    in_flight_.push_back(InFlight{t, std::move(packet), 0, false, congestion_->next_order(), sends_++});
}

bool ReliableStream::in_peer_ranges(uint64_t seq) const {
    return std::any_of(peer_ranges_.begin(), peer_ranges_.end(),
                       [seq](const SeqRange& r) { return seq >= r.start && seq < r.end; });
}

void ReliableStream::leave_pipe(const InFlight& e) {
    if (e.lost) {
        --lost_;
        congestion_->forget_lost(1);
    } else {
        --pipe_;
        congestion_->remove(1);
    }
}

void ReliableStream::resent(InFlight& e, Clock::time_point t, bool forced) {
    if (e.lost) {
        e.lost = false;
        --lost_;
        ++pipe_;
        if (forced) congestion_->force_resend();
    }
    if (e.retransmissions != std::numeric_limits<uint8_t>::max()) ++e.retransmissions;
    e.sent_at = t;
    e.sent = sends_++;
    if (resends_ != std::numeric_limits<uint64_t>::max()) ++resends_;
}

void ReliableStream::note_delivered(const InFlight& e, Clock::time_point t) {
    // An acknowledgement sooner than the least round trip after a resend may answer the first copy:
    // which copy arrived is not known, so it tells nothing of when.
    if (e.retransmissions > 0) {
        const auto least = congestion_->min_rtt();
        if (!least || t - e.sent_at < *least) return;
    }
    if (delivered_sent_ && *delivered_sent_ >= e.sent) return;
    delivered_sent_ = e.sent;
    delivered_rtt_ = t - e.sent_at;
}

Clock::duration ReliableStream::reorder_window() const {
    return std::max<Clock::duration>(congestion_->min_rtt().value_or(Clock::duration{}) / 4, kMinReorderWindow);
}

void ReliableStream::judge_by_deliveries(Clock::time_point t) {
    if (!delivered_sent_) return;
    const Clock::duration reorder = reorder_window();
    std::optional<uint64_t> first_order;
    uint64_t judged = 0;
    for (auto& e : in_flight_) {
        if (e.sent > *delivered_sent_) {
            // A first copy sent after the delivered one: every entry behind it was sent later still.
            if (e.retransmissions == 0) break;
            continue;
        }
        if (e.lost || t - e.sent_at < delivered_rtt_ + reorder) continue;
        first_order = std::min(first_order.value_or(e.order), e.order);
        e.lost = true;
        --pipe_;
        ++lost_;
        congestion_->mark_lost(1);
        ++judged;
        if (delivery_losses_ != std::numeric_limits<uint64_t>::max()) ++delivery_losses_;
    }
    if (first_order) congestion_->on_loss(*first_order, judged);
}

std::vector<StreamPacket> ReliableStream::take_resends() {
    std::vector<StreamPacket> out;
    if (lost_ == 0) return out;
    const auto t = now();
    for (auto& e : in_flight_) {
        if (!e.lost) continue;
        if (!congestion_->try_resend()) break;
        out.push_back(e.packet);
        resent(e, t, false);
        if (lost_ == 0) break;
    }
    return out;
}

std::vector<StreamPacket> ReliableStream::on_loss_report(uint64_t cumulative, uint64_t missing) {
    std::vector<StreamPacket> out;
    if (last_loss_report_ && *last_loss_report_ >= cumulative) return out;
    last_loss_report_ = cumulative;
    std::vector<uint64_t> candidates{cumulative};
    for (unsigned i = 0; i < 64; ++i)
        if (missing & (uint64_t{1} << i)) candidates.push_back(cumulative + 1 + i);
    const auto t = now();
    const auto srtt = congestion_->smoothed_rtt();
    const Clock::duration reorder = reorder_window();
    std::optional<uint64_t> first_order;
    uint64_t reported = 0;
    bool named = false;  // the report names a packet still unacknowledged
    for (uint64_t seq : candidates) {
        if (in_peer_ranges(seq)) {
            ++duplicate_reports_;
            continue;
        }
        for (auto& e : in_flight_) {
            if (e.packet.sequence == seq) {
                named = true;
                // Resent less than a round trip (and the reorder window) ago: the report left the
                // peer before that copy could arrive, and asks for nothing more. Its loss, if it is
                // lost, shows as any packet's does (later deliveries, the timer). The loss of the
                // copy before was counted when it was first reported or judged.
                if (e.retransmissions > 0 && !e.lost && srtt && t - e.sent_at < *srtt + reorder) break;
                // A loss of the copy sent last, counted once: the peer names its gaps again at each
                // move of its cumulative figure, and a packet already judged lost by later
                // deliveries was counted then (counting each report again would read one random
                // loss as several, and a 1 % path as congested).
                if (!e.lost) {
                    first_order = std::min(first_order.value_or(e.order), e.order);
                    ++reported;
                }
                // The peer named it: it goes again at once, as a fast retransmit does, window or not.
                out.push_back(e.packet);
                resent(e, t);
                break;
            }
        }
    }
    if (first_order)
        congestion_->on_loss(*first_order, reported);
    else if (named)
        congestion_->on_loss(0, 0);
    return out;
}

std::vector<StreamPacket> ReliableStream::on_tick() {
    std::vector<StreamPacket> out;
    const auto t = now();
    if (!in_flight_.empty() && t - silence_since_ > give_up_silence_) {
        // The peer acknowledged nothing new for the whole silence: what is still in flight is not
        // confirmed delivered and is handed out for the report.
        for (auto& e : in_flight_) {
            leave_pipe(e);
            undelivered_.push_back(std::move(e.packet));
        }
        in_flight_.clear();
        gave_up_ = true;
        return out;
    }
    // Packets that later deliveries show lost go first: they need no timer.
    judge_by_deliveries(t);
    // A probe before the timers: its acknowledgement tells what the flight lost.
    if (InFlight* p = probe_due(t)) {
        out.push_back(p->packet);
        resent(*p, t);
        probed_at_ = t;
    }
    // Packets whose timer expired are judged lost and leave the pipe (judged against the timers as
    // they were). The longest timer of a first copy that expired backs off later first copies.
    std::optional<Clock::duration> expired;
    std::optional<uint64_t> first_order;
    bool timed_out = false;
    // Read once for the whole pass: the timers change only on samples and timeouts, and a lock per
    // packet in flight on every tick costs a bulk stream's sender more than the judging does.
    const SessionCongestion::Timers timers = congestion_->timers();
    for (auto& e : in_flight_) {
        if (e.lost) continue;
        if (const auto interval = timers.interval(e.retransmissions, kMaxBackoffShift); t - armed_at(e) > interval) {
            if (e.retransmissions == 0) expired = std::max(expired.value_or(Clock::duration{}), interval);
            first_order = std::min(first_order.value_or(e.order), e.order);
            e.lost = true;
            --pipe_;
            ++lost_;
            congestion_->mark_lost(1);
            timed_out = true;
            if (timer_losses_ != std::numeric_limits<uint64_t>::max()) ++timer_losses_;
            // On a guessed timer only the oldest goes (a probe, as a retransmission timeout sends
            // the first unacknowledged segment alone): the round trip may simply be longer than the
            // guess, and judging the whole first flight lost resent all of it before its first
            // acknowledgement could come, doubling the burst into a path other streams share.
            if (timers.guess) break;
        }
    }
    // The rest of the flight waits the backed-off timer from now, or the acknowledgement the probe
    // brings back.
    if (timed_out && timers.guess) probed_at_ = t;
    if (timed_out) congestion_->on_timeout(expired, first_order);
    // After a timeout the oldest lost packet goes whatever the window (a timeout always resends the
    // first unacknowledged packet, or a window full of other streams' packets could hold it back for
    // good); the others go oldest first as far as the window has room beyond the pipe.
    if (timed_out)
        for (auto& e : in_flight_)
            if (e.lost) {
                out.push_back(e.packet);
                resent(e, t);
                break;
            }
    for (StreamPacket& p : take_resends()) out.push_back(std::move(p));
    return out;
}

namespace {

size_t payload_bytes(const StreamPacket& p) {
    if (!p.framed.empty()) return p.framed.size() + p.framed_tail.size();
    size_t n = 0;
    for (const Bytes& e : p.events) n += e.size();
    return n;
}

}  // namespace

Clock::time_point ReliableStream::armed_at(const InFlight& e) const {
    // A probe re-armed the flight's timers: its acknowledgement is a round trip away.
    Clock::time_point armed = probed_at_ ? std::max(e.sent_at, *probed_at_) : e.sent_at;
    // A first copy's timer runs from the latest acknowledgement progress too (as a TCP sender
    // restarts its timer when new data is acknowledged): a paced flight leaves over a round trip, so
    // a timer from each packet's own send expired for the oldest of a lost tail before the probe of
    // its newest was due, and a tail a probe would have shown took the window to its least.
    if (e.retransmissions == 0) armed = std::max(armed, silence_since_);
    return armed;
}

ReliableStream::InFlight* ReliableStream::probe_due(Clock::time_point t) {
    // One probe per flight (until an acknowledgement moves on), none while lost packets wait for
    // their resend (they go first), and only where the round trip is long enough for a probe to
    // come well before the timer: a loopback or LAN path resends on its timer within milliseconds.
    if (probed_at_ || lost_ > 0 || in_flight_.empty()) return nullptr;
    const auto srtt = congestion_->smoothed_rtt();
    if (!srtt || *srtt < kPacedRtt) return nullptr;
    InFlight& newest = in_flight_.back();
    if (newest.lost) return nullptr;
    const bool short_flight = in_flight_.size() <= kShortFlight &&
                              std::all_of(in_flight_.begin(), in_flight_.end(),
                                          [](const InFlight& e) { return payload_bytes(e.packet) <= kSmallPayload; });
    // A round trip and the reorder window after the newest packet left, as a delivery judges a
    // packet late (before the resend timer of the flight's tail, whose variation's share is at least
    // half the round trip); a short flight's a quarter of the round trip after it.
    const Clock::duration wait = short_flight ? *srtt / kShortProbeShare : *srtt + reorder_window();
    if (t - newest.sent_at < wait) return nullptr;
    // A probe comes before the timer: a tick that finds a timer of the flight expired leaves it to
    // the timer.
    const SessionCongestion::Timers timers = congestion_->timers();
    for (const InFlight& e : in_flight_)
        if (!e.lost && t - armed_at(e) > timers.interval(e.retransmissions, kMaxBackoffShift)) return nullptr;
    uint64_t& probes = short_flight ? short_probes_ : tail_probes_;
    if (probes != std::numeric_limits<uint64_t>::max()) ++probes;
    return &newest;
}

bool ReliableStream::take_gave_up() { return std::exchange(gave_up_, false); }

bool ReliableStream::judge_resend(const InFlight& e, Clock::time_point t) {
    if (e.retransmissions == 0) return false;
    return congestion_->judge_resend(e.sent_at, t);
}

void ReliableStream::on_cumulative_ack(uint64_t c) {
    const auto t = now();
    std::optional<Clock::duration> sample;
    bool any_removed = false;
    bool spurious = false;
    uint64_t acked = 0;
    acked_below_ = std::max(acked_below_, c);
    auto removed = [&](const InFlight& e) {
        any_removed = true;
        note_delivered(e, t);
        if (e.retransmissions == 0) sample = t - e.sent_at;
        spurious = judge_resend(e, t) || spurious;
        leave_pipe(e);
        ++acked;
    };
    while (!in_flight_.empty() && in_flight_.front().packet.sequence < c) {
        removed(in_flight_.front());
        in_flight_.pop_front();
    }
    // Packets are not always acknowledged in send order (retransmissions): look a little further.
    size_t looked = 0;
    for (auto it = in_flight_.begin(); it != in_flight_.end() && looked < 32; ++looked) {
        if (it->packet.sequence < c) {
            removed(*it);
            it = in_flight_.erase(it);
        } else {
            ++it;
        }
    }
    congestion_->grow(acked, t);
    if (sample) congestion_->rtt_sample(*sample, t);
    if (spurious) congestion_->undo_timeout();
    if (any_removed) progressed(t);
    if (last_loss_report_ && *last_loss_report_ < c) last_loss_report_.reset();
}

std::optional<double> ReliableStream::pacing_rate() const { return congestion_->pacing_rate(); }

uint64_t ReliableStream::pacing_wait_ns(uint64_t now_ns) const { return congestion_->pacing_wait_ns(now_ns); }

void ReliableStream::pacing_sent(uint64_t now_ns, uint64_t bytes) { congestion_->pacing_sent(now_ns, bytes); }

std::pair<uint64_t, uint64_t> ReliableStream::on_ack_ranges(uint64_t cumulative, std::span<const SeqRange> ranges) {
    on_cumulative_ack(cumulative);
    const uint64_t cwnd_before = std::max<uint64_t>(static_cast<uint64_t>(std::ceil(congestion_->window())), 1);
    peer_ranges_.assign(ranges.begin(), ranges.end());
    if (ranges.empty()) return {0, cwnd_before};
    const auto t = now();
    uint64_t removed = 0;
    bool spurious = false;
    // Every first copy acknowledged is a round-trip sample, but only the latest sent of them watches
    // the delay for slow start: the older ones of one acknowledgement also waited for the later ones
    // (a receiver that acknowledges every few packets or milliseconds), and a round's least taken from
    // those would read that wait as a queue.
    std::optional<Clock::duration> latest;
    for (auto it = in_flight_.begin(); it != in_flight_.end();) {
        if (in_peer_ranges(it->packet.sequence)) {
            if (it->retransmissions == 0) {
                const Clock::duration r = t - it->sent_at;
                if (latest) congestion_->rtt_sample(std::max(*latest, r));
                latest = std::min(latest.value_or(r), r);
            }
            spurious = judge_resend(*it, t) || spurious;
            note_delivered(*it, t);
            leave_pipe(*it);
            ++removed;
            it = in_flight_.erase(it);
        } else {
            ++it;
        }
    }
    if (latest) congestion_->rtt_sample(*latest, t);
    if (spurious) congestion_->undo_timeout();
    if (removed > 0) progressed(t);
    const uint64_t steps = std::min(removed, cwnd_before);
    congestion_->grow(steps, t);
    judge_by_deliveries(t);
    return {steps, cwnd_before};
}

}  // namespace qel::zere
