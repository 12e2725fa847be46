#include "zere/folds/capability_queries.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "zere/capability/views.hpp"
#include "zere/folds/folds.hpp"
#include "zere/node/node.hpp"
#include "zere/peers/peers.hpp"
#include "zere/subnet/component.hpp"
#include "zere/subnet/policy.hpp"

namespace qel::zere::capability {

float CapabilityRequirement::clamp_weight(float w) noexcept {
    if (std::isnan(w) || w < 0.0f) return 0.0f;
    return w > 1.0f ? 1.0f : w;
}

CapabilityRequirement CapabilityRequirement::make(CapabilityFilter filter, float memory, float vram, float inference,
                                                  float loaded) {
    return CapabilityRequirement{std::move(filter), clamp_weight(memory), clamp_weight(vram), clamp_weight(inference),
                                 clamp_weight(loaded)};
}

float score_capability_match(const CapabilityRequirement& r, const CapabilitySet& node) {
    if (!r.filter.matches_tags(node.tags)) return 0.0f;
    TagView view(node);
    float score = 1.0f;
    auto capped = [](float x) { return x > 1.0f ? 1.0f : x; };
    if (r.prefer_more_memory > 0.0f)
        score += r.prefer_more_memory * capped(static_cast<float>(view.hardware().memory_gb) / 256.0f);
    if (r.prefer_more_vram > 0.0f) {
        const HardwareCapabilities& hw = view.hardware();
        uint64_t total = hw.gpu ? hw.gpu->vram_gb : 0;
        for (const GpuInfo& g : hw.additional_gpus) total += g.vram_gb;
        score += r.prefer_more_vram * capped(static_cast<float>(total) / 80.0f);
    }
    if (r.prefer_faster_inference > 0.0f) {
        const auto& models = view.models();
        uint32_t best = 0;
        for (const ModelCapability& m : models) best = std::max(best, m.tokens_per_sec);
        if (!models.empty()) score += r.prefer_faster_inference * capped(static_cast<float>(best) / 1000.0f);
    }
    if (r.prefer_loaded_models > 0.0f) {
        const auto& models = view.models();
        if (!models.empty()) {
            const auto loaded =
                std::count_if(models.begin(), models.end(), [](const ModelCapability& m) { return m.loaded; });
            score += r.prefer_loaded_models * (static_cast<float>(loaded) / static_cast<float>(models.size()));
        }
    }
    return score;
}

folds::IndexClauses index_clauses(const CapabilityFilter& f) {
    folds::IndexClauses c;
    c.all_tags = f.require_tags;
    // The filter tests the GPU clauses on these two tags, so their postings are exact; the keys derived
    // from the hardware summary need not agree with the tags of a record from a peer.
    if (f.require_gpu) c.all_tags.emplace_back("hardware.gpu");
    if (f.gpu_vendor) c.all_tags.push_back("hardware.gpu.vendor=" + std::string(gpu_vendor_name(*f.gpu_vendor)));
    auto group = [&](const std::vector<std::string>& ids, std::string_view prefix) {
        if (ids.empty()) return;
        std::vector<std::string> keys;
        keys.reserve(ids.size());
        for (const std::string& id : ids) keys.push_back(std::string(prefix) + id);
        c.groups.push_back(std::move(keys));
    };
    group(f.require_models, "model:");
    group(f.require_tools, "tool:");
    return c;
}

namespace {

bool in_scope(const folds::IndexedEntry& e, const ScopeFilter& scope, const SubnetScope& subnet) {
    if (scope.kind != ScopeFilter::Kind::SameSubnet) return scope.matches(e.content.tags);
    if (e.publisher == subnet.own_node_id) return true;
    if (!subnet.assign) return false;
    const auto assigned = subnet.assign(e.content.tags);
    return assigned && *assigned == subnet.own_subnet;
}

// A required tag that is not a tag at all (the empty text) can never be present.
bool unsatisfiable(const CapabilityFilter& f) {
    return std::any_of(f.require_tags.begin(), f.require_tags.end(), [](const std::string& t) { return t.empty(); });
}

// True when the candidates of the filter's clauses are exactly the entries the filter accepts, so
// testing each candidate again changes nothing: required tags are posted by their exact text, the GPU
// clauses by the two tags the filter tests, and a model or tool group by the keys derived from the
// same software tags the filter reads. Only an empty model or tool id (posted for a key-only tag the
// filter does not count) and the numeric and model-view clauses need the test.
bool postings_decide(const CapabilityFilter& f) {
    auto has_empty = [](const std::vector<std::string>& ids) {
        return std::any_of(ids.begin(), ids.end(), [](const std::string& id) { return id.empty(); });
    };
    return !f.min_memory_gb && !f.min_vram_gb && !f.min_context_length && f.require_modalities.empty() &&
           !has_empty(f.require_models) && !has_empty(f.require_tools);
}

struct Hit {
    uint64_t publisher;
    uint64_t key;
    std::shared_ptr<const CapabilitySet> parsed;
};

// Every entry that is a candidate for `filter`, passes `keep` and lies inside the scope (when one is
// given), read under the state's and the postings' read locks (in that order).
template <class Keep>
std::vector<Hit> gather(const folds::CapabilityFold& fold, const CapabilityFilter& filter, const ScopeFilter* scope,
                        const SubnetScope* subnet, Keep keep) {
    std::vector<Hit> out;
    if (unsatisfiable(filter)) return out;
    const folds::IndexClauses clauses = index_clauses(filter);
    auto& state = fold.state();
    auto& aux = fold.aux();
    std::shared_lock state_lock(state.mu);
    std::shared_lock aux_lock(aux.mu);
    const folds::CandidateSet candidates = folds::CapabilityIndex::candidates(state, aux.data, clauses);
    out.reserve(candidates.size());
    for (const folds::FoldKey& k : candidates.keys()) {
        auto it = state.entries.find(k);
        if (it == state.entries.end()) continue;
        const folds::IndexedEntry& e = it->second;
        if (!e.parsed || !keep(*e.parsed)) continue;
        if (scope && !in_scope(e, *scope, *subnet)) continue;
        out.push_back(Hit{e.publisher, k.key, e.parsed});
    }
    return out;
}

std::vector<uint64_t> publishers(std::vector<Hit> hits) {
    std::vector<uint64_t> ids;
    ids.reserve(hits.size());
    for (const Hit& h : hits) ids.push_back(h.publisher);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

std::optional<uint64_t> best_of(std::vector<Hit> hits, const CapabilityRequirement& r, const SkipNode& skip) {
    // Ascending publisher (then record key): the first eligible wins, a later one only when strictly
    // better, so ties go to the lowest id and a NaN score never replaces.
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
        return a.publisher != b.publisher ? a.publisher < b.publisher : a.key < b.key;
    });
    std::optional<uint64_t> best;
    float best_score = 0.0f;
    for (const Hit& h : hits) {
        if (skip && skip(h.publisher)) continue;
        const float s = score_capability_match(r, *h.parsed);
        if (!(s > 0.0f)) continue;
        if (!best || s > best_score) {
            best = h.publisher;
            best_score = s;
        }
    }
    return best;
}

}  // namespace

