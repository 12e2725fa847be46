#pragma once
// The channel authorisation guard: a publishing node's record of which subscriber may receive which of
// its channels, in three views of the same facts:
//   - a 32768-bit Bloom filter of (node id, channel hash) that rules out, without any lock, pairs never
//     allowed; its bits are never cleared;
//   - the exact map, keyed by (principal, channel hash);
//   - the verified set, keyed by (principal, channel name): the authoritative record.
// allow writes verified, then the Bloom bits, then exact, so a reader that finds a pair in exact finds
// it in verified unless a revoke ran in between; the publish-time check consults verified last.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/keyed_hash.hpp"
#include "base/sharded_map.hpp"
#include "zere/node/channel_name.hpp"

namespace qel::zere::channel {

// Who is authorised: kind 0 is a mesh node and its id is the node id. Other holders of a guard may
// use kinds of their own.
struct Principal {
    uint64_t kind = 0;
    uint64_t id = 0;
    static Principal node(uint64_t node_id) noexcept { return {0, node_id}; }
    friend bool operator==(const Principal&, const Principal&) = default;
};

class AuthGuard {
public:
    static constexpr size_t kBloomBytes = 4096;
    static constexpr uint64_t kBloomMask = 0x7FFF;

    AuthGuard();
    AuthGuard(const AuthGuard&) = delete;
    AuthGuard& operator=(const AuthGuard&) = delete;

    // Records that `node_id` may receive `channel`.
    void allow(uint64_t node_id, const ChannelName& channel);
    // Takes the pair out of exact and verified; the Bloom filter keeps its bits. Counted even when
    // nothing was there.
    void revoke(uint64_t node_id, const ChannelName& channel);

    bool is_verified(Principal principal, const ChannelName& channel) const;
    bool bloom_may_contain(uint64_t node_id, uint64_t channel_hash) const noexcept;
    bool has_exact(uint64_t node_id, uint64_t channel_hash) const;

    uint64_t revocations() const noexcept { return revocations_.load(std::memory_order_relaxed); }

    // The two bit positions of a pair: h & 0x7FFF and (h >> 15) & 0x7FFF, h = XXH3-64 of N LE, H LE, 0x01.
    static std::pair<uint32_t, uint32_t> bloom_bits(uint64_t node_id, uint64_t channel_hash) noexcept;

private:
    using ExactKey = std::pair<std::pair<uint64_t, uint64_t>, uint64_t>;
    using VerifiedKey = std::pair<std::pair<uint64_t, uint64_t>, std::string>;

    std::unique_ptr<std::array<std::atomic<uint8_t>, kBloomBytes>> bloom_;
    ShardedMap<ExactKey, bool, KeyedHash<ExactKey>> exact_;
    ShardedMap<VerifiedKey, bool, KeyedHash<VerifiedKey>> verified_;
    std::atomic<uint64_t> revocations_{0};
};

}  // namespace qel::zere::channel
