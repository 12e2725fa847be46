#include "ffi/frame.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/sys.hpp"

namespace qel::ffi {

bool wait_up_to_5s(std::chrono::steady_clock::time_point start, bool (*done)(const void*), const void* arg) {
    for (;;) {
        if (done(arg)) return true;
        // A clock that appears to run backwards counts as "not yet 5 s".
        const auto now = std::chrono::steady_clock::now();
        if (now >= start && now - start >= std::chrono::seconds(5)) return done(arg);
        std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

namespace {

// The tombstone list lives for the whole process on purpose: handles are never freed.
struct Tombstones {
    std::mutex mu;
    std::vector<void*> blocks;
    std::vector<std::atomic<bool>*> fork_flags;  // set in a forked child: the parent's handles close
};

Tombstones* g_tombstones = nullptr;

// The list's lock is held across fork(), so the child never inherits it held by another thread.
void lock_for_fork() noexcept { g_tombstones->mu.lock(); }
void unlock_in_parent() noexcept { g_tombstones->mu.unlock(); }
void close_parents_handles() noexcept {
    for (std::atomic<bool>* f : g_tombstones->fork_flags) f->store(true, std::memory_order_seq_cst);
    g_tombstones->mu.unlock();
}

Tombstones& tombstones() {
    static Tombstones* t = [] {
        g_tombstones = new Tombstones();
        pthread_atfork(&lock_for_fork, &unlock_in_parent, &close_parents_handles);
        return g_tombstones;
    }();
    return *t;
}

}  // namespace

void keep_tombstone_block(void* block, std::atomic<bool>* const* flags, size_t count) noexcept {
    try {
        Tombstones& t = tombstones();
        std::lock_guard lock(t.mu);
        t.blocks.reserve(t.blocks.size() + 1);
        t.fork_flags.reserve(t.fork_flags.size() + count);
        t.blocks.push_back(block);
        for (size_t i = 0; i < count; ++i) t.fork_flags.push_back(flags[i]);
    } catch (...) {
        // Only bookkeeping for leak checkers; the block stays valid either way.
    }
}

char* heap_c_string(std::string_view text) noexcept {
    auto* s = static_cast<char*>(std::malloc(text.size() + 1));
    if (s == nullptr) return nullptr;
    if (!text.empty()) std::memcpy(s, text.data(), text.size());
    s[text.size()] = '\0';
    return s;
}

int32_t write_c_string(std::string text, char** out, uint64_t* out_len) noexcept {
    // The text is owned by this call (taken by value), so it is released on every path.
    if (out == nullptr || out_len == nullptr) return kNullPointer;
    const std::string_view view(text);
    if (view.find('\0') != std::string_view::npos) return kInternal;
    char* s = heap_c_string(view);
    if (s == nullptr) return kInternal;
    *out = s;
    *out_len = view.size();
    return kOk;
}

bool copy_into_buffer(std::string_view text, char* out, uint64_t capacity) noexcept {
    if (out == nullptr || static_cast<uint64_t>(text.size()) >= capacity) return false;
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return true;
}

namespace {

const char* family_name(Family f) {
    switch (f) {
        case Family::Zere: return "zere";
        case Family::Blob: return "blob";
        case Family::Cortex: return "cortex";
    }
    return "qel";
}

}  // namespace

void require_outside_runtime(Family family) noexcept {
    if (!rt::in_runtime_context()) return;
    if (family == Family::Zere) {
        std::fprintf(stderr,
                     "FATAL: mesh FFI called from inside an asynchronous runtime context; aborting the process to "
                     "avoid a runtime-in-runtime panic across the C boundary\n");
    } else if (family == Family::Blob) {
        std::fprintf(stderr, "FATAL: blob FFI called from inside a Boost.Asio runtime context; aborting\n");
    } else if (family == Family::Cortex) {
        std::fprintf(stderr,
                     "FATAL: cortex FFI called from inside a Boost.Asio runtime context; aborting to avoid "
                     "runtime-in-runtime panic across the FFI boundary\n");
    } else {
        std::fprintf(stderr,
                     "FATAL: %s export called from inside an asynchronous runtime context; aborting the process "
                     "to avoid a runtime-in-runtime failure across the C boundary\n",
                     family_name(family));
    }
    std::fflush(stderr);
    std::abort();
}

namespace {

rt::RuntimeHandle build_family_runtime(Family family) noexcept {
    std::string failure;
    try {
        rt::RuntimeOptions options;
        options.thread_name = std::string("qel-") + family_name(family);
        auto r = rt::Runtime::create(std::move(options));
        if (r) {
            // Kept for the life of the process: the owning reference is deliberately never dropped.
            auto* owner = new std::shared_ptr<rt::Runtime>(std::move(*r));
            keep_tombstone(owner);
            return (*owner)->handle();
        }
        failure = r.error().message;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown failure";
    }
    if (family == Family::Zere) {
        std::fprintf(stderr,
                     "FATAL: mesh FFI: building the mesh runtime failed (%s); aborting the process to avoid a panic "
                     "across the C boundary\n",
                     failure.c_str());
    } else if (family == Family::Cortex) {
        std::fprintf(stderr,
                     "FATAL: cortex FFI Boost.Asio runtime build failure (%s); aborting to avoid panic across the FFI "
                     "boundary\n",
                     failure.c_str());
    } else if (family == Family::Blob) {
        std::fprintf(stderr, "FATAL: blob FFI Boost.Asio runtime build failure (%s); aborting\n", failure.c_str());
    } else {
        std::fprintf(stderr, "FATAL: %s: building the runtime failed (%s)\n", family_name(family), failure.c_str());
    }
    std::fflush(stderr);
    std::abort();
}

}  // namespace

namespace {

// One family's runtime: built on first use in each process. A forked child has the parent's runtime
// without its threads, so its first use there builds the child's own (the parent's is left as it is,
// never stopped). Handles are never freed, so the reference handed out stays valid.
struct FamilySlot {
    std::mutex mu;
    std::atomic<const rt::RuntimeHandle*> handle{nullptr};
    std::atomic<pid_t> pid{0};
};

// Nothing to tear down at exit (a thread still using a slot then finds it intact), and nothing to
// allocate on first use.
static_assert(std::is_trivially_destructible_v<FamilySlot>);

FamilySlot& family_slot(Family family) noexcept {
    static FamilySlot slots[3];
    return slots[static_cast<int>(family)];
}

}  // namespace

const rt::RuntimeHandle& family_runtime(Family family) noexcept {
    FamilySlot& slot = family_slot(family);
    const pid_t me = platform::sys::pid();
    // The process first, then the handle: the handle is stored before its process is.
    if (slot.pid.load(std::memory_order_acquire) == me)
        if (const rt::RuntimeHandle* h = slot.handle.load(std::memory_order_acquire)) return *h;
    std::lock_guard lock(slot.mu);
    if (slot.pid.load(std::memory_order_acquire) == me)
        if (const rt::RuntimeHandle* h = slot.handle.load(std::memory_order_acquire)) return *h;
    const rt::RuntimeHandle* made = nullptr;
    try {
        made = new rt::RuntimeHandle(build_family_runtime(family));
    } catch (...) {
        std::fprintf(stderr, "FATAL: %s: building the runtime failed (out of memory)\n", family_name(family));
        std::fflush(stderr);
        std::abort();
    }
    slot.handle.store(made, std::memory_order_release);
    slot.pid.store(me, std::memory_order_release);
    return *made;
}

}  // namespace qel::ffi
