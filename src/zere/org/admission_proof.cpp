#include "zere/org/admission_proof.hpp"

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/le_bytes.hpp"
#include "base/saturating.hpp"
#include "crypto/blake3.hpp"
#include "zere/rpc_wire/headers.hpp"

namespace qel::zere::org {

namespace {

using rpc::CodecDirection;
using rpc::RpcDecodeError;
using rpc::RpcError;

constexpr size_t kProofMaxHeaderCount = 32;
constexpr size_t kProofMaxHeaderName = 64;
constexpr size_t kProofMaxHeaderValue = 4096;
constexpr size_t kProofMaxBody = 4'194'304;

// A read position over a proof; every read refuses input that ends early.
struct ProofReader {
    std::span<const uint8_t> in;
    size_t at = 0;

    std::optional<uint64_t> varint() {
        uint64_t v = 0;
        for (size_t i = 0; i < 10; ++i) {
            if (at >= in.size()) return std::nullopt;
            const uint8_t b = in[at++];
            if (i == 9 && b > 1) return std::nullopt;
            v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
            if ((b & 0x80) == 0) return v;
        }
        return std::nullopt;
    }
    // A byte string of exactly `len` bytes.
    std::optional<std::span<const uint8_t>> exact(size_t len) {
        auto n = varint();
        if (!n || *n != len || in.size() - at < len) return std::nullopt;
        auto s = in.subspan(at, len);
        at += len;
        return s;
    }
    std::optional<uint8_t> byte() {
        if (at >= in.size()) return std::nullopt;
        return in[at++];
    }
};

void proof_put_varint(std::vector<uint8_t>& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v) | 0x80);
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

void proof_put_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> s) {
    proof_put_varint(out, s.size());
    out.insert(out.end(), s.begin(), s.end());
}

RpcError encode_error(std::string message) { return RpcError::codec(std::move(message), CodecDirection::Encode); }

Result<void, RpcDecodeError> digest_bounds(const rpc::RpcRequest& r) {
    if (r.service.size() > rpc::kMaxRpcServiceName)
        return std::unexpected(RpcDecodeError::too_long(r.service.size(), rpc::kMaxRpcServiceName, "service"));
    if (r.headers.size() > kProofMaxHeaderCount)
        return std::unexpected(RpcDecodeError::too_long(r.headers.size(), kProofMaxHeaderCount, "headers"));
    for (const auto& h : r.headers) {
        if (h.name.size() > kProofMaxHeaderName)
            return std::unexpected(RpcDecodeError::too_long(h.name.size(), kProofMaxHeaderName, "header name"));
        if (h.value.size() > kProofMaxHeaderValue)
            return std::unexpected(RpcDecodeError::too_long(h.value.size(), kProofMaxHeaderValue, "header value"));
    }
    if (r.body.size() > kProofMaxBody)
        return std::unexpected(RpcDecodeError::too_long(r.body.size(), kProofMaxBody, "body"));
    return {};
}

}  // namespace

std::optional<OrgAdmissionProof> OrgAdmissionProof::decode(std::span<const uint8_t> bytes) {
    ProofReader r{bytes};
    OrgAdmissionProof p;
    auto cert = r.exact(authority::kOwnerCertLen);
    if (!cert) return std::nullopt;
    auto owner = authority::OwnerCert::from_bytes(*cert);
    if (!owner) return std::nullopt;
    std::memcpy(p.membership_bytes.data(), cert->data(), cert->size());
    p.membership = *owner;

    auto dispatcher = r.exact(kDispatcherGrantLen);
    if (!dispatcher) return std::nullopt;
    auto grant = DispatcherGrant::from_bytes(*dispatcher);
    if (!grant) return std::nullopt;
    std::memcpy(p.dispatcher_bytes.data(), dispatcher->data(), dispatcher->size());
    p.dispatcher_grant = *grant;

    auto present = r.byte();
    if (!present || *present > 1) return std::nullopt;
    if (*present == 1) {
        auto provider = r.exact(kProviderGrantLen);
        if (!provider) return std::nullopt;
        auto pg = ProviderGrant::from_bytes(*provider);
        if (!pg) return std::nullopt;
        std::array<uint8_t, kProviderGrantLen> raw{};
        std::memcpy(raw.data(), provider->data(), provider->size());
        p.provider_grant_bytes = raw;
        p.provider_grant = std::move(*pg);
    }
    auto expires = r.varint();
    if (!expires) return std::nullopt;
    p.expires_at = *expires;
    auto sig = r.exact(64);
    if (!sig) return std::nullopt;
    std::memcpy(p.signature.data(), sig->data(), 64);
    return p;
}

std::array<uint8_t, kOrgCallClaimsLen> OrgCallClaims::to_bytes() const noexcept {
    std::array<uint8_t, kOrgCallClaimsLen> out{};
    uint8_t* p = out.data();
    auto id = [&p](const Id32& v) {
        std::memcpy(p, v.data(), 32);
        p += 32;
    };
    id(acting_org);
    id(member);
    id(provider_org);
    id(provider_entity);
    le::put64(p, call_id);
    p += 8;
    id(capability);
    le::put64(p, expires_at);
    p += 8;
    id(membership_hash);
    id(dispatcher_hash);
    id(provider_grant_hash);
    id(request_digest);
    return out;
}

