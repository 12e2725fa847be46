#pragma once
// The building blocks of the node's tables and cells.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>

#include "base/bytes.hpp"
#include "base/keyed_hash.hpp"
#include "base/sharded_map.hpp"
#include "platform/net.hpp"

namespace qel::zere::node {

using EntityId = std::array<uint8_t, 32>;

// A concurrent map with the process-wide default shard count and hasher keys of its own.
template <class K, class V>
using NodeMap = ShardedMap<K, V, KeyedHash<K>>;

template <class K, class V>
std::shared_ptr<NodeMap<K, V>> make_node_map() {
    return std::make_shared<NodeMap<K, V>>();
}

// One event of a subprotocol as the dispatcher hands it to an installed handler.
struct InboundEvent {
    uint64_t from_node = 0;
    EntityId sender_entity{};  // zero when the sender has no known entity id
    std::span<const uint8_t> bytes;
    // Where the event came from, for handlers that keep it, answer or route by it: the same bytes as a
    // shared buffer, the packet's header fields, the event's index in the packet and the datagram's
    // source address.
    Bytes buffer;
    uint16_t subprotocol_id = 0;
    uint64_t stream_id = 0;
    uint64_t sequence = 0;
    uint64_t packet_counter = 0;  // the session counter the packet was sealed under
    uint16_t channel_hint = 0;
    uint64_t origin_hash = 0;
    uint32_t index = 0;
    // How many events the packet carries (a handler fed one event at a time knows when a packet ends).
    uint32_t event_count = 0;
    platform::SocketAddr source;
    // Set for a stream event whose consumption the stream's credit loop counts: the event counts as
    // consumed once the last copy of this handle is dropped. A handler that queues the event for later
    // keeps a copy until it takes the event from its queue, so the sender's credit returns only as
    // fast as the queue drains and a bounded queue is never overrun by one stream.
    std::shared_ptr<void> consumption;
};

// A handler of one subprotocol id, installed in a HandlerSlot.
class SubprotocolHandler {
public:
    virtual ~SubprotocolHandler() = default;
    virtual void handle(const InboundEvent& event) = 0;
};

// A read-write lock around an optional shared handler of type H; the dispatcher reads it under the
// read lock, and installing swaps it whole.
template <class H>
class Slot {
public:
    Slot() = default;
    explicit Slot(std::shared_ptr<H> handler) : handler_(std::move(handler)) {}

    std::shared_ptr<H> get() const {
        std::shared_lock lock(mu_);
        return handler_;
    }
    // Installs `handler` (none to clear); returns the one it replaces.
    std::shared_ptr<H> install(std::shared_ptr<H> handler) {
        std::unique_lock lock(mu_);
        std::swap(handler_, handler);
        return handler;
    }
    bool empty() const { return get() == nullptr; }

private:
    mutable std::shared_mutex mu_;
    std::shared_ptr<H> handler_;
};

using HandlerSlot = Slot<SubprotocolHandler>;

// A shared counter cell.
using Counter = std::atomic<uint64_t>;

inline std::shared_ptr<Counter> make_counter(uint64_t initial = 0) { return std::make_shared<Counter>(initial); }

}  // namespace qel::zere::node
