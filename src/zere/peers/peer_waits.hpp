#pragma once
// Waits of this node on a peer, each woken once by the event it waits for: the node's failure of the
// peer (`fail`, the failure set first) or, for the node's table of entity bindings, the peer's entity
// bound to its node id (`wake`, its signed announcement came). A woken wait looks again at what it
// waits for; nothing polls.
//
// The RPC client keeps one table for the waits of its calls that are not pending calls yet (a reply
// subscription's membership exchange, which would otherwise wait out its own 5 s bound and end with an
// ack time-out); the liveness probe watches their peers as it watches the pending calls'. The peers
// component keeps another for waits on a binding (an enrolling device's wait for the rendezvous's
// announcement), which follows the failure board as well.
//
// Entries are made by this node's own calls, one per wait in flight, and live as long as it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/adapter_error.hpp"
#include "runtime/sync.hpp"

namespace qel::zere::peers {

class PeerLives;

class PeerWaits : public std::enable_shared_from_this<PeerWaits> {
public:
    // One wait on a peer: notified (one stored permit) when the peer fails, the failure set first.
    struct Wait {
        rt::Notify notify;
        std::mutex mu;
        std::optional<AdapterError> failure;  // under mu
        std::optional<AdapterError> failure_error() {
            std::lock_guard lock(mu);
            return failure;
        }
    };

    // Registers a wait on `peer` until the lease is released.
    class Lease {
    public:
        Lease(std::shared_ptr<PeerWaits> table, uint64_t peer, std::shared_ptr<Wait> wait)
            : table_(std::move(table)), peer_(peer), wait_(std::move(wait)) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { table_->remove(peer_, wait_.get()); }
        const std::shared_ptr<Wait>& wait() const noexcept { return wait_; }

    private:
        std::shared_ptr<PeerWaits> table_;
        uint64_t peer_;
        std::shared_ptr<Wait> wait_;
    };

    std::unique_ptr<Lease> add(uint64_t peer);
    // Wakes every wait on `peer` with `failure`.
    void fail(uint64_t peer, const AdapterError& failure);
    // Wakes every wait on `peer`, no failure set (what it waits for may have come).
    void wake(uint64_t peer);
    // From now on the board's failures wake the waits on the failed peers (the first call installs
    // the listener; it lives as long as this table).
    void follow_failures(PeerLives& board);
    // The peers waited on (each once per wait; the probe dedups).
    void targets(std::vector<uint64_t>& out) const;
    std::size_t size() const;

private:
    void remove(uint64_t peer, const Wait* wait);
    std::vector<std::shared_ptr<Wait>> waits_on(uint64_t peer) const;

    mutable std::mutex mu_;
    std::unordered_multimap<uint64_t, std::shared_ptr<Wait>> waits_;
    std::atomic<bool> following_{false};
};

}  // namespace qel::zere::peers
