#pragma once
// ShardedMap: a concurrent hash map made of independent shards, each a flat hash map behind its own
// reader/writer lock. A key's shard is chosen from its hash, so operations on different shards never
// contend and readers of one shard share its lock.
//
// Callbacks passed to with/with_mut/update_or_insert/for_each/retain run while the shard's lock is
// held: they must be short and must not call back into the same map (that would deadlock) nor wait
// on anything outside it.

#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace qel {

// 4 x the logical processor count, rounded up to a power of two (at least 4).
size_t default_shard_count() noexcept;

template <class K, class V, class Hash = boost::hash<K>>
class ShardedMap {
public:
    using key_type = K;
    using mapped_type = V;

    ShardedMap() : ShardedMap(default_shard_count()) {}

    // `shard_count` is rounded up to a power of two (at least 1).
    explicit ShardedMap(size_t shard_count, Hash hash = Hash())
        : hash_(std::move(hash)),
          count_(std::bit_ceil(shard_count == 0 ? size_t{1} : shard_count)),
          shift_(count_ == 1 ? 0 : 64 - std::countr_zero(count_)),
          shards_(new Shard[count_]) {
        for (size_t i = 0; i < count_; ++i) shards_[i].map = Map(0, hash_);
    }

    ShardedMap(const ShardedMap&) = delete;
    ShardedMap& operator=(const ShardedMap&) = delete;

    size_t shard_count() const noexcept { return count_; }
    // The hash function every shard uses (its keys, for a keyed hasher).
    const Hash& hash_function() const noexcept { return hash_; }

    // Index of the shard that holds `key` (exposed for tests and for callers that pair a key with a
    // per-shard resource).
    size_t shard_index(const K& key) const noexcept { return index_of(hash_(key)); }

    // Inserts or overwrites; true when the key was new.
    bool insert_or_assign(K key, V value) {
        auto& s = shard_for(key);
        std::unique_lock lock(s.mu);
        return s.map.insert_or_assign(std::move(key), std::move(value)).second;
    }

    // Inserts a value built from `args` only when the key is absent; true when it was inserted.
    template <class... Args>
    bool try_emplace(K key, Args&&... args) {
        auto& s = shard_for(key);
        std::unique_lock lock(s.mu);
        return s.map.try_emplace(std::move(key), std::forward<Args>(args)...).second;
    }

    std::optional<V> get(const K& key) const {
        const auto& s = shard_for(key);
        std::shared_lock lock(s.mu);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        return it->second;
    }

    bool contains(const K& key) const {
        const auto& s = shard_for(key);
        std::shared_lock lock(s.mu);
        return s.map.contains(key);
    }

    // Removes the key; returns the value it held.
    std::optional<V> erase(const K& key) {
        auto& s = shard_for(key);
        std::unique_lock lock(s.mu);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        std::optional<V> out(std::move(it->second));
        s.map.erase(it);
        return out;
    }

    // Removes the key only while pred(const V&) holds, in one step under the shard's lock; returns the
    // value removed.
    template <class Pred>
    std::optional<V> erase_if_match(const K& key, Pred&& pred) {
        auto& s = shard_for(key);
        std::unique_lock lock(s.mu);
        auto it = s.map.find(key);
        if (it == s.map.end() || !pred(static_cast<const V&>(it->second))) return std::nullopt;
        std::optional<V> out(std::move(it->second));
        s.map.erase(it);
        return out;
    }

    // Runs fn(const V&) under the shard's shared lock. Returns fn's result (std::optional of it, empty
    // when the key is absent), or for a void fn whether the key was present.
    template <class Fn>
    auto with(const K& key, Fn&& fn) const {
        const auto& s = shard_for(key);
        std::shared_lock lock(s.mu);
        return call_found<const V&>(s.map, key, std::forward<Fn>(fn));
    }

    // Runs fn(V&) under the shard's exclusive lock; results as for `with`.
    template <class Fn>
    auto with_mut(const K& key, Fn&& fn) {
        auto& s = shard_for(key);
        std::unique_lock lock(s.mu);
        return call_found<V&>(s.map, key, std::forward<Fn>(fn));
    }

