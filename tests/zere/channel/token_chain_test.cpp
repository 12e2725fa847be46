#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/node_clock.hpp"
#include "zere/channel/token_chain.hpp"

namespace qel::zere::channel {
namespace {

std::array<uint8_t, 32> seed_of(uint8_t b) {
    std::array<uint8_t, 32> s{};
    s.fill(b);
    return s;
}

constexpr uint64_t kNow = 1'767'225'600;  // the manual clock's wall start, in seconds
constexpr uint64_t kChan = 0x1234'5678'9ABC'DEF0ULL;

struct Parties {
    EntityKeypair root = EntityKeypair::from_seed(seed_of(1));
    EntityKeypair inter = EntityKeypair::from_seed(seed_of(2));
    EntityKeypair leaf = EntityKeypair::from_seed(seed_of(3));
    EntityKeypair other = EntityKeypair::from_seed(seed_of(4));
};

void sign_with(PermissionToken& t, const EntityKeypair& kp) { t.signature = kp.sign(t.signed_bytes()); }

// R -> I (subscribe + delegate, depth 1) -> leaf (subscribe, depth 0), both valid [now-100, now+1000).
std::vector<PermissionToken> base_chain(const Parties& p) {
    PermissionToken a;
    a.issuer = p.root.entity_id();
    a.subject = p.inter.entity_id();
    a.scope = scope::subscribe | scope::delegate;
    a.channel_hash = kChan;
    a.not_before = kNow - 100;
    a.not_after = kNow + 1000;
    a.delegation_depth = 1;
    a.nonce = 7;
    PermissionToken b = a;
    b.issuer = p.inter.entity_id();
    b.subject = p.leaf.entity_id();
    b.scope = scope::subscribe;
    b.delegation_depth = 0;
    b.nonce = 8;
    return {a, b};
}

void resign(std::vector<PermissionToken>& chain, const Parties& p) {
    auto key_of = [&](const EntityId& id) -> const EntityKeypair* {
        for (const auto* k : {&p.root, &p.inter, &p.leaf, &p.other})
            if (k->entity_id() == id) return k;
        return nullptr;
    };
    for (auto& t : chain)
        if (const auto* k = key_of(t.issuer)) sign_with(t, *k);
}

TEST(TokenChainVerify, OneRowPerCodeAndEdge) {
    const Parties p;
    struct Row {
        std::string name;
        std::function<void(std::vector<PermissionToken>&)> edit;   // fields; links are re-signed afterwards
        std::function<void(std::vector<PermissionToken>&)> forge;  // after signing
        std::function<void(ChainPolicy&, RevocationFloors&)> policy;
        uint8_t expected;
    };
    const auto none = [](std::vector<PermissionToken>&) {};
    const auto same = [](ChainPolicy&, RevocationFloors&) {};
    const auto bad_sig = [](size_t i) { return [i](std::vector<PermissionToken>& c) { c[i].signature[5] ^= 1; }; };
    const std::vector<Row> rows =
        {
            {"valid two links", none, none, same, 255},
            {"empty chain", [](auto& c) { c.clear(); }, none, same, 7},
            {"empty chain, empty roots", [](auto& c) { c.clear(); }, none,
             [](ChainPolicy& pol, RevocationFloors&) { pol.trust_roots = {}; }, 7},
            {"empty roots", none, none, [](ChainPolicy& pol, RevocationFloors&) { pol.trust_roots = {}; }, 5},
            {"root issuer not a trust root", [&](auto& c) { c[0].issuer = p.leaf.entity_id(); }, none, same, 5},
            {"leaf names another subject, forged signature", [&](auto& c) { c[1].subject = p.other.entity_id(); },
             bad_sig(0), same, 5},
            {"forged root signature", none, bad_sig(0), same, 0},
            {"forged signature, signatures not checked", none, bad_sig(1),
             [](ChainPolicy& pol, RevocationFloors&) { pol.check_signatures = false; }, 255},
            {"not yet valid",
             [](auto& c) {
        c[0].not_before = kNow + 1;
        c[1].not_before = kNow + 1;
             },
             none, same, 1},
            {"now equal to not_before",
             [](auto& c) {
        c[0].not_before = kNow;
        c[1].not_before = kNow;
             },
             none, same, 255},
                           {"now equal to not_after",
                            [](auto& c) {
        c[0].not_after = kNow;
        c[1].not_after = kNow;
                            },
                            none, same, 2},
        {"skew 30 keeps not_after - 29",
         [](auto& c) {
        c[0].not_after = kNow - 29;
        c[1].not_after = kNow - 29;
         },
         none, [](ChainPolicy& pol, RevocationFloors&) { pol.skew_secs = 30; }, 255},
        {"skew 30 ends at not_after - 30",
         [](auto& c) {
        c[0].not_after = kNow - 30;
        c[1].not_after = kNow - 30;
         },
         none, [](ChainPolicy& pol, RevocationFloors&) { pol.skew_secs = 30; }, 2},
        {"skew 30 admits not_before + 30",
         [](auto& c) {
        c[0].not_before = kNow + 30;
        c[1].not_before = kNow + 30;
         },
         none, [](ChainPolicy& pol, RevocationFloors&) { pol.skew_secs = 30; }, 255},
        {"skew 30 refuses not_before + 31",
         [](auto& c) {
        c[0].not_before = kNow + 31;
        c[1].not_before = kNow + 31;
         },
         none, [](ChainPolicy& pol, RevocationFloors&) { pol.skew_secs = 30; }, 1},
        {"lifetime of exactly 365 days",
         [](auto& c) {
        for (auto& t : c) {
            t.not_before = kNow - 100;
            t.not_after = kNow - 100 + 31'536'000;
        }
         },
         none, same, 255},
        {"lifetime one second longer",
         [](auto& c) {
        for (auto& t : c) {
            t.not_before = kNow - 100;
            t.not_after = kNow - 100 + 31'536'001;
        }
         },
         none, same, 10},
        {"generation equal to floor", [](auto& c) { c[1].issuer_generation = 3; }, none,
         [&](ChainPolicy&, RevocationFloors& f) { f.insert_or_assign(p.inter.entity_id(), 3); }, 255},
        {"floor one higher", [](auto& c) { c[1].issuer_generation = 3; }, none,
         [&](ChainPolicy&, RevocationFloors& f) { f.insert_or_assign(p.inter.entity_id(), 4); }, 6},
        {"issuer without floor entry", [](auto& c) { c[0].issuer_generation = 99; }, none,
         [&](ChainPolicy&, RevocationFloors& f) { f.insert_or_assign(p.other.entity_id(), 200); }, 255},
        {"wildcard link on another channel",
         [](auto& c) {
        c[1].scope |= scope::wildcard;
        c[1].channel_hash = 1;
         },
         none, same, 255},
        {"link on another channel", [](auto& c) { c[1].channel_hash = 1; }, none, same, 5},
        {"publish required, subscribe carried", none, none,
         [](ChainPolicy& pol, RevocationFloors&) { pol.required_scope = scope::publish; }, 5},
        {"root without delegate bit", [](auto& c) { c[0].scope = scope::subscribe; }, none, same, 4},
        {"root without delegate bit and bad second signature", [](auto& c) { c[0].scope = scope::subscribe; },
         bad_sig(1), same, 0},
        {"child issuer is not the parent's subject", [&](auto& c) { c[1].issuer = p.other.entity_id(); }, none, same,
         5},
        {"child depth equal to parent's", [](auto& c) { c[1].delegation_depth = 1; }, none, same, 5},
        {"child window starts earlier", [](auto& c) { c[1].not_before = kNow - 101; }, none, same, 5},
        {"child window ends later", [](auto& c) { c[1].not_after = kNow + 1001; }, none, same, 5},
        };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto chain = base_chain(p);
        row.edit(chain);
        resign(chain, p);
        row.forge(chain);
        RevocationFloors floors;
        const std::vector<EntityId> roots{p.other.entity_id(), p.root.entity_id()};
        ChainPolicy pol;
        pol.required_scope = scope::subscribe;
        pol.channel_hash = kChan;
        pol.expected_subject = p.leaf.entity_id();
        pol.trust_roots = roots;
        pol.floors = &floors;
        row.policy(pol, floors);
        EXPECT_EQ(verify_token_chain_at(chain, pol, kNow), row.expected);
    }
}

TEST(TokenChainVerify, WindowLowerBoundFloorsAtZero) {
    PermissionToken t;
    t.not_before = 10;
    t.not_after = 25;
    EXPECT_EQ(check_token_window(t, 0, 20), 255);  // 10 - 20 floors at 0
    EXPECT_EQ(check_token_window(t, 44, 20), 255);
    EXPECT_EQ(check_token_window(t, 45, 20), 2);
    t.not_after = UINT64_MAX - 5;  // the upper bound saturates
    t.not_before = UINT64_MAX - 10;
    EXPECT_EQ(check_token_window(t, UINT64_MAX - 1, 30), 255);
}

TEST(TokenChainVerify, BuiltChainFollowsTheNodeClock) {
    const Parties p;
    rt::ManualClock clock;
    const uint64_t now = clock.wall_secs();
    auto chain = build_token_chain(now, p.root, &p.inter, p.leaf.entity_id(), scope::subscribe, kChan, 60);
    ASSERT_TRUE(chain.has_value());
    ASSERT_EQ(chain->tokens.size(), 2u);
    const std::vector<EntityId> roots{p.root.entity_id()};
    ChainPolicy pol{scope::subscribe, kChan, p.leaf.entity_id(), roots, nullptr, 0, true};
    EXPECT_EQ(verify_token_chain(chain->tokens, pol, clock), 255);
    clock.advance(std::chrono::seconds(60));
    EXPECT_EQ(verify_token_chain(chain->tokens, pol, clock), 2);

    // The byte form a Subscribe carries: 1 + 2 x 169 bytes.
    auto bytes = chain->to_bytes();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), 1u + 2 * 169);
    auto decoded = decode_subscribe_chain(*bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->tokens, chain->tokens);
}

