#pragma once
// Streams of a session and their reliability. A stream is either fire-and-forget (no tracking) or
// reliable: sequence tracking on receive with up to 32 held ranges, acknowledgement with a missing
// bitmap, retransmission on loss or timeout, an RFC 6298 retransmission timer and a congestion window.
//
// Retransmission is bounded by time, not by a count: each resend of the same packet doubles its timer
// (the RTO times 2^k, at most 2 s), and the stream gives up only when packets are in flight and the
// peer acknowledged nothing new for the give-up silence (10 s by default). A few quick losses, or a
// receiver stalled for a moment, therefore cost time, never the stream. On giving up, the packets
// still unacknowledged are handed out (`take_undelivered`), so the sender can tell its caller which
// accepted events were not confirmed delivered.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/sharded_map.hpp"

namespace qel::zere {

using Clock = std::chrono::steady_clock;

// A sent packet of a stream, kept for retransmission.
struct StreamPacket {
    uint64_t sequence = 0;
    Bytes datagram;
    // The packet's events and flags, so that a resend can be sealed afresh.
    std::vector<Bytes> events;
    uint8_t flags = 0;
    // What a channel frame's header carries besides (a resend writes the same): its channel hint and
    // the publisher's origin hash; none: the session builder's own.
    uint16_t channel_hint = 0;
    std::optional<uint64_t> origin_hash;
    // Index of the packet's first event among the events this stream incarnation accepted.
    uint64_t first_event = 0;
    // Instead of `events`: the packet's payload as it was framed for sealing (each event as its u32
    // length and bytes), `framed_events` of them. One buffer per packet, so that keeping a packet of
    // many small events for a resend holds no reference per event.
    Bytes framed;
    uint32_t framed_events = 0;

    size_t event_count() const noexcept { return framed.empty() ? events.size() : framed_events; }
};

struct SeqRange {
    uint64_t start = 0;  // inclusive
    uint64_t end = 0;    // exclusive
    friend bool operator==(const SeqRange&, const SeqRange&) = default;
};

struct AckInfo {
    uint64_t cumulative = 0;
    uint64_t missing = 0;  // bit i: sequence cumulative + 1 + i is missing
    friend bool operator==(const AckInfo&, const AckInfo&) = default;
};

class StreamReliability {
public:
    virtual ~StreamReliability() = default;
    virtual void on_send(StreamPacket packet) = 0;
    virtual bool on_packet(uint64_t sequence) = 0;
    virtual bool is_reliable() const = 0;
    virtual std::optional<AckInfo> ack_info() const = 0;
    virtual std::vector<StreamPacket> on_loss_report(uint64_t cumulative, uint64_t missing) = 0;
    virtual std::vector<StreamPacket> on_tick() = 0;
    virtual bool take_gave_up() = 0;
    // The packets dropped when the stream gave up (emptied by the call).
    virtual std::vector<StreamPacket> take_undelivered() { return {}; }
    virtual uint64_t expected() const = 0;
    virtual void on_cumulative_ack(uint64_t cumulative) = 0;
    // (growth steps applied, congestion window rounded up before them)
    virtual std::pair<uint64_t, uint64_t> on_ack_ranges(uint64_t cumulative, std::span<const SeqRange> ranges) = 0;
    virtual std::vector<SeqRange> received_ranges(size_t n) const = 0;
    virtual bool can_send() const = 0;
    virtual bool has_in_flight() const = 0;
    virtual std::string_view name() const = 0;
};

class FireAndForget final : public StreamReliability {
public:
    void on_send(StreamPacket) override {}
    bool on_packet(uint64_t sequence) override;
    bool is_reliable() const override { return false; }
    std::optional<AckInfo> ack_info() const override { return std::nullopt; }
    std::vector<StreamPacket> on_loss_report(uint64_t, uint64_t) override { return {}; }
    std::vector<StreamPacket> on_tick() override { return {}; }
    bool take_gave_up() override { return false; }
    uint64_t expected() const override { return 0; }
    void on_cumulative_ack(uint64_t) override {}
    std::pair<uint64_t, uint64_t> on_ack_ranges(uint64_t, std::span<const SeqRange>) override { return {0, 0}; }
    std::vector<SeqRange> received_ranges(size_t) const override { return {}; }
    bool can_send() const override { return true; }
    bool has_in_flight() const override { return false; }
    std::string_view name() const override { return "fire-and-forget"; }

    std::optional<uint64_t> highest_seen() const noexcept { return highest_; }

private:
    std::optional<uint64_t> highest_;
};

class ReliableStream final : public StreamReliability {
public:
    static constexpr size_t kMaxRanges = 32;
    // A packet's timer doubles per resend up to this many times, and never exceeds kMaxResendInterval.
    static constexpr uint8_t kMaxBackoffShift = 8;
    static constexpr Clock::duration kMaxResendInterval = std::chrono::seconds(2);
    // How long packets may stay in flight with no acknowledgement progress before the stream gives up.
    static constexpr Clock::duration kDefaultGiveUpSilence = std::chrono::seconds(10);

    // The in-flight window (packets) from a credit window in bytes: 32 when the credit window is 0 or
    // below 16,896; otherwise credit / 512, at most 16,384.
    static uint64_t window_for_credit(uint32_t credit_window_bytes) noexcept;

    explicit ReliableStream(uint32_t credit_window_bytes, std::function<Clock::time_point()> clock = {},
                            Clock::duration give_up_silence = kDefaultGiveUpSilence);

