#pragma once
// The channels component as construction makes it: the channel roster, the channel authorisation
// guard, the membership admission flag and the membership penalty table. Subscribing, publishing and
// the guard's checks fill and read them.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "zere/node/tables.hpp"

namespace qel::zere::node {

// Per-channel subscriber sets, and per node the channels it subscribes to. Channels are keyed by
// their 64-bit channel hash.
class ChannelRoster {
public:
    using NodeSet = std::set<uint64_t>;

    // Adds `node` to the roster of `channel`; true when it was new there.
    bool add(uint64_t channel, uint64_t node);
    // The subscribers of `channel`.
    NodeSet subscribers(uint64_t channel) const;
    // Forgets a departed peer: drops it from every roster it was on. Returns the channels it left.
    std::vector<uint64_t> remove_peer(uint64_t node);

    size_t channel_count() const { return by_channel_.size(); }
    size_t node_count() const { return by_node_.size(); }

private:
    NodeMap<uint64_t, NodeSet> by_channel_;
    NodeMap<uint64_t, NodeSet> by_node_;
};

// The channel authorisation guard, empty: a 32768-bit filter (4096 zero bytes, bit index = hash &
// 0x7fff), the verified and the exact maps, and a counter. The checks that use it come with the
// channel layer.
struct AuthGuard {
    static constexpr uint64_t kFilterMask = 0x7fff;
    std::unique_ptr<std::array<std::atomic<uint8_t>, 4096>> filter = std::make_unique<std::array<std::atomic<uint8_t>, 4096>>();
    uint64_t mask = kFilterMask;
    NodeMap<uint64_t, uint64_t> verified;  // channel-and-subject digest -> expiry (ns)
    NodeMap<uint64_t, uint64_t> exact;
    Counter counter{0};
};

// A peer's failed channel-membership requests.
struct MembershipPenalty {
    uint64_t window_start_ns = 0;
    uint16_t failures = 0;
    std::optional<uint64_t> penalty_until_ns;
};

struct ChannelsComponent {
    std::shared_ptr<ChannelRoster> channel_roster;
    std::shared_ptr<AuthGuard> auth_guard;
    std::shared_ptr<std::atomic<bool>> membership_admission_flag;
    std::shared_ptr<NodeMap<uint64_t, MembershipPenalty>> membership_penalties;
};

// The roster first; the guard, the flag and the penalties belong to the last construction phase and
// are added by build_channel_guards.
std::shared_ptr<ChannelsComponent> build_channels();
void build_channel_guards(ChannelsComponent& channels);

}  // namespace qel::zere::node
