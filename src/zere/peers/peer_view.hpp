#pragma once
// The peer-table state that session installation serialises on, and the node's published peer view.
//
//   - PeerViewState: `lock()` is the node-wide peer_view_lock. An installation (install.hpp) holds it
//     from its start until the peer-view refresh at its end; eviction of a dead peer holds it around
//     its own refresh. The refresh updates the installed (or evicted) peer's place in the peer view
//     (identity -> relayed flag, node id, session id) and stores it with the next generation;
//     `publish` then wakes the view's watchers, after the lock is released.
//   - InstallStripes: 64 locks; a peer's stripe is its node id modulo 64. Installation holds it while
//     the tables change; the routed responder and the direct-connect paths take the same stripe around
//     their own peer-table checks.
// Lock order: peer_view_lock, then a stripe, then one concurrent-map shard at a time.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "runtime/channel.hpp"

namespace qel::zere::peers {

struct PeerViewEntry {
    bool relayed = false;
    uint64_t node_id = 0;
    uint64_t session_id = 0;
    friend bool operator==(const PeerViewEntry&, const PeerViewEntry&) = default;
};

// Peers by their 32-byte identity, in byte order.
using PeerView = std::map<std::array<uint8_t, 32>, PeerViewEntry>;

struct PublishedPeerView {
    uint64_t generation = 0;
    PeerView peers;
};

class PeerViewState {
public:
    PeerViewState() : watchers_(rt::watch::channel<uint64_t>(0).first) {}
    PeerViewState(const PeerViewState&) = delete;
    PeerViewState& operator=(const PeerViewState&) = delete;

    // peer_view_lock.
    std::mutex& lock() noexcept { return lock_; }

    // The generation of the last rebuilt view (0 before the first). Read under lock().
    uint64_t generation_locked() const noexcept { return generation_; }
    // Stores a rebuilt view with the next generation and returns it; nullopt once the generation
    // counter is exhausted (it stays at the all-ones value and the view is not replaced). Under lock().
    std::optional<uint64_t> store_locked(PeerView view);
    // Changes one node's place in the view, with the next generation: whatever entry the node had
    // goes, and `entry` (identity and value) comes in when given. Costs one node, not the whole view,
    // so an installation stays cheap however many peers the node has. Under lock().
    std::optional<uint64_t> update_locked(
        uint64_t node_id, const std::optional<std::pair<std::array<uint8_t, 32>, PeerViewEntry>>& entry);

    // The view at the last stored generation (empty, generation 0, before the first). The snapshot is
    // made on the first read after a change, so writers never copy the view; readers of an unchanged
    // view take no lock. Never call it while holding lock().
    std::shared_ptr<const PublishedPeerView> current() const;

    // Wakes every watcher of the peer view; called after lock() is released. The watched value is the
    // last published generation (unchanged when `generation` is nullopt).
    void publish(std::optional<uint64_t> generation);
    // A watcher that has seen the current version.
    rt::watch::Receiver<uint64_t> subscribe() const { return watchers_.subscribe(); }

private:
    mutable std::mutex lock_;
    uint64_t generation_ = 0;
    std::atomic<uint64_t> stored_generation_{0};
    PeerView view_;
    std::unordered_map<uint64_t, std::array<uint8_t, 32>> identity_of_;
    mutable std::atomic<std::shared_ptr<const PublishedPeerView>> snapshot_{
        std::make_shared<const PublishedPeerView>()};
    rt::watch::Sender<uint64_t> watchers_;
};

struct InstallStripes {
    std::array<std::mutex, 64> stripes;
    std::mutex& stripe(uint64_t node_id) noexcept { return stripes[node_id & 63]; }
};

}  // namespace qel::zere::peers
