#pragma once
// DaemonRuntime: the compute runtime of one node. It owns the daemon registry, the per-origin table
// (spawn claims and migration expectations), the factories by kind and the observer registry, and
// installs the node's migration handler (subprotocol 0x0500) at start and removes it at shutdown.
//
// Life cycle byte: 0 Registering (factories may be registered; nothing runs), 1 Ready, 2 ShuttingDown.
// Delivery: DaemonRegistry::deliver, then, on success only, every observer of the origin in
// registration order with the delivered (input) event, outside any lock. With a migration link
// attached (compute/migration/runtime_link) the delivery goes through the node's migration layer
// instead, so an event for a daemon on the move is held, queued or answered as moved.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.hpp"
#include "compute/daemon_host.hpp"
#include "compute/errors.hpp"
#include "compute/expectation.hpp"
#include "compute/groups/placement.hpp"
#include "compute/ledger.hpp"
#include "compute/registry.hpp"
#include "compute/snapshot.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/tables.hpp"

namespace qel::compute {

enum class DaemonRuntimeState : uint8_t { Registering = 0, Ready = 1, ShuttingDown = 2 };

struct DaemonRuntimeError {
    enum class Kind : uint8_t {
        NotReady,
        ShutDown,
        FactoryAlreadyRegistered,  // kind
        NoFactory,                 // kind
        SnapshotIdentityMismatch,  // snapshot_origin, identity_origin
        Daemon,                    // daemon
        Migration,                 // migration
        MigrationFailure,          // failure
    };

    Kind kind = Kind::NotReady;
    std::string daemon_kind;
    uint64_t snapshot_origin = 0;
    uint64_t identity_origin = 0;
    DaemonError daemon;
    MigrationError migration;
    MigrationFailureReason failure;

    static DaemonRuntimeError not_ready() { return {Kind::NotReady}; }
    static DaemonRuntimeError shut_down() { return {Kind::ShutDown}; }
    static DaemonRuntimeError factory_already_registered(std::string k) {
        return {Kind::FactoryAlreadyRegistered, std::move(k)};
    }
    static DaemonRuntimeError no_factory(std::string k) { return {Kind::NoFactory, std::move(k)}; }
    static DaemonRuntimeError snapshot_identity_mismatch(uint64_t snap, uint64_t id) {
        return {Kind::SnapshotIdentityMismatch, {}, snap, id};
    }
    static DaemonRuntimeError from(DaemonError e) {
        DaemonRuntimeError r{Kind::Daemon};
        r.daemon = std::move(e);
        return r;
    }
    static DaemonRuntimeError from(MigrationError e) {
        DaemonRuntimeError r{Kind::Migration};
        r.migration = std::move(e);
        return r;
    }
    static DaemonRuntimeError from(MigrationFailureReason e) {
        DaemonRuntimeError r{Kind::MigrationFailure};
        r.failure = std::move(e);
        return r;
    }

    std::string to_string() const;
    friend bool operator==(const DaemonRuntimeError&, const DaemonRuntimeError&) = default;
};

class DaemonRuntime;
class MigrationLink;
class MigrationHandle;
struct MigrationOpts;

// What spawn returns: the daemon's origin and id and the runtime that runs it.
struct DaemonHandle {
    uint64_t origin_hash = 0;
    EntityId entity_id{};
    std::shared_ptr<DaemonRuntime> runtime;
};

// Subscribes a daemon to a channel at its publisher and tears the subscription down again: the runtime
// calls it for the ledger of a restored daemon and of a stopped one. Errors are texts.
class ChannelBinder {
public:
    virtual ~ChannelBinder() = default;
    virtual Result<void, std::string> subscribe(uint64_t daemon_origin, const LedgerEntry& entry) = 0;
    virtual Result<void, std::string> unsubscribe(uint64_t daemon_origin, const LedgerEntry& entry) = 0;
};

using MigrationHandlerSlot = std::atomic<std::shared_ptr<zere::node::SubprotocolHandler>>;

class DaemonRuntime : public std::enable_shared_from_this<DaemonRuntime> {
public:
    struct Options {
        uint64_t local_node = 0;
        // The node's 0x0500 handler slot; none for a runtime without a node (tests, local use).
        std::shared_ptr<MigrationHandlerSlot> migration_slot;
        // Runs the teardown of a stopped daemon's subscriptions off the caller's thread; inline when unset.
        std::function<void(std::function<void()>)> spawn_task;
    };

