#include "zere/wire/congestion.hpp"

#include <algorithm>
#include <cmath>

namespace qel::zere {

// ---- the session's congestion state ----

void SessionCongestion::join(uint64_t window) {
    std::lock_guard lock(mu_);
    windows_ += window;
}

void SessionCongestion::leave(uint64_t window) {
    std::lock_guard lock(mu_);
    // The window stays: the next stream of the session sends on the path as it was learned.
    windows_ -= std::min(windows_, window);
}

bool SessionCongestion::try_take() {
    std::lock_guard lock(mu_);
    if (!(cwnd_ > static_cast<double>(pipe_ + lost_))) return false;
    ++pipe_;
    return true;
}

bool SessionCongestion::has_room() const {
    std::lock_guard lock(mu_);
    return cwnd_ > static_cast<double>(pipe_ + lost_);
}

void SessionCongestion::add(uint64_t packets) {
    std::lock_guard lock(mu_);
    // A stream's first packet enters the pipe here (an idle stream reserves by adding), so this is
    // where the state starts: a reservation by `try_take` comes only from a stream with packets in
    // the pipe already.
    if (!started_) start_locked();
    pipe_ += packets;
}

void SessionCongestion::remove(uint64_t packets) {
    std::lock_guard lock(mu_);
    pipe_ -= std::min(pipe_, packets);
}

void SessionCongestion::mark_lost(uint64_t packets) {
    std::lock_guard lock(mu_);
    pipe_ -= std::min(pipe_, packets);
    lost_ += packets;
}

bool SessionCongestion::try_resend() {
    std::lock_guard lock(mu_);
    if (!(cwnd_ > static_cast<double>(pipe_))) return false;
    resend_locked();
    return true;
}

void SessionCongestion::force_resend() {
    std::lock_guard lock(mu_);
    resend_locked();
}

void SessionCongestion::resend_locked() {
    lost_ -= std::min<uint64_t>(lost_, 1);
    ++pipe_;
}

void SessionCongestion::forget_lost(uint64_t packets) {
    std::lock_guard lock(mu_);
    lost_ -= std::min(lost_, packets);
}

uint64_t SessionCongestion::pipe() const {
    std::lock_guard lock(mu_);
    return pipe_;
}

uint64_t SessionCongestion::lost() const {
    std::lock_guard lock(mu_);
    return lost_;
}

void SessionCongestion::grow_locked(double now_s) {
    if (cwnd_ < ssthresh_) {
        cwnd_ += 1.0;
    } else {
        if (!epoch_start_s_) {
            // The first acknowledgement after a reduction starts the regrowth toward W_max.
            epoch_start_s_ = now_s;
            k_s_ = w_max_ > cwnd_ ? std::cbrt((w_max_ - cwnd_) / kCubicC) : 0.0;
            origin_ = std::max(w_max_, cwnd_);
            w_est_ = cwnd_;
        }
        const double rtt_s = srtt_ ? std::chrono::duration<double>(*srtt_).count() : 0.0;
        const double t = now_s - *epoch_start_s_ + rtt_s;
        // Where the curve is one round trip from now, never more than half the window ahead.
        const double target = std::clamp(kCubicC * std::pow(t - k_s_, 3.0) + origin_, cwnd_, 1.5 * cwnd_);
        // What a Reno flow with the same reduction would have now: 3(1-b)/(1+b) packets per window.
        w_est_ += 3.0 * (1.0 - kBeta) / (1.0 + kBeta) / cwnd_;
        if (w_est_ > target)
            cwnd_ = std::max(cwnd_, w_est_);
        else
            cwnd_ += (target - cwnd_) / cwnd_;
    }
    cwnd_ = std::min(cwnd_, std::max(window_cap_locked(), kMinWindow));
}

double SessionCongestion::window_cap_locked() const {
    // Never beyond what the session's streams could fill (their reliable windows together), and
    // never below the starting window on that account.
    return static_cast<double>(
        std::min<uint64_t>(std::max(windows_, static_cast<uint64_t>(kInitialWindow)), kMaxWindow));
}

void SessionCongestion::grow(uint64_t steps, Clock::time_point t) {
    const double now_s = std::chrono::duration<double>(t.time_since_epoch()).count();
    std::lock_guard lock(mu_);
    sample_delivered_ += steps;
    random_delivered_ += steps;
    // Only a window in use grows: while credit, a slow producer or the streams' own windows keep the
    // pipe under half of it, acknowledgements say nothing of what the path would take beyond, and a
    // window grown on them would leave in one burst of its whole size once the limit lifts.
    if (2 * (pipe_ + lost_ + steps) < static_cast<uint64_t>(cwnd_)) return;
    for (uint64_t i = 0; i < steps; ++i) grow_locked(now_s);
}

double SessionCongestion::window() const {
    std::lock_guard lock(mu_);
    return cwnd_;
}

double SessionCongestion::threshold() const {
    std::lock_guard lock(mu_);
    return ssthresh_;
}

uint64_t SessionCongestion::next_order() {
    std::lock_guard lock(mu_);
    return order_++;
}

void SessionCongestion::on_loss(uint64_t order, uint64_t packets) {
    std::lock_guard lock(mu_);
    // A reported gap is a loss: the collapse of a timeout before it stays.
    undo_.reset();
    // A gap named again whose loss was counted before: nothing more to count.
    if (packets == 0) return;
    // One reduction per loss event: losses among the packets that were in flight when the window last
    // shrank are part of the same event (the window halves once per round trip, not once per report),
    // and they do not count in the sample that began with the reduction.
    if (recovery_until_ && order < *recovery_until_) return;
    sample_lost_ += packets;
    if (!congested_locked()) {
        // A random loss: the packets go again, the window stays.
        tolerated_losses_ += packets;
        random_lost_ += packets;
        return;
    }
    if (queue_building_locked()) ++queue_cuts_;
    reduce_locked();
    cwnd_ = ssthresh_;
    recovery_until_ = order_;
    ++congestion_events_;
    sample_delivered_ = sample_lost_ = 0;
}

bool SessionCongestion::congested_locked() const {
    // Losses above the threshold rate of the sample: more than a path's random loss.
    const uint64_t seen = std::max(sample_delivered_ + sample_lost_, kLossSamplePackets);
    const double random_rate = static_cast<double>(random_lost_) /
                               static_cast<double>(std::max(random_delivered_ + random_lost_, kLossSamplePackets));
    const double threshold = std::clamp(kRandomLossShare * random_rate, kLossRateThreshold, kMostLossRateThreshold);
    if (static_cast<double>(sample_lost_) > threshold * static_cast<double>(seen)) return true;
    return queue_building_locked();
}

bool SessionCongestion::queue_building_locked() const {
    // A loss while the path's queue holds the packets longer than it did at its least: the queue
    // overflowed. The round under way once it has a few samples, else the one before. Rounds are
    // read by their floor (the second least sample) and the path by its least floor, not by the
    // least sample ever: one sample a few milliseconds short (a send stamped late on a busy machine)
    // would otherwise set the path's least below what any later round reaches, and every random loss
    // would read as a queue.
    // A queue stands for two rounds in a row, the round under way (once it has a few samples) and the
    // one before, else the last two: a round whose packets a busy machine held a few milliseconds
    // longer (a loaded host or a path emulator waiting for a processor) reads as a queue for that
    // round only, and a cut on it took the window to 0.7 of a window the path carried.
    const bool current = gate_round_samples_ >= 4 && gate_round_floor_;
    const auto recent = current ? gate_round_floor_ : gate_last_round_floor_;
    const auto before = current ? gate_last_round_floor_ : gate_earlier_round_floor_;
    if (!recent || !before) return false;
    auto base = gate_path_floor_;
    if (current) base = std::min(base.value_or(*gate_round_floor_), *gate_round_floor_);
    if (!base) return false;
    const Clock::duration margin =
        std::clamp<Clock::duration>(*base / 8, std::chrono::milliseconds(4), std::chrono::milliseconds(16));
    return *recent >= *base + margin && *before >= *base + margin;
}

uint64_t SessionCongestion::queue_cuts() const {
    std::lock_guard lock(mu_);
    return queue_cuts_;
}

uint64_t SessionCongestion::tolerated_losses() const {
    std::lock_guard lock(mu_);
    return tolerated_losses_;
}

uint64_t SessionCongestion::congestion_events() const {
    std::lock_guard lock(mu_);
    return congestion_events_;
}

void SessionCongestion::reduce_locked() {
    // Fast convergence: a window that did not get back to where it was lost the last time lets go
    // of some more, so that a newer flow on the path gets its share sooner.
    w_max_ = cwnd_ < w_max_ ? cwnd_ * (1.0 + kBeta) / 2.0 : cwnd_;
    ssthresh_ = std::max(cwnd_ * kBeta, kMinWindow);
    epoch_start_s_.reset();
}

void SessionCongestion::on_timeout(std::optional<Clock::duration> expired, std::optional<uint64_t> first_order) {
    std::lock_guard lock(mu_);
    if (expired)
        backed_off_ = std::min<Clock::duration>(std::max(backed_off_.value_or(Clock::duration{}), 2 * *expired),
                                                kMaxResendInterval);
    // Kept until the acknowledgements tell whether the timeout was spurious (judge_resend).
    // Before the first round-trip sample the timer is a guess (the path's round trip may well be
    // longer): its expiry says nothing of congestion. The timer backs off, the window stays. So
    // too while the estimates are seeded (another stream's, or this one's from before a silence):
    // a first flight to a path whose round trip grew would otherwise time out before its first
    // acknowledgement and leave the threshold at seven tenths of the starting window.
    if (!srtt_ || seeded_) return;
    if (!undo_) undo_ = Undo{cwnd_, ssthresh_, w_max_};
    // A timeout of packets of the loss event that already reduced the window (their resends lost
    // again, or too few acknowledgements to resend them) does not reduce the threshold a second
    // time: slow start brings the window back to it.
    const bool same_event = first_order && recovery_until_ && *first_order < *recovery_until_;
    // A timeout of the first flight (packets sent before this state measured a round trip of its own,
    // on a guess or on another stream's estimates) tells only that the path had no room for that
    // burst at that moment, often beside other streams' queues: the threshold and W_max stay, and
    // the window regrows in slow start (the delay test or a later loss finds where it levels).
    const bool first_flight = first_order && (!first_sampled_order_ || *first_order < *first_sampled_order_);
    if (!same_event && !first_flight) reduce_locked();
    cwnd_ = kMinWindow;
    recovery_until_ = order_;
}

bool SessionCongestion::judge_resend(Clock::time_point resent_at, Clock::time_point t) {
    std::lock_guard lock(mu_);
    if (!undo_) return false;
    // An acknowledgement within half a round trip of the resend answers the first copy: the packet
    // was late, not lost. Only on paths whose round trip the clock resolves well (kPacedRtt or more).
    if (srtt_ && *srtt_ >= kPacedRtt && t - resent_at < *srtt_ / 2) return true;
    // One that took longer answers the resend: the timeout was needed, and its collapse stays.
    undo_.reset();
    return false;
}

void SessionCongestion::undo_timeout() {
    std::lock_guard lock(mu_);
    if (!undo_) return;
    cwnd_ = std::max(cwnd_, undo_->cwnd);
    ssthresh_ = undo_->ssthresh;
    w_max_ = undo_->w_max;
    epoch_start_s_.reset();
    undo_.reset();
    if (spurious_timeouts_ != std::numeric_limits<uint64_t>::max()) ++spurious_timeouts_;
}

uint64_t SessionCongestion::delay_exits() const {
    std::lock_guard lock(mu_);
    return delay_exits_;
}

uint64_t SessionCongestion::spurious_timeouts() const {
    std::lock_guard lock(mu_);
    return spurious_timeouts_;
}

void SessionCongestion::resume(Clock::time_point t) {
    std::lock_guard lock(mu_);
    forget_unmeasured_locked(t);
}

void SessionCongestion::forget_unmeasured_locked(Clock::time_point t) {
    if (!last_sample_at_ || !srtt_ || t < *last_sample_at_) return;
    if (t - *last_sample_at_ < std::max<Clock::duration>(kUnmeasuredAfter, 2 * *srtt_)) return;
    last_sample_at_.reset();
    seeded_ = true;
    gate_round_end_.reset();
    gate_round_min_.reset();
    gate_round_floor_.reset();
    gate_last_round_floor_.reset();
    gate_earlier_round_floor_.reset();
    gate_path_floor_.reset();
    gate_round_samples_ = 0;
    sample_delivered_ = sample_lost_ = 0;
    random_delivered_ = random_lost_ = 0;
    round_end_.reset();
    round_min_.reset();
    last_round_min_.reset();
    round_samples_ = 0;
}

void SessionCongestion::rtt_sample(Clock::duration r, std::optional<Clock::time_point> t) {
    std::lock_guard lock(mu_);
    backed_off_.reset();
    if (t) {
        forget_unmeasured_locked(*t);
        last_sample_at_ = *t;
    }
    if (seeded_) {
        // The first sample of its own: the estimates handed on from another stream go.
        seeded_ = false;
        srtt_.reset();
        rttvar_.reset();
        min_rtt_.reset();
    }
    // Packets sent from here on left after a round trip of this state's own.
    if (!first_sampled_order_) first_sampled_order_ = order_;
    bool new_gate_round = false;
    min_rtt_ = std::min(min_rtt_.value_or(r), r);
    // The loss gate's rounds, in every phase: their least round trips tell a queue building, and a
    // loss sample ends with the first round that closes once it holds kLossSamplePackets.
    if (t) {
        if (!gate_round_end_ || *t >= *gate_round_end_) {
            if (gate_round_floor_) {
                gate_earlier_round_floor_ = gate_last_round_floor_;
                gate_last_round_floor_ = gate_round_floor_;
                gate_path_floor_ = std::min(gate_path_floor_.value_or(*gate_round_floor_), *gate_round_floor_);
            }
            gate_round_min_.reset();
            gate_round_floor_.reset();
            gate_round_samples_ = 0;
            gate_round_end_ = *t + srtt_.value_or(r);
            if (sample_delivered_ + sample_lost_ >= kLossSamplePackets) sample_delivered_ = sample_lost_ = 0;
            new_gate_round = true;
        }
        if (!gate_round_min_ || r < *gate_round_min_) {
            gate_round_floor_ = gate_round_min_;
            gate_round_min_ = r;
        } else if (!gate_round_floor_ || r < *gate_round_floor_) {
            gate_round_floor_ = r;
        }
        ++gate_round_samples_;
    }
    // Only on paths whose least round trip is kPacedRtt or more: below, a few milliseconds more are a
    // busy scheduler's, not a queue's. The smoothed round trip does not tell: on a loopback of a
    // loaded machine the scheduler's delays lift it past kPacedRtt while the path itself answers in
    // a fraction of a millisecond, and a round of late answers would end slow start for good.
    if (t && cwnd_ < ssthresh_ && *min_rtt_ >= kPacedRtt) {
        if (!round_end_ || *t >= *round_end_) {
            if (round_min_) last_round_min_ = round_min_;
            round_min_.reset();
            round_samples_ = 0;
            round_end_ = *t + srtt_.value_or(r);
        }
        round_min_ = std::min(round_min_.value_or(r), r);
        ++round_samples_;
        if (cwnd_ >= 16.0 && round_samples_ >= 8 && last_round_min_) {
            const Clock::duration eta = std::clamp<Clock::duration>(*last_round_min_ / 8, std::chrono::milliseconds(4),
                                                                    std::chrono::milliseconds(16));
            if (*round_min_ >= *last_round_min_ + eta) {
                ssthresh_ = cwnd_;
                round_end_.reset();
                round_min_.reset();
                last_round_min_.reset();
                if (delay_exits_ != std::numeric_limits<uint64_t>::max()) ++delay_exits_;
            }
        }
    }
    if (!srtt_) {
        srtt_ = r;
        rttvar_ = r / 2;
    } else {
        const auto diff = *srtt_ > r ? *srtt_ - r : r - *srtt_;
        rttvar_ = (3 * *rttvar_ + diff) / 4;
        srtt_ = (7 * *srtt_ + r) / 8;
    }
    // The variation's share is at least the granularity of the timer (a tick of the retransmission
    // sender, acknowledgements that leave once per pass of the control sender) and half the round
    // trip: on a path of steady delay the variation falls to a fraction of a millisecond, and
    // a timer that close to the round trip expires for every packet a queue holds a little longer,
    // each expiry taking the window to kMinWindow. Losses are found by later deliveries (a quarter of
    // the round trip late), before a timer expires; the timer is for a flight of which nothing
    // arrives.
    rto_locked();
    // Once per round the session's memory of the path learns this state's estimates, so that a stream
    // opened beside this one paces and probes its first flight on them.
    if (new_gate_round && memory_) {
        memory_->note_round_trips(PathState{0, *srtt_, *rttvar_, *min_rtt_});
        take_left_window_locked();
        share_session_window_locked();
    }
}

void SessionCongestion::share_session_window_locked() {
    memory_->note_running(running_id_, cwnd_);
    if (*srtt_ < kPacedRtt) return;
    const auto largest = memory_->largest_running_window(running_id_);
    if (!largest || !(cwnd_ < kShareBelow * *largest)) return;
    const double target = std::min(kBeta * *largest, window_cap_locked());
    if (!(ssthresh_ < target)) return;
    // Back to slow start up to the target; the cubic curve starts again once it is reached.
    ssthresh_ = target;
    epoch_start_s_.reset();
    round_end_.reset();
    round_min_.reset();
    last_round_min_.reset();
    round_samples_ = 0;
    if (share_raises_ != std::numeric_limits<uint64_t>::max()) ++share_raises_;
}

uint64_t SessionCongestion::share_raises() const {
    std::lock_guard lock(mu_);
    return share_raises_;
}

void SessionCongestion::take_left_window_locked() {
    // A window a closed stream of the session left, which no new stream took within a round trip,
    // goes to this one where it is larger: the path carried it, and the streams of the session
    // together hold no more than before (each window goes to one stream only). Without it the last
    // streams of a fetch, cut to a few dozen packets beside larger ones, went on at that window on a
    // path the others had left, regrowing along the cubic curve for seconds. Only on paced paths,
    // where a larger window leaves spread over the round trip, not as one burst into a socket buffer.
    if (*srtt_ < kPacedRtt) return;
    const auto age = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(*srtt_).count());
    const auto left = memory_->take_window_left_before(age, cwnd_);
    if (!left) return;
    cwnd_ = std::min(*left, window_cap_locked());
    // The cubic curve starts again from the window taken (its plateau there).
    epoch_start_s_.reset();
}

