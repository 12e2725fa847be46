#include "compute/balance/load_balancer.hpp"
#include "platform/sys.hpp"

#include <sys/random.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <boost/unordered/unordered_flat_set.hpp>

namespace qel::compute::balance {

namespace {

constexpr std::array<std::pair<std::string_view, LbStrategy>, 5> kStrategyNames = {{
    {"round-robin", LbStrategy::RoundRobin},
    {"least-connections", LbStrategy::LeastConnections},
    {"random", LbStrategy::Random},
    {"consistent-hash", LbStrategy::ConsistentHash},
    {"least-load", LbStrategy::LeastLoad},
}};

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

}  // namespace

Result<LbStrategy, TextError> parse_lb_strategy(std::string_view name) {
    for (const auto& [word, strategy] : kStrategyNames) {
        if (name == word) return strategy;
    }
    return text_error(fmt::format("group: invalid-config: unknown lb strategy '{}'", name));
}

std::string_view lb_strategy_name(LbStrategy strategy) noexcept {
    for (const auto& [word, s] : kStrategyNames) {
        if (s == strategy) return word;
    }
    return {};
}

double load_score(const LoadMetrics& m) noexcept {
    // fmin, not std::min: a NaN ratio gives way to the cap as IEEE minNum does.
    const double queue = std::fmin(static_cast<double>(m.queue_depth) / 10000.0, 1.0);
    const double latency = std::fmin(m.latency_ms / 1000.0, 1.0);
    return 0.3 * m.cpu + 0.2 * m.memory + 0.2 * queue + 0.15 * latency + 0.15 * m.error_rate;
}

uint64_t score_order_key(double score) noexcept {
    // Total order on the bits: negative values reversed below the positive ones. NaNs are made positive
    // first, so that a broken metric never makes a member look least loaded.
    if (std::isnan(score)) score = std::fabs(score);
    const uint64_t bits = std::bit_cast<uint64_t>(score);
    return (bits >> 63) ? ~bits : bits | (uint64_t{1} << 63);
}

uint64_t fnv1a64(std::string_view bytes) noexcept {
    uint64_t h = kFnvOffset;
    for (char c : bytes) {
        h ^= static_cast<uint8_t>(c);
        h *= kFnvPrime;
    }
    return h;
}

std::string ring_label(const MemberId& id, uint32_t i) {
    std::string out = "[";
    for (size_t k = 0; k < id.size(); ++k) {
        if (k) out += ", ";
        fmt::format_to(std::back_inserter(out), "{}", id[k]);
    }
    fmt::format_to(std::back_inserter(out), "]-{}", i);
    return out;
}

namespace detail {

uint64_t lb_random_u64(RandomCall call) noexcept {
    uint8_t buf[8];
    size_t done = 0;
    while (done < sizeof buf) {
        const ssize_t got = platform::retry_interrupted([&] { return call(buf + done, sizeof buf - done, 0); });
        if (got <= 0) {
            const int err = got < 0 ? errno : EIO;
            std::fprintf(stderr,
                         "FATAL: behavior::loadbalance::random_usize the operating system's random generator "
                         "failed (%s (os error %d)); aborting to avoid panic across the FFI boundary\n",
                         std::strerror(err), err);
            std::fflush(stderr);
            std::abort();
        }
        done += static_cast<size_t>(got);
    }
    uint64_t v;
    std::memcpy(&v, buf, sizeof v);
    return v;
}

}  // namespace detail

LoadBalancer::LoadBalancer(LbStrategy strategy)
    : strategy_(strategy),
      members_(default_shard_count()),
      origins_(default_shard_count()),
      snapshot_(std::make_shared<const Snapshot>()) {}

void LoadBalancer::add_member(const MemberId& id, const LoadMetrics& metrics) {
    std::lock_guard lock(membership_mu_);
    members_.insert_or_assign(id, std::make_shared<LbMember>(id, metrics));
    // Linear probing past points held by other members; this member's own points from an earlier
    // placement are taken over again.
    boost::unordered_flat_set<uint64_t> claimed;
    claimed.reserve(kVirtualNodes);
    for (uint32_t i = 0; i < kVirtualNodes; ++i) {
        uint64_t p = fnv1a64(ring_label(id, i));
        for (;;) {
            auto held = ring_.find(p);
            if ((held == ring_.end() || held->second == id) && !claimed.contains(p)) break;
            ++p;
        }
        ring_[p] = id;
        claimed.insert(p);
    }
    // A re-added member keeps exactly its new points: one it held from an earlier placement (probed past
    // a member that has since left) would otherwise stay on the ring beside the new one.
    boost::unordered::erase_if(ring_,
                               [&](const auto& point) { return point.second == id && !claimed.contains(point.first); });
    publish_locked();
}

bool LoadBalancer::remove_member(const MemberId& id) {
    std::lock_guard lock(membership_mu_);
    boost::unordered::erase_if(ring_, [&](const auto& point) { return point.second == id; });
    auto removed = members_.erase(id);
    if (removed) (*removed)->draining.store(true, std::memory_order_release);
    publish_locked();
    return removed.has_value();
}

bool LoadBalancer::set_healthy(const MemberId& id, bool healthy) {
    return members_.with(
        id, [&](const std::shared_ptr<LbMember>& m) { m->healthy.store(healthy, std::memory_order_release); });
}

void LoadBalancer::set_origin(const MemberId& id, uint64_t origin) { origins_.insert_or_assign(id, origin); }

std::shared_ptr<LbMember> LoadBalancer::member(const MemberId& id) const { return members_.get(id).value_or(nullptr); }

void LoadBalancer::publish_locked() {
    auto snap = std::make_shared<Snapshot>();
    members_.for_each([&](const MemberId&, const std::shared_ptr<LbMember>& m) { snap->members.push_back(m); });
    boost::unordered_flat_map<MemberId, uint32_t, IdHash> index;
    for (uint32_t i = 0; i < snap->members.size(); ++i) index.emplace(snap->members[i]->id, i);
    snap->ring.reserve(ring_.size());
    for (const auto& [position, id] : ring_) {
        auto it = index.find(id);
        if (it != index.end()) snap->ring.push_back(RingPoint{position, id, it->second});
    }
    std::sort(snap->ring.begin(), snap->ring.end(),
              [](const RingPoint& a, const RingPoint& b) { return a.position < b.position; });
    snapshot_.store(std::move(snap), std::memory_order_release);
}

std::optional<size_t> LoadBalancer::choose(const Snapshot& snap, const std::vector<uint32_t>& candidates, uint64_t r,
                                           int attempt, const RoutingRequest& request) {
    const size_t n = candidates.size();
    switch (strategy_) {
        case LbStrategy::RoundRobin: return static_cast<size_t>((r + static_cast<uint64_t>(attempt)) % n);
        case LbStrategy::LeastConnections: {
            size_t best = 0;
            uint32_t best_load = UINT32_MAX;
            for (size_t i = 0; i < n; ++i) {
                const uint32_t load = snap.members[candidates[i]]->in_flight.load(std::memory_order_relaxed);
                if (i == 0 || load < best_load) {
                    best = i;
                    best_load = load;
                }
            }
            return best;
        }
        case LbStrategy::Random: return static_cast<size_t>(detail::lb_random_u64(&::getrandom) % n);
        case LbStrategy::LeastLoad: {
            size_t best = 0;
            uint64_t best_key = 0;
            for (size_t i = 0; i < n; ++i) {
                const auto metrics = snap.members[candidates[i]]->metrics.load(std::memory_order_acquire);
                const uint64_t key = score_order_key(load_score(*metrics));
                if (i == 0 || key < best_key) {
                    best = i;
                    best_key = key;
                }
            }
            return best;
        }
        case LbStrategy::ConsistentHash: {
            const std::string* key = request.routing_key  ? &*request.routing_key
                                     : request.session_id ? &*request.session_id
                                     : request.request_id ? &*request.request_id
                                                          : nullptr;
            if (key && !snap.ring.empty()) {
                // The candidate position of each snapshot member, or -1.
                std::vector<int32_t> slot(snap.members.size(), -1);
                for (size_t i = 0; i < n; ++i) slot[candidates[i]] = static_cast<int32_t>(i);
                const uint64_t h = fnv1a64(*key);
                const auto start = std::lower_bound(snap.ring.begin(), snap.ring.end(), h,
                                                    [](const RingPoint& p, uint64_t v) { return p.position < v; });
                const size_t first = static_cast<size_t>(start - snap.ring.begin());
                for (size_t k = 0; k < snap.ring.size(); ++k) {
                    const RingPoint& point = snap.ring[(first + k) % snap.ring.size()];
                    if (slot[point.index] >= 0) return static_cast<size_t>(slot[point.index]);
                }
            }
            const uint64_t next = rr_counter_.fetch_add(1, std::memory_order_relaxed);
            return static_cast<size_t>(next % n);
        }
    }
    return std::nullopt;
}

std::optional<uint64_t> LoadBalancer::pick(const RoutingRequest& request) {
    const uint64_t r = rr_counter_.fetch_add(1, std::memory_order_relaxed);
    std::vector<uint32_t> candidates;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const auto snap = snapshot();
        candidates.clear();
        for (uint32_t i = 0; i < snap->members.size(); ++i) {
            const LbMember& m = *snap->members[i];
            if (m.draining.load(std::memory_order_acquire) || !m.healthy.load(std::memory_order_acquire) ||
                m.in_flight.load(std::memory_order_relaxed) >= kMaxInFlight)
                continue;
            candidates.push_back(i);
        }
        if (candidates.empty()) return std::nullopt;
        const auto chosen = choose(*snap, candidates, r, attempt, request);
        if (!chosen) return std::nullopt;
        const MemberId& id = snap->members[candidates[*chosen]]->id;
        const auto current = members_.get(id);
        if (!current) continue;  // removed meanwhile
        LbMember& m = **current;
        uint32_t seen = m.in_flight.load(std::memory_order_relaxed);
        bool raised = false;
        while (seen < kMaxInFlight) {
            if (m.in_flight.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel,
                                                  std::memory_order_relaxed)) {
                raised = true;
                break;
            }
        }
        if (!raised) continue;
        return origins_.get(id);
    }
    return std::nullopt;
}

bool LoadBalancer::complete(const MemberId& id) {
    const auto current = members_.get(id);
    if (!current) return false;
    std::atomic<uint32_t>& in_flight = (*current)->in_flight;
    uint32_t seen = in_flight.load(std::memory_order_relaxed);
    while (seen > 0 &&
           !in_flight.compare_exchange_weak(seen, seen - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
    }
    return true;
}

}  // namespace qel::compute::balance
