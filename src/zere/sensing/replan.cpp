#include "zere/sensing/replan.hpp"

#include <algorithm>
#include <shared_mutex>

#include <boost/unordered/unordered_flat_set.hpp>

#include "crypto/blake3.hpp"
#include "zere/capability/codec.hpp"
#include "zere/sensing/peer_loss.hpp"
#include "zere/sensing/plane.hpp"
#include "zere/sensing/serve.hpp"

namespace qel::zere::sensing {

namespace {

constexpr Duration kWindow = Duration::from_nanos(ReplanDebounce::kWindowNs);

}  // namespace

Id32 replan_key(std::string_view name) {
    return crypto::blake3_hash(std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
}

ReplanDebounce::Decision ReplanDebounce::enter(std::string_view name, Instant now) {
    Decision d;
    d.key = replan_key(name);
    {
        Shard& s = shard(d.key);
        std::lock_guard lock(s.mu);
        auto it = s.map.find(d.key);
        if (it == s.map.end()) {
            s.map.emplace(d.key, Entry{0, 0, now, 0});
            d.kind = Decision::Kind::RunNow;
        } else {
            Entry& e = it->second;
            // A clock that reads earlier than the last run counts as no time passed.
            const Duration elapsed = sub_or_zero(now, e.last_run);
            if (elapsed >= kWindow) {
                e.last_run = now;
                e.pending = 0;
                d.kind = Decision::Kind::RunNow;
            } else if (e.pending == 1) {
                d.kind = Decision::Kind::Skip;
            } else {
                e.counter += 1;
                e.pending = 1;
                e.generation = e.counter;
                d.kind = Decision::Kind::Defer;
                d.generation = e.generation;
                d.delay = Duration::from_nanos(kWindowNs - elapsed.nanos);
            }
        }
    }
    if (size() > kPruneAbove) prune(now);
    return d;
}

bool ReplanDebounce::claim(const Id32& key, uint64_t generation, Instant now) {
    Shard& s = shard(key);
    std::lock_guard lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end() || it->second.pending != 1 || it->second.generation != generation) return false;
    it->second.pending = 0;
    it->second.last_run = now;
    return true;
}

size_t ReplanDebounce::size() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
        std::lock_guard lock(s.mu);
        n += s.map.size();
    }
    return n;
}

std::optional<ReplanDebounce::Entry> ReplanDebounce::find(const Id32& key) const {
    const Shard& s = shard(key);
    std::lock_guard lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
}

void ReplanDebounce::prune(Instant now) {
    for (Shard& s : shards_) {
        std::lock_guard lock(s.mu);
        boost::unordered::erase_if(s.map, [&](const auto& kv) {
            return kv.second.pending == 0 && sub_or_zero(now, kv.second.last_run) >= kWindow;
        });
    }
}

std::vector<CandidateSource> candidate_sources(const folds::CapabilityFold& index, std::string_view name) {
    std::vector<CandidateSource> out;
    {
        auto& state = index.state();
        std::shared_lock lock(state.mu);
        for (const auto& [node, keys] : state.groups) {
            CandidateSource c;
            c.node = node;
            bool counted = false;
            for (const folds::FoldKey& k : keys) {
                auto it = state.entries.find(k);
                if (it == state.entries.end()) continue;
                const folds::IndexedEntry& e = it->second;
                if (!capability::tags_contain(e.content.tags, name)) continue;
                counted = true;
                c.version = std::max(c.version, e.generation);
                c.tags.insert(c.tags.end(), e.content.tags.begin(), e.content.tags.end());
            }
            if (!counted) continue;
            std::sort(c.tags.begin(), c.tags.end());
            c.tags.erase(std::unique(c.tags.begin(), c.tags.end()), c.tags.end());
            out.push_back(std::move(c));
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.node < b.node; });
    return out;
}

