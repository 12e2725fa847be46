#pragma once
// Departure notices (subprotocol 0x0C01). A node that loses a peer tells its other peers, so they drop
// the routes that ran through it; a receiver left without any route to the departed node either finds
// another path in its proximity graph or passes the notice on.
//
// Wire form: an event of 16 bytes, the departed node id then the sender's notice sequence, both u64
// little-endian (the plain form), or of 24 bytes, the same followed by the wall time (u64 ns) since
// which the departed node was silent (the timed form); packet stream id 0x0C01. Every notice a node
// sends takes the next value of its own sequence counter, whether it reports its own loss or relays
// another's. A notice whose silence is known goes as one packet of two events, the timed form and then
// the plain form with the same sequence: a reader of the plain form only skips the first and acts on
// the second; a reader of both acts on the first and takes the second for a replay.
//
// Sending: at most one notice task per (departed, excluded) pair per second (the rate table); the
// recipients are the connected peers other than the departed and the excluded node whose address is
// not suppressed; they are served one after another, each send bounded by the 5 s datagram deadline
// so that one stuck peer cannot hold back the others. No recipient: no sequence is taken.
//
// Receiving from peer S about D: D must be neither S nor this node and S a known peer; only a sequence
// above the highest seen for (S, D) is acted on. The graph edge (S, D) goes, and the routes to D
// through S are withdrawn. When that left no route: a live direct peer D at another address than S's
// gets its direct route back; otherwise a relay task (at most 64 at once) looks for another path
// avoiding the edge to S (and learns a route through its first hop, metric max(path length, 2)), or
// else sends the notice on to every peer but S. Then the departed node's index entries go, only those
// taken before its silence or of the life that fell silent when the notice says when that began: a new
// life of it (restarted meanwhile and announced through another peer) keeps what it announced. A plain
// notice takes them all.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.hpp"

#include "runtime/runtime.hpp"
#include "zere/control/context.hpp"
#include "zere/node/tables.hpp"

namespace qel::zere::control {

struct DepartureNotice {
    uint64_t departed = 0;
    uint64_t sequence = 0;
    // Since when the departed node was silent (node clock, wall ns); 0: not known (the plain form).
    uint64_t silent_since_wall_ns = 0;

    static constexpr size_t kSize = 16;       // the plain form
    static constexpr size_t kTimedSize = 24;  // the timed form
    // The plain form (the silence left out).
    std::array<uint8_t, kSize> encode() const noexcept;
    // The timed form.
    std::array<uint8_t, kTimedSize> encode_timed() const noexcept;
    // Exactly 16 or 24 bytes, else nothing.
    static std::optional<DepartureNotice> decode(std::span<const uint8_t> bytes) noexcept;
};

// The events of one notice packet: the plain form alone when the silence is not known, else the timed
// form followed by the plain form.
std::vector<Bytes> departure_events(const DepartureNotice& notice);

// Tells every other peer that `departed` is gone: spawns the notice task (no excluded node), detached,
// with the time this node last heard it when its failure record has one.
void spawn_departure_notice(const ControlContext& ctx, uint64_t departed);

// The notice task and the relay task, for callers that await them. `silent_since_wall_ns`: see
// DepartureNotice (0: not known).
rt::Task<void> departure_notice_task(ControlContext ctx, uint64_t departed, std::optional<uint64_t> excluded,
                                     uint64_t silent_since_wall_ns = 0);
rt::Task<void> departure_relay_task(ControlContext ctx, uint64_t departed, uint64_t sender, SocketAddr sender_addr,
                                    uint64_t silent_since_wall_ns = 0);

enum class NoticeOutcome : uint8_t { Acted, Ignored, Replayed };

// The receive steps for one event from `sender`.
NoticeOutcome handle_departure_notice(const ControlContext& ctx, uint64_t sender, std::span<const uint8_t> bytes);

class DepartureArm final : public node::SubprotocolHandler {
public:
    explicit DepartureArm(ControlContext ctx) : ctx_(std::move(ctx)) {}
    void handle(const node::InboundEvent& event) override {
        (void)handle_departure_notice(ctx_, event.from_node, event.bytes);
    }
    const ControlContext& context() const noexcept { return ctx_; }

private:
    ControlContext ctx_;
};

}  // namespace qel::zere::control
