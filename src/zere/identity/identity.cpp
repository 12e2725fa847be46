#include "zere/identity/identity.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cstring>

#include "base/le_bytes.hpp"

namespace qel::zere {

std::string_view IdentityError::kind_name() const noexcept {
    switch (kind) {
        case IdentityErrorKind::invalid_state_length: return "invalid_state_length";
        case IdentityErrorKind::unsupported_state_version: return "unsupported_state_version";
        case IdentityErrorKind::generation_went_backwards: return "generation_went_backwards";
        case IdentityErrorKind::generation_exhausted: return "generation_exhausted";
    }
    return "invalid_state_length";
}

std::string IdentityError::to_string() const {
    switch (kind) {
        case IdentityErrorKind::invalid_state_length:
            return fmt::format("identity state must be 37 bytes, got {}", first);
        case IdentityErrorKind::unsupported_state_version:
            return fmt::format("identity state version {} is newer than this library understands (expected 1)", first);
        case IdentityErrorKind::generation_went_backwards:
            return fmt::format("issuer generation may only move forward: at {}, asked for {}", first, second);
        case IdentityErrorKind::generation_exhausted:
            return "issuer generation is exhausted at u32::MAX; rotate the identity key instead";
    }
    return {};
}

IssuerState::~IssuerState() { sodium_memzero(bytes.data(), bytes.size()); }

Identity::Identity(EntityKeypair keypair)
    : keypair_(std::make_shared<const EntityKeypair>(std::move(keypair))), cache_(std::make_shared<TokenCache>()) {}

Identity::Identity(std::shared_ptr<const EntityKeypair> keypair, std::shared_ptr<TokenCache> cache, uint32_t generation)
    : keypair_(std::move(keypair)), cache_(std::move(cache)), generation_(generation) {}

Identity Identity::generate() { return Identity(EntityKeypair::generate()); }

Result<Identity, TokenError> Identity::from_seed_bytes(std::span<const uint8_t> seed) {
    if (seed.size() != 32) return std::unexpected(TokenError::invalid_format);
    return Identity(EntityKeypair::from_seed(seed.first<32>()));
}

Identity Identity::at_generation(uint32_t g) const {
    auto kp = std::make_shared<const EntityKeypair>(EntityKeypair::from_seed(keypair_->secret_bytes()));
    return Identity(std::move(kp), std::make_shared<TokenCache>(), g);
}

Result<Identity, IdentityError> Identity::move_to_generation(uint32_t g, CacheSharing cache) const {
    if (g < generation_)
        return std::unexpected(IdentityError{IdentityErrorKind::generation_went_backwards, generation_, g});
    return Identity(keypair_, cache == CacheSharing::share ? cache_ : std::make_shared<TokenCache>(), g);
}

Result<PermissionToken, TokenError> Identity::issue_token(const EntityId& subject, uint32_t scope,
                                                          uint64_t channel_hash, uint64_t ttl_secs,
                                                          uint8_t delegation_depth) const {
    return PermissionToken::issue(*keypair_, generation_, subject, scope, channel_hash, ttl_secs, delegation_depth);
}

Result<PermissionToken, TokenError> Identity::delegate_token(const PermissionToken& parent, const EntityId& new_subject,
                                                             uint32_t requested_scope) const {
    return PermissionToken::delegate(parent, *keypair_, generation_, new_subject, requested_scope);
}

void Identity::install_token(const PermissionToken& token) const { cache_->install(token); }

std::optional<PermissionToken> Identity::lookup_token(const EntityId& subject, uint64_t channel_key) const {
    return cache_->lookup(subject, channel_key, unix_now_secs());
}

size_t Identity::token_cache_len() const { return cache_->len(); }

std::optional<IssuerState> Identity::to_state_bytes() const {
    auto seed = keypair_->try_secret_bytes();
    if (!seed) return std::nullopt;
    IssuerState s;
    s.bytes[0] = IssuerState::kVersion;
    std::memcpy(s.bytes.data() + 1, seed->data(), 32);
    le::put32(s.bytes.data() + 33, generation_);
    return s;
}

Result<Identity, IdentityError> Identity::from_state_bytes(std::span<const uint8_t> bytes) {
    if (bytes.size() != IssuerState::kSize)
        return std::unexpected(IdentityError{IdentityErrorKind::invalid_state_length, bytes.size(), 0});
    if (bytes[0] != IssuerState::kVersion)
        return std::unexpected(IdentityError{IdentityErrorKind::unsupported_state_version, bytes[0], 0});
    const uint32_t g = le::get<uint32_t>(bytes, 33);
    auto kp = std::make_shared<const EntityKeypair>(EntityKeypair::from_seed(bytes.subspan<1, 32>()));
    return Identity(std::move(kp), std::make_shared<TokenCache>(), g);
}

}  // namespace qel::zere
