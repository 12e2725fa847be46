#pragma once
// The store-file locks as tasks: the kernel wait moved to the runtime's blocking pool, and the polled
// lock whose waits sleep on the runtime's timer, so neither holds a worker thread.

#include <chrono>

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "sdk/store_file.hpp"

namespace qel::sdk::store_file {

// lock_blocking on the blocking pool (the device registry, the revocation store). No deadline.
inline rt::Task<Result<platform::FileLock, StoreFault>> lock_on_pool(rt::RuntimeHandle rt,
                                                                     std::filesystem::path store_path) {
    // The job is built before the await (see the g++ 12 note in runtime/runtime.hpp).
    auto job = [store_path] { return lock_blocking(store_path); };
    auto locked = co_await rt::spawn_blocking(rt, std::move(job));
    co_return locked;
}

// try_lock_once (each attempt on the blocking pool: it may create folders and opens the sidecar),
// retried after 1, 2, 4, ... 32, 50, 50 ... ms on the runtime's timer until the lock is free (the pin
// store, the payment stores). No deadline; any fault but contention ends it.
inline rt::Task<Result<platform::FileLock, StoreFault>> lock_polled(rt::RuntimeHandle rt,
                                                                    std::filesystem::path store_path) {
    for (uint32_t attempt = 0;; ++attempt) {
        auto job = [store_path] { return try_lock_once(store_path); };
        auto got = co_await rt::spawn_blocking(rt, std::move(job));
        if (!got) co_return std::unexpected(got.error());
        if (*got) co_return std::move(**got);
        co_await rt::sleep(std::chrono::milliseconds(lock_retry_ms(attempt)));
    }
}

}  // namespace qel::sdk::store_file
