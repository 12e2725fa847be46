#pragma once
// Organisation admission on the serving side: whether the caller of one REQUEST of an
// organisation-protected service ("same_org", "granted" or subnet-exported) is admitted.
//
// evaluate_org_admission runs its checks in a fixed order, the first failing one naming the reason;
// every byte comparison comes before the first signature verification, and the replay set is only
// consulted for a proof whose signature verified:
//    1 not protected                      10 generation below the revocation floor
//    2 no header / more than one          11 dispatcher grant check at now
//    3 over 1024 bytes or undecodable     12 provider grant check at now
//    4 streaming flags                    13 freshness of expires_at (skew <= 300, not past, <= now+30+skew)
//    5 certificate member != caller       14 proof signature over the rebuilt claims
//    6 certificate org != dispatcher org  15 the node authority is still the snapshot's
//    7 same_org / granted grant rules     16 replay (check_and_record 0-6, reason = answer + 22)
//    8 dispatcher entity and scope        17 the provider's policy
//    9 membership certificate at now      18 admitted
// Only the coarse bucket of a refusal reaches the caller (status 9, one body byte).
//
// NodeOrgAdmission fills the node's OrgAdmission slot: per REQUEST it resolves the caller's entity,
// checks the node's own announcement lists the service, decodes the request and its digest, checks a
// subnet export's binding, takes the authority snapshot, asks the rate limiter and evaluates.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/keyed_hash.hpp"
#include "base/lru.hpp"
#include "runtime/node_clock.hpp"
#include "zere/authority/admission.hpp"
#include "zere/authority/node_authority.hpp"
#include "zere/authority/org_state.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/org/admission_proof.hpp"
#include "zere/peers/peers.hpp"
#include "zere/rpc/serve_loop/access.hpp"
#include "zere/rpc/serve_loop/org_admission.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::zere::org {

enum class OrgAdmissionDenyReason : uint8_t {
    NotOrgProtected = 0,
    MissingHeader = 1,
    MultipleHeaders = 2,
    MalformedProof = 3,
    StreamingUnsupported = 4,
    MemberBindingMismatch = 5,
    ActingOrgMismatch = 6,
    UnexpectedCapabilityGrant = 7,
    MissingCapabilityGrant = 8,
    ForeignIssuer = 9,
    GranteeMismatch = 10,
    InsufficientRights = 11,
    CapabilityMismatch = 12,
    TargetNotCovered = 13,
    DispatcherGrantScope = 14,
    DispatcherGrantInvalid = 15,
    MembershipInvalid = 16,
    MembershipRevoked = 17,
    CapabilityGrantInvalid = 18,
    ProofExpired = 19,
    BindingInvalid = 20,
    ProviderAuthorityUnavailable = 21,
    AuthorityChanged = 22,
    Replay = 23,
    CallIdCollision = 24,
    ReplayCapacity = 25,
    PerCallerReplayCapacity = 26,
    PerOrganizationReplayCapacity = 27,
    ExternalPoolReplayCapacity = 28,
    ProviderPolicyRejected = 29,
};
inline constexpr size_t kOrgAdmissionReasonCount = 30;

// The bucket a refusal is answered with (a fixed table by reason code).
rpc::serve::AdmissionBucket admission_bucket(OrgAdmissionDenyReason reason) noexcept;
// "NotOrgProtected", ..., "ProviderPolicyRejected".
std::string_view admission_reason_name(OrgAdmissionDenyReason reason) noexcept;

// The most clock skew a proof's freshness tolerates, and how long past expires_at a proof is remembered.
inline constexpr uint64_t kMaxAdmissionSkewSecs = 300;
inline constexpr uint64_t kReplayRetentionSecs = 300;

// What evaluation knows of the request and this node, assembled per REQUEST.
struct OrgAdmissionContext {
    Id32 provider_org{};
    Id32 capability{};
    Id32 request_digest{};
    uint64_t call_id = 0;
    uint64_t skew_secs = 0;
    Id32 caller_entity{};
    Id32 provider_entity{};
    const authority::FloorSnapshot* floors = nullptr;  // none: no floors
    rpc::serve::AccessMode access_mode = rpc::serve::AccessMode::PublicAuthenticated;
    bool not_streaming = true;
};

using AdmissionOutcome = std::variant<rpc::serve::AdmittedCaller, OrgAdmissionDenyReason>;

// The credential records (by the BLAKE3 hash of their wire form) whose structure, issuer key and
// signature verified once. A member calls with the same certificate and grants many times; a record
// found here has only its time window checked again. Bounded: the record seen least recently goes.
class VerifiedRecordCache {
public:
    static constexpr size_t kDefaultCapacity = 1024;
    explicit VerifiedRecordCache(size_t capacity = kDefaultCapacity) : records_(capacity) {}
    bool contains(const Id32& record_hash);
    void insert(const Id32& record_hash);
    size_t size() const;

private:
    mutable std::mutex mutex_;
    LruCache<Id32, bool, KeyedHash<Id32>> records_;
};

