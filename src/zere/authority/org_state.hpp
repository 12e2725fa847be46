#pragma once
// The node's organisation-authority state (the installed authority, the grants and audiences it
// knows, a generation that changes whenever that state changes, and the authority's status), kept
// in shared records that the organisation view, the organisation routing task, the index tasks and
// the receive path reach at once; and the view (OrgAuthorityView) through which organisation routing
// reads them.
//
// Node construction calls build_org_authority_state(clock) once, at the end of its organisation
// phase; every record is created empty and the view and the routing component are built over them.
// Nothing is installed here: install.hpp installs a loaded authority.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/node_clock.hpp"
#include "zere/authority/node_authority.hpp"

namespace qel::zere::authority {

// ---------------------------------------------------------------------------------------------------
// Subjects and records.

// The unit that is resolved, by kind. Kind 1: through the subject index by `subject_id`. Kind 2:
// through the provider grant `grant_id` held by `holder_id`; a candidate record must cover
// `subject_id`. Any other kind is not resolved. Record keys of the authority tables have the same four
// fields and order; a kind-2 record admitted under a grant is keyed (its grantee kind, the grant id,
// the grant's holder, its member).
struct OrgAuthoritySubject {
    uint8_t kind = 0;
    Id32 grant_id{};    // kind 2, the grant's key in grant_audience_table; kind 1, matched as is
    Id32 holder_id{};   // kind 2, the grant's grantee; kind 1, matched as is
    Id32 subject_id{};  // was id_c: kind 1, the subject index key; kind 2, the id a record must cover
    friend bool operator==(const OrgAuthoritySubject&, const OrgAuthoritySubject&) = default;
};
// By kind; for kind 0 by subject_id alone; otherwise by grant_id, holder_id, subject_id (bytes
// unsigned).
struct SubjectLess {
    bool operator()(const OrgAuthoritySubject& a, const OrgAuthoritySubject& b) const noexcept;
};
using RecordKey = OrgAuthoritySubject;

// An authorisation record of the grants map (written by the organisation layer).
struct AuthorityRecord {
    Id32 member{};
    Id32 org{};
    uint64_t rank = 0;
    uint64_t expires_at = 0;
    uint32_t generation = 0;
    uint8_t binding_kind = 0;
    std::array<uint8_t, 64> binding{};
    std::optional<uint64_t> optional_part;  // absent: the record has no optional part
    uint8_t grantee_kind = 0;
    Id32 grantee_id{};
    Id32 grantee_further{};
    uint64_t grantee_expiry = 0;
};

// authority_tables: guarded by `lock`.
struct AuthorityTables {
    std::mutex lock;
    // Two shared flags the tables are made with, false (were flag_a, flag_b); nothing sets or reads
    // them yet, and what they will mark is left to their first writer.
    std::shared_ptr<std::atomic<bool>> reserved_flag_1 = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> reserved_flag_2 = std::make_shared<std::atomic<bool>>(false);
    std::map<RecordKey, AuthorityRecord, SubjectLess> grants;
    std::map<Id32, std::set<RecordKey, SubjectLess>> subject_index;
    std::map<RecordKey, std::vector<Id32>, SubjectLess> coverage;
    // The organisation revocation epoch: +1 per floor notification; at the largest value it stays
    // and `epoch_saturated` is set instead.
    uint64_t epoch = 0;
    bool epoch_saturated = false;
    uint8_t unavailable_reason = 0;  // 0 = none
};

// authority_snapshot_cell.
struct AuthoritySnapshot {
    uint64_t version = 0;
    std::map<Id32, std::array<uint8_t, 24>> entries;
};
struct AuthoritySnapshotCell {
    std::shared_ptr<std::atomic<uint64_t>> marker = std::make_shared<std::atomic<uint64_t>>(0);  // max: no snapshot
    std::atomic<std::shared_ptr<const AuthoritySnapshot>> current{std::make_shared<const AuthoritySnapshot>()};
    std::atomic<uint64_t> word{0};
    std::atomic<uint8_t> byte{0};
};

// authority_generation: the sending side of the generation's value channel; construction keeps no receiver.
struct AuthorityGeneration {
    explicit AuthorityGeneration(rt::watch::Sender<uint64_t> sender) : tx(std::move(sender)) {}
    std::mutex lock;
    rt::watch::Sender<uint64_t> tx;
};

// A provider grant known to the node, keyed in grant_audience_table by the grant's 32-byte id.
inline constexpr size_t kProviderGrantLen = 318;
struct ProviderGrantEntry {
    Id32 grantee{};
    uint64_t version = 0;
    std::array<uint8_t, kProviderGrantLen> grant{};
    uint64_t start_secs = 0;
    uint64_t end_secs = 0;
};
struct GrantAudienceRecord {
    // Two words the record is made with, 0 (were word_a, word_b); nothing sets or reads them yet.
    uint64_t reserved_word_1 = 0;
    uint64_t reserved_word_2 = 0;
    std::map<Id32, ProviderGrantEntry> grants;
};

// The validity test of a provider grant as a whole (ProviderGrant::from_bytes, then its check:
// structure, window length, issuer key and signature; not the clock): 255 when valid, else an
// OrgCertError code.
uint8_t provider_grant_check(std::span<const uint8_t, kProviderGrantLen> grant);

struct AuthorityInstallCount {
    std::atomic<uint64_t> value{0};
    std::mutex lock;
};
struct AuthorityStateRecord {
    std::mutex lock;
    std::atomic<uint64_t> generation{1};
    std::atomic<uint8_t> state{0};  // 0 = usable, otherwise the reason it is not
};

// ---------------------------------------------------------------------------------------------------
// The view.

struct OrgAuthorityEntry {
    Id32 member{};
    Id32 org{};
    uint64_t expires_at = 0;
    uint64_t rank = 0;
    friend bool operator==(const OrgAuthorityEntry&, const OrgAuthorityEntry&) = default;
};

// [epoch, authority_state generation, authority version, authority state byte, unavailable flag, n, n grant versions]
using OrgAuthorityStamp = std::vector<uint64_t>;

struct GrantPairData {
    uint64_t version = 0;
    Id32 grant_id{};
    Id32 grantee{};
    std::array<uint8_t, 64> grant_head{};
    uint64_t widened_end = 0;
};

struct SubjectResult {
    uint8_t kind_tag = 0;  // 0: kind-1 result, 1: kind-2 result
    GrantPairData grant;   // kind 2 only
    std::vector<OrgAuthorityEntry> entries;
    uint64_t trailing = UINT64_MAX;  // kind 1: max; kind 2: the widened end time
};

struct SubjectLookup {
    std::optional<SubjectResult> result;                            // entries sorted, one per member (largest rank)
    std::shared_ptr<const std::vector<OrgAuthorityEntry>> entries;  // the same list, shared (empty when absent)
    uint64_t trailing = UINT64_MAX;
    uint64_t install_count = 0;
    bool flag = false;
};

class OrgAuthorityResolution {
public:
    OrgAuthorityStamp stamp() const { return stamp_; }
    SubjectLookup lookup(const OrgAuthoritySubject& subject) const;

