#pragma once
// Subnet assignment: a policy's rules turn capability tags into subnet levels. The rule and policy
// records are the node's configuration types (zere/node/subnet_policy.hpp); this file builds them
// with their checks and runs the assignment over tag texts.
//
// The rule walk. Levels start at 0. Each rule in policy order (a rule with no values is skipped)
// considers the tags that begin with its prefix (byte comparison) and whose remainder after the prefix
// is one of its values with a non-zero level value; of those, the tag whose whole text is smallest
// byte-wise wins (so the tags' order never matters), and the rule's level takes that tag's value. A
// later rule of the same level overwrites where it matches and leaves the level alone where it does
// not. No policy or no tags give the root, 0.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "zere/capability/tags.hpp"
#include "zere/node/subnet_policy.hpp"
#include "zere/subnet/id.hpp"

namespace qel::zere::subnet {

using zere::SubnetPolicy;
using zere::SubnetRule;

// Why a rule could not be made or added.
struct RuleError {
    enum class Kind : uint8_t {
        ReservedLevelValue,  // a value of 0 in the rule's table
        InvalidLevel,        // a rule level above 3
    };
    Kind kind = Kind::InvalidLevel;
    std::string value_name;  // ReservedLevelValue: the remainder mapped to 0
    uint8_t level = 0;       // InvalidLevel: the level refused

    std::string to_string() const;
    friend bool operator==(const RuleError&, const RuleError&) = default;
};

// A rule over `values` (tag remainder -> level value); refuses a value of 0, which is reserved for
// "not set". The level is judged when the rule is added to a policy.
Result<SubnetRule, RuleError> try_map_rule(std::string tag_prefix, std::vector<std::pair<std::string, uint8_t>> values,
                                           uint8_t level);
// The same for validated input; a 0 value aborts the process.
SubnetRule map_rule(std::string tag_prefix, std::vector<std::pair<std::string, uint8_t>> values, uint8_t level);

// The policy with `rule` appended; a level above 3 is refused (the policy and the rule are dropped).
Result<SubnetPolicy, RuleError> try_add_rule(SubnetPolicy policy, SubnetRule rule);
// The same for validated input; a level above 3 aborts the process.
SubnetPolicy add_rule(SubnetPolicy policy, SubnetRule rule);

// The subnet the policy assigns to a node announcing these tag texts.
SubnetId assign(const SubnetPolicy& policy, std::span<const std::string> tags);
// The same over a received announcement's parsed tags, each first rendered to its text form.
SubnetId assign_announced(const SubnetPolicy& policy, const capability::TagSet& tags);

}  // namespace qel::zere::subnet