    // Under the shard's exclusive lock: when the key is absent inserts make(), then returns fn(V&) on
    // the (possibly new) value. Concurrent callers for one key therefore see one value.
    template <class Make, class Fn>
    auto update_or_insert(const K& key, Make&& make, Fn&& fn) -> std::invoke_result_t<Fn&, V&> {
        auto& s = shard_for(key);
        std::unique_lock lock(s.mu);
        auto it = s.map.find(key);
        if (it == s.map.end()) it = s.map.emplace(key, std::forward<Make>(make)()).first;
        return std::forward<Fn>(fn)(it->second);
    }

    // Under the shard's exclusive lock: fn(V* found, insert) with the key's value (nullptr when the key
    // is absent) and a callable insert(V) that adds the key. Returns fn's result. For a value whose
    // making may fail and must happen at most once per key: a concurrent caller for the same shard
    // waits until fn has returned.
    template <class Fn>
    decltype(auto) with_entry_locked(const K& key, Fn&& fn) {
        auto& s = shard_for(key);
        std::unique_lock lock(s.mu);
        auto it = s.map.find(key);
        V* found = it == s.map.end() ? nullptr : &it->second;
        auto insert = [&](V value) { s.map.insert_or_assign(key, std::move(value)); };
        return std::forward<Fn>(fn)(found, insert);
    }

    // Visits every entry, one shard at a time under that shard's shared lock. Entries changed
    // concurrently in other shards may or may not be seen.
    template <class Fn>
    void for_each(Fn&& fn) const {
        for (size_t i = 0; i < count_; ++i) {
            std::shared_lock lock(shards_[i].mu);
            for (const auto& [k, v] : shards_[i].map) fn(k, v);
        }
    }

    // Keeps the entries for which pred(const K&, V&) is true (pred may modify the value); returns the
    // number removed. One shard at a time under its exclusive lock.
    template <class Pred>
    size_t retain(Pred&& pred) {
        size_t removed = 0;
        for (size_t i = 0; i < count_; ++i) {
            std::unique_lock lock(shards_[i].mu);
            removed += boost::unordered::erase_if(
                shards_[i].map, [&](auto& kv) { return !pred(static_cast<const K&>(kv.first), kv.second); });
        }
        return removed;
    }

    // Sum of the shard sizes; a moment's view when other threads write.
    size_t size() const {
        size_t n = 0;
        for (size_t i = 0; i < count_; ++i) {
            std::shared_lock lock(shards_[i].mu);
            n += shards_[i].map.size();
        }
        return n;
    }

    bool empty() const { return size() == 0; }

    void clear() {
        for (size_t i = 0; i < count_; ++i) {
            std::unique_lock lock(shards_[i].mu);
            shards_[i].map.clear();
        }
    }

private:
    using Map = boost::unordered_flat_map<K, V, Hash>;

    // One cache-line pair per shard so that neighbouring locks do not share a line.
    struct alignas(128) Shard {
        mutable std::shared_mutex mu;
        Map map;
    };

    size_t index_of(size_t h) const noexcept {
        if (shift_ == 0) return 0;
        // boost::hash is the identity for integers: mix before taking the top bits.
        const uint64_t mixed = static_cast<uint64_t>(h) * 0x9E3779B97F4A7C15ULL;
        return static_cast<size_t>(mixed >> shift_);
    }
    Shard& shard_for(const K& key) noexcept { return shards_[index_of(hash_(key))]; }
    const Shard& shard_for(const K& key) const noexcept { return shards_[index_of(hash_(key))]; }

    template <class Ref, class M, class Fn>
    static auto call_found(M& map, const K& key, Fn&& fn) {
        using R = std::invoke_result_t<Fn&, Ref>;
        auto it = map.find(key);
        if constexpr (std::is_void_v<R>) {
            if (it == map.end()) return false;
            fn(static_cast<Ref>(it->second));
            return true;
        } else {
            if (it == map.end()) return std::optional<std::remove_cvref_t<R>>();
            return std::optional<std::remove_cvref_t<R>>(fn(static_cast<Ref>(it->second)));
        }
    }

    Hash hash_;
    size_t count_;
    int shift_;
    std::unique_ptr<Shard[]> shards_;
};

}  // namespace qel
