#pragma once
// The lifecycle component as construction makes it: the task list, the shutdown flag and
// notification every started task watches, the organisation routing task's slot and state cell, and
// the started flag and in-flight accept counter. Starting the node fills it; releasing it stops what
// runs.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "zere/authority/install.hpp"

namespace qel::zere::node {

struct LifecycleComponent {
    struct TaskList {
        std::mutex lock;
        std::vector<rt::JoinHandle<void>> handles;
    };
    std::shared_ptr<TaskList> task_handles;
    std::shared_ptr<std::atomic<bool>> shutdown_flag;
    std::shared_ptr<rt::Notify> shutdown_notify;
    // The organisation routing task's handle, spawned at most once per node.
    struct TaskSlot {
        std::mutex lock;
        std::optional<rt::JoinHandle<void>> handle;
    };
    std::shared_ptr<TaskSlot> task_slot;
    // The organisation routing state; release stores a fresh 2.
    std::shared_ptr<std::atomic<std::shared_ptr<const uint64_t>>> run_state;
    // The node's weak self handle, set on the first start through its shared handle; the same cell the
    // authority installation consults before it spawns a re-announcement.
    std::shared_ptr<authority::SelfHandleCell> self_handle;
    std::shared_ptr<std::atomic<bool>> started;
    std::shared_ptr<std::atomic<uint64_t>> pending_accepts;
};

inline std::shared_ptr<LifecycleComponent> build_lifecycle(std::shared_ptr<std::atomic<bool>> shutdown_flag,
                                                           std::shared_ptr<authority::SelfHandleCell> self_handle) {
    auto l = std::make_shared<LifecycleComponent>();
    l->task_handles = std::make_shared<LifecycleComponent::TaskList>();
    l->shutdown_flag = std::move(shutdown_flag);
    l->shutdown_notify = std::make_shared<rt::Notify>();
    l->task_slot = std::make_shared<LifecycleComponent::TaskSlot>();
    l->run_state = std::make_shared<std::atomic<std::shared_ptr<const uint64_t>>>(std::make_shared<const uint64_t>(2));
    l->self_handle = std::move(self_handle);
    l->started = std::make_shared<std::atomic<bool>>(false);
    l->pending_accepts = std::make_shared<std::atomic<uint64_t>>(0);
    return l;
}

}  // namespace qel::zere::node
