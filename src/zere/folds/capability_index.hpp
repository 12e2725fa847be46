#pragma once
// The capability index: the capability fold, keyed by (record key, publisher node id), one entry per
// key holding the latest capability record of that publisher, with the tag postings (an inverted
// index of tags, derived keys, regions and classes) as its aux part. Entries live `ttl_secs` seconds
// after their apply (at most kCapabilityMaxTtlSecs), 60 s when the record carries none; the fold's
// sweeper removes them.
//
// Lock order: entries (state) before postings (aux), as the sweeper and the peer failure hook take them.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "base/lru.hpp"
#include "base/result.hpp"
#include "zere/capability/sets.hpp"
#include "zere/folds/fold.hpp"
#include "zere/folds/records.hpp"
#include "zere/folds/sweeper.hpp"

namespace qel::zere::folds {

inline constexpr uint32_t kCapabilityDefaultTtlSecs = 60;
// Any peer can relay freshly signed records of new entities, so what one record may claim is bounded:
// a lifetime of at most 24 h (a record asking for more lives 24 h; its owner refreshes it long before),
// at most 1024 entries per publisher and 16,384 in all. A new key beyond the publisher's cap is refused
// and counted (`FoldCounters::refused`).
//
// The 16,384 entries are shared between the sources that fill them (the neighbour that delivered an
// entry; the publisher itself for its own records), so a neighbour relaying made-up entities cannot
// lock newcomers out: a new key in a full index evicts the oldest entry of its own source when that
// source holds at least its fair part (16,384 / sources), and otherwise the oldest entry of the source
// holding the most. A source holding no more than its fair part never loses an entry to another's;
// each eviction is counted (`SourceShares::evictions`).
inline constexpr uint32_t kCapabilityMaxTtlSecs = 86'400;
inline constexpr size_t kCapabilityMaxEntriesPerPublisher = 1024;
inline constexpr size_t kCapabilityMaxEntries = 16'384;

struct FoldKey {
    uint64_t key = 0;
    uint64_t publisher = 0;
    friend bool operator==(const FoldKey&, const FoldKey&) = default;
};

// Keyed hash of a FoldKey for the entry map and the group sets.
struct FoldKeyHash {
    KeyedHash<std::pair<uint64_t, uint64_t>> h;
    size_t operator()(const FoldKey& k) const noexcept { return h({k.key, k.publisher}); }
};

// The posting sets' cheap unkeyed multiply-and-rotate hash.
struct FoldKeyFastHash {
    size_t operator()(const FoldKey& k) const noexcept {
        constexpr uint64_t c = 0x517cc1b727220a95ULL;
        uint64_t h = k.key * c;
        h = (h << 5) | (h >> 59);
        return (h ^ k.publisher) * c;
    }
};

// A kind-1 record as the index consumes it (envelope, payload, signature).
using CapabilityIndexEntry = FoldRecord<CapabilityRecord>;

// What a verified owner certificate of an announcement claims: the publisher is owned by `org` at
// certificate `generation`. Kept beside the record (it never travels); a raised revocation floor
// retracts it.
struct OwnerClaim {
    std::array<uint8_t, 32> org{};
    uint32_t generation = 0;
    friend bool operator==(const OwnerClaim&, const OwnerClaim&) = default;
};

struct IndexedEntry {
    CapabilityRecord content;
    uint64_t inserted_at_ns = 0;
    uint64_t expires_at_ns = 0;
    uint64_t publisher = 0;
    uint64_t generation = 0;
    // When the publisher issued the record (its own wall clock, ns; signed with the announcement). A
    // copy keeps its author's time however late and by whom it is delivered.
    uint64_t issued_wall_ns = 0;
    // Delivered by a neighbour (a relayed or handed-over copy), not by the publisher itself.
    bool relayed = false;
    std::optional<OwnerClaim> owner;
    // The content's tag texts parsed once at the apply into a set without metadata (texts that do not
    // parse are left out); queries test filters and build views on it, also after the locks are gone.
    std::shared_ptr<const capability::CapabilitySet> parsed;

    uint64_t group() const noexcept { return publisher; }

