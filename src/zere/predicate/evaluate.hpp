#pragma once
// Evaluation helpers shared by the plain and the traced evaluator (the entry points are members of
// `Predicate`, predicate.hpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zere/predicate/predicate.hpp"

namespace qel::zere::predicate {

// The order in which an And or Or visits its clauses: positions sorted by (cost, position), so equal
// costs keep list order. Up to eight clauses the slots live in the object itself (no allocation);
// above that they are allocated, and above twenty a merge-based stable sort replaces insertion sort.
// Costs are computed afresh on every use; nothing is cached on the predicate.
class ClauseOrder {
public:
    explicit ClauseOrder(std::span<const Predicate> clauses);

    size_t size() const noexcept { return size_; }
    // Position (in list order) of the clause visited i-th.
    uint32_t operator[](size_t i) const noexcept { return data()[i].position; }

private:
    struct Slot {
        uint32_t cost;
        uint32_t position;
    };
    const Slot* data() const noexcept { return size_ <= kInline ? inline_.data() : heap_.data(); }

    static constexpr size_t kInline = 8;
    std::array<Slot, kInline> inline_;
    std::vector<Slot> heap_;
    size_t size_ = 0;
};

}  // namespace qel::zere::predicate
