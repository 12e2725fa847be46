#include "zere/capability/gc_loop.hpp"

#include <functional>

namespace qel::zere::capability {

size_t capability_gc_pass(node::GenerationWatch& watch, OrgCapabilityExpiry& index, uint64_t now_unix_secs) {
    return node::expire_and_publish(watch, index, now_unix_secs);
}

rt::Task<void> capability_gc_loop(node::NodeShutdown shutdown, std::shared_ptr<rt::NodeClock> clock,
                                  node::Duration period, std::shared_ptr<node::GenerationWatch> watch,
                                  std::shared_ptr<OrgCapabilityExpiry> index) {
    // Named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
    std::function<rt::Task<void>()> pass = [clock, watch, index]() -> rt::Task<void> {
        (void)capability_gc_pass(*watch, *index, clock->wall_ns() / 1'000'000'000ULL);
        co_return;
    };
    co_await node::run_periodic(std::move(shutdown), clock, period, std::move(pass));
}

bool install_capability_gc(node::StartRegistry& registry, node::Duration period,
                           std::shared_ptr<node::GenerationWatch> watch, std::shared_ptr<OrgCapabilityExpiry> index) {
    return registry.install(node::StartSlot::CapabilityGc, [period, watch, index](const node::StartContext& ctx) {
        std::vector<rt::Task<void>> tasks;
        tasks.push_back(capability_gc_loop(ctx.shutdown, ctx.clock, period, watch, index));
        return tasks;
    });
}

}  // namespace qel::zere::capability
