#pragma once
// The caller half of organisation-protected calls: a validated OrgCredentials set bound to a running
// mesh node (OrgClient::bind), and its calls of protected unary services of other providers.
//
// Binding checks that the node is the member the credentials vouch for (a durable identity, an
// installed node authority of the membership's organisation, the membership naming this node) and
// takes one counted lease per audience secret on the node's consumer grant audiences: the first lease
// of a grant installs its audience, the last release removes it again (when a lease installed it).
// A refused installation undoes every lease the bind took.
//
// A call (org_capability_call) computes the capability id of "qrpc:<service>", re-checks the
// credentials against the clock and the dispatcher grant's scope, discovers providers (privately,
// through the organisation-scoped announcements this node can open, or, for exported services,
// publicly through the verified owners of ordinary announcements), keeps those this set may call,
// picks the lowest entity with a direct session and issues exactly one mesh RPC call carrying the
// admission proof (30 s), without deadline and without retry: a signed proof is bound to one call id.
// A refusal of the provider (status 9, one bucket byte) reaches the caller as its bucket only.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "runtime/runtime.hpp"
#include "sdk/org/credentials.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/org/admission_proof.hpp"

namespace qel::zere::node {
class ZereNode;
}
namespace qel::zere::org {
struct OrgComponent;
}

namespace qel::sdk::org {

inline constexpr uint64_t kProofTtlSecs = 30;

// The leases one bind holds; the last reference returns every count.
struct AudienceLease {
    std::shared_ptr<zere::org::OrgComponent> layer;
    std::vector<Id32> grant_ids;  // in the order they were taken
    AudienceLease() = default;
    AudienceLease(const AudienceLease&) = delete;
    AudienceLease& operator=(const AudienceLease&) = delete;
    ~AudienceLease();
};

// For each grant id, under the lease-table lock: one count less; at zero the entry goes and, when the
// leases had installed the audience, the audience leaves the consumer registry. Unknown ids are
// skipped.
void release_audience_leases(zere::org::OrgComponent& layer, const std::vector<Id32>& grant_ids);

struct OrgClientState {
    std::shared_ptr<zere::node::ZereNode> node;
    std::shared_ptr<const zere::EntityKeypair> identity;
    OrgCredentials credentials;
    Id32 acting_org{};
    uint64_t verification_skew = 0;
    std::shared_ptr<AudienceLease> lease;
};

struct DiscoveredProvider {
    bool same_org = false;
    Id32 entity{};
    Id32 org{};
    friend bool operator==(const DiscoveredProvider&, const DiscoveredProvider&) = default;
};

struct ProviderCandidate {
    Id32 entity{};
    Id32 org{};
    std::optional<ProviderGrant> grant;  // none for same-org providers
    Id32 capability{};
    bool has_direct_session = false;
};

// Private discovery: the same-org audience's announcements of the capability, then those of each
// held DISCOVER grant's installed audience, in grant order; expired and floor-revoked ones left out,
// each entity once.
std::vector<DiscoveredProvider> discover_private(const OrgClientState& state, const Id32& capability,
                                                 uint64_t now_secs);
// Public discovery: the nodes advertising "qrpc:<service>" whose verified owners agree, that have a
// session bound to the owner's entity; sorted by entity.
std::vector<DiscoveredProvider> discover_exported(const OrgClientState& state, const std::string& service);

// The providers this set may call, sorted by entity, with their sessions looked up; two or more
// grants covering one provider fail the whole call (AmbiguousGrants).
Result<std::vector<ProviderCandidate>, OrgCallError> select_authorized_providers(
    const OrgClientState& state, const Id32& capability, const std::vector<DiscoveredProvider>& discovered,
    uint64_t now_secs);
// The first candidate with a direct session, as the proof intent of the call.
Result<zere::org::OrgProofIntent, OrgCallError> select_provider(const OrgClientState& state, const Id32& capability,
                                                                const std::vector<ProviderCandidate>& candidates,
                                                                size_t discovered);
// Status 9 with one byte 0, 1 or 2: that bucket; any other status 9: Denied; the rest: rpc.
OrgCallError map_call_rpc_error(zere::rpc::RpcError error);

// The whole call on a bound state (see the top of this file).
rt::Task<Result<Bytes, OrgCallError>> org_capability_call(std::shared_ptr<const OrgClientState> state,
                                                          std::string service, Bytes request, bool exported);

class OrgClient {
public:
    // Consumes `credentials` (the caller's copy is gone whatever the result).
    static Result<OrgClient, OrgCredentialsError> bind(std::shared_ptr<zere::node::ZereNode> node,
                                                       OrgCredentials credentials);

    // Fails at once, without any work, on a closed client (credentials domain, kind "closed" is the
    // bindings' business: here the state is simply absent and the caller checks is_closed first).
    rt::Task<Result<Bytes, OrgCallError>> call(std::string service, Bytes request) const;
    rt::Task<Result<Bytes, OrgCallError>> call_exported(std::string service, Bytes request) const;

    // Drops the client's reference to the bound state; calls in flight keep theirs. Idempotent.
    void close();
    bool is_closed() const { return !state(); }
    // The bound state (none once closed).
    std::shared_ptr<const OrgClientState> state() const;

private:
    std::shared_ptr<std::atomic<std::shared_ptr<const OrgClientState>>> state_ =
        std::make_shared<std::atomic<std::shared_ptr<const OrgClientState>>>();
};

}  // namespace qel::sdk::org
