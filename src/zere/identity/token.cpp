#include "zere/identity/token.hpp"

#include <cstring>

#include "base/clock.hpp"
#include "base/le_bytes.hpp"
#include "crypto/secure_random.hpp"

namespace qel::zere {

namespace {

constexpr std::string_view kNonceFatal =
    "FATAL: PermissionToken nonce getrandom failure ({}); aborting to avoid predictable token nonce";

void put_le(uint8_t* p, uint64_t v, int n) noexcept { le::put_at_n(p, v, static_cast<size_t>(n)); }
uint64_t get_le(const uint8_t* p, int n) noexcept { return le::get_n(p, static_cast<size_t>(n)); }

uint64_t draw_nonce() noexcept {
    uint8_t b[8];
    crypto::fill_secret_random(b, kNonceFatal);
    return get_le(b, 8);
}

uint64_t window_of(const PermissionToken& t) noexcept {
    return t.not_after > t.not_before ? t.not_after - t.not_before : 0;
}

void sign_token(PermissionToken& t, const EntityKeypair& signer) noexcept {
    t.signature = signer.sign(t.signed_bytes());
}

}  // namespace

std::string_view to_string(TokenError e) noexcept {
    switch (e) {
        case TokenError::invalid_signature: return "invalid token signature";
        case TokenError::not_yet_valid: return "token not yet valid";
        case TokenError::expired: return "token expired";
        case TokenError::delegation_exhausted: return "delegation depth exhausted";
        case TokenError::delegation_not_allowed: return "delegation not allowed by scope";
        case TokenError::not_authorized: return "not authorized";
        case TokenError::revoked: return "token chain link is revoked";
        case TokenError::invalid_format: return "invalid token format";
        case TokenError::read_only: return "signer keypair is public-only";
        case TokenError::zero_ttl: return "token TTL must be > 0 seconds";
        case TokenError::ttl_too_long: return "token TTL exceeds the maximum of 31536000 seconds";
    }
    return "invalid token format";
}

std::string_view token_error_kind(TokenError e) noexcept {
    switch (e) {
        case TokenError::invalid_signature: return "invalid_signature";
        case TokenError::not_yet_valid: return "not_yet_valid";
        case TokenError::expired: return "expired";
        case TokenError::delegation_exhausted: return "delegation_exhausted";
        case TokenError::delegation_not_allowed: return "delegation_not_allowed";
        case TokenError::not_authorized: return "not_authorized";
        case TokenError::revoked: return "revoked";
        case TokenError::invalid_format: return "invalid_format";
        case TokenError::read_only: return "read_only";
        case TokenError::zero_ttl: return "zero_ttl";
        case TokenError::ttl_too_long: return "ttl_too_long";
    }
    return "invalid_format";
}

uint64_t unix_now_secs() noexcept { return qel::wall_ns() / 1'000'000'000ull; }

Result<PermissionToken, TokenError> PermissionToken::issue(const EntityKeypair& signer, uint32_t issuer_generation,
                                                           const EntityId& subject, uint32_t scope,
                                                           uint64_t channel_hash, uint64_t ttl_secs,
                                                           uint8_t delegation_depth) {
    // The TTL is checked before the clock is read or any randomness drawn.
    if (ttl_secs == 0) return std::unexpected(TokenError::zero_ttl);
    if (ttl_secs > kMaxTtlSecs) return std::unexpected(TokenError::ttl_too_long);
    return issue_at(unix_now_secs(), signer, issuer_generation, subject, scope, channel_hash, ttl_secs,
                    delegation_depth);
}

Result<PermissionToken, TokenError> PermissionToken::issue_at(uint64_t now_secs, const EntityKeypair& signer,
                                                              uint32_t issuer_generation, const EntityId& subject,
                                                              uint32_t scope, uint64_t channel_hash, uint64_t ttl_secs,
                                                              uint8_t delegation_depth) {
    if (ttl_secs == 0) return std::unexpected(TokenError::zero_ttl);
    if (ttl_secs > kMaxTtlSecs) return std::unexpected(TokenError::ttl_too_long);
    const uint64_t nonce = draw_nonce();
    if (signer.is_read_only()) return std::unexpected(TokenError::read_only);
    PermissionToken t;
    t.issuer = signer.entity_id();
    t.subject = subject;
    t.scope = scope;
    t.channel_hash = channel_hash;
    t.issuer_generation = issuer_generation;
    t.not_before = now_secs;
    t.not_after = now_secs + ttl_secs;
    t.delegation_depth = delegation_depth;
    t.nonce = nonce;
    sign_token(t, signer);
    return t;
}

Result<PermissionToken, TokenError> PermissionToken::delegate(const PermissionToken& parent,
                                                              const EntityKeypair& signer, uint32_t issuer_generation,
                                                              const EntityId& new_subject, uint32_t requested_scope) {
    return delegate_at(unix_now_secs(), parent, signer, issuer_generation, new_subject, requested_scope);
}

Result<PermissionToken, TokenError> PermissionToken::delegate_at(uint64_t now_secs, const PermissionToken& parent,
                                                                 const EntityKeypair& signer,
                                                                 uint32_t issuer_generation,
                                                                 const EntityId& new_subject,
                                                                 uint32_t requested_scope) {
    if (!parent.verify_signature()) return std::unexpected(TokenError::invalid_signature);
    if (now_secs < parent.not_before) return std::unexpected(TokenError::not_yet_valid);
    if (now_secs >= parent.not_after) return std::unexpected(TokenError::expired);
    if (window_of(parent) > kMaxTtlSecs) return std::unexpected(TokenError::ttl_too_long);
    if (parent.delegation_depth == 0) return std::unexpected(TokenError::delegation_exhausted);
    if ((parent.scope & scope::delegate) == 0) return std::unexpected(TokenError::delegation_not_allowed);
    if (signer.entity_id() != parent.subject) return std::unexpected(TokenError::not_authorized);
    const uint64_t nonce = draw_nonce();
    if (signer.is_read_only()) return std::unexpected(TokenError::read_only);
    PermissionToken t;
    t.issuer = signer.entity_id();
    t.subject = new_subject;
    t.scope = requested_scope & parent.scope;  // a child never gains a right
    t.channel_hash = parent.channel_hash;
    t.issuer_generation = issuer_generation;
    t.not_before = now_secs;
    t.not_after = parent.not_after;
    t.delegation_depth = static_cast<uint8_t>(parent.delegation_depth - 1);
    t.nonce = nonce;
    sign_token(t, signer);
    return t;
}

std::array<uint8_t, PermissionToken::kSignedSize> PermissionToken::signed_bytes() const noexcept {
    std::array<uint8_t, kSignedSize> b{};
    std::memcpy(b.data(), issuer.data(), 32);
    std::memcpy(b.data() + 32, subject.data(), 32);
    put_le(b.data() + 64, scope, 4);
    put_le(b.data() + 68, channel_hash, 8);
    put_le(b.data() + 76, issuer_generation, 4);
    put_le(b.data() + 80, not_before, 8);
    put_le(b.data() + 88, not_after, 8);
    b[96] = delegation_depth;
    put_le(b.data() + 97, nonce, 8);
    return b;
}

std::array<uint8_t, PermissionToken::kSize> PermissionToken::to_bytes() const noexcept {
    std::array<uint8_t, kSize> b{};
    const auto s = signed_bytes();
    std::memcpy(b.data(), s.data(), s.size());
    std::memcpy(b.data() + kSignedSize, signature.data(), signature.size());
    return b;
}

Result<PermissionToken, TokenError> PermissionToken::from_bytes(std::span<const uint8_t> b) {
    if (b.size() != kSize) return std::unexpected(TokenError::invalid_format);
    PermissionToken t;
    std::memcpy(t.issuer.data(), b.data(), 32);
    std::memcpy(t.subject.data(), b.data() + 32, 32);
    t.scope = static_cast<uint32_t>(get_le(b.data() + 64, 4));
    t.channel_hash = get_le(b.data() + 68, 8);
    t.issuer_generation = static_cast<uint32_t>(get_le(b.data() + 76, 4));
    t.not_before = get_le(b.data() + 80, 8);
    t.not_after = get_le(b.data() + 88, 8);
    t.delegation_depth = b[96];
    t.nonce = get_le(b.data() + 97, 8);
    std::memcpy(t.signature.data(), b.data() + kSignedSize, 64);
    return t;
}

bool PermissionToken::verify_signature() const noexcept {
    if (!is_valid_ed25519_point(issuer)) return false;
    return verify_ed25519(issuer, signed_bytes(), signature);
}

bool PermissionToken::is_valid_at(uint64_t now_secs) const noexcept {
    return not_before <= now_secs && now_secs < not_after && window_of(*this) <= kMaxTtlSecs;
}

Result<std::vector<uint8_t>, TokenError> TokenChain::to_bytes() const {
    if (tokens.size() > 255) return std::unexpected(TokenError::invalid_format);
    std::vector<uint8_t> out;
    out.reserve(1 + PermissionToken::kSize * tokens.size());
    out.push_back(static_cast<uint8_t>(tokens.size()));
    for (const auto& t : tokens) {
        const auto b = t.to_bytes();
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

Result<TokenChain, TokenError> TokenChain::from_bytes(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return std::unexpected(TokenError::invalid_format);
    const size_t n = bytes[0];
    if (bytes.size() != 1 + n * PermissionToken::kSize) return std::unexpected(TokenError::invalid_format);
    TokenChain chain;
    for (size_t i = 0; i < n; ++i) {
        auto t = PermissionToken::from_bytes(bytes.subspan(1 + i * PermissionToken::kSize, PermissionToken::kSize));
        if (!t) return std::unexpected(t.error());
        chain.tokens.push_back(*t);
    }
    return chain;
}

size_t TokenCache::KeyHash::operator()(const Key& k) const noexcept {
    uint64_t h = k.channel_key * 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < 32; i += 8) h = (h ^ get_le(k.subject.data() + i, 8)) * 0x100000001B3ull;
    return static_cast<size_t>(h ^ (h >> 29));
}

void TokenCache::install(const PermissionToken& token) {
    const Key key{token.subject, token.channel_key()};
    if (token.scope & scope::wildcard) wildcard_.store(true, std::memory_order_release);
    bool created = false;
    map_.update_or_insert(
        key,
        [&] {
        created = true;
        return std::vector<PermissionToken>{};
        },
        [&](std::vector<PermissionToken>& list) {
        for (auto& t : list) {
            if (t.scope == token.scope) {
                t = token;
                return;
            }
        }
        if (list.size() < kMaxTokensPerKey) list.push_back(token);
    });
    if (created) {
        // A new key beyond the limit is taken out again: the token is not kept.
        if (keys_.fetch_add(1, std::memory_order_acq_rel) + 1 > kMaxKeys) {
            map_.erase(key);
            keys_.fetch_sub(1, std::memory_order_acq_rel);
        }
    }
}

std::optional<PermissionToken> TokenCache::lookup(const EntityId& subject, uint64_t channel_key,
                                                  uint64_t now_secs) const {
    auto list = map_.get(Key{subject, channel_key});
    if (!list) return std::nullopt;
    // Signatures are checked outside the shard lock; the list is a copy.
    for (const auto& t : *list)
        if (t.is_valid_at(now_secs) && t.verify_signature()) return t;
    return std::nullopt;
}

size_t TokenCache::len() const {
    size_t n = 0;
    map_.for_each([&](const Key&, const std::vector<PermissionToken>& list) { n += list.size(); });
    return n;
}

}  // namespace qel::zere
