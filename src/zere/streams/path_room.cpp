#include "zere/streams/path_room.hpp"

#include <algorithm>

#include "zere/wire/protocol.hpp"
#include "zere/wire/route_header.hpp"
#include "zere/wire/session.hpp"

namespace qel::zere::streams {

namespace {

constexpr int kUdpHeader = 8;
constexpr int kIpv4Header = 20;
constexpr int kIpv6Header = 40;

}  // namespace

uint32_t payload_room_for_mtu(int mtu, bool v6) noexcept {
    const int room = mtu - (v6 ? kIpv6Header : kIpv4Header) - kUdpHeader - static_cast<int>(relay::kRouteHeaderLen) -
                     static_cast<int>(packet_cost(0));  // the packet's header and tag
    return static_cast<uint32_t>(std::clamp<int>(room, kMinPathRoom, static_cast<int>(kMaxPayload)));
}

uint32_t path_payload_room(StreamTable& table, const platform::SocketAddr& to, uint64_t now_ns) {
    StreamTable::PathRoom& cached = table.path_room();
    const size_t addr = hash_value(to);
    const uint32_t known = cached.payload.load(std::memory_order_acquire);
    const uint64_t checked = cached.checked_ns.load(std::memory_order_acquire);
    if (known != 0 && cached.addr.load(std::memory_order_acquire) == addr && now_ns >= checked &&
        now_ns - checked < kPathRoomRecheckNs)
        return known;
    const auto mtu = platform::route_mtu(to);
    const uint32_t room = mtu ? payload_room_for_mtu(*mtu, to.is_v6()) : static_cast<uint32_t>(kMaxPayload);
    // Concurrent lookups store the same figure; the last one stands.
    cached.addr.store(addr, std::memory_order_release);
    cached.checked_ns.store(now_ns, std::memory_order_release);
    cached.payload.store(room, std::memory_order_release);
    return room;
}

uint32_t peer_payload_room(const peers::PeersComponent& peers, uint64_t node_id, uint64_t now_ns) {
    auto found = peers.peers->with(node_id, [](const peers::PeerInfo& p) {
        return std::pair<platform::SocketAddr, std::shared_ptr<Session>>(peers::path_addr(p.path), p.session);
    });
    if (!found || !found->second) return static_cast<uint32_t>(kMaxPayload);
    return path_payload_room(found->second->streams(), found->first, now_ns);
}

}  // namespace qel::zere::streams
