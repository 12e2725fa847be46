#pragma once
// The credit loop of a stream. The sender charges each packet its cost (4 + length per event, plus 84
// for the header and tag; `packet_cost`) against its credit; the receiver counts the same bytes as its
// consumer takes the events (shard poll, blob engine or channel hand-over) and grants them back (0x0B00,
// the cumulative consumed count) once a quarter of its window, at most 16 KiB (`kMaxGrantStep`), was
// consumed since its last grant, and on each heartbeat tick while some consumption is ungranted. The
// step is capped because the sender's own window may be smaller than the receiver's: it stops that far
// beyond the last figure, and a larger step would leave both ends waiting for a heartbeat tick (a blob
// holder's 256000 bytes beside a requester's window of 1 MiB stalled each fetch for seconds). Duplicates are never
// handed to a consumer, so they count nothing.
//
// Credit that follows the path. A stream's `window_bytes` is only its starting credit. The sender
// applies a grant as always (its credit is its own window beyond the figure), the figure lowered to
// what it sent plus 16 MiB (`kGrantAheadCap`; it used to be lowered to what it sent, which took back
// at every grant what a receiver had granted beyond it), so a receiver lets it run further ahead by
// granting a figure above what it consumed: its grant is consumed + growth, where growth = receive
// window - starting window. The
// message keeps its form, and a receiver that never grows grants exactly the consumed count, as before.
// Only reliable streams grow (a larger burst is more to lose at a full socket buffer, and only a
// reliable stream gets it back); fire-and-forget streams grant their consumption.
// The receive window changes once per round, a round ending when a whole receive window (less two
// grant steps, at least a quarter of the starting window and a packet: the sender's limit trails
// consumption by up to a step, consumption is looked at once per step, and a window is seldom a
// whole number of packets, so waiting for the last bytes of one would stretch every other round
// over two round trips) was consumed since the last
// one began (the receiver's measure of a round trip while its window is what holds the sender back: a
// window-limited flow takes one round trip per window, as in receive-buffer auto-tuning). A stream's
// first round begins at its first grant. Each round's delivery rate is its bytes over its time on the
// node clock, and the rounds at one window together give that window's rate:
//   - it halves, never below the starting window, when the consumer fell behind (unpolled bytes above
//     half the window) or when the reliable receive side had to refuse packets (too far beyond the
//     first gap, or too many gaps: loss that the grown window made costly);
//   - a doubling whose round delivered too little more than the rounds at the window before it did
//     not pay: the window was no longer what held the stream back (a loopback path where the cores
//     are the limit, the sender's congestion window, a slow producer, the consumer's pace). Too
//     little is under kGrowthPays (1.25) times the rate before when the doubling followed another
//     (a window-bound stream then delivers about twice as much), and under kFirstGrowthPays (1.125)
//     for the first doubling from a window that held (half of its round still runs on the figures of
//     the window before: a window-bound stream delivers about 4/3 as much). A doubling in a run of
//     them then stays where it is and grows no further: the doubling before it paid, so what the
//     stream needs lies between the two windows, and going back to the smaller would hold it back
//     again (halving there kept a CPU-bound loopback fetch at a fraction of what its path carried,
//     every other doubling looking unpaid in a busy machine's noise). A doubling from a window that
//     held (a probe, or a stream's first) goes back to the window it left. A doubling whose first
//     round falls short is judged on its second: the first round after a doubling straddles two
//     round trips whenever the sender's pace lags its new credit (a paced sender raises its rate by
//     a quarter per round trip, a congestion window grows a round trip behind), and delivers too
//     little more although the window binds, so such a doubling stays one more round, neither grown
//     nor taken back, and the round after (wholly on the doubled window, against kGrowthPays)
//     decides; one whose first round paid goes on at once. Taking the first round at its word held
//     one of two streams sharing a path at a fraction of the other's window (each probe, eight
//     rounds apart, going back the same way) while the other took the path;
//   - it doubles when the consumer kept up (its unpolled bytes at most a quarter of the window) and
//     either the last doubling paid, or this is the first measured round, or kProbeRounds (8) rounds
//     went by at this window (a probe: the path may carry more now). So it grows while the window is
//     what holds the stream back, toward what is delivered per round trip, the bandwidth-delay product
//     of the path as the stream sees it. Whether the sender pressed against its credit is not asked:
//     over a real round trip the figures it works on are those granted a round trip ago, and a
//     consumer that keeps up consumes what arrives as it arrives, so the bytes alone never tell; the
//     rate does;
//   - otherwise it stays. A round shorter than 1 ms (`kMinGrowthRoundNs`: loopback, a LAN, or the
//     first window of any stream, which leaves at once and arrives as one burst) delivers its window
//     as one burst into the node's socket receive buffer, and its rate is no guide (a burst's, or a
//     few hundred microseconds of a busy machine's noise): it is no measure a later doubling has to
//     beat, the window doubles on each short round while the consumer keeps up and nothing was
//     refused, halves as above when not, and stays within what that buffer holds: at most the
//     buffer's datagram bytes less the growth of the node's other streams
//     (`CreditLedger::set_socket_room`, set from the size the kernel reports for the node's socket,
//     which asks for 8 MiB where the system allows it); a window past that share goes back to it on
//     its next short round. Where the room is unknown (an endpoint without a socket) short rounds
//     grow nothing, as at the default 256 KiB buffer, whose 31 datagrams of 8 KiB a grown burst
//     overflows (each overflow a loss and a resend timeout). Longer rounds are not bound by the
//     room: their packets arrive spread over the round trip. A clock that does not move (a test's
//     manual clock) measures no rate.
// The receive window is capped per stream at 16 MiB (`kStreamCreditCap`; a reliable stream also at its
// receive reorder window of packets, beyond which it refuses data anyway) and all growth of a node
// together at `stream_credit_node_cap_bytes` of the node configuration (256 MiB). Grants fall due at
// the grant step of the starting window (the stream's `rx_window` and `rx_grant_limit` keep their
// meaning) until the growth exceeds eight such steps, and then an eighth of the growth apart
// (`grown_grant_step`; the growth is kept in the stream's `rx_growth`): the sender may run its own
// window beyond each figure, and the figure is the consumption plus the growth, so it keeps at least
// seven eighths of the growth ahead of the consumer between two grants. The round rule sees the
// consumption only at grants, a step apart, and a window-bound round trip delivers up to a step less
// than the window: so a round ends two steps short of a whole window, or a round trip that fell a few
// bytes short of its end would stretch that round over two. A grant already sent is never taken back: a
// shrunken window shows once consumption passes the figures granted before; unpolled events beyond
// the node's inbound bound for the stream are still refused (the consumer fell behind: the window
// halves).
//
// What a receiver can make a sender hold is bounded by the sender alone: a reliable stream keeps its
// unacknowledged packets for resends, at most its reliable window, at most 16 MiB of packets per stream
// (`kStreamCreditCap` over the largest packet), and beyond the first 32 packets of each stream at most
// the node cap for all streams together (`CreditLedger::hold`). A receiver that grants without
// consuming, or acknowledges what it never got, reaches those bounds and no further.
//
// Congestion control of reliable bulk streams: CUBIC (as RFC 9438 gives it, counted in packets)
// behind a loss gate that tells random loss from congestion (as BBRv2's loss threshold does), paced,
// one window per reliable stream (kept in a SessionCongestion, wire/reliability.hpp, which can
// also be one for all the streams of a session; the table does not share it: one window for the
// sixteen chunk streams of a blob fetch moved it several times slower over 20-50 ms round trips than
// sixteen windows, and sharing waits for a growth rule that counts the streams). The window (in
// packets) starts at 32 and grows by one packet per acknowledged packet in slow start. Slow start
// ends at a loss, or earlier when the least round trip of a round exceeds the least of the round
// before by an eighth of it (4 to 16 ms; HyStart's delay test): the path's queue is filling, and
// doubling on would overflow it by up to a whole window, a loss the stream then spends seconds of
// timeouts resending. The loss gate: every loss (reported, or found by later deliveries) counts once in a
// loss sample, the packets delivered and lost since the sample began; a sample ends with the first
// round (one smoothed round trip) that closes once it holds 1,000 packets (`kLossSamplePackets`).
// A loss is congestion when the sample's losses exceed 2 % (`kLossRateThreshold`) of its packets,
// counted as at least 1,000 (or of twice the rate read as random so far, at most 4 %), or when the floors of two
// rounds in a row (each its second least round trip) stand above the least floor of the path's rounds by an eighth
// of it (4 to 16 ms): a queue built and overflowed (one late round is a busy host; a floor, not the least sample: one
// sample stamped a few ms late on a busy machine set the path's least below every later round, and
// each random loss then read as a queue). Any other loss is random (a lossy link, a dropped fragment): the
// packets go again and the window stays. The reason: at 1 % random loss a rule that cuts once per
// loss event settles at about 1.2 / sqrt(p) packets whatever the path (7-17 packets of 1,396 bytes
// measured at 20 ms, under 1 MB/s), while TCP on the same emulated path kept its window and moved
// 30-50 MB/s; a queue that overflows, or a loss rate above what a link loses by itself, is read as
// congestion within a round or two. Timeouts are not gated: a whole flight of which nothing arrives
// is congestion or worse. A loss event takes the window to 0.7 of itself (once per event: a packet
// sent before the last reduction belongs to the event that caused it, and such losses do not count
// in the sample that begins with the reduction); the window before is W_max, less
// when the window had not got back to the last W_max (fast convergence). From then the window
// follows 0.4 (t - K)^3 + W_max, t the seconds since the first acknowledgement after the reduction
// and K the time the curve takes back to W_max: it regrows quickly, flattens near the window where
// the path lost last, then probes beyond it ever faster; where a Reno flow with the same reduction
// would be further, it follows that one instead (short round trips, small windows). CUBIC and not
// NewReno because a loss halved the window and it came back one packet per round trip: over 20-50
// ms round trips that left the stream below the path's bandwidth-delay product most of a transfer,
// and an 8 KiB datagram is six IP fragments, each of which can lose it. Only a window in use grows:
// while the pipe stays under half the window (credit, a slow producer or the stream's own window
// hold it back) acknowledgements grow nothing. The window never exceeds the stream's reliable
// window: 2048 packets for windows of 16,896 bytes or more (the largest packets the 16 MiB a grown
// credit can reach), credit / 512 above that; a stream also sends no sequence that far or further
// beyond its oldest unacknowledged packet (the receiver's reorder window: it refuses what lies
// beyond, and each refusal would read as a loss). What it bounds is the pipe: packets that may still be
// in flight (sent, neither acknowledged nor judged lost) and slots reserved for packets about to
// leave. A resend timeout judges the packets whose timer expired lost: they leave the pipe, the
// window falls to 2 and, unless the expired packets belong to the loss event that already reduced
// it, the threshold and W_max are set as for a loss; a timer that expires before any round trip was
// measured only backs off (its 50 ms were a guess, shorter than many paths' round trip), and a timeout
// of a stream's first flight (sent before it measured a round trip of its own) leaves the threshold and
// W_max as they were: that burst left on a guess or on another stream's estimates, often into the
// queue of the session's other streams, and a threshold of 0.7 of a starting window regrew at a Reno
// flow's pace (at 50 ms, about 10 packets a second) for the rest of the stream. The oldest
// lost packet goes again at once and the others as acknowledgements open the window (slow start),
// before any new data. A packet a peer names as missing (nack) goes at once, as a fast retransmit
// does. The peer names only its first gap, once per move of its cumulative figure, so losses are also
// read from the acknowledgements of later packets (as RACK does): once a packet is acknowledged,
// every packet sent before it and still unacknowledged its round trip plus a reorder window later (a
// quarter of the least round trip, at least 1 ms: parallel sealing and a path's jitter reorder a
// little) is judged lost, on that acknowledgement or on the retransmission tick, leaves the pipe and
// goes again as the window has room, before any new data; with the packets sent before the last
// reduction they are one loss event. So every loss of a flight is found about a round trip after it,
// not one gap per round trip or by its timer (whose expiry takes the window to 2), and a resend that
// is lost again is found the same way, not after its backed-off timer. A nack of a packet resent
// less than a round trip and the reorder window before asks for nothing: the peer sent it before
// that copy could arrive. The resend timer is RFC 6298's, a first copy's restarted by each
// acknowledgement that moves on (as RFC 6298 restarts it; a paced flight spans a round trip, and timers
// from each packet's own send expired for the oldest of a lost tail before the probe of its newest),
// its variation's share at least 10 ms (the
// retransmission tick) and half the round trip: over a path of steady delay the measured
// variation falls to nothing, and a timer a millisecond above the round trip expired for every
// packet a queue held a little longer. Before the timer, on paths paced as below, a flight is
// probed once (its newest packet again, the timers re-armed from it; ReliableStream's probes): a
// short flight of small packets a quarter of the round trip after it left (a call or an answer
// lost would otherwise wait a timer and a round trip more), any other a round trip and the reorder
// window after its newest packet (a lost tail is then found by that delivery and read by the
// gate, instead of a timeout taking the window to 2). The collapse of a timeout comes back when the first copies
// of the timed-out packets are acknowledged within half a round trip of their resend: they were
// late, not lost. The round-trip estimate, the timer's back-off and the pacing belong to the same
// state. Each stream stays within its own reliable window, its 16 MiB and the node cap. Once the
// smoothed round trip is 1 ms or more, sends are paced: bursts of at most 8 packets, spaced on the
// state's one schedule (booked before a burst waits) so that the window leaves over one round trip
// at twice its rate in slow start and 1.25 times after (a whole window in one burst overflows the
// queues of a real path, and each overflow is a loss event); shorter round trips (loopback, a LAN)
// send as fast as one system call takes, since a burst empties there faster than a timer could
// space it. Loss-based because the paths the mesh shares are shared with TCP flows, which back off
// on loss too (a delay-based or model-based rule, as BBR, loses to them or starves them), and
// because the window needs no clock finer than the acknowledgements it already gets; gated, because
// a loss that comes with neither a queue nor a loss rate above the link's own is not a sign of
// other flows. The fair scheduler stays the arbiter between the scheduled streams of a session.
//
// The path's state outlives a stream: when a reliable stream closes, its window and round-trip
// estimates (smoothed, variation, least) go to its session's PathMemory
// (wire/reliability.hpp). The next reliable stream to the same peer takes, at its first packet, the
// newest window left there (each window goes to one new stream only, so the streams that follow
// never start from more together than those before held; at least the starting 32 packets; in slow
// start, the other stream's threshold and W_max are not taken: the path may carry more now) if it
// was left less than a second ago, and the round trips if they are less than a minute old (the
// timer's, the pacing's and the probes' first estimate, replaced by the stream's own first sample: the
// path's round trip may have changed meanwhile). Running streams note their round trips there too,
// once per round, and a new stream reads them when it opens: one opened beside running ones paces
// its first burst and probes its first flight (before, the streams of a fetch that opened before
// any other had closed sent 32 packets at once into the others' queue, and found a lost tail only by
// the timer): a blob
// fetch's 4 MiB chunk streams follow each other at the window the path carried, not from 32
// packets and a 50 ms timer guess each. A window no new stream took within a round trip goes, on a
// paced path, to a running stream of the session whose own window is smaller (checked once per
// round; ensemble sharing, as TCP control blocks are shared between connections to one host): the
// last chunk streams of a fetch, cut to a few dozen packets beside larger ones, otherwise went on at
// that window on a path the others had left, on the cubic curve's plateau for seconds, and the whole
// fetch waited for them. At most 16 windows are kept per session (the oldest go).
// The receive credit can follow the same way where the receiver's user asks for it (a blob
// requester's answer streams): a stream about to close leaves its growth (`CreditLedger::leave`,
// giving its share of the node cap back), and the next stream from the same peer takes the newest
// growth left less than a second ago (`inherit`: each to one stream, within its caps and what the
// node cap has left). Its first grant, due at the starting window's step as on any new stream,
// carries that growth, and its first round begins there: over 50 ms a chunk of 4 MiB otherwise spent
// most of its rounds regrowing from 64 KiB. A sender sees only larger figures, as from any grown window.
//
// Who calls what:
//   - consumers call `note_consumed` (node/stream_consumption.hpp) once per event they take; the hook installed there
//     (`CreditGrantHook`) queues a grant once one is due;
//   - the receive path's stream bookkeeping calls `note_ack_due` for each admitted reliable packet;
//   - the heartbeat tick calls `queue_ungranted_grants`;
//   - the retransmission sender grants, a tick after its last data, a stream whose consumption stayed
//     short of a step (`idle_grant_due`; the hook arms it): a sender whose window is smaller than the
//     receiver's step (a receive state made at the default 64 KiB beside a sender's 8 KiB) stops
//     short of every step, and would otherwise wait for the heartbeat each window;
//   - the control sender (senders.hpp) drains the queued work and sends the grants it takes with
//     `take_growing_grant` (or `take_grant` when the node keeps no ledger);
//   - the send path asks `CreditLedger::hold` before a reliable stream holds one more packet.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "zere/node/stream_consumption.hpp"
#include "zere/node/streams.hpp"
#include "zere/peers/peers.hpp"
#include "zere/wire/stream_table.hpp"

