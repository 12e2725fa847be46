#pragma once
// PendingRouted: the node's routed handshakes in flight, keyed by the low 32 bits of the peer's node id
// (the value the peer writes into the route header's `source` when it answers). An entry holds the
// initiator's handshake state after message 1 and the sending half of the one-shot reply.
//
// At most one entry per key: `try_register` checks and inserts under one shard lock, so of two
// concurrent attempts towards one peer only one proceeds. The receive path `take`s the entry when the
// answer arrives; an attempt that gives up `remove`s it, but only while it still carries its token.
// Every entry that leaves wakes the waiters of `on_end`: a second attempt towards a peer waits for the
// one in flight and takes its session rather than failing at once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/keyed_hash.hpp"
#include "base/result.hpp"
#include "base/sharded_map.hpp"
#include "crypto/session.hpp"
#include "platform/net.hpp"
#include "runtime/channel.hpp"
#include "runtime/sync.hpp"

namespace qel::crypto {
class HandshakeState;
}

namespace qel::zere::relay {

// What the receive path hands the waiting initiator: the session keys with where the answer came from
// and how many hops it took, or the text of the failure to finish the handshake.
struct RoutedAnswer {
    crypto::SessionKeys keys;
    uint8_t hops = 0;
    platform::SocketAddr source;
};
using RoutedReply = Result<RoutedAnswer, std::string>;

class PendingRouted {
public:
    struct Entry {
        uint64_t token = 0;
        std::shared_ptr<crypto::HandshakeState> state;
        std::shared_ptr<rt::oneshot::Sender<RoutedReply>> reply;
        // The attempt gives way to the peer's own dial: the crossing rule does not hold the peer's
        // message 1 back for it (a re-dial may be dialling a key the peer no longer has).
        bool yields = false;
    };
    struct Registration {
        uint64_t token = 0;
        rt::oneshot::Receiver<RoutedReply> reply;
    };

    // The key of a peer: the low 32 bits of its node id.
    static constexpr uint64_t key_of(uint64_t peer_node_id) noexcept { return peer_node_id & 0xFFFFFFFFULL; }

    // Registers `state` under `key` unless an entry is there (nullopt: a handshake is in flight).
    std::optional<Registration> try_register(uint64_t key, std::shared_ptr<crypto::HandshakeState> state,
                                             bool yields = false);
    // The receive path's hand-off: removes and returns the entry of `key`.
    std::optional<Entry> take(uint64_t key) { return ended(entries_.erase(key)); }
    // Removes and returns the entry of `key` only while pred(const Entry&) holds, in one step.
    template <class Pred>
    std::optional<Entry> take_if(uint64_t key, Pred&& pred) {
        return ended(entries_.erase_if_match(key, std::forward<Pred>(pred)));
    }
    // Removes the entry of `key` while it is still the registration `token`.
    bool remove(uint64_t key, uint64_t token);

    bool contains(uint64_t key) const { return entries_.contains(key); }
    // An entry of `key` that does not give way to the peer's own dial.
    bool holds_firm(uint64_t key) const {
        return entries_.with(key, [](const Entry& e) { return !e.yields; }).value_or(false);
    }
    size_t size() const { return entries_.size(); }

    // Registers for the next entry to leave (any key); made before testing `contains`, so that an
    // entry leaving in between is not missed.
    rt::Notified on_end() const { return ended_.notified(); }

private:
    std::optional<Entry> ended(std::optional<Entry> e) const {
        if (e) ended_.notify_all();
        return e;
    }

    ShardedMap<uint64_t, Entry, KeyedHash<uint64_t>> entries_;
    std::atomic<uint64_t> next_token_{1};
    rt::Notify ended_;
};

}  // namespace qel::zere::relay
