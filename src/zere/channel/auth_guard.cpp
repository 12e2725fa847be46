#include "zere/channel/auth_guard.hpp"

#include "base/le_bytes.hpp"
#include "base/xxh3.hpp"

namespace qel::zere::channel {

namespace {

void put_le64(uint8_t* p, uint64_t v) noexcept { le::put64(p, v); }

}  // namespace

AuthGuard::AuthGuard() : bloom_(std::make_unique<std::array<std::atomic<uint8_t>, kBloomBytes>>()) {
    for (auto& b : *bloom_) b.store(0, std::memory_order_relaxed);
}

std::pair<uint32_t, uint32_t> AuthGuard::bloom_bits(uint64_t node_id, uint64_t channel_hash) noexcept {
    uint8_t key[17];
    put_le64(key, node_id);
    put_le64(key + 8, channel_hash);
    key[16] = 0x01;
    const uint64_t h = xxh3_64(std::span<const uint8_t>(key, sizeof key));
    return {static_cast<uint32_t>(h & kBloomMask), static_cast<uint32_t>((h >> 15) & kBloomMask)};
}

void AuthGuard::allow(uint64_t node_id, const ChannelName& channel) {
    verified_.try_emplace(VerifiedKey{{0, node_id}, channel.to_string()}, true);
    const uint64_t h = channel_hash(channel);
    const auto [a, b] = bloom_bits(node_id, h);
    (*bloom_)[a >> 3].fetch_or(static_cast<uint8_t>(1u << (a & 7)), std::memory_order_release);
    (*bloom_)[b >> 3].fetch_or(static_cast<uint8_t>(1u << (b & 7)), std::memory_order_release);
    exact_.insert_or_assign(ExactKey{{0, node_id}, h}, true);
}

void AuthGuard::revoke(uint64_t node_id, const ChannelName& channel) {
    verified_.erase(VerifiedKey{{0, node_id}, channel.to_string()});
    exact_.erase(ExactKey{{0, node_id}, channel_hash(channel)});
    revocations_.fetch_add(1, std::memory_order_relaxed);
}

bool AuthGuard::is_verified(Principal principal, const ChannelName& channel) const {
    return verified_.contains(VerifiedKey{{principal.kind, principal.id}, channel.to_string()});
}

bool AuthGuard::bloom_may_contain(uint64_t node_id, uint64_t channel_hash) const noexcept {
    const auto [a, b] = bloom_bits(node_id, channel_hash);
    const uint8_t ba = (*bloom_)[a >> 3].load(std::memory_order_acquire);
    const uint8_t bb = (*bloom_)[b >> 3].load(std::memory_order_acquire);
    return (ba & (1u << (a & 7))) != 0 && (bb & (1u << (b & 7))) != 0;
}

bool AuthGuard::has_exact(uint64_t node_id, uint64_t channel_hash) const {
    return exact_.contains(ExactKey{{0, node_id}, channel_hash});
}

}  // namespace qel::zere::channel
