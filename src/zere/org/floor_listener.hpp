#pragma once
// The node's side of revocation floors: the hooks through which installation and the store's floor
// listener reach the capability index, the scoped organisation index and the organisation routing
// state; and the recheck that brings floors written by another process into a running node.
//
// The scoped organisation index and the routing entries are kept by the organisation index and the
// routing handler; they plug in through OrgFloorIndex and OrgRoutingEpochs (either may stay empty:
// that part is then skipped).
//
// Lock order of a scoped-floor application, as every writer of the organisation index: the
// generation watch's publish lock, then the index mutex.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/authority/floor_listener.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/node/lifecycle.hpp"

namespace qel::zere::org {

// What floors need of the organisation index.
class OrgFloorIndex {
public:
    virtual ~OrgFloorIndex() = default;
    virtual std::mutex& index_mutex() = 0;
    // With the index mutex held: the generation every change advances.
    virtual uint64_t main_generation() const = 0;
    // With the index mutex held: removes the entries of each (org, member) certified at a generation
    // below its floor (owner and grant-audience entries alike), advancing the generation per change;
    // the number removed.
    virtual size_t apply_floors(const std::vector<authority::RaisedFloor>& floors) = 0;
};

// What floors need of the organisation routing state.
class OrgRoutingEpochs {
public:
    virtual ~OrgRoutingEpochs() = default;
    // Drops the entries recorded under an epoch below `epoch` (every entry when `all`), queues their
    // keys as pending changes and, when anything is pending, marks the routing dirty and wakes the
    // routing task.
    virtual void invalidate_epoch(uint64_t epoch, bool all) = 0;
};

class NodeFloorHooks final : public authority::OrgFloorHooks {
public:
    NodeFloorHooks(std::shared_ptr<folds::CapabilityFold> capability_index,
                   std::shared_ptr<node::GenerationWatch> org_generation);

    void set_org_index(std::shared_ptr<OrgFloorIndex> index) { org_index_.store(std::move(index)); }
    void set_routing(std::shared_ptr<OrgRoutingEpochs> routing) { routing_.store(std::move(routing)); }

    void retract_ownership(const authority::Id32& org, const authority::Id32& member, uint32_t floor) override;
    void apply_scoped_floors(const std::vector<authority::RaisedFloor>& floors) override;
    void invalidate_routing(uint64_t epoch, bool all) override;

private:
    std::shared_ptr<folds::CapabilityFold> capability_index_;
    std::shared_ptr<node::GenerationWatch> org_generation_;
    std::atomic<std::shared_ptr<OrgFloorIndex>> org_index_;
    std::atomic<std::shared_ptr<OrgRoutingEpochs>> routing_;
};

// The node's hooks as assembly installed them (null before, or when another implementation was set).
std::shared_ptr<NodeFloorHooks> node_floor_hooks(const authority::OrgFloorHooksSlot& slot);

// ---------------------------------------------------------------------------------------------------
// Floors written by another process.
//
// Every 2 s the node looks at its store's state file (size, modification time, device and inode);
// when they changed since the last look (or the store is new to it), it reopens the file under the
// sidecar lock, which merges raised floors into the shared store and notifies its listeners. The look
// and the reopen run on the blocking pool, never on a runtime worker. The wait for a reopen has a
// deadline on the node clock; one that outlives it is left to finish on its own and no second reopen
// starts meanwhile.

inline constexpr node::Duration kRevocationRecheckPeriod = node::Duration::from_secs(2);
inline constexpr uint64_t kRevocationReopenDeadlineNs = 30'000'000'000ULL;

struct StateFileStamp {
    bool present = false;
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint64_t size = 0;
    int64_t mtime_sec = 0;
    int64_t mtime_nsec = 0;
    friend bool operator==(const StateFileStamp&, const StateFileStamp&) = default;
};
StateFileStamp stamp_state_file(const std::filesystem::path& path);

enum class RecheckOutcome : uint8_t {
    NoStore,    // no store installed
    Unchanged,  // the file looks as it did
    Reopened,   // reopened (raised floors, if any, went to the listeners)
    Failed,     // the reopen was refused (the store keeps its floors)
    Busy,       // an earlier reopen is still running
    TimedOut,   // the reopen outlived its deadline
};

struct RevocationRecheckCounters {
    std::atomic<uint64_t> checks{0};
    std::atomic<uint64_t> reopens{0};
    std::atomic<uint64_t> failures{0};
    std::atomic<uint64_t> timeouts{0};
    std::atomic<uint64_t> busy{0};
};

class RevocationRecheck {
public:
    using StoreSlot = std::atomic<std::shared_ptr<authority::RevocationStateCore>>;
    explicit RevocationRecheck(std::shared_ptr<StoreSlot> store) : store_(std::move(store)) {}

    rt::Task<RecheckOutcome> check(rt::RuntimeHandle runtime, std::shared_ptr<rt::NodeClock> clock);
    const RevocationRecheckCounters& counters() const noexcept { return shared_->counters; }

private:
    // What a reopen on the blocking pool still updates after the waiting task gave up on it.
    struct Shared {
        std::mutex mu;
        std::weak_ptr<authority::RevocationStateCore> last_store;
        StateFileStamp last_stamp;
        std::atomic<bool> in_flight{false};
        RevocationRecheckCounters counters;
    };
    std::shared_ptr<StoreSlot> store_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// The recheck every `period` until the node shuts down.
rt::Task<void> revocation_recheck_loop(node::NodeShutdown shutdown, rt::RuntimeHandle runtime,
                                       std::shared_ptr<rt::NodeClock> clock, node::Duration period,
                                       std::shared_ptr<RevocationRecheck> recheck);

// Installs the loop in the RevocationRecheck start slot; false when the slot is already filled.
bool install_revocation_recheck(node::StartRegistry& registry, node::Duration period,
                                std::shared_ptr<RevocationRecheck> recheck);

}  // namespace qel::zere::org
