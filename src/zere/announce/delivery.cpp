#include "zere/announce/delivery.hpp"
#include "zere/peers/peers.hpp"

#include <vector>

namespace qel::zere::announce {

rt::Task<void> send_announcement_to_peer(node::SubprotocolSendContext send,
                                         std::shared_ptr<const RefreshedAnnouncement> announcement,
                                         uint64_t peer_node_id) {
    {
        Bytes payload = Bytes::copy_from(std::string_view(announcement->json));
        auto sent = co_await node::send_subprotocol(send, peer_node_id, kAnnouncementSubprotocol, std::move(payload));
        (void)sent;
    }
    for (const auto& frame : announcement->scoped_frames) {
        std::vector<uint8_t> buf;
        buf.reserve(frame.size() + 2);
        buf.push_back(0x01);
        buf.push_back(0x00);
        buf.insert(buf.end(), frame.begin(), frame.end());
        Bytes payload(std::move(buf));
        auto sent =
            co_await node::send_subprotocol(send, peer_node_id, kScopedAnnouncementSubprotocol, std::move(payload));
        (void)sent;
    }
}

rt::Task<void> deliver_announcement(node::SubprotocolSendContext send,
                                    std::shared_ptr<const RefreshedAnnouncement> announcement) {
    std::vector<uint64_t> peers;
    send.peers->peers->for_each([&](const uint64_t& id, const auto&) { peers.push_back(id); });
    for (uint64_t peer : peers) co_await send_announcement_to_peer(send, announcement, peer);
}

}  // namespace qel::zere::announce
