#include "bus/adapter/qel/packing.hpp"

#include <fmt/format.h>

namespace qel::bus {

std::string OversizedEvent::to_string() const {
    return fmt::format("event {} of the batch is {} bytes, above the {}-byte limit of one packet", index, size,
                       kLinkMaxEvent);
}

std::optional<OversizedEvent> find_oversized_event(std::span<const Event> events) {
    for (size_t i = 0; i < events.size(); ++i)
        if (events[i].raw.size() > kLinkMaxEvent) return OversizedEvent{i, events[i].raw.size()};
    return std::nullopt;
}

std::vector<PacketSpan> plan_packets(std::span<const Event> events) {
    std::vector<PacketSpan> out;
    PacketSpan cur;
    for (size_t i = 0; i < events.size(); ++i) {
        const size_t framed = 4 + events[i].raw.size();
        if (cur.count != 0 && cur.payload_bytes + framed > kLinkMaxPayload) {
            out.push_back(cur);
            cur = PacketSpan{i, 0, 0};
        }
        if (cur.count == 0) cur.first = i;
        ++cur.count;
        cur.payload_bytes += framed;
    }
    if (cur.count != 0) out.push_back(cur);
    return out;
}

}  // namespace qel::bus
