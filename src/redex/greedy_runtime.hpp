#pragma once
// The part of the greedy placement runtime that a RedEX manager carries for data gravity: the gravity
// slot (the installed heat state, behind a reader-writer lock) and the gravity task slot (the handle of
// the running gravity task, behind its own mutex). The placement layer adds its own fields when it
// comes; it adds heat to the state's table under the table's mutex.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "runtime/runtime.hpp"

namespace qel::redex {

struct GravityState;

// The figure a heat state is created with, kept for the placement layer's use.
inline constexpr uint64_t kGravityFigure = 8192;

struct GreedyRuntime {
    // The gravity slot: written when gravity is enabled or disabled, read by the gravity task.
    mutable std::shared_mutex gravity_lock;
    std::shared_ptr<GravityState> gravity;

    // The gravity task slot: replaced (the old task cancelled) when gravity is enabled again.
    std::mutex task_lock;
    std::optional<rt::JoinHandle<void>> gravity_task;

    std::shared_ptr<GravityState> gravity_state() const {
        std::shared_lock lock(gravity_lock);
        return gravity;
    }
};

}  // namespace qel::redex
