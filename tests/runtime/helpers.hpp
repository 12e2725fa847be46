#pragma once
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/wait.hpp"

namespace qel::rt::test {

inline std::shared_ptr<Runtime> make_runtime(std::size_t workers = 4, std::string name = "qel-rt-test") {
    RuntimeOptions o;
    o.worker_threads = workers;
    o.thread_name = std::move(name);
    auto r = Runtime::create(std::move(o));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
}

// Runs a task to completion from the test thread, failing the test rather than hanging when it does
// not finish in a generous bound (the task is then cancelled, and a value-initialised T returned).
template <class T>
T run(Runtime& rt, Task<T> task, std::chrono::seconds bound = std::chrono::seconds(20)) {
    auto r = block_on(rt, timeout(bound, std::move(task)));
    if (!r.has_value())
        ADD_FAILURE() << r.error().to_string();
    else if (!r->has_value())
        ADD_FAILURE() << "task did not finish in time";
    if constexpr (!std::is_void_v<T>) {
        if (r.has_value() && r->has_value()) return std::move(**r);
        return T{};
    }
}

// Goes round the executor queue a few times: on a one-worker runtime, tasks spawned before this one
// have then reached their first real wait.
inline Task<void> settle() {
    for (int i = 0; i < 8; ++i)
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// Conditions that another thread makes true are polled with a bound.
using qel::test::eventually;

}  // namespace qel::rt::test
