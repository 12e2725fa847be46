#pragma once
// Who may call a served unary service, and how it is announced.
//
//   access option     public; same organisation; grant holders; subnet-exported (bound to an audience,
//                     with access mode 1 or 2)
//   serve mode        stored with the service in the served-service table: public 0, same organisation 1,
//                     granted 2, subnet-exported 0. Modes 1 and 2 never appear in the public announcement.
//   protected flag    every option but public: replies only ever go straight to the calling node.
//   access record     ServiceAccess, built once per registration, never changed; a subnet-exported
//                     option with access mode 0 is refused (kind 5).
//
// A protected option needs an installed node authority: without one serving fails before anything is
// registered (kind 4). Every REQUEST of a protected service goes through the node's OrgAdmission slot
// instead of the capability-auth gate (a subnet-exported service's binding is checked there against
// the node's subnet authority first); while the slot is empty every caller is refused with bucket
// Unavailable. A refusal is status 9 with the one bucket byte as body, straight to the calling node.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "zere/node/tables.hpp"
#include "zere/rpc/serve_loop/org_admission.hpp"
#include "zere/rpc/serve_loop/registration.hpp"
#include "zere/rpc/server/inbound_frame.hpp"
#include "zere/rpc/server/recent_calls.hpp"
#include "zere/rpc/server/response_send.hpp"

namespace qel::zere::peers {
struct PeersComponent;
}

namespace qel::zere::rpc {
struct RpcNodeParts;
struct ServiceMetrics;
}  // namespace qel::zere::rpc

namespace qel::zere::rpc::serve {

// 0: not organisation-protected (public callers pass the capability-auth gate); 1 "same_org"; 2 "granted".
enum class AccessMode : uint8_t { PublicAuthenticated = 0, SameOrg = 1, Granted = 2 };

// The subnet export a subnet-exported service is bound to (copied from the named export).
struct ExportBinding {
    std::array<uint8_t, 32> authority_key{};  // the subnet authority
    uint32_t subnet = 0;                      // four level bytes, the first level most significant
    uint32_t topology_epoch = 0;
    friend bool operator==(const ExportBinding&, const ExportBinding&) = default;
};

struct AdmittedCaller;  // org_admission.hpp

// A provider's own say on an admitted organisation caller (the last admission step); an inert policy
// (none) admits everyone that passed the credential checks.
class AdmissionPolicy {
public:
    virtual ~AdmissionPolicy() = default;
    virtual bool admit(const AdmittedCaller& caller) const = 0;
};

// The access option a serve loop is given.
struct PublicAccess {};
struct SameOrgAccess {
    std::shared_ptr<const AdmissionPolicy> policy;
};
struct GrantedAccess {
    std::shared_ptr<const AdmissionPolicy> policy;
};
struct SubnetExportedAccess {
    uint8_t access_mode = 0;  // must be 1 or 2
    ExportBinding binding;
    std::shared_ptr<const AdmissionPolicy> policy;
};
using AccessOption = std::variant<PublicAccess, SameOrgAccess, GrantedAccess, SubnetExportedAccess>;

// The announcement mode a serve loop registers for an option (public and subnet-exported: 0).
AnnouncementMode announcement_mode_of(const AccessOption& option) noexcept;

// The access record of a served service.
struct ServiceAccess {
    std::shared_ptr<const std::string> service;
    std::shared_ptr<const AdmissionPolicy> policy;  // none: inert
    uint64_t handler_id = 0;
    std::optional<ExportBinding> export_binding;  // subnet-exported only
    AnnouncementMode announcement_mode = AnnouncementMode::Public;
    AccessMode access_mode = AccessMode::PublicAuthenticated;

    bool org_protected() const noexcept { return access_mode != AccessMode::PublicAuthenticated; }
};

// The record for `option`; a subnet-exported option with access mode 0 (or above 2) is refused with
// kind 5 "invalid protected registration: protected registration requires an org-protected admission
// mode, not PublicAuthenticated".
Result<ServiceAccess, ServeError> build_service_access(uint64_t handler_id, std::string service,
                                                       const AccessOption& option);

// Whether `option` protects the service (every option but public).
bool is_protected(const AccessOption& option) noexcept;

// Whether the node has an installed node authority now.
bool has_installed_authority(const RpcNodeParts& parts);

// A protected option on a node without an installed node authority: kind 4 naming the service.
Result<void, ServeError> require_authority_for(const RpcNodeParts& parts, std::string_view service,
                                               const AccessOption& option);

// ---- organisation admission gate ---------------------------------------------------------------------

// Land the frame (a REQUEST with its admitted caller, any other frame without one).
struct OrgGateLand {
    std::optional<AdmittedCaller> admitted;
};
// Refuse the REQUEST: status 9 with the bucket byte to the delivering node.
struct OrgGateDeny {
    uint64_t caller_node_id = 0;
    uint64_t call_id = 0;
    uint64_t frame_origin = 0;
    AdmissionBucket bucket = AdmissionBucket::Denied;
};
// Not this service's, not a whole REQUEST: no answer.
struct OrgGateDrop {};
using OrgGateOutcome = std::variant<OrgGateLand, OrgGateDeny, OrgGateDrop>;

// What the gate reads besides the frame.
struct OrgGate {
    std::string_view service;
    const ServiceAccess* access = nullptr;
    ServiceMetrics* metrics = nullptr;
    const peers::PeersComponent* peers = nullptr;
    OrgAdmission* admission = nullptr;  // none: nobody is admitted (bucket Unavailable)
    RecentCallTable* recent_calls = nullptr;
};

// One frame of a protected service: the frame-header check (another service's REQUEST, or a header
// origin that is not the delivering session's: dropped); frames other than REQUEST land without an
// admitted caller; a REQUEST under 32 bytes is dropped; a REQUEST from an unnamed sender is refused
// (bucket Denied); otherwise the admission decides. An admitted REQUEST records its route (the
// delivering node, when its entity-derived origin is the frame's) in `recent_calls`.
OrgGateOutcome check_org_admission(const OrgGate& gate, const InboundFrame& frame);

// The refusal as a frame on the caller's reply channel: the origin derived from the caller node's
// entity id when the node knows it, else the frame's origin; direct only. Nothing when the reply
// channel name is refused.
std::optional<ResponseSendRequest> admission_denied_request(const ResponseSender& sender, std::string_view service,
                                                            const OrgGateDeny& deny);

// Sends the refusal and waits for the send.
rt::Task<void> send_admission_denied(std::shared_ptr<ResponseSender> sender, std::string service, OrgGateDeny deny);

}  // namespace qel::zere::rpc::serve
