#pragma once
// Admission of sync responses against a channel's bandwidth budget (SyncBudget, a token bucket in
// bytes), by budget class:
//   0  admitted while the cost fits the tokens; a cost above the whole capacity is admitted once
//      from a full bucket (which it empties), else it could never be served;
//   1  background traffic: admitted while the tokens left stay at or above (1 - background_fraction)
//      x capacity; beyond that one overdraft of at most 10 % of the capacity per cool-down (60 s);
//   2  borrowed: at most 50 % of the capacity per response, counted in `borrowed`.
// A response whose send failed gives its cost back (`refund`).

#include <cstdint>
#include <memory>
#include <mutex>

#include "redex/replication_slot.hpp"

namespace qel::redex::replication {

// Pure steps over one bucket; the caller holds whatever lock guards it.
bool budget_admit(SyncBudget& b, uint64_t cost, uint8_t budget_class, double background_fraction, uint64_t now_ns);
void budget_refund(SyncBudget& b, uint64_t cost);

// The shared bucket of a runtime behind its own lock (never held across a wait).
class BudgetGate {
public:
    BudgetGate(std::shared_ptr<SyncBudget> budget, double background_fraction)
        : budget_(std::move(budget)), background_fraction_(background_fraction) {}
    bool admit(uint64_t cost, uint8_t budget_class, uint64_t now_ns);
    void refund(uint64_t cost);
    SyncBudget snapshot() const;

private:
    mutable std::mutex lock_;
    std::shared_ptr<SyncBudget> budget_;
    double background_fraction_;
};

}  // namespace qel::redex::replication