std::vector<ProducerCandidate> build_producer_candidates(std::vector<CandidateSource> sources, std::string_view name,
                                                         const CandidateContext& ctx) {
    std::stable_sort(sources.begin(), sources.end(), [](const auto& a, const auto& b) { return a.node < b.node; });
    // A service this node serves only to its organisation or to grant holders is not offered as a
    // stream of its own.
    constexpr std::string_view kServicePrefix = "qrpc:";
    if (name.size() > kServicePrefix.size() && name.starts_with(kServicePrefix) && ctx.serves_restricted &&
        ctx.serves_restricted(name.substr(kServicePrefix.size()))) {
        std::erase_if(sources, [&](const CandidateSource& s) { return s.node == ctx.own_node; });
    }
    std::vector<ProducerCandidate> out;
    out.reserve(sources.size());
    for (CandidateSource& s : sources) {
        const bool own = s.node == ctx.own_node;
        std::optional<Id32> entity;
        if (own)
            entity = ctx.own_entity;
        else if (ctx.entity_of)
            entity = ctx.entity_of(s.node);
        ProducerCandidate c;
        c.node = s.node;
        c.version = s.version;
        if (entity) {
            c.scoped_tags.reserve(s.tags.size());
            for (const std::string& text : s.tags) {
                const size_t eq = text.find('=');
                ScopedTag t;
                t.key = eq == std::string::npos ? text : text.substr(0, eq);
                if (eq != std::string::npos) t.value = text.substr(eq + 1);
                t.scope = *entity;
                c.scoped_tags.push_back(std::move(t));
            }
        }
        c.rtt = ctx.rtt ? ctx.rtt(s.node) : Duration{};
        c.eligible = entity && *entity == ctx.owner_root ? 1 : 0;
        c.reachable = own || (ctx.is_peer && ctx.is_peer(s.node)) || (ctx.has_route && ctx.has_route(s.node));
        out.push_back(std::move(c));
    }
    return out;
}

bool replan_sensing_stream(SensingPlane& plane, const std::string& name, Instant now) {
    const auto candidates = plane.candidates ? plane.candidates(name) : std::vector<ProducerCandidate>{};
    ReplanOutcome outcome;
    {
        std::lock_guard lock(plane.controller_lock);
        if (!plane.controller) return false;
        outcome = plane.controller->replan_stream(name, candidates, now);
    }
    bool present = false;
    uint64_t stamp = 0;
    {
        std::lock_guard lock(plane.producer_lock);
        if (plane.producer) {
            present = true;
            stamp = plane.producer->stamp();
        }
    }
    for (const SensingStreamKey& k : outcome.withdrawn) {
        std::vector<std::pair<SensingStreamKey, PeriodChange>> changes;
        {
            std::lock_guard lock(plane.table_lock);
            changes = plane.table.withdraw_matching(k.stream_id, true, k.peer, kHolder, now);
        }
        for (const auto& [sk, change] : changes) release_sensing_stream(plane, sk, change, present, stamp, now);
    }
    const Duration lease = plane.config.max_lease;
    for (const UpstreamRegistration& reg : outcome.upstream) {
        std::optional<Duration> period;
        std::optional<InterestEntry> entry;
        {
            std::lock_guard lock(plane.controller_lock);
            if (!plane.controller) continue;
            period = plane.controller->delivery().table().live_period(reg.key, now);
            if (const InterestEntry* e = plane.controller->find(reg.key.name, reg.key.stream_id)) entry = *e;
        }
        if (!period) continue;
        AdmitOutcome admitted;
        {
            std::lock_guard lock(plane.table_lock);
            admitted = plane.table.admit(reg.key, kHolder, *period, lease, plane.config.owner_root, now);
        }
        if (!admitted.admitted()) continue;
        {
            std::lock_guard lock(plane.store_lock);
            if (ContinuityState* st = plane.store.received.find(reg.key)) st->set_interval(*period);
        }
        if (reg.key.peer == plane.config.own_node) {
            serve_sensing_interest(plane, reg.key, reg.interest, kHolder, now);
        } else if (entry && entry->org == 0) {
            if (auto ev = routed_interest_event(reg.key.peer, entry->interest, *period, lease))
                plane.emit(reg.key.peer, kSensingMessageSubprotocol, kSensingMessageSubprotocol, std::move(*ev));
        }
    }
    return outcome.changed != 0;
}

void replan_sensing_streams(SensingPlane& plane, Instant now) {
    std::vector<std::string> names;
    {
        std::lock_guard lock(plane.controller_lock);
        if (!plane.controller) return;
        boost::unordered_flat_set<std::string, KeyedHash<std::string>> seen;
        plane.controller->for_each_interest([&](const std::string& name, const InterestEntry&) {
            if (seen.insert(name).second) names.push_back(name);
        });
    }
    bool changed = false;
    for (const std::string& name : names) {
        const ReplanDebounce::Decision d = plane.replan_debounce.enter(name, now);
        switch (d.kind) {
            case ReplanDebounce::Decision::Kind::RunNow:
                changed = replan_sensing_stream(plane, name, now) || changed;
                break;
            case ReplanDebounce::Decision::Kind::Skip: break;
            case ReplanDebounce::Decision::Kind::Defer:
                if (plane.defer_replan) plane.defer_replan(d.delay, d.key, d.generation, name);
                break;
        }
    }
    if (changed) plane.changed();
}

void run_deferred_replan(SensingPlane& plane, const Id32& key, uint64_t generation, const std::string& name,
                         Instant now) {
    if (!plane.replan_debounce.claim(key, generation, now)) return;
    if (replan_sensing_stream(plane, name, now)) plane.changed();
}

}  // namespace qel::zere::sensing
