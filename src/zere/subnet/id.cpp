#include "zere/subnet/id.hpp"

namespace qel::zere::subnet {

Result<SubnetId, SubnetError> SubnetId::from_path(std::span<const uint8_t> levels) {
    if (levels.size() > kLevels) return std::unexpected(SubnetError{SubnetError::Kind::PathTooDeep});
    uint32_t v = 0;
    for (size_t i = 0; i < levels.size(); ++i) v |= uint32_t{levels[i]} << (24 - 8 * i);
    return SubnetId(v);
}

std::string SubnetId::to_string() const {
    if (value_ == 0) return "global";
    size_t deepest = 0;
    for (size_t i = 0; i < kLevels; ++i)
        if (level(i) != 0) deepest = i;
    std::string out;
    for (size_t i = 0; i <= deepest; ++i) {
        if (i) out += '.';
        out += std::to_string(level(i));
    }
    return out;
}

}  // namespace qel::zere::subnet
