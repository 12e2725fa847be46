#pragma once
// The frame every qel_* export stands on: status codes, the guard that keeps exceptions from crossing
// the C boundary, handle admission (in-flight counter + closed flag, handles left behind as closed
// tombstones), text hand-out and the rule against blocking inside an asynchronous runtime.
//
// Admission is a handshake of sequentially consistent atomics: an entering call increments in_flight
// and then reads the closed flag; a closing call sets the flag and then reads in_flight. Either the
// call sees the flag and backs out, or the close sees the call and waits for it. Nothing on this path
// locks or allocates.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qel.h"
#include "runtime/runtime.hpp"

namespace qel::ffi {

inline constexpr int32_t kOk = QEL_OK;
inline constexpr int32_t kNullPointer = QEL_ERR_NULL_POINTER;
inline constexpr int32_t kInvalidUtf8 = QEL_ERR_INVALID_UTF8;
inline constexpr int32_t kMalformed = QEL_ERR_MALFORMED;
inline constexpr int32_t kHandleClosed = QEL_ERR_HANDLE_CLOSED;
inline constexpr int32_t kInternal = QEL_ERR_INTERNAL;

// Runs an export's body; any exception becomes `on_exception` (-99, NULL or 0 as the export says).
template <class R, class F>
R guarded(R on_exception, F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (...) {
        return on_exception;
    }
}

// Holds one admitted call inside a handle; the counter is released on every path, unwinding included.
class InFlight {
public:
    explicit InFlight(std::atomic<uint32_t>& counter) noexcept : counter_(&counter) {}
    InFlight(InFlight&& o) noexcept : counter_(std::exchange(o.counter_, nullptr)) {}
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    InFlight& operator=(InFlight&&) = delete;
    ~InFlight() {
        if (counter_) counter_->fetch_sub(1, std::memory_order_seq_cst);
    }

private:
    std::atomic<uint32_t>* counter_;
};

// Increments `in_flight`, then admits the call unless `closed` (or `also_closed`) is set.
inline std::optional<InFlight> admit(std::atomic<uint32_t>& in_flight, const std::atomic<bool>& closed,
                                     const std::atomic<bool>* also_closed = nullptr) noexcept {
    in_flight.fetch_add(1, std::memory_order_seq_cst);
    InFlight call(in_flight);
    if (closed.load(std::memory_order_seq_cst)) return std::nullopt;
    if (also_closed && also_closed->load(std::memory_order_seq_cst)) return std::nullopt;
    return std::optional<InFlight>(std::move(call));
}

// Waits, yielding and sleeping 1 ms between looks, until `done()` holds or 5 s have passed on the
// monotonic clock since `start`. True when `done()` held.
bool wait_up_to_5s(std::chrono::steady_clock::time_point start, bool (*done)(const void*), const void* arg);

template <class Pred>
bool wait_up_to_5s(std::chrono::steady_clock::time_point start, const Pred& pred) {
    return wait_up_to_5s(
        start, [](const void* p) { return (*static_cast<const Pred*>(p))(); }, &pred);
}

// The handle block of a family other than the bus: the family's state, the in-flight counter and the
// closed flag. Made by the family's new/open call, ended by its free call (release_family_handle),
// which leaves the block behind as a closed tombstone.
template <class State>
struct FamilyHandle {
    std::optional<State> state;
    std::atomic<uint32_t> in_flight{0};
    std::atomic<bool> closed{false};

    template <class... A>
    explicit FamilyHandle(A&&... a) : state(std::in_place, std::forward<A>(a)...) {}
};

// Admits a call into a family handle (NULL and closed handles are refused: nullopt).
template <class State>
std::optional<InFlight> admit(FamilyHandle<State>* h) noexcept {
    if (h == nullptr) return std::nullopt;
    return admit(h->in_flight, h->closed);
}

// Keeps tombstones reachable for the life of the process (so leak checkers see them as held, and
// a stale pointer never refers to freed memory), with the block's state flags. In a child made by
// fork() every block of the parent is closed at once: those flags (closed, shutting_down, shut_down,
// released) are set by the child's fork handler, so every export refuses the handle as closed and its
// free call returns without touching what the handle holds, whose threads exist only in the parent.
void keep_tombstone_block(void* block, std::atomic<bool>* const* flags, size_t count) noexcept;

template <class T>
void keep_tombstone(T* block) noexcept {
    std::atomic<bool>* flags[4];
    size_t n = 0;
    if constexpr (requires { block->closed.store(true); }) flags[n++] = &block->closed;
    if constexpr (requires { block->shutting_down.store(true); }) flags[n++] = &block->shutting_down;
    if constexpr (requires { block->shut_down.store(true); }) flags[n++] = &block->shut_down;
    if constexpr (requires { block->released.store(true); }) flags[n++] = &block->released;
    keep_tombstone_block(block, flags, n);
}

// The family free call: marks the handle closed once (a second release returns at once), waits up to
// 5 s for calls in flight and then drops the state; when calls are still in flight after 5 s the state
// is kept alive. The block itself is never freed.
template <class State>
void release_family_handle(FamilyHandle<State>* h) noexcept {
    if (h == nullptr) return;
    bool expected = false;
    if (!h->closed.compare_exchange_strong(expected, true, std::memory_order_seq_cst)) return;
    const auto start = std::chrono::steady_clock::now();
    if (!wait_up_to_5s(start, [h] { return h->in_flight.load(std::memory_order_seq_cst) == 0; })) return;
    try {
        h->state.reset();
    } catch (...) {
        // A destructor that throws leaves the rest of the state to the tombstone.
    }
}

// Makes a family handle and records it as a future tombstone.
template <class State, class... A>
FamilyHandle<State>* new_family_handle(A&&... a) {
    auto* h = new FamilyHandle<State>(std::forward<A>(a)...);
    keep_tombstone(h);
    return h;
}

// Hands a text to the caller as a heap C string (released with qel_free_string). Consumes the text in
// every case. 0, -1 (an out-pointer is NULL) or -99 (the text holds a NUL byte; nothing written).
int32_t write_c_string(std::string text, char** out, uint64_t* out_len) noexcept;

// A NUL-terminated heap copy for qel_free_string, or nullptr when memory runs out.
char* heap_c_string(std::string_view text) noexcept;

// The same for a text that holds a secret (a private key): qel_free_string wipes the whole text
// before releasing it. nullptr when memory runs out.
char* heap_secret_c_string(std::string_view text) noexcept;

// qel_free_string's first step: a text made by heap_secret_c_string and not yet released is wiped in
// full (true); any other pointer is left as it is (false). The caller then releases the block.
bool wipe_secret_c_string(char* s) noexcept;

// Copies `text` and a NUL into the caller's buffer when it is shorter than `capacity`; returns whether
// it did (nothing is written otherwise).
bool copy_into_buffer(std::string_view text, char* out, uint64_t capacity) noexcept;

// The families with a process-wide runtime.
enum class Family { Zere, Blob, Cortex };

// Ends the process with a "FATAL: " line when the calling thread drives an asynchronous runtime: a
// blocking export cannot wait there, and the failure cannot cross the C boundary.
void require_outside_runtime(Family family) noexcept;

// The family's runtime, built on first use and kept for the life of the process; a failure to build
// it ends the process with a "FATAL: " line.
const rt::RuntimeHandle& family_runtime(Family family) noexcept;

}  // namespace qel::ffi
