#pragma once
// The handler slots other components fill: compute migration (0x0500, swappable), event-log
// replication (0x0E00), 0x0F00 and blob transfer (0x1100, with the blob-transfer engine beside it),
// and the greedy observer slot. All are empty at construction. The fold records' slot (0x1000)
// belongs to the folds component.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "zere/node/greedy_observer.hpp"
#include "zere/node/tables.hpp"

namespace qel::zere::receive {

struct DispatchSlots {
    std::shared_ptr<std::atomic<std::shared_ptr<node::SubprotocolHandler>>> migration_handler_slot;  // 0x0500
    std::shared_ptr<node::HandlerSlot> replication_handler_slot;                                     // 0x0E00
    std::shared_ptr<node::HandlerSlot> handler_slot_0f00;                                            // 0x0F00
    std::shared_ptr<node::HandlerSlot> blob_transfer_handler_slot;                                   // 0x1100
    // The engine that serves subprotocol 0x1100 (made by the blob-transfer layer).
    struct BlobEngineSlot {
        std::mutex lock;
        std::shared_ptr<void> engine;
        // Set with the engine: fails the fetch waiting on a transfer stream its holder reset. Lets the
        // stream layer reach the engine without depending on it.
        std::function<void(uint64_t stream_id)> on_stream_reset;
    };
    std::shared_ptr<BlobEngineSlot> blob_transfer_engine;
    // The greedy observer slot (zere/node/greedy_observer.hpp): empty until greedy placement is installed.
    std::shared_ptr<node::GreedyObserverSlot> greedy_observer;
};

inline std::shared_ptr<DispatchSlots> build_dispatch_slots() {
    auto d = std::make_shared<DispatchSlots>();
    d->migration_handler_slot = std::make_shared<std::atomic<std::shared_ptr<node::SubprotocolHandler>>>();
    d->replication_handler_slot = std::make_shared<node::HandlerSlot>();
    d->handler_slot_0f00 = std::make_shared<node::HandlerSlot>();
    d->blob_transfer_handler_slot = std::make_shared<node::HandlerSlot>();
    d->blob_transfer_engine = std::make_shared<DispatchSlots::BlobEngineSlot>();
    d->greedy_observer = std::make_shared<node::GreedyObserverSlot>();
    return d;
}

}  // namespace qel::zere::receive
