#pragma once
// The provider states the payment targets' seeds are written from: one quote taken, then the same
// quote served and its payment consumed, so that a log of the two holds a snapshot and a step.

#include <utility>

#include "payments/engine/state.hpp"

namespace qel::fuzz {

inline std::pair<payments::engine::EngineState, payments::engine::EngineState> quoted_then_served() {
    payments::engine::EngineState quoted;
    quoted.quotes["q"].capability = "7/echo";
    quoted.quotes["q"].expires_at_ns = 5;
    payments::engine::EngineState served = quoted;
    served.quotes["q"].served = true;
    served.consumed["h"] = "q";
    return {std::move(quoted), std::move(served)};
}

}  // namespace qel::fuzz
