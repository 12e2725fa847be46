#include "redex/replication/acks.hpp"

#include <fmt/format.h>

#include "redex/manager.hpp"
#include "redex/replication/engine.hpp"

namespace qel::redex::replication {

namespace {

// An unplaced channel (no member list) is a local log: no member can acknowledge its entries, so
// asking for acknowledgements fails at once, before anything is appended.
std::optional<RedexError> unplaced_refusal(const ReplicationRuntime& runtime, size_t acks) {
    if (acks == 0 || !runtime.parts().members.empty()) return std::nullopt;
    return RedexError::channel(
        fmt::format("replication: '{}' is unplaced; no member can acknowledge its entries", runtime.parts().channel));
}

}  // namespace

std::shared_ptr<ReplicationRuntime> runtime_for(const Redex& redex, const RedexFile& file) {
    auto wiring = redex.replication_wiring();
    if (!wiring) return nullptr;
    auto h = wiring->runtimes->get(replication_channel_id(file.name()));
    return h ? runtime_of(**h) : nullptr;
}

rt::Task<Result<void, RedexError>> wait_acknowledged(std::shared_ptr<ReplicationRuntime> runtime, uint64_t seq,
                                                     size_t acks, uint64_t timeout_ms) {
    if (acks == 0) co_return Result<void, RedexError>{};
    if (auto refused = unplaced_refusal(*runtime, acks)) co_return std::unexpected(std::move(*refused));
    const uint64_t timeout_ns = timeout_ms > UINT64_MAX / 1'000'000 ? UINT64_MAX : timeout_ms * 1'000'000;
    if (co_await runtime->wait_acknowledged(seq, acks, timeout_ns)) co_return Result<void, RedexError>{};
    co_return std::unexpected(
        RedexError::channel(fmt::format("replication: {} of {} acknowledgements for seq {} within {} ms",
                                        runtime->acknowledgements(seq), acks, seq, timeout_ms)));
}

rt::Task<Result<std::optional<uint64_t>, RedexError>> append_batch_acked(std::shared_ptr<ReplicationRuntime> runtime,
                                                                         std::span<const Bytes> payloads, size_t acks,
                                                                         uint64_t timeout_ms) {
    if (auto refused = unplaced_refusal(*runtime, acks)) co_return std::unexpected(std::move(*refused));
    auto first = runtime->parts().file->append_batch(payloads);
    if (!first || !*first) co_return first;
    auto acked = co_await wait_acknowledged(runtime, **first + payloads.size() - 1, acks, timeout_ms);
    if (!acked) co_return std::unexpected(acked.error());
    co_return first;
}

rt::Task<Result<uint64_t, RedexError>> append_acked(std::shared_ptr<ReplicationRuntime> runtime, Bytes payload,
                                                    size_t acks, uint64_t timeout_ms) {
    if (auto refused = unplaced_refusal(*runtime, acks)) co_return std::unexpected(std::move(*refused));
    auto seq = runtime->parts().file->append(payload.span());
    if (!seq) co_return seq;
    auto acked = co_await wait_acknowledged(runtime, *seq, acks, timeout_ms);
    if (!acked) co_return std::unexpected(acked.error());
    co_return seq;
}

}  // namespace qel::redex::replication