std::vector<uint64_t> query(const folds::CapabilityFold& fold, const CapabilityFilter& filter) {
    auto& state = fold.state();
    auto& aux = fold.aux();
    if (filter.is_empty()) {
        std::shared_lock state_lock(state.mu);
        std::shared_lock aux_lock(aux.mu);
        return *aux.data.all_publishers(state);
    }
    fold.counters().queries.fetch_add(1, std::memory_order_relaxed);
    const bool exact = postings_decide(filter);
    // One required tag decided by its posting alone (a plain tag, 'hardware.gpu' or a GPU vendor): the
    // answer is that posting's sorted publisher list, kept between queries while the posting holds.
    if (exact && !unsatisfiable(filter)) {
        const folds::IndexClauses clauses = index_clauses(filter);
        if (clauses.all_tags.size() == 1 && clauses.groups.empty()) {
            std::shared_lock state_lock(state.mu);
            std::shared_lock aux_lock(aux.mu);
            return *aux.data.tag_publishers(state, clauses.all_tags.front());
        }
    }
    return publishers(gather(fold, filter, nullptr, nullptr,
                             [&](const CapabilitySet& s) { return exact || filter.matches_tags(s.tags); }));
}

std::vector<uint64_t> find_nodes_scoped(const folds::CapabilityFold& fold, const CapabilityFilter& filter,
                                        const ScopeFilter& scope, const SubnetScope& subnet) {
    fold.counters().queries.fetch_add(1, std::memory_order_relaxed);
    const bool exact = postings_decide(filter);
    return publishers(gather(fold, filter, &scope, &subnet,
                             [&](const CapabilitySet& s) { return exact || filter.matches_tags(s.tags); }));
}

std::optional<uint64_t> find_best_node(const folds::CapabilityFold& fold, const CapabilityRequirement& requirement,
                                       const SkipNode& skip) {
    fold.counters().queries.fetch_add(1, std::memory_order_relaxed);
    // Scoring (which applies the filter) runs after the locks are released.
    return best_of(gather(fold, requirement.filter, nullptr, nullptr, [](const CapabilitySet&) { return true; }),
                   requirement, skip);
}

