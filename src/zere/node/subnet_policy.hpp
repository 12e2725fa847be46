#pragma once
// The subnet assignment policy a node is configured with: rules that turn capability tags into subnet
// levels. A rule looks for tags that begin with its prefix and sets its level (0 to 3) to the value
// its table gives for the rest of the tag. The rules keep their configured order.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qel::zere {

struct SubnetRule {
    std::string tag_prefix;
    uint8_t level = 0;  // 0 to 3
    // Tag remainder -> level value (1 to 255; 0 is reserved), in configured order, names unique.
    std::vector<std::pair<std::string, uint8_t>> values;
    friend bool operator==(const SubnetRule&, const SubnetRule&) = default;
};

struct SubnetPolicy {
    std::vector<SubnetRule> rules;
    friend bool operator==(const SubnetPolicy&, const SubnetPolicy&) = default;
};

}  // namespace qel::zere
