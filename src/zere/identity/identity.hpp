#pragma once
// Identity: an EntityKeypair with the cache of tokens received from others and the issuer generation
// of the tokens it signs. Copies share the keypair and the cache.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/identity/token.hpp"

namespace qel::zere {

enum class IdentityErrorKind : uint8_t {
    invalid_state_length = 0,
    unsupported_state_version = 1,
    generation_went_backwards = 2,
    generation_exhausted = 3,
};

struct IdentityError {
    IdentityErrorKind kind;
    uint64_t first = 0;   // length received, version byte, or current generation
    uint64_t second = 0;  // requested generation

    uint8_t code() const noexcept { return static_cast<uint8_t>(kind); }
    std::string_view kind_name() const noexcept;
    std::string to_string() const;
};

// The 37-byte persisted issuer state: version 1, the seed, the generation (u32 little-endian). It holds
// the seed, so it is wiped on release.
struct IssuerState {
    static constexpr size_t kSize = 37;
    static constexpr uint8_t kVersion = 1;
    std::array<uint8_t, kSize> bytes{};

    IssuerState() = default;
    IssuerState(const IssuerState&) = default;
    IssuerState& operator=(const IssuerState&) = default;
    ~IssuerState();
};

class Identity {
public:
    // A new identity over `keypair`: empty token cache, generation 0.
    explicit Identity(EntityKeypair keypair);
    static Identity generate();
    // Exactly 32 bytes of seed; any other length is "invalid token format".
    static Result<Identity, TokenError> from_seed_bytes(std::span<const uint8_t> seed);

    const EntityKeypair& keypair() const noexcept { return *keypair_; }
    const std::shared_ptr<const EntityKeypair>& shared_keypair() const noexcept { return keypair_; }
    const EntityId& entity_id() const noexcept { return keypair_->entity_id(); }
    uint32_t generation() const noexcept { return generation_; }

    // The same key at generation g, rebuilt from the seed with an empty cache. Refuses nothing; a
    // public-only identity stops the process (its seed is needed).
    Identity at_generation(uint32_t g) const;
    // How the language entry points move an identity: g below the current generation is refused
    // (equal is allowed); the keypair is shared, the token cache shared or started anew.
    enum class CacheSharing { share, fresh };
    Result<Identity, IdentityError> move_to_generation(uint32_t g, CacheSharing cache) const;

    // Tokens signed by this identity carry its generation.
    Result<PermissionToken, TokenError> issue_token(const EntityId& subject, uint32_t scope, uint64_t channel_hash,
                                                    uint64_t ttl_secs, uint8_t delegation_depth) const;
    Result<PermissionToken, TokenError> delegate_token(const PermissionToken& parent, const EntityId& new_subject,
                                                       uint32_t requested_scope) const;

    // The token cache (see TokenCache): install takes a token the caller has already verified.
    void install_token(const PermissionToken& token) const;
    // A cached token for the key that verifies and is valid now; nothing when none is.
    std::optional<PermissionToken> lookup_token(const EntityId& subject, uint64_t channel_key) const;
    size_t token_cache_len() const;
    // The cache itself, for readers that need an entry's tokens whatever their validity.
    const TokenCache& token_cache() const noexcept { return *cache_; }
    bool has_wildcard_tokens() const noexcept { return cache_->has_wildcard(); }

    // Nothing for a public-only identity (its seed is needed).
    std::optional<IssuerState> to_state_bytes() const;
    static Result<Identity, IdentityError> from_state_bytes(std::span<const uint8_t> bytes);

private:
    Identity(std::shared_ptr<const EntityKeypair> keypair, std::shared_ptr<TokenCache> cache, uint32_t generation);

    std::shared_ptr<const EntityKeypair> keypair_;
    std::shared_ptr<TokenCache> cache_;
    uint32_t generation_ = 0;
};

}  // namespace qel::zere
