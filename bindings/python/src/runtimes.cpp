#include "runtimes.hpp"

#include <mutex>

namespace qel::py {

namespace {
std::mutex g_bridge_mu;
std::shared_ptr<rt::Runtime>* g_bridge = nullptr;  // never released: lives until the process ends
}  // namespace

void init_bridge_runtime() {
    std::lock_guard lock(g_bridge_mu);
    if (g_bridge)
        return;
    auto r = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 0,
                                                    .thread_name = "qel-py-async",
                                                    .max_blocking_threads = 512});
    if (!r)
        throw std::runtime_error("async bridge init: " + r.error().message);
    g_bridge = new std::shared_ptr<rt::Runtime>(std::move(*r));
}

rt::RuntimeHandle bridge_runtime() {
    std::lock_guard lock(g_bridge_mu);
    if (!g_bridge)
        throw std::logic_error("the awaitable runtime is built at import");
    return (*g_bridge)->handle();
}

std::shared_ptr<RuntimeGuard> RuntimeGuard::create(rt::RuntimeOptions options) {
    auto r = rt::Runtime::create(std::move(options));
    if (!r)
        throw std::runtime_error(r.error().message);
    return std::shared_ptr<RuntimeGuard>(new RuntimeGuard(std::move(*r)));
}

RuntimeGuard::~RuntimeGuard() {
    // The runtime's own release shuts it down in the background on a runtime thread and waits for
    // its threads elsewhere.
    runtime_.reset();
}

rt::RuntimeHandle RuntimeGuard::handle() const { return runtime_->handle(); }

void release_guard(std::shared_ptr<RuntimeGuard>& guard) {
    if (!guard)
        return;
    if (guard.use_count() == 1 && PyGILState_Check() && !rt::in_runtime_context() && interpreter_alive()) {
        pyb::gil_scoped_release release;
        guard.reset();
        return;
    }
    guard.reset();
}

}  // namespace qel::py
