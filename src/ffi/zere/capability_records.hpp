#pragma once
// The JSON records of the capability exports, read by the record reader:
// - CapabilitySetJson: what a node announces (hardware, software, models, tools, free tags, limits),
//   turned into a CapabilitySet by the set's own encoders in that order;
// - CapabilityRequirementJson: a capability filter plus four preference weights (32-bit floats
//   brought into 0..1, NaN 0);
// - ScopeFilterJson: which part of the mesh is eligible, by `kind` ("any", "global_only" /
//   "globalOnly", "same_subnet" / "sameSubnet", "tenant", "tenants", "region", "regions"; exact case).

#include <string>

#include "base/json_record.hpp"
#include "base/result.hpp"
#include "zere/capability/scope.hpp"
#include "zere/capability/sets.hpp"
#include "zere/folds/capability_queries.hpp"

namespace qel::ffi {

extern const json_record::RecordSpec kCapabilitySetSpec;
extern const json_record::RecordSpec kCapabilityRequirementSpec;
extern const json_record::RecordSpec kScopeFilterSpec;

// The set of a record read by kCapabilitySetSpec; fails with the first modality name it does not know
// (the empty name included). Unknown GPU vendors, short name/version pairs, a bare tenant or region
// scope prefix and free tags the grammar refuses are dropped without failing.
Result<qel::zere::capability::CapabilitySet, std::string> capability_set_into(const json_record::Record& rec);

// The requirement of a record read by kCapabilityRequirementSpec; fails with the filter's first
// unknown modality name.
Result<qel::zere::capability::CapabilityRequirement, std::string> capability_requirement_into(
    const json_record::Record& rec);

// The scope of a record read by kScopeFilterSpec; nullopt for an unknown kind, or a tenant or region
// kind without a usable (non-empty) text. Empty entries of "tenants" and "regions" are dropped.
std::optional<qel::zere::capability::ScopeFilter> scope_filter_into(const json_record::Record& rec);

}  // namespace qel::ffi