    const std::map<OrgAuthoritySubject, SubjectResult, SubjectLess>& results() const noexcept { return results_; }
    uint64_t install_count() const noexcept { return install_count_; }

private:
    friend class OrgAuthorityView;
    OrgAuthorityStamp stamp_;
    uint64_t install_count_ = 0;
    std::map<OrgAuthoritySubject, SubjectResult, SubjectLess> results_;
    bool flag_ = false;
};

struct OrgAuthorityStatus {
    enum class Tag : uint8_t { Usable = 0, Closed = 1, Unavailable = 2 };
    Tag tag = Tag::Usable;
    uint8_t reason = 0;
    friend bool operator==(const OrgAuthorityStatus&, const OrgAuthorityStatus&) = default;
};

struct OrgAuthorityGuardVersions {
    uint64_t epoch = 0;
    uint64_t generation = 0;
    uint64_t authority_version = 0;
    uint8_t authority_state = 0;
    friend bool operator==(const OrgAuthorityGuardVersions&, const OrgAuthorityGuardVersions&) = default;
};

// Holds the locks of authority_state, authority_generation and authority_install_count (in that
// order) for as long as it lives: every other revalidate on the node waits meanwhile. It is a plain
// lock holder: never keep one across an await.
class OrgAuthorityGuard {
public:
    OrgAuthorityGuard(OrgAuthorityGuard&&) = default;
    ~OrgAuthorityGuard();

    OrgAuthorityGuardVersions versions() const noexcept { return versions_; }

    // Runs `action` while the installed authority is unchanged since the guard was taken (its own
    // lock and read lock held meanwhile); std::nullopt (the changed marker) without running it otherwise.
    template <class F>
    auto with_unchanged(F&& action) -> std::optional<std::invoke_result_t<F&>> {
        if (!authority_) return std::optional<std::invoke_result_t<F&>>(action());
        std::lock_guard own(authority_->lock);
        std::shared_lock read(authority_->rw);
        if (changed_locked()) return std::nullopt;
        return std::optional<std::invoke_result_t<F&>>(action());
    }

private:
    friend class OrgAuthorityView;
    OrgAuthorityGuard() = default;
    bool changed_locked() const;  // the authority's locks are held by the caller

