#include "bus/adapter/qel/packing.hpp"

namespace qel::bus {

std::vector<PacketSpan> plan_packets(std::span<const Event> events, uint64_t* oversized) {
    std::vector<PacketSpan> out;
    PacketSpan cur;
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].raw.size() > kLinkMaxEvent) {
            // Left out: the packet being filled ends before it, the next one starts after it.
            if (cur.count != 0) out.push_back(cur);
            cur = PacketSpan{};
            if (oversized != nullptr) ++*oversized;
            continue;
        }
        const size_t framed = 4 + events[i].raw.size();
        if (cur.count != 0 && cur.payload_bytes + framed > kLinkMaxPayload) {
            out.push_back(cur);
            cur = PacketSpan{};
        }
        if (cur.count == 0) cur.first = i;
        ++cur.count;
        cur.payload_bytes += framed;
    }
    if (cur.count != 0) out.push_back(cur);
    return out;
}

}  // namespace qel::bus
