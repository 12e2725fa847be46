#include "compute/runtime.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "base/invariant.hpp"
#include "compute/migration_handle.hpp"

namespace qel::compute {

namespace {

std::string hex0x(uint64_t v) { return fmt::format("{:#x}", v); }

DaemonError origin_taken(uint64_t origin) {
    return DaemonError::process_failed(fmt::format("factory for origin_hash {:#x} already registered", origin));
}

}  // namespace

std::string DaemonRuntimeError::to_string() const {
    switch (kind) {
        case Kind::NotReady: return "daemon runtime is not ready — call DaemonRuntime::start() first";
        case Kind::ShutDown: return "daemon runtime has been shut down";
        case Kind::FactoryAlreadyRegistered:
            return fmt::format("factory for kind '{}' is already registered", daemon_kind);
        case Kind::NoFactory: return fmt::format("no factory registered for kind '{}'", daemon_kind);
        case Kind::SnapshotIdentityMismatch:
            return fmt::format("snapshot/identity mismatch: snapshot origin {} != identity origin {}",
                               hex0x(snapshot_origin), hex0x(identity_origin));
        case Kind::Daemon: return daemon.to_string();
        case Kind::Migration: return fmt::format("migration failed: {}", migration.to_string());
        case Kind::MigrationFailure: return fmt::format("migration failed: {}", failure.to_string());
    }
    return {};
}

std::shared_ptr<DaemonRuntime> DaemonRuntime::create(Options options) {
    return std::shared_ptr<DaemonRuntime>(new DaemonRuntime(std::move(options)));
}

DaemonRuntime::DaemonRuntime(Options options)
    : options_(std::move(options)),
      registry_(std::make_shared<DaemonRegistry>()),
      expectations_(std::make_shared<MigrationExpectations>()),
      observers_(EventObserverRegistry::create()) {}

DaemonRuntime::~DaemonRuntime() {
    // A runtime dropped without shutdown must not leave its handler in the node's slot.
    if (options_.migration_slot) {
        std::lock_guard lock(hooks_mu_);
        auto ours = handler_;
        if (ours) options_.migration_slot->compare_exchange_strong(ours, nullptr);
    }
}

DaemonRuntimeState DaemonRuntime::state() const {
    uint8_t s = state_.load(std::memory_order_acquire);
    if (s > 2) {
        auto text = fmt::format("daemon runtime: corrupt state byte {}", s);
        QEL_BUG(text.c_str());
    }
    return static_cast<DaemonRuntimeState>(s);
}

Result<void, DaemonRuntimeError> DaemonRuntime::check_running() const {
    switch (state()) {
        case DaemonRuntimeState::Registering: return std::unexpected(DaemonRuntimeError::not_ready());
        case DaemonRuntimeState::ShuttingDown: return std::unexpected(DaemonRuntimeError::shut_down());
        case DaemonRuntimeState::Ready: return {};
    }
    return {};
}

Result<void, DaemonRuntimeError> DaemonRuntime::register_factory(const std::string& kind, DaemonFactory factory) {
    if (state() == DaemonRuntimeState::ShuttingDown) return std::unexpected(DaemonRuntimeError::shut_down());
    std::unique_lock lock(factories_mu_);
    auto [it, inserted] = factories_.try_emplace(kind, nullptr);
    if (!inserted) return std::unexpected(DaemonRuntimeError::factory_already_registered(kind));
    it->second = std::make_shared<const DaemonFactory>(std::move(factory));
    return {};
}

Result<std::shared_ptr<const DaemonFactory>, DaemonRuntimeError> DaemonRuntime::factory_for(
    const std::string& kind) const {
    std::shared_lock lock(factories_mu_);
    auto it = factories_.find(kind);
    if (it == factories_.end()) return std::unexpected(DaemonRuntimeError::no_factory(kind));
    return it->second;
}

void DaemonRuntime::set_migration_handler(std::shared_ptr<zere::node::SubprotocolHandler> handler) {
    std::lock_guard lock(hooks_mu_);
    handler_ = std::move(handler);
}

std::shared_ptr<zere::node::SubprotocolHandler> DaemonRuntime::migration_handler() const {
    std::lock_guard lock(hooks_mu_);
    return handler_;
}

void DaemonRuntime::set_migration_link(std::shared_ptr<MigrationLink> link) {
    std::lock_guard lock(hooks_mu_);
    link_ = std::move(link);
}

std::shared_ptr<MigrationLink> DaemonRuntime::migration_link() const {
    std::lock_guard lock(hooks_mu_);
    return link_;
}

void DaemonRuntime::on_shutdown(std::function<void()> hook) {
    std::lock_guard lock(hooks_mu_);
    shutdown_hooks_.push_back(std::move(hook));
}

void DaemonRuntime::set_channel_binder(std::shared_ptr<ChannelBinder> binder) {
    std::lock_guard lock(hooks_mu_);
    binder_ = std::move(binder);
}

void DaemonRuntime::set_placement_view(std::shared_ptr<const groups::PlacementView> view) {
    std::lock_guard lock(hooks_mu_);
    placement_ = std::move(view);
}

std::shared_ptr<const groups::PlacementView> DaemonRuntime::placement_view() const {
    std::lock_guard lock(hooks_mu_);
    if (placement_) return placement_;
    return std::make_shared<groups::StaticPlacementView>(
        options_.local_node, std::vector<groups::StaticPlacementView::Node>{{options_.local_node, {}}});
}

Result<void, DaemonRuntimeError> DaemonRuntime::start() {
    switch (state()) {
        case DaemonRuntimeState::Ready: return {};
        case DaemonRuntimeState::ShuttingDown: return std::unexpected(DaemonRuntimeError::shut_down());
        case DaemonRuntimeState::Registering: break;
    }
    auto handler = migration_handler();
    if (options_.migration_slot && handler) options_.migration_slot->store(handler);
    uint8_t expected = 0;
    if (!state_.compare_exchange_strong(expected, 1) && expected == 2) {
        // A shutdown ran meanwhile: take the handler out again.
        if (options_.migration_slot && handler) options_.migration_slot->compare_exchange_strong(handler, nullptr);
        return std::unexpected(DaemonRuntimeError::shut_down());
    }
    return {};
}

void DaemonRuntime::shutdown() {
    state_.store(2, std::memory_order_release);
    for (uint64_t origin : registry_->origins()) (void)registry_->unregister(origin);
    expectations_->clear();
    {
        std::lock_guard lock(failures_mu_);
        migration_failures_.clear();
    }
    std::vector<std::function<void()>> hooks;
    std::shared_ptr<zere::node::SubprotocolHandler> handler;
    {
        std::lock_guard lock(hooks_mu_);
        hooks = shutdown_hooks_;
        handler = handler_;
    }
    for (auto& h : hooks) h();
    if (options_.migration_slot && handler) options_.migration_slot->compare_exchange_strong(handler, nullptr);
}

Result<DaemonHandle, DaemonRuntimeError> DaemonRuntime::claim_and_register(
    const std::string& kind, uint64_t origin, const EntityId& id,
    const std::function<Result<DaemonHost, DaemonError>()>& build) {
    MigrationExpectation claim;
    claim.kind = kind;
    claim.local = true;
    if (auto f = factory_for(kind)) claim.factory = *f;
    if (!expectations_->insert_if_absent(origin, std::move(claim)))
        return std::unexpected(DaemonRuntimeError::from(origin_taken(origin)));
    auto host = build();
    if (!host) {
        expectations_->take(origin);
        return std::unexpected(DaemonRuntimeError::from(std::move(host.error())));
    }
    if (auto r = registry_->register_host(std::move(*host)); !r) {
        expectations_->take(origin);
        return std::unexpected(DaemonRuntimeError::from(std::move(r.error())));
    }
    if (state() == DaemonRuntimeState::ShuttingDown) {
        (void)registry_->unregister(origin);
        expectations_->take(origin);
        return std::unexpected(DaemonRuntimeError::shut_down());
    }
    return DaemonHandle{origin, id, shared_from_this()};
}

Result<DaemonHandle, DaemonRuntimeError> DaemonRuntime::spawn(const std::string& kind,
                                                              std::unique_ptr<ZereDaemon> daemon,
                                                              zere::EntityKeypair keypair, DaemonHostConfig config) {
    if (auto r = check_running(); !r) return std::unexpected(r.error());
    const uint64_t origin = keypair.origin_hash();
    const EntityId id = keypair.entity_id();
    return claim_and_register(kind, origin, id, [&]() -> Result<DaemonHost, DaemonError> {
        return DaemonHost(std::move(daemon), keypair, config);
    });
}

Result<DaemonHandle, DaemonRuntimeError> DaemonRuntime::spawn_kind(const std::string& kind, zere::EntityKeypair keypair,
                                                                   DaemonHostConfig config) {
    if (auto r = check_running(); !r) return std::unexpected(r.error());
    auto factory = factory_for(kind);
    if (!factory) return std::unexpected(factory.error());
    return spawn(kind, (**factory)(), keypair, config);
}

Result<DaemonHandle, DaemonRuntimeError> DaemonRuntime::spawn_from_snapshot(const std::string& kind,
                                                                            std::unique_ptr<ZereDaemon> daemon,
                                                                            zere::EntityKeypair keypair,
                                                                            const StateSnapshot& snapshot,
                                                                            DaemonHostConfig config) {
    if (auto r = check_running(); !r) return std::unexpected(r.error());
    if (snapshot.entity_id != keypair.entity_id())
        return std::unexpected(
            DaemonRuntimeError::snapshot_identity_mismatch(origin_hash_of(snapshot.entity_id), keypair.origin_hash()));
    const uint64_t origin = keypair.origin_hash();
    const EntityId id = keypair.entity_id();
    auto handle = claim_and_register(
        kind, origin, id, [&]() { return DaemonHost::from_snapshot(std::move(daemon), keypair, snapshot, config); });
    if (handle) rebind_channels(origin);
    return handle;
}

Result<DaemonHandle, DaemonRuntimeError> DaemonRuntime::spawn_from_fork(const std::string& kind,
                                                                        std::unique_ptr<ZereDaemon> daemon,
                                                                        zere::EntityKeypair keypair,
                                                                        const ForkPoint& fork,
                                                                        DaemonHostConfig config) {
    if (auto r = check_running(); !r) return std::unexpected(r.error());
    const uint64_t origin = keypair.origin_hash();
    const EntityId id = keypair.entity_id();
    return claim_and_register(kind, origin, id,
                              [&]() { return DaemonHost::from_fork(std::move(daemon), keypair, fork, config); });
}

Result<std::optional<StateSnapshot>, DaemonRuntimeError> DaemonRuntime::snapshot(uint64_t origin) {
    if (auto r = check_running(); !r) return std::unexpected(r.error());
    auto s = registry_->snapshot(origin);
    if (!s) return std::unexpected(DaemonRuntimeError::from(std::move(s.error())));
    return std::move(*s);
}

Result<std::vector<CausalEvent>, DaemonRuntimeError> DaemonRuntime::deliver(uint64_t origin, const CausalEvent& event) {
    if (auto r = check_running(); !r) return std::unexpected(r.error());
    if (auto link = migration_link()) return link->deliver(origin, event);
    auto out = registry_->deliver(origin, event);
    if (!out) return std::unexpected(DaemonRuntimeError::from(std::move(out.error())));
    observers_->notify(origin, event);
    return std::move(*out);
}

Result<MigrationHandle, DaemonRuntimeError> DaemonRuntime::start_migration(uint64_t origin, uint64_t source_node,
                                                                           uint64_t target_node) {
    return start_migration_with(origin, source_node, target_node, MigrationOpts{});
}

Result<MigrationHandle, DaemonRuntimeError> DaemonRuntime::start_migration_with(uint64_t origin, uint64_t source_node,
                                                                                uint64_t target_node,
                                                                                const MigrationOpts& opts) {
    if (auto r = check_running(); !r) return std::unexpected(r.error());
    auto link = migration_link();
    if (!link)
        return std::unexpected(
            DaemonRuntimeError::from(MigrationError::state_failed("no migration layer attached to this runtime")));
    // An outcome left over from an earlier attempt must not end this one.
    (void)take_migration_failure(origin);
    (void)take_migration_success(origin);
    // Orchestrated on the target itself: the snapshot comes from the source, and from nobody else.
    if (target_node == options_.local_node && source_node != target_node)
        (void)expectations_->name_expected_node(origin, source_node);
    if (auto r = link->start(origin, source_node, target_node, opts.transport_identity, false); !r)
        return std::unexpected(DaemonRuntimeError::from(std::move(r.error())));
    return MigrationHandle(origin, source_node, target_node, opts, shared_from_this());
}

std::optional<MigrationPhase> DaemonRuntime::migration_phase(uint64_t origin) const {
    auto link = migration_link();
    if (!link) return std::nullopt;
    return link->phase_of(origin);
}

void DaemonRuntime::record_migration_failure(uint64_t origin, MigrationFailureReason reason) {
    if (state() == DaemonRuntimeState::ShuttingDown) return;
    std::lock_guard lock(failures_mu_);
    migration_failures_.insert_or_assign(origin, std::move(reason));
}

std::optional<MigrationFailureReason> DaemonRuntime::take_migration_failure(uint64_t origin) {
    std::lock_guard lock(failures_mu_);
    auto it = migration_failures_.find(origin);
    if (it == migration_failures_.end()) return std::nullopt;
    auto reason = std::move(it->second);
    migration_failures_.erase(it);
    return reason;
}

void DaemonRuntime::record_migration_success(uint64_t origin) {
    if (state() == DaemonRuntimeState::ShuttingDown) return;
    std::lock_guard lock(failures_mu_);
    migration_successes_.insert(origin);
}

bool DaemonRuntime::take_migration_success(uint64_t origin) {
    std::lock_guard lock(failures_mu_);
    return migration_successes_.erase(origin) > 0;
}

std::vector<LedgerEntry> DaemonRuntime::ledger_of(uint64_t origin) {
    auto entries = registry_->with_host(origin, [](DaemonHost& h) { return h.ledger_entries(); });
    if (!entries) return {};
    return std::move(*entries);
}

void DaemonRuntime::rebind_channels(uint64_t origin) {
    std::shared_ptr<ChannelBinder> binder;
    {
        std::lock_guard lock(hooks_mu_);
        binder = binder_;
    }
    if (!binder) return;
    for (const auto& e : ledger_of(origin)) {
        if (auto r = binder->subscribe(origin, e); !r)
            std::fprintf(stderr, "%s\n",
                         fmt::format("channel re-bind replay failed: daemon={:#x} channel={} publisher={:#x} error={}",
                                     origin, e.channel.str(), e.publisher, r.error())
                             .c_str());
    }
}

Result<void, DaemonRuntimeError> DaemonRuntime::stop(uint64_t origin) {
    if (state() == DaemonRuntimeState::Registering) return std::unexpected(DaemonRuntimeError::not_ready());
    std::shared_ptr<ChannelBinder> binder;
    {
        std::lock_guard lock(hooks_mu_);
        binder = binder_;
    }
    std::vector<LedgerEntry> entries;
    if (binder) entries = ledger_of(origin);
    if (auto r = registry_->unregister(origin); !r) {
        if (state() == DaemonRuntimeState::ShuttingDown) return {};
        return std::unexpected(DaemonRuntimeError::from(std::move(r.error())));
    }
    expectations_->take(origin);
    if (binder && !entries.empty()) {
        auto teardown = [binder, origin, entries = std::move(entries)] {
            for (const auto& e : entries)
                if (auto r = binder->unsubscribe(origin, e); !r)
                    std::fprintf(stderr, "%s\n",
                                 fmt::format("channel re-bind teardown failed: channel={} publisher={:#x} error={}",
                                             e.channel.str(), e.publisher, r.error())
                                     .c_str());
        };
        if (options_.spawn_task)
            options_.spawn_task(std::move(teardown));
        else
            teardown();
    }
    return {};
}

Result<void, DaemonRuntimeError> DaemonRuntime::insert_expectation(const std::string& kind, uint64_t origin,
                                                                   MigrationExpectation e) {
    if (state() == DaemonRuntimeState::ShuttingDown) return std::unexpected(DaemonRuntimeError::shut_down());
    auto factory = factory_for(kind);
    if (!factory) return std::unexpected(factory.error());
    e.factory = *factory;
    e.kind = kind;
    if (!expectations_->insert_if_absent(origin, std::move(e)))
        return std::unexpected(DaemonRuntimeError::from(origin_taken(origin)));
    if (state() == DaemonRuntimeState::ShuttingDown) {
        expectations_->take(origin);
        return std::unexpected(DaemonRuntimeError::shut_down());
    }
    return {};
}

Result<void, DaemonRuntimeError> DaemonRuntime::expect_migration(const std::string& kind, uint64_t origin,
                                                                 DaemonHostConfig config,
                                                                 std::optional<uint64_t> expected_node) {
    MigrationExpectation e;
    e.config = config;
    e.expected_node = expected_node;
    return insert_expectation(kind, origin, std::move(e));
}

Result<void, DaemonRuntimeError> DaemonRuntime::register_migration_target_identity(
    const std::string& kind, zere::EntityKeypair keypair, DaemonHostConfig config,
    std::optional<uint64_t> expected_node) {
    const uint64_t origin = keypair.origin_hash();
    MigrationExpectation e;
    e.config = config;
    e.expected_node = expected_node;
    e.keypair = std::move(keypair);
    return insert_expectation(kind, origin, std::move(e));
}

}  // namespace qel::compute
