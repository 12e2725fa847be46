#include "sdk/org/client.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "zere/folds/capability_index.hpp"
#include "zere/folds/folds.hpp"
#include "zere/identity/node_id.hpp"
#include "zere/node/node.hpp"
#include "zere/org/audience.hpp"
#include "zere/org/component.hpp"
#include "zere/peers/peers.hpp"
#include "zere/rpc/client/zere_rpc.hpp"

namespace qel::sdk::org {

namespace {

namespace zo = zere::org;
using K = OrgCredentialsError::Kind;

constexpr uint8_t kGrantCheckValid = zere::authority::kOrgCertValid;
constexpr uint16_t kStatusAdmissionDenied = 9;

// The floor rule: a pair with a stored floor F admits generation G only when G >= F.
bool floor_admits(const zere::authority::FloorSnapshot* floors, const Id32& org, const Id32& member,
                  uint32_t generation) {
    if (!floors) return true;
    auto it = floors->find({org, member});
    return it == floors->end() || generation >= it->second;
}

std::shared_ptr<const zere::authority::FloorSnapshot> installed_floors(const zere::node::ZereNode& node) {
    const auto& org = node.org();
    if (!org || !org->authority) return nullptr;
    auto installed = org->state().installed_authority->load(std::memory_order_acquire);
    return installed ? installed->floors() : nullptr;
}

// A session to the node of `entity` whose peer is bound to that entity.
bool has_direct_session(const zere::node::ZereNode& node, const Id32& entity) {
    const uint64_t id = zere::derive_node_id(entity);
    const auto& peers = node.peers();
    if (!peers || !peers->peers || !peers->peer_entity_ids) return false;
    const auto session = peers->peers->with(id, [](const zere::peers::PeerInfo& p) { return p.session != nullptr; });
    if (!session || !*session) return false;
    const auto bound = peers->peer_entity_ids->get(id);
    return bound && *bound == entity;
}

void add_unique(std::vector<DiscoveredProvider>& out, DiscoveredProvider p) {
    for (const auto& q : out)
        if (q.entity == p.entity) return;
    out.push_back(p);
}

}  // namespace

// ---- leases ---------------------------------------------------------------------------------------

void release_audience_leases(zo::OrgComponent& layer, const std::vector<Id32>& grant_ids) {
    for (const Id32& id : grant_ids) {
        bool remove = false;
        {
            std::lock_guard lock(layer.audience_leases->mu);
            auto it = layer.audience_leases->entries.find(id);
            if (it == layer.audience_leases->entries.end()) continue;
            if (--it->second.count == 0) {
                remove = it->second.installed;
                layer.audience_leases->entries.erase(it);
                // What the index opened with the audience stays until it expires: discovery reads it
                // only while the audience is installed again.
                if (remove && layer.grant_audiences) layer.grant_audiences->remove(id);
            }
        }
    }
}

AudienceLease::~AudienceLease() {
    if (layer) release_audience_leases(*layer, grant_ids);
}

// ---- bind -----------------------------------------------------------------------------------------

Result<OrgClient, OrgCredentialsError> OrgClient::bind(std::shared_ptr<zere::node::ZereNode> node,
                                                       OrgCredentials credentials) {
    if (!node->config().identity_from_seed) return std::unexpected(OrgCredentialsError::of(K::NoDurableIdentity));
    const auto& installed_slot = node->org()->state().installed_authority;
    auto authority = installed_slot->load(std::memory_order_acquire);
    if (!authority) return std::unexpected(OrgCredentialsError::of(K::NoNodeAuthority));
    const Id32 owner_org = authority->owner_org();
    if (owner_org != credentials.membership.org)
        return std::unexpected(OrgCredentialsError::of(K::OwnerOrgMismatch, owner_org, credentials.membership.org));
    const Id32 entity = node->identity().entity_id();
    if (credentials.membership.member != entity)
        return std::unexpected(OrgCredentialsError::of(K::IdentityMismatch, credentials.membership.member, entity));

    // Each secret with the first grant it belongs to.
    std::vector<std::pair<AudienceSecret, const ProviderGrant*>> pairs;
    for (const AudienceSecret& s : credentials.audience_secrets)
        for (const ProviderGrant& g : credentials.grants)
            if (zo::audience_secret_matches_grant(s, g)) {
                pairs.emplace_back(s, &g);
                break;
            }

    const auto& layer = node->org();
    auto lease = std::make_shared<AudienceLease>();
    lease->layer = layer;
    for (auto& [secret, grant] : pairs) {
        std::optional<uint8_t> refused;
        {
            std::lock_guard lock(layer->audience_leases->mu);
            auto& entries = layer->audience_leases->entries;
            if (auto it = entries.find(grant->grant_id); it != entries.end()) {
                ++it->second.count;
                secret.wipe();
            } else {
                auto current = installed_slot->load(std::memory_order_acquire);
                std::optional<zo::AudienceInstallContext> ctx;
                if (current)
                    ctx = zo::AudienceInstallContext{current->owner_org(), entity,
                                                     current->membership().verification_skew_secs};
                auto added = zo::install_consumer_grant_audience(*layer->grant_audiences, ctx, *grant, secret,
                                                                 node->clock()->wall_secs());
                if (!added)
                    refused = static_cast<uint8_t>(added.error());
                else
                    entries.emplace(grant->grant_id, zo::AudienceLeaseEntry{1, *added});
            }
        }
        if (refused) {
            secret.wipe();
            OrgCredentialsError e = OrgCredentialsError::of(K::GrantNotInstallable, grant->grant_id);
            e.reason = *refused;
            return std::unexpected(std::move(e));  // the lease goes, returning what this bind took
        }
        lease->grant_ids.push_back(grant->grant_id);
    }
    for (auto& [secret, grant] : pairs) secret.wipe();

    auto state = std::make_shared<OrgClientState>();
    state->node = node;
    state->identity = node->identity_handle();
    state->acting_org = credentials.membership.org;
    state->verification_skew = authority->membership().verification_skew_secs;
    state->credentials = std::move(credentials);
    state->lease = std::move(lease);
    OrgClient client;
    client.state_->store(std::move(state), std::memory_order_release);
    return client;
}

void OrgClient::close() { state_->store(nullptr, std::memory_order_acq_rel); }

std::shared_ptr<const OrgClientState> OrgClient::state() const { return state_->load(std::memory_order_acquire); }

rt::Task<Result<Bytes, OrgCallError>> OrgClient::call(std::string service, Bytes request) const {
    auto s = state();
    if (!s)
        co_return std::unexpected(OrgCallError::of(zere::rpc::RpcError::transport("this OrgClient has been closed")));
    co_return co_await org_capability_call(std::move(s), std::move(service), std::move(request), false);
}

rt::Task<Result<Bytes, OrgCallError>> OrgClient::call_exported(std::string service, Bytes request) const {
    auto s = state();
    if (!s)
        co_return std::unexpected(OrgCallError::of(zere::rpc::RpcError::transport("this OrgClient has been closed")));
    co_return co_await org_capability_call(std::move(s), std::move(service), std::move(request), true);
}

// ---- discovery --------------------------------------------------------------------------------------

std::vector<DiscoveredProvider> discover_private(const OrgClientState& state, const Id32& capability,
                                                 uint64_t now_secs) {
    std::vector<DiscoveredProvider> out;
    const auto& layer = state.node->org();
    if (!layer || !layer->index) return out;
    const auto floors = installed_floors(*state.node);
    {
        std::lock_guard lock(layer->index->index_mutex());
        for (const zo::OrgIndexEntry* e : layer->index->entries_with(capability)) {
            if (e->audience.kind != zo::kOwnerAudienceKind || e->audience.scope_id != state.acting_org) continue;
            if (now_secs >= e->expires_at) continue;
            if (!floor_admits(floors.get(), e->org_id, e->entity_id, e->cert_generation)) continue;
            add_unique(out, DiscoveredProvider{true, e->entity_id, e->org_id});
        }
    }
    for (const ProviderGrant& g : state.credentials.grants) {
        if (g.capability_id != capability || !g.has_right(zo::kRightDiscover)) continue;
        auto audience = layer->grant_audiences ? layer->grant_audiences->find(g.grant_id) : nullptr;
        if (!audience) continue;
        std::lock_guard lock(layer->index->index_mutex());
        for (const zo::OrgIndexEntry* e : layer->index->entries_with(capability)) {
            if (now_secs >= e->expires_at) continue;
            if (e->audience.kind != zo::kGrantAudienceKind || e->audience.scope_id != g.grant_id) continue;
            if (!floor_admits(floors.get(), e->org_id, e->entity_id, e->cert_generation)) continue;
            if (e->audience.audience_id != audience->record.audience_id) continue;
            add_unique(out, DiscoveredProvider{e->org_id == state.acting_org, e->entity_id, e->org_id});
        }
    }
    return out;
}

std::vector<DiscoveredProvider> discover_exported(const OrgClientState& state, const std::string& service) {
    std::vector<DiscoveredProvider> out;
    const auto& node = *state.node;
    if (!node.folds() || !node.folds()->capability_index || !node.peers() || !node.peers()->peer_entity_ids) return out;
    const std::string tag = "qrpc:" + service;
    // node id -> the owner org all its verified announcements name (none: disagreeing or unverified).
    std::map<uint64_t, std::optional<Id32>> owners;
    {
        const auto& st = node.folds()->capability_index->state();
        std::shared_lock lock(st.mu);
        for (const auto& [node_id, keys] : st.groups) {
            bool advertises = false;
            std::optional<Id32> org;
            bool agree = true;
            for (const auto& k : keys) {
                auto it = st.entries.find(k);
                if (it == st.entries.end()) continue;
                const auto& tags = it->second.content.tags;
                if (std::find(tags.begin(), tags.end(), tag) != tags.end()) advertises = true;
                if (!it->second.owner) continue;
                if (org && *org != it->second.owner->org) agree = false;
                org = it->second.owner->org;
            }
            if (advertises) owners.emplace(node_id, agree ? org : std::nullopt);
        }
    }
    std::vector<DiscoveredProvider> kept;
    for (const auto& [node_id, org] : owners) {
        if (!org) continue;
        // The member an owner certificate names is the announcing node's own entity.
        auto member = node.peers()->peer_entity_ids->get(node_id);
        if (!member || zere::derive_node_id(*member) != node_id) continue;
        if (!has_direct_session(node, *member)) continue;
        kept.push_back(DiscoveredProvider{*org == state.acting_org, *member, *org});
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const DiscoveredProvider& a, const DiscoveredProvider& b) { return a.entity < b.entity; });
    for (auto& p : kept) add_unique(out, p);
    return out;
}

