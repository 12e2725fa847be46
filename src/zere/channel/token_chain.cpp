#include "zere/channel/token_chain.hpp"

#include <algorithm>
#include <limits>

#include "runtime/node_clock.hpp"

namespace qel::zere::channel {

namespace {

constexpr uint8_t code_of(TokenError e) noexcept { return static_cast<uint8_t>(e); }

uint32_t floor_of(const RevocationFloors* floors, const EntityId& issuer) {
    if (!floors) return 0;
    return floors->get(issuer).value_or(0);
}

bool is_trust_root(std::span<const EntityId> roots, const EntityId& issuer) noexcept {
    return std::find(roots.begin(), roots.end(), issuer) != roots.end();
}

// The per-link tests in their order; 255 when the link passes.
uint8_t check_link(const PermissionToken& t, const ChainPolicy& p, uint64_t now_secs) {
    if (p.check_signatures && !t.verify_signature()) return code_of(TokenError::invalid_signature);
    if (const uint8_t w = check_token_window(t, now_secs, p.skew_secs); w != kTokenChainOk) return w;
    if (t.issuer_generation < floor_of(p.floors, t.issuer)) return code_of(TokenError::revoked);
    if ((p.required_scope & ~t.scope) != 0) return code_of(TokenError::not_authorized);
    if ((t.scope & scope::wildcard) == 0 && t.channel_hash != p.channel_hash)
        return code_of(TokenError::not_authorized);
    return kTokenChainOk;
}

uint8_t check_pair(const PermissionToken& parent, const PermissionToken& child) noexcept {
    if (child.issuer != parent.subject) return code_of(TokenError::not_authorized);
    if ((parent.scope & scope::delegate) == 0) return code_of(TokenError::delegation_not_allowed);
    if (child.delegation_depth >= parent.delegation_depth) return code_of(TokenError::not_authorized);
    if (child.not_before < parent.not_before) return code_of(TokenError::not_authorized);
    if (child.not_after > parent.not_after) return code_of(TokenError::not_authorized);
    return kTokenChainOk;
}

template <class Now>
uint8_t verify_with(std::span<const PermissionToken> chain, const ChainPolicy& p, Now&& now) {
    if (chain.empty()) return code_of(TokenError::invalid_format);
    if (!is_trust_root(p.trust_roots, chain.front().issuer)) return code_of(TokenError::not_authorized);
    if (chain.back().subject != p.expected_subject) return code_of(TokenError::not_authorized);
    for (const auto& link : chain)
        if (const uint8_t r = check_link(link, p, now()); r != kTokenChainOk) return r;
    for (size_t i = 1; i < chain.size(); ++i)
        if (const uint8_t r = check_pair(chain[i - 1], chain[i]); r != kTokenChainOk) return r;
    return kTokenChainOk;
}

}  // namespace

uint8_t check_token_window(const PermissionToken& t, uint64_t now_secs, uint64_t skew_secs) noexcept {
    const uint64_t lower = t.not_before > skew_secs ? t.not_before - skew_secs : 0;
    const uint64_t upper = t.not_after > std::numeric_limits<uint64_t>::max() - skew_secs
                               ? std::numeric_limits<uint64_t>::max()
                               : t.not_after + skew_secs;
    if (now_secs < lower) return code_of(TokenError::not_yet_valid);
    if (now_secs >= upper) return code_of(TokenError::expired);
    const uint64_t lifetime = t.not_after > t.not_before ? t.not_after - t.not_before : 0;
    if (lifetime > PermissionToken::kMaxTtlSecs) return code_of(TokenError::ttl_too_long);
    return kTokenChainOk;
}

uint8_t verify_token_chain(std::span<const PermissionToken> chain, const ChainPolicy& policy,
                           const rt::NodeClock& clock) {
    return verify_with(chain, policy, [&] { return clock.wall_secs(); });
}

uint8_t verify_token_chain_at(std::span<const PermissionToken> chain, const ChainPolicy& policy, uint64_t now_secs) {
    return verify_with(chain, policy, [&] { return now_secs; });
}

bool token_grants(const PermissionToken& t, const EntityId& subject, uint32_t required_scope, uint64_t channel_hash,
                  const RevocationFloors* floors, uint64_t skew_secs, uint64_t now_secs) {
    if (!t.verify_signature()) return false;
    if (check_token_window(t, now_secs, skew_secs) != kTokenChainOk) return false;
    if (t.issuer_generation < floor_of(floors, t.issuer)) return false;
    if (t.subject != subject) return false;
    if (required_scope == 0 || (required_scope & ~t.scope) != 0) return false;
    return t.channel_hash == channel_hash || (t.scope & scope::wildcard) != 0;
}

std::optional<PermissionToken> find_publish_token(const TokenCache& cache, const EntityId& subject,
                                                  uint64_t channel_hash, const rt::NodeClock& clock) {
    const RevocationFloors* floors = cache.revocation_floors().get();
    const uint64_t skew = cache.skew_secs();
    auto search = [&](uint64_t key) -> std::optional<PermissionToken> {
        // The entry is a copy taken under the shard's read lock, so signatures are checked unlocked.
        const auto tokens = cache.entry(subject, key);
        if (!tokens) return std::nullopt;
        for (const auto& t : *tokens)
            if (token_grants(t, subject, scope::publish, channel_hash, floors, skew, clock.wall_secs())) return t;
        return std::nullopt;
    };
    if (auto found = search(channel_hash)) return found;
    if (cache.has_wildcard()) return search(0);
    return std::nullopt;
}

TokenChain single_link_chain(const PermissionToken& token) { return TokenChain{{token}}; }

std::optional<TokenChain> decode_subscribe_chain(std::span<const uint8_t> field) {
    if (field.empty()) return std::nullopt;
    const size_t n = field[0];
    if (n == 0 || n > kMaxSubscribeChainLinks) return std::nullopt;
    auto chain = TokenChain::from_bytes(field);
    if (!chain) return std::nullopt;
    return std::move(*chain);
}

Result<TokenChain, TokenError> build_token_chain(uint64_t now_secs, const EntityKeypair& root,
                                                 const EntityKeypair* intermediate, const EntityId& subject,
                                                 uint32_t scope_bits, uint64_t channel_hash, uint64_t ttl_secs) {
    TokenChain chain;
    if (!intermediate) {
        auto leaf = PermissionToken::issue_at(now_secs, root, 0, subject, scope_bits, channel_hash, ttl_secs, 0);
        if (!leaf) return std::unexpected(leaf.error());
        chain.tokens.push_back(*leaf);
        return chain;
    }
    auto grant = PermissionToken::issue_at(now_secs, root, 0, intermediate->entity_id(), scope_bits | scope::delegate,
                                           channel_hash, ttl_secs, 1);
    if (!grant) return std::unexpected(grant.error());
    auto leaf = PermissionToken::delegate_at(now_secs, *grant, *intermediate, 0, subject, scope_bits);
    if (!leaf) return std::unexpected(leaf.error());
    chain.tokens.push_back(*grant);
    chain.tokens.push_back(*leaf);
    return chain;
}

}  // namespace qel::zere::channel
