#include "compute/daemon_host.hpp"

#include <limits>

#include <fmt/format.h>
// The state type is only complete with the static-linking declarations.
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "base/le_bytes.hpp"
#include "base/xxh3.hpp"

namespace qel::compute {

uint64_t horizon_bits(uint64_t origin) noexcept {
    uint8_t le_bytes[8];
    le::put64(le_bytes, origin);
    const uint64_t h = xxh3_64(std::span<const uint8_t>(le_bytes, 8));
    const uint64_t k = static_cast<uint32_t>((h >> 32) | 1);
    return (uint64_t{1} << (h % 64)) | (uint64_t{1} << ((h + k) % 64)) | (uint64_t{1} << ((h + 2 * k) % 64));
}

uint64_t next_parent_hash(const CausalLink& head, std::span<const uint8_t> last_payload) noexcept {
    // Streamed through one state: the link bytes and the payload are never joined into a new buffer.
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    auto link = head.to_bytes();
    XXH3_64bits_update(&state, link.data(), link.size());
    if (!last_payload.empty()) XXH3_64bits_update(&state, last_payload.data(), last_payload.size());
    return XXH3_64bits_digest(&state);
}

DaemonHost::DaemonHost(std::unique_ptr<ZereDaemon> daemon, zere::EntityKeypair keypair, DaemonHostConfig config)
    : keypair_(std::move(keypair)),
      daemon_(std::move(daemon)),
      chain_origin_(keypair_.origin_hash()),
      head_{keypair_.origin_hash(), 0, 0, 0},
      ledger_(std::make_shared<SubscriptionLedger>()),
      config_(config) {}

void DaemonHost::recompute_horizon_word() noexcept {
    horizon_word_ = 0;
    for (const auto& [origin, seq] : horizon_) horizon_word_ |= horizon_bits(origin);
}

Result<DaemonHost, DaemonError> DaemonHost::from_snapshot(std::unique_ptr<ZereDaemon> daemon,
                                                          zere::EntityKeypair keypair, const StateSnapshot& snapshot,
                                                          DaemonHostConfig config) {
    // 1. identity first: a restore never runs for another identity's snapshot
    if (snapshot.entity_id != keypair.entity_id())
        return std::unexpected(DaemonError::restore_failed(
            fmt::format("snapshot entity {} does not match keypair entity {}", entity_id_text(snapshot.entity_id),
                        entity_id_text(keypair.entity_id()))));
    // 2. the daemon's own state
    if (auto r = daemon->restore(snapshot.state); !r) return std::unexpected(std::move(r.error()));
    DaemonHost host(std::move(daemon), std::move(keypair), config);
    // 3-5. chain position and horizon
    host.last_payload_ = snapshot.head_payload ? *snapshot.head_payload : snapshot.state;
    host.head_ = snapshot.head;
    host.chain_origin_ = snapshot.head.origin_hash;
    host.horizon_ = snapshot.horizon;
    host.horizon_advances_ = snapshot.horizon_advances;
    host.recompute_horizon_word();
    // 6. the ledger
    auto entries = decode_subscription_ledger(snapshot.bindings_bytes.span());
    if (!entries)
        return std::unexpected(
            DaemonError::restore_failed("snapshot bindings_bytes failed to decode — tampered or corrupt snapshot"));
    for (auto& e : *entries) host.ledger_->insert(std::move(e));  // a later duplicate key replaces the earlier
    return host;
}

Result<DaemonHost, DaemonError> DaemonHost::from_fork(std::unique_ptr<ZereDaemon> daemon, zere::EntityKeypair keypair,
                                                      const ForkPoint& fork, DaemonHostConfig config) {
    if (fork.chain_origin != keypair.origin_hash())
        return std::unexpected(DaemonError::restore_failed(fmt::format(
            "fork chain origin {:#x} does not match keypair origin {:#x}", fork.chain_origin, keypair.origin_hash())));
    DaemonHost host(std::move(daemon), std::move(keypair), config);
    host.last_payload_ = fork.last_payload;
    host.chain_origin_ = fork.chain_origin;
    host.head_ = fork.head;
    return host;
}

Result<std::vector<CausalEvent>, DaemonError> DaemonHost::process_event(const CausalEvent& event) {
    // 1. the horizon
    auto [it, inserted] = horizon_.try_emplace(event.link.origin_hash, 0);
    if (inserted) horizon_word_ |= horizon_bits(event.link.origin_hash);
    if (event.link.sequence > it->second) {
        it->second = event.link.sequence;
        if (horizon_advances_ != std::numeric_limits<uint64_t>::max()) ++horizon_advances_;
    }
    // 2. the daemon
    auto outputs = daemon_->process(event);
    if (!outputs) {
        ++process_failures_;
        return std::unexpected(std::move(outputs.error()));
    }
    // 3.
    ++events_processed_;
    std::vector<CausalEvent> emitted;
    if (outputs->empty()) return emitted;
    // 4-5. one horizon word for the whole delivery
    const uint64_t word = horizon_word_;
    emitted.reserve(outputs->size());
    for (auto& payload : *outputs) {
        if (head_.sequence == std::numeric_limits<uint64_t>::max())
            return std::unexpected(DaemonError::process_failed("causal sequence overflow"));
        const uint64_t parent = next_parent_hash(head_, last_payload_.span());
        head_.horizon_encoded = word;
        head_.sequence += 1;
        head_.parent_hash = parent;
        last_payload_ = payload;
        ++outputs_emitted_;
        emitted.push_back(CausalEvent{head_, std::move(payload), cached_wall_ns()});
    }
    return emitted;
}

Result<void, DaemonError> DaemonHost::sync_from(const StateSnapshot& snapshot) {
    if (auto r = daemon_->restore(snapshot.state); !r) return r;
    last_payload_ = snapshot.head_payload ? *snapshot.head_payload : snapshot.state;
    head_.horizon_encoded = snapshot.head.horizon_encoded;
    head_.sequence = snapshot.head.sequence;
    head_.parent_hash = snapshot.head.parent_hash;
    horizon_ = snapshot.horizon;
    horizon_advances_ = snapshot.horizon_advances;
    recompute_horizon_word();
    return {};
}

std::optional<StateSnapshot> DaemonHost::take_snapshot() {
    auto state = daemon_->snapshot();
    if (!state) return std::nullopt;
    StateSnapshot s;
    s.entity_id = keypair_.entity_id();
    s.through_seq = head_.sequence;
    s.head = head_;
    s.created_at_ns = cached_wall_ns();
    s.state = std::move(*state);
    if (!ledger_->empty()) {
        auto entries = ledger_->sorted_entries();
        s.bindings_bytes = Bytes(encode_subscription_ledger(entries));
    }
    s.horizon = horizon_;
    s.horizon_advances = horizon_advances_;
    return s;
}

}  // namespace qel::compute
