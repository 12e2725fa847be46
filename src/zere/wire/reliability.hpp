#pragma once
// Streams of a session and their reliability. A stream is either fire-and-forget (no tracking) or
// reliable: sequence tracking on receive with up to 32 held ranges, acknowledgement with a missing
// bitmap, retransmission on loss or timeout, an RFC 6298 retransmission timer, and a congestion window
// (SessionCongestion: one per stream, or one that several streams of a session are given to share).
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
#include "zere/wire/congestion.hpp"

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
    // With `framed`: the payload's last bytes, kept where they lie (a piece of a large body that the
    // packet's one event carries), sealed after `framed`.
    Bytes framed_tail;
    // When the sender handed the packet to the socket, on the stream's clock (taken before the
    // system call): the packet is recorded in flight only once its whole batch is out, and a send
    // stamped then would make its round trip read short by that wait. None: when it is recorded.
    std::optional<Clock::time_point> left_at;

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
    static constexpr Clock::duration kMaxResendInterval = SessionCongestion::kMaxResendInterval;
    // How long packets may stay in flight with no acknowledgement progress before the stream gives up.
    static constexpr Clock::duration kDefaultGiveUpSilence = std::chrono::seconds(10);
    // Packets may overtake each other by a little (parallel sealing, a path's jitter): a packet is
    // judged lost by later deliveries only once it is late by a quarter of the least round trip, and
    // never by less than this.
    static constexpr Clock::duration kMinReorderWindow = std::chrono::milliseconds(1);
    // Probes, on paths whose smoothed round trip is kPacedRtt or more (one per flight, until an
    // acknowledgement moves on, and none while lost packets wait for their resend):
    //   - a short flight (at most kShortFlight packets of at most kSmallPayload bytes each: a call,
    //     an answer, a small event) whose newest packet went a quarter of the round trip ago
    //     without an acknowledgement sends that packet again: its loss is otherwise found only by
    //     its resend timer, and a small message that waits out a timer and then a round trip takes
    //     two and a half round trips or more where it takes one;
    //   - any other flight whose newest packet went a round trip and the reorder window ago sends
    //     that packet again (a tail loss probe): its acknowledgement shows the packets before it
    //     lost, found by later deliveries and read by the loss gate, where their resend timer
    //     would take the window to kMinWindow.
    // A probe comes only before the flight's timers (a tick that finds one expired leaves it to the
    // timer), and re-arms them from its send: its acknowledgement is a round trip away. A first
    // copy's timer also restarts at each acknowledgement that moves on, so that the probe of a paced
    // flight (which leaves over a round trip) comes before the timer of its oldest lost packet. A
    // stream opened beside running ones of its session has their round trips from the start
    // (PathMemory), so its first flight is paced and probed too.
    static constexpr size_t kShortFlight = 2;
    static constexpr size_t kSmallPayload = 512;
    static constexpr int kShortProbeShare = 4;  // the short flight's probe after srtt / 4

    // The in-flight window (packets) from a credit window in bytes: 32 when the credit window is 0 or
    // below 16,896; otherwise credit / 512, at most 16,384.
    static uint64_t window_for_credit(uint32_t credit_window_bytes) noexcept;
    // A stream's reliable window (packets it may keep in flight, and its receive side's reorder
    // window): window_for_credit, but for a credit window of 16,896 or more at least
    // kGrowingWindow, the largest packets the grown credit of a stream (16 MiB) can put in flight.
    // Without it the packet window, not the credit, bounds a grown stream: 128 packets for a 64 KiB
    // window, 1 MiB per round trip (21 MB/s at 50 ms) whatever the path carries.
    static constexpr uint64_t kGrowingWindow = 2048;
    static uint64_t reliable_window(uint32_t credit_window_bytes) noexcept;

    // `congestion`: the session's shared state; none: a state of the stream's own.
    explicit ReliableStream(uint32_t credit_window_bytes, std::function<Clock::time_point()> clock = {},
                            Clock::duration give_up_silence = kDefaultGiveUpSilence,
                            std::shared_ptr<SessionCongestion> congestion = {});
    ~ReliableStream() override;
    ReliableStream(const ReliableStream&) = delete;
    ReliableStream& operator=(const ReliableStream&) = delete;

    void on_send(StreamPacket packet) override;
    bool on_packet(uint64_t sequence) override;
    bool is_reliable() const override { return true; }
    // The stream's clock now (StreamPacket::left_at).
    Clock::time_point clock_now() const { return now(); }
    std::optional<AckInfo> ack_info() const override;
    std::vector<StreamPacket> on_loss_report(uint64_t cumulative, uint64_t missing) override;
    std::vector<StreamPacket> on_tick() override;
    bool take_gave_up() override;
    std::vector<StreamPacket> take_undelivered() override { return std::exchange(undelivered_, {}); }
    uint64_t expected() const override { return expected_; }
    void on_cumulative_ack(uint64_t cumulative) override;
    std::pair<uint64_t, uint64_t> on_ack_ranges(uint64_t cumulative, std::span<const SeqRange> ranges) override;
    std::vector<SeqRange> received_ranges(size_t n) const override;
    // Room for one more packet: in the session's window and within this stream's reliable window,
    // both in packets held and in the span of sequences from the oldest unacknowledged one (the
    // receiver refuses a packet more than its reorder window, the same window, beyond its first gap:
    // packets acknowledged beyond a hole leave the flight, so the count alone lets the sender run
    // past that edge, and every packet refused there reads as a loss).
    bool can_send() const override;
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
    // The pacing is the session's: every reliable stream of it books its bursts on one schedule.
    static constexpr Clock::duration kPacedRtt = SessionCongestion::kPacedRtt;
    static constexpr uint64_t kPacingPacketBytes = SessionCongestion::kPacingPacketBytes;
    std::optional<Clock::duration> smoothed_rtt() const { return congestion_->smoothed_rtt(); }

    // Reservations of a slot for a packet about to leave (the send path's): `reserve` takes one when
    // the session's window has room (the caller checks the stream's own bounds), `unreserve` gives an
    // unused one back; `on_send` turns one into the packet in flight. A stream with nothing in flight
    // and nothing to resend may always send one packet, window or not: the window is taken before the
    // fair scheduler sees a packet, so without it a stream's first packet (a reply, a small call)
    // would wait behind the bulk streams of its session for room, and a caller's single attempt
    // would find it back-pressured however little it sends. What the session holds beyond its window
    // so is at most one packet per stream.
    bool reserve();
    void unreserve();
    uint64_t reserved() const noexcept { return reserved_; }
    // Nothing in flight, reserved or waiting for a resend.
    bool idle() const noexcept { return pipe_ == 0 && lost_ == 0; }

    uint64_t window() const noexcept { return window_; }
    double congestion_window() const { return congestion_->window(); }
    double slow_start_threshold() const { return congestion_->threshold(); }
    Clock::duration rto() const { return congestion_->rto(); }
    const std::shared_ptr<SessionCongestion>& congestion() const noexcept { return congestion_; }
    // Unacknowledged packets kept (in flight or judged lost and not yet resent).
    size_t in_flight_count() const noexcept { return in_flight_.size(); }
    // What this stream counts in the session's pipe: packets that may still be in flight and slots
    // reserved.
    uint64_t pipe() const noexcept { return pipe_; }
    // Packets judged lost by a timeout that still wait for room in the window to be resent.
    uint64_t lost_count() const noexcept { return lost_; }
    // The lost packets the session's window has room for now, oldest first (resent from here on).
    std::vector<StreamPacket> take_resends();
    uint64_t accepted_out_of_order() const noexcept { return accepted_ooo_; }
    uint64_t refused_beyond_window() const noexcept { return refused_beyond_; }
    uint64_t refused_too_many_gaps() const noexcept { return refused_gaps_; }
    uint64_t duplicate_reports() const noexcept { return duplicate_reports_; }
    uint64_t in_flight_evictions() const noexcept { return evictions_; }
    // Packets judged lost by their resend timer, and by the delivery of packets sent after them;
    // copies resent (for any reason).
    uint64_t timer_losses() const noexcept { return timer_losses_; }
    uint64_t delivery_losses() const noexcept { return delivery_losses_; }
    uint64_t resends() const noexcept { return resends_; }
    // Packets the peer had acknowledged before they were recorded in flight (they never enter it).
    uint64_t acked_on_record() const noexcept { return acked_on_record_; }
    // Probes sent: of short flights, and of the tails of other flights.
    uint64_t short_probes() const noexcept { return short_probes_; }
    uint64_t tail_probes() const noexcept { return tail_probes_; }
    // How late a packet may be behind one sent after it before it counts as lost.
    Clock::duration reorder_window() const;
    // Timeouts whose collapse of the congestion window was undone (the first copies were acknowledged).
    uint64_t spurious_timeouts() const { return congestion_->spurious_timeouts(); }

