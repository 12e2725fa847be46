#pragma once
// Router: every outbound datagram that is not sent inline is queued in the FairScheduler, and one
// router task takes packets out in fair order and writes them to the node's socket. When several
// packets wait, up to 64 go out in a burst, grouped by destination. An idle router sleeps until an
// enqueue or `stop` wakes it; it does not poll.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "zere/wire/scheduler.hpp"
#include "zere/wire/transport.hpp"

namespace qel::zere {

struct RouterSettings {
    // Loss injection for tests: every N-th packet taken by the router is not sent (0: off).
    uint64_t loss_divisor = 0;
};

class Router {
public:
    static constexpr uint64_t kQuantum = 16;
    static constexpr uint64_t kQueueCapacity = 1024;
    static constexpr size_t kBurst = 64;

    Router(std::shared_ptr<Transport> transport, std::shared_ptr<FairScheduler> scheduler,
           RouterSettings settings = {});

    // Starts the router task on `rt` unless it is already running (then nothing starts).
    std::optional<rt::JoinHandle<void>> start(const rt::RuntimeHandle& rt);
    // The task ends at its next turn: after the send in progress, or at once when idle (stop wakes it).
    void stop() noexcept {
        running_->store(false, std::memory_order_release);
        wake_->notify_one();
    }
    bool running() const noexcept { return running_->load(std::memory_order_acquire); }

    const std::shared_ptr<FairScheduler>& scheduler() const noexcept { return scheduler_; }
    const std::shared_ptr<Transport>& transport() const noexcept { return transport_; }
    // Packets taken by the router and counted by the loss test.
    uint64_t loss_counter() const noexcept { return packet_counter_->load(std::memory_order_relaxed); }

private:
    std::shared_ptr<Transport> transport_;
    std::shared_ptr<FairScheduler> scheduler_;
    std::shared_ptr<std::atomic<bool>> running_;
    RouterSettings settings_;
    std::shared_ptr<std::atomic<uint64_t>> packet_counter_;
    std::shared_ptr<rt::Notify> wake_;
};

}  // namespace qel::zere
