// qel_zere_start and qel_zere_shutdown. Start runs the node's start inside the mesh runtime, so its
// tasks land there and keep running after the call returns; the node's start is guarded, so a repeated
// call adds nothing. Shutdown waits for every task of the node; concurrent shutdowns are serialised
// on the handle, so that none of them returns before the tasks have ended.
#include "zere/node/lifecycle.hpp"
#include "ffi/zere/handle.hpp"

using namespace qel;
using namespace qel::ffi;
using namespace qel::ffi::zere;

namespace {

rt::Task<void> start_task(std::shared_ptr<qel::zere::node::ZereNode> node) {
    qel::zere::node::start_arc(node);
    co_return;
}

rt::Task<void> shutdown_task(std::shared_ptr<qel::zere::node::ZereNode> node) {
    co_await qel::zere::node::shutdown(*node);
}

}  // namespace

extern "C" {

QEL_EXPORT int32_t qel_zere_start(ZereHandle* zere) {
    if (!is_mesh_handle(zere)) return kNullPointer;
    return guarded<int32_t>(kInternal, [&]() -> int32_t {
        auto call = enter(zere);
        if (!call) return kHandleClosed;
        // A node that was shut down does not start again; saying 0 would claim tasks that never run.
        if (stopped(zere)) return kFailed;
        auto node = zere->node;
        run_blocking(start_task(std::move(node)));
        return kOk;
    });
}

QEL_EXPORT int32_t qel_zere_shutdown(ZereHandle* zere) {
    if (!is_mesh_handle(zere)) return kNullPointer;
    return guarded<int32_t>(kInternal, [&]() -> int32_t {
        auto call = enter(zere);
        if (!call) return kHandleClosed;
        const rt::RuntimeHandle& runtime = mesh_runtime();
        (void)runtime;
        std::lock_guard serial(zere->shutdown_lock);
        auto node = zere->node;
        run_blocking(shutdown_task(std::move(node)));
        return kOk;
    });
}

}  // extern "C"
