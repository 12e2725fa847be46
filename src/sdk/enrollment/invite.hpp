#pragma once
// Invite tokens: the operator's single-use permission for one device to ask to join a mesh. Wire form
// (little-endian), exactly 64 + L bytes:
//   "QMI1" | root (32) | nonce (16) | expires_at u64 | L u32 | rendezvous (L bytes of UTF-8)
// Text form: "qel-invite:" + the wire form in unpadded URL-safe base64. The rendezvous locator inside
// is "<address>|<64 hex digits of the Noise static key>|<node id in decimal>".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "zere/identity/token.hpp"

namespace qel::sdk::enrollment {

using zere::EntityId;

struct EnrollmentError {
    enum class Kind : uint8_t {
        MalformedInvite,
        MalformedRequest,
        BadSignature,
        InviteExpired,
        NonceMismatch,
        RootMismatch,
        InviteAlreadyUsed,
        LedgerSaturated,
        NotRenewable,
        StaleRenewal,
        Delegation,
    };
    Kind kind = Kind::MalformedInvite;
    std::string_view reason;                                     // MalformedInvite, MalformedRequest
    zere::TokenError delegation = zere::TokenError::invalid_format;  // Delegation

    std::string to_string() const;
    friend bool operator==(const EnrollmentError&, const EnrollmentError&) = default;
};

struct RendezvousLocator {
    std::string address;
    std::array<uint8_t, 32> static_key{};
    uint64_t node_id = 0;
    friend bool operator==(const RendezvousLocator&, const RendezvousLocator&) = default;
};

// Nothing when the text is not a locator.
std::optional<RendezvousLocator> parse_rendezvous(std::string_view text);

struct InviteToken {
    std::string rendezvous;
    std::array<uint8_t, 32> root{};
    std::array<uint8_t, 16> nonce{};
    uint64_t expires_at = 0;

    std::vector<uint8_t> to_bytes() const;
    static Result<InviteToken, EnrollmentError> from_bytes(std::span<const uint8_t> bytes);
    std::string encode() const;
    // Unicode white space around the text is trimmed first.
    static Result<InviteToken, EnrollmentError> parse(std::string_view text);
    bool is_expired(uint64_t now_secs) const noexcept { return now_secs >= expires_at; }

    friend bool operator==(const InviteToken&, const InviteToken&) = default;
};

// "CAE4-2643-2624-5F61": the first 8 bytes of BLAKE3("qel-mesh root-fingerprint v1" || key).
std::string root_fingerprint(const std::array<uint8_t, 32>& key);

}  // namespace qel::sdk::enrollment
