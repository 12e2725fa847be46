#pragma once
// Delegation chains: root-first lists of permission tokens on the gateway channel that attribute a
// capability invocation to the identity at their end (root -> machine -> gateway [-> sub-agent], or
// root -> device), their byte form, their verification, and the operations that issue their links.
//
// Byte form: one count byte n (1 to 8), then n links of 169 bytes each in the token's wire form, root
// first; exactly 1 + 169 n bytes. Decoding checks only the shape; verify checks everything else.
//
// Every link is issued on GATEWAY_DELEGATION_CHANNEL ("qel.mcp.capability-invoke") with scope
// subscribe | delegate (0x0A); a sub-agent link gets subscribe only (0x02), so it cannot delegate.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "zere/identity/identity.hpp"
#include "zere/identity/token.hpp"

namespace qel::sdk::delegation {

using zere::EntityId;
using zere::PermissionToken;
using zere::TokenError;

inline constexpr std::string_view kGatewayDelegationChannel = "qel.mcp.capability-invoke";
inline constexpr std::size_t kMaxChainLinks = 8;
inline constexpr uint8_t kDefaultGatewayDepth = 4;
inline constexpr uint32_t kChannelLinkScope = zere::scope::subscribe | zere::scope::delegate;

// XXH3-64 (seed 0) of the gateway channel's name.
uint64_t gateway_channel_hash() noexcept;

// The variant's name alone ("Revoked", "InvalidSignature", ...), as invocation refusals give it.
std::string_view token_error_name(TokenError e) noexcept;

class RevocationRegistry;

class DelegationChain {
public:
    // A chain of these links, root first; none is InvalidFormat. Also how the other faces build a
    // chain they received (the links of a join outcome).
    static Result<DelegationChain, TokenError> from_links(std::vector<PermissionToken> links);
    // The byte form: empty, a count of 0 or above 8, or a length other than 1 + 169 n is InvalidFormat.
    static Result<DelegationChain, TokenError> from_bytes(std::span<const uint8_t> bytes);
    std::vector<uint8_t> to_bytes() const;

    const std::vector<PermissionToken>& links() const noexcept { return links_; }
    // The first link's issuer, where the chain anchors.
    const EntityId& root() const;
    // The last link's subject, the identity the chain authorises.
    const EntityId& leaf() const;
    std::vector<EntityId> subjects() const;
    std::size_t len() const noexcept { return links_.size(); }
    // The smallest not_after of all links: the chain ends when its shortest link does.
    uint64_t expires_at() const;

    // Whether the chain authorises an invocation on the gateway channel by `presenter`, anchored at
    // `root`, under the registry's floors, with `skew_seconds` of clock difference tolerated; the
    // first failing check's error otherwise. The wall clock is read once per call.
    Result<void, TokenError> verify(const EntityId& presenter, const EntityId& root, const RevocationRegistry& registry,
                                    uint64_t skew_seconds) const;
    // `signatures_known_good`: every link's signature passed before (a verifier's cache), so only the
    // other checks run.
    Result<void, TokenError> verify_at(uint64_t now_secs, const EntityId& presenter, const EntityId& root,
                                       const RevocationRegistry& registry, uint64_t skew_seconds,
                                       bool signatures_known_good = false) const;

    // One link signer -> subject on the gateway channel (the operator's device grant).
    static Result<DelegationChain, TokenError> grant(const zere::EntityKeypair& signer, uint32_t signer_generation,
                                                     const EntityId& subject, uint64_t ttl_seconds, uint8_t depth);

    // root -> machine (depth `max_depth`, 4 when absent, for `ttl_seconds`) -> gateway (depth one less,
    // ending with the machine's link). A depth of 0 fails with DelegationExhausted.
    static Result<DelegationChain, TokenError> derive_gateway(const zere::Identity& root, const zere::Identity& machine,
                                                              const zere::Identity& gateway, uint64_t ttl_seconds,
                                                              std::optional<uint8_t> max_depth);

    // A new chain one link longer: the leaf, signing with `leaf_signer`, grants `subagent` subscribe
    // only. A chain of 8 links cannot grow (InvalidFormat, nothing signed). This chain is unchanged.
    Result<DelegationChain, TokenError> extend_to_subagent(const zere::Identity& leaf_signer,
                                                           const EntityId& subagent) const;

private:
    explicit DelegationChain(std::vector<PermissionToken> links) : links_(std::move(links)) {}
    const std::vector<PermissionToken>& checked() const;

    std::vector<PermissionToken> links_;  // root first; never empty
};

// A link on `channel` (a valid channel name) with scope 0x0A, from the current second for
// `ttl_seconds`. Refusals in this order: ZeroTtl, TtlTooLong, ReadOnly.
Result<PermissionToken, TokenError> issue_channel_token(const zere::EntityKeypair& signer, uint32_t signer_generation,
                                                        const EntityId& subject, std::string_view channel,
                                                        uint64_t ttl_seconds, uint8_t depth);

// The device-side failure of turning an operator's join outcome into a chain.
struct JoinOutcomeError {
    enum class Kind : uint8_t { Rejected, MalformedDelegation, WrongAnchor, MalformedOutcome };
    Kind kind = Kind::Rejected;
    uint16_t code = 0;                           // Rejected: the operator's code
    std::string message;                         // Rejected: its message; MalformedOutcome: the decoder's text
    TokenError token = TokenError::invalid_format;  // MalformedDelegation

    std::string to_string() const;
};

// BLAKE3 of "qel-mesh root-fingerprint v1" followed by the key, and its short text for people to
// compare: the first 8 bytes in upper-case hex, grouped by two bytes ("CAE4-2643-2624-5F61").
std::array<uint8_t, 32> root_fingerprint(const EntityId& key);
std::string fingerprint_text(const EntityId& key);

}  // namespace qel::sdk::delegation
