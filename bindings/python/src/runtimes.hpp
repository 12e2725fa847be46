#pragma once
// The runtimes of the module: the process-wide awaitable runtime ("qel-py-async"), one runtime per
// blocking object owned through a RuntimeGuard, and the one blocking wait every blocking method uses.

#include <memory>
#include <optional>

#include "common.hpp"
#include "runtime/runtime.hpp"

namespace qel::py {

// Builds the awaitable runtime once per process; raises RuntimeError "async bridge init: ..." when it
// cannot be built.
void init_bridge_runtime();
// The awaitable runtime (built by the module's start-up).
rt::RuntimeHandle bridge_runtime();

// The owner of one object's runtime. Shared: the object holds one reference and every blocking call
// one more for its wait, so the runtime outlives each wait that uses it.
class RuntimeGuard {
public:
    // RuntimeError with the system's text when the runtime cannot be built.
    static std::shared_ptr<RuntimeGuard> create(rt::RuntimeOptions options = {});
    ~RuntimeGuard();
    rt::RuntimeHandle handle() const;

private:
    explicit RuntimeGuard(std::shared_ptr<rt::Runtime> r) : runtime_(std::move(r)) {}
    std::shared_ptr<rt::Runtime> runtime_;
};

// Drops a guard reference; on an ordinary thread the interpreter lock is released meanwhile, since
// the last release waits for the runtime's threads to end.
void release_guard(std::shared_ptr<RuntimeGuard>& guard);

// Runs `task` on the runtime and waits for it with the interpreter lock released. A call from a
// thread that drives asynchronous tasks is refused with the panic exception.
template <class T>
T blocking_wait(const rt::RuntimeHandle& runtime, rt::Task<T> task) {
    std::optional<Result<T, rt::BlockOnError>> r;
    {
        pyb::gil_scoped_release release;
        r.emplace(rt::block_on(runtime, std::move(task)));
    }
    if (!*r)
        raise_panic(r->error().to_string());
    return std::move(**r);
}

}  // namespace qel::py