void SessionCongestion::rto_locked() {
    const Clock::duration variation = std::max({4 * *rttvar_, kTimerGranularity, *srtt_ / 2});
    rto_ = std::clamp<Clock::duration>(*srtt_ + variation, std::chrono::milliseconds(10), std::chrono::seconds(2));
}

SessionCongestion::SessionCongestion(std::shared_ptr<PathMemory> memory) : memory_(std::move(memory)) {
    // The round trips are there before the first packet, so that its burst is paced already.
    if (!memory_) return;
    running_id_ = memory_->next_running_id();
    if (const auto known = memory_->round_trips()) seed_locked(*known);
}

SessionCongestion::~SessionCongestion() {
    if (memory_) memory_->forget_running(running_id_);
}

void SessionCongestion::seed_locked(const PathState& known) {
    // A first estimate for the timer, the pacing and the probes, until this stream's own first
    // sample replaces it (the path may have changed since).
    srtt_ = known.srtt;
    rttvar_ = known.rttvar;
    min_rtt_ = known.min_rtt;
    seeded_ = true;
    rto_locked();
}

void SessionCongestion::start_locked() {
    started_ = true;
    if (!memory_) return;
    const auto left = memory_->take();
    if (!left) return;
    if (!srtt_ || seeded_) seed_locked(*left);
    if (left->cwnd <= 0) return;
    // The window of a stream that just closed: the path carried it, so it is where this one starts
    // (within the same caps as any window). In slow start still: the threshold and W_max the other
    // stream reached are not taken, since the path may carry more now (a threshold that a queue
    // of other streams' packets set early would otherwise hold every stream after it down).
    cwnd_ = std::min(std::max(cwnd_, left->cwnd), window_cap_locked());
}

