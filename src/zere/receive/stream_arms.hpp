#pragma once
// The stream bookkeeping of received stream data (subprotocol 0), run once per packet before its
// events are delivered: traffic for a stream closed less than 2 s ago is dropped; a missing state is
// created (reliable when the header carries the reliable flag, otherwise with the session's default);
// a reliable stream's mode decides whether the packet is new (a refused one is dropped but still
// acknowledged) and `rx_seq` follows the next in-order sequence.

#include <cstdint>
#include <functional>
#include <memory>

#include "zere/node/receive_slots.hpp"
#include "zere/wire/stream_table.hpp"

namespace qel::zere::receive {

// Told after the bookkeeping looked at a packet of a live stream: whether it was admitted and whether
// the stream is reliable (the credit loop schedules acknowledgements from here).
using AfterAdmit = std::function<void(uint64_t from_node, uint64_t stream_id, StreamState& state, bool admitted)>;

class StreamArms final : public StreamBookkeeping {
public:
    explicit StreamArms(AfterAdmit after = {}) : after_(std::move(after)) {}
    bool admit(const StreamDataPacket& packet) override;

private:
    AfterAdmit after_;
};

// Installs the bookkeeping into the receive path's registration point; returns what it replaces.
std::shared_ptr<StreamBookkeeping> install_stream_arms(ReceiveComponent& receive, AfterAdmit after = {});

}  // namespace qel::zere::receive
