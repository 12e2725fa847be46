#pragma once
// Redex: the registry of RedEX files of one process, by channel name.
//
// The same name always yields the same file object; the configuration of the first open is the one
// that counts (a later open only has its replication config checked against the stored one). A file
// lives in memory, or on disk under the manager's persistent directory. Closing a file leaves it
// registered, and a later open returns the closed file; only `release` takes a file out (one that no
// one else holds), so that a store of many small persistent files keeps few of them open.
//
// Creation, including the disk recovery of a persistent file, happens under the write lock of the
// name's file-map shard, so concurrent openers of one name see one recovery and one object.
//
// A persistent file holds its channel directory's writer lock from open until it is closed (or
// destroyed): another manager, in this process or another, that opens the same channel meanwhile is
// refused with "channel directory is in use by another writer: <dir>" and registers nothing.
//
// Tasks (fsync tasks, replication runtimes, the gravity task) run on the manager's runtime: the one
// given at construction, else one process-wide RedEX runtime, so `open_file` may be called from any
// thread, inside a runtime or not.
//
// Replication: `enable_replication` installs the replication engine (replication/engine.hpp) in the
// two registration points of replication_slot.hpp and the manager's router in the node's 0x0E00 slot;
// a replicated open then starts the channel's replication runtime.
//
// Dropping the last reference to the manager closes no file and stops no task.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/keyed_hash.hpp"
#include "base/result.hpp"
#include "base/sharded_map.hpp"
#include "redex/config.hpp"
#include "redex/error.hpp"
#include "redex/file.hpp"
#include "redex/gravity.hpp"
#include "redex/greedy_runtime.hpp"
#include "redex/replication_slot.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/node/channel_name.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::redex {

// The process-wide runtime of RedEX managers made without one (worker threads "qel-redex"). Made on
// first use and never stopped.
rt::RuntimeHandle redex_runtime();

struct RedexOptions {
    rt::RuntimeHandle runtime;             // none: redex_runtime()
    std::shared_ptr<rt::NodeClock> clock;  // none: the system clock (timestamps, budget, gravity)
};

// The member list a replicated channel is opened on (manager.cpp).
struct PlacedMembers;

class Redex {
public:
    // A manager without persistent directory: files that ask for persistence are refused.
    static std::shared_ptr<Redex> create(RedexOptions options = {});
    // A manager whose persistent files live under `dir`.
    static std::shared_ptr<Redex> with_persistent_dir(std::filesystem::path dir, RedexOptions options = {});

    ~Redex();
    Redex(const Redex&) = delete;
    Redex& operator=(const Redex&) = delete;

    // The file of `name`, made from `config` on the first open. Errors: the channel errors of the
    // replication pre-checks, the reopen check and a persistent open without directory; a disk open
    // or recovery error unchanged (nothing is registered then).
    Result<std::shared_ptr<RedexFile>, RedexError> open_file(const zere::channel::ChannelName& name,
                                                             RedexFileConfig config);

    // The file of `name` only when it already exists: open in this manager, or (persistent managers)
    // a channel directory on disk, which is then opened and recovered with `config`. Null when the
    // name is neither open nor on disk; nothing is created then, not even a directory.
    Result<std::shared_ptr<RedexFile>, RedexError> open_existing(const zere::channel::ChannelName& name,
                                                                 RedexFileConfig config);

    // Drops the file of `name` from the manager when nobody else holds it: the file is closed (its
    // descriptors and memory go with the last reference) and a later open recovers it from disk. False,
    // and nothing changes, when the name is not open, another holder still has the file, or the file
    // is replicated (its replication runtime keeps using it).
    bool release(const zere::channel::ChannelName& name);
    // Drops `file` from the manager once it is closed, when it is still the file registered under its
    // name and not replicated, so that a later open of the name recovers the channel from disk instead
    // of returning the closed file (its close already released the writer lock). For the holder that
    // closed its own file (the Cortex adapters); other holders keep their closed file.
    bool forget_closed(const RedexFile& file);
    // Files currently open in this manager.
    size_t open_file_count() const;

