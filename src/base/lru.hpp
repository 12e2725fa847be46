#pragma once
// LruCache: a bounded map that forgets its least recently used entry when full. Not internally
// locked: an owner shared between threads keeps it behind its own mutex (a `get` reorders entries,
// so even readers need exclusive access).

#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include <cstddef>
#include <list>
#include <optional>
#include <utility>

namespace qel {

template <class K, class V, class Hash = boost::hash<K>>
class LruCache {
public:
    // A capacity of 0 keeps nothing: every put is evicted at once.
    explicit LruCache(size_t capacity) : capacity_(capacity) {}

    LruCache(const LruCache&) = delete;
    LruCache& operator=(const LruCache&) = delete;
    LruCache(LruCache&&) = default;
    LruCache& operator=(LruCache&&) = default;

    size_t size() const noexcept { return order_.size(); }
    size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return order_.empty(); }

    // The value for `key`, made the most recently used. The pointer is valid until the next change
    // of the cache.
    V* get(const K& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        order_.splice(order_.begin(), order_, it->second);
        return &it->second->second;
    }

    // The value for `key` without changing its recency.
    const V* peek(const K& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second->second;
    }

    bool contains(const K& key) const { return index_.contains(key); }

    // Inserts or replaces `key` as the most recently used entry. Returns the entry that had to leave
    // to keep within capacity (with capacity 0, the entry just given).
    std::optional<std::pair<K, V>> put(K key, V value) {
        if (capacity_ == 0) return std::pair<K, V>(std::move(key), std::move(value));
        auto it = index_.find(key);
        if (it != index_.end()) {
            it->second->second = std::move(value);
            order_.splice(order_.begin(), order_, it->second);
            return std::nullopt;
        }
        std::optional<std::pair<K, V>> evicted;
        if (order_.size() >= capacity_) {
            auto last = std::prev(order_.end());
            index_.erase(last->first);
            evicted.emplace(std::move(*last));
            order_.erase(last);
        }
        order_.emplace_front(std::move(key), std::move(value));
        index_.emplace(order_.front().first, order_.begin());
        return evicted;
    }

    std::optional<V> erase(const K& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return std::nullopt;
        auto pos = it->second;
        index_.erase(it);
        std::optional<V> out(std::move(pos->second));
        order_.erase(pos);
        return out;
    }

    // Removes and returns the least recently used entry.
    std::optional<std::pair<K, V>> pop_lru() {
        if (order_.empty()) return std::nullopt;
        auto last = std::prev(order_.end());
        index_.erase(last->first);
        std::optional<std::pair<K, V>> out(std::move(*last));
        order_.erase(last);
        return out;
    }

    void clear() {
        index_.clear();
        order_.clear();
    }

    // Entries from most to least recently used.
    template <class Fn>
    void for_each(Fn&& fn) const {
        for (const auto& [k, v] : order_) fn(k, v);
    }

private:
    using List = std::list<std::pair<K, V>>;
    size_t capacity_;
    List order_;
    boost::unordered_flat_map<K, typename List::iterator, Hash> index_;
};

}  // namespace qel