private:
    struct InFlight {
        Clock::time_point sent_at;
        StreamPacket packet;
        uint8_t retransmissions = 0;
        // Judged lost (its timer expired) and not resent since: not counted in the pipe.
        bool lost = false;
        uint64_t order = 0;  // the session's send order of the first copy
        uint64_t sent = 0;   // this stream's order of the latest copy sent (first copy or resend)
    };
    Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
    bool in_peer_ranges(uint64_t seq) const;
    // The next sequence stays within the reliable window of the oldest packet unacknowledged.
    bool within_span() const;
    void progressed(Clock::time_point t) {
        silence_since_ = t;
        probed_at_.reset();
    }
    // Whether the acknowledgement at `t` of entry `e` shows a timeout spurious (a resent entry only).
    bool judge_resend(const InFlight& e, Clock::time_point t);
    // Takes an entry that is acknowledged (or dropped) out of the session's counts.
    void leave_pipe(const InFlight& e);
    // Marks an entry as resent at `t` (back in the pipe when it was judged lost; `forced`: whatever
    // the window).
    void resent(InFlight& e, Clock::time_point t, bool forced = true);
    // An entry acknowledged at `t`: the latest sent of the packets known delivered moves on.
    void note_delivered(const InFlight& e, Clock::time_point t);
    // Judges lost, at `t`, the packets sent before the latest one delivered that are still
    // unacknowledged a reorder window after that one's round trip; one loss event for them.
    void judge_by_deliveries(Clock::time_point t);
    // The probe due at `t` (see kShortFlight), if any: the entry to send again.
    InFlight* probe_due(Clock::time_point t);
    // When the resend timer of entry `e` started: its send, the flight's probe, and for a first copy
    // the latest acknowledgement progress, whichever came last.
    Clock::time_point armed_at(const InFlight& e) const;

    std::function<Clock::time_point()> clock_;
    std::shared_ptr<SessionCongestion> congestion_;
    std::optional<uint64_t> last_loss_report_;
    std::vector<SeqRange> received_;  // sorted, disjoint, all above expected_
    std::vector<SeqRange> peer_ranges_;
    std::deque<InFlight> in_flight_;
    uint64_t expected_ = 0;
    uint64_t highest_sent_ = 0;
    // The highest cumulative figure the peer acknowledged: every sequence below it arrived.
    uint64_t acked_below_ = 0;
    uint64_t sends_ = 0;  // copies sent so far (InFlight::sent)
    // The latest sent of the packets known delivered (its InFlight::sent) and its round trip.
    std::optional<uint64_t> delivered_sent_;
    Clock::duration delivered_rtt_{};
    uint64_t pipe_ = 0;      // this stream's share of the session's pipe
    uint64_t reserved_ = 0;  // slots reserved and not yet sent
    uint64_t lost_ = 0;      // entries judged lost and not resent since
    uint64_t accepted_ooo_ = 0, refused_beyond_ = 0, refused_gaps_ = 0, duplicate_reports_ = 0;
    uint64_t window_;
    uint64_t evictions_ = 0;
    uint64_t timer_losses_ = 0, delivery_losses_ = 0, resends_ = 0;
    uint64_t short_probes_ = 0, tail_probes_ = 0, acked_on_record_ = 0;
    // When the flight's probe left; none until one does, and again from the next acknowledgement.
    std::optional<Clock::time_point> probed_at_;
    bool gave_up_ = false;
    Clock::duration give_up_silence_;
    // Start of the current stretch without acknowledgement progress while packets are in flight.
    Clock::time_point silence_since_{};
    std::vector<StreamPacket> undelivered_;
};

}  // namespace qel::zere