    // Wires the manager to `mesh` once (later calls change nothing): builds the runtime and metrics
    // registries and installs the router in the node's 0x0E00 slot. When several managers are wired
    // to one node, inbound replication reaches only the one wired last.
    void enable_replication(std::shared_ptr<zere::node::ZereNode> mesh);
    std::shared_ptr<ReplicationWiring> replication_wiring() const;

    // The greedy slot. `install_greedy_if_absent` runs `build` under the slot's write lock when the
    // slot is empty and stores what it returns; false (nothing built) when an installation is present.
    // `take_greedy` empties the slot and hands its installation back (dropped by the caller, outside
    // the lock). The count and text read the slot, release it, then ask the installation.
    bool install_greedy_if_absent(const std::function<std::shared_ptr<GreedyInstallation>()>& build);
    std::shared_ptr<GreedyInstallation> take_greedy();
    std::shared_ptr<GreedyInstallation> greedy_installation() const;
    // 0 / the empty text when greedy placement is not installed.
    uint64_t greedy_cached_channel_count() const;
    std::string greedy_prometheus_text() const;

    // A bare gravity part in the greedy slot, without placement (the gravity layer alone).
    void install_greedy_runtime(std::shared_ptr<GreedyRuntime> greedy);
    // The installed runtime's gravity part; null when nothing is installed.
    std::shared_ptr<GreedyRuntime> greedy_runtime() const;

    // Installs a fresh heat state (dropping any previous one) and starts the gravity task on the
    // manager's runtime, replacing (and cancelling) a previous gravity task. `sink` is the node's
    // chain-heat publication; `tick_interval_ms` 0 means 500 ms.
    Result<void, GravityConfigError> enable_gravity_for_greedy(std::shared_ptr<HeatSink> sink, GravityConfig config,
                                                               uint64_t tick_interval_ms = kDefaultGravityTickMs);
    // Cancels the gravity task and clears the heat state; nothing without a greedy runtime.
    void disable_gravity_for_greedy();

    // Where the placement of the replicated channel `name` leaves this node (replication_slot.hpp):
    // "unplaced" for Standard and ColocationStrict (a local log until a placement layer places it).
    // None when `name` has no replication runtime here.
    std::optional<ReplicationPlacement> replication_placement(const zere::channel::ChannelName& name) const;

    // Registered replication runtimes; 0 when replication was never enabled.
    uint64_t replication_runtime_count() const;
    // The replication metrics as Prometheus text; empty when replication was never enabled.
    std::string replication_prometheus_text() const;

    const std::optional<std::filesystem::path>& persistent_dir() const noexcept { return persistent_dir_; }
    const rt::RuntimeHandle& runtime() const noexcept { return runtime_; }
    const std::shared_ptr<rt::NodeClock>& clock() const noexcept { return clock_; }

private:
    Redex(std::optional<std::filesystem::path> dir, RedexOptions options);

    using FileMap = ShardedMap<std::string, std::shared_ptr<RedexFile>, KeyedHash<std::string>>;

    // `placed`: the member list the placement chose (the Pinned list, or the Standard choice) and,
    // under Standard, the nodes this node saw when it chose and those it knew.
    void register_runtime(const zere::channel::ChannelName& name, const ReplicationConfig& config,
                          std::shared_ptr<RedexFile> file, PlacedMembers placed);

    const std::optional<std::filesystem::path> persistent_dir_;
    const rt::RuntimeHandle runtime_;
    const std::shared_ptr<rt::NodeClock> clock_;
    FileMap files_;

    mutable std::shared_mutex replication_lock_;
    std::shared_ptr<ReplicationWiring> wiring_;
    // Samples the mesh into the wiring's known set (replication/known_nodes.hpp) while replication is
    // enabled; aborted with the manager.
    std::optional<rt::JoinHandle<void>> known_sampler_;

    mutable std::shared_mutex greedy_lock_;
    std::shared_ptr<GreedyInstallation> greedy_;
};

}  // namespace qel::redex
