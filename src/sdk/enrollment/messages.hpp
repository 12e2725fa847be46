#pragma once
// The enrollment messages, little-endian, each with a four-byte magic and version:
//   join request  "QMJ1" | device 32 | nonce 16 | root 32 | signature 64 | u32 N, name | u32 T, T x (u32, tag)
//   renewal       "QMR1" | device 32 | root 32 | issued_at u64 | signature 64 | u32 L, chain
//   join outcome  "QMO1" | 0 | u32 n, chain            (admitted)
//                 "QMO1" | 1 | u16 code | u32 m, message (rejected)
// Readers name the first defect with a fixed reason and refuse trailing bytes. The requests are signed
// by the device over domain-separated signing bytes.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "sdk/delegation/chain.hpp"
#include "sdk/enrollment/invite.hpp"

namespace qel::sdk::enrollment {

inline constexpr std::size_t kMaxJoinTags = 64;

std::vector<uint8_t> join_request_signing_bytes(const EntityId& device, std::string_view name,
                                                const std::vector<std::string>& tags,
                                                const std::array<uint8_t, 16>& nonce, const EntityId& root);
std::vector<uint8_t> renewal_request_signing_bytes(const EntityId& device, std::span<const uint8_t> chain,
                                                   const EntityId& root, uint64_t issued_at);

struct JoinRequest {
    EntityId device{};
    std::array<uint8_t, 16> nonce{};
    EntityId root{};
    zere::Signature signature{};
    std::string name;
    std::vector<std::string> tags;

    // Signed by `device_key` (which must hold its private half) for the invite's nonce and root.
    static JoinRequest make(const zere::EntityKeypair& device_key, const InviteToken& invite, std::string name,
                            std::vector<std::string> tags);
    std::vector<uint8_t> to_bytes() const;
    static Result<JoinRequest, EnrollmentError> from_bytes(std::span<const uint8_t> bytes);
    // BadSignature unless `device` is a key and the signature verifies over the signing bytes.
    Result<void, EnrollmentError> verify_self_signature() const;
    friend bool operator==(const JoinRequest&, const JoinRequest&) = default;
};

struct RenewalRequest {
    EntityId device{};
    EntityId root{};
    uint64_t issued_at = 0;
    zere::Signature signature{};
    std::vector<uint8_t> chain;

    static RenewalRequest make(const zere::EntityKeypair& device_key, const EntityId& root, uint64_t issued_at,
                               std::vector<uint8_t> chain);
    std::vector<uint8_t> to_bytes() const;
    static Result<RenewalRequest, EnrollmentError> from_bytes(std::span<const uint8_t> bytes);
    bool signature_valid() const;
    friend bool operator==(const RenewalRequest&, const RenewalRequest&) = default;
};

struct JoinOutcome {
    struct Admitted {
        std::vector<uint8_t> chain;
        friend bool operator==(const Admitted&, const Admitted&) = default;
    };
    struct Rejected {
        uint16_t code = 0;
        std::string message;
        friend bool operator==(const Rejected&, const Rejected&) = default;
    };
    std::variant<Admitted, Rejected> value;

    bool admitted() const noexcept { return std::holds_alternative<Admitted>(value); }
    std::vector<uint8_t> to_bytes() const;
    static Result<JoinOutcome, delegation::JoinOutcomeError> from_bytes(std::span<const uint8_t> bytes);
    // The admitted chain, verified for `device` anchored at `root` (empty registry, 60 s of skew).
    Result<delegation::DelegationChain, delegation::JoinOutcomeError> into_chain(const EntityId& device,
                                                                                 const EntityId& root) const;
    friend bool operator==(const JoinOutcome&, const JoinOutcome&) = default;
};

}  // namespace qel::sdk::enrollment