// ---- selection --------------------------------------------------------------------------------------

Result<std::vector<ProviderCandidate>, OrgCallError> select_authorized_providers(
    const OrgClientState& state, const Id32& capability, const std::vector<DiscoveredProvider>& discovered,
    uint64_t now_secs) {
    std::vector<ProviderCandidate> out;
    for (const DiscoveredProvider& p : discovered) {
        ProviderCandidate c;
        c.entity = p.entity;
        c.capability = capability;
        if (p.same_org) {
            c.org = state.acting_org;
            out.push_back(std::move(c));
            continue;
        }
        std::vector<const ProviderGrant*> covering;
        for (const ProviderGrant& g : state.credentials.grants) {
            if (g.grantee_org != state.acting_org || g.issuer_org != p.org || g.capability_id != capability) continue;
            if (!g.has_right(zo::kRightInvoke)) continue;
            const bool covers =
                g.target_kind == zo::GrantTargetKind::AnyNodeOwnedBy ? g.target == p.org : g.target == p.entity;
            if (!covers) continue;
            if (g.check_at(now_secs, state.verification_skew) != kGrantCheckValid) continue;
            covering.push_back(&g);
        }
        if (covering.empty()) continue;
        if (covering.size() > 1) {
            OrgCredentialsError e = OrgCredentialsError::of(K::AmbiguousGrants, capability);
            for (const auto* g : covering) e.grants.push_back(g->grant_id);
            return std::unexpected(OrgCallError::of(std::move(e)));
        }
        c.org = p.org;
        c.grant = *covering.front();
        out.push_back(std::move(c));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const ProviderCandidate& a, const ProviderCandidate& b) { return a.entity < b.entity; });
    for (auto& c : out) c.has_direct_session = has_direct_session(*state.node, c.entity);
    return out;
}

