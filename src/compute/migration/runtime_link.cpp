#include "compute/migration/runtime_link.hpp"

#include <algorithm>
#include <cstdint>

#include "zere/node/node.hpp"

namespace qel::compute::migration {

std::shared_ptr<RuntimeMigration> RuntimeMigration::attach(std::shared_ptr<zere::node::ZereNode> node,
                                                           std::shared_ptr<DaemonRuntime> runtime,
                                                           OrchestratorPolicy policy, MigrationHooks hooks) {
    auto m = std::make_shared<RuntimeMigration>();
    m->runtime_ = runtime;
    m->clock_ = node->clock();
    m->phase_deadline_ = std::chrono::nanoseconds(
        static_cast<int64_t>(std::min<uint64_t>(node->config().call_deadline.as_nanos_saturating(), INT64_MAX)));
    MigrationHandler::Parts parts;
    parts.local_node = node->node_id();
    parts.registry = runtime->registry();
    parts.clock = node->clock();
    parts.policy = std::move(policy);
    // The node's identity transport unless the caller brings its own.
    auto base = node_migration_hooks(node);
    if (!hooks.identity) hooks.identity = base.identity;
    if (!hooks.peer_static_key) hooks.peer_static_key = base.peer_static_key;
    // A daemon that left at cutover leaves its spawn claim here behind too.
    std::weak_ptr<MigrationExpectations> claims = runtime->expectations();
    hooks.on_cutover = [claims, inner = std::move(hooks.on_cutover)](uint64_t origin) {
        if (auto c = claims.lock()) {
            if (c->lookup(origin, [](const MigrationExpectation& e) { return e.local; }).value_or(false))
                c->take(origin);
        }
        if (inner) inner(origin);
    };
    // A daemon restored here subscribes again to the channels its ledger names.
    std::weak_ptr<DaemonRuntime> weak_runtime = runtime;
    hooks.on_restored = [weak_runtime, inner = std::move(hooks.on_restored)](uint64_t origin) {
        if (auto r = weak_runtime.lock()) r->rebind_channels(origin);
        if (inner) inner(origin);
    };
    // A failure reported for a migration orchestrated here is kept for its handle's wait (only while
    // the record exists, so a peer cannot fill the table with origins of its choosing).
    std::weak_ptr<RuntimeMigration> weak_self = m;
    hooks.failure_observer = [weak_runtime, weak_self, inner = std::move(hooks.failure_observer)](
                                 uint64_t origin, const MigrationFailureReason& reason) {
        auto self = weak_self.lock();
        auto r = weak_runtime.lock();
        if (self && r && self->handler_ && self->handler_->orchestrator()->phase_of(origin))
            r->record_migration_failure(origin, reason);
        if (inner) inner(origin, reason);
    };
    hooks.completion_observer = [weak_runtime, inner = std::move(hooks.completion_observer)](uint64_t origin) {
        if (auto r = weak_runtime.lock()) r->record_migration_success(origin);
        if (inner) inner(origin);
    };
    parts.hooks = std::move(hooks);
    parts.expectations = runtime->expectations();
    m->handler_ = std::make_shared<MigrationHandler>(std::move(parts));
    m->transport_ = MigrationTransport::start(std::move(node), m->handler_);
    runtime->set_migration_handler(m->transport_->one_shot_handler());
    runtime->set_migration_link(m);
    std::weak_ptr<MigrationTransport> weak = m->transport_;
    std::weak_ptr<MigrationHandler> weak_handler = m->handler_;
    runtime->on_shutdown([weak, weak_handler] {
        if (auto t = weak.lock()) t->stop();
        // Nobody waits on a migration that can no longer move.
        if (auto h = weak_handler.lock()) {
            h->source()->drop_all();
            h->target()->drop_all();
        }
    });
    return m;
}

void RuntimeMigration::set_outputs_hook(OutputsHook hook) {
    handler_->source()->set_outputs_hook(hook);
    handler_->target()->set_outputs_hook(std::move(hook));
}

Result<void, MigrationError> RuntimeMigration::start(uint64_t origin, uint64_t source_node, uint64_t target_node,
                                                     bool transport_identity, bool retry) {
    return transport_->start_migration(origin, source_node, target_node, transport_identity, retry);
}

std::optional<MigrationPhase> RuntimeMigration::phase_of(uint64_t origin) const {
    return handler_->orchestrator()->phase_of(origin);
}

Result<void, MigrationError> RuntimeMigration::abort(uint64_t origin, MigrationFailureReason reason) {
    return transport_->abort(origin, std::move(reason));
}

Result<std::vector<CausalEvent>, DaemonRuntimeError> RuntimeMigration::deliver(uint64_t origin,
                                                                               const CausalEvent& event) {
    auto runtime = runtime_.lock();
    if (!runtime) return std::unexpected(DaemonRuntimeError::shut_down());
    switch (runtime->state()) {
        case DaemonRuntimeState::Registering: return std::unexpected(DaemonRuntimeError::not_ready());
        case DaemonRuntimeState::ShuttingDown: return std::unexpected(DaemonRuntimeError::shut_down());
        case DaemonRuntimeState::Ready: break;
    }
    std::optional<DaemonError> daemon_error;
    std::shared_ptr<DeliveryTicket> ticket;
    auto out = handler_->deliver(origin, event, &daemon_error, &ticket);
    if (!out) {
        // The registry's and the daemon's own refusals keep their kind, as a plain delivery reports them.
        if (daemon_error) return std::unexpected(DaemonRuntimeError::from(std::move(*daemon_error)));
        return std::unexpected(DaemonRuntimeError::from(std::move(out.error())));
    }
    // A held event is answered once the target holds it or the daemon here applied it: a node that
    // dies with it cannot take an acknowledged event along.
    if (ticket) {
        if (auto refused = ticket->wait()) return std::unexpected(DaemonRuntimeError::from(std::move(*refused)));
    }
    runtime->observers()->notify(origin, event);
    return std::move(*out);
}

}  // namespace qel::compute::migration