namespace qel::zere::streams {

// Receive side of one stream state (its fields rx_grant_limit = last granted + window, rx_consumed,
// rx_window).
// Counts `cost` consumed bytes; true when a grant is now due.
bool record_consumed(StreamState& s, uint64_t cost) noexcept;
// The consumption after which a grant is due: a quarter of the window, at most kMaxGrantStep. The
// sender's own window may be smaller than the receiver's (a blob holder's 256000 bytes beside a
// requester's larger one): it stops that far beyond the last figure, so a step larger than its window
// would leave both ends waiting for the next heartbeat tick.
inline constexpr uint64_t kMaxGrantStep = 16384;
constexpr uint64_t grant_step(uint64_t window) noexcept {
    return window / 4 < kMaxGrantStep ? window / 4 : kMaxGrantStep;
}
// The grant step of a receive window grown by `growth` beyond its starting `window`: an eighth of
// the growth once that exceeds the step of the starting window. The sender may run its own window
// beyond the figure, and the figure is the consumption plus the growth, so between two grants an
// eighth of the growth apart it always has seven eighths of the growth ahead of the consumer: it
// never waits for a grant, and the two ends exchange a grant per eighth of the window instead of one
// per 16 KiB (a thousand grants and wake-ups of the sender per 16 MiB chunk on loopback).
constexpr uint64_t grown_grant_step(uint64_t window, uint64_t growth) noexcept {
    return growth / 8 > grant_step(window) ? growth / 8 : grant_step(window);
}
// True when consumption since the last grant reached the grant step of the window (grown_grant_step
// of its growth). A window of 0 never makes one due (its sender keeps no credit); heartbeat ticks
// still grant it.
bool grant_due(const StreamState& s) noexcept;
// True while some consumption was not granted.
bool ungranted(const StreamState& s) noexcept;
// Marks all consumption so far as granted and returns the cumulative count to send; none when nothing
// new was consumed (or a concurrent caller took it).
std::optional<uint64_t> take_grant(StreamState& s) noexcept;

// The per-stream cap of credit growth and of what a reliable sender holds in flight.
inline constexpr uint64_t kStreamCreditCap = 16ULL << 20;
// The default node cap (the node configuration's `stream_credit_node_cap_bytes`).
inline constexpr uint64_t kNodeCreditCap = 256ULL << 20;
// The largest packet's credit cost: what one held packet counts for against the caps.
inline constexpr uint64_t kMaxPacketCost = 8108 + 84;
// Packets in flight per reliable stream that the node cap does not count (what any stream held before
// credit grew: the reliable window's floor).
inline constexpr uint64_t kUncountedHeldPackets = 32;
// A doubling of the receive window that followed a doubling pays when the next round delivers at
// least this much faster than the round before: a window-bound stream delivers about twice as much.
inline constexpr double kGrowthPays = 1.25;
// The first doubling from a window that held for a round or more pays at this much: its first round is
// half old window (the larger figure reaches the sender half a round trip later, its data a round trip
// after the grant), so a window-bound stream delivers about 4/3 as much in it, and one the window does
// not bind the same as before.
inline constexpr double kFirstGrowthPays = 1.125;
// Pressed rounds at one window after which the window doubles once more to see whether that pays now.
inline constexpr uint32_t kProbeRounds = 8;
// A stream whose window is this many times smaller than that of another stream of the node granted
// within kPeerQuietNs probes after one round at its window instead of kProbeRounds.
inline constexpr uint64_t kFarBelow = 4;
inline constexpr uint64_t kPeerQuietNs = 1'000'000'000;
// Rounds shorter than this measure no rate, and the window does not grow on them.
inline constexpr uint64_t kMinGrowthRoundNs = 1'000'000;
// Credit path memory (CreditLedger::leave): how long a left growth is kept, and how many per peer and
// how many peers (the oldest go first).
inline constexpr uint64_t kCreditMemoryAgeNs = 1'000'000'000;
inline constexpr size_t kCreditMemoryPerPeer = 16;
inline constexpr size_t kCreditMemoryPeers = 256;

// What a node's streams hold beyond their starting windows: the growth of each receive window, and
// the packets each reliable sender keeps in flight beyond the first kUncountedHeldPackets. Entries of
// streams that are gone are dropped when room is short. Thread-safe; one mutex, taken once per grant
// and once per held packet beyond the uncounted ones. Lock order: this ledger, then a stream's mutex
// (only tried, never waited for).
class CreditLedger {
public:
    explicit CreditLedger(uint64_t node_cap_bytes = kNodeCreditCap, uint64_t stream_cap_bytes = kStreamCreditCap)
        : node_cap_(node_cap_bytes), stream_cap_(stream_cap_bytes) {}

