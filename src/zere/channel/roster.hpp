#pragma once
// The channel roster: a publishing node's record of who subscribed to which of its channels.
//
// Two indexes kept in step: `channels` (channel -> its entry: plain subscribers and named queue
// groups) and `peers` (subscriber -> the channels it holds here). A subscriber sits at most once per
// channel, either in the plain set or in exactly one queue group. A publish goes to every plain
// subscriber and to one member of each queue group, taken in turn.
//
// Locking, outermost first: a `channels` shard (write-held across one add, and across the emptiness
// re-check before an entry is dropped), then an entry's writer lock, then a `queue_groups` shard, then
// a group's writer lock. `peers` shards are taken only after the `channels` shard is released.
//
// What a publish reads is kept as immutable snapshots swapped whole behind atomic pointers: an entry's
// plain subscribers with its queue groups (rebuilt by the writer that changed them, under the entry's
// writer lock) and each group's member list. `members` takes the entry from its `channels` shard and
// reads the rest of the delivery list without a lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/keyed_hash.hpp"
#include "base/sharded_map.hpp"
#include "zere/node/channel_name.hpp"

namespace qel::zere::channel {

// Shard count of the small per-channel and per-peer sets (a power of two, at least 2).
inline constexpr size_t kRosterSetShards = 4;

struct QueueGroup {
    using MemberList = std::vector<uint64_t>;

    QueueGroup() : members(std::make_shared<const MemberList>()) {}

    std::atomic<std::shared_ptr<const MemberList>> members;
    std::atomic<uint64_t> next{0};  // picks so far; never reset while the group lives
    std::mutex write_lock;          // held by writers while they build and swap a new list

    std::shared_ptr<const MemberList> load() const noexcept { return members.load(std::memory_order_acquire); }
};

class ChannelEntry {
public:
    // What one publish reads: the plain subscribers (in the order they came) and the queue groups.
    struct Snapshot {
        std::vector<uint64_t> plain;
        std::vector<uint64_t> plain_sorted;  // the same ids, for duplicate checks against group picks
        std::vector<std::shared_ptr<QueueGroup>> groups;
    };

    ChannelEntry();

    // Takes `node` out of the plain set, or out of the first queue group that holds it (the last member
    // fills its place; an emptied group is dropped). True when the node was held.
    bool remove_member(uint64_t node);
    // No plain subscriber and no queue group with members.
    bool is_empty() const;

    bool has_subscriber(uint64_t node) const { return subscribers_.contains(node); }
    // The name of the queue group that holds `node`, if any.
    std::optional<std::string> group_of(uint64_t node) const;
    // A snapshot of a group's member list (empty when the group does not exist).
    std::vector<uint64_t> group_members(const std::string& group) const;
    size_t group_count() const { return queue_groups_.size(); }

    std::shared_ptr<const Snapshot> snapshot() const noexcept { return snapshot_.load(std::memory_order_acquire); }

private:
    friend class ChannelRoster;
    bool remove_member_locked(uint64_t node);
    // Rebuilds the snapshot from the sets; under write_mu_.
    void republish();

    ShardedMap<uint64_t, bool, KeyedHash<uint64_t>> subscribers_;
    ShardedMap<std::string, std::shared_ptr<QueueGroup>, KeyedHash<std::string>> queue_groups_;
    std::mutex write_mu_;
    std::vector<uint64_t> plain_order_;  // the plain subscribers in the order they came; under write_mu_
    std::atomic<std::shared_ptr<const Snapshot>> snapshot_;
};

class ChannelRoster {
public:
    ChannelRoster() = default;
    ChannelRoster(const ChannelRoster&) = delete;
    ChannelRoster& operator=(const ChannelRoster&) = delete;

    // Adds `node` to `channel`, plainly or in queue group `group`; a node already there stays put, a
    // node elsewhere in the channel moves. The channel is recorded in the node's set in every case.
    void add(const ChannelId& channel, uint64_t node, std::optional<std::string> group = std::nullopt);
    // Takes `node` out of `channel` and drops what is left empty; a node not subscribed changes nothing.
    void remove(const ChannelId& channel, uint64_t node);
    // Forgets a departed node everywhere; the channels it left.
    std::vector<ChannelId> remove_peer(uint64_t node);

    // The node ids one publish goes to: the plain subscribers, then one pick per non-empty queue group,
    // without duplicates. Each call advances the picked groups' counters by one.
    std::vector<uint64_t> members(const ChannelId& channel) const;

    bool is_subscribed(uint64_t node, const ChannelId& channel) const;
    // The number of channels `node` holds here (0 when none).
    uint64_t channel_count(uint64_t node) const;
    // The channels `node` holds here (any order).
    std::vector<ChannelId> channels_of(uint64_t node) const;
    // A read of the channel's entry, or none.
    std::shared_ptr<const ChannelEntry> get(const ChannelId& channel) const;
    size_t channel_entries() const { return channels_.size(); }
    size_t peer_entries() const { return peers_.size(); }

private:
    using PeerSet = ShardedMap<ChannelId, bool, KeyedHash<ChannelId>>;
    ShardedMap<ChannelId, std::shared_ptr<ChannelEntry>, KeyedHash<ChannelId>> channels_;
    ShardedMap<uint64_t, std::shared_ptr<PeerSet>, KeyedHash<uint64_t>> peers_;
};

}  // namespace qel::zere::channel
