#include "zere/authority/org_state.hpp"

#include "zere/authority/grant.hpp"
#include "zere/identity/entity_keypair.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace qel::zere::authority {

namespace {
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kGrantSlack = 300;  // seconds of allowance on both ends of a grant's window
}  // namespace

bool SubjectLess::operator()(const OrgAuthoritySubject& a, const OrgAuthoritySubject& b) const noexcept {
    if (a.kind != b.kind) return a.kind < b.kind;
    if (a.kind == 0) return a.subject_id < b.subject_id;
    if (a.grant_id != b.grant_id) return a.grant_id < b.grant_id;
    if (a.holder_id != b.holder_id) return a.holder_id < b.holder_id;
    return a.subject_id < b.subject_id;
}

uint8_t provider_grant_check(std::span<const uint8_t, kProviderGrantLen> g) {
    // One set of rules for grants: the decoder's structure checks, then the grant's own check. A
    // non-canonical encoding (an unknown target kind, a binding flag above 1, binding bytes under an
    // absent binding) is refused rather than read as its canonical form.
    auto grant = org::ProviderGrant::from_bytes(g);
    if (!grant) return uint8_t(grant.error());
    return grant->check();
}

// ---------------------------------------------------------------------------------------------------
// Resolution, guard, snapshot.

SubjectLookup OrgAuthorityResolution::lookup(const OrgAuthoritySubject& subject) const {
    SubjectLookup out;
    out.install_count = install_count_;
    auto it = results_.find(subject);
    if (it == results_.end()) {
        out.entries = std::make_shared<const std::vector<OrgAuthorityEntry>>();
        out.trailing = kMax;
        out.flag = subject.kind == 2 && flag_;
        return out;
    }
    SubjectResult r = it->second;
    std::stable_sort(r.entries.begin(), r.entries.end(), [](const OrgAuthorityEntry& a, const OrgAuthorityEntry& b) {
        if (a.member != b.member) return a.member < b.member;
        return a.rank > b.rank;
    });
    r.entries.erase(
        std::unique(r.entries.begin(), r.entries.end(),
                    [](const OrgAuthorityEntry& a, const OrgAuthorityEntry& b) { return a.member == b.member; }),
        r.entries.end());
    out.entries = std::make_shared<const std::vector<OrgAuthorityEntry>>(r.entries);
    out.trailing = r.trailing;
    out.result = std::move(r);
    return out;
}

OrgAuthorityGuard::~OrgAuthorityGuard() {
    // Release order: authority_state, authority_generation, authority_install_count, then the handle.
    if (state_lock_.owns_lock()) state_lock_.unlock();
    if (generation_lock_.owns_lock()) generation_lock_.unlock();
    if (install_lock_.owns_lock()) install_lock_.unlock();
    authority_.reset();
}

bool OrgAuthorityGuard::changed_locked() const {
    // The caller holds the authority's own lock and its read lock.
    const bool closed = authority_->closed_unlocked();
    const uint64_t version = authority_->version_unlocked();
    const uint8_t claimed = authority_directory_claimed(authority_->directory_identity(), authority_->directory());
    return closed || version != versions_.authority_version || claimed != versions_.authority_state;
}

std::optional<std::array<uint8_t, 24>> OrgAuthoritySnapshot::get(const Id32& id) const {
    if (!map) return std::nullopt;
    auto it = map->entries.find(id);
    if (it == map->entries.end()) return std::nullopt;
    return it->second;
}

// ---------------------------------------------------------------------------------------------------
// View.

OrgAuthorityView::OrgAuthorityView(
    std::shared_ptr<AuthoritySnapshotCell> snapshot_cell, std::shared_ptr<AuthorityTables> tables,
    std::shared_ptr<AuthorityGeneration> generation,
    std::shared_ptr<std::atomic<std::shared_ptr<NodeAuthority>>> installed,
    std::shared_ptr<std::atomic<std::shared_ptr<const GrantAudienceRecord>>> grant_audience_table,
    std::shared_ptr<AuthorityInstallCount> install_count, std::shared_ptr<AuthorityStateRecord> state,
    std::shared_ptr<std::atomic<uint64_t>> skip_count, std::shared_ptr<rt::NodeClock> clock)
    : snapshot_cell_(std::move(snapshot_cell)),
      tables_(std::move(tables)),
      generation_(std::move(generation)),
      installed_(std::move(installed)),
      grant_audience_table_(std::move(grant_audience_table)),
      install_count_(std::move(install_count)),
      state_(std::move(state)),
      skip_count_(std::move(skip_count)),
      clock_(std::move(clock)) {}

OrgAuthorityView::AuthorityRead OrgAuthorityView::read_installed() const {
    AuthorityRead out;
    out.handle = installed_->load(std::memory_order_acquire);
    if (!out.handle) return out;
    bool closed = false;
    {
        std::shared_lock r(out.handle->rw);
        closed = out.handle->closed_unlocked();
        if (!closed) out.version = out.handle->version_unlocked();
    }
    if (closed) {
        out.version = 0;
        out.state = 1;
    } else {
        out.state = authority_directory_claimed(out.handle->directory_identity(), out.handle->directory());
    }
    return out;
}

