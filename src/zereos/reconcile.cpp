#include "zereos/reconcile.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

namespace qel::zereos {

namespace {

bool leads(const ClusterState& s, uint64_t chain, uint64_t node) {
    auto it = s.leaders.find(chain);
    return it != s.leaders.end() && it->second == node;
}

template <class Map>
std::vector<typename Map::key_type> sorted_keys(const Map& m) {
    std::vector<typename Map::key_type> keys;
    keys.reserve(m.size());
    for (const auto& kv : m) keys.push_back(kv.first);
    std::sort(keys.begin(), keys.end());
    return keys;
}

void plan_daemons(const ReconcileInputs& in, Instant now, std::vector<ZereOsAction>& plan) {
    const ClusterState& s = in.state;
    auto stop_if_live = [&](const DaemonKey& key) {
        auto it = s.daemons.find(key);
        if (it == s.daemons.end()) return;
        if (it->second.lifecycle == Lifecycle::Starting || it->second.lifecycle == Lifecycle::Running)
            plan.emplace_back(
                act::StopDaemon{key.name, key.id, "desired-state intent: Stop", add_or_base(now, kStopDeadlineNs)});
    };
    const bool placed = !in.desired.placements.empty();  // most nodes place nothing: skip the lookups
    for (const auto& [key, intent] : in.desired.intents) {
        if (auto p = placed ? in.desired.placements.find(key) : in.desired.placements.end();
            p != in.desired.placements.end() && p->second != in.this_node) {
            stop_if_live(key);
            continue;
        }
        if (intent != 0) {
            stop_if_live(key);
            continue;
        }
        auto it = s.daemons.find(key);
        if (it == s.daemons.end()) {
            plan.emplace_back(act::StartDaemon{key.name, key.id});
            continue;
        }
        const DaemonEntry& d = it->second;
        if (d.lifecycle != Lifecycle::Stopped) continue;
        if (d.restart.kind == RestartState::Kind::Idle || d.restart.until <= now) {
            plan.emplace_back(act::StartDaemon{key.name, key.id});
            continue;
        }
        auto n = s.backoff_notices.find(key);
        if (n != s.backoff_notices.end() && n->second == d.restart.until) continue;
        plan.emplace_back(act::ApplyBackoff{key.name, key.id, d.restart.until});
    }
}

void plan_maintenance(const ReconcileInputs& in, Instant now, std::vector<ZereOsAction>& plan) {
    const ClusterState& s = in.state;
    const LocalMaintenance& m = s.local_maintenance;
    auto commit = [&](MaintenanceKind target, std::string reason = {}) {
        plan.emplace_back(act::CommitMaintenanceTransition{target, std::move(reason), in.this_node});
    };
    switch (m.kind) {
        case MaintenanceKind::EnteringMaintenance: {
            bool drained = std::none_of(s.holders.begin(), s.holders.end(),
                                        [&](const auto& kv) { return kv.second.contains(in.this_node); }) &&
                           std::all_of(s.daemons.begin(), s.daemons.end(),
                                       [](const auto& kv) { return kv.second.lifecycle == Lifecycle::Stopped; });
            if (drained)
                commit(MaintenanceKind::Maintenance);
            else if (m.deadline && now >= *m.deadline)
                commit(MaintenanceKind::DrainFailed,
                       "drain deadline elapsed after " + std::to_string(ms_since(now, m.since)) + "ms");
            break;
        }
        case MaintenanceKind::ExitingMaintenance: {
            bool healthy = std::all_of(s.daemons.begin(), s.daemons.end(), [](const auto& kv) {
                return kv.second.lifecycle == Lifecycle::Running &&
                       (!kv.second.health || kv.second.health->kind == HealthKind::Healthy);
            });
            if (healthy) commit(MaintenanceKind::Recovery);
            break;
        }
        case MaintenanceKind::Recovery:
            if (since(now, m.since) >= in.recovery_hold_ns) commit(MaintenanceKind::Active);
            break;
        default: break;
    }
}

void plan_heat(const ReconcileInputs& in, Instant now, const std::set<uint64_t>& planned,
               std::vector<ZereOsAction>& plan) {
    const ClusterState& s = in.state;
    std::vector<std::pair<uint64_t, uint64_t>> candidates;  // (chain, victim)
    for (const auto& [chain, holder_set] : s.holders) {
        if (planned.contains(chain) || !leads(s, chain, in.this_node) || holder_set.empty()) continue;
        if (auto e = s.last_eviction_at.find(chain);
            e != s.last_eviction_at.end() && since(now, e->second) < in.heat.eviction_cooldown_ns)
            continue;
        const std::unordered_map<uint64_t, float>* samples = nullptr;
        if (auto it = in.samples->find(chain); it != in.samples->end()) samples = &it->second;
        std::optional<std::pair<uint64_t, float>> coldest;
        if (samples)
            for (uint64_t h : holder_set) {
                auto v = samples->find(h);
                if (v == samples->end() || std::isnan(v->second)) continue;
                if (!coldest || v->second < coldest->second) coldest = {h, v->second};
            }
        if (!coldest || !(coldest->second < in.heat.cold_threshold)) continue;
        auto cur = in.scorer->score(chain, coldest->first);
        if (!cur || std::isnan(*cur) || !(*cur < in.heat.cold_threshold)) continue;
        std::vector<uint64_t> holders(holder_set.begin(), holder_set.end());
        auto best = in.scorer->best_candidate(chain, holders);
        if (!best) continue;
        const float gain = best->second - *cur;
        if (!(gain > in.heat.min_gain)) continue;
        if (auto cost = in.scorer->move_cost(chain, best->first)) {
            const float secs = static_cast<float>(cost->first_ns) / 1e9f + static_cast<float>(cost->second_ns) / 1e9f;
            const float weight = std::isfinite(cost->weight) && cost->weight > 0.0f ? cost->weight : 1.0f;
            const float penalty = secs * in.heat.move_cost_factor * weight;
            if (!(gain - penalty > 0.0f)) continue;
        }
        candidates.emplace_back(chain, coldest->first);
    }
    std::sort(candidates.begin(), candidates.end());
    for (const auto& [chain, victim] : candidates) plan.emplace_back(act::RequestEviction{chain, victim});
}

}  // namespace

std::vector<ZereOsAction> reconcile(const ReconcileInputs& in) {
    const ClusterState& s = in.state;
    const Instant now = s.state_now(in.clock_now);
    std::vector<ZereOsAction> plan;
    if (s.freeze_until && now < *s.freeze_until) return plan;
    plan.reserve(64);            // one allocation covers a busy pass; growth beyond moves whole actions
    std::set<uint64_t> planned;  // chains with an eviction this pass

    plan_daemons(in, now, plan);

    for (const auto& [chain, victim] : s.pending_evictions) {
        if (!leads(s, chain, in.this_node) || planned.contains(chain)) continue;
        plan.emplace_back(act::RequestEviction{chain, victim});
        planned.insert(chain);
    }

    for (const auto& [chain, target] : s.pending_cutovers) {
        if (!leads(s, chain, in.this_node)) continue;
        act::RequestPlacement p;
        p.preferred = target;
        p.chain = chain;
        if (auto it = s.holders.find(chain); it != s.holders.end())
            for (uint64_t h : it->second)
                if (h != target) p.holders.push_back(h);
        plan.emplace_back(std::move(p));
    }

    if (!s.holders.empty()) {
        for (uint64_t chain : sorted_keys(in.desired.chain_flags)) {
            const uint8_t flag = in.desired.chain_flags.at(chain);
            auto it = s.holders.find(chain);
            if (it == s.holders.end()) continue;
            const auto& hs = it->second;
            if (flag != 0) {
                if (hs.contains(in.this_node)) plan.emplace_back(act::DropReplica{chain});
            } else if (!hs.contains(in.this_node) && !hs.empty()) {
                plan.emplace_back(act::PullReplica{chain, *hs.begin()});  // the smallest other holder
            }
        }
    }

    for (uint64_t chain : sorted_keys(in.desired.counts)) {
        if (!leads(s, chain, in.this_node)) continue;
        const uint32_t d = in.desired.counts.at(chain);
        auto it = s.holders.find(chain);
        if (it == s.holders.end()) {
            if (d > 0) plan.emplace_back(act::RequestPlacement{std::nullopt, {}, chain});
            continue;
        }
        const auto& hs = it->second;
        if (d > hs.size()) {
            plan.emplace_back(act::RequestPlacement{std::nullopt, std::vector<uint64_t>(hs.begin(), hs.end()), chain});
        } else if (d < hs.size() && !planned.contains(chain)) {
            plan.emplace_back(act::RequestEviction{chain, *hs.begin()});
            planned.insert(chain);
        }
    }

    for (uint64_t node : sorted_keys(s.peer_rtt)) {
        const uint64_t rtt = s.peer_rtt.at(node);
        if (rtt <= in.rtt.rtt_threshold_ns || s.avoid_list.contains(node)) continue;
        plan.emplace_back(
            act::MarkAvoid{"rtt-degradation: " + std::to_string(ms_of(rtt)) + " ms", in.rtt.avoid_ttl_ns, node});
    }

    plan_maintenance(in, now, plan);

    if (in.scorer && in.samples) plan_heat(in, now, planned, plan);
    return plan;
}

}  // namespace qel::zereos
