#pragma once
// The announcement push of a session bring-up: after a handshake the node sends the new peer its own
// capability announcement (refresh_local_announcement, then send_announcement_to_peer: the
// announcement on subprotocol 0x0C00 and each organisation-scoped one on 0x0C04). The capability layer
// owns that code and installs it here; until it does, a bring-up pushes nothing.
//
// Who fills it: the capability layer, once, through install(). Who calls it: the bring-up of
// connect and accept and both ends of a routed handshake (push_local_announcement), awaited to its end.
// A peer binds this node's entity to its node id only from such an announcement, and takes no channel
// frame of this node before, so a session neither end greets over carries no call in either direction.
//
// The responder of a routed handshake cannot greet at once: its greeting would reach the initiator
// before the initiator has installed the session, and be dropped. It waits until the initiator's first
// heartbeat on the session proves it, and at most kMaxWaitingGreetings such greetings wait at once per
// node; a handshake answered beyond that greets nobody, counted in greetings_refused().

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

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

    // What the receive path calls for each verified heartbeat of a peer's session: the capability
    // layer's rule for greeting a peer once more (a greeting can be lost while the peer is not yet
    // reading its socket). Installed once, like the push; empty: nothing happens.
    using Heard = std::function<void(uint64_t peer_node_id, uint64_t session_id)>;
    bool install_heard(Heard heard) {
        std::shared_ptr<const Heard> expected;
        return heard_.compare_exchange_strong(expected, std::make_shared<const Heard>(std::move(heard)),
                                              std::memory_order_acq_rel);
    }
    void heard(uint64_t peer_node_id, uint64_t session_id) const {
        if (auto h = heard_.load(std::memory_order_acquire)) (*h)(peer_node_id, session_id);
    }

    // Whether `announcement` (a 0x0C00 event that came on a parked session of `peer`) is `peer`'s own,
    // signed by the entity bound to it, and of a life later than everything this node holds of it: a
    // version above every indexed one, naming a static key other than the one indexed. The capability
    // layer installs the rule, once; empty: nothing proves a later life.
    using LaterLife = std::function<bool(uint64_t peer, std::span<const uint8_t> announcement)>;
    bool install_later_life(LaterLife rule) {
        std::shared_ptr<const LaterLife> expected;
        return later_life_.compare_exchange_strong(expected, std::make_shared<const LaterLife>(std::move(rule)),
                                                   std::memory_order_acq_rel);
    }
    bool proves_later_life(uint64_t peer, std::span<const uint8_t> announcement) const {
        auto rule = later_life_.load(std::memory_order_acquire);
        return rule && *rule && (*rule)(peer, announcement);
    }

    // Announces the node anew (a new version, signed now) to its peers. A re-dial that brings back a
    // peer which holds this node for failed calls it: the peer took this node's new session only as
    // a claim of its id, and a signature made after this node fell silent is what proves it. Installed
    // once, like the push; empty: nothing happens.
    using Renew = std::function<rt::Task<void>()>;
    bool install_renew(Renew renew) {
        std::shared_ptr<const Renew> expected;
        return renew_.compare_exchange_strong(expected, std::make_shared<const Renew>(std::move(renew)),
                                              std::memory_order_acq_rel);
    }
    std::shared_ptr<const Renew> renew() const { return renew_.load(std::memory_order_acquire); }

    // Bring-ups that found the slot empty and pushed nothing.
    uint64_t unfilled() const noexcept { return unfilled_.load(std::memory_order_relaxed); }
    void count_unfilled() noexcept { unfilled_.fetch_add(1, std::memory_order_relaxed); }

    static constexpr uint32_t kMaxWaitingGreetings = 256;

    // One place among the greetings waiting for their session's proof; false (counted) at the cap.
    bool try_hold_waiting() noexcept {
        uint32_t n = waiting_.load(std::memory_order_relaxed);
        do {
            if (n >= kMaxWaitingGreetings) {
                refused_.fetch_add(1, std::memory_order_relaxed);
                return false;
            }
        } while (!waiting_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel, std::memory_order_relaxed));
        return true;
    }
    void release_waiting() noexcept { waiting_.fetch_sub(1, std::memory_order_acq_rel); }
    uint32_t waiting() const noexcept { return waiting_.load(std::memory_order_relaxed); }
    uint64_t greetings_refused() const noexcept { return refused_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::shared_ptr<const Push>> push_;
    std::atomic<std::shared_ptr<const Heard>> heard_;
    std::atomic<std::shared_ptr<const Renew>> renew_;
    std::atomic<std::shared_ptr<const LaterLife>> later_life_;
    std::atomic<uint64_t> unfilled_{0};
    std::atomic<uint32_t> waiting_{0};
    std::atomic<uint64_t> refused_{0};
};

// Announces the node anew through the installed renewal, if any.
inline rt::Task<void> push_renewed_announcement(std::shared_ptr<AnnouncementPush> announcement) {
    if (!announcement) co_return;
    if (auto renew = announcement->renew(); renew && *renew) co_await (*renew)();
}

}  // namespace qel::zere::connect
