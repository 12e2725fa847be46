#include "zere/authority/admission.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/invariant.hpp"
#include "zere/identity/node_id.hpp"

namespace qel::zere::authority {
namespace {

constexpr uint64_t kNanosPerSec = 1'000'000'000ULL;
constexpr const char* kRateLimitPrefix = "invalid admission rate-limit config: ";
constexpr const char* kReplayPrefix = "invalid AdmissionReplayConfig: ";

}  // namespace

uint64_t admission_caller_key(std::span<const uint8_t, 32> entity_id) noexcept { return derive_origin_hash(entity_id); }

std::optional<std::string> check_rate_limit_config(const AdmissionRateLimitConfig& config) {
    if (config.burst == 0) return std::string("burst must be > 0");
    if (config.refill_per_sec == 0) return std::string("refill_per_sec must be > 0");
    if (config.max_tracked_callers == 0) return std::string("max_tracked_callers must be > 0");
    return std::nullopt;
}

std::optional<std::string> check_replay_config(const AdmissionReplayConfig& c) {
    if (c.max_entries == 0) return std::string("replay max_entries must be > 0");
    if (c.max_entries_per_caller == 0) return std::string("replay max_entries_per_caller must be > 0");
    if (c.max_entries_per_caller >= c.max_entries)
        return fmt::format("replay max_entries_per_caller ({}) must be < max_entries ({})", c.max_entries_per_caller,
                           c.max_entries);
    if (c.max_entries_per_external_org == 0) return std::string("replay max_entries_per_external_org must be > 0");
    if (c.owner_reserved_entries >= c.max_entries)
        return fmt::format(
            "replay owner_reserved_entries ({}) must be < max_entries ({}); a reserve at or above the global cap "
            "leaves external callers nothing",
            c.owner_reserved_entries, c.max_entries);
    const uint64_t pool = c.max_entries - c.owner_reserved_entries;
    if (c.max_entries_per_external_org > pool)
        return fmt::format(
            "replay max_entries_per_external_org ({}) must be <= the external pool ({} = max_entries - "
            "owner_reserved_entries)",
            c.max_entries_per_external_org, pool);
    return std::nullopt;
}

// ---- rate limiter ----

AdmissionRateLimiter::AdmissionRateLimiter(const AdmissionRateLimitConfig& config)
    : config_(config), buckets_(static_cast<size_t>(config.max_tracked_callers)) {}

Result<std::shared_ptr<AdmissionRateLimiter>, TextError> AdmissionRateLimiter::try_create(
    const AdmissionRateLimitConfig& config) {
    if (auto bad = check_rate_limit_config(config)) return text_error(kRateLimitPrefix + *bad);
    return std::shared_ptr<AdmissionRateLimiter>(new AdmissionRateLimiter(config));
}

std::shared_ptr<AdmissionRateLimiter> AdmissionRateLimiter::create(const AdmissionRateLimitConfig& config) {
    auto limiter = try_create(config);
    if (!limiter) bug(limiter.error().message.c_str());
    return std::move(*limiter);
}

void AdmissionRateLimiter::refill(Bucket& b, uint64_t now_ns) const noexcept {
    const uint64_t elapsed = now_ns > b.last_refill_ns ? now_ns - b.last_refill_ns : 0;
    const uint64_t secs = elapsed / kNanosPerSec;
    if (secs == 0) return;  // part of a second adds nothing and keeps the refill instant
    const uint64_t room = config_.burst - std::min<uint64_t>(b.tokens, config_.burst);
    // secs x refill, but never more than the bucket can take (and without overflow).
    const uint64_t add = secs >= room ? room : std::min<uint64_t>(room, secs * config_.refill_per_sec);
    b.tokens = static_cast<uint32_t>(std::min<uint64_t>(config_.burst, b.tokens + add));
    b.last_refill_ns = now_ns;
}

bool AdmissionRateLimiter::check(uint64_t caller, uint64_t now_ns) {
    std::lock_guard lock(mutex_);
    Bucket* b = buckets_.get(caller);
    if (b == nullptr) return true;  // never refused: no bucket
    refill(*b, now_ns);
    b->last_seen_ns = now_ns;
    if (b->tokens == 0) {
        rejected_total_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    return true;
}

void AdmissionRateLimiter::charge_failure(uint64_t caller, uint64_t now_ns) {
    std::lock_guard lock(mutex_);
    Bucket* b = buckets_.get(caller);
    if (b == nullptr) {
        // A full bucket; at capacity the caller seen least recently leaves.
        buckets_.put(caller, Bucket{now_ns, now_ns, config_.burst});
        b = buckets_.get(caller);
    }
    refill(*b, now_ns);
    b->last_seen_ns = now_ns;
    if (b->tokens > 0) --b->tokens;
}

std::optional<uint32_t> AdmissionRateLimiter::tokens(uint64_t caller) const {
    std::lock_guard lock(mutex_);
    const Bucket* b = buckets_.peek(caller);
    if (b == nullptr) return std::nullopt;
    return b->tokens;
}

uint64_t AdmissionRateLimiter::tracked_callers() const {
    std::lock_guard lock(mutex_);
    return buckets_.size();
}

// ---- replay set ----

OrgAdmissionReplay::OrgAdmissionReplay(const AdmissionReplayConfig& limits) : limits_(limits) {}

Result<std::shared_ptr<OrgAdmissionReplay>, TextError> OrgAdmissionReplay::try_create(
    const AdmissionReplayConfig& config) {
    if (auto bad = check_replay_config(config)) return text_error(kReplayPrefix + *bad);
    return std::shared_ptr<OrgAdmissionReplay>(new OrgAdmissionReplay(config));
}

std::shared_ptr<OrgAdmissionReplay> OrgAdmissionReplay::create(const AdmissionReplayConfig& config) {
    auto replay = try_create(config);
    if (!replay) bug(replay.error().message.c_str());
    return std::move(*replay);
}

ReplayVerdict OrgAdmissionReplay::refuse(ReplayVerdict v) noexcept {
    refusals_[static_cast<size_t>(v) - 3].fetch_add(1, std::memory_order_relaxed);
    return v;
}

void OrgAdmissionReplay::forget(const Entry& e) {
    --total_;
    if (e.external) --external_total_;
    if (auto it = org_entries_.find(e.acting_org); it != org_entries_.end() && --it->second == 0)
        org_entries_.erase(it);
}

void OrgAdmissionReplay::purge_caller(const Id32& caller, CallerEntries& entries, uint64_t now_ns) {
    boost::unordered::erase_if(entries, [&](const auto& kv) {
        if (kv.second.forget_at_ns > now_ns) return false;
        deadlines_.erase({kv.second.forget_at_ns, caller, kv.first});
        forget(kv.second);
        return true;
    });
}

void OrgAdmissionReplay::purge(uint64_t now_ns) {
    while (!deadlines_.empty() && std::get<0>(*deadlines_.begin()) <= now_ns) {
        const auto [at, caller, call_id] = *deadlines_.begin();
        deadlines_.erase(deadlines_.begin());
        auto c = callers_.find(caller);
        if (c == callers_.end()) continue;
        if (auto e = c->second.find(call_id); e != c->second.end()) {
            forget(e->second);
            c->second.erase(e);
        }
        if (c->second.empty()) callers_.erase(c);
    }
}

ReplayVerdict OrgAdmissionReplay::check_and_record(const Id32& caller, const Id32& acting_org, const Id32& provider_org,
                                                   uint64_t call_id, const Id32& replay_key, uint64_t forget_at_ns,
                                                   uint64_t now_ns) {
    std::lock_guard lock(mutex_);
    const bool external = acting_org != provider_org;
    const Entry entry{forget_at_ns, replay_key, acting_org, external};

    // 1. The call id already used by this caller: replaced once forgotten, else refused.
    auto held = callers_.find(caller);
    if (held != callers_.end()) {
        if (auto e = held->second.find(call_id); e != held->second.end()) {
            if (e->second.forget_at_ns > now_ns)
                return e->second.replay_key == replay_key ? ReplayVerdict::Replay : ReplayVerdict::CallIdCollision;
            deadlines_.erase({e->second.forget_at_ns, caller, call_id});
            forget(e->second);
            e->second = entry;
            deadlines_.emplace(forget_at_ns, caller, call_id);
            ++total_;
            if (external) ++external_total_;
            ++org_entries_[acting_org];
            return ReplayVerdict::Recorded;
        }
        // 2. The caller's own limit, after its expired entries went.
        if (held->second.size() >= limits_.max_entries_per_caller) {
            purge_caller(caller, held->second, now_ns);
            if (held->second.size() >= limits_.max_entries_per_caller)
                return refuse(ReplayVerdict::PerCallerReplayCapacity);
        }
    }
    // 3. Callers of other organisations share the external pool, each organisation within its limit.
    if (external) {
        auto org_count = [&] {
            auto it = org_entries_.find(acting_org);
            return it == org_entries_.end() ? uint64_t{0} : it->second;
        };
        if (org_count() >= limits_.max_entries_per_external_org) {
            purge(now_ns);
            if (org_count() >= limits_.max_entries_per_external_org)
                return refuse(ReplayVerdict::PerOrganizationReplayCapacity);
        }
        if (external_total_ >= external_pool()) {
            purge(now_ns);
            if (external_total_ >= external_pool()) return refuse(ReplayVerdict::ExternalPoolReplayCapacity);
        }
    }
    // 4. All entries.
    if (total_ >= limits_.max_entries) {
        purge(now_ns);
        if (total_ >= limits_.max_entries) return refuse(ReplayVerdict::ReplayCapacity);
    }
    // 5. Record (a purge above may have dropped the caller's table).
    callers_[caller].emplace(call_id, entry);
    deadlines_.emplace(forget_at_ns, caller, call_id);
    ++total_;
    if (external) ++external_total_;
    ++org_entries_[acting_org];
    return ReplayVerdict::Recorded;
}

uint64_t OrgAdmissionReplay::total_entries() const {
    std::lock_guard lock(mutex_);
    return total_;
}

uint64_t OrgAdmissionReplay::external_entries() const {
    std::lock_guard lock(mutex_);
    return external_total_;
}

uint64_t OrgAdmissionReplay::caller_count() const {
    std::lock_guard lock(mutex_);
    return callers_.size();
}

uint64_t OrgAdmissionReplay::org_count() const {
    std::lock_guard lock(mutex_);
    return org_entries_.size();
}

// ---- admission clock ----

uint64_t AdmissionClock::instant_for(uint64_t wall) const {
    const uint64_t ahead = wall > wall_ns ? wall - wall_ns : 0;
    if (ahead > UINT64_MAX - monotonic_ns) bug("admission deadline past the monotonic clock's range");
    return monotonic_ns + ahead;
}

}  // namespace qel::zere::authority
