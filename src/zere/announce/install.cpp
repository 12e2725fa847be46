#include "zere/announce/install.hpp"

#include "zere/announce/delivery.hpp"
#include "zere/announce/loops.hpp"
#include "zere/announce/refresh.hpp"
#include "zere/connect/connect.hpp"
#include "zere/node/node.hpp"

namespace qel::zere::announce {

namespace {

// The greeting of a new peer: the stored announcement if it can still be sent as it is.
rt::Task<void> greet_peer(std::shared_ptr<AnnounceComponent> c, uint64_t peer) {
    auto refreshed = co_await refresh_local_announcement(c, c->clock->wall_secs());
    if (!refreshed) co_return;
    auto shared = std::make_shared<const RefreshedAnnouncement>(std::move(*refreshed));
    co_await send_announcement_to_peer(c->send, shared, peer);
}

}  // namespace

std::shared_ptr<AnnounceComponent> build_announce_component(const node::ZereNode& node) {
    auto c = std::make_shared<AnnounceComponent>();
    const auto& config = node.config();
    c->node_id = node.node_id();
    c->identity = node.identity_handle();
    c->settings.min_announce_interval = config.nat_reclassify_spacing;
    c->settings.ttl_base_interval = config.nat_reclassify_interval;
    c->settings.settle_delay = config.reannounce_spacing;
    c->settings.nat_interval = config.nat_reclassify_interval;
    // The reliable streams of this build always exchange selective acknowledgement ranges.
    c->settings.ack_ranges = true;
    c->runtime = node.runtime();
    c->clock = node.clock();
    c->shutdown = node.lifecycle()->shutdown();
    c->self_handle = node.lifecycle()->self_handle;
    c->version = node.capabilities()->announcement_version;
    const auto& traversal = *node.traversal();
    c->nat_class = traversal.nat_class;
    c->reflex_addr = traversal.reflex_addr;
    c->traversal_lock = traversal.reflex_lock;
    c->installed_authority = node.org()->state().installed_authority;
    c->owner_cert_flag = node.capabilities()->reannounce_flag;
    c->authority_epoch = node.capabilities()->announce_generation;
    c->index = node.folds()->capability_index;
    c->send = node::SubprotocolSendContext::from_node(node);
    c->trigger_pingwave = [burst = connect::BurstTrigger::from_node(node)](uint8_t extra) {
        connect::trigger_pingwave_burst(burst, extra);
    };
    return c;
}

void install_announce_layer(const node::ZereNode& node, const std::shared_ptr<AnnounceComponent>& c) {
    node.capabilities()->announcement_push->install([c](uint64_t peer) { return greet_peer(c, peer); });
    auto& registry = *node.lifecycle()->start_registry;
    registry.install(node::StartSlot::Reannounce, [c](const node::StartContext&) {
        std::vector<rt::Task<void>> tasks;
        tasks.push_back(reannounce_loop(c, c->served->subscribe()));
        return tasks;
    });
    registry.install(node::StartSlot::NatClassification,
                     [c, traversal = std::weak_ptr<traversal::TraversalLayer>(node.traversal()->layer)](
                         const node::StartContext&) {
                         std::vector<rt::Task<void>> tasks;
                         tasks.push_back(nat_classification_loop(c, traversal));
                         return tasks;
                     });
}

}  // namespace qel::zere::announce
