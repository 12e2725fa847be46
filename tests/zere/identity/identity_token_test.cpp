#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "zere/identity/identity.hpp"
#include "zere/identity/token.hpp"
#include "zere/support/seeds.hpp"

namespace qel::zere {
namespace {

using node::test::seeded_keypair;

struct Parties {
    EntityKeypair root = seeded_keypair(1);
    EntityKeypair alice = seeded_keypair(2);
    EntityKeypair bob = seeded_keypair(3);
};

constexpr uint64_t kNow = 1'700'000'000;
constexpr uint64_t kChan = 0xC0FFEE;

TEST(TokenError, CodesMessagesAndKinds) {
    struct Row {
        TokenError e;
        uint8_t code;
        const char* message;
        const char* kind;
    } rows[] = {
        {TokenError::invalid_signature, 0, "invalid token signature", "invalid_signature"},
        {TokenError::not_yet_valid, 1, "token not yet valid", "not_yet_valid"},
        {TokenError::expired, 2, "token expired", "expired"},
        {TokenError::delegation_exhausted, 3, "delegation depth exhausted", "delegation_exhausted"},
        {TokenError::delegation_not_allowed, 4, "delegation not allowed by scope", "delegation_not_allowed"},
        {TokenError::not_authorized, 5, "not authorized", "not_authorized"},
        {TokenError::revoked, 6, "token chain link is revoked", "revoked"},
        {TokenError::invalid_format, 7, "invalid token format", "invalid_format"},
        {TokenError::read_only, 8, "signer keypair is public-only", "read_only"},
        {TokenError::zero_ttl, 9, "token TTL must be > 0 seconds", "zero_ttl"},
        {TokenError::ttl_too_long, 10, "token TTL exceeds the maximum of 31536000 seconds", "ttl_too_long"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(code(r.e), r.code);
        EXPECT_EQ(to_string(r.e), r.message);
        EXPECT_EQ(token_error_kind(r.e), r.kind);
    }
}

TEST(PermissionToken, IssueLayoutRoundTripAndTtlLimits) {
    Parties p;
    auto t = PermissionToken::issue_at(kNow, p.root, 7, p.alice.entity_id(), scope::publish | scope::delegate, kChan,
                                       3600, 2);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->issuer, p.root.entity_id());
    EXPECT_EQ(t->not_before, kNow);
    EXPECT_EQ(t->not_after, kNow + 3600);
    EXPECT_TRUE(t->verify_signature());
    const auto b = t->to_bytes();
    ASSERT_EQ(b.size(), 169u);
    EXPECT_EQ(b[76], 7);  // issuer generation, little-endian at 76
    EXPECT_EQ(b[96], 2);  // delegation depth
    auto back = PermissionToken::from_bytes(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *t);
    EXPECT_EQ(PermissionToken::from_bytes(std::span(b).first(168)).error(), TokenError::invalid_format);

    EXPECT_TRUE(PermissionToken::issue(p.root, 0, p.alice.entity_id(), 1, kChan, 31536000, 0));
    EXPECT_EQ(PermissionToken::issue(p.root, 0, p.alice.entity_id(), 1, kChan, 31536001, 0).error(),
              TokenError::ttl_too_long);
    EXPECT_EQ(PermissionToken::issue(p.root, 0, p.alice.entity_id(), 1, kChan, 0, 0).error(), TokenError::zero_ttl);
    EXPECT_EQ(
        PermissionToken::issue(EntityKeypair::public_only(p.root.entity_id()), 0, p.alice.entity_id(), 1, kChan, 10, 0)
            .error(),
        TokenError::read_only);
    // Two tokens of the same grant differ by their nonce.
    auto t2 = PermissionToken::issue_at(kNow, p.root, 7, p.alice.entity_id(), scope::publish | scope::delegate, kChan,
                                        3600, 2);
    EXPECT_NE(t2->nonce, t->nonce);
}

TEST(PermissionToken, AnyChangeToTheSignedBytesBreaksTheSignature) {
    Parties p;
    const auto t = *PermissionToken::issue_at(kNow, p.root, 0, p.alice.entity_id(), scope::subscribe, kChan, 60, 0);
    const auto good = t.to_bytes();
    for (size_t i = 0; i < PermissionToken::kSize; ++i) {
        auto bad = good;
        bad[i] ^= 0x01;
        EXPECT_FALSE(PermissionToken::from_bytes(bad)->verify_signature()) << "byte " << i;
    }
}

TEST(PermissionToken, ValidityWindow) {
    Parties p;
    const auto t = *PermissionToken::issue_at(kNow, p.root, 0, p.alice.entity_id(), 1, kChan, 100, 0);
    EXPECT_FALSE(t.is_valid_at(kNow - 1));  // not yet valid
    EXPECT_TRUE(t.is_valid_at(kNow));
    EXPECT_TRUE(t.is_valid_at(kNow + 99));
    EXPECT_FALSE(t.is_valid_at(kNow + 100));  // not_after is exclusive
    EXPECT_TRUE(t.is_expired_at(kNow + 100));
    auto wide = t;
    wide.not_after = wide.not_before + PermissionToken::kMaxTtlSecs + 1;
    EXPECT_FALSE(wide.is_valid_at(kNow + 10));
    auto inverted = t;
    inverted.not_after = inverted.not_before - 5;
    EXPECT_FALSE(inverted.is_valid_at(kNow));
}

TEST(PermissionToken, DelegationRulesInOrder) {
    Parties p;
    const uint32_t all = scope::publish | scope::subscribe | scope::delegate;
    const auto parent = *PermissionToken::issue_at(kNow, p.root, 0, p.alice.entity_id(), all, kChan, 1000, 1);

    auto child =
        PermissionToken::delegate_at(kNow + 10, parent, p.alice, 4, p.bob.entity_id(), scope::publish | scope::admin);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->scope, scope::publish);  // admin was never granted: dropped without error
    EXPECT_EQ(child->delegation_depth, 0);
    EXPECT_EQ(child->not_after, parent.not_after);
    EXPECT_EQ(child->not_before, kNow + 10);
    EXPECT_EQ(child->channel_hash, kChan);
    EXPECT_EQ(child->issuer_generation, 4u);
    EXPECT_EQ(child->issuer, p.alice.entity_id());
    EXPECT_TRUE(child->verify_signature());

