#include "zere/rpc/serve_loop/access.hpp"

#include <utility>

#include "zere/authority/node_authority.hpp"
#include "zere/rpc/metrics.hpp"
#include "zere/rpc/node_parts.hpp"
#include "zere/rpc/server/gate.hpp"
#include "zere/rpc_wire/frame.hpp"

namespace qel::zere::rpc::serve {

namespace {
constexpr uint8_t kKindRequest = 0x10;
}  // namespace

AnnouncementMode announcement_mode_of(const AccessOption& option) noexcept {
    if (std::holds_alternative<SameOrgAccess>(option)) return AnnouncementMode::SameOrg;
    if (std::holds_alternative<GrantedAccess>(option)) return AnnouncementMode::Granted;
    return AnnouncementMode::Public;
}

Result<ServiceAccess, ServeError> build_service_access(uint64_t handler_id, std::string service,
                                                       const AccessOption& option) {
    ServiceAccess a;
    a.service = std::make_shared<const std::string>(std::move(service));
    a.handler_id = handler_id;
    a.announcement_mode = announcement_mode_of(option);
    if (const auto* same = std::get_if<SameOrgAccess>(&option)) {
        a.policy = same->policy;
        a.access_mode = AccessMode::SameOrg;
    } else if (const auto* granted = std::get_if<GrantedAccess>(&option)) {
        a.policy = granted->policy;
        a.access_mode = AccessMode::Granted;
    } else if (const auto* exported = std::get_if<SubnetExportedAccess>(&option)) {
        if (exported->access_mode != 1 && exported->access_mode != 2)
            return std::unexpected(ServeError::invalid_protected_registration(
                "protected registration requires an org-protected admission mode, not PublicAuthenticated"));
        a.policy = exported->policy;
        a.access_mode = static_cast<AccessMode>(exported->access_mode);
        a.export_binding = exported->binding;
    }
    return a;
}

bool is_protected(const AccessOption& option) noexcept { return !std::holds_alternative<PublicAccess>(option); }

bool has_installed_authority(const RpcNodeParts& parts) {
    return parts.installed_authority && parts.installed_authority->load() != nullptr;
}

Result<void, ServeError> require_authority_for(const RpcNodeParts& parts, std::string_view service,
                                               const AccessOption& option) {
    if (is_protected(option) && !has_installed_authority(parts))
        return std::unexpected(ServeError::protected_needs_authority(std::string(service)));
    return {};
}

// ---- organisation admission gate ---------------------------------------------------------------------

OrgGateOutcome check_org_admission(const OrgGate& gate, const InboundFrame& frame) {
    auto header = check_request_frame_header(frame, gate.service, gate.metrics);
    if (!header) return OrgGateDrop{};
    if (header->kind != kKindRequest) return OrgGateLand{};
    if (frame.payload.size() < 32) return OrgGateDrop{};
    OrgGateDeny deny{frame.sender_node_id, header->call_id, header->origin_hash, AdmissionBucket::Unavailable};
    // An unnamed sender is never admitted: nobody could be held to the proof.
    if (frame.sender_node_id == 0) {
        deny.bucket = AdmissionBucket::Denied;
        return deny;
    }
    if (!gate.admission) return deny;
    const std::string service(gate.service);
    AdmissionDecision decision = gate.admission->admit(AdmissionRequest{frame, service, *gate.access, gate.metrics});
    if (const auto* bucket = std::get_if<AdmissionBucket>(&decision)) {
        deny.bucket = *bucket;
        return deny;
    }
    // Admitted: its responses go straight back to the node that delivered it.
    if (gate.recent_calls && gate.peers) {
        if (auto origin = peer_origin_hash(*gate.peers, frame.sender_node_id); origin && *origin == header->origin_hash)
            gate.recent_calls->record(CallKey{frame.sender_node_id, header->origin_hash, header->call_id},
                                      frame.sender_node_id);
    }
    return OrgGateLand{std::get<AdmittedCaller>(std::move(decision))};
}

std::optional<ResponseSendRequest> admission_denied_request(const ResponseSender& sender, std::string_view service,
                                                            const OrgGateDeny& deny) {
    RpcResponse response;
    response.status = RpcStatus::from_wire(9);
    const uint8_t byte = static_cast<uint8_t>(deny.bucket);
    response.body = Bytes::copy_from(std::span<const uint8_t>(&byte, 1));
    const uint64_t origin = sender.peer_origin_hash(deny.caller_node_id).value_or(deny.frame_origin);
    auto frame = build_response_frame_unhashed(sender.own_origin_hash(), deny.call_id, response);
    return reply_request(service, deny.caller_node_id, origin, Bytes(std::move(frame)), true);
}

rt::Task<void> send_admission_denied(std::shared_ptr<ResponseSender> sender, std::string service, OrgGateDeny deny) {
    auto request = admission_denied_request(*sender, service, deny);
    if (!request) co_return;
    auto sent = co_await sender->send_response(std::move(*request));
    (void)sent;  // best effort
}

}  // namespace qel::zere::rpc::serve
