#pragma once
// Permission tokens: signed 169-byte grants from an issuer to a subject on one channel (or on every
// channel) for a bounded time; chains of them; and the token cache that every Identity carries.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/keyed_hash.hpp"
#include "base/result.hpp"
#include "base/sharded_map.hpp"
#include "zere/identity/entity_keypair.hpp"

namespace qel::zere {

enum class TokenError : uint8_t {
    invalid_signature = 0,
    not_yet_valid = 1,
    expired = 2,
    delegation_exhausted = 3,
    delegation_not_allowed = 4,
    not_authorized = 5,
    revoked = 6,
    invalid_format = 7,
    read_only = 8,
    zero_ttl = 9,
    ttl_too_long = 10,
};

// The message the error displays, e.g. "token expired".
std::string_view to_string(TokenError e) noexcept;
// The kind name used at the language boundaries, e.g. "expired".
std::string_view token_error_kind(TokenError e) noexcept;
inline uint8_t code(TokenError e) noexcept { return static_cast<uint8_t>(e); }

namespace scope {
inline constexpr uint32_t publish = 1;
inline constexpr uint32_t subscribe = 2;
inline constexpr uint32_t admin = 4;
inline constexpr uint32_t delegate = 8;
inline constexpr uint32_t wildcard = 16;  // every channel; channel_hash is not consulted
}  // namespace scope

// Whole seconds since the Unix epoch on the wall clock (0 before the epoch).
uint64_t unix_now_secs() noexcept;

struct PermissionToken {
    static constexpr size_t kSize = 169;
    static constexpr size_t kSignedSize = 105;
    static constexpr uint64_t kMaxTtlSecs = 31536000;

    EntityId issuer{};
    EntityId subject{};
    uint32_t scope = 0;
    uint64_t channel_hash = 0;
    uint32_t issuer_generation = 0;
    uint64_t not_before = 0;
    uint64_t not_after = 0;  // exclusive
    uint8_t delegation_depth = 0;
    uint64_t nonce = 0;
    Signature signature{};

    // Issues a grant valid from now for `ttl_secs` seconds.
    static Result<PermissionToken, TokenError> issue(const EntityKeypair& signer, uint32_t issuer_generation,
                                                     const EntityId& subject, uint32_t scope, uint64_t channel_hash,
                                                     uint64_t ttl_secs, uint8_t delegation_depth);
    // The same with the clock reading given (seconds since the Unix epoch).
    static Result<PermissionToken, TokenError> issue_at(uint64_t now_secs, const EntityKeypair& signer,
                                                        uint32_t issuer_generation, const EntityId& subject,
                                                        uint32_t scope, uint64_t channel_hash, uint64_t ttl_secs,
                                                        uint8_t delegation_depth);
    // Delegates `parent` (held by the signer) to `new_subject`; the child's scope is requested AND parent
    // scope and it ends when the parent ends.
    static Result<PermissionToken, TokenError> delegate(const PermissionToken& parent, const EntityKeypair& signer,
                                                        uint32_t issuer_generation, const EntityId& new_subject,
                                                        uint32_t requested_scope);
    static Result<PermissionToken, TokenError> delegate_at(uint64_t now_secs, const PermissionToken& parent,
                                                           const EntityKeypair& signer, uint32_t issuer_generation,
                                                           const EntityId& new_subject, uint32_t requested_scope);

    std::array<uint8_t, kSize> to_bytes() const noexcept;
    std::array<uint8_t, kSignedSize> signed_bytes() const noexcept;
    // Any length but 169 is "invalid token format".
    static Result<PermissionToken, TokenError> from_bytes(std::span<const uint8_t> bytes);

    // `issuer` is a valid point and `signature` verifies over bytes 0-104.
    bool verify_signature() const noexcept;
    // not_before <= now < not_after and a window of at most 31536000 seconds.
    bool is_valid_at(uint64_t now_secs) const noexcept;
    bool is_expired_at(uint64_t now_secs) const noexcept { return now_secs >= not_after; }
    // The cache key of the token's channel: channel_hash, or 0 for a wildcard token.
    uint64_t channel_key() const noexcept { return (scope & scope::wildcard) ? 0 : channel_hash; }

    friend bool operator==(const PermissionToken&, const PermissionToken&) = default;
};

// Root grant first, each later link delegated from the one before. Byte form: a count byte, then the
// tokens' 169-byte forms.
struct TokenChain {
    std::vector<PermissionToken> tokens;

    // More than 255 links cannot be written ("invalid token format").
    Result<std::vector<uint8_t>, TokenError> to_bytes() const;
    // Exactly 1 + 169 n bytes with n the count byte; anything else is "invalid token format".
    static Result<TokenChain, TokenError> from_bytes(std::span<const uint8_t> bytes);
};

// Per issuer, the lowest issuer generation still accepted; an issuer without an entry has floor 0.
using RevocationFloors = ShardedMap<EntityId, uint32_t, KeyedHash<EntityId>>;

// The cache of tokens received from others: (subject, channel key) -> up to 32 tokens, one per scope
// value, at most 65536 keys.
class TokenCache {
public:
    static constexpr size_t kMaxTokensPerKey = 32;
    static constexpr size_t kMaxKeys = 65536;

    // Inserts a token the caller has verified. A token with the scope of one already held for the key
    // replaces it; a 33rd distinct scope, or a new key beyond the key limit, is dropped.
    void install(const PermissionToken& token);
    // The first cached token for the key whose signature verifies and which is valid at `now_secs`;
    // nothing when none qualifies (a failed or expired token is never handed out).
    std::optional<PermissionToken> lookup(const EntityId& subject, uint64_t channel_key, uint64_t now_secs) const;
    // Total tokens over all keys (shards are visited one after another, so not a snapshot).
    size_t len() const;
    bool has_wildcard() const noexcept { return wildcard_.load(std::memory_order_acquire); }

    // A copy of the tokens filed under the key, in stored order (taken under the shard's read lock).
    std::optional<std::vector<PermissionToken>> entry(const EntityId& subject, uint64_t channel_key) const {
        return map_.get(Key{subject, channel_key});
    }
    // The issuer floors and the clock-skew allowance (seconds, 0 in a fresh cache) that verification
    // of these tokens, and of chains resting on them, applies.
    const std::shared_ptr<RevocationFloors>& revocation_floors() const noexcept { return floors_; }
    uint64_t skew_secs() const noexcept { return skew_secs_.load(std::memory_order_acquire); }
    void set_skew_secs(uint64_t secs) noexcept { skew_secs_.store(secs, std::memory_order_release); }

private:
    struct Key {
        EntityId subject;
        uint64_t channel_key;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        size_t operator()(const Key& k) const noexcept;
    };
    ShardedMap<Key, std::vector<PermissionToken>, KeyHash> map_;
    std::atomic<size_t> keys_{0};
    std::atomic<bool> wildcard_{false};
    std::shared_ptr<RevocationFloors> floors_ = std::make_shared<RevocationFloors>();
    std::atomic<uint64_t> skew_secs_{0};
};

}  // namespace qel::zere
