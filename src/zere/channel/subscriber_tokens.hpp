#pragma once
// The subscriber token cache: per (subscriber node id, channel hash) the token chain that admitted the
// subscriber, the hash it was verified against (the channel hash, or the queue-group hash for a group
// admitted by a group token) and whether the publish-time check has already verified its signatures.
// Written by admission, removed by Unsubscribe, read by the publish-time check and re-verified by the
// authorisation upkeep.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/keyed_hash.hpp"
#include "base/sharded_map.hpp"
#include "zere/identity/token.hpp"

namespace qel::zere::channel {

struct SubscriberToken {
    SubscriberToken(TokenChain c, uint64_t h) : chain(std::move(c)), verified_hash(h) {}
    TokenChain chain;
    uint64_t verified_hash = 0;
    std::atomic<bool> signatures_checked{false};
};

class SubscriberTokenCache {
public:
    using Key = std::pair<uint64_t, uint64_t>;  // (subscriber node id, channel hash)

    // Stores an entry, replacing (and returning) an older one.
    std::shared_ptr<SubscriberToken> insert(uint64_t node, uint64_t channel_hash, TokenChain chain,
                                            uint64_t verified_hash) {
        auto entry = std::make_shared<SubscriberToken>(std::move(chain), verified_hash);
        std::shared_ptr<SubscriberToken> old;
        map_.with_entry_locked(Key{node, channel_hash}, [&](std::shared_ptr<SubscriberToken>* found, auto insert_fn) {
            if (found)
                old = std::exchange(*found, entry);
            else
                insert_fn(entry);
        });
        return old;
    }
    std::shared_ptr<SubscriberToken> get(uint64_t node, uint64_t channel_hash) const {
        return map_.get(Key{node, channel_hash}).value_or(nullptr);
    }
    // Removes and returns the entry.
    std::shared_ptr<SubscriberToken> take(uint64_t node, uint64_t channel_hash) {
        return map_.erase(Key{node, channel_hash}).value_or(nullptr);
    }
    // Visits every entry, one shard at a time (the upkeep's sweep).
    template <class Fn>
    void for_each(Fn&& fn) const {
        map_.for_each([&](const Key& k, const std::shared_ptr<SubscriberToken>& v) { fn(k.first, k.second, v); });
    }
    size_t size() const { return map_.size(); }

private:
    ShardedMap<Key, std::shared_ptr<SubscriberToken>, KeyedHash<Key>> map_;
};

}  // namespace qel::zere::channel