Result<zo::OrgProofIntent, OrgCallError> select_provider(const OrgClientState& state, const Id32& capability,
                                                         const std::vector<ProviderCandidate>& candidates,
                                                         size_t discovered) {
    for (const ProviderCandidate& c : candidates) {
        if (!c.has_direct_session) continue;
        zo::OrgProofIntent intent;
        intent.membership = state.credentials.membership;
        intent.dispatcher_grant = state.credentials.dispatcher;
        intent.provider_grant = c.grant;
        intent.acting_org = state.acting_org;
        intent.provider_org = c.org;
        intent.provider_entity = c.entity;
        intent.capability = capability;
        intent.ttl_secs = kProofTtlSecs;
        intent.signer = state.identity;
        return intent;
    }
    OrgDiscoveryError e;
    if (!candidates.empty()) {
        e.kind = OrgDiscoveryError::Kind::NoDirectSession;
        e.id = candidates.front().entity;
    } else {
        e.kind = OrgDiscoveryError::Kind::NoAuthorizedProvider;
        e.id = capability;
        e.count = discovered;
    }
    return std::unexpected(OrgCallError::of(e));
}

OrgCallError map_call_rpc_error(zere::rpc::RpcError error) {
    if (error.kind == zere::rpc::RpcError::Kind::ServerError && error.status == kStatusAdmissionDenied) {
        AdmissionBucket bucket = AdmissionBucket::Denied;
        if (error.message.size() == 1) {
            const auto code = static_cast<unsigned char>(error.message[0]);
            if (code <= 2) bucket = static_cast<AdmissionBucket>(code);
        }
        return OrgCallError::denied(bucket);
    }
    return OrgCallError::of(std::move(error));
}

