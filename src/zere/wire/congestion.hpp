#pragma once
// The congestion state of a reliable stream or of the streams of a session that share one: the window,
// the loss and queue-delay gates, the round-trip estimate, the resend timers and the pacing.

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "zere/wire/path_memory.hpp"

namespace qel::zere {

// A congestion state: CUBIC gated by loss rate and queue delay, paced (streams/credit.hpp tells the
// rule), for the streams given it.
// The stream table gives each reliable stream one of its own; streams given one state share one
// window, one pipe, one loss response and one pacing schedule (one window for the path, as one TCP
// connection keeps one: the streams of a session then press on the path as one stream would).
// The window counts what may still be in flight (`pipe`): packets sent and neither
// acknowledged nor judged lost, plus the slots streams reserved for packets about to leave; a packet
// whose resend timer expired is judged lost and counts again only once it is resent. The round-trip
// estimate, the resend timer's back-off and the pacing are the path's too, and live here.
//
// Thread-safe: one mutex of its own, a leaf (taken under a stream's mutex, never the other way).
class SessionCongestion {
public:
    static constexpr double kInitialWindow = 32.0;
    static constexpr double kMinWindow = 2.0;
    // CUBIC's constants: the window falls to kBeta of itself on a loss event and regrows along
    // kCubicC * (t - K)^3 + W_max (packets, t in seconds since the reduction).
    static constexpr double kBeta = 0.7;
    static constexpr double kCubicC = 0.4;
    // The window never exceeds the sum of the reliable windows of the session's streams (each stream's
    // own in-flight bound), and never this.
    static constexpr uint64_t kMaxWindow = 16384;
    // Resend timers never exceed this.
    static constexpr Clock::duration kMaxResendInterval = std::chrono::seconds(2);
    // The RTO is the smoothed round trip plus at least this (and half the round trip).
    static constexpr Clock::duration kTimerGranularity = std::chrono::milliseconds(10);
    // Pacing is off while the smoothed round trip is below this; the window's packets are counted at
    // kPacingPacketBytes for the pacing rate.
    static constexpr Clock::duration kPacedRtt = std::chrono::milliseconds(1);
    static constexpr uint64_t kPacingPacketBytes = 8192;
    // The loss gate: a loss reduces the window only when the losses of the current sample exceed
    // kLossRateThreshold of its packets (delivered and lost, at least kLossSamplePackets), or when
    // the floor (second least sample) of the latest round stands a queue's margin above the path's
    // least floor.
    static constexpr double kLossRateThreshold = 0.02;
    static constexpr uint64_t kLossSamplePackets = 1000;
    // A path that loses packets by itself near that rate (a 1 % lossy link loses 1.2-1.5 % of a
    // stream's packets, and a sample of a thousand packets lands above 2 % every few dozen samples
    // by chance alone) would be cut now and then for nothing, each cut taking seconds to regrow
    // along the cubic curve. So the threshold is also at least kRandomLossShare times the rate of
    // the losses the gate read as random so far (over at least kLossSamplePackets packets), and
    // never above kMostLossRateThreshold.
    static constexpr double kRandomLossShare = 2.0;
    static constexpr double kMostLossRateThreshold = 0.04;

    SessionCongestion() = default;
    // A state whose first packet takes the window a stream to the same peer left in `memory`, and
    // whose round-trip estimates start from the memory's.
    // The memory's round trips, where it has some, are the first estimates from the start (the first
    // burst is paced on them).
    explicit SessionCongestion(std::shared_ptr<PathMemory> memory);
    ~SessionCongestion();
    SessionCongestion(const SessionCongestion&) = delete;
    SessionCongestion& operator=(const SessionCongestion&) = delete;

    // A stream of the session with reliable window `window` (packets) joins or leaves the sum.
    void join(uint64_t window);
    void leave(uint64_t window);

    // One packet more in flight for new data when the window has room beyond the pipe and the packets
    // judged lost that wait for their resend (those go first); true when taken (a stream's
    // reservation).
    bool try_take();
    bool has_room() const;
    // Packets in flight regardless of the window: a resend a loss report asked for, a packet sent
    // without a reservation.
    void add(uint64_t packets);
    // Packets that left the pipe: acknowledged, evicted, or a reservation not used.
    void remove(uint64_t packets);
    // Packets judged lost: they leave the pipe and wait for a resend.
    void mark_lost(uint64_t packets);
    // A lost packet resent: back in the pipe. `try_resend` only when the window has room beyond the
    // pipe; `force_resend` regardless (the first packet after a timeout).
    bool try_resend();
    void force_resend();
    // Lost packets that need no resend any more (acknowledged after all, evicted, given up).
    void forget_lost(uint64_t packets);
    uint64_t pipe() const;
    uint64_t lost() const;

    // Grows the window for `steps` packets acknowledged at `t`: one packet each below the slow-start
    // threshold, along the cubic curve (or a Reno flow's line where that is ahead) above it, within
    // the sum of the streams' windows.
    void grow(uint64_t steps, Clock::time_point t);
    double window() const;
    double threshold() const;