std::map<std::pair<Id32, Id32>, GrantPairData> OrgAuthorityView::grant_matches(
    const std::vector<OrgAuthoritySubject>& subjects, uint64_t now) const {
    std::map<std::pair<Id32, Id32>, GrantPairData> active;
    std::set<std::pair<Id32, Id32>> seen;
    const auto record = grant_audience_table_->load(std::memory_order_acquire);
    for (const auto& s : subjects) {
        if (s.kind != 2) continue;
        const auto key = std::make_pair(s.grant_id, s.holder_id);
        if (!seen.insert(key).second) continue;
        if (!record) continue;
        auto it = record->grants.find(s.grant_id);
        if (it == record->grants.end()) continue;
        const ProviderGrantEntry& g = it->second;
        if (g.grantee != s.holder_id) continue;
        if (provider_grant_check(g.grant) != kOrgCertValid) continue;
        const uint64_t earliest = g.start_secs >= kGrantSlack ? g.start_secs - kGrantSlack : 0;
        const uint64_t widened_end = g.end_secs > kMax - kGrantSlack ? kMax : g.end_secs + kGrantSlack;
        if (now < earliest || now >= widened_end) continue;
        GrantPairData d;
        d.version = g.version;
        d.grant_id = s.grant_id;
        d.grantee = g.grantee;
        std::memcpy(d.grant_head.data(), g.grant.data(), 64);
        d.widened_end = widened_end;
        active.emplace(key, d);
    }
    return active;
}

OrgAuthorityResolution OrgAuthorityView::resolve(const std::vector<OrgAuthoritySubject>& subjects) const {
    const uint64_t now = clock_->wall_secs();
    AuthorityRead auth;
    uint64_t generation = 0;
    uint8_t state_byte = 0;
    {
        std::lock_guard l(state_->lock);
        auth = read_installed();
        generation = state_->generation.load(std::memory_order_acquire);
        state_byte = state_->state.load(std::memory_order_acquire);
    }
    std::shared_ptr<const FloorSnapshot> floors =
        auth.handle ? auth.handle->floors() : std::make_shared<const FloorSnapshot>();
    const uint64_t install_count = install_count_->value.load(std::memory_order_acquire);
    const auto grants = grant_matches(subjects, now);

    OrgAuthorityResolution out;
    uint64_t epoch = 0;
    uint8_t unavailable = 0;
    uint64_t skipped = 0;
    auto floor_ok = [&](const AuthorityRecord& rec) {
        auto f = floors->find(FloorKey{rec.org, rec.member});
        return f == floors->end() || rec.generation >= f->second;
    };
    {
        std::lock_guard l(tables_->lock);
        epoch = tables_->epoch;
        unavailable = tables_->unavailable_reason;
        const bool skip_all = state_byte != 0 || auth.state != 0 || unavailable != 0;
        for (const auto& s : subjects) {
            if (skip_all || (s.kind != 1 && s.kind != 2)) {
                ++skipped;
                continue;
            }
            SubjectResult result;
            if (s.kind == 1) {
                result.kind_tag = 0;
                result.trailing = kMax;
                if (auto idx = tables_->subject_index.find(s.subject_id); idx != tables_->subject_index.end()) {
                    for (const RecordKey& key : idx->second) {
                        if (key.kind != s.kind || key.grant_id != s.grant_id || key.holder_id != s.holder_id) continue;
                        auto rec = tables_->grants.find(key);
                        if (rec == tables_->grants.end()) continue;
                        if (!(now < rec->second.expires_at) || !floor_ok(rec->second)) continue;
                        result.entries.push_back(
                            {rec->second.member, rec->second.org, rec->second.expires_at, rec->second.rank});
                    }
                }
            } else {
                auto g = grants.find({s.grant_id, s.holder_id});
                if (g == grants.end()) {
                    ++skipped;
                    continue;
                }
                result.kind_tag = 1;
                result.grant = g->second;
                result.trailing = g->second.widened_end;
                for (const auto& [key, rec] : tables_->grants) {
                    if (!rec.optional_part || !(now < rec.grantee_expiry) || rec.grantee_kind != 2 ||
                        rec.grantee_id != s.grant_id || !floor_ok(rec) || rec.binding_kind != 1 ||
                        rec.binding != g->second.grant_head || rec.grantee_further != g->second.grantee)
                        continue;
                    const RecordKey cover{rec.grantee_kind, rec.grantee_id, rec.grantee_further, rec.member};
                    auto c = tables_->coverage.find(cover);
                    if (c == tables_->coverage.end()) continue;
                    if (std::find(c->second.begin(), c->second.end(), s.subject_id) == c->second.end()) continue;
                    result.entries.push_back({rec.member, rec.org, rec.expires_at, rec.rank});
                }
            }
            out.results_.insert_or_assign(s, std::move(result));
        }
    }
    if (skipped > 0) skip_count_->fetch_add(skipped, std::memory_order_relaxed);

    const uint64_t unavailable_flag = (state_byte != 0 || unavailable != 0) ? 1 : 0;
    out.stamp_ = {epoch, generation, auth.version, auth.state, unavailable_flag, grants.size()};
    for (const auto& [key, d] : grants) out.stamp_.push_back(d.version);
    out.install_count_ = install_count;
    out.flag_ = install_count == kMax - 1;
    return out;
}

