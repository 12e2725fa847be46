#pragma once
// Permission-token chains as channels use them: the one verifier of a chain (root issued by a trust
// root, each further link delegated by the subject of the one before, the leaf naming the presenter),
// the single-token test and the search of a publisher's own cached token, and the decoding of the
// chain field a Subscribe carries.
//
// verify_token_chain answers one byte: kTokenChainOk (255) for success, otherwise the code of the
// first failing TokenError (identity/token.hpp). Every link passes its own tests (signature, window,
// lifetime, floor, scope, channel) before any pair of neighbouring links is compared.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "zere/identity/entity_keypair.hpp"
#include "zere/identity/token.hpp"

namespace qel::rt {
class NodeClock;
}

namespace qel::zere::channel {

inline constexpr uint8_t kTokenChainOk = 255;
// A Subscribe carries 1 to 8 links.
inline constexpr size_t kMaxSubscribeChainLinks = 8;

// The inputs of one verification besides the chain itself.
struct ChainPolicy {
    uint32_t required_scope = 0;               // bits every link must carry; 0 requires nothing
    uint64_t channel_hash = 0;                 // the channel (or queue-group hash) the chain must be for
    EntityId expected_subject{};               // the presenter: the leaf's subject
    std::span<const EntityId> trust_roots;     // allowed issuers of the root link; empty admits nothing
    const RevocationFloors* floors = nullptr;  // none: every issuer has floor 0
    uint64_t skew_secs = 0;                    // widens both ends of every validity window
    bool check_signatures = true;              // false for a chain that already passed a full verification
};

// Walks the chain; the wall clock (whole seconds of `clock`) is read afresh for each link.
uint8_t verify_token_chain(std::span<const PermissionToken> chain, const ChainPolicy& policy,
                           const rt::NodeClock& clock);
// The same with a fixed clock reading, for callers without a node clock.
uint8_t verify_token_chain_at(std::span<const PermissionToken> chain, const ChainPolicy& policy, uint64_t now_secs);

// The validity window test of one link: 255, or not_yet_valid / expired / ttl_too_long.
uint8_t check_token_window(const PermissionToken& token, uint64_t now_secs, uint64_t skew_secs) noexcept;

// Whether one token (no trust-root test) grants `required_scope` on `channel_hash` to `subject`.
// An empty required scope grants nothing.
bool token_grants(const PermissionToken& token, const EntityId& subject, uint32_t required_scope, uint64_t channel_hash,
                  const RevocationFloors* floors, uint64_t skew_secs, uint64_t now_secs);

// A copy of a cached token that grants the publish scope on `channel_hash` to `subject`: the exact
// channel's entry first, then (when the cache holds a wildcard token) the wildcard entry.
std::optional<PermissionToken> find_publish_token(const TokenCache& cache, const EntityId& subject,
                                                  uint64_t channel_hash, const rt::NodeClock& clock);

// A chain holding one copy of `token`.
TokenChain single_link_chain(const PermissionToken& token);

// The chain field of a Subscribe: a count byte of 1 to 8, then exactly that many 169-byte links.
// Anything else is no chain.
std::optional<TokenChain> decode_subscribe_chain(std::span<const uint8_t> field);

// Builds a real chain root -> [intermediate ->] subject at `now_secs`: the root grants `scope` on
// `channel_hash` (with the delegate bit and depth 1 when an intermediate follows) for `ttl_secs`; the
// intermediate delegates `scope` to the subject. Used by tools and tests that need a chain signed
// end to end.
Result<TokenChain, TokenError> build_token_chain(uint64_t now_secs, const EntityKeypair& root,
                                                 const EntityKeypair* intermediate, const EntityId& subject,
                                                 uint32_t scope, uint64_t channel_hash, uint64_t ttl_secs);

}  // namespace qel::zere::channel
