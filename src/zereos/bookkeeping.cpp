#include "zereos/bookkeeping.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace qel::zereos {

void SourceRegistry::add_rtt(std::shared_ptr<PeerRttSource> s) {
    std::unique_lock lock(mutex_);
    lists_.rtt.push_back(std::move(s));
}
void SourceRegistry::add_status(std::shared_ptr<PeerStatusSource> s) {
    std::unique_lock lock(mutex_);
    lists_.status.push_back(std::move(s));
}
void SourceRegistry::add_info(std::shared_ptr<PeerInfoSource> s) {
    std::unique_lock lock(mutex_);
    lists_.info.push_back(std::move(s));
}
SourceRegistry::Lists SourceRegistry::copy() const {
    std::shared_lock lock(mutex_);
    return lists_;
}

void PollList::add(std::unique_ptr<PollHook> hook) {
    std::lock_guard lock(mutex_);
    hooks_.push_back(std::move(hook));
}

size_t PollList::size() const {
    std::lock_guard lock(mutex_);
    return hooks_.size();
}

void PollList::poll_all() {
    std::vector<std::unique_ptr<PollHook>> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(hooks_);
    }
    std::vector<std::unique_ptr<PollHook>> kept;
    kept.reserve(taken.size());
    for (auto& hook : taken) {
        bool keep = false;
        try {
            keep = hook->poll().has_value();
        } catch (...) {
            keep = false;  // a throwing hook loses only its own contribution
        }
        if (keep) kept.push_back(std::move(hook));
    }
    std::lock_guard lock(mutex_);
    for (auto& added : hooks_) kept.push_back(std::move(added));
    hooks_ = std::move(kept);
}

namespace {
// Calls a source with everything it throws caught: a failing source answers nothing.
template <class Src>
auto observe_guarded(Src& src) -> std::optional<typename decltype(src.observe())::value_type> {
    try {
        auto r = src.observe();
        if (!r) return std::nullopt;
        return std::move(*r);
    } catch (...) {
        return std::nullopt;
    }
}
}  // namespace

void refresh_peer_observations(ClusterState& state, const SourceRegistry& sources) {
    const SourceRegistry::Lists lists = sources.copy();
    for (const auto& src : lists.rtt)
        if (auto pairs = observe_guarded(*src))
            for (const auto& [node, rtt] : *pairs) state.peer_rtt[node] = rtt;
    for (const auto& src : lists.status)
        if (auto pairs = observe_guarded(*src))
            for (const auto& [node, st] : *pairs) state.peer_health[node] = st;
    bool all_answered = true, any_records = false;
    std::set<uint64_t> seen;
    for (const auto& src : lists.info) {
        auto pairs = observe_guarded(*src);
        if (!pairs) {
            all_answered = false;
            continue;
        }
        if (!pairs->empty()) any_records = true;
        for (auto& [node, rec] : *pairs) {
            state.peer_metrics[node] = std::move(rec);
            seen.insert(node);
        }
    }
    // A failing source, or nothing but empty answers, keeps every record.
    if (all_answered && any_records)
        std::erase_if(state.peer_metrics, [&](const auto& kv) { return !seen.contains(kv.first); });
}

void refresh_chain_scores(ChainScores& sc, const ClusterState& state, uint64_t this_node, PlacementScorer& scorer,
                          Instant now, uint64_t refresh_interval_ns) {
    constexpr uint64_t kOffset = 0xcbf29ce484222325ULL, kPrime = 0x100000001b3ULL;
    std::set<uint64_t> seen;
    for (const auto& [chain, holder_set] : state.holders) {
        auto leader = state.leaders.find(chain);
        if (leader == state.leaders.end() || leader->second != this_node || holder_set.empty()) continue;
        seen.insert(chain);
        uint64_t fp = kOffset;
        bool complete = true;
        for (uint64_t h : holder_set) {
            auto v = scorer.version(h);
            if (!v) {
                complete = false;
                break;
            }
            fp = ((fp ^ h) * kPrime ^ *v) * kPrime;
        }
        auto at = sc.computed_at.find(chain);
        const bool stale = at == sc.computed_at.end() || since(now, at->second) >= refresh_interval_ns;
        if (complete && !stale) {
            auto old = sc.fingerprints.find(chain);
            if (old != sc.fingerprints.end() && old->second == fp) continue;
        }
        std::unordered_map<uint64_t, float> scores;
        std::optional<float> chain_score;
        for (uint64_t h : holder_set) {
            auto s = scorer.score(chain, h);
            if (!s || std::isnan(*s)) continue;
            scores[h] = *s;
            if (!chain_score || *s < *chain_score) chain_score = *s;
        }
        sc.holder_scores[chain] = std::move(scores);
        if (chain_score) {
            const float score = *chain_score;
            auto [it, fresh] = sc.trends.try_emplace(chain);
            ScoreTrend& t = it->second;
            if (fresh) {
                t.samples.emplace_back(now, score);
                t.last = t.ewma = score;
                t.trend = 0;
            } else {
                t.trend = score < t.ewma - 0.02f ? 1 : score > t.ewma + 0.02f ? 2 : 0;
                t.ewma = t.ewma * 0.7f + score * 0.3f;
                t.last = score;
                if (t.samples.size() >= kTrendSamples) t.samples.pop_front();
                t.samples.emplace_back(now, score);
            }
        }
        if (complete)
            sc.fingerprints[chain] = fp;
        else
            sc.fingerprints.erase(chain);
        sc.computed_at[chain] = now;
    }
    if (seen.size() == sc.computed_at.size()) return;
    auto gone = [&](const auto& kv) { return !seen.contains(kv.first); };
    std::erase_if(sc.holder_scores, gone);
    std::erase_if(sc.trends, gone);
    std::erase_if(sc.fingerprints, gone);
    std::erase_if(sc.computed_at, gone);
}

void record_action_effects(ClusterState& state, const std::vector<ZereOsAction>& plan, Instant now) {
    for (const auto& a : plan) {
        if (const auto* e = std::get_if<act::RequestEviction>(&a)) {
            state.last_eviction_at[e->chain] = now;
        } else if (const auto* m = std::get_if<act::MarkAvoid>(&a)) {
            state.avoid_list[m->node] = AvoidEntry{m->reason, add_or_base(now, m->ttl_ns)};
        } else if (const auto* b = std::get_if<act::ApplyBackoff>(&a)) {
            state.backoff_notices[DaemonKey{b->name, b->id}] = b->until;
        }
    }
}

}  // namespace qel::zereos