std::optional<PathState> SessionCongestion::path_state() const {
    std::lock_guard lock(mu_);
    if (!started_ || !srtt_ || !min_rtt_) return std::nullopt;
    return PathState{cwnd_, *srtt_, rttvar_.value_or(*srtt_ / 2), *min_rtt_};
}

Clock::duration SessionCongestion::rto() const {
    std::lock_guard lock(mu_);
    return rto_;
}

std::optional<Clock::duration> SessionCongestion::smoothed_rtt() const {
    std::lock_guard lock(mu_);
    return srtt_;
}

std::optional<Clock::duration> SessionCongestion::min_rtt() const {
    std::lock_guard lock(mu_);
    return min_rtt_;
}

std::optional<Clock::duration> SessionCongestion::backed_off() const {
    std::lock_guard lock(mu_);
    return backed_off_;
}

SessionCongestion::Timers SessionCongestion::timers() const {
    std::lock_guard lock(mu_);
    return Timers{rto_, backed_off_, !srtt_ || seeded_};
}

Clock::duration SessionCongestion::Timers::interval(uint8_t retransmissions, uint8_t max_shift) const {
    const unsigned shift = std::min<unsigned>(retransmissions, max_shift);
    // A first copy sent after a timeout waits at least the backed-off timer (RFC 6298's back-off,
    // kept for new packets until a valid sample).
    Clock::duration d = retransmissions == 0 && backed_off ? std::max(rto, *backed_off) : rto;
    for (unsigned i = 0; i < shift && d < kMaxResendInterval; ++i) d *= 2;
    return std::max(rto, std::min(d, kMaxResendInterval));
}

