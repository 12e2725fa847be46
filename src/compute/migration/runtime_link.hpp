#pragma once
// A compute runtime's migration side on one mesh node: the handler over the runtime's registry and
// expectation table, its transport, and the runtime's deliveries routed through it.
//
// The runtime installs the transport's one-shot handler in the node's 0x0500 slot at start and stops
// the transport at shutdown. `deliver` is the runtime's delivery with migration in the way: while the
// daemon moves away its events are held for the target, after it moved the source answers "daemon
// {:#x} moved to node {:#x}", and on the target they wait behind the migrated ones until activation;
// otherwise they go to the daemon. Observers of the origin see each event accepted here. A daemon
// restored here is subscribed again to its ledger's channels (the runtime's channel binder).
//
// attach makes this the runtime's migration link: the runtime's own deliver, start_migration and
// migration_phase go through it, and a MigrationFailed for a migration orchestrated here is kept
// in the runtime's failure table for its handle's wait. The runtime holds the link; the link holds
// the runtime weakly.

#include <functional>
#include <memory>

#include "compute/migration/transport.hpp"
#include "compute/migration_handle.hpp"
#include "compute/runtime.hpp"

namespace qel::compute::migration {

class RuntimeMigration final : public MigrationLink {
public:
    // Outputs of events applied by the migration itself (replayed on the target, given back to the
    // source on an abort).
    using OutputsHook = std::function<void(uint64_t daemon_origin, std::vector<CausalEvent> outputs)>;

    static std::shared_ptr<RuntimeMigration> attach(std::shared_ptr<zere::node::ZereNode> node,
                                                    std::shared_ptr<DaemonRuntime> runtime,
                                                    OrchestratorPolicy policy = OrchestratorPolicy::local_only(),
                                                    MigrationHooks hooks = {});

    Result<std::vector<CausalEvent>, DaemonRuntimeError> deliver(uint64_t origin, const CausalEvent& event) override;
    Result<void, MigrationError> start(uint64_t origin, uint64_t source_node, uint64_t target_node,
                                       bool transport_identity, bool retry) override;
    std::optional<MigrationPhase> phase_of(uint64_t origin) const override;
    Result<void, MigrationError> abort(uint64_t origin, MigrationFailureReason reason) override;
    std::shared_ptr<rt::NodeClock> clock() const override { return clock_; }
    // The node's `call_deadline`: each phase waits on one peer's answer.
    std::chrono::nanoseconds phase_deadline() const override { return phase_deadline_; }
    std::optional<MigrationError> take_send_failure(uint64_t origin) override {
        return transport_->take_send_failure(origin);
    }
    std::shared_ptr<void> subscribe_node_failures(std::function<void(uint64_t node)> listener) override {
        return transport_->subscribe_node_failures(std::move(listener));
    }
    void watch_node(uint64_t node) override { transport_->watch_node(node); }
    void unwatch_node(uint64_t node) override { transport_->unwatch_node(node); }
    void set_outputs_hook(OutputsHook hook);

    const std::shared_ptr<MigrationHandler>& handler() const noexcept { return handler_; }
    const std::shared_ptr<MigrationTransport>& transport() const noexcept { return transport_; }

private:
    std::weak_ptr<DaemonRuntime> runtime_;
    std::shared_ptr<rt::NodeClock> clock_;
    std::chrono::nanoseconds phase_deadline_ = kDefaultPhaseDeadline;
    std::shared_ptr<MigrationHandler> handler_;
    std::shared_ptr<MigrationTransport> transport_;
};

}  // namespace qel::compute::migration
