#include "zere/receive/classify.hpp"

#include "base/le_bytes.hpp"
#include "zere/wire/protocol.hpp"

namespace qel::zere::receive {

namespace {

bool starts_with(std::span<const uint8_t> d, char a, char b) noexcept {
    return d.size() >= 2 && d[0] == static_cast<uint8_t>(a) && d[1] == static_cast<uint8_t>(b);
}

uint64_t le64(std::span<const uint8_t> d) noexcept { return le::get<uint64_t>(d, 0); }

}  // namespace

std::string_view to_string(DatagramClass c) noexcept {
    switch (c) {
        case DatagramClass::Punch: return "punch";
        case DatagramClass::Packet: return "packet";
        case DatagramClass::Routed: return "routed";
        case DatagramClass::RelayHop: return "relay-hop";
        case DatagramClass::Pingwave: return "pingwave";
        case DatagramClass::Drop: return "drop";
    }
    return "drop";
}

DatagramClass classify_datagram(std::span<const uint8_t> d, bool relay_hop_state) noexcept {
    const size_t n = d.size();
    if (n == kPunchLen && starts_with(d, 'P', 'H')) return DatagramClass::Punch;
    if (n >= 2 && le::get<uint16_t>(d, 0) == kMagic && n != kPingwaveLen) return DatagramClass::Packet;
    if (n >= kMinRoutedLen && starts_with(d, 'R', 'T')) return DatagramClass::Routed;
    if (relay_hop_state && n >= kMinRelayHopLen && starts_with(d, 'H', 'R')) return DatagramClass::RelayHop;
    if (n == kPingwaveLen) return DatagramClass::Pingwave;
    return DatagramClass::Drop;
}

bool pingwave_admissible(std::span<const uint8_t> d, uint64_t own_node_id, bool source_is_direct_peer) noexcept {
    if (d.size() != kPingwaveLen) return false;
    if (d[63] >= 4) return false;  // kind: 4 and above is not a pingwave
    if (d[41] > 15) return false;  // hop count
    if (le64(d) == own_node_id) return false;
    return source_is_direct_peer;
}

}  // namespace qel::zere::receive
