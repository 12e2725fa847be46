#pragma once
// The waits of this node's calls on a peer that are not pending calls yet: a reply subscription's
// membership exchange, which a call runs before its REQUEST. The node's failure of a peer wakes each
// of them with the failure's text (the exchange would otherwise wait out its own 5 s bound and end
// with an ack time-out), and the liveness probe watches their peers as it watches the pending calls'.
//
// Entries are made by this node's own calls, one per exchange in flight, and live as long as it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/sync.hpp"

namespace qel::zere::rpc {

class PeerWaits : public std::enable_shared_from_this<PeerWaits> {
public:
    // One wait on a peer: notified (one stored permit) when the peer fails, the text set first.
    struct Wait {
        rt::Notify notify;
        std::mutex mu;
        std::optional<std::string> failure;  // under mu
        std::optional<std::string> failure_text() {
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
    // Wakes every wait on `peer` with `text`.
    void fail(uint64_t peer, const std::string& text);
    // The peers waited on (each once per wait; the probe dedups).
    void targets(std::vector<uint64_t>& out) const;
    std::size_t size() const;

private:
    void remove(uint64_t peer, const Wait* wait);

    mutable std::mutex mu_;
    std::unordered_multimap<uint64_t, std::shared_ptr<Wait>> waits_;
};

}  // namespace qel::zere::rpc