    // The order the next first copy of any of the session's packets takes: loss events are told apart
    // by it, since sequences are per stream.
    uint64_t next_order();
    // `packets` lost, the oldest sent at `order` (a peer's report, later deliveries): counted in the
    // loss sample; when the gate reads congestion (the sample's loss rate above kLossRateThreshold,
    // or a queue building) the window falls to kBeta of itself, once per loss event (a packet sent
    // before the last reduction belongs to the event that caused it); otherwise the packets are only
    // resent (a random loss). Any pending undo of a timeout ends: the path lost a packet (also for
    // `packets` 0: a gap named again, whose loss was counted before).
    void on_loss(uint64_t order, uint64_t packets = 1);
    // Losses the gate read as random (no reduction), and reductions it made.
    uint64_t tolerated_losses() const;
    uint64_t congestion_events() const;
    // Of those, the reductions made while a queue was building.
    uint64_t queue_cuts() const;
    // A resend timer expired: the threshold falls to kBeta of the window, the window to kMinWindow
    // (only the timer backs off while no round trip was measured yet, and the threshold stays for a
    // packet of the first flight, sent before this state's first sample of its own); the window before is kept
    // until an acknowledgement tells whether the timeout was spurious. `expired`: the longest timer
    // of a first copy that expired (the timer of later first copies backs off to twice it).
    // `first_order`: the send order of the oldest first copy that expired; one sent before the last
    // reduction belongs to that loss event, which already set the threshold and the cubic curve (the
    // window still falls to kMinWindow).
    void on_timeout(std::optional<Clock::duration> expired, std::optional<uint64_t> first_order = std::nullopt);
    // An acknowledgement of a resent packet at `t`, resent at `resent_at`: within half a round trip
    // it answers the first copy, and the timeout was spurious (true); otherwise any undo ends.
    bool judge_resend(Clock::time_point resent_at, Clock::time_point t);
    // Gives the window and threshold back as they were before the spurious timeout.
    void undo_timeout();
    uint64_t spurious_timeouts() const;
    // Slow starts the delay test ended.
    uint64_t delay_exits() const;

    // The share rule between the reliable streams of one session (states made on one PathMemory):
    // once per round, a state whose window is below kShareBelow of the largest window another
    // running stream of the session noted raises its threshold to kBeta of that window (within the
    // window cap), so it regrows in slow start toward a share of the path. Streams started together
    // share the path's queue: the one that ramped first fills it, and the other's delay test reads
    // that queue as its own and ends its slow start at a few dozen packets, from where the cubic
    // curve (no W_max to return to) and the Reno estimate add less than a packet per round trip;
    // beside a window of hundreds it kept a few per cent of the path for the whole transfer. The
    // losses that the larger window's queue brings then cut both, as two flows converge. Only on
    // paced paths (kPacedRtt or more); a window a stream does not fill does not grow whatever its
    // threshold, so a stream of calls beside a bulk one is not pushed.
    static constexpr double kShareBelow = 0.5;
    // Raises the share rule made.
    uint64_t share_raises() const;

    // A round-trip sample taken at `t`. In slow start it also watches the delay: once the least
    // sample of a round trip exceeds the least of the round before by an eighth of it (4 to 16 ms),
    // the path's queue is filling and slow start ends at the window reached (HyStart's delay test),
    // instead of doubling on until the queue overflows by a whole window (only on paths whose least
    // round trip is kPacedRtt or more).
    void rtt_sample(Clock::duration r, std::optional<Clock::time_point> t = std::nullopt);
    Clock::duration rto() const;
    // The timer of an entry resent `retransmissions` times so far: the RTO (for a first copy at least
    // the backed-off timer) doubled per resend, at most kMaxResendInterval. `Timers` reads both under
    // one lock, for a tick that judges every packet in flight.
    struct Timers {
        Clock::duration rto{};
        std::optional<Clock::duration> backed_off;
        // The timer is a guess: no round trip measured yet, or estimates seeded from another stream
        // or from before a silence (its expiry says nothing of the packets behind the oldest).
        bool guess = false;
        Clock::duration interval(uint8_t retransmissions, uint8_t max_shift) const;
    };
    Timers timers() const;
    std::optional<Clock::duration> smoothed_rtt() const;
    // The least round trip measured (none before the first sample).
    std::optional<Clock::duration> min_rtt() const;
    // The least timer of first copies sent after a timeout, until the next valid sample.
    std::optional<Clock::duration> backed_off() const;

    // What this state learned of its path; none before a round trip was measured.
    std::optional<PathState> path_state() const;

    // A state that measured no round trip for kUnmeasuredAfter (and for two smoothed round trips)
    // knows its path no better than a new stream knows it from the path memory: the path may have
    // changed meanwhile (another route, a longer round trip). Its round-trip estimates become a
    // first guess that the next sample replaces, as a new stream's seeded estimates are, and the
    // queue test's floors and slow start's delay rounds start again. Without it a stream idle
    // between transfers kept the least round trip of the path it had before: every random loss on
    // a path of a longer round trip then read as a queue building and cut the window.
    // `resume`: a stream of the state sends again after it had nothing in flight, at `t` (a
    // round-trip sample after as long a gap does the same).
    static constexpr Clock::duration kUnmeasuredAfter = std::chrono::seconds(1);
    void resume(Clock::time_point t);

