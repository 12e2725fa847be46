#pragma once
// Departure notices (subprotocol 0x0C01). A node that loses a peer tells its other peers, so they drop
// the routes that ran through it; a receiver left without any route to the departed node either finds
// another path in its proximity graph or passes the notice on.
//
// Wire form: one event of exactly 16 bytes, the departed node id then the sender's notice sequence,
// both u64 little-endian; packet stream id 0x0C01. Every notice a node sends takes the next value of
// its own sequence counter, whether it reports its own loss or relays another's.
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
// else sends the notice on to every peer but S.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "runtime/runtime.hpp"
#include "zere/control/context.hpp"
#include "zere/node/tables.hpp"

namespace qel::zere::control {

struct DepartureNotice {
    uint64_t departed = 0;
    uint64_t sequence = 0;

    static constexpr size_t kSize = 16;
    std::array<uint8_t, kSize> encode() const noexcept;
    // Exactly 16 bytes, else nothing.
    static std::optional<DepartureNotice> decode(std::span<const uint8_t> bytes) noexcept;
};

// Tells every other peer that `departed` is gone: spawns the notice task (no excluded node), detached.
void spawn_departure_notice(const ControlContext& ctx, uint64_t departed);

// The notice task and the relay task, for callers that await them.
rt::Task<void> departure_notice_task(ControlContext ctx, uint64_t departed, std::optional<uint64_t> excluded);
rt::Task<void> departure_relay_task(ControlContext ctx, uint64_t departed, uint64_t sender, SocketAddr sender_addr);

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