// The checks above. `authority_unchanged` answers step 15; `policy` none admits; `verified` (none:
// every record is verified in full) spares repeated signature checks of the same records.
AdmissionOutcome evaluate_org_admission(const OrgAdmissionContext& context,
                                        std::span<const std::span<const uint8_t>> header_values,
                                        authority::OrgAdmissionReplay& replay, const authority::AdmissionClock& clock,
                                        const std::function<bool()>& authority_unchanged,
                                        const rpc::serve::AdmissionPolicy* policy,
                                        VerifiedRecordCache* verified = nullptr);

// The installed node authority as admission reads it.
struct AuthoritySource {
    std::shared_ptr<std::atomic<std::shared_ptr<authority::NodeAuthority>>> installed;
    std::shared_ptr<authority::AuthorityStateRecord> state;  // none: always usable
};

struct ProviderAuthoritySnapshot {
    Id32 provider_org{};
    Id32 own_entity{};
    uint64_t skew_secs = 0;
    std::shared_ptr<const authority::FloorSnapshot> floors;
    std::shared_ptr<authority::NodeAuthority> handle;
    uint64_t version = 0;
};

// Installed, not closed (before and after the certificate check), state usable, and the owner
// certificate naming this node valid at `now_secs`; nothing otherwise.
std::optional<ProviderAuthoritySnapshot> take_provider_authority_snapshot(const AuthoritySource& source,
                                                                          const Id32& own_entity, uint64_t now_secs);
// The same authority, still open, at the same version and still usable.
bool authority_unchanged(const AuthoritySource& source, const ProviderAuthoritySnapshot& snapshot);

// ---- subnet-exported services ------------------------------------------------------------------------

// The node's subnet authority and its own gateway credential set, loaded together. Nothing installs
// one yet (the gateway credential installer is not part of this node), so the cell stays empty and
// every subnet-exported call is refused with ProviderAuthorityUnavailable.
struct GatewayAdmissionState {
    Id32 authority_key{};
    uint32_t authority_topology_epoch = 0;
    uint64_t authority_generation = 0;  // the generation recorded when the authority was installed
    uint64_t expires_at_secs = 0;
    // (subnet, flags) sorted by subnet; flag bit 1 marks an export.
    std::vector<std::pair<uint32_t, uint8_t>> exports;
    Id32 credential_key{};
    uint32_t credential_topology_epoch = 0;
    std::vector<uint32_t> credential_subnets;  // sorted
    // The node's current values, read with the rest.
    uint32_t current_topology_epoch = 0;
    uint64_t current_generation = 0;
};
using GatewayAdmissionCell = std::atomic<std::shared_ptr<const GatewayAdmissionState>>;
inline constexpr uint8_t kExportFlag = 1;

// Accepts the binding only against a loaded state whose authority and credential keys, topology
// epochs, generation, expiry, credential subnets and export list all fit it; the refusal is always
// ProviderAuthorityUnavailable.
Result<std::shared_ptr<const GatewayAdmissionState>, OrgAdmissionDenyReason> check_org_admission_credentials(
    const GatewayAdmissionCell& cell, const rpc::serve::ExportBinding& binding, uint64_t now_ns);

// ---- the node's admission ------------------------------------------------------------------------------

struct NodeAdmissionParts {
    uint64_t own_node_id = 0;
    Id32 own_entity{};
    std::shared_ptr<const peers::PeerEntityMap> peer_entity_ids;
    std::shared_ptr<const folds::CapabilityFold> capabilities;
    AuthoritySource authority;
    std::shared_ptr<authority::AdmissionRateLimiter> limiter;
    std::shared_ptr<authority::OrgAdmissionReplay> replay;
    std::shared_ptr<GatewayAdmissionCell> gateway;
    std::shared_ptr<rt::NodeClock> clock;
    std::shared_ptr<VerifiedRecordCache> verified;  // none: no records are remembered
};

class NodeOrgAdmission final : public rpc::serve::OrgAdmission {
public:
    explicit NodeOrgAdmission(NodeAdmissionParts parts);
    rpc::serve::AdmissionDecision admit(const rpc::serve::AdmissionRequest& request) override;

    // Refusals by reason, counted (the pre-checks that have no reason are not counted here).
    uint64_t refusals(OrgAdmissionDenyReason reason) const noexcept {
        return refusals_[static_cast<size_t>(reason)].load(std::memory_order_relaxed);
    }
    const NodeAdmissionParts& parts() const noexcept { return parts_; }

private:
    rpc::serve::AdmissionBucket refuse(OrgAdmissionDenyReason reason) noexcept;

    NodeAdmissionParts parts_;
    std::array<std::atomic<uint64_t>, kOrgAdmissionReasonCount> refusals_{};
};

// True when one of this node's own capability index entries lists exactly `tag`.
bool own_index_lists_tag(const folds::CapabilityFold& index, uint64_t own_node_id, std::string_view tag);

// The admission over a node's tables (its gateway cell empty).
std::shared_ptr<NodeOrgAdmission> make_node_org_admission(const node::ZereNode& node);

}  // namespace qel::zere::org