    static std::shared_ptr<DaemonRuntime> create(Options options);
    ~DaemonRuntime();

    DaemonRuntimeState state() const;
    uint64_t local_node() const noexcept { return options_.local_node; }

    // Factories by kind. Refused in ShuttingDown and for a kind already registered.
    Result<void, DaemonRuntimeError> register_factory(const std::string& kind, DaemonFactory factory);
    Result<std::shared_ptr<const DaemonFactory>, DaemonRuntimeError> factory_for(const std::string& kind) const;

    // The handler that start installs in the node's 0x0500 slot (the migration side builds it).
    void set_migration_handler(std::shared_ptr<zere::node::SubprotocolHandler> handler);
    std::shared_ptr<zere::node::SubprotocolHandler> migration_handler() const;
    // The node's migration layer: deliveries, migration start, phase and abort go through it.
    void set_migration_link(std::shared_ptr<MigrationLink> link);
    std::shared_ptr<MigrationLink> migration_link() const;
    // Runs at shutdown, after the daemons are gone (the migration side clears its records there).
    void on_shutdown(std::function<void()> hook);
    void set_channel_binder(std::shared_ptr<ChannelBinder> binder);
    // Where groups place their members; without one, only the local node (for members whose placement
    // filter it satisfies).
    void set_placement_view(std::shared_ptr<const groups::PlacementView> view);
    std::shared_ptr<const groups::PlacementView> placement_view() const;

    Result<void, DaemonRuntimeError> start();
    // Stores ShuttingDown whatever the state, removes every daemon and per-origin entry, runs the shutdown
    // hooks and empties the migration slot (when it still holds this runtime's handler). Never fails.
    void shutdown();

    // Claims the origin, builds the host and registers it. `kind` names the daemon's factory when one is
    // registered (kept with the claim); a daemon object may be passed without one.
    Result<DaemonHandle, DaemonRuntimeError> spawn(const std::string& kind, std::unique_ptr<ZereDaemon> daemon,
                                                   zere::EntityKeypair keypair, DaemonHostConfig config = {});
    // spawn with a daemon object made by the kind's factory.
    Result<DaemonHandle, DaemonRuntimeError> spawn_kind(const std::string& kind, zere::EntityKeypair keypair,
                                                        DaemonHostConfig config = {});
    // As spawn, restoring the daemon from `snapshot` first (its entity must be the keypair's); then
    // subscribes the daemon again to its ledger's channels.
    Result<DaemonHandle, DaemonRuntimeError> spawn_from_snapshot(const std::string& kind,
                                                                 std::unique_ptr<ZereDaemon> daemon,
                                                                 zere::EntityKeypair keypair,
                                                                 const StateSnapshot& snapshot,
                                                                 DaemonHostConfig config = {});
    // As spawn, continuing the chain at a fork point.
    Result<DaemonHandle, DaemonRuntimeError> spawn_from_fork(const std::string& kind,
                                                             std::unique_ptr<ZereDaemon> daemon,
                                                             zere::EntityKeypair keypair, const ForkPoint& fork,
                                                             DaemonHostConfig config = {});

    Result<std::optional<StateSnapshot>, DaemonRuntimeError> snapshot(uint64_t origin);
    Result<std::vector<CausalEvent>, DaemonRuntimeError> deliver(uint64_t origin, const CausalEvent& event);
    // Removes the daemon and its per-origin entry and tears its subscriptions down.
    Result<void, DaemonRuntimeError> stop(uint64_t origin);

