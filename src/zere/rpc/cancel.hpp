#pragma once
// Cancel tokens and the process-wide clean-up runtime.
//
// A caller cancels a call from anywhere (usually another thread) through a non-zero 64-bit token.
// CancelRegistry links tokens to the calls that wait on them: a call subscribes its token and waits on
// the returned notifier; `cancel` marks the token and wakes one waiter. The notifier is of the
// notify-one kind, so a cancel that comes before the call waits is stored and the first wait returns
// at once; a cancel before the call even subscribed is kept in the entry and replayed by `subscribe`.
// Token 0 (or none) is never looked up: such a call gets the process-wide idle notifier that nothing
// ever wakes.
//
// Entries that were cancelled and never claimed by a call are swept 120 s after their cancel; the sweep
// runs inside `cancel` and `subscribe` at most once per second of the registry's clock.
//
// The clean-up runtime: the first call operation of the process records the runtime it runs on; call
// handles released on a thread outside any runtime send their CANCEL from there.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace qel::zere::rpc {

class CancelRegistry {
public:
    // Entries cancelled this long ago and never subscribed are swept.
    static constexpr uint64_t kSweepAgeNs = 120'000'000'000ULL;
    // The sweep runs at most once per this interval.
    static constexpr uint64_t kSweepIntervalNs = 1'000'000'000ULL;

    explicit CancelRegistry(std::shared_ptr<rt::NodeClock> clock = rt::system_node_clock());
    CancelRegistry(const CancelRegistry&) = delete;
    CancelRegistry& operator=(const CancelRegistry&) = delete;

    // Marks the token cancelled and wakes one waiter (or stores the wake-up). Token 0 is ignored.
    void cancel(uint64_t token);
    // The notifier to wait on for this token; without a token (nullopt or 0) the idle notifier.
    rt::Notify subscribe(std::optional<uint64_t> token);
    // Forgets the token (nothing for 0 or an unknown token).
    void remove(uint64_t token);

    // Observation for tests and diagnostics.
    std::size_t size() const;
    bool contains(uint64_t token) const;

private:
    struct Entry {
        std::optional<uint64_t> cancelled_at_ns;
        std::optional<rt::Notify> notifier;
        bool cancelled = false;
    };
    void sweep_locked(uint64_t now_ns);

    std::shared_ptr<rt::NodeClock> clock_;
    mutable std::mutex mu_;
    std::unordered_map<uint64_t, Entry> entries_;
    uint64_t last_sweep_ns_;
};

// The process-wide notifier that nothing ever wakes (what a call without a token waits on).
const rt::Notify& idle_notifier();

// Records the calling thread's runtime as the clean-up runtime unless one is recorded already (the
// first recording wins for the process's lifetime). Nothing off a runtime thread.
void record_cleanup_runtime();
void record_cleanup_runtime(const rt::RuntimeHandle& runtime);
// The recorded clean-up runtime, if any.
std::optional<rt::RuntimeHandle> cleanup_runtime();
// Where a task started by a release must run: the calling thread's runtime, else the clean-up runtime.
std::optional<rt::RuntimeHandle> release_runtime();

}  // namespace qel::zere::rpc
