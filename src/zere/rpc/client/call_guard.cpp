#include "zere/rpc/client/call_guard.hpp"

#include <atomic>
#include <vector>

#include "zere/rpc/client/call_common.hpp"
#include "zere/rpc_wire/frame.hpp"

namespace qel::zere::rpc {

namespace {

rt::Task<void> cancel_task(std::shared_ptr<const RpcClientCore> core, CancelTarget c, Bytes frame) {
    auto sent = co_await core->send(c.target, c.request_hash, c.request_stream_id, std::move(frame));
    (void)sent;  // best effort: nothing is retried
}

struct GuardOutcome {
    std::atomic<bool> cancelled{false};
};

// The call usually finishes first and the race aborts this wait: it then ends through its value,
// not by unwinding an exception (once per call that carries a cancel token).
rt::Task<void> wait_token(rt::Notify notifier, std::shared_ptr<GuardOutcome> out) {
    rt::Notified notified = notifier.notified();
    if (co_await notified.wait_unless_cancelled()) out->cancelled.store(true, std::memory_order_release);
}

rt::Task<void> wait_finished(std::shared_ptr<rt::oneshot::Receiver<bool>> rx) {
    auto r = co_await rx->recv();
    (void)r;
}

rt::Task<void> guard_task(std::shared_ptr<const RpcClientCore> core, rt::Notify notifier,
                          rt::oneshot::Receiver<bool> finished, uint64_t call_id, uint64_t token,
                          std::optional<CancelTarget> tell_server) {
    auto out = std::make_shared<GuardOutcome>();
    auto rx = std::make_shared<rt::oneshot::Receiver<bool>>(std::move(finished));
    std::vector<rt::Task<void>> branches;
    branches.reserve(2);
    branches.push_back(wait_token(notifier, out));
    branches.push_back(wait_finished(rx));
    co_await first_of(task_runtime_of(*core), std::move(branches));
    // Cancellation wins when both are ready.
    if (out->cancelled.load(std::memory_order_acquire)) {
        auto removed = core->tables->pending->remove(call_id);
        const bool open = removed.has_value();
        removed.reset();
        if (open && tell_server) spawn_cancel_task(core, *tell_server);
    }
    core->tables->cancels->remove(token);
}

}  // namespace

void spawn_cancel_task(const std::shared_ptr<const RpcClientCore>& core, const CancelTarget& cancel) {
    auto runtime = release_runtime();
    if (!runtime) return;  // released outside any runtime before any call recorded one: no CANCEL
    Bytes frame(build_cancel_frame(cancel.origin_hash, cancel.call_id, cancel.request_hash));
    rt::spawn(*runtime, cancel_task(core, cancel, std::move(frame))).detach();
}

GuardHandle spawn_call_guard(const std::shared_ptr<const RpcClientCore>& core, std::optional<uint64_t> cancel_token,
                             uint64_t call_id, std::optional<CancelTarget> tell_server) {
    auto [tx, rx] = rt::oneshot::channel<bool>();
    if (!cancel_token || *cancel_token == 0) return GuardHandle();  // no task; the receiving end is dropped at once
    rt::Notify notifier = core->tables->cancels->subscribe(cancel_token);
    auto runtime = rt::RuntimeHandle::current();
    if (!runtime) runtime = core->runtime;
    rt::spawn(*runtime, guard_task(core, notifier, std::move(rx), call_id, *cancel_token, tell_server)).detach();
    return GuardHandle(std::move(tx));
}

}  // namespace qel::zere::rpc