    // Pacing of the session's reliable sends (see ReliableStream::pacing_wait_ns).
    std::optional<double> pacing_rate() const;
    uint64_t pacing_wait_ns(uint64_t now_ns) const;
    void pacing_sent(uint64_t now_ns, uint64_t bytes);

private:
    std::optional<double> pacing_rate_locked() const;
    void grow_locked(double now_s);
    // A loss event: W_max, the threshold and the cubic epoch as CUBIC sets them; the window is set
    // by the caller.
    void reduce_locked();
    // A lost packet back in the pipe.
    void resend_locked();
    // Before the first packet (it enters the pipe by `add`): what the path memory holds for this
    // peer.
    void start_locked();
    // Round-trip estimates another stream measured, until a sample of this one's.
    void seed_locked(const PathState& known);
    // Once per round: a larger window a closed stream of the session left (PathMemory).
    void take_left_window_locked();
    // Once per round: this state's window noted among the session's running ones, and the share
    // rule (see kShareBelow) read against the largest of the others.
    void share_session_window_locked();
    // The most a window may hold: the session's reliable windows together, within kInitialWindow and
    // kMaxWindow.
    double window_cap_locked() const;
    // The gate's reading of a loss: congestion (reduce) or random (resend only).
    bool congested_locked() const;
    bool queue_building_locked() const;
    void rto_locked();
    // Nothing measured since long enough before `t` (see kUnmeasuredAfter): what was learned of the
    // path goes back to a guess.
    void forget_unmeasured_locked(Clock::time_point t);

    mutable std::mutex mu_;
    double cwnd_ = kInitialWindow;
    double ssthresh_ = std::numeric_limits<double>::max();
    uint64_t pipe_ = 0;
    uint64_t lost_ = 0;     // judged lost, not yet resent
    uint64_t windows_ = 0;  // the sum of the streams' reliable windows
    uint64_t order_ = 0;
    // While set: the window already shrank for the loss of a packet sent before this order.
    std::optional<uint64_t> recovery_until_;
    struct Undo {
        double cwnd = 0, ssthresh = 0, w_max = 0;
    };
    std::optional<Undo> undo_;
    uint64_t spurious_timeouts_ = 0;
    Clock::duration rto_ = std::chrono::milliseconds(50);
    std::optional<Clock::duration> srtt_, rttvar_;
    // After a timeout and until the next valid round-trip sample: the least resend timer of packets
    // sent from then on (twice the timer that expired, at most kMaxResendInterval).
    // Without it a path whose round trip grew beyond the RTO would never be measured again: every
    // packet would time out and be resent, and acknowledgements of resent packets give no sample.
    std::optional<Clock::duration> backed_off_;
    uint64_t pace_next_ns_ = 0;
    // The cubic curve: the window before the last reduction, and the epoch it regrows in (from the
    // first acknowledgement after the reduction; none until then), with its K and the estimate of
    // what a Reno flow would have reached meanwhile.
    double w_max_ = 0;
    std::optional<double> epoch_start_s_;
    double k_s_ = 0;
    double origin_ = 0;  // the curve's plateau: W_max, or the window the epoch began with if larger
    double w_est_ = 0;
    // The least round trip measured: what the path takes without queues or a busy scheduler.
    std::optional<Clock::duration> min_rtt_;
    // Slow start's delay test: the round it measures ends at `round_end_`.
    std::optional<Clock::time_point> round_end_;
    std::optional<Clock::duration> round_min_, last_round_min_;
    uint32_t round_samples_ = 0;
    uint64_t delay_exits_ = 0;
    // The loss gate: packets delivered and lost in the current sample; the least and second least
    // round trip of the round under way (rounds of one smoothed round trip, in every phase), the
    // second least of the round before (its floor), and the least floor of the rounds so far.
    uint64_t sample_delivered_ = 0, sample_lost_ = 0;
    // The path's own loss: the packets delivered and the losses read as random since the state
    // started (or since the path was forgotten after a silence).
    uint64_t random_delivered_ = 0, random_lost_ = 0;
    std::optional<Clock::time_point> gate_round_end_;
    std::optional<Clock::duration> gate_round_min_, gate_round_floor_, gate_last_round_floor_, gate_path_floor_;
    // The floor of the round before the last one.
    std::optional<Clock::duration> gate_earlier_round_floor_;
    uint32_t gate_round_samples_ = 0;
    uint64_t tolerated_losses_ = 0, congestion_events_ = 0, queue_cuts_ = 0;
    std::shared_ptr<PathMemory> memory_;
    bool started_ = false;
    bool seeded_ = false;      // the round-trip estimates are a guess (another stream's, or old), until a sample
    uint64_t running_id_ = 0;  // this state's entry among the session's running windows (PathMemory)
    uint64_t share_raises_ = 0;
    std::optional<Clock::time_point> last_sample_at_;
    // The send order when this state took its first round-trip sample of its own: packets sent before
    // it are its first flight.
    std::optional<uint64_t> first_sampled_order_;
};

}  // namespace qel::zere
