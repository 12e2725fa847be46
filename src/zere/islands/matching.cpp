#include "zere/islands/matching.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>

namespace qel::zere::islands {

namespace {

using PostingSet = folds::TagPostings::PostingSet;
using PostingMap = decltype(folds::TagPostings::by_tag);

const PostingSet* posting_of(const PostingMap& map, const std::string& text) {
    auto it = map.find(text);
    return it == map.end() ? nullptr : &it->second;
}

bool in_any(const std::vector<const PostingSet*>& sets, const folds::FoldKey& key) {
    for (const PostingSet* s : sets)
        if (s && s->contains(key)) return true;
    return false;
}

std::vector<const PostingSet*> postings_of(const PostingMap& map, const std::vector<std::string>& texts) {
    std::vector<const PostingSet*> out;
    out.reserve(texts.size());
    for (const auto& t : texts) out.push_back(posting_of(map, t));
    return out;
}

size_t union_size_bound(const std::vector<const PostingSet*>& sets) {
    size_t n = 0;
    for (const PostingSet* s : sets) n += s ? s->size() : 0;
    return n;
}

// One island kept by the scan: what ordering needs.
struct Kept {
    uint64_t id = 0;
    float load = 0;
    bool preferred = false;
};

bool contains_text(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

bool island_fits(const folds::IslandTopology& t, const IslandCriteria& c) {
    if (uint64_t{t.units.size()} < c.min_units) return false;
    if (c.max_load && t.load > *c.max_load) return false;  // a NaN on either side never rejects
    if (c.max_p50_latency_us && t.p50_latency_us > *c.max_p50_latency_us) return false;
    for (const auto& r : c.require_all)
        if (!contains_text(t.capabilities, r)) return false;
    if (!c.require_any.empty() && std::none_of(c.require_any.begin(), c.require_any.end(),
                                               [&t](const std::string& r) { return contains_text(t.capabilities, r); }))
        return false;
    return true;
}

void order(std::vector<Kept>& islands, IslandSelection selection, float target) {
    auto by_key = [](float a, float b, uint64_t ia, uint64_t ib) {
        if (a < b) return true;
        if (b < a) return false;
        return ia < ib;
    };
    auto less = [&](const Kept& x, const Kept& y) {
        switch (selection) {
            case IslandSelection::LeastLoaded: return by_key(x.load, y.load, x.id, y.id);
            case IslandSelection::Pack: return by_key(-x.load, -y.load, x.id, y.id);
            case IslandSelection::LoadBand:
                return by_key(std::fabs(x.load - target), std::fabs(y.load - target), x.id, y.id);
            case IslandSelection::LowestId: return x.id < y.id;
        }
        return x.id < y.id;
    };
    std::stable_sort(islands.begin(), islands.end(), less);
}

}  // namespace

std::optional<IslandSelection> parse_island_selection(std::string_view name) noexcept {
    if (name == "least_loaded") return IslandSelection::LeastLoaded;
    if (name == "pack") return IslandSelection::Pack;
    if (name == "load_band") return IslandSelection::LoadBand;
    if (name == "lowest_id") return IslandSelection::LowestId;
    return std::nullopt;
}

const char* to_string(IslandSelection selection) noexcept {
    switch (selection) {
        case IslandSelection::LeastLoaded: return "least_loaded";
        case IslandSelection::Pack: return "pack";
        case IslandSelection::LoadBand: return "load_band";
        case IslandSelection::LowestId: return "lowest_id";
    }
    return "least_loaded";
}

HostSet select_hosts(const folds::CapabilityFold& index, const IslandCriteria& c, const HostSet& excluded) {
    HostSet hosts;
    const auto& state = index.state();
    std::shared_lock state_lock(state.mu);
    std::shared_lock postings_lock(index.aux().mu);
    const auto& postings = index.aux().data;
    index.counters().queries.fetch_add(1, std::memory_order_relaxed);

    std::vector<std::vector<const PostingSet*>> groups;
    for (const auto& g : c.tag_groups_all)
        if (!g.empty()) groups.push_back(postings_of(postings.by_tag, g));
    const bool no_clause = c.tags_all.empty() && c.tags_any.empty() && groups.empty() && !c.region;

    if (no_clause) {
        for (const auto& [key, entry] : state.entries) hosts.insert(key.publisher);
    } else {
        PostingSet candidates;
        bool region_used = false;
        bool any_used = false;
        size_t group_used = groups.size();
        if (!c.tags_all.empty()) {
            auto all = postings_of(postings.by_tag, c.tags_all);
            std::stable_sort(all.begin(), all.end(), [](const PostingSet* a, const PostingSet* b) {
                return (a ? a->size() : 0) < (b ? b->size() : 0);
            });
            if (all.front()) {
                candidates = *all.front();
                for (size_t i = 1; i < all.size() && !candidates.empty(); ++i) {
                    const PostingSet* p = all[i];
                    if (!p)
                        candidates.clear();
                    else
                        boost::unordered::erase_if(candidates,
                                                   [p](const folds::FoldKey& k) { return !p->contains(k); });
                }
            }
        } else if (!groups.empty()) {
            // The smallest group union starts; the others narrow.
            size_t best = 0;
            for (size_t i = 1; i < groups.size(); ++i)
                if (union_size_bound(groups[i]) < union_size_bound(groups[best])) best = i;
            for (const PostingSet* p : groups[best])
                if (p) candidates.insert(p->begin(), p->end());
            group_used = best;
        } else if (c.region) {
            if (const PostingSet* p = posting_of(postings.by_region, *c.region)) candidates = *p;
            region_used = true;
        } else {
            for (const PostingSet* p : postings_of(postings.by_tag, c.tags_any))
                if (p) candidates.insert(p->begin(), p->end());
            any_used = true;
        }
        if (c.region && !region_used && !candidates.empty()) {
            const PostingSet* p = posting_of(postings.by_region, *c.region);
            if (!p)
                candidates.clear();
            else
                boost::unordered::erase_if(candidates, [p](const folds::FoldKey& k) { return !p->contains(k); });
        }
        if (!c.tags_any.empty() && !any_used && !candidates.empty()) {
            const auto any = postings_of(postings.by_tag, c.tags_any);
            boost::unordered::erase_if(candidates, [&any](const folds::FoldKey& k) { return !in_any(any, k); });
        }
        for (size_t i = 0; i < groups.size() && !candidates.empty(); ++i) {
            if (i == group_used) continue;
            boost::unordered::erase_if(candidates, [&g = groups[i]](const folds::FoldKey& k) { return !in_any(g, k); });
        }
        for (const auto& k : candidates)
            if (state.entries.contains(k)) hosts.insert(k.publisher);
    }
    for (uint64_t id : excluded) hosts.erase(id);
    return hosts;
}

std::vector<uint64_t> match_islands(const folds::CapabilityFold& index, const folds::TopologyFold& topology,
                                    const ExcludedHosts& excluded, const IslandCriteria& c) {
    const auto excluded_now = excluded.snapshot();
    const HostSet hosts = select_hosts(index, c, *excluded_now);
    if (hosts.empty()) return {};

    std::vector<Kept> kept;
    {
        const auto& state = topology.state();
        std::shared_lock state_lock(state.mu);
        std::shared_lock gate(topology.aux().mu);
        topology.counters().queries.fetch_add(1, std::memory_order_relaxed);
        auto consider = [&](const folds::IslandTopology& t) {
            if (!island_fits(t, c)) return;
            kept.push_back({t.id, t.load, c.prefer_capability && contains_text(t.capabilities, *c.prefer_capability)});
        };
        if (hosts.size() < state.entries.size()) {
            // Fewer hosts than islands: reach their islands through the by-publisher sets (every
            // entry's host is its publisher). The result order does not depend on the walk.
            for (uint64_t host : hosts) {
                auto set = state.groups.find(host);
                if (set == state.groups.end()) continue;
                for (uint64_t id : set->second) {
                    auto it = state.entries.find(id);
                    if (it != state.entries.end() && it->second.topology.host == host) consider(it->second.topology);
                }
            }
        } else {
            for (const auto& [id, entry] : state.entries)
                if (hosts.contains(entry.topology.host)) consider(entry.topology);
        }
    }

    auto split = kept.begin();
    if (c.prefer_capability)
        split = std::stable_partition(kept.begin(), kept.end(), [](const Kept& k) { return k.preferred; });
    std::vector<Kept> first(kept.begin(), split);
    std::vector<Kept> second(split, kept.end());
    order(first, c.selection, c.load_band_target);
    order(second, c.selection, c.load_band_target);

    std::vector<uint64_t> out;
    out.reserve(kept.size());
    for (const auto& k : first) out.push_back(k.id);
    for (const auto& k : second) out.push_back(k.id);
    return out;
}

rt::Task<Result<std::optional<uint64_t>, AdapterError>> claim_island(IslandContext ctx, IslandCriteria criteria,
                                                                     uint64_t until_unix_us) {
    const std::vector<uint64_t> ids =
        match_islands(*ctx.capability_index, *ctx.topology, *ctx.excluded_hosts, criteria);
    for (uint64_t id : ids) {
        auto task = reserve_island(ctx, id, until_unix_us);
        auto outcome = co_await std::move(task);
        if (!outcome) co_return std::unexpected(outcome.error());
        if (*outcome == ReservationOutcome::Won) co_return std::optional<uint64_t>(id);
    }
    co_return std::optional<uint64_t>{};
}

}  // namespace qel::zere::islands