    std::unique_lock<std::mutex> state_lock_;
    std::unique_lock<std::mutex> generation_lock_;
    std::unique_lock<std::mutex> install_lock_;
    std::shared_ptr<NodeAuthority> authority_;
    OrgAuthorityGuardVersions versions_;
};

struct OrgAuthoritySnapshot {
    bool present = false;
    uint64_t version = 0;
    std::shared_ptr<const AuthoritySnapshot> map;
    std::shared_ptr<std::atomic<uint64_t>> marker;
    // The 24-byte value stored under `id`, if any.
    std::optional<std::array<uint8_t, 24>> get(const Id32& id) const;
};

class OrgAuthorityView {
public:
    OrgAuthorityView(std::shared_ptr<AuthoritySnapshotCell> snapshot_cell, std::shared_ptr<AuthorityTables> tables,
                     std::shared_ptr<AuthorityGeneration> generation,
                     std::shared_ptr<std::atomic<std::shared_ptr<NodeAuthority>>> installed,
                     std::shared_ptr<std::atomic<std::shared_ptr<const GrantAudienceRecord>>> grant_audience_table,
                     std::shared_ptr<AuthorityInstallCount> install_count, std::shared_ptr<AuthorityStateRecord> state,
                     std::shared_ptr<std::atomic<uint64_t>> skip_count, std::shared_ptr<rt::NodeClock> clock);

    OrgAuthorityResolution resolve(const std::vector<OrgAuthoritySubject>& subjects) const;
    std::optional<OrgAuthorityGuard> revalidate(const std::vector<OrgAuthoritySubject>& subjects,
                                                const OrgAuthorityStamp& expected) const;
    OrgAuthorityStatus status() const;
    OrgAuthoritySnapshot snapshot() const;

private:
    struct AuthorityRead {
        std::shared_ptr<NodeAuthority> handle;
        uint64_t version = 0;
        uint8_t state = 0;
    };
    AuthorityRead read_installed() const;
    std::map<std::pair<Id32, Id32>, GrantPairData> grant_matches(const std::vector<OrgAuthoritySubject>& subjects,
                                                                 uint64_t now) const;

    std::shared_ptr<AuthoritySnapshotCell> snapshot_cell_;
    std::shared_ptr<AuthorityTables> tables_;
    std::shared_ptr<AuthorityGeneration> generation_;
    std::shared_ptr<std::atomic<std::shared_ptr<NodeAuthority>>> installed_;
    std::shared_ptr<std::atomic<std::shared_ptr<const GrantAudienceRecord>>> grant_audience_table_;
    std::shared_ptr<AuthorityInstallCount> install_count_;
    std::shared_ptr<AuthorityStateRecord> state_;
    std::shared_ptr<std::atomic<uint64_t>> skip_count_;
    std::shared_ptr<rt::NodeClock> clock_;
};

// ---------------------------------------------------------------------------------------------------
// The records as the node keeps them.

struct RoutingFlags {
    std::array<std::atomic<uint64_t>, 4> words{};
    std::atomic<uint8_t> byte{0};
};
struct RoutingCounters {
    std::array<std::atomic<uint64_t>, 13> counters{};
};
struct ReceiveAuxCell {
    std::array<std::atomic<uint64_t>, 8> words{};
};

// What the organisation routing task is handed at start: the view, the flags and counters, and the
// task's own state (empty at construction).
struct OrgRoutingComponent {
    std::shared_ptr<OrgAuthorityView> view;
    std::shared_ptr<RoutingFlags> routing_flags;
    std::shared_ptr<RoutingCounters> routing_counters;
    uint8_t byte_zero = 0;
    uint8_t byte_max = 255;
};

struct OrgAuthorityState {
    std::shared_ptr<AuthoritySnapshotCell> authority_snapshot_cell;
    std::shared_ptr<AuthorityTables> authority_tables;
    std::shared_ptr<AuthorityGeneration> authority_generation;
    std::shared_ptr<std::atomic<std::shared_ptr<NodeAuthority>>> installed_authority;
    std::shared_ptr<std::atomic<std::shared_ptr<const GrantAudienceRecord>>> grant_audience_table;
    std::shared_ptr<AuthorityInstallCount> authority_install_count;
    std::shared_ptr<AuthorityStateRecord> authority_state;
    std::shared_ptr<std::atomic<uint64_t>> authority_skip_count;
    std::shared_ptr<RoutingFlags> routing_flags;
    std::shared_ptr<RoutingCounters> routing_counters;
    std::shared_ptr<ReceiveAuxCell> receive_aux_cell;
    std::shared_ptr<OrgRoutingComponent> org_routing_component;
};

// Every record empty, in construction order; then the view over the eight records and the routing
// component over the view.
OrgAuthorityState build_org_authority_state(std::shared_ptr<rt::NodeClock> clock);

}  // namespace qel::zere::authority
