// The caps on detached send tasks: a permit per task in flight, none past the kind's cap (counted),
// the place given back when the permit goes, also after the budget itself is gone.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "zere/wire/detached_budget.hpp"

namespace qel::zere {
namespace {

TEST(DetachedBudget, CapPerKindRefusalsCountedPlacesGivenBack) {
    DetachedBudget budget;
    const auto kind = DetachedKind::ReflexReply;
    const uint32_t cap = kDetachedCaps[static_cast<size_t>(kind)];
    std::vector<DetachedBudget::Permit> held;
    for (uint32_t i = 0; i < cap; ++i) {
        auto p = budget.try_acquire(kind);
        ASSERT_TRUE(p) << i;
        held.push_back(std::move(*p));
    }
    EXPECT_EQ(budget.in_flight(kind), cap);
    EXPECT_FALSE(budget.try_acquire(kind));
    EXPECT_FALSE(budget.try_acquire(kind));
    EXPECT_EQ(budget.refused(kind), 2u);
    // Other kinds have their own places.
    EXPECT_TRUE(budget.try_acquire(DetachedKind::RelayForward));
    EXPECT_EQ(budget.refused(DetachedKind::RelayForward), 0u);

    // A moved-from permit gives nothing back; the one it moved to does, once.
    DetachedBudget::Permit moved = std::move(held.back());
    held.pop_back();
    EXPECT_EQ(budget.in_flight(kind), cap);
    { DetachedBudget::Permit gone = std::move(moved); }
    EXPECT_EQ(budget.in_flight(kind), cap - 1);
    EXPECT_TRUE(budget.try_acquire(kind));  // taken and given back at once
    EXPECT_EQ(budget.in_flight(kind), cap - 1);
    held.clear();
    EXPECT_EQ(budget.in_flight(kind), 0u);

    // A permit may outlive its budget (a task still running while the transport goes).
    std::optional<DetachedBudget::Permit> late;
    {
        DetachedBudget gone;
        late = gone.try_acquire(DetachedKind::PingwaveForward);
        ASSERT_TRUE(late);
    }
    late.reset();
}

}  // namespace
}  // namespace qel::zere
