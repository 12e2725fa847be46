#pragma once
// The registration point of organisation admission, and the refusal it answers with.
//
// A service served with an organisation-protected access ("same_org", "granted", or subnet-exported)
// does not pass the capability-auth gate; every REQUEST frame goes to the node's OrgAdmission instead,
// which either admits the caller (the AdmittedCaller the handler sees) or names the coarse class of
// its refusal (AdmissionBucket). Only the bucket travels to the caller: a RESPONSE of status 9 whose
// body is the one bucket byte, sent straight to the calling node through the serve loop's responder
// and never published. Until the organisation layer fills the slot, an organisation-protected
// service refuses every caller with Unavailable.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "zere/rpc/server/inbound_frame.hpp"

namespace qel::zere::rpc::serve {

struct ServiceAccess;  // access.hpp
}  // namespace qel::zere::rpc::serve
namespace qel::zere::rpc {
struct ServiceMetrics;  // metrics.hpp
}  // namespace qel::zere::rpc
namespace qel::zere::rpc::serve {

// The coarse class of an admission refusal, the one byte a refused caller learns.
enum class AdmissionBucket : uint8_t { Denied = 0, NotSupported = 1, Unavailable = 2 };

// The verified caller of an organisation call, as its handler sees it.
struct AdmittedCaller {
    std::array<uint8_t, 32> entity{};      // the caller's member entity id
    std::array<uint8_t, 32> acting_org{};  // the org key of the caller's membership certificate
    std::array<uint8_t, 32> provider_org{};
    std::array<uint8_t, 32> provider{};    // this node's entity id
    std::array<uint8_t, 32> capability{};  // the capability key
    bool is_same_org() const noexcept { return acting_org == provider_org; }
    friend bool operator==(const AdmittedCaller&, const AdmittedCaller&) = default;
};

// One REQUEST frame of an organisation-protected service, as admission sees it.
struct AdmissionRequest {
    const InboundFrame& frame;  // the whole RPC frame (head, channel hash, envelope) and its sender
    const std::string& service;
    const ServiceAccess& access;
    ServiceMetrics* metrics = nullptr;  // the service's counters (rate-limited refusals), if any
};

using AdmissionDecision = std::variant<AdmittedCaller, AdmissionBucket>;

// The organisation layer's admission decision; called on the serve loop's task, one frame at a time.
class OrgAdmission {
public:
    virtual ~OrgAdmission() = default;
    virtual AdmissionDecision admit(const AdmissionRequest& request) = 0;
};

}  // namespace qel::zere::rpc::serve