    void on_send(StreamPacket packet) override;
    bool on_packet(uint64_t sequence) override;
    bool is_reliable() const override { return true; }
    std::optional<AckInfo> ack_info() const override;
    std::vector<StreamPacket> on_loss_report(uint64_t cumulative, uint64_t missing) override;
    std::vector<StreamPacket> on_tick() override;
    bool take_gave_up() override;
    std::vector<StreamPacket> take_undelivered() override { return std::exchange(undelivered_, {}); }
    uint64_t expected() const override { return expected_; }
    void on_cumulative_ack(uint64_t cumulative) override;
    std::pair<uint64_t, uint64_t> on_ack_ranges(uint64_t cumulative, std::span<const SeqRange> ranges) override;
    std::vector<SeqRange> received_ranges(size_t n) const override;
    bool can_send() const override { return cwnd_ > static_cast<double>(in_flight_.size()); }
    bool has_in_flight() const override { return !in_flight_.empty(); }
    std::string_view name() const override { return "reliable"; }

    // Pacing: the stream's sends spread over the round trip at about the window's rate (twice it in
    // slow start, 1.25 times after). `pacing_wait_ns`: how long the next burst waits at `now_ns` (node
    // clock), at most one round trip; `pacing_sent`: books a burst of `bytes` that left. Off (no wait,
    // nothing booked) while the smoothed round trip is unknown or below kPacedRtt (a loopback or LAN
    // path, where a burst empties faster than a timer could space it).
    uint64_t pacing_wait_ns(uint64_t now_ns) const;
    void pacing_sent(uint64_t now_ns, uint64_t bytes);
    // Bytes per ns, none while pacing is off.
    std::optional<double> pacing_rate() const;
    static constexpr Clock::duration kPacedRtt = std::chrono::milliseconds(1);
    // The window's packets are counted at this size for the pacing rate.
    static constexpr uint64_t kPacingPacketBytes = 8192;
    std::optional<Clock::duration> smoothed_rtt() const noexcept { return srtt_; }

    uint64_t window() const noexcept { return window_; }
    double congestion_window() const noexcept { return cwnd_; }
    double slow_start_threshold() const noexcept { return ssthresh_; }
    Clock::duration rto() const noexcept { return rto_; }
    size_t in_flight_count() const noexcept { return in_flight_.size(); }
    uint64_t accepted_out_of_order() const noexcept { return accepted_ooo_; }
    uint64_t refused_beyond_window() const noexcept { return refused_beyond_; }
    uint64_t refused_too_many_gaps() const noexcept { return refused_gaps_; }
    uint64_t duplicate_reports() const noexcept { return duplicate_reports_; }
    uint64_t in_flight_evictions() const noexcept { return evictions_; }
    // Timeouts whose collapse of the congestion window was undone (the first copies were acknowledged).
    uint64_t spurious_timeouts() const noexcept { return spurious_timeouts_; }

private:
    struct InFlight {
        Clock::time_point sent_at;
        StreamPacket packet;
        uint8_t retransmissions = 0;
    };
    Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
    void rtt_sample(Clock::duration r);
    void grow_cwnd();
    bool in_peer_ranges(uint64_t seq) const;
    // The resend timer of an entry: the RTO doubled per earlier resend, bounded.
    Clock::duration resend_interval(const InFlight& e) const;
    void progressed(Clock::time_point t) { silence_since_ = t; }
    // Whether the acknowledgement at `t` of resent entry `e` shows its timeout spurious; a resend
    // that was needed ends the chance of an undo.
    bool judge_resend(const InFlight& e, Clock::time_point t);
    // Gives the congestion window and threshold back as they were before the spurious timeout.
    void undo_timeout();

    std::function<Clock::time_point()> clock_;
    std::optional<uint64_t> last_loss_report_;
    std::vector<SeqRange> received_;  // sorted, disjoint, all above expected_
    std::vector<SeqRange> peer_ranges_;
    std::deque<InFlight> in_flight_;
    Clock::duration rto_ = std::chrono::milliseconds(50);
    std::optional<Clock::duration> srtt_, rttvar_;
    uint64_t expected_ = 0;
    uint64_t highest_sent_ = 0;
    // While set: the window already shrank for the loss of a packet below this sequence.
    std::optional<uint64_t> recovery_until_;
    uint64_t pace_next_ns_ = 0;
    // After a timeout and until the next valid round-trip sample: the least resend timer of packets
    // sent from then on (twice the timer that expired, at most kMaxResendInterval). Without it a path
    // whose round trip grew beyond the RTO would never be measured again: every packet would time out
    // and be resent, and acknowledgements of resent packets give no sample.
    std::optional<Clock::duration> backed_off_;
    // The window and threshold before a timeout collapsed them, while no acknowledgement has yet shown
    // whether it was spurious.
    struct Undo {
        double cwnd = 0, ssthresh = 0;
    };
    std::optional<Undo> undo_;
    uint64_t spurious_timeouts_ = 0;
    uint64_t accepted_ooo_ = 0, refused_beyond_ = 0, refused_gaps_ = 0, duplicate_reports_ = 0;
    uint64_t window_;
    uint64_t evictions_ = 0;
    double cwnd_ = 32.0;
    double ssthresh_ = std::numeric_limits<double>::max();
    bool gave_up_ = false;
    Clock::duration give_up_silence_;
    // Start of the current stretch without acknowledgement progress while packets are in flight.
    Clock::time_point silence_since_{};
    std::vector<StreamPacket> undelivered_;
};

}  // namespace qel::zere