    auto tampered = parent;
    tampered.scope |= scope::admin;
    auto depth0 = *PermissionToken::issue_at(kNow, p.root, 0, p.alice.entity_id(), all, kChan, 1000, 0);
    auto no_delegate = *PermissionToken::issue_at(kNow, p.root, 0, p.alice.entity_id(), scope::publish, kChan, 1000, 3);
    auto too_wide = parent;  // re-signed with a window beyond the maximum
    too_wide.not_after = too_wide.not_before + PermissionToken::kMaxTtlSecs + 1;
    too_wide.signature = p.root.sign(too_wide.signed_bytes());

    struct Case {
        const char* name;
        uint64_t now;
        const PermissionToken& parent;
        const EntityKeypair& signer;
        TokenError expected;
    } cases[] = {
        {"tampered parent", kNow + 1, tampered, p.alice, TokenError::invalid_signature},
        {"before parent start", kNow - 1, parent, p.alice, TokenError::not_yet_valid},
        {"at parent end", kNow + 1000, parent, p.alice, TokenError::expired},
        {"parent window too wide", kNow + 1, too_wide, p.alice, TokenError::ttl_too_long},
        {"depth exhausted though delegate bit set", kNow + 1, depth0, p.alice, TokenError::delegation_exhausted},
        {"scope lacks delegate", kNow + 1, no_delegate, p.alice, TokenError::delegation_not_allowed},
        {"signer is not the subject", kNow + 1, parent, p.bob, TokenError::not_authorized},
        {"public-only subject", kNow + 1, parent, EntityKeypair::public_only(p.alice.entity_id()),
         TokenError::read_only},
    };
    for (const auto& c : cases) {
        auto r = PermissionToken::delegate_at(c.now, c.parent, c.signer, 0, p.bob.entity_id(), scope::publish);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.expected) << c.name;
    }
}

TEST(TokenChain, ByteForm) {
    Parties p;
    const auto a = *PermissionToken::issue_at(kNow, p.root, 0, p.alice.entity_id(), scope::delegate | 1, kChan, 100, 1);
    const auto b = *PermissionToken::delegate_at(kNow, a, p.alice, 0, p.bob.entity_id(), 1);
    TokenChain chain{{a, b}};
    auto bytes = chain.to_bytes();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 339u);
    EXPECT_EQ((*bytes)[0], 2);
    auto back = TokenChain::from_bytes(*bytes);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->tokens.size(), 2u);
    EXPECT_EQ(back->tokens[1], b);
    bytes->pop_back();
    EXPECT_EQ(TokenChain::from_bytes(*bytes).error(), TokenError::invalid_format);
    EXPECT_EQ(TokenChain::from_bytes({}).error(), TokenError::invalid_format);
}

