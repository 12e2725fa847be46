#pragma once
// An atomically swappable immutable snapshot that readers load without locking and without touching a
// shared reference count (which would make every producer thread contend on one cache line). Every
// published value is retained until the holder itself goes away, so a loaded pointer stays valid for
// as long as the reader holds the owner of this Snapshot. Publishing is rare (the bus publishes its
// tables once, at construction).

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace qel::bus {

template <class T>
class Snapshot {
public:
    Snapshot() = default;
    explicit Snapshot(std::shared_ptr<const T> initial) { publish(std::move(initial)); }
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    void publish(std::shared_ptr<const T> value) {
        std::lock_guard lock(mu_);
        current_.store(value.get(), std::memory_order_release);
        retained_.push_back(std::move(value));
    }
    // The current value, or nullptr when nothing was published.
    const T* load() const noexcept { return current_.load(std::memory_order_acquire); }
    // The current value as a shared reference (takes a lock; for rare readers).
    std::shared_ptr<const T> load_shared() const {
        std::lock_guard lock(mu_);
        return retained_.empty() ? nullptr : retained_.back();
    }

private:
    std::atomic<const T*> current_{nullptr};
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<const T>> retained_;
};

}  // namespace qel::bus