    // Versions counted from the wall clock at a node's build, in microseconds, lie above this (the
    // year 2001); a publisher that counts its versions from 1 tells nothing of when its life began.
    static constexpr uint64_t kWallVersionFloor = 1'000'000'000'000'000ULL;
    // Whether the record comes from a life of its publisher begun after `wall_ns` (0: any life). A
    // life's versions count up from its build's wall time in microseconds, so a version above the
    // instant is a later life's, and every record of a life that ran before it, whenever issued and
    // however late delivered, is below it. For versions not counted from the wall clock, the record's
    // issue time stands in.
    bool of_a_life_after(uint64_t wall_ns) const noexcept {
        if (wall_ns == 0) return true;
        if (generation < kWallVersionFloor) return issued_wall_ns > wall_ns;
        return generation > wall_ns / 1000;
    }
    // The record as stored: stamped with the clock, living ttl_secs (60 s when absent).
    static IndexedEntry from_record(CapabilityIndexEntry&& record, uint64_t now_ns);
    // The tag texts parsed into a capability set without metadata.
    static std::shared_ptr<const capability::CapabilitySet> parse_tags(const std::vector<std::string>& texts);
    // Same class, region, tags (in order) and hardware summary: the postings would not change.
    static bool same_index_keys(const IndexedEntry& a, const IndexedEntry& b);
};

// The keys derived from an entry's tags and hardware summary ("model:..", "tool:..", "gpu:present",
// "gpu:vendor:.."), each once, in order.
std::vector<std::string> derived_keys(const CapabilityRecord& record);

using CapabilityState = FoldState<FoldKey, IndexedEntry, FoldKeyHash>;

// Which source delivered each entry of the index and in what order (oldest first per source). Kept
// under the postings lock with the postings, so every writer that removes an entry forgets it here.
class SourceShares {
public:
    // Records `key` as delivered by `source` (a new key, or a refresh that moves it to the back of its
    // share). A held key keeps its share unless `source` is `direct_source` (the publisher itself).
    void touch(const FoldKey& key, uint64_t source, uint64_t direct_source);
    void forget(const FoldKey& key);
    // The entry to evict so that `source` can add a new key to an index at its cap `cap`: the oldest
    // of its own share when it holds at least cap / sources, else the oldest of the largest share.
    std::optional<FoldKey> victim(uint64_t source, size_t cap) const;

    size_t share_of(uint64_t source) const;
    size_t sources() const noexcept { return shares_.size(); }
    size_t size() const noexcept { return held_.size(); }
    uint64_t evictions() const noexcept { return evictions_.load(std::memory_order_relaxed); }
    void count_eviction() noexcept { evictions_.fetch_add(1, std::memory_order_relaxed); }

private:
    struct Held {
        uint64_t source = 0;
        uint64_t ticket = 0;
    };
    struct Share {
        std::map<uint64_t, FoldKey> order;  // ticket -> key, oldest first
    };
    void resize(uint64_t source, size_t before, size_t after);

    boost::unordered_flat_map<FoldKey, Held, FoldKeyHash> held_;
    boost::unordered_flat_map<uint64_t, Share, KeyedHash<uint64_t>> shares_;
    std::set<std::pair<size_t, uint64_t>> by_size_;  // (entries held, source)
    uint64_t next_ticket_ = 0;
    std::atomic<uint64_t> evictions_{0};
};

struct TagPostings {
    using PostingSet = boost::unordered_flat_set<FoldKey, FoldKeyFastHash>;
    boost::unordered_flat_map<std::string, PostingSet, KeyedHash<std::string>> by_tag;
    boost::unordered_flat_map<std::string, PostingSet, KeyedHash<std::string>> by_derived;
    boost::unordered_flat_map<std::string, PostingSet, KeyedHash<std::string>> by_region;
    boost::unordered_flat_map<uint8_t, PostingSet, KeyedHash<uint8_t>> by_class;

    void add(const FoldKey& key, const CapabilityRecord& record);
    void remove(const FoldKey& key, const CapabilityRecord& record);
    // Run under both write locks for each entry that leaves the index (sweeper, purge, eviction).
    void on_remove(const FoldKey& key, const IndexedEntry& entry) {
        remove(key, entry.content);
        shares.forget(key);
    }
    bool empty() const noexcept {
        return by_tag.empty() && by_derived.empty() && by_region.empty() && by_class.empty();
    }

    // Publisher ids in ascending order, each once: a finished query answer that the next identical
    // question copies instead of gathering and sorting it again. The caller holds the state's and the
    // postings' locks (read or write). A list stays valid until an entry posted under its text (or,
    // for the list of all publishers, any entry) is added or removed; refreshes that keep an entry's
    // index keys leave it valid.
    using Publishers = std::shared_ptr<const std::vector<uint64_t>>;
    // The publishers of the entries carrying the tag `text`.
    Publishers tag_publishers(const CapabilityState& state, const std::string& text) const;
    // The publishers of every entry (the groups of the state).
    Publishers all_publishers(const CapabilityState& state) const;

    SourceShares shares;

private:
    void forget_lists(const CapabilityRecord& record);

    // Readers share the postings lock, so the lists they fill have a lock of their own. At most one list
    // per posted tag text: a list is stored only for a text with a posting and dropped with it.
    mutable std::mutex lists_mu_;
    mutable boost::unordered_flat_map<std::string, Publishers, KeyedHash<std::string>> tag_lists_;
    mutable Publishers all_list_;
};

using CapabilityFold = FoldHandle<CapabilityState, TagPostings>;

// The compiled form of a query: an entry is a candidate when it carries every `all_tags` text, at
// least one `any_tags` text (when there are any), at least one derived key of every non-empty group,
// and the region, class and record key when those are given. Nothing set: every entry.
struct IndexClauses {
    std::optional<uint64_t> key;
    std::vector<std::string> all_tags;
    std::vector<std::string> any_tags;
    std::vector<std::vector<std::string>> groups;
    std::optional<std::string> region;
    std::optional<uint8_t> capability_class;
};

// A candidate set: one posting set of the index itself (valid only while the caller holds the
// postings lock) or a set of its own.
class CandidateSet {
public:
    using Set = TagPostings::PostingSet;
    CandidateSet() : owned_(std::make_unique<Set>()) {}
    explicit CandidateSet(const Set* shared) : shared_(shared) {}
    explicit CandidateSet(Set owned) : owned_(std::make_unique<Set>(std::move(owned))) {}