    // Agrees to receive a daemon of `kind` whose identity arrives in the snapshot's envelope;
    // `expected_node`, when named, is the only node it is taken from.
    Result<void, DaemonRuntimeError> expect_migration(const std::string& kind, uint64_t origin,
                                                      DaemonHostConfig config = {},
                                                      std::optional<uint64_t> expected_node = std::nullopt);
    // Agrees to receive a daemon of `kind` whose identity this node already holds, from the node that
    // will deliver its snapshot (the orchestrator, or the source orchestrating itself). Without a node
    // named here the snapshot is refused until a migration started on this node names its source.
    Result<void, DaemonRuntimeError> register_migration_target_identity(
        const std::string& kind, zere::EntityKeypair keypair, DaemonHostConfig config = {},
        std::optional<uint64_t> expected_node = std::nullopt);

    // Starts moving a daemon from `source_node` to `target_node`, orchestrated here (default options:
    // identity transport, NotReady restarts for 30 s). Needs a migration link.
    Result<MigrationHandle, DaemonRuntimeError> start_migration(uint64_t origin, uint64_t source_node,
                                                                uint64_t target_node);
    Result<MigrationHandle, DaemonRuntimeError> start_migration_with(uint64_t origin, uint64_t source_node,
                                                                     uint64_t target_node, const MigrationOpts& opts);
    // The orchestrator's phase of that origin; none without a record (or a link). Any state.
    std::optional<MigrationPhase> migration_phase(uint64_t origin) const;
    // The failure a MigrationFailed reported for an origin, kept until a waiter takes it (one waiter
    // only) or the next start of that origin discards it.
    void record_migration_failure(uint64_t origin, MigrationFailureReason reason);
    std::optional<MigrationFailureReason> take_migration_failure(uint64_t origin);
    // The target's acknowledgement of the activation, kept the same way: a waiter reports success
    // only on this, never because the record merely went away.
    void record_migration_success(uint64_t origin);
    bool take_migration_success(uint64_t origin);

    // Subscribes the daemon again at each ledger entry's publisher (failures are reported, not fatal).
    void rebind_channels(uint64_t origin);

    ObserverSubscription observe(uint64_t origin, EventCallback callback) {
        return observers_->observe(origin, std::move(callback));
    }

    const std::shared_ptr<DaemonRegistry>& registry() const noexcept { return registry_; }
    const std::shared_ptr<MigrationExpectations>& expectations() const noexcept { return expectations_; }
    const std::shared_ptr<EventObserverRegistry>& observers() const noexcept { return observers_; }

private:
    explicit DaemonRuntime(Options options);

    Result<void, DaemonRuntimeError> check_running() const;
    Result<DaemonHandle, DaemonRuntimeError> claim_and_register(
        const std::string& kind, uint64_t origin, const EntityId& id,
        const std::function<Result<DaemonHost, DaemonError>()>& build);
    Result<void, DaemonRuntimeError> insert_expectation(const std::string& kind, uint64_t origin,
                                                        MigrationExpectation e);
    std::vector<LedgerEntry> ledger_of(uint64_t origin);

    Options options_;
    std::atomic<uint8_t> state_{0};
    std::shared_ptr<DaemonRegistry> registry_;
    std::shared_ptr<MigrationExpectations> expectations_;
    std::shared_ptr<EventObserverRegistry> observers_;

    mutable std::shared_mutex factories_mu_;
    std::unordered_map<std::string, std::shared_ptr<const DaemonFactory>> factories_;

    mutable std::mutex hooks_mu_;
    std::shared_ptr<zere::node::SubprotocolHandler> handler_;
    std::vector<std::function<void()>> shutdown_hooks_;
    std::shared_ptr<ChannelBinder> binder_;
    std::shared_ptr<const groups::PlacementView> placement_;
    std::shared_ptr<MigrationLink> link_;

    // Bounded by the origins this node orchestrates or takes part in a migration of.
    std::mutex failures_mu_;
    std::unordered_map<uint64_t, MigrationFailureReason> migration_failures_;
    std::unordered_set<uint64_t> migration_successes_;
};

}  // namespace qel::compute
