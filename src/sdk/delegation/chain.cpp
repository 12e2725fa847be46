#include "sdk/delegation/chain.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/invariant.hpp"
#include "crypto/blake3.hpp"
#include "sdk/delegation/revocation.hpp"
#include "zere/channel/token_chain.hpp"
#include "zere/node/channel_name.hpp"

namespace qel::sdk::delegation {

uint64_t gateway_channel_hash() noexcept { return zere::channel::channel_hash(kGatewayDelegationChannel); }

std::string_view token_error_name(TokenError e) noexcept {
    switch (e) {
        case TokenError::invalid_signature: return "InvalidSignature";
        case TokenError::not_yet_valid: return "NotYetValid";
        case TokenError::expired: return "Expired";
        case TokenError::delegation_exhausted: return "DelegationExhausted";
        case TokenError::delegation_not_allowed: return "DelegationNotAllowed";
        case TokenError::not_authorized: return "NotAuthorized";
        case TokenError::revoked: return "Revoked";
        case TokenError::invalid_format: return "InvalidFormat";
        case TokenError::read_only: return "ReadOnly";
        case TokenError::zero_ttl: return "ZeroTtl";
        case TokenError::ttl_too_long: return "TtlTooLong";
    }
    return "InvalidFormat";
}

const std::vector<PermissionToken>& DelegationChain::checked() const {
    if (links_.empty()) QEL_BUG("a DelegationChain always has at least one link");
    return links_;
}

Result<DelegationChain, TokenError> DelegationChain::from_links(std::vector<PermissionToken> links) {
    if (links.empty()) return std::unexpected(TokenError::invalid_format);
    return DelegationChain(std::move(links));
}

Result<DelegationChain, TokenError> DelegationChain::from_bytes(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return std::unexpected(TokenError::invalid_format);
    const std::size_t n = bytes[0];
    if (n == 0 || n > kMaxChainLinks || bytes.size() != 1 + n * PermissionToken::kSize)
        return std::unexpected(TokenError::invalid_format);
    std::vector<PermissionToken> links;
    links.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto t = PermissionToken::from_bytes(bytes.subspan(1 + i * PermissionToken::kSize, PermissionToken::kSize));
        if (!t) return std::unexpected(t.error());
        links.push_back(*t);
    }
    return DelegationChain(std::move(links));
}

std::vector<uint8_t> DelegationChain::to_bytes() const {
    std::vector<uint8_t> out;
    out.reserve(1 + links_.size() * PermissionToken::kSize);
    out.push_back(static_cast<uint8_t>(links_.size()));
    for (const auto& l : links_) {
        const auto b = l.to_bytes();
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

const EntityId& DelegationChain::root() const { return checked().front().issuer; }
const EntityId& DelegationChain::leaf() const { return checked().back().subject; }

std::vector<EntityId> DelegationChain::subjects() const {
    std::vector<EntityId> out;
    out.reserve(links_.size());
    for (const auto& l : checked()) out.push_back(l.subject);
    return out;
}

uint64_t DelegationChain::expires_at() const {
    uint64_t end = UINT64_MAX;
    for (const auto& l : checked()) end = std::min(end, l.not_after);
    return end;
}

Result<void, TokenError> DelegationChain::verify_at(uint64_t now_secs, const EntityId& presenter, const EntityId& root,
                                                    const RevocationRegistry& registry, uint64_t skew_seconds,
                                                    bool signatures_known_good) const {
    zere::channel::ChainPolicy policy;
    policy.check_signatures = !signatures_known_good;
    policy.required_scope = zere::scope::subscribe;
    policy.channel_hash = gateway_channel_hash();
    policy.expected_subject = presenter;
    policy.trust_roots = std::span<const EntityId>(&root, 1);
    policy.floors = registry.floors().get();
    policy.skew_secs = skew_seconds;
    const uint8_t code = zere::channel::verify_token_chain_at(links_, policy, now_secs);
    if (code == zere::channel::kTokenChainOk) return {};
    return std::unexpected(static_cast<TokenError>(code));
}

Result<void, TokenError> DelegationChain::verify(const EntityId& presenter, const EntityId& root,
                                                 const RevocationRegistry& registry, uint64_t skew_seconds) const {
    return verify_at(zere::unix_now_secs(), presenter, root, registry, skew_seconds);
}

Result<PermissionToken, TokenError> issue_channel_token(const zere::EntityKeypair& signer, uint32_t signer_generation,
                                                        const EntityId& subject, std::string_view channel,
                                                        uint64_t ttl_seconds, uint8_t depth) {
    return PermissionToken::issue(signer, signer_generation, subject, kChannelLinkScope,
                                  zere::channel::channel_hash(channel), ttl_seconds, depth);
}

Result<DelegationChain, TokenError> DelegationChain::grant(const zere::EntityKeypair& signer,
                                                           uint32_t signer_generation, const EntityId& subject,
                                                           uint64_t ttl_seconds, uint8_t depth) {
    auto t = issue_channel_token(signer, signer_generation, subject, kGatewayDelegationChannel, ttl_seconds, depth);
    if (!t) return std::unexpected(t.error());
    return DelegationChain({*t});
}

Result<DelegationChain, TokenError> DelegationChain::derive_gateway(const zere::Identity& root,
                                                                    const zere::Identity& machine,
                                                                    const zere::Identity& gateway,
                                                                    uint64_t ttl_seconds,
                                                                    std::optional<uint8_t> max_depth) {
    auto first = issue_channel_token(root.keypair(), root.generation(), machine.entity_id(),
                                     kGatewayDelegationChannel, ttl_seconds, max_depth.value_or(kDefaultGatewayDepth));
    if (!first) return std::unexpected(first.error());
    auto second = machine.delegate_token(*first, gateway.entity_id(), kChannelLinkScope);
    if (!second) return std::unexpected(second.error());
    return DelegationChain({*first, *second});
}

Result<DelegationChain, TokenError> DelegationChain::extend_to_subagent(const zere::Identity& leaf_signer,
                                                                        const EntityId& subagent) const {
    // A ninth link could not be written: refused before anything is signed.
    if (checked().size() >= kMaxChainLinks) return std::unexpected(TokenError::invalid_format);
    auto link = leaf_signer.delegate_token(links_.back(), subagent, zere::scope::subscribe);
    if (!link) return std::unexpected(link.error());
    std::vector<PermissionToken> links = links_;
    links.push_back(*link);
    return DelegationChain(std::move(links));
}

std::string JoinOutcomeError::to_string() const {
    switch (kind) {
        case Kind::Rejected: return fmt::format("enrollment rejected (code {}): {}", code, message);
        case Kind::MalformedDelegation:
            return fmt::format("the admitted delegation is malformed: {}", zere::to_string(token));
        case Kind::WrongAnchor:
            return "the admitted delegation does not anchor at the invited mesh root / this device";
        case Kind::MalformedOutcome: return fmt::format("malformed join outcome: {}", message);
    }
    return {};
}

std::array<uint8_t, 32> root_fingerprint(const EntityId& key) {
    static constexpr std::string_view kDomain = "qel-mesh root-fingerprint v1";
    std::vector<uint8_t> input(kDomain.begin(), kDomain.end());
    input.insert(input.end(), key.begin(), key.end());
    return crypto::blake3_hash(input);
}

std::string fingerprint_text(const EntityId& key) {
    const auto h = root_fingerprint(key);
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i != 0 && i % 2 == 0) out += '-';
        out += fmt::format("{:02X}", h[i]);
    }
    return out;
}

}  // namespace qel::sdk::delegation
