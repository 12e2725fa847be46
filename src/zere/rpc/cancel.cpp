#include "zere/rpc/cancel.hpp"

#include <atomic>

namespace qel::zere::rpc {

CancelRegistry::CancelRegistry(std::shared_ptr<rt::NodeClock> clock)
    : clock_(std::move(clock)), last_sweep_ns_(clock_->monotonic_ns()) {}

void CancelRegistry::sweep_locked(uint64_t now_ns) {
    // A clock that went back (or no whole interval since the last sweep) skips it.
    if (now_ns < last_sweep_ns_ || now_ns - last_sweep_ns_ < kSweepIntervalNs) return;
    last_sweep_ns_ = now_ns;
    std::erase_if(entries_, [now_ns](const auto& kv) {
        const Entry& e = kv.second;
        return !e.notifier && e.cancelled_at_ns && now_ns >= *e.cancelled_at_ns &&
               now_ns - *e.cancelled_at_ns >= kSweepAgeNs;
    });
}

void CancelRegistry::cancel(uint64_t token) {
    if (token == 0) return;
    std::optional<rt::Notify> wake;
    {
        std::lock_guard lock(mu_);
        const uint64_t now = clock_->monotonic_ns();
        sweep_locked(now);
        Entry& e = entries_[token];
        e.cancelled = true;
        if (!e.cancelled_at_ns) e.cancelled_at_ns = now;
        if (e.notifier) wake = *e.notifier;
    }
    // Woken outside the lock: notify-one stores the wake-up when nobody waits yet.
    if (wake) wake->notify_one();
}

rt::Notify CancelRegistry::subscribe(std::optional<uint64_t> token) {
    if (!token || *token == 0) return idle_notifier();
    rt::Notify notifier;
    bool cancelled = false;
    {
        std::lock_guard lock(mu_);
        sweep_locked(clock_->monotonic_ns());
        Entry& e = entries_[*token];
        if (!e.notifier) e.notifier.emplace();
        notifier = *e.notifier;
        e.cancelled_at_ns.reset();
        cancelled = e.cancelled;
    }
    if (cancelled) notifier.notify_one();
    return notifier;
}

void CancelRegistry::remove(uint64_t token) {
    if (token == 0) return;
    std::lock_guard lock(mu_);
    entries_.erase(token);
}

std::size_t CancelRegistry::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

bool CancelRegistry::contains(uint64_t token) const {
    std::lock_guard lock(mu_);
    return entries_.contains(token);
}

const rt::Notify& idle_notifier() {
    static const rt::Notify idle;
    return idle;
}

namespace {

struct CleanupSlot {
    std::mutex mu;
    std::optional<rt::RuntimeHandle> runtime;
    std::atomic<bool> recorded{false};
    std::atomic<const void*> recorded_core{nullptr};
};

CleanupSlot& cleanup_slot() {
    // Never destroyed: handles released during process exit may still read it.
    static CleanupSlot* slot = new CleanupSlot();
    return *slot;
}

}  // namespace

// The first recording wins. A recorded runtime that has since shut down can run nothing, so the
// slot counts as empty again then (a process that makes several runtimes in turn keeps a live one).
void record_cleanup_runtime(const rt::RuntimeHandle& runtime) {
    auto& slot = cleanup_slot();
    if (!runtime) return;
    std::lock_guard lock(slot.mu);
    if (!slot.runtime || !slot.runtime->is_running()) {
        slot.runtime = runtime;
        slot.recorded_core.store(runtime.core().get(), std::memory_order_release);
        slot.recorded.store(true, std::memory_order_release);
    }
}

void record_cleanup_runtime() {
    auto current = rt::RuntimeHandle::current();
    if (!current) return;
    auto& slot = cleanup_slot();
    // Hot path: calls keep running on the runtime that is already recorded.
    if (slot.recorded_core.load(std::memory_order_acquire) == current->core().get()) return;
    record_cleanup_runtime(*current);
}

std::optional<rt::RuntimeHandle> cleanup_runtime() {
    auto& slot = cleanup_slot();
    if (!slot.recorded.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(slot.mu);
    return slot.runtime;
}

std::optional<rt::RuntimeHandle> release_runtime() {
    if (auto current = rt::RuntimeHandle::current()) return current;
    return cleanup_runtime();
}

}  // namespace qel::zere::rpc