// ---- the call ---------------------------------------------------------------------------------------

rt::Task<Result<Bytes, OrgCallError>> org_capability_call(std::shared_ptr<const OrgClientState> state,
                                                          std::string service, Bytes request, bool exported) {
    const Id32 capability = zo::service_capability_id(service);
    const auto& clock = state->node->clock();
    const OrgCredentials& creds = state->credentials;
    if (auto current = check_current(creds.membership, creds.dispatcher, state->verification_skew, clock->wall_secs());
        !current)
        co_return std::unexpected(OrgCallError::of(current.error()));
    if (creds.dispatcher.scope != zo::DispatcherScope::Any && creds.dispatcher.capability_id != capability)
        co_return std::unexpected(OrgCallError::of(OrgCredentialsError::of(K::DispatcherScope, capability)));

    const uint64_t now = clock->wall_secs();
    std::vector<DiscoveredProvider> discovered =
        exported ? discover_exported(*state, service) : discover_private(*state, capability, now);
    auto candidates = select_authorized_providers(*state, capability, discovered, now);
    if (!candidates) co_return std::unexpected(std::move(candidates.error()));
    auto intent = select_provider(*state, capability, *candidates, discovered.size());
    if (!intent) co_return std::unexpected(std::move(intent.error()));

    const uint64_t target = zere::derive_node_id(intent->provider_entity);
    zere::rpc::CallOptions options;
    options.org_proof_intent = std::make_shared<const zo::OrgProofIntent>(std::move(*intent));
    const zere::rpc::ZereRpc rpc = zere::rpc::ZereRpc::for_node(*state->node);
    auto reply = co_await rpc.call(target, std::move(service), std::move(request), std::move(options));
    if (!reply) co_return std::unexpected(map_call_rpc_error(std::move(reply.error())));
    co_return std::move(reply->body);
}

}  // namespace qel::sdk::org