    uint64_t node_cap() const noexcept { return node_cap_; }
    // The datagram bytes the node's socket receive buffer holds (about half of what the kernel reports
    // for it); 0 when unknown, and then no window grows on a round shorter than kMinGrowthRoundNs.
    void set_socket_room(uint64_t bytes) noexcept { socket_room_.store(bytes, std::memory_order_relaxed); }
    uint64_t socket_room() const noexcept { return socket_room_.load(std::memory_order_relaxed); }
    uint64_t stream_cap() const noexcept { return stream_cap_; }

    // Receive side, at a grant of `s` whose consumption is `consumed` at `now_ns` (the node clock's
    // monotonic time): runs the round rule and returns the stream's growth to add to the figure granted.
    uint64_t grow_for_grant(const std::shared_ptr<StreamState>& s, uint64_t consumed, uint64_t now_ns);
    // The growth last set for `s` (0 when it never grew): for a grant sent again.
    uint64_t growth_of(const StreamState& s) const;
    // Records a figure about to be sent for `s` (the round rule compares arrivals with it) and returns
    // what to send: never below a figure sent before, since a smaller one would only repeat it.
    uint64_t note_figure(const StreamState& s, uint64_t figure);

    // Credit path memory. A receiving stream whose consumer is done with it (its end about to close)
    // leaves its growth for the next stream from the same peer (`peer`: any key of the path, the
    // peer's node id), and gives its share of the node cap back at once. At most what the stream
    // consumed in all is left (a window grown past that was never used), and a doubling still waiting
    // for its second round leaves the window before it. Kept when it grew at all, for
    // kCreditMemoryAgeNs, at most kCreditMemoryPerPeer per peer and kCreditMemoryPeers peers.
    void leave(uint64_t peer, const StreamState& s, uint64_t now_ns);
    // A new reliable receiving stream from `peer`: takes the newest growth left there (each to one
    // stream only, so the streams that follow never start from more together than those before held),
    // within the stream's caps and what the node cap has left. The figure carries it from the
    // stream's first grant on, whose round begins then; the grants stay due at the starting window's
    // step until that first grant, so a sender whose own window is smaller than the growth's step is
    // never left waiting for it. Returns the growth taken (0: nothing was left, or the stream is no
    // reliable one with a window).
    uint64_t inherit(uint64_t peer, const std::shared_ptr<StreamState>& s, uint64_t now_ns);
    // Growth left for `peer` now (for tests and statistics).
    size_t left_for(uint64_t peer) const;

