#pragma once
// SubnetId: a point in the fixed four-level subnet hierarchy, packed in 32 bits with level 0 in the top
// byte (levels (l0, l1, l2, l3) are l0·2^24 + l1·2^16 + l2·2^8 + l3). A level of 0 means "not set"; the
// id 0 is the root, the global subnet, which contains every id.
//
// The value is the same 32-bit word the node's configuration and tables keep (node::SubnetId); this
// type adds the hierarchy's operations over it.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.hpp"
#include "zere/subnet/errors.hpp"

namespace qel::zere::subnet {

class SubnetId {
public:
    static constexpr size_t kLevels = 4;

    constexpr SubnetId() noexcept = default;
    constexpr explicit SubnetId(uint32_t value) noexcept : value_(value) {}

    static constexpr SubnetId global() noexcept { return SubnetId(); }
    static constexpr SubnetId of_levels(uint8_t l0, uint8_t l1 = 0, uint8_t l2 = 0, uint8_t l3 = 0) noexcept {
        return SubnetId((uint32_t{l0} << 24) | (uint32_t{l1} << 16) | (uint32_t{l2} << 8) | uint32_t{l3});
    }
    // A configured path: level i of the list becomes level i of the id, missing levels are 0 (a level
    // of 0 inside the list is accepted as given). More than four levels: path_too_deep.
    static Result<SubnetId, SubnetError> from_path(std::span<const uint8_t> levels);

    constexpr uint32_t value() const noexcept { return value_; }
    constexpr bool is_global() const noexcept { return value_ == 0; }
    constexpr uint8_t level(size_t i) const noexcept {
        return i < kLevels ? static_cast<uint8_t>(value_ >> (24 - 8 * i)) : 0;
    }

    // The mask of the id's deepest set level: level 3 set -> 0xFFFFFFFF, else level 2 -> 0xFFFFFF00,
    // else level 1 -> 0xFFFF0000, otherwise (level 0 only, or the root) 0xFF000000.
    constexpr uint32_t mask() const noexcept {
        if (value_ & 0x000000FFu) return 0xFFFFFFFFu;
        if (value_ & 0x0000FF00u) return 0xFFFFFF00u;
        if (value_ & 0x00FF0000u) return 0xFFFF0000u;
        return 0xFF000000u;
    }

    // Whether `other` lies in this id's subtree (the id itself included). The root contains every id;
    // any other id never contains the root.
    constexpr bool contains(SubnetId other) const noexcept {
        return value_ == 0 || ((value_ ^ other.value_) & mask()) == 0;
    }

    // "global" for the root; otherwise the levels in decimal from level 0 down to the deepest set one,
    // joined by "." (levels in between print even when 0): 10, 10.1, 10.0.3.
    std::string to_string() const;

    friend constexpr auto operator<=>(SubnetId, SubnetId) noexcept = default;

private:
    uint32_t value_ = 0;
};

}  // namespace qel::zere::subnet
