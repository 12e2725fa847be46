#pragma once
// The CANCEL task and the call guard.
//
// spawn_cancel_task sends one CANCEL frame (32 bytes: kind 0x12, the caller's origin, the call id, the
// request channel's hash) to the call's target, from a task of its own: on the releasing thread's
// runtime, else on the process-wide clean-up runtime, else nowhere. Its result is ignored.
//
// spawn_call_guard: for a call that carries a cancel token, a small task that waits for whichever comes
// first of the token's cancellation and the release of the guard handle (cancellation wins when both
// are ready). On cancellation it removes the call's pending entry, so the call's response side sees its
// end at once, and, given a `tell_server` target, sends one CANCEL when it removed an open call. Without
// a token no task is started.

#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/channel.hpp"
#include "zere/rpc/client/zere_rpc.hpp"

namespace qel::zere::rpc {

struct CancelTarget {
    uint64_t target = 0;
    uint64_t request_hash = 0;
    uint64_t request_stream_id = 0;
    uint64_t origin_hash = 0;
    uint64_t call_id = 0;
};

void spawn_cancel_task(const std::shared_ptr<const RpcClientCore>& core, const CancelTarget& cancel);

// The sending end of the guard's call-finished signal: releasing it lets the guard end.
class GuardHandle {
public:
    GuardHandle() = default;
    explicit GuardHandle(rt::oneshot::Sender<bool> tx)
        : tx_(std::make_unique<rt::oneshot::Sender<bool>>(std::move(tx))) {}
    void release() noexcept { tx_.reset(); }

private:
    std::unique_ptr<rt::oneshot::Sender<bool>> tx_;
};

GuardHandle spawn_call_guard(const std::shared_ptr<const RpcClientCore>& core, std::optional<uint64_t> cancel_token,
                             uint64_t call_id, std::optional<CancelTarget> tell_server = std::nullopt);

}  // namespace qel::zere::rpc
