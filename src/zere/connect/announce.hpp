#pragma once
// The announcement push of a session bring-up: after a handshake the node sends the new peer its own
// capability announcement (refresh_local_announcement, then send_announcement_to_peer: the
// announcement on subprotocol 0x0C00 and each organisation-scoped one on 0x0C04). The capability layer
// owns that code and installs it here; until it does, a bring-up pushes nothing.
//
// Who fills it: the capability layer, once, through install(). Who calls it: the bring-up of
// connect and accept (push_local_announcement), awaited to its end.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/runtime.hpp"

namespace qel::zere::connect {

class AnnouncementPush {
public:
    // Sends the node's current announcement to `peer_node_id` and completes when every send has; send
    // failures are swallowed, and a node with nothing to announce sends nothing.
    using Push = std::function<rt::Task<void>(uint64_t peer_node_id)>;

    // Installs the push once; a later call leaves the first in place and returns false.
    bool install(Push push) {
        std::shared_ptr<const Push> expected;
        return push_.compare_exchange_strong(expected, std::make_shared<const Push>(std::move(push)),
                                             std::memory_order_acq_rel);
    }
    std::shared_ptr<const Push> get() const { return push_.load(std::memory_order_acquire); }

    // Bring-ups that found the slot empty and pushed nothing.
    uint64_t unfilled() const noexcept { return unfilled_.load(std::memory_order_relaxed); }
    void count_unfilled() noexcept { unfilled_.fetch_add(1, std::memory_order_relaxed); }

private:
    std::atomic<std::shared_ptr<const Push>> push_;
    std::atomic<uint64_t> unfilled_{0};
};

}  // namespace qel::zere::connect
