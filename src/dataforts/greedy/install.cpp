#include "dataforts/greedy/install.hpp"

#include "dataforts/greedy/node_heat_sink.hpp"
#include "redex/manager.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/node/node.hpp"
#include "zere/receive/dispatch_slots.hpp"

namespace qel::dataforts::greedy {

namespace {

class GreedyInstall final : public redex::GreedyInstallation {
public:
    GreedyInstall(std::shared_ptr<zere::node::ZereNode> node, std::shared_ptr<GreedyRuntime> runtime)
        : node_(std::move(node)), runtime_(std::move(runtime)) {}

    ~GreedyInstall() override {
        auto gravity = runtime_->gravity();
        std::optional<rt::JoinHandle<void>> task;
        {
            std::lock_guard g(gravity->task_lock);
            task = std::exchange(gravity->gravity_task, std::nullopt);
        }
        if (task) task->abort();
        // Empties the slot only while it still holds this runtime's observer.
        auto& slot = *node_->dispatch()->greedy_observer;
        if (slot.get().get() == runtime_.get()) slot.install(nullptr);
    }

    std::shared_ptr<redex::GreedyRuntime> gravity_runtime() const override { return runtime_->gravity(); }
    uint64_t cached_channel_count() const override { return runtime_->cached_channel_count(); }
    std::string prometheus_text() const override { return runtime_->metrics().prometheus_text(); }
    const std::shared_ptr<GreedyRuntime>& runtime() const noexcept { return runtime_; }

private:
    std::shared_ptr<zere::node::ZereNode> node_;
    std::shared_ptr<GreedyRuntime> runtime_;
};

// The node's own capability set as predicates see it.
std::function<std::shared_ptr<const CapabilityRecord>()> local_record_of(const zere::node::ZereNode& node) {
    std::shared_ptr<zere::announce::AnnounceComponent> announce = node.announce();
    return [announce]() -> std::shared_ptr<const CapabilityRecord> {
        const auto set = zere::announce::base_capabilities(*announce);
        auto record = std::make_shared<CapabilityRecord>();
        record->tags.assign(set.tags.begin(), set.tags.end());
        for (const auto& [k, v] : set.metadata) record->metadata.emplace(k, v);
        return record;
    };
}

}  // namespace

Result<void, GreedyConfigError> enable_greedy_dataforts(const std::shared_ptr<redex::Redex>& redex,
                                                        std::shared_ptr<zere::node::ZereNode> node, GreedyConfig config,
                                                        WorkloadClasses classes) {
    if (auto err = validate(config)) return std::unexpected(*err);
    redex->install_greedy_if_absent([&]() -> std::shared_ptr<redex::GreedyInstallation> {
        GreedyRuntimeDeps deps;
        deps.runtime = node->runtime();
        deps.clock = node->clock();
        deps.redex = redex;
        deps.chains = zere::islands::chain_tag_sink_for(*node);
        deps.local_record = local_record_of(*node);
        auto runtime = GreedyRuntime::create(std::move(config), std::move(classes), std::move(deps));
        // Gravity's blob registry comes and goes with the heat table.
        std::weak_ptr<GreedyRuntime> weak = runtime;
        runtime->gravity()->on_gravity_change = [weak](const std::shared_ptr<redex::GravityState>& state) {
            auto r = weak.lock();
            if (!r) return;
            if (state)
                r->set_blob_registry(std::make_shared<GravityBlobRegistry>(), state->figure);
            else
                r->set_blob_registry(nullptr);
        };
        node->dispatch()->greedy_observer->install(runtime);
        return std::make_shared<GreedyInstall>(std::move(node), std::move(runtime));
    });
    return {};
}

void disable_greedy_dataforts(redex::Redex& redex) {
    auto taken = redex.take_greedy();
    taken.reset();  // outside the slot's lock
}

std::shared_ptr<GreedyRuntime> installed_greedy_runtime(const redex::Redex& redex) {
    auto installed = std::dynamic_pointer_cast<GreedyInstall>(redex.greedy_installation());
    return installed ? installed->runtime() : nullptr;
}

Result<void, redex::GravityConfigError> enable_gravity_for_greedy(redex::Redex& redex, const zere::node::ZereNode& node,
                                                                  redex::GravityConfig config,
                                                                  uint64_t tick_interval_ms) {
    return redex.enable_gravity_for_greedy(node_heat_sink(node), config, tick_interval_ms);
}

}  // namespace qel::dataforts::greedy
