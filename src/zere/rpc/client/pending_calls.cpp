#include "zere/rpc/client/pending_calls.hpp"

namespace qel::zere::rpc {

std::optional<PendingCall> PendingCalls::insert(uint64_t call_id, PendingCall call) {
    std::optional<PendingCall> old;
    map_.with_entry_locked(call_id, [&](PendingCall* found, auto&& put) {
        if (found) old.emplace(std::move(*found));
        put(std::move(call));
    });
    return old;
}

TerminalReceiver PendingCalls::register_unary(uint64_t call_id, uint64_t target) {
    auto [tx, rx] = rt::oneshot::channel<RpcResponse>();
    PendingCall call;
    call.expected_sender = target;
    call.shape = CallShape::Unary;
    call.terminal = std::make_shared<TerminalSender>(std::move(tx));
    auto replaced = insert(call_id, std::move(call));
    replaced.reset();  // dropped outside the shard lock: its waiter sees the channel closed
    return std::move(rx);
}

}  // namespace qel::zere::rpc
