#pragma once
// The time-outs of the runs of one served handler. Every run of it waits at most the same span, so
// the runs' deadlines fall in the order the runs started: one list in start order and one sleeper
// task, asleep until the oldest deadline, serve them all. A run that ends takes itself off the list
// (its Entry); a run still on it at its deadline has its expiry called, on a runtime thread. Per run
// this costs one list node, where a timer raced against each run cost two task spawns, a timer and
// the cancellation of the race's loser.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "runtime/runtime.hpp"

namespace qel::py {

class RunDeadlines : public std::enable_shared_from_this<RunDeadlines> {
    struct Item;

public:
    using Expire = std::function<void()>;

    // `limit` is each run's time-out from its start.
    RunDeadlines(rt::RuntimeHandle runtime, std::chrono::nanoseconds limit);
    RunDeadlines(const RunDeadlines&) = delete;
    RunDeadlines& operator=(const RunDeadlines&) = delete;

    // A time-out of (seconds, nanoseconds) as a span from now; one the steady clock cannot reach
    // waits kFarDeadline (base/clock.hpp) instead. Every wait the face bounds by a caller's time-out
    // takes its span from here.
    static std::chrono::nanoseconds limit_of(uint64_t seconds, uint32_t nanoseconds);

    // One run's place on the list: finish() (or the destructor) takes it off; after that its expiry
    // is never called.
    class Entry {
    public:
        Entry() = default;
        Entry(std::shared_ptr<RunDeadlines> owner, std::shared_ptr<Item> item)
            : owner_(std::move(owner)), item_(std::move(item)) {}
        Entry(Entry&& o) noexcept = default;
        Entry& operator=(Entry&& o) noexcept {
            if (this != &o) {
                finish();
                owner_ = std::move(o.owner_);
                item_ = std::move(o.item_);
            }
            return *this;
        }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry() { finish(); }
        void finish();

    private:
        std::shared_ptr<RunDeadlines> owner_;
        std::shared_ptr<Item> item_;
    };

    // Puts a run on the list, its deadline `limit` from now.
    Entry add(Expire expire);

    // Runs on the list (tests and diagnostics).
    size_t waiting() const;

private:
    struct Item {
        std::chrono::steady_clock::time_point at;
        Expire expire;
        std::list<std::shared_ptr<Item>>::iterator pos;
        bool listed = false;  // under mu_
    };

    void arm_locked(std::chrono::steady_clock::time_point at);
    void fire();
    static rt::Task<void> sleeper(std::weak_ptr<RunDeadlines> self, std::chrono::steady_clock::time_point at);

    rt::RuntimeHandle runtime_;
    std::chrono::nanoseconds limit_;
    mutable std::mutex mu_;
    std::list<std::shared_ptr<Item>> items_;  // in deadline order
    bool armed_ = false;                      // a sleeper is on its way
};

}  // namespace qel::py