TEST(TokenChainDecode, CountOneToEightExactLength) {
    const Parties p;
    auto one = build_token_chain(kNow, p.root, nullptr, p.leaf.entity_id(), scope::subscribe, kChan, 60);
    ASSERT_TRUE(one.has_value());
    const auto link = one->tokens.front().to_bytes();
    auto field = [&](size_t count, size_t links) {
        std::vector<uint8_t> f{static_cast<uint8_t>(count)};
        for (size_t i = 0; i < links; ++i) f.insert(f.end(), link.begin(), link.end());
        return f;
    };
    EXPECT_FALSE(decode_subscribe_chain({}).has_value());
    EXPECT_FALSE(decode_subscribe_chain(field(0, 0)).has_value());
    EXPECT_TRUE(decode_subscribe_chain(field(1, 1)).has_value());
    EXPECT_TRUE(decode_subscribe_chain(field(8, 8)).has_value());
    EXPECT_FALSE(decode_subscribe_chain(field(9, 9)).has_value());
    EXPECT_FALSE(decode_subscribe_chain(field(2, 1)).has_value());
    auto extra = field(1, 1);
    extra.push_back(0);
    EXPECT_FALSE(decode_subscribe_chain(extra).has_value());
}

TEST(TokenChainPublishToken, SkipsExpiredAndFallsBackToWildcard) {
    const Parties p;
    rt::ManualClock clock;
    const uint64_t now = clock.wall_secs();
    TokenCache cache;
    const EntityId me = p.leaf.entity_id();
    EXPECT_FALSE(find_publish_token(cache, me, kChan, clock).has_value());

    // An expired token stored first, a valid one after it (another scope value, so both are kept).
    auto expired = PermissionToken::issue_at(now - 100, p.root, 0, me, scope::publish, kChan, 10, 0);
    auto valid = PermissionToken::issue_at(now, p.root, 0, me, scope::publish | scope::admin, kChan, 600, 0);
    auto subscribe_only = PermissionToken::issue_at(now, p.root, 0, me, scope::subscribe, kChan, 600, 0);
    ASSERT_TRUE(expired && valid && subscribe_only);
    cache.install(*subscribe_only);
    cache.install(*expired);
    cache.install(*valid);
    auto found = find_publish_token(cache, me, kChan, clock);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, *valid);

    // A floor above the token's generation refuses it.
    cache.revocation_floors()->insert_or_assign(p.root.entity_id(), 1);
    EXPECT_FALSE(find_publish_token(cache, me, kChan, clock).has_value());
    cache.revocation_floors()->clear();

    // Nothing under another channel until a wildcard publish token is filed.
    const uint64_t other_chan = kChan + 1;
    EXPECT_FALSE(find_publish_token(cache, me, other_chan, clock).has_value());
    auto wild = PermissionToken::issue_at(now, p.root, 0, me, scope::publish | scope::wildcard, 0, 600, 0);
    ASSERT_TRUE(wild);
    cache.install(*wild);
    auto via_wild = find_publish_token(cache, me, other_chan, clock);
    ASSERT_TRUE(via_wild.has_value());
    EXPECT_EQ(*via_wild, *wild);
    // Another subject's tokens are never handed out.
    EXPECT_FALSE(find_publish_token(cache, p.other.entity_id(), kChan, clock).has_value());
}