std::optional<uint64_t> find_best_node_scoped(const folds::CapabilityFold& fold,
                                              const CapabilityRequirement& requirement, const ScopeFilter& scope,
                                              const SubnetScope& subnet, const SkipNode& skip) {
    fold.counters().queries.fetch_add(1, std::memory_order_relaxed);
    return best_of(gather(fold, requirement.filter, &scope, &subnet, [](const CapabilitySet&) { return true; }),
                   requirement, skip);
}

std::shared_ptr<const CapabilitySet> announced_tags(const folds::CapabilityFold& fold, uint64_t node_id) {
    static const auto kNone = std::make_shared<const CapabilitySet>();
    auto& state = fold.state();
    std::shared_lock lock(state.mu);
    auto it = state.entries.find(folds::FoldKey{0, node_id});
    if (it == state.entries.end() || !it->second.parsed) return kNone;
    return it->second.parsed;
}

// ---- on a node -----------------------------------------------------------------------------------

SubnetScope subnet_scope_of(const node::ZereNode& node) {
    SubnetScope s;
    s.own_node_id = node.node_id();
    s.own_subnet = node.subnet()->local_subnet;
    // With a subnet policy, a peer is in this node's subnet when the policy places its tags there;
    // without one, SameSubnet admits only the node itself.
    if (auto policy = node.subnet()->subnet_policy)
        s.assign = [policy = std::move(policy)](std::span<const std::string> tags) -> std::optional<uint32_t> {
            return subnet::assign(*policy, tags).value();
        };
    return s;
}

namespace {

// The peers the node holds for failed; empty while it holds none (the common case costs one load).
// A failed peer is listed again for what its index took in of it after it fell silent that the life
// that fell silent could not have said before it died: a record of a life begun after the silence,
// whoever delivered it (a new life announced through its introducer or over its new session; the
// failure is recorded only some seconds after the silence), or one issued after the failure was
// recorded (the peer spoke since: a relayed copy does not clear the failure, only what the peer itself
// sends does). What that life said, taken in after its last packet (its own last announcement, or a
// neighbour's copy of one it issued just before its death, relayed by a peer that heard it longer),
// keeps it out. Without a known silence, anything taken in after the failure was recorded lists it.
SkipNode failed_peers_of(const node::ZereNode& node) {
    const auto& peers = node.peers();
    if (!peers || !peers->peer_lives || peers->peer_lives->failed_count() == 0) return {};
    return [board = peers->peer_lives, index = node.folds()->capability_index, clock = node.clock()](uint64_t id) {
        auto f = board->record_of(id);
        if (!f) return false;
        if (f->silent_since_wall_ns == 0) return !folds::CapabilityIndex::inserted_after(*index, id, f->at_ns);
        const uint64_t wall = clock->wall_ns(), now = clock->monotonic_ns();
        const uint64_t silent = peers::monotonic_at(wall, now, f->silent_since_wall_ns);
        const uint64_t recorded_wall = peers::wall_at(wall, now, f->at_ns);
        return !folds::CapabilityIndex::inserted_after(*index, id, silent, [&](const folds::IndexedEntry& e) {
            return e.of_a_life_after(f->silent_since_wall_ns) ||
                   (e.inserted_at_ns > f->at_ns && e.issued_wall_ns > recorded_wall);
        });
    };
}

std::vector<uint64_t> without_failed(const node::ZereNode& node, std::vector<uint64_t> ids) {
    if (const SkipNode skip = failed_peers_of(node)) std::erase_if(ids, skip);
    return ids;
}

}  // namespace

std::vector<uint64_t> find_nodes(const node::ZereNode& node, const CapabilityFilter& filter) {
    return without_failed(node, query(*node.folds()->capability_index, filter));
}

std::vector<uint64_t> find_nodes_scoped(const node::ZereNode& node, const CapabilityFilter& filter,
                                        const ScopeFilter& scope) {
    return without_failed(node,
                          find_nodes_scoped(*node.folds()->capability_index, filter, scope, subnet_scope_of(node)));
}

std::optional<uint64_t> find_best_node(const node::ZereNode& node, const CapabilityRequirement& requirement) {
    return find_best_node(*node.folds()->capability_index, requirement, failed_peers_of(node));
}

std::optional<uint64_t> find_best_node_scoped(const node::ZereNode& node, const CapabilityRequirement& requirement,
                                              const ScopeFilter& scope) {
    return find_best_node_scoped(*node.folds()->capability_index, requirement, scope, subnet_scope_of(node),
                                 failed_peers_of(node));
}

}  // namespace qel::zere::capability
