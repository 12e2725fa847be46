#include "zere/wire/session.hpp"

#include "base/clock.hpp"
#include "base/secure.hpp"
#include "runtime/sync.hpp"
#include "zere/wire/heartbeat.hpp"

namespace qel::zere {

Session::Session(const crypto::SessionKeys& keys, size_t pool_size, bool default_reliable)
    : session_id_(keys.session_id),
      rx_key_(keys.rx_key),
      cipher_(keys.rx_key, keys.session_id),
      replay_(qel::wall_ns()),
      pool_(PacketPool::create(keys, pool_size)),
      streams_(rt::system_node_clock(), default_reliable),
      default_reliable_(default_reliable),
      stopped_(std::make_shared<rt::Notify>()),
      route_hop_tx_(keys.route_hop_tx),
      route_hop_rx_(keys.route_hop_rx) {}

Session::~Session() {
    qel::secure_zero(rx_key_.data(), rx_key_.size());
    qel::secure_zero(route_hop_tx_.data(), route_hop_tx_.size());
    qel::secure_zero(route_hop_rx_.data(), route_hop_rx_.size());
}

std::shared_ptr<Session> Session::create(const crypto::SessionKeys& keys, size_t pool_size, bool default_reliable) {
    return std::shared_ptr<Session>(new Session(keys, pool_size, default_reliable));
}

std::optional<OpenedPacket> Session::accept_packet(const ReceivedPacket& packet, uint8_t* writable) {
    const QelHeader& h = packet.header;
    if (h.is_handshake() || h.is_heartbeat()) return std::nullopt;
    if (packet.payload.size() != static_cast<size_t>(h.payload_len()) + kTagLen) return std::nullopt;
    if (h.session_id() != session_id_) return std::nullopt;
    const Aad aad = h.aad();
    auto plain = writable ? cipher_.open_packet_in_place(h.counter(), aad, packet.payload, writable)
                          : cipher_.open_packet(h.counter(), aad, packet.payload);
    if (!plain) return std::nullopt;
    if (!replay_.check_and_set(h.counter())) return std::nullopt;
    streams_.note_heard();
    return OpenedPacket{h, parse_event_frames(*plain, h.event_count())};
}

void Session::deactivate() {
    active_.store(false, std::memory_order_release);
    streams_.send_room().notify_all();
    stopped_->notify_all();
}

bool Session::accept_heartbeat(const ReceivedPacket& packet) {
    if (packet.header.session_id() != session_id_) return false;
    if (!check_heartbeat(packet, rx_key_, cipher_.nonce_prefix(), replay_)) return false;
    streams_.note_heard();
    return true;
}

}  // namespace qel::zere
