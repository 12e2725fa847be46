#pragma once
// What the capability index stores of an announcement, and the expiry index the node's upkeep tasks
// walk to retire timed entries.
//
// Index this announcement: `ingest_announcement(fold, announcement, owner)`; it builds the entry with
// `entry_from_announcement` and applies it with `folds::CapabilityIndex::upsert`.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "zere/capability/announcement.hpp"
#include "zere/folds/capability_index.hpp"

namespace qel::zere::capability {

// The index entry of an announcement: record key 0, class 0, the tags as canonical texts in byte
// order, the region of the first "scope:region:" text in that order, the hardware summary of the
// hardware view (absent without memory and without a GPU), the allow-lists, reflexive address and
// metadata copied, `owner` stored as given. The envelope carries kind 1, the node id, the version
// (0 raised to 1) as its generation, the timestamp in microseconds and the ttl; the signature is 64
// zero bytes.
folds::CapabilityIndexEntry entry_from_announcement(const CapabilityAnnouncement& announcement,
                                                    std::optional<uint64_t> owner = std::nullopt);

// Builds the announcement's entry and applies it to the node's capability fold.
Result<folds::FoldApplyOutcome, folds::FoldError> ingest_announcement(const folds::CapabilityFold& fold,
                                                                      const CapabilityAnnouncement& announcement,
                                                                      std::optional<uint64_t> owner = std::nullopt);

// ---- expiry index --------------------------------------------------------------------------------

// A 97-byte key: a kind byte, two 32-byte ids that take part in the order only when the kind is not
// 0, and a final 32-byte id. Keys compare by kind, then (kind not 0) the two ids, then the final id,
// as unsigned bytes; two kind-0 keys that differ only in the middle ids are the same key.
struct ExpiryKey {
    uint8_t kind = 0;
    std::array<uint8_t, 32> first{};
    std::array<uint8_t, 32> second{};
    std::array<uint8_t, 32> last{};

    static constexpr size_t kSize = 97;
    std::array<uint8_t, kSize> bytes() const;
};

struct ExpiryKeyLess {
    bool operator()(const ExpiryKey& a, const ExpiryKey& b) const noexcept;
};

// Timed entries: each holds an optional payload with its own deadline, and a deadline for the entry
// itself (instants on the owner's clock). The owner guards it with its own lock.
template <class Payload>
class ExpiryIndex {
public:
    struct Entry {
        std::optional<Payload> payload;
        uint64_t payload_deadline = 0;
        uint64_t entry_deadline = 0;
    };

    // Inserts or replaces the entry of `key`.
    void put(const ExpiryKey& key, Entry entry) { entries_[key] = std::move(entry); }
    const Entry* find(const ExpiryKey& key) const {
        auto it = entries_.find(key);
        return it == entries_.end() ? nullptr : &it->second;
    }
    size_t size() const noexcept { return entries_.size(); }

    // One walk in key order: a present payload whose deadline is not after `now` is dropped and its
    // key reported (once); an entry whose own deadline is not after `now` is removed. The keys come
    // back in ascending order.
    std::vector<ExpiryKey> drain_due(uint64_t now) {
        std::vector<ExpiryKey> due;
        for (auto it = entries_.begin(); it != entries_.end();) {
            Entry& e = it->second;
            if (e.payload && now >= e.payload_deadline) {
                e.payload.reset();
                due.push_back(it->first);
            }
            if (now >= e.entry_deadline)
                it = entries_.erase(it);
            else
                ++it;
        }
        return due;
    }

private:
    std::map<ExpiryKey, Entry, ExpiryKeyLess> entries_;
};

}  // namespace qel::zere::capability
