#include "sdk/enrollment/operator.hpp"

#include <fmt/format.h>

#include "base/random.hpp"
#include "base/xxh3.hpp"
#include "sdk/json_call.hpp"
#include "zere/node/node.hpp"
#include "zere/rpc/node_parts.hpp"
#include "zere/rpc/serve_loop/serve_loop.hpp"

namespace qel::sdk::enrollment {

namespace fs = std::filesystem;
using K = OperatorError::Kind;
using EK = EnrollmentError::Kind;

namespace {
OperatorError enrollment_error(EnrollmentError e) {
    OperatorError o;
    o.kind = K::Enrollment;
    o.enrollment = e;
    return o;
}
OperatorError registry_error(RegistryError e) {
    OperatorError o;
    o.kind = K::Registry;
    o.registry = std::move(e);
    return o;
}
OperatorError revocation_error(delegation::RevocationStoreError e) {
    OperatorError o;
    o.kind = K::Revocation;
    o.revocation = std::move(e);
    return o;
}
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::vector<uint8_t> rejected(uint16_t code, std::string message) {
    return JoinOutcome{JoinOutcome::Rejected{code, std::move(message)}}.to_bytes();
}
}  // namespace

std::string OperatorError::to_string() const {
    switch (kind) {
        case K::NoOutstandingInvite: return "no outstanding invite matches this request";
        case K::Denied: return "enrollment denied by the operator";
        case K::ZeroRevocationFloor:
            return "revocation floor generation must be >= 1 (0 leaves the device fully authorized)";
        case K::Enrollment: return enrollment.to_string();
        case K::Registry: return registry.to_string();
        case K::Revocation: return revocation.to_string();
    }
    return {};
}

uint16_t OperatorError::reject_code() const {
    switch (kind) {
        case K::NoOutstandingInvite: return 2;
        case K::Denied: return 7;
        case K::ZeroRevocationFloor:
        case K::Registry:
        case K::Revocation: return 6;
        case K::Enrollment: break;
    }
    switch (enrollment.kind) {
        case EK::MalformedInvite:
        case EK::MalformedRequest: return 1;
        case EK::BadSignature:
        case EK::NonceMismatch:
        case EK::RootMismatch:
        case EK::StaleRenewal: return 4;
        case EK::InviteExpired: return 3;
        case EK::InviteAlreadyUsed: return 5;
        case EK::LedgerSaturated:
        case EK::Delegation: return 6;
        case EK::NotRenewable: return 8;
    }
    return 6;
}

std::size_t OperatorEnrollment::NonceHash::operator()(const Nonce& n) const noexcept {
    // Seeded once per process, so that a peer cannot aim nonces at one bucket.
    static const uint64_t seed = random_u64();
    return static_cast<std::size_t>(xxh3_64(std::span<const uint8_t>(n.data(), n.size()), seed));
}

OperatorEnrollment::OperatorEnrollment(zere::Identity root, fs::path registry_path, fs::path revocation_path)
    : root_(std::move(root)), registry_path_(std::move(registry_path)), revocation_path_(std::move(revocation_path)) {}

std::shared_ptr<OperatorEnrollment> OperatorEnrollment::with_default_paths(zere::Identity root) {
    auto devices = device_registry::default_path();
    auto revocations = delegation::revocation_store::default_path();
    if (!devices || !revocations) return nullptr;
    return std::make_shared<OperatorEnrollment>(std::move(root), *devices, *revocations);
}

std::string OperatorEnrollment::root_fingerprint() const { return enrollment::root_fingerprint(root_.entity_id()); }

InviteToken OperatorEnrollment::mint(std::string rendezvous, uint64_t ttl_seconds) {
    InviteToken t;
    random_bytes(t.nonce);
    t.root = root_.entity_id();
    t.expires_at = saturating_add(zere::unix_now_secs(), ttl_seconds);
    t.rendezvous = std::move(rendezvous);
    std::lock_guard lock(invites_mu_);
    invites_[t.nonce] = t;
    return t;
}

Result<DeviceRecord, OperatorError> OperatorEnrollment::carry_revocation_state(DeviceRecord record) const {
    auto devices = device_registry::load(registry_path_);
    if (!devices) return std::unexpected(registry_error(devices.error()));
    if (auto it = devices->find(record.device); it != devices->end() && it->second.revoked_at) {
        record.revoked_at = it->second.revoked_at;
        return record;
    }
    auto floors = delegation::revocation_store::load(revocation_path_);
    if (!floors) return std::unexpected(revocation_error(floors.error()));
    if (auto f = floors->find(record.device); f != floors->end() && f->second != 0)
        record.revoked_at = record.enrolled_at;
    return record;
}

Result<delegation::DelegationChain, OperatorError> OperatorEnrollment::approve(const JoinRequest& request, uint64_t now,
                                                                               uint64_t grant_ttl,
                                                                               uint8_t grant_depth) {
    InviteToken invite;
    {
        std::lock_guard lock(invites_mu_);
        std::erase_if(invites_, [now](const auto& kv) { return kv.second.expires_at <= now; });
        auto it = invites_.find(request.nonce);
        if (it == invites_.end()) return std::unexpected(OperatorError{K::NoOutstandingInvite});
        invite = it->second;
    }
    if (request.root != root_.entity_id()) return std::unexpected(enrollment_error({EK::RootMismatch}));
    if (auto s = request.verify_self_signature(); !s) return std::unexpected(enrollment_error(s.error()));
    {
        std::lock_guard lock(ledger_mu_);
        std::erase_if(ledger_, [now](const auto& kv) { return kv.second <= now; });
        if (ledger_.contains(request.nonce)) return std::unexpected(enrollment_error({EK::InviteAlreadyUsed}));
        if (ledger_.size() >= kInviteLedgerCapacity) return std::unexpected(enrollment_error({EK::LedgerSaturated}));
        ledger_.emplace(request.nonce, invite.expires_at);
    }
    // From here on the invite counts as used; a failed grant keeps it so.
    auto chain =
        delegation::DelegationChain::grant(root_.keypair(), root_.generation(), request.device, grant_ttl, grant_depth);
    if (!chain) {
        EnrollmentError e{EK::Delegation};
        e.delegation = chain.error();
        return std::unexpected(enrollment_error(e));
    }
    auto recorded = [&]() -> Result<void, OperatorError> {
        auto record =
            carry_revocation_state(DeviceRecord{request.device, request.name, request.tags, now, std::nullopt});
        if (!record) return std::unexpected(record.error());
        if (auto r = device_registry::record(registry_path_, std::move(*record)); !r)
            return std::unexpected(registry_error(r.error()));
        return {};
    }();
    if (!recorded) {
        // The device was not recorded: the invite can be redeemed again.
        std::lock_guard lock(ledger_mu_);
        ledger_.erase(request.nonce);
        return std::unexpected(recorded.error());
    }
    {
        std::lock_guard lock(invites_mu_);
        invites_.erase(request.nonce);
    }
    return std::move(*chain);
}

std::vector<uint8_t> OperatorEnrollment::handle_join_request(std::span<const uint8_t> bytes, uint64_t grant_ttl,
                                                             uint8_t grant_depth) {
    auto request = JoinRequest::from_bytes(bytes);
    if (!request) return rejected(1, request.error().to_string());
    auto chain = approve(*request, zere::unix_now_secs(), grant_ttl, grant_depth);
    if (!chain) return rejected(chain.error().reject_code(), chain.error().to_string());
    return JoinOutcome{JoinOutcome::Admitted{chain->to_bytes()}}.to_bytes();
}

std::vector<uint8_t> OperatorEnrollment::handle_renewal_request(std::span<const uint8_t> bytes, uint64_t grant_ttl,
                                                                uint8_t grant_depth) {
    return handle_renewal_request_at(zere::unix_now_secs(), bytes, grant_ttl, grant_depth);
}

std::vector<uint8_t> OperatorEnrollment::handle_renewal_request_at(uint64_t now, std::span<const uint8_t> bytes,
                                                                   uint64_t grant_ttl, uint8_t grant_depth) {
    auto request = RenewalRequest::from_bytes(bytes);
    if (!request) return rejected(1, request.error().to_string());
    auto fail = [](OperatorError e) { return rejected(e.reject_code(), e.to_string()); };
    delegation::RevocationRegistry registry;
    if (auto loaded = registry.load_from_store(revocation_path_); !loaded)
        return fail(revocation_error(loaded.error()));
    auto devices = device_registry::load(registry_path_);
    if (!devices) return fail(registry_error(devices.error()));
    auto known = devices->find(request->device);
    if (known == devices->end()) return fail(enrollment_error({EK::NotRenewable}));
    if (request->root != root_.entity_id()) return fail(enrollment_error({EK::RootMismatch}));
    if (!request->signature_valid()) return fail(enrollment_error({EK::BadSignature}));
    if (saturating_add(request->issued_at, 300) < now || request->issued_at > saturating_add(now, 60))
        return fail(enrollment_error({EK::StaleRenewal}));
    if (registry.floor(request->device) != 0) return fail(enrollment_error({EK::NotRenewable}));
    auto current = delegation::DelegationChain::from_bytes(request->chain);
    if (!current) return fail(enrollment_error({EK::MalformedRequest, "chain"}));
    if (current->len() != 1 || !current->verify_at(now, request->device, root_.entity_id(), registry, 0))
        return fail(enrollment_error({EK::NotRenewable}));
    auto chain = delegation::DelegationChain::grant(root_.keypair(), root_.generation(), request->device, grant_ttl,
                                                    grant_depth);
    if (!chain) {
        EnrollmentError e{EK::Delegation};
        e.delegation = chain.error();
        return fail(enrollment_error(e));
    }
    auto record = carry_revocation_state(
        DeviceRecord{request->device, known->second.name, known->second.tags, zere::unix_now_secs(), std::nullopt});
    if (!record) return fail(record.error());
    if (auto r = device_registry::record(registry_path_, std::move(*record)); !r)
        return fail(registry_error(r.error()));
    return JoinOutcome{JoinOutcome::Admitted{chain->to_bytes()}}.to_bytes();
}

Result<void, OperatorError> OperatorEnrollment::revoke(const EntityId& device, uint64_t now) {
    if (auto r = delegation::revocation_store::revoke(revocation_path_, device); !r)
        return std::unexpected(revocation_error(r.error()));
    if (auto s = device_registry::stamp_revoked(registry_path_, device, now); !s)
        return std::unexpected(registry_error(s.error()));
    return {};
}

Result<bool, OperatorError> OperatorEnrollment::forget(const EntityId& device) {
    auto r = device_registry::forget(registry_path_, device);
    if (!r) return std::unexpected(registry_error(r.error()));
    return *r;
}

Result<std::vector<DeviceRecord>, OperatorError> OperatorEnrollment::devices() const {
    auto r = device_registry::list(registry_path_);
    if (!r) return std::unexpected(registry_error(r.error()));
    return std::move(*r);
}

std::vector<InviteToken> OperatorEnrollment::pending_invites(uint64_t now) {
    std::lock_guard lock(invites_mu_);
    std::erase_if(invites_, [now](const auto& kv) { return kv.second.expires_at <= now; });
    std::vector<InviteToken> out;
    out.reserve(invites_.size());
    for (const auto& [nonce, invite] : invites_) out.push_back(invite);
    return out;
}

std::size_t OperatorEnrollment::outstanding_invites() const {
    std::lock_guard lock(invites_mu_);
    return invites_.size();
}

std::size_t OperatorEnrollment::ledger_entries() const {
    std::lock_guard lock(ledger_mu_);
    return ledger_.size();
}

namespace {
using Bytes8 = std::vector<uint8_t>;

// File work (the registry and the revocation store) runs on the blocking pool, not on a worker.
rt::Task<TypedHandlerResult<Bytes8>> enroll_call(std::shared_ptr<OperatorEnrollment> op, rt::RuntimeHandle rt,
                                                 uint64_t ttl, uint8_t depth, Bytes8 request) {
    auto job = [op, ttl, depth, request = std::move(request)] { return op->handle_join_request(request, ttl, depth); };
    Bytes8 out = co_await rt::spawn_blocking(rt, std::move(job));
    co_return out;
}
rt::Task<TypedHandlerResult<Bytes8>> renew_call(std::shared_ptr<OperatorEnrollment> op, rt::RuntimeHandle rt,
                                                uint64_t ttl, uint8_t depth, Bytes8 request) {
    auto job = [op, ttl, depth, request = std::move(request)] {
        return op->handle_renewal_request(request, ttl, depth);
    };
    Bytes8 out = co_await rt::spawn_blocking(rt, std::move(job));
    co_return out;
}
}  // namespace

Result<std::vector<zere::rpc::serve::ServeHandle>, std::string> serve_enrollment(
    std::shared_ptr<zere::node::ZereNode> node, std::shared_ptr<OperatorEnrollment> op, uint64_t grant_ttl,
    uint8_t grant_depth, bool pretty_json) {
    const auto parts = zere::rpc::RpcNodeParts::of(*node);
    const rt::RuntimeHandle rt = parts.runtime;
    TypedHandlerFn<Bytes8, Bytes8> enroll = [op, rt, grant_ttl, grant_depth](Bytes8 req, zere::rpc::RpcCallContext) {
        return enroll_call(op, rt, grant_ttl, grant_depth, std::move(req));
    };
    TypedHandlerFn<Bytes8, Bytes8> renew = [op, rt, grant_ttl, grant_depth](Bytes8 req, zere::rpc::RpcCallContext) {
        return renew_call(op, rt, grant_ttl, grant_depth, std::move(req));
    };
    std::vector<zere::rpc::serve::ServeHandle> handles;
    for (auto& [name, fn] : {std::pair{kEnrollService, enroll}, std::pair{kRenewService, renew}}) {
        auto served =
            zere::rpc::serve::serve_service(parts, std::string(name), typed_handler<Bytes8, Bytes8>(fn, pretty_json));
        if (!served) return std::unexpected(served.error().to_string());
        handles.push_back(std::move(*served));
    }
    return handles;
}

}  // namespace qel::sdk::enrollment
