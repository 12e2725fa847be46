#include "zere/folds/capability_index.hpp"

#include <algorithm>
#include <string_view>

namespace qel::zere::folds {

namespace {

IndexedEntry make_entry(CapabilityIndexEntry&& record, uint64_t now_ns,
                        std::shared_ptr<const capability::CapabilitySet> parsed) {
    IndexedEntry e;
    e.parsed = std::move(parsed);
    e.content = std::move(record.payload);
    e.inserted_at_ns = now_ns;
    const uint32_t ttl = std::min(record.envelope.ttl_secs.value_or(kCapabilityDefaultTtlSecs), kCapabilityMaxTtlSecs);
    e.expires_at_ns = expiry_after(now_ns, ttl);
    e.publisher = record.envelope.node_id;
    e.generation = record.envelope.seq;
    const uint64_t us = record.envelope.timestamp_us;
    e.issued_wall_ns = us > UINT64_MAX / 1000 ? UINT64_MAX : us * 1000;
    return e;
}

}  // namespace

IndexedEntry IndexedEntry::from_record(CapabilityIndexEntry&& record, uint64_t now_ns) {
    auto tags = parse_tags(record.payload.tags);
    return make_entry(std::move(record), now_ns, std::move(tags));
}

std::shared_ptr<const capability::CapabilitySet> IndexedEntry::parse_tags(const std::vector<std::string>& texts) {
    auto set = std::make_shared<capability::CapabilitySet>();
    set->tags.reserve(texts.size());
    for (const auto& text : texts) {
        if (auto tag = capability::Tag::parse(text)) set->tags.insert(std::move(*tag));
    }
    return set;
}

bool IndexedEntry::same_index_keys(const IndexedEntry& a, const IndexedEntry& b) {
    return a.content.capability_class == b.content.capability_class && a.content.region == b.content.region &&
           a.content.tags == b.content.tags && a.content.hardware == b.content.hardware;
}

namespace {

// A software-axis tag "software.<key>[=|:<value>]": its key and value (empty without a separator).
// The reserved prefixes of the tag grammar cannot begin with "software.", so none is tested here.
bool software_tag(std::string_view text, std::string_view& key, std::string_view& value) {
    constexpr std::string_view prefix = "software.";
    if (!text.starts_with(prefix)) return false;
    const std::string_view rest = text.substr(prefix.size());
    const size_t sep = rest.find_first_of("=:");
    key = rest.substr(0, sep);
    value = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
    return true;
}

// K = prefix X "." suffix, with X free of '.'.
bool keyed_as(std::string_view key, std::string_view prefix, std::string_view suffix) {
    if (!key.starts_with(prefix)) return false;
    const std::string_view rest = key.substr(prefix.size());
    const size_t dot = rest.find('.');
    return dot != std::string_view::npos && rest.substr(dot + 1) == suffix;
}

void push_once(std::vector<std::string>& out, std::string key) {
    if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(std::move(key));
}

template <class Map, class K>
void post(Map& map, const K& index_key, const FoldKey& key) {
    map[index_key].insert(key);
}

template <class Map, class K>
void unpost(Map& map, const K& index_key, const FoldKey& key) {
    auto it = map.find(index_key);
    if (it == map.end()) return;
    it->second.erase(key);
    if (it->second.empty()) map.erase(it);
}

}  // namespace

std::vector<std::string> derived_keys(const CapabilityRecord& record) {
    std::vector<std::string> out;
    for (const auto& tag : record.tags) {
        std::string_view key, value;
        if (!software_tag(tag, key, value)) continue;
        if (keyed_as(key, "model.", "id"))
            push_once(out, "model:" + std::string(value));
        else if (keyed_as(key, "tool.", "tool_id"))
            push_once(out, "tool:" + std::string(value));
    }
    if (record.hardware) {
        const auto& hw = *record.hardware;
        if (hw.gpu_vendor || hw.gpu_count != 0) push_once(out, "gpu:present");
        if (hw.gpu_vendor) push_once(out, "gpu:vendor:" + *hw.gpu_vendor);
    }
    return out;
}

void TagPostings::add(const FoldKey& key, const CapabilityRecord& record) {
    for (const auto& tag : record.tags) post(by_tag, tag, key);
    for (const auto& d : derived_keys(record)) post(by_derived, d, key);
    if (record.region) post(by_region, *record.region, key);
    post(by_class, record.capability_class, key);
    forget_lists(record);
}

void TagPostings::remove(const FoldKey& key, const CapabilityRecord& record) {
    for (const auto& tag : record.tags) unpost(by_tag, tag, key);
    for (const auto& d : derived_keys(record)) unpost(by_derived, d, key);
    if (record.region) unpost(by_region, *record.region, key);
    unpost(by_class, record.capability_class, key);
    forget_lists(record);
}

void TagPostings::forget_lists(const CapabilityRecord& record) {
    std::lock_guard lock(lists_mu_);
    all_list_.reset();
    if (tag_lists_.empty()) return;
    for (const auto& tag : record.tags) tag_lists_.erase(tag);
}

TagPostings::Publishers TagPostings::tag_publishers(const CapabilityState& state, const std::string& text) const {
    {
        std::lock_guard lock(lists_mu_);
        if (auto it = tag_lists_.find(text); it != tag_lists_.end()) return it->second;
    }
    auto posting = by_tag.find(text);
    if (posting == by_tag.end()) return std::make_shared<const std::vector<uint64_t>>();
    // Built outside the list lock (the postings cannot change while the caller holds their lock); two
    // readers that race build the same list.
    auto ids = std::make_shared<std::vector<uint64_t>>();
    ids->reserve(posting->second.size());
    for (const FoldKey& k : posting->second) {
        auto it = state.entries.find(k);
        if (it != state.entries.end() && it->second.parsed) ids->push_back(it->second.publisher);
    }
    std::sort(ids->begin(), ids->end());
    ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
    Publishers out = std::move(ids);
    std::lock_guard lock(lists_mu_);
    tag_lists_.insert_or_assign(text, out);
    return out;
}

TagPostings::Publishers TagPostings::all_publishers(const CapabilityState& state) const {
    {
        std::lock_guard lock(lists_mu_);
        if (all_list_) return all_list_;
    }
    auto ids = std::make_shared<std::vector<uint64_t>>();
    ids->reserve(state.groups.size());
    for (const auto& [publisher, keys] : state.groups) ids->push_back(publisher);
    std::sort(ids->begin(), ids->end());
    Publishers out = std::move(ids);
    std::lock_guard lock(lists_mu_);
    all_list_ = out;
    return out;
}

void SourceShares::resize(uint64_t source, size_t before, size_t after) {
    if (before != 0) by_size_.erase({before, source});
    if (after != 0) by_size_.insert({after, source});
}

void SourceShares::touch(const FoldKey& key, uint64_t source, uint64_t direct_source) {
    const uint64_t ticket = next_ticket_++;
    auto held = held_.find(key);
    if (held != held_.end()) {
        const uint64_t from = held->second.source;
        if (from == source || source != direct_source) {
            // A refresh: the entry stays in its share and becomes that share's newest.
            Share& share = shares_[from];
            share.order.erase(held->second.ticket);
            share.order.emplace(ticket, key);
            held->second.ticket = ticket;
            return;
        }
        forget(key);
    }
    Share& share = shares_[source];
    const size_t before = share.order.size();
    share.order.emplace(ticket, key);
    resize(source, before, before + 1);
    held_.insert_or_assign(key, Held{source, ticket});
}

void SourceShares::forget(const FoldKey& key) {
    auto held = held_.find(key);
    if (held == held_.end()) return;
    const uint64_t source = held->second.source;
    auto share = shares_.find(source);
    if (share != shares_.end()) {
        const size_t before = share->second.order.size();
        share->second.order.erase(held->second.ticket);
        const size_t after = share->second.order.size();
        resize(source, before, after);
        if (after == 0) shares_.erase(share);
    }
    held_.erase(held);
}

size_t SourceShares::share_of(uint64_t source) const {
    auto it = shares_.find(source);
    return it == shares_.end() ? 0 : it->second.order.size();
}

std::optional<FoldKey> SourceShares::victim(uint64_t source, size_t cap) const {
    if (by_size_.empty()) return std::nullopt;
    const size_t mine = share_of(source);
    const size_t sources = shares_.size() + (mine == 0 ? 1 : 0);
    const size_t fair = std::max<size_t>(1, cap / sources);
    uint64_t from = source;
    if (mine < fair) from = by_size_.rbegin()->second;
    auto it = shares_.find(from);
    if (it == shares_.end() || it->second.order.empty()) return std::nullopt;
    return it->second.order.begin()->second;
}

Result<FoldApplyOutcome, FoldError> CapabilityIndex::upsert(const CapabilityFold& fold, CapabilityIndexEntry record) {
    return upsert(fold, std::move(record), std::nullopt);
}

Result<FoldApplyOutcome, FoldError> CapabilityIndex::upsert(const CapabilityFold& fold, CapabilityIndexEntry record,
                                                            std::optional<OwnerClaim> owner,
                                                            std::optional<uint64_t> source) {
    auto& counters = fold.counters();
    if (record.envelope.seq == 0) {
        counters.ignored.fetch_add(1, std::memory_order_relaxed);
        return std::unexpected(FoldError{FoldError::Kind::InvalidGeneration, record.envelope.node_id});
    }
    const FoldKey k{record.payload.key, record.envelope.node_id};
    const uint64_t from = source.value_or(record.envelope.node_id);
    // Parsed before the locks are taken: the write locks cover the lookup and the swap only.
    auto tag_set = IndexedEntry::parse_tags(record.payload.tags);
    auto& state = fold.state();
    auto& aux = fold.aux();

    std::unique_lock state_lock(state.mu);
    std::unique_lock aux_lock(aux.mu);
    auto it = state.entries.find(k);
    if (it != state.entries.end()) {
        IndexedEntry& old = it->second;
        if (record.envelope.seq <= old.generation) {
            counters.ignored.fetch_add(1, std::memory_order_relaxed);
            return FoldApplyOutcome::Ignored;
        }
        IndexedEntry fresh = make_entry(std::move(record), fold.clock().monotonic_ns(), std::move(tag_set));
        fresh.owner = owner;
        fresh.relayed = from != k.publisher;
        if (!IndexedEntry::same_index_keys(old, fresh)) {
            aux.data.remove(k, old.content);
            aux.data.add(k, fresh.content);
        }
        // The key includes the publisher, so the entry stays in the same group.
        old = std::move(fresh);
        aux.data.shares.touch(k, from, k.publisher);
        counters.updated.fetch_add(1, std::memory_order_relaxed);
        fold.watch().bump();
        return FoldApplyOutcome::Updated;
    }
    if (auto group = state.groups.find(k.publisher);
        group != state.groups.end() && group->second.size() >= kCapabilityMaxEntriesPerPublisher) {
        counters.refused.fetch_add(1, std::memory_order_relaxed);
        return FoldApplyOutcome::Ignored;
    }
    if (state.entries.size() >= kCapabilityMaxEntries) {
        // Room is made within the shares: the source's own oldest entry, or the largest share's.
        auto gone = aux.data.shares.victim(from, kCapabilityMaxEntries);
        auto it_gone = gone ? state.entries.find(*gone) : state.entries.end();
        if (it_gone == state.entries.end()) {
            counters.refused.fetch_add(1, std::memory_order_relaxed);
            return FoldApplyOutcome::Ignored;
        }
        state.remove_from_group(it_gone->second.group(), *gone);
        aux.data.on_remove(*gone, it_gone->second);
        state.entries.erase(it_gone);
        counters.live.fetch_sub(1, std::memory_order_relaxed);
        aux.data.shares.count_eviction();
    }
    IndexedEntry fresh = make_entry(std::move(record), fold.clock().monotonic_ns(), std::move(tag_set));
    fresh.owner = owner;
    fresh.relayed = from != k.publisher;
    aux.data.add(k, fresh.content);
    state.add_to_group(fresh.publisher, k);
    state.entries.emplace(k, std::move(fresh));
    aux.data.shares.touch(k, from, k.publisher);
    counters.inserted.fetch_add(1, std::memory_order_relaxed);
    counters.live.fetch_add(1, std::memory_order_relaxed);
    fold.watch().bump();
    return FoldApplyOutcome::Inserted;
}

namespace {

// Removes the publisher's entries inserted at or before `inserted_until_ns`, or not of a life begun
// after `later_life_after_wall_ns` (0: no such bound; with `relayed_stay`, judged only for what the
// publisher delivered itself), moving them into `taken` when given; the others stay in its group.
size_t purge_entries(const CapabilityFold& fold, uint64_t publisher, std::vector<IndexedEntry>* taken,
                     uint64_t inserted_until_ns = UINT64_MAX, uint64_t later_life_after_wall_ns = 0,
                     bool relayed_stay = false) {
    auto& state = fold.state();
    auto& aux = fold.aux();
    auto& counters = fold.counters();
    size_t removed = 0;
    {
        std::unique_lock state_lock(state.mu);
        std::unique_lock aux_lock(aux.mu);
        auto group = state.groups.find(publisher);
        if (group == state.groups.end()) return 0;
        std::vector<FoldKey> kept;
        for (const FoldKey& k : group->second) {
            auto it = state.entries.find(k);
            if (it == state.entries.end()) continue;
            const IndexedEntry& e = it->second;
            if (e.inserted_at_ns > inserted_until_ns &&
                ((relayed_stay && e.relayed) || e.of_a_life_after(later_life_after_wall_ns))) {
                kept.push_back(k);
                continue;
            }
            aux.data.on_remove(k, it->second);
            if (taken) taken->push_back(std::move(it->second));
            // Removals deliver no event: the sink is only told of ownership retractions.
            state.entries.erase(it);
            counters.purged.fetch_add(1, std::memory_order_relaxed);
            counters.live.fetch_sub(1, std::memory_order_relaxed);
            ++removed;
        }
        state.groups.erase(group);
        for (const FoldKey& k : kept) state.add_to_group(publisher, k);
        if (removed > 0) fold.watch().bump();
    }
    return removed;
}

}  // namespace

size_t CapabilityIndex::purge_publisher(const CapabilityFold& fold, uint64_t publisher) {
    return purge_entries(fold, publisher, nullptr);
}

std::vector<IndexedEntry> CapabilityIndex::take_publisher(const CapabilityFold& fold, uint64_t publisher,
                                                          uint64_t inserted_until_ns, uint64_t later_life_after_wall_ns,
                                                          bool relayed_stay) {
    std::vector<IndexedEntry> taken;
    (void)purge_entries(fold, publisher, &taken, inserted_until_ns, later_life_after_wall_ns, relayed_stay);
    return taken;
}

size_t CapabilityIndex::restore_entries(const CapabilityFold& fold, const std::vector<IndexedEntry>& entries) {
    auto& state = fold.state();
    auto& aux = fold.aux();
    auto& counters = fold.counters();
    const uint64_t now_ns = fold.clock().monotonic_ns();
    size_t restored = 0;
    std::unique_lock state_lock(state.mu);
    std::unique_lock aux_lock(aux.mu);
    for (const IndexedEntry& e : entries) {
        const FoldKey k{e.content.key, e.publisher};
        if (e.expires_at_ns <= now_ns || state.entries.contains(k)) continue;
        if (state.entries.size() >= kCapabilityMaxEntries) break;
        if (auto group = state.groups.find(e.publisher);
            group != state.groups.end() && group->second.size() >= kCapabilityMaxEntriesPerPublisher)
            break;
        aux.data.add(k, e.content);
        state.add_to_group(e.publisher, k);
        IndexedEntry back = e;
        // An ownership claim is not put back: a revocation floor raised while the entry was out never
        // saw it. The publisher's next announcement proves it again.
        back.owner.reset();
        state.entries.emplace(k, std::move(back));
        aux.data.shares.touch(k, e.publisher, k.publisher);
        counters.live.fetch_add(1, std::memory_order_relaxed);
        ++restored;
    }
    if (restored > 0) fold.watch().bump();
    return restored;
}

namespace {

using PostingSet = TagPostings::PostingSet;

template <class Map, class K>
const PostingSet* posting_of(const Map& map, const K& index_key) {
    auto it = map.find(index_key);
    return it == map.end() ? nullptr : &it->second;
}

void keep_only(PostingSet& s, const PostingSet* other) {
    if (other == nullptr) {
        s.clear();
        return;
    }
    boost::unordered::erase_if(s, [other](const FoldKey& k) { return !other->contains(k); });
}

}  // namespace

CandidateSet CapabilityIndex::candidates(const CapabilityState& state, const TagPostings& postings,
                                         const IndexClauses& c) {
    // 1. Single-clause lookups answer with the stored posting set itself.
    if (c.groups.empty() && c.any_tags.empty() && !c.key) {
        static const PostingSet kNone;
        auto shared = [](const PostingSet* p) { return CandidateSet(p != nullptr ? p : &kNone); };
        if (c.all_tags.size() == 1 && !c.capability_class && !c.region)
            return shared(posting_of(postings.by_tag, c.all_tags.front()));
        if (c.all_tags.empty() && !c.capability_class && c.region)
            return shared(posting_of(postings.by_region, *c.region));
        if (c.all_tags.empty() && c.capability_class && !c.region)
            return shared(posting_of(postings.by_class, *c.capability_class));
    }

    // 2. The group sets: the union of the derived-key postings of each non-empty group.
    std::vector<PostingSet> group_sets;
    auto form_groups = [&] {
        for (const auto& group : c.groups) {
            if (group.empty()) continue;
            PostingSet u;
            for (const auto& text : group) {
                if (const PostingSet* p = posting_of(postings.by_derived, text)) u.insert(p->begin(), p->end());
            }
            group_sets.push_back(std::move(u));
        }
    };

    PostingSet s;
    if (!c.all_tags.empty()) {
        std::vector<std::pair<size_t, const PostingSet*>> order;
        order.reserve(c.all_tags.size());
        for (const auto& text : c.all_tags) {
            const PostingSet* p = posting_of(postings.by_tag, text);
            order.emplace_back(p ? p->size() : 0, p);
        }
        std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        if (order.front().second != nullptr) {
            s = *order.front().second;
            for (size_t i = 1; i < order.size() && !s.empty(); ++i) keep_only(s, order[i].second);
        }
        if (!s.empty()) form_groups();
    } else {
        form_groups();
        if (!group_sets.empty()) {
            auto smallest = std::min_element(group_sets.begin(), group_sets.end(),
                                             [](const auto& a, const auto& b) { return a.size() < b.size(); });
            s = std::move(*smallest);
            group_sets.erase(smallest);
        } else if (c.capability_class) {
            if (const PostingSet* p = posting_of(postings.by_class, *c.capability_class)) s = *p;
        } else if (!c.region) {
            s.reserve(state.entries.size());
            for (const auto& [k, e] : state.entries) {
                if (!c.key || k.key == *c.key) s.insert(k);
            }
        } else if (const PostingSet* p = posting_of(postings.by_region, *c.region)) {
            s = *p;
        }
    }

    // 3. Narrowing, stopping once nothing is left.
    if (!s.empty() && c.key) boost::unordered::erase_if(s, [&](const FoldKey& k) { return k.key != *c.key; });
    if (!s.empty() && c.capability_class) keep_only(s, posting_of(postings.by_class, *c.capability_class));
    if (!s.empty() && c.region) keep_only(s, posting_of(postings.by_region, *c.region));
    if (!s.empty() && !c.any_tags.empty()) {
        PostingSet u;
        for (const auto& text : c.any_tags) {
            if (const PostingSet* p = posting_of(postings.by_tag, text)) u.insert(p->begin(), p->end());
        }
        keep_only(s, &u);
    }
    for (const auto& g : group_sets) {
        if (s.empty()) break;
        keep_only(s, &g);
    }
    return CandidateSet(std::move(s));
}

bool CapabilityIndex::inserted_after(const CapabilityFold& fold, uint64_t publisher, uint64_t after_ns,
                                     const std::function<bool(const IndexedEntry&)>& also) {
    auto& state = fold.state();
    std::shared_lock lock(state.mu);
    auto group = state.groups.find(publisher);
    if (group == state.groups.end()) return false;
    return std::any_of(group->second.begin(), group->second.end(), [&](const FoldKey& k) {
        auto it = state.entries.find(k);
        return it != state.entries.end() && it->second.inserted_at_ns > after_ns && (!also || also(it->second));
    });
}

std::vector<IndexedEntry> CapabilityIndex::entries_of(const CapabilityFold& fold, uint64_t publisher) {
    std::vector<IndexedEntry> out;
    auto& state = fold.state();
    std::shared_lock lock(state.mu);
    auto group = state.groups.find(publisher);
    if (group == state.groups.end()) return out;
    out.reserve(group->second.size());
    for (const FoldKey& k : group->second) {
        auto it = state.entries.find(k);
        if (it != state.entries.end()) out.push_back(it->second);
    }
    std::sort(out.begin(), out.end(),
              [](const IndexedEntry& a, const IndexedEntry& b) { return a.content.key < b.content.key; });
    return out;
}

std::shared_ptr<const PeerCapabilityView> PeerViewCache::view(const CapabilityFold& fold, uint64_t node_id) {
    // The state is read before the entries: a change racing the derivation leaves the view tagged
    // with the older state, so the next lookup derives it again rather than keeping a stale view.
    const uint64_t current = fold.watch().value();
    {
        std::lock_guard lock(mu_);
        if (auto* hit = cache_.get(node_id); hit && (*hit)->index_state == current) return *hit;
    }
    auto fresh = std::make_shared<PeerCapabilityView>();
    fresh->node_id = node_id;
    fresh->index_state = current;
    fresh->entries = CapabilityIndex::entries_of(fold, node_id);
    std::shared_ptr<const PeerCapabilityView> out = std::move(fresh);
    std::lock_guard lock(mu_);
    cache_.put(node_id, out);
    return out;
}

size_t PeerViewCache::size() const {
    std::lock_guard lock(mu_);
    return cache_.size();
}

bool PeerViewCache::contains(uint64_t node_id) const {
    std::lock_guard lock(mu_);
    return cache_.contains(node_id);
}

}  // namespace qel::zere::folds