Result<Id32, RpcDecodeError> org_rpc_request_digest(const rpc::RpcRequest& request) {
    if (auto bounds = digest_bounds(request); !bounds) return std::unexpected(std::move(bounds.error()));
    // Everything but the body is encoded into one buffer (the body length patched in); the body is
    // hashed where it lies.
    rpc::RpcRequest head;
    head.service = request.service;
    head.deadline_ns = request.deadline_ns;
    head.flags = request.flags;
    head.headers.reserve(request.headers.size());
    for (const auto& h : request.headers)
        if (h.name != rpc::kHeaderOrgAdmission) head.headers.push_back(h);
    if (auto bounds = digest_bounds(head); !bounds) return std::unexpected(std::move(bounds.error()));
    std::vector<uint8_t> buf;
    buf.reserve(head.encoded_size());
    head.encode(buf);
    le::put32(buf.data() + buf.size() - 4, static_cast<uint32_t>(request.body.size()));
    auto hasher = crypto::Blake3Hasher::derive_key(kOrgRequestDigestContext);
    hasher.update(buf);
    hasher.update(request.body.span());
    return hasher.finalize();
}

Result<rpc::RpcHeader, RpcError> build_org_admission_proof(const OrgProofIntent& intent, uint64_t call_id,
                                                           const rpc::RpcRequest& request, uint64_t wall_ns) {
    if (service_capability_id(request.service) != intent.capability)
        return std::unexpected(encode_error(
            fmt::format("org admission: intent capability does not match the invoked service `{}`", request.service)));
    if (intent.ttl_secs == 0 || intent.ttl_secs > kMaxProofTtlSecs)
        return std::unexpected(encode_error(
            fmt::format("org admission: proof TTL {}s out of range (1..={})", intent.ttl_secs, kMaxProofTtlSecs)));
    auto digest = org_rpc_request_digest(request);
    if (!digest)
        return std::unexpected(
            encode_error(fmt::format("org admission: request digest failed: {}", digest.error().to_string())));
    if (!intent.signer || intent.signer->is_read_only())
        return std::unexpected(encode_error("org admission: proof encode failed: the signer has no secret key"));

    const uint64_t expires_at = saturating_add(wall_ns, intent.ttl_secs * 1'000'000'000ULL);
    const auto membership = intent.membership.to_bytes();
    const auto dispatcher = intent.dispatcher_grant.to_bytes();
    std::optional<std::array<uint8_t, kProviderGrantLen>> provider;
    if (intent.provider_grant) provider = intent.provider_grant->to_bytes();

    OrgCallClaims claims;
    claims.acting_org = intent.acting_org;
    claims.member = intent.signer->entity_id();
    claims.provider_org = intent.provider_org;
    claims.provider_entity = intent.provider_entity;
    claims.call_id = call_id;
    claims.capability = intent.capability;
    claims.expires_at = expires_at;
    claims.membership_hash = crypto::blake3_hash(membership);
    claims.dispatcher_hash = crypto::blake3_hash(dispatcher);
    if (provider) claims.provider_grant_hash = crypto::blake3_hash(*provider);
    claims.request_digest = *digest;
    const auto canonical = claims.to_bytes();
    const Signature signature = sign_org_call(*intent.signer, canonical);

    std::vector<uint8_t> out;
    out.reserve(kOrgProofMaxLen);
    proof_put_bytes(out, membership);
    proof_put_bytes(out, dispatcher);
    out.push_back(provider ? 1 : 0);
    if (provider) proof_put_bytes(out, *provider);
    proof_put_varint(out, expires_at);
    if (out.size() > kOrgProofMaxUnsignedLen)
        return std::unexpected(encode_error("org admission: proof encode failed: invalid wire format"));
    proof_put_bytes(out, signature);
    return rpc::RpcHeader{std::string(rpc::kHeaderOrgAdmission), std::move(out)};
}

Result<void, RpcError> attach_org_admission_proof(const OrgProofIntent& intent, uint64_t target,
                                                  const std::optional<Id32>& target_entity, uint64_t call_id,
                                                  rpc::RpcRequest& request, uint64_t wall_ns) {
    if (!target_entity)
        return std::unexpected(
            encode_error(fmt::format("org admission: target {:#x} has no pinned entity to bind the proof to", target)));
    if (*target_entity != intent.provider_entity)
        return std::unexpected(encode_error(
            fmt::format("org admission: proof provider does not match the pinned entity of target {:#x}", target)));
    if (rpc::find_header(request.headers, rpc::kHeaderOrgAdmission))
        return std::unexpected(encode_error("org admission: request already carries a qel-org-admission header"));
    auto header = build_org_admission_proof(intent, call_id, request, wall_ns);
    if (!header) return std::unexpected(std::move(header.error()));
    request.headers.push_back(std::move(*header));
    if (auto bounds = request.check_bounds(); !bounds)
        return std::unexpected(encode_error(
            fmt::format("org admission: finalized request exceeds wire bounds: {}", bounds.error().to_string())));
    return {};
}

RpcError org_intent_unary_only(std::string_view entry) {
    return encode_error(
        fmt::format("org admission (org_proof_intent) is unary-only; use `{}` for a protected service", entry));
}

}  // namespace qel::zere::org