TEST(TokenCache, InstallReplacesByScopeAndCapsEachKey) {
    Parties p;
    Identity holder(seeded_keypair(9));
    const auto now = unix_now_secs();
    auto issue = [&](uint32_t scope, uint64_t chan) {
        return *PermissionToken::issue_at(now, p.root, 0, p.alice.entity_id(), scope, chan, 600, 0);
    };
    const auto first = issue(scope::publish, kChan);
    const auto second = issue(scope::publish, kChan);
    holder.install_token(first);
    holder.install_token(second);
    EXPECT_EQ(holder.token_cache_len(), 1u);
    EXPECT_EQ(holder.lookup_token(p.alice.entity_id(), kChan)->nonce, second.nonce);

    // 32 distinct scopes for one key are kept, the 33rd is not.
    for (uint32_t s = 1; s <= 33; ++s) holder.install_token(issue(s << 5, kChan));
    EXPECT_EQ(holder.token_cache_len(), 32u);

    // A wildcard token lives under channel key 0 and raises the flag.
    EXPECT_FALSE(holder.has_wildcard_tokens());
    holder.install_token(issue(scope::subscribe | scope::wildcard, 12345));
    EXPECT_TRUE(holder.has_wildcard_tokens());
    EXPECT_TRUE(holder.lookup_token(p.alice.entity_id(), 0));
    EXPECT_FALSE(holder.lookup_token(p.alice.entity_id(), 12345));
    EXPECT_FALSE(holder.lookup_token(p.bob.entity_id(), kChan));
}

// The cache must never hand out a token that fails verification or is outside its window, even when
// that is all it holds for the key.
TEST(TokenCache, LookupOnlyReturnsVerifiedCurrentTokens) {
    Parties p;
    Identity holder(seeded_keypair(9));
    const auto now = unix_now_secs();
    auto expired = *PermissionToken::issue_at(now - 1000, p.root, 0, p.alice.entity_id(), 1, kChan, 10, 0);
    auto future = *PermissionToken::issue_at(now + 1000, p.root, 0, p.alice.entity_id(), 2, kChan, 10, 0);
    auto forged = *PermissionToken::issue_at(now, p.root, 0, p.alice.entity_id(), 4, kChan, 100, 0);
    forged.signature[5] ^= 1;
    for (const auto& t : {expired, future, forged}) holder.install_token(t);
    EXPECT_EQ(holder.token_cache_len(), 3u);
    EXPECT_FALSE(holder.lookup_token(p.alice.entity_id(), kChan));

    auto good = *PermissionToken::issue_at(now, p.root, 0, p.alice.entity_id(), 8, kChan, 100, 0);
    holder.install_token(good);
    auto found = holder.lookup_token(p.alice.entity_id(), kChan);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, good);
}

TEST(TokenCache, ConcurrentInstallsAreAllCounted) {
    Parties p;
    Identity holder(seeded_keypair(9));
    const auto base = *PermissionToken::issue_at(unix_now_secs(), p.root, 0, p.alice.entity_id(), 1, 0, 100, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (uint64_t i = 0; i < 500; ++i) {
                auto tok = base;
                tok.channel_hash = static_cast<uint64_t>(t) * 1000 + i + 1;
                holder.install_token(tok);
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(holder.token_cache_len(), 2000u);
}

TEST(TokenCache, KeyLimitDropsNewKeysBeyondIt) {
    Parties p;
    TokenCache cache;
    auto tok = *PermissionToken::issue_at(unix_now_secs(), p.root, 0, p.alice.entity_id(), 1, 0, 100, 0);
    for (uint64_t i = 1; i <= TokenCache::kMaxKeys + 10; ++i) {
        tok.channel_hash = i;
        cache.install(tok);
    }
    EXPECT_EQ(cache.len(), TokenCache::kMaxKeys);
    // An existing key still takes a replacement once the map is full.
    tok.channel_hash = 1;
    tok.scope = 2;
    cache.install(tok);
    EXPECT_EQ(cache.len(), TokenCache::kMaxKeys + 1);
}

}  // namespace
}  // namespace qel::zere
