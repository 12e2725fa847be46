#pragma once
// The handler of subprotocol 0x0D01: what a node does with each rendezvous message, as coordinator
// (answers a PunchRequest with two introductions sharing one fire time, or a rejection; relays
// PunchAcks), as target (admits an unsolicited introduction and punches) and as requester (hands an
// introduction, rejection or acknowledgement to its waiting connect_direct).
//
// The coordinator checks a request in this order: the requester's allowance (reason 1), an advertised
// reflexive address of the target (2), the claimed requester address against the requester's session
// address, family and IP only (4), a session with the target (3). Nothing is sent to a suppressed
// address, rejections included. A PunchAck is relayed only when its `from` is the node that sent it.

#include <cstdint>
#include <memory>
#include <span>

#include "zere/traversal/component.hpp"

namespace qel::zere::traversal {

// One event of a 0x0D01 packet that came on the session of `sender`. Never fails; drops what it
// cannot use.
void handle_rendezvous(const std::shared_ptr<TraversalComponent>& layer, uint64_t sender,
                       std::span<const uint8_t> event);

class RendezvousHandler final : public node::SubprotocolHandler {
public:
    explicit RendezvousHandler(std::weak_ptr<TraversalComponent> layer) : layer_(std::move(layer)) {}
    void handle(const node::InboundEvent& event) override;

private:
    std::weak_ptr<TraversalComponent> layer_;
};

}  // namespace qel::zere::traversal