    // Send side: true when `s` may hold `packets` in flight (it then counts them); false when the node's
    // streams together would hold more than the node cap.
    bool hold(const std::shared_ptr<StreamState>& s, uint64_t packets);

    // Totals, for tests and statistics: growth granted (bytes) and packets held beyond the uncounted.
    uint64_t granted_growth() const;
    uint64_t held_packets() const;

private:
    struct Receiver {
        std::weak_ptr<StreamState> state;
        uint32_t base = 0;            // the starting window
        uint64_t growth = 0;          // the receive window - base
        uint64_t round_start = 0;     // consumption when the round began
        uint64_t round_start_ns = 0;  // and when
        uint64_t round_refused = 0;   // the reliable side's refusals then
        uint64_t last_figure = 0;     // the last figure granted
        bool grew = false;            // the window doubled at the end of the last round
        bool chained = false;         // and it followed a doubling at the end of the round before
        bool second_look = false;     // the last doubling's first round fell short: the next judges it
        double last_rate = 0.0;       // bytes per second delivered in the last round (0: unknown)
        uint64_t window_bytes = 0;    // bytes and time of the measured rounds at the present window
        uint64_t window_ns = 0;
        double before_rate = 0.0;  // bytes per second over the rounds at the window before (0: unknown)
        uint32_t flat_rounds = 0;  // rounds since the window last changed
        // False for a window inherited by `inherit` until its first grant starts its first round.
        bool started = true;
        uint64_t last_grant_ns = 0;  // when the stream was last granted
    };
    struct Left {
        uint64_t at_ns = 0;
        uint64_t growth = 0;
    };
    struct Holder {
        std::weak_ptr<StreamState> state;
        uint64_t packets = 0;  // beyond the uncounted ones
    };
    // True when another stream of the node, granted within kPeerQuietNs of `now_ns`, has a window at
    // least kFarBelow times `window` (that of `self`); under `mu_`.
    bool far_below(const Receiver& self, uint64_t window, uint64_t now_ns) const;
    // What a grant saw of its stream when a round ended (see grow_for_grant).
    struct RoundInputs {
        uint64_t base, window, consumed, now_ns, refused, reorder_cap, backlog;
    };
    uint64_t end_round_locked(Receiver& e, const RoundInputs& in);
    // Drops entries of streams that are gone and refreshes the held counts from the streams (those
    // whose mutex is free); under `mu_`.
    void refresh_locked();