std::optional<double> SessionCongestion::pacing_rate_locked() const {
    if (!srtt_ || *srtt_ < kPacedRtt) return std::nullopt;
    const double srtt_ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(*srtt_).count());
    // Twice the window per round trip in slow start (room for it to double), 1.25 times after.
    const double gain = cwnd_ < ssthresh_ ? 2.0 : 1.25;
    return gain * cwnd_ * static_cast<double>(kPacingPacketBytes) / srtt_ns;  // bytes per ns
}

std::optional<double> SessionCongestion::pacing_rate() const {
    std::lock_guard lock(mu_);
    return pacing_rate_locked();
}

uint64_t SessionCongestion::pacing_wait_ns(uint64_t now_ns) const {
    std::lock_guard lock(mu_);
    if (!pacing_rate_locked() || pace_next_ns_ <= now_ns) return 0;
    // Never more than one round trip: a window that shrank meanwhile does not stretch a booked wait.
    const auto srtt_ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(*srtt_).count());
    return std::min(pace_next_ns_ - now_ns, srtt_ns);
}

void SessionCongestion::pacing_sent(uint64_t now_ns, uint64_t bytes) {
    std::lock_guard lock(mu_);
    const auto rate = pacing_rate_locked();
    if (!rate) return;
    // A sender idle for a while starts afresh rather than with a credit of sends it never made.
    pace_next_ns_ = std::max(pace_next_ns_, now_ns) + static_cast<uint64_t>(static_cast<double>(bytes) / *rate);
}

}  // namespace qel::zere