std::optional<OrgAuthorityGuard> OrgAuthorityView::revalidate(const std::vector<OrgAuthoritySubject>& subjects,
                                                              const OrgAuthorityStamp& expected) const {
    OrgAuthorityGuard guard;
    guard.state_lock_ = std::unique_lock(state_->lock);
    guard.generation_lock_ = std::unique_lock(generation_->lock);
    guard.install_lock_ = std::unique_lock(install_count_->lock);
    AuthorityRead auth = read_installed();
    uint64_t epoch = 0;
    uint8_t unavailable = 0;
    {
        std::lock_guard l(tables_->lock);
        epoch = tables_->epoch;
        unavailable = tables_->unavailable_reason;
    }
    const uint64_t generation = state_->generation.load(std::memory_order_acquire);
    const uint8_t state_byte = state_->state.load(std::memory_order_acquire);
    const uint64_t now = clock_->wall_secs();
    const auto grants = grant_matches(subjects, now);
    if (state_byte == 0 && unavailable == 0) {
        OrgAuthorityStamp stamp{epoch, generation, auth.version, auth.state, 0, grants.size()};
        for (const auto& [key, d] : grants) stamp.push_back(d.version);
        if (stamp == expected) {
            guard.authority_ = std::move(auth.handle);
            guard.versions_ = {epoch, generation, auth.version, auth.state};
            return std::optional<OrgAuthorityGuard>(std::move(guard));
        }
    }
    return std::nullopt;  // the guard's destructor releases the handle and the three locks in order
}

OrgAuthorityStatus OrgAuthorityView::status() const {
    if (const uint8_t s = state_->state.load(std::memory_order_acquire); s != 0)
        return {OrgAuthorityStatus::Tag::Unavailable, s};
    uint8_t reason = 0;
    {
        std::lock_guard l(tables_->lock);
        reason = tables_->unavailable_reason;
    }
    if (reason != 0) return {OrgAuthorityStatus::Tag::Unavailable, reason};
    if (auto a = installed_->load(std::memory_order_acquire); a && a->closed())
        return {OrgAuthorityStatus::Tag::Closed, 0};
    return {OrgAuthorityStatus::Tag::Usable, 0};
}

OrgAuthoritySnapshot OrgAuthorityView::snapshot() const {
    OrgAuthoritySnapshot out;
    out.map = snapshot_cell_->current.load(std::memory_order_acquire);
    const uint64_t marker = snapshot_cell_->marker->load(std::memory_order_acquire);
    out.present = marker != kMax;
    out.version = out.present && out.map ? out.map->version : marker;
    out.marker = snapshot_cell_->marker;
    return out;
}

// ---------------------------------------------------------------------------------------------------
// Construction.

OrgAuthorityState build_org_authority_state(std::shared_ptr<rt::NodeClock> clock) {
    OrgAuthorityState s;
    // 1-2.
    s.authority_tables = std::make_shared<AuthorityTables>();
    {
        auto [tx, rx] = rt::watch::channel<uint64_t>(0);
        s.authority_generation = std::make_shared<AuthorityGeneration>(std::move(tx));
        // The receiver made with the channel is released here: construction keeps none.
    }
    // 3-4.
    s.receive_aux_cell = std::make_shared<ReceiveAuxCell>();
    s.installed_authority = std::make_shared<std::atomic<std::shared_ptr<NodeAuthority>>>();
    s.routing_flags = std::make_shared<RoutingFlags>();
    s.routing_counters = std::make_shared<RoutingCounters>();
    s.authority_skip_count = std::make_shared<std::atomic<uint64_t>>(0);
    // 5-7.
    s.grant_audience_table = std::make_shared<std::atomic<std::shared_ptr<const GrantAudienceRecord>>>(
        std::make_shared<const GrantAudienceRecord>());
    s.authority_install_count = std::make_shared<AuthorityInstallCount>();
    s.authority_state = std::make_shared<AuthorityStateRecord>();
    s.authority_snapshot_cell = std::make_shared<AuthoritySnapshotCell>();
    // 8-9.
    auto view = std::make_shared<OrgAuthorityView>(
        s.authority_snapshot_cell, s.authority_tables, s.authority_generation, s.installed_authority,
        s.grant_audience_table, s.authority_install_count, s.authority_state, s.authority_skip_count, std::move(clock));
    s.org_routing_component = std::make_shared<OrgRoutingComponent>(
        OrgRoutingComponent{std::move(view), s.routing_flags, s.routing_counters, 0, 255});
    return s;
}

}  // namespace qel::zere::authority
