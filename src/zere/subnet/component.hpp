#pragma once
// The subnet component: the export map built from the configuration, the node's own and attached
// subnet, the policy and authorities it was configured with, the subnet control channel's stream id,
// and the empty tables of subnet control facts, grants and refusals that the subnet layer fills.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "zere/node/config.hpp"
#include "zere/node/tables.hpp"

namespace qel::zere {
struct OrgAuthority;  // the installed organisation authority, made by the organisation layer
}
namespace qel::zere::subnet {

// The subnet layer's authenticated facts, floors and peer attachments (zere/subnet/control.hpp).
class SubnetAuth;
class SubnetFloors;
class PeerAttachmentTable;

// Export name -> export, in byte order of the names.
using ExportMap = std::map<std::string, node::SubnetExport>;

// Builds the export map in list order. Errors: "subnet:empty_export_name", "subnet:duplicate_export_name".
Result<std::shared_ptr<const ExportMap>, TextError> build_export_map(const std::vector<node::SubnetExport>& exports);

// The stream id of a subnet control channel: XXH3-64 of the name with bit 48 set.
uint64_t subnet_control_channel_id(std::string_view channel_name) noexcept;

struct SubnetComponent {
    std::shared_ptr<const ExportMap> export_map;
    node::SubnetId local_subnet = 0;
    node::SubnetId attached_subnet = 0;
    std::shared_ptr<const SubnetPolicy> subnet_policy;
    std::shared_ptr<const std::vector<node::SubnetAuthorityConfig>> subnet_authorities;
    std::optional<uint64_t> subnet_control_channel_id;

    // Phase 5: control facts, grants and refusals.
    struct ControlTables {
        node::NodeMap<uint64_t, uint64_t> first;
        node::NodeMap<uint64_t, uint32_t> by_sender;  // sender node id -> admitted subnet (the receive check)
    };
    std::shared_ptr<ControlTables> subnet_control_tables;
    // Descriptors, gateway advertisements and export policies; revocation floors and epochs; peer
    // attachments. Made by the assembly, which sees the subnet layer's types.
    std::shared_ptr<SubnetAuth> subnet_fact_tables;
    std::shared_ptr<SubnetFloors> subnet_floors;
    std::shared_ptr<PeerAttachmentTable> peer_attachments;
    std::shared_ptr<std::atomic<uint32_t>> subnet_cell;
    std::shared_ptr<std::atomic<std::shared_ptr<const OrgAuthority>>> org_authority;  // empty: nothing installed
    struct Refusals {
        node::Counter first{0};
        std::array<node::Counter, 4> by_code{};
    };
    std::shared_ptr<Refusals> subnet_refusals;
};

// The phase-4 fields from the configuration, with the export map of construction's first step.
std::shared_ptr<SubnetComponent> build_subnet(const node::ZereNodeConfig& config,
                                              std::shared_ptr<const ExportMap> export_map);
// The phase-5 tables this folder can make (the subnet layer's three are made by the assembly).
void build_subnet_tables(SubnetComponent& subnet);

}  // namespace qel::zere::subnet
