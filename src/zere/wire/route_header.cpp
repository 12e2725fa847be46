#include "zere/wire/route_header.hpp"

#include <cstring>
#include <memory>
#include <vector>

#include "base/le_bytes.hpp"

namespace qel::zere::relay {

RouteHeader RouteHeader::fresh(uint64_t own_node_id, uint64_t dest) noexcept {
    RouteHeader h;
    h.source = route_source_of(own_node_id);
    h.dest = dest;
    return h;
}

std::optional<RouteHeader> RouteHeader::decode(std::span<const uint8_t> b) noexcept {
    if (b.size() < kRouteHeaderLen) return std::nullopt;
    if (le::get<uint16_t>(b, 0) != kRouteMagic) return std::nullopt;
    RouteHeader h;
    h.ttl = b[2];
    h.hops = b[3];
    h.flags = b[4];
    h.reserved = b[5];
    h.source = le::get<uint32_t>(b, 6);
    h.dest = le::get<uint64_t>(b, 10);
    return h;
}

RouteHeaderBytes RouteHeader::encode() const noexcept {
    RouteHeaderBytes b{};
    le::put16(b.data(), kRouteMagic);
    b[2] = ttl;
    b[3] = hops;
    b[4] = flags;
    b[5] = reserved;
    le::put32(b.data() + 6, source);
    le::put64(b.data() + 10, dest);
    return b;
}

RouteHeader RouteHeader::forwarded() const noexcept {
    RouteHeader h = *this;
    h.ttl = static_cast<uint8_t>(ttl - 1);
    h.hops = hops == 0xFF ? hops : static_cast<uint8_t>(hops + 1);
    h.flags = static_cast<uint8_t>(flags & 0x0F);
    return h;
}

Bytes routed_frame(const RouteHeaderBytes& header, std::span<const uint8_t> packet) {
    // Every byte is written below: the storage is not zeroed first (a relayed session frames each of
    // its packets here).
    const size_t len = kRouteHeaderLen + packet.size();
    auto block = std::make_shared_for_overwrite<uint8_t[]>(len);
    uint8_t* out = block.get();
    std::memcpy(out, header.data(), kRouteHeaderLen);
    if (!packet.empty()) std::memcpy(out + kRouteHeaderLen, packet.data(), packet.size());
    return Bytes::share(std::move(block), out, len);
}

}  // namespace qel::zere::relay