    const Set& keys() const noexcept { return shared_ ? *shared_ : *owned_; }
    bool is_shared() const noexcept { return shared_ != nullptr; }
    size_t size() const noexcept { return keys().size(); }
    bool empty() const noexcept { return keys().empty(); }

private:
    const Set* shared_ = nullptr;
    std::unique_ptr<Set> owned_;
};

class CapabilityIndex {
public:
    // Applies one record: seq 0 is refused (InvalidGeneration with the publisher, counted ignored,
    // nothing locked); a held entry is replaced only by a strictly larger seq (Updated), else the
    // record is Ignored; a new key is Inserted, unless the publisher holds
    // kCapabilityMaxEntriesPerPublisher (then Ignored, counted refused); in a full index it evicts one
    // entry by the share rule above. Inserts and updates wake the watch. The record's source is its
    // publisher.
    static Result<FoldApplyOutcome, FoldError> upsert(const CapabilityFold& fold, CapabilityIndexEntry record);
    // The same, storing the ownership the record's verified owner certificate claims; `source` is the
    // neighbour that delivered the record (none: the publisher itself).
    static Result<FoldApplyOutcome, FoldError> upsert(const CapabilityFold& fold, CapabilityIndexEntry record,
                                                      std::optional<OwnerClaim> owner,
                                                      std::optional<uint64_t> source = std::nullopt);

    // Removes every entry of `publisher` under both write locks (a failed peer): postings go with
    // them, each counts purged and leaves live; the watch is woken once when anything went.
    static size_t purge_publisher(const CapabilityFold& fold, uint64_t publisher);
    // The same, handing back what went (for a failed peer that may be heard again on its session).
    // Only entries inserted at or before `inserted_until_ns` (node clock, monotonic), or, with
    // `later_life_after_wall_ns` (0: no such bound), entries not of a life begun after that wall instant
    // go: a peer that fell silent at that instant on one session and announced since over another (a
    // new life of it, restarted meanwhile) keeps what it announced since, while a copy of what the life
    // that fell silent said, delivered late (a neighbour's hand-over or relay), goes with it. With
    // `relayed_stay`, a neighbour's copy taken in after `inserted_until_ns` stays whatever its life:
    // only what the publisher delivered itself is judged by it.
    static std::vector<IndexedEntry> take_publisher(const CapabilityFold& fold, uint64_t publisher,
                                                    uint64_t inserted_until_ns = UINT64_MAX,
                                                    uint64_t later_life_after_wall_ns = 0, bool relayed_stay = false);
    // Puts back entries a purge took, as they were (generation, expiry; not an ownership claim, which a
    // revocation floor raised meanwhile could not retract): an entry since
    // expired, or whose key was applied again meanwhile, is left out. Within the caps and without
    // evicting anything: once the publisher's part or the index is full the rest stays out. The
    // number put back; the watch is woken once when any was.
    static size_t restore_entries(const CapabilityFold& fold, const std::vector<IndexedEntry>& entries);

    // The keys whose entries satisfy `clauses`, from the postings. The caller holds the state's and the
    // postings' locks (read or write) for as long as it uses the result. Single-clause lookups share
    // the stored posting set; intersections start from the smallest posting and stop once empty.
    static CandidateSet candidates(const CapabilityState& state, const TagPostings& postings,
                                   const IndexClauses& clauses);

    // Whether any entry of `publisher` was inserted after `after_ns` (node clock, monotonic) and, when
    // `also` is given, passes it.
    static bool inserted_after(const CapabilityFold& fold, uint64_t publisher, uint64_t after_ns,
                               const std::function<bool(const IndexedEntry&)>& also = {});

    // Copies of the entries of one publisher, ordered by record key.
    static std::vector<IndexedEntry> entries_of(const CapabilityFold& fold, uint64_t publisher);
};

// A peer's view derived from the capability index: its entries, and the index state (the change
// counter of the watch) they were read at.
struct PeerCapabilityView {
    uint64_t node_id = 0;
    uint64_t index_state = 0;
    std::vector<IndexedEntry> entries;
};

// The peer view cache: at most 256 views, least recently used first out, behind one lock. A lookup
// whose recorded index state is not the current one derives the view again.
class PeerViewCache {
public:
    static constexpr size_t kCapacity = 256;

    std::shared_ptr<const PeerCapabilityView> view(const CapabilityFold& fold, uint64_t node_id);
    size_t size() const;
    bool contains(uint64_t node_id) const;

private:
    mutable std::mutex mu_;
    LruCache<uint64_t, std::shared_ptr<const PeerCapabilityView>> cache_{kCapacity};
};

}  // namespace qel::zere::folds
