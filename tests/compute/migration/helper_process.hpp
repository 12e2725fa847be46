#pragma once
// The migration source (tests/helpers/migration_source): a mesh node in a process of its own, for
// tests that kill a node with SIGKILL. Besides the shared commands it binds an initiator's entity
// ("BIND <id> <seed>" -> "BOUND").

#include <array>
#include <memory>
#include <string>

#include "compute/migration/mesh_fixture.hpp"
#include "support/node_process.hpp"
#include "zere/identity/entity_keypair.hpp"

namespace qel::compute::migration::test {

class SourceProcess : public ::qel::test::NodeProcess {
public:
    explicit SourceProcess(uint8_t seed) : NodeProcess(QEL_MIGRATION_SOURCE, {std::to_string(seed)}), seed_(seed) {}

    // `initiator` connects to the source, and both bind the other's entity.
    ::testing::AssertionResult pair_with(rt::Runtime& runtime, MeshNode& initiator, uint8_t initiator_seed) {
        return pair_with(runtime, initiator.node, initiator_seed);
    }
    ::testing::AssertionResult pair_with(rt::Runtime& runtime, const std::shared_ptr<zere::node::ZereNode>& initiator,
                                         uint8_t initiator_seed) {
        auto paired = NodeProcess::pair_with(runtime, *initiator, "source");
        if (!paired) return paired;
        if (ask("BIND " + std::to_string(initiator->node_id()) + " " + std::to_string(initiator_seed)) != "BOUND")
            return ::testing::AssertionFailure() << "source did not bind";
        std::array<uint8_t, 32> s{};
        s.fill(seed_);
        zere::peers::bind_peer_entity(*initiator->peers(), node_id(), zere::EntityKeypair::from_seed(s).entity_id());
        return ::testing::AssertionSuccess();
    }

private:
    uint8_t seed_ = 0;
};

}  // namespace qel::compute::migration::test
