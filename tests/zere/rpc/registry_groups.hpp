#pragma once
// The groups the fake "aggregator.registry" daemons of the aggregator-client tests spawn: one shape
// for every test, so that the C test and the C++ test read the same summaries.

#include <cstdint>
#include <string>

#include "zere/aggregator/registry_client.hpp"

namespace qel::zere::aggregator::test {

// A group named `name` with `replicas` replicas: even ones healthy and placed on node 1000 + i, odd
// ones unhealthy with the diagnostic "lagging".
inline RegistryGroupSummary make_group(const std::string& name, uint8_t replicas) {
    RegistryGroupSummary g;
    g.name = name;
    g.group_seed_fingerprint = {1, 2, 3, 4, 5, 6, 7, 8};
    g.source_subnet = 0x0A020000;
    g.fold_kinds = {1, 3};
    for (uint8_t i = 0; i < replicas; ++i) {
        RegistryReplicaSummary r;
        r.generation = i + 1;
        r.healthy = i % 2 == 0;
        if (i % 2 == 1) r.diagnostic = "lagging";
        if (i % 2 == 0) r.placement_node_id = 1000 + i;
        g.replicas.push_back(r);
    }
    return g;
}

}  // namespace qel::zere::aggregator::test
