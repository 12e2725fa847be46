#pragma once
// Per-node state that the application layer provisions at run time: the counted leases that bound
// organisation clients hold on the consumer grant audiences, and the subnet gateway state (the
// declared boundary inventory and the installed gateway credential sets). Each cell is replaced whole.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "zere/authority/org_cert.hpp"

namespace qel::zere::org {

// One consumer grant audience on lease: how many bound clients hold it, and whether the leases
// installed it themselves (then the last release removes it from the consumer registry).
struct AudienceLeaseEntry {
    uint64_t count = 0;
    bool installed = false;
};
struct AudienceLeaseTable {
    std::mutex mu;
    std::map<authority::Id32, AudienceLeaseEntry> entries;
};

// The protected boundaries a gateway node declares: sorted subnet ids, no repeats.
struct BoundaryDeclaration {
    authority::Id32 authority{};
    uint32_t topology_epoch = 0;
    std::vector<uint32_t> boundaries;
};

// One gateway context: the verified credential sets of one (authority, topology epoch).
struct GatewayCredentialContext {
    authority::Id32 authority{};
    uint32_t topology_epoch = 0;
    std::vector<std::pair<uint32_t, uint8_t>> subnet_rights;  // sorted by subnet; rights bits ORed
};
struct InstalledGatewayCredentials {
    std::vector<GatewayCredentialContext> contexts;
    std::vector<authority::Id32> set_digests;  // in the order given
    uint64_t expires_at_secs = 0;              // the earliest not_after of the sets
};

struct GatewayProvisioning {
    std::mutex publish;  // serialises the replacements and the admission state derived from them
    std::atomic<std::shared_ptr<const BoundaryDeclaration>> declaration;
    std::atomic<std::shared_ptr<const InstalledGatewayCredentials>> credentials;
};

}  // namespace qel::zere::org
