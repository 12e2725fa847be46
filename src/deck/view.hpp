#pragma once
// What the Deck reads of a runtime: the latest published snapshot (a lock-free load), the loop's
// snapshot-change notification and the node clock its streams keep time with.

#include <chrono>
#include <cstdint>
#include <memory>

#include "runtime/channel.hpp"
#include "runtime/node_clock.hpp"
#include "zereos/event_loop.hpp"

namespace qel::deck {

struct DeckView {
    std::shared_ptr<zereos::SnapshotCell> latest;
    rt::watch::Receiver<uint64_t> changes;  // at the version the client last saw
    std::shared_ptr<rt::NodeClock> clock;
    std::chrono::nanoseconds snapshot_poll_interval{std::chrono::milliseconds(100)};

    std::shared_ptr<const zereos::ZereOsSnapshot> load() const { return latest->load(); }
};

}  // namespace qel::deck
