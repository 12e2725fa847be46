#pragma once
// How a batch's events are cut into sealed packets of the encrypted link. A packet's payload is the
// events, each behind a 4-byte little-endian length, and must stay below 8109 bytes, the bound at
// which every receiver's parser refuses a packet.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "bus/event.hpp"

namespace qel::bus {

// Largest payload a receiver accepts, and so the largest single event (without its length prefix).
inline constexpr size_t kLinkMaxPayload = 8108;
inline constexpr size_t kLinkMaxEvent = kLinkMaxPayload - 4;  // 8104

// One packet's events: batch.events[first, first + count).
struct PacketSpan {
    size_t first = 0;
    size_t count = 0;
    size_t payload_bytes = 0;  // sum of 4 + length over the events
    friend bool operator==(const PacketSpan&, const PacketSpan&) = default;
};

// Cuts the events into packets in order, each as full as the payload bound allows. An event above
// kLinkMaxEvent fits no packet (the peer would drop it): it is left out, the packets around it go as
// planned, and it is counted in *oversized when that is given.
std::vector<PacketSpan> plan_packets(std::span<const Event> events, uint64_t* oversized = nullptr);

}  // namespace qel::bus
