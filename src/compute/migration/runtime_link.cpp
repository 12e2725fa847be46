#include "compute/migration/runtime_link.hpp"

#include "zere/node/node.hpp"

namespace qel::compute::migration {

std::shared_ptr<RuntimeMigration> RuntimeMigration::attach(std::shared_ptr<zere::node::ZereNode> node,
                                                           std::shared_ptr<DaemonRuntime> runtime,
                                                           OrchestratorPolicy policy, MigrationHooks hooks) {
    auto m = std::make_shared<RuntimeMigration>();
    m->runtime_ = runtime;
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
            if (c->lookup(origin, [](const MigrationExpectation& e) { return e.local; }).value_or(false)) c->take(origin);
        }
        if (inner) inner(origin);
    };
    // A daemon restored here subscribes again to the channels its ledger names.
    std::weak_ptr<DaemonRuntime> weak_runtime = runtime;
    hooks.on_restored = [weak_runtime, inner = std::move(hooks.on_restored)](uint64_t origin) {
        if (auto r = weak_runtime.lock()) r->rebind_channels(origin);
        if (inner) inner(origin);
    };
    parts.hooks = std::move(hooks);
    parts.expectations = runtime->expectations();
    m->handler_ = std::make_shared<MigrationHandler>(std::move(parts));
    m->transport_ = MigrationTransport::start(std::move(node), m->handler_);
    runtime->set_migration_handler(m->transport_->one_shot_handler());
    std::weak_ptr<MigrationTransport> weak = m->transport_;
    runtime->on_shutdown([weak] {
        if (auto t = weak.lock()) t->stop();
    });
    return m;
}

void RuntimeMigration::set_outputs_hook(OutputsHook hook) {
    handler_->source()->set_outputs_hook(hook);
    handler_->target()->set_outputs_hook(std::move(hook));
}

Result<std::vector<CausalEvent>, DaemonRuntimeError> RuntimeMigration::deliver(uint64_t origin, const CausalEvent& event) {
    switch (runtime_->state()) {
        case DaemonRuntimeState::Registering: return std::unexpected(DaemonRuntimeError::not_ready());
        case DaemonRuntimeState::ShuttingDown: return std::unexpected(DaemonRuntimeError::shut_down());
        case DaemonRuntimeState::Ready: break;
    }
    std::optional<DaemonError> daemon_error;
    auto out = handler_->deliver(origin, event, &daemon_error);
    if (!out) {
        // The registry's and the daemon's own refusals keep their kind, as a plain delivery reports them.
        if (daemon_error) return std::unexpected(DaemonRuntimeError::from(std::move(*daemon_error)));
        return std::unexpected(DaemonRuntimeError::from(std::move(out.error())));
    }
    runtime_->observers()->notify(origin, event);
    return std::move(*out);
}

}  // namespace qel::compute::migration
