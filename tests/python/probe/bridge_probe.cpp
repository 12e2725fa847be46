// A test-only extension that drives the asyncio bridge and the coroutine dispatcher with small
// native operations, so the tests can check resolution, errors, panics and cancellation directly.

#include <atomic>
#include <chrono>
#include <utility>
#include <variant>

#include "boundary/bridge.hpp"
#include "boundary/runtimes.hpp"
#include "runtime/time.hpp"

namespace pyb = pybind11;
using namespace qel;
using namespace qel::py;

namespace {

std::atomic<int> g_finished{0};
std::atomic<int> g_dropped{0};

// Counts how the operation ended: ran to its end, or dropped. It is a parameter of the operation, so
// it lives in the coroutine frame from the frame's creation: an operation dropped before its first
// resume (a cancellation that reaches the task before the task has started) counts as dropped too,
// not only one dropped at its await. Only the frame's copy counts; a moved-from probe is silent.
struct EndProbe {
    bool armed = true;
    bool done = false;
    EndProbe() = default;
    EndProbe(EndProbe&& o) noexcept : armed(std::exchange(o.armed, false)), done(o.done) {}
    EndProbe& operator=(EndProbe&&) = delete;
    ~EndProbe() {
        if (armed) (done ? g_finished : g_dropped).fetch_add(1);
    }
};

rt::Task<int64_t> sleep_then(int64_t ms, int64_t value, EndProbe probe = {}) {
    co_await rt::sleep(std::chrono::milliseconds(ms));
    probe.done = true;
    co_return value;
}

rt::Task<std::monostate> sleep_empty(int64_t ms) {
    co_await rt::sleep(std::chrono::milliseconds(ms));
    co_return std::monostate{};
}

rt::Task<int64_t> fail_after(int64_t ms) {
    co_await rt::sleep(std::chrono::milliseconds(ms));
    throw std::runtime_error("probe operation failed");
}

rt::Task<pyb::object*> run_dispatched(DispatchedCall call, DispatchOutcome* out, int64_t deadline_ms) {
    auto r = co_await rt::timeout(std::chrono::milliseconds(deadline_ms), await_dispatched_result(std::move(call)));
    if (r)
        *out = std::move(*r);
    else
        out->runtime_error = "deadline elapsed";
    co_return nullptr;
}

}  // namespace

PYBIND11_MODULE(_qel_bridge_probe, m) {
    init_bridge_runtime();
    m.def("sleep_value", [](int64_t ms, int64_t value) {
        return make_awaitable(sleep_then(ms, value), [](int64_t v) { return pyb::int_(v); });
    });
    m.def("sleep_empty",
          [](int64_t ms) { return make_awaitable(sleep_empty(ms), [](std::monostate) { return pyb::tuple(); }); });
    m.def("sleep_raise", [](int64_t ms, std::string msg) {
        return make_awaitable(sleep_then(ms, 0), [msg](int64_t) -> pyb::object { throw pyb::value_error(msg); });
    });
    m.def("sleep_panic",
          [](int64_t ms) { return make_awaitable(fail_after(ms), [](int64_t v) { return pyb::int_(v); }); });
    m.def("counters", []() { return pyb::make_tuple(g_finished.load(), g_dropped.load()); });
    m.def("panic_type", []() { return panic_type(); });
    // Runs a coroutine on the dispatcher loop and waits (lock released) up to deadline_ms.
    m.def("run_handler", [](pyb::object coro, int64_t deadline_ms) {
        DispatchedCall call = dispatch_coroutine(std::move(coro));
        DispatchOutcome out;
        blocking_wait(bridge_runtime(), run_dispatched(std::move(call), &out, deadline_ms));
        return out.take_or_raise();
    });
}
