#pragma once
// The punch task and the punch datagram handler.
//
// A node introduced to a peer (as initiator after its own request, or as an admitted target) punches:
// from the coordinated start it sends punch datagrams to the peer's public address (at the delay, then
// 100 ms and 250 ms after the first, then every 250 ms until `punch_timeout` has passed since the
// sender started) and waits, at most `punch_timeout`, for the peer's datagram. When it arrives the node
// acknowledges through the coordinator with a PunchAck {from: itself, to: the peer, word 0}.
//
// The receive loop's punch handler completes a punch only for a datagram from exactly the punched
// address carrying the expected node id; a punch datagram never reaches the dispatcher.

#include <cstdint>
#include <memory>

#include "zere/node/receive_slots.hpp"
#include "zere/traversal/component.hpp"

namespace qel::zere::traversal {

// Sets up the punch towards `intro.peer_addr` (for node `intro.peer`) coordinated by `coordinator` and
// spawns its sender and waiter; returns at once. Nothing happens (the permit is dropped) when the
// coordinator has no session or its address or the punched one is suppressed. A punch already running
// towards the same address loses its registration and ends without acknowledging.
void punch_task(const std::shared_ptr<TraversalComponent>& layer, uint64_t coordinator, const PunchIntroduce& intro,
                std::shared_ptr<PunchPermit> permit);

// The delay before the first datagram: fire_at minus the wall clock now, 0 when not in the future,
// at most `punch_timeout`.
Nanos punch_delay(uint64_t fire_at_ms, uint64_t now_wall_ns, Nanos punch_timeout) noexcept;

class PunchDatagramHandler final : public receive::DatagramHandler {
public:
    explicit PunchDatagramHandler(std::weak_ptr<TraversalComponent> layer) : layer_(std::move(layer)) {}
    void handle(const Datagram& datagram) override;

private:
    std::weak_ptr<TraversalComponent> layer_;
};

}  // namespace qel::zere::traversal
