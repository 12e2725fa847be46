#pragma once
// Mesh nodes with a migration handler and transport each, connected pairwise: on 127.0.0.1 and the
// system clock, or on the simulated network and its manual clock (`MeshCluster::simulated()`).

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "compute/migration/fixture.hpp"
#include "compute/migration/transport.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/peers/entity_binding.hpp"
#include "zere/receive/dispatch_slots.hpp"
#include "zere/support/sim_mesh.hpp"

namespace qel::compute::migration::test {

struct MeshNode {
    std::shared_ptr<zere::node::ZereNode> node;
    Node core;  // registry, expectations, handler
    std::shared_ptr<MigrationTransport> transport;
    uint64_t id() const { return node->node_id(); }
};

class MeshCluster {
public:
    explicit MeshCluster(size_t workers = 4) : rt_(zere::node::test::make_runtime(workers)) {}
    // Nodes on the simulated network: every period and time-out runs on `sim()->clock`.
    static std::unique_ptr<MeshCluster> simulated(size_t workers = 4) {
        auto c = std::make_unique<MeshCluster>(workers);
        c->sim_ = std::make_unique<zere::test::SimMesh>(c->rt_->handle());
        return c;
    }
    ~MeshCluster() {
        for (auto& n : nodes_) {
            if (n->transport) n->transport->stop();
            n->node->dispatch()->migration_handler_slot->store(nullptr);
            (void)rt::block_on(rt_->handle(), zere::node::shutdown(*n->node));
        }
    }

    // A node with the given session settings (heartbeat, failure time-out).
    MeshNode& add(uint8_t seed, OrchestratorPolicy policy = OrchestratorPolicy::any(),
                  zere::node::Duration heartbeat = zere::node::Duration::from_secs(3600),
                  zere::node::Duration session_timeout = zere::node::Duration::from_secs(36000),
                  const std::function<void(MigrationHooks&)>& hooks = {}) {
        std::array<uint8_t, 32> s{};
        s.fill(seed);
        std::shared_ptr<rt::NodeClock> clock = rt::system_node_clock();
        zere::node::BuildHooks build;
        if (sim_) {
            clock = sim_->clock;
            build = sim_->hooks();
        }
        auto made = zere::node::test::make_steady_node(
            zere::EntityKeypair::from_seed(s), rt_->handle(), clock,
            [&](zere::node::ZereNodeConfig& c) {
            c.heartbeat_interval = heartbeat;
            c.session_timeout = session_timeout;
            if (sim_) c.bind_addr = sim_->next_addr();
            },
            std::move(build));
        EXPECT_TRUE(made);
        auto n = std::make_unique<MeshNode>();
        n->node = made;
        n->core.id = made->node_id();
        MigrationHandler::Parts parts;
        parts.local_node = n->core.id;
        parts.registry = n->core.registry;
        parts.clock = made->clock();
        parts.policy = std::move(policy);
        parts.hooks = node_migration_hooks(made);
        if (hooks) hooks(parts.hooks);
        parts.expectations = n->core.expectations;
        n->core.handler = std::make_shared<MigrationHandler>(std::move(parts));
        n->transport = MigrationTransport::start(made, n->core.handler);
        made->dispatch()->migration_handler_slot->store(n->transport->one_shot_handler());
        nodes_.push_back(std::move(n));
        return *nodes_.back();
    }

    // `initiator` opens the session (so it knows the acceptor's static key). Each binds the other's
    // entity, as a signed announcement would (the migration stream, like every channel stream, names
    // its sender by the bound entity).
    void connect(MeshNode& initiator, MeshNode& acceptor) {
        ASSERT_TRUE(zere::node::test::pair_nodes(*rt_, *acceptor.node, *initiator.node));
        zere::peers::bind_peer_entity(*initiator.node->peers(), acceptor.id(), acceptor.node->identity().entity_id());
        zere::peers::bind_peer_entity(*acceptor.node->peers(), initiator.id(), initiator.node->identity().entity_id());
    }
    void start_all() {
        for (auto& n : nodes_) zere::node::start_arc(n->node);
    }
    rt::Runtime& runtime() { return *rt_; }
    zere::test::SimMesh* sim() { return sim_.get(); }

private:
    std::shared_ptr<rt::Runtime> rt_;
    std::unique_ptr<zere::test::SimMesh> sim_;
    std::vector<std::unique_ptr<MeshNode>> nodes_;
};

}  // namespace qel::compute::migration::test