TEST(TokenChainPublishToken, GrantsNeedsScopeSubjectAndChannel) {
    const Parties p;
    auto t = PermissionToken::issue_at(kNow, p.root, 2, p.leaf.entity_id(), scope::publish, kChan, 60, 0);
    ASSERT_TRUE(t);
    const EntityId me = p.leaf.entity_id();
    EXPECT_TRUE(token_grants(*t, me, scope::publish, kChan, nullptr, 0, kNow));
    EXPECT_FALSE(token_grants(*t, me, 0, kChan, nullptr, 0, kNow));  // empty scope grants nothing
    EXPECT_FALSE(token_grants(*t, me, scope::subscribe, kChan, nullptr, 0, kNow));
    EXPECT_FALSE(token_grants(*t, p.other.entity_id(), scope::publish, kChan, nullptr, 0, kNow));
    EXPECT_FALSE(token_grants(*t, me, scope::publish, kChan + 1, nullptr, 0, kNow));
    EXPECT_FALSE(token_grants(*t, me, scope::publish, kChan, nullptr, 0, kNow + 60));  // expired
    auto forged = *t;
    forged.signature[0] ^= 1;
    EXPECT_FALSE(token_grants(forged, me, scope::publish, kChan, nullptr, 0, kNow));
    EXPECT_EQ(single_link_chain(*t).tokens, std::vector<PermissionToken>{*t});
}

}  // namespace
}  // namespace qel::zere::channel