    const uint64_t node_cap_;
    const uint64_t stream_cap_;
    std::atomic<uint64_t> socket_room_{0};
    mutable std::mutex mu_;
    std::unordered_map<const StreamState*, Receiver> receivers_;
    std::unordered_map<const StreamState*, Holder> holders_;
    std::unordered_map<uint64_t, std::deque<Left>> left_;
    uint64_t growth_total_ = 0;
    uint64_t held_total_ = 0;  // packets
};

// As take_grant, with the ledger's growth: the figure to send (consumption + growth), the round rule
// run first (at `now_ns`, the node clock's monotonic time). None when nothing new was consumed.
std::optional<uint64_t> take_growing_grant(CreditLedger& ledger, const std::shared_ptr<StreamState>& s,
                                           uint64_t now_ns);

// Queues work for the control sender of stream `stream_id` of peer `peer_node_id` and wakes it.
void queue_control_work(node::StreamsComponent& streams, uint64_t peer_node_id, uint64_t stream_id, bool grant,
                        bool ack);
// Queues a reset (0x0B02 with `reason`) of the stream to the peer: its end of the stream closes too,
// so a later incarnation under the same id starts clean on both ends.
void queue_reset(node::StreamsComponent& streams, uint64_t peer_node_id, uint64_t stream_id, uint8_t reason);
// Queues the confirmation of a peer's close of the stream (a selective ack with base 0 and the empty
// range [reset_seq, reset_seq), `reset_seq` being the sequence of the packet that carried the reset).
// Queues the last selective ack of a reliable stream this end closed locally: sent even though the
// stream's state is gone, unless a new incarnation under the id exists by then.
void queue_final_ack(node::StreamsComponent& streams, uint64_t peer_node_id, uint64_t stream_id, uint64_t base,
                     std::vector<std::pair<uint64_t, uint64_t>> held);
void queue_close_confirmation(node::StreamsComponent& streams, uint64_t peer_node_id, uint64_t stream_id,
                              uint64_t reset_seq);
// The sequence the next reset packet to this session's peer takes: every reset sent from now on
// carries this or a later one.
uint64_t next_reset_sequence(Session& session);

// The consumption hook of the node's streams component: queues a grant for the control sender once
// consumption since the last grant reached a quarter of the window.
class CreditGrantHook final : public ConsumedHook {
public:
    explicit CreditGrantHook(std::weak_ptr<node::StreamsComponent> streams) : streams_(std::move(streams)) {}
    void consumed(uint64_t from_node, uint64_t stream_id, StreamState& state, uint64_t cost) override;

private:
    // Weak: the component holds the slot that holds this hook.
    std::weak_ptr<node::StreamsComponent> streams_;
};
// True when consumption of `s` short of a step may be what its sender waits for: something is
// ungranted, the window has not grown, and the sender has not shown (by what it sent before the first
// grant) a window of at least a step and a largest packet.
bool idle_grant_may_be_needed(StreamState& s) noexcept;
// True (and disarmed) when `s` was armed for an idle grant by its consumer and no data arrived for
// `quiet_ns`: the caller grants what was consumed. An armed stream with nothing ungranted is disarmed.
bool idle_grant_due(StreamState& s, uint64_t now_ns, uint64_t quiet_ns) noexcept;
// Queues an acknowledgement of a reliable stream after an admitted packet.
inline void note_ack_due(node::StreamsComponent& streams, uint64_t peer_node_id, uint64_t stream_id) {
    queue_control_work(streams, peer_node_id, stream_id, false, true);
}

// The heartbeat tick's part: queues a grant for every stream of every peer with ungranted
// consumption; returns how many were queued.
size_t queue_ungranted_grants(node::StreamsComponent& streams, const peers::PeerMap& peers);

}  // namespace qel::zere::streams
