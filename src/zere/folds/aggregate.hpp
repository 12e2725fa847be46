#pragma once
// Aggregation over the capability fold: how many nodes per region offer a GPU, the largest memory
// announced per publisher, and so on. `aggregate` selects entries with an optional matcher, puts each
// into the buckets its `GroupBy` gives, accumulates per bucket and returns one row per bucket, sorted by
// bucket text (bytes ascending).
//
// What an entry of the index offers here: its class (the first half of its key, the record key; 0 for
// entries built from received announcements), its node id (the publisher, the second half), its tag
// texts, its region and its state. The state is the record's four-valued field (stored as
// `CapabilityRecord::capability_class`): idle 0, busy 1, reserved 2, faulty 3.
//
// The whole scan runs under the index's shared lock and changes nothing; rows are built and sorted
// after the lock is released. Unparsable tags, malformed axis keys and values that are not numbers
// contribute nothing; the only failure is a matcher that does not compile (a regex).

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "zere/capability/matcher.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/folds/query_documents.hpp"

namespace qel::zere::folds {

enum class CapabilityEntryState : uint8_t { Idle = 0, Busy = 1, Reserved = 2, Faulty = 3 };

// "idle", "busy", "reserved", "faulty".
std::string_view state_word(CapabilityEntryState state) noexcept;
// The entry's state; a stored value above 3 cannot be decoded, so it never occurs.
CapabilityEntryState entry_state(const IndexedEntry& entry) noexcept;

struct AggregateRow {
    std::string bucket;
    uint64_t value = 0;
    friend bool operator==(const AggregateRow&, const AggregateRow&) = default;
};

// A tag value read as a number: an optional single '+', then one or more ASCII digits and nothing
// else, fitting in 64 bits. Nothing for anything else (empty, '-', spaces, a fraction, an exponent).
std::optional<uint64_t> parse_tag_number(std::string_view text) noexcept;

// The value of an axis tag with a value whose axis and key are `axis` and `key` (either separator):
// the same answer as `capability::tag_axis_value`, as a view into `tag` and without parsing it whole.
std::optional<std::string_view> tag_value_view(std::string_view tag, TagAxis axis, std::string_view key) noexcept;

// The stems below `prefix`, one per tag in order (possibly repeated): a tag equal to the prefix gives
// "(present)"; a tag continuing the prefix with '.' gives the text after that dot up to the next '.',
// ':' or '=' (or the end) when that is not empty; any other tag gives nothing.
std::vector<std::string> tag_stems(std::string_view prefix, std::span<const std::string> tags);

// The bucket texts of an entry (possibly none), without duplicates:
//   Class / Publisher  "0x" and the class / node id in lower-case hex without leading zeros ("0x0")
//   State              its state word
//   Region             the region text, or "(none)" when the entry has none
//   TagStem            `tag_stems` of the prefix, sorted by bytes, each once
//   TagValue           the values of the tags with the group's axis and key, sorted by bytes, each once
std::vector<std::string> keys_for(const GroupBy& group, const IndexedEntry& entry, uint64_t node_id);

// `tag_value_view` for one axis and key, prepared once for a scan ("<axis word>.<key>" built once).
class AxisKeyProbe {
public:
    AxisKeyProbe(TagAxis axis, std::string_view key);
    std::optional<std::string_view> value_of(std::string_view tag) const noexcept {
        // A key holding a separator matches no tag: a tag's own key ends at its first separator.
        // The separator's place first: it turns most tags away before any text is compared.
        if (never_ || tag.size() <= prefix_.size()) return std::nullopt;
        const char sep = tag[prefix_.size()];
        if ((sep != '=' && sep != ':') || std::memcmp(tag.data(), prefix_.data(), prefix_.size()) != 0)
            return std::nullopt;
        return tag.substr(prefix_.size() + 1);
    }

private:
    std::string prefix_;
    bool never_ = false;
};

// `keys_for` prepared once for a scan. `append` adds views that point into the entry's texts or into
// `scratch` (which must outlive them and is overwritten by the next call).
class BucketKeyMaker {
public:
    explicit BucketKeyMaker(const GroupBy& group);
    void append(const IndexedEntry& entry, uint64_t node_id, std::string& scratch,
                std::vector<std::string_view>& out) const;

private:
    enum class Kind : uint8_t { Class, State, Region, Publisher, TagStem, TagValue };
    Kind kind_ = Kind::Class;
    std::string prefix_;                 // TagStem
    std::optional<AxisKeyProbe> probe_;  // TagValue
};

// One row per bucket of the entries that `matcher` (none: every entry) selects, the value being what
// `agg` asks for:
//   Count                 (entry, bucket) pairs, saturating
//   DistinctPublishers    distinct node ids
//   DistinctValues        distinct values of the tags with the aggregation's axis and key
//   Sum/Min/MaxNumericTag the sum (saturating), smallest or largest number read from the tags named by
//                         "axis_key"; 0 when none was read or the axis key is malformed
// Faulty entries count like any other.
Result<std::vector<AggregateRow>, capability::TagMatcherError> aggregate(const CapabilityFold& fold,
                                                                         const TagMatcher* matcher,
                                                                         const GroupBy& group, const Aggregation& agg);

}  // namespace qel::zere::folds
