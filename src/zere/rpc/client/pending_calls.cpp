#include "zere/rpc/client/pending_calls.hpp"

#include "zere/peers/peer_lives.hpp"

namespace qel::zere::rpc {

std::optional<PendingCall> PendingCalls::insert(uint64_t call_id, PendingCall call) {
    std::optional<PendingCall> old;
    map_.with_entry_locked(call_id, [&](PendingCall* found, auto&& put) {
        if (found) old.emplace(std::move(*found));
        put(std::move(call));
    });
    if (auto* board = board_.load(std::memory_order_acquire)) board->wait_begun();
    return old;
}

void PendingCalls::tell_waits_to(std::shared_ptr<peers::PeerLives> board) {
    if (!board || board_.load(std::memory_order_acquire)) return;
    board_keep_ = std::move(board);
    board_.store(board_keep_.get(), std::memory_order_release);
}

TerminalReceiver PendingCalls::register_unary(uint64_t call_id, uint64_t target, uint64_t request_stream_id,
                                              uint64_t reply_stream_id, std::shared_ptr<CallBreak> broken) {
    auto [tx, rx] = rt::oneshot::channel<RpcResponse>();
    // The break note is given in place: a default one made first would be one more allocation a call.
    PendingCall call{.expected_sender = target,
                     .shape = CallShape::Unary,
                     .terminal = std::make_shared<TerminalSender>(std::move(tx)),
                     .request_stream_id = request_stream_id,
                     .reply_stream_id = reply_stream_id,
                     .broken = broken ? std::move(broken) : std::make_shared<CallBreak>()};
    auto replaced = insert(call_id, std::move(call));
    replaced.reset();  // dropped outside the shard lock: its waiter sees the channel closed
    return std::move(rx);
}

namespace {

// Ends a withdrawn entry: its break note first, then (outside the shard lock) its sending ends.
void break_call(std::optional<PendingCall> gone, const std::string& why,
                const std::shared_ptr<const AdapterError>& failure = nullptr) {
    if (failure)
        gone->broken->set_peer_failed(failure);
    else
        gone->broken->set(why);
    // A streaming waiter is told in its queue (its closed queue alone reads as a clean end).
    if (gone->items) (void)gone->items->try_send(ResponseItem::make_broken(why, failure));
    gone.reset();  // the waiter sees its channel closed
}

}  // namespace

// Withdraws every entry `hit` picks (each only as it was seen: a call that took the same id since
// keeps its own), its break note saying `why`. The number failed.
template <class Pick>
size_t PendingCalls::fail_where(Pick&& hit_of, const std::string& why,
                                const std::shared_ptr<const AdapterError>& failure) {
    std::vector<std::pair<uint64_t, std::shared_ptr<CallBreak>>> hit;
    map_.for_each([&](const uint64_t& call_id, const PendingCall& c) {
        if (hit_of(c)) hit.emplace_back(call_id, c.broken);
    });
    size_t failed = 0;
    for (auto& [call_id, broken] : hit) {
        auto gone = map_.erase_if_match(call_id, [&](const PendingCall& c) { return c.broken == broken; });
        if (!gone) continue;
        break_call(std::move(gone), why, failure);
        ++failed;
    }
    return failed;
}

size_t PendingCalls::fail_on_stream(uint64_t peer, uint64_t stream_id, bool peer_side, const std::string& why) {
    if (stream_id == 0) return 0;
    return fail_where(
        [&](const PendingCall& c) {
        const uint64_t on = peer_side ? c.reply_stream_id : c.request_stream_id;
        return c.expected_sender == peer && on == stream_id;
        },
        why);
}

size_t PendingCalls::fail_peer(uint64_t peer, const AdapterError& failure) {
    if (peer == 0) return 0;
    auto shared = std::make_shared<const AdapterError>(failure);
    return fail_where([&](const PendingCall& c) { return c.expected_sender == peer; }, failure.message, shared);
}

void PendingCalls::targets(std::vector<uint64_t>& out) const {
    map_.for_each([&](const uint64_t&, const PendingCall& c) {
        if (c.expected_sender != 0) out.push_back(c.expected_sender);
    });
}

bool PendingCalls::fail_call(uint64_t call_id, uint64_t peer, const std::string& why) {
    auto gone = map_.erase_if_match(call_id, [&](const PendingCall& c) { return c.accepts_from(peer); });
    if (!gone) return false;
    break_call(std::move(gone), why);
    return true;
}

}  // namespace qel::zere::rpc
