#pragma once
// The organisation admission proof: what a caller attaches to a unary REQUEST of an
// organisation-protected service (header "qel-org-admission"), the claims it signs and the request
// digest that binds it to one exact request. The serving side (admission.hpp) decodes it and rebuilds
// the same claims.
//
// OrgAdmissionProof (varint = unsigned LEB128, at most 10 bytes; a byte string = varint length + bytes):
//   membership certificate   byte string of exactly 156 bytes (length bytes 9C 01)
//   dispatcher grant         byte string of exactly 185 bytes (B9 01)
//   provider grant present   u8, 0 or 1
//   provider grant           when present: byte string of exactly 318 bytes (BE 02)
//   expires_at               varint, Unix nanoseconds
//   signature                byte string of exactly 64 bytes (40), ed25519 by the member entity
// At most 1024 bytes; bytes after the signature are ignored by the decoder.
//
// OrgCallClaims, 304 bytes (little-endian): acting org 32 | member entity 32 | provider org 32 |
// provider entity 32 | call id u64 | capability key 32 | expires_at u64 | BLAKE3 of the certificate 32 |
// BLAKE3 of the dispatcher grant 32 | BLAKE3 of the provider grant (zero without one) 32 | request digest 32.
// The member signs the BLAKE3 key derivation of the claims (sign_org_call).
//
// Request digest: BLAKE3 key derivation under "qel-org-rpc-request-v1" over the RpcRequest encoding of
// the request without its "qel-org-admission" headers (so attaching the proof does not change it).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "zere/authority/grant.hpp"
#include "zere/authority/org_cert.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/rpc_wire/envelope.hpp"
#include "zere/rpc_wire/error.hpp"

namespace qel::zere::org {

inline constexpr size_t kOrgProofMaxLen = 1024;
// The bytes before the signature field of a proof of at most 1024 bytes.
inline constexpr size_t kOrgProofMaxUnsignedLen = 960;
inline constexpr size_t kOrgCallClaimsLen = 304;
inline constexpr uint64_t kMaxProofTtlSecs = 30;
inline constexpr std::string_view kOrgRequestDigestContext = "qel-org-rpc-request-v1";

// What a unary call needs to prove organisation authority to a protected service.
struct OrgProofIntent {
    authority::OwnerCert membership;
    DispatcherGrant dispatcher_grant;
    std::optional<ProviderGrant> provider_grant;  // "granted" services only
    Id32 acting_org{};
    Id32 provider_org{};
    Id32 provider_entity{};                       // the node the proof is for
    Id32 capability{};                            // service_capability_id of the called service
    uint64_t ttl_secs = kMaxProofTtlSecs;         // 1 to 30
    std::shared_ptr<const EntityKeypair> signer;  // the member; its entity id is the member entity
};

// A decoded proof, keeping the wire forms its claims hash.
struct OrgAdmissionProof {
    std::array<uint8_t, authority::kOwnerCertLen> membership_bytes{};
    authority::OwnerCert membership;
    std::array<uint8_t, kDispatcherGrantLen> dispatcher_bytes{};
    DispatcherGrant dispatcher_grant;
    std::optional<std::array<uint8_t, kProviderGrantLen>> provider_grant_bytes;
    std::optional<ProviderGrant> provider_grant;
    uint64_t expires_at = 0;  // Unix ns
    Sig64 signature{};

    // Refuses a wrong length in a byte string, a presence byte other than 0 or 1, records their own
    // decoders refuse, input that ends early and an overlong varint. Trailing bytes are ignored.
    static std::optional<OrgAdmissionProof> decode(std::span<const uint8_t> bytes);
};

// The 304 claims, in wire order.
struct OrgCallClaims {
    Id32 acting_org{};
    Id32 member{};
    Id32 provider_org{};
    Id32 provider_entity{};
    uint64_t call_id = 0;
    Id32 capability{};
    uint64_t expires_at = 0;
    Id32 membership_hash{};
    Id32 dispatcher_hash{};
    Id32 provider_grant_hash{};  // zero without a provider grant
    Id32 request_digest{};

    std::array<uint8_t, kOrgCallClaimsLen> to_bytes() const noexcept;
};

// The request digest. The bounds are checked first (service, header count, each header's name and
// value, body); the first violation is the error.
Result<Id32, rpc::RpcDecodeError> org_rpc_request_digest(const rpc::RpcRequest& request);

// The proof header for `request` (as it will be sent) under `call_id`, expiring `ttl_secs` after
// `wall_ns`. Errors are Codec/Encode with the caller's texts (capability, TTL, digest, encode).
Result<rpc::RpcHeader, rpc::RpcError> build_org_admission_proof(const OrgProofIntent& intent, uint64_t call_id,
                                                                const rpc::RpcRequest& request, uint64_t wall_ns);

// The call's attachment step: the target's pinned entity (none: unknown) must be the intent's provider,
// the request must not carry the header yet; the built header is appended and the finished request
// checked against the wire bounds again. Nothing is sent on any error.
Result<void, rpc::RpcError> attach_org_admission_proof(const OrgProofIntent& intent, uint64_t target,
                                                       const std::optional<Id32>& target_entity, uint64_t call_id,
                                                       rpc::RpcRequest& request, uint64_t wall_ns);

// "org admission (org_proof_intent) is unary-only; use `{entry}` for a protected service"
rpc::RpcError org_intent_unary_only(std::string_view entry);

}  // namespace qel::zere::org
