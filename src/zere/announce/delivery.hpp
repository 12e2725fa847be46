#pragma once
// Delivery of the node's own announcement to its direct peers, best effort: the announcement's JSON on
// subprotocol 0x0C00, then each organisation-scoped frame on 0x0C04 as 0x01 0x00 followed by the frame.
// No acknowledgement, no retry; a failed send to one peer is dropped and the next follows.

#include <cstdint>
#include <memory>

#include "zere/announce/state.hpp"

namespace qel::zere::announce {

inline constexpr uint16_t kAnnouncementSubprotocol = 0x0C00;
inline constexpr uint16_t kScopedAnnouncementSubprotocol = 0x0C04;

rt::Task<void> send_announcement_to_peer(node::SubprotocolSendContext send,
                                         std::shared_ptr<const RefreshedAnnouncement> announcement,
                                         uint64_t peer_node_id);

// To every peer in the peer table at the time of the call, one after the other.
rt::Task<void> deliver_announcement(node::SubprotocolSendContext send,
                                    std::shared_ptr<const RefreshedAnnouncement> announcement);

}  // namespace qel::zere::announce
