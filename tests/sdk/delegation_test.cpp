// Delegation chains (byte form, verification edges, the issuing operations) and the revocation store
// file (reading rules, the written form against Python's json module, locked revocations from two
// processes).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.hpp"
#include "sdk/delegation/chain.hpp"
#include "sdk/delegation/revocation.hpp"
#include "sdk/store_file.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "zere/identity/identity.hpp"

namespace qel::sdk::delegation {
namespace chain_tests {

namespace fs = std::filesystem;
using zere::Identity;

using qel::test::read_file;
using qel::test::write_file;

EntityId id_of(uint8_t b) {
    EntityId id{};
    id.fill(b);
    return id;
}

Identity from_seed(uint8_t b) {
    std::vector<uint8_t> seed(32, b);
    return *Identity::from_seed_bytes(seed);
}

TEST(DelegationChain, ByteFormShapes) {
    const Identity root = from_seed(1), device = from_seed(2);
    auto chain = DelegationChain::grant(root.keypair(), 0, device.entity_id(), 60, 3);
    ASSERT_TRUE(chain);
    const std::vector<uint8_t> one = chain->to_bytes();
    ASSERT_EQ(one.size(), 1u + 169u);
    auto back = DelegationChain::from_bytes(one);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->to_bytes(), one);
    EXPECT_EQ(back->root(), root.entity_id());
    EXPECT_EQ(back->leaf(), device.entity_id());

    std::vector<uint8_t> eight{8};
    for (int i = 0; i < 8; ++i) eight.insert(eight.end(), one.begin() + 1, one.end());
    auto long_chain = DelegationChain::from_bytes(eight);
    ASSERT_TRUE(long_chain);
    EXPECT_EQ(long_chain->len(), 8u);

    auto with_count = [&](uint8_t count, std::size_t links, int extra) {
        std::vector<uint8_t> b{count};
        for (std::size_t i = 0; i < links; ++i) b.insert(b.end(), one.begin() + 1, one.end());
        if (extra > 0) b.push_back(0);
        if (extra < 0) b.pop_back();
        return b;
    };
    const std::vector<std::vector<uint8_t>> bad = {
        {},
        with_count(0, 0, 0),
        with_count(0, 1, 0),
        with_count(9, 9, 0),
        with_count(1, 1, 1),
        with_count(1, 1, -1),
        with_count(2, 2, -1),
        with_count(2, 1, 0),
    };
    for (const auto& b : bad) {
        auto r = DelegationChain::from_bytes(b);
        ASSERT_FALSE(r) << b.size();
        EXPECT_EQ(r.error(), TokenError::invalid_format);
    }
    EXPECT_FALSE(DelegationChain::from_links({}));
}

TEST(DelegationChain, GrantRefusalsInOrder) {
    const Identity root = from_seed(1);
    const EntityId dev = id_of(9);
    const zere::EntityKeypair public_only = zere::EntityKeypair::public_only(root.entity_id());
    const struct {
        const zere::EntityKeypair* signer;
        uint64_t ttl;
        std::optional<TokenError> error;
    } rows[] = {
        {&root.keypair(), 0, TokenError::zero_ttl},         {&root.keypair(), 31536001, TokenError::ttl_too_long},
        {&root.keypair(), 31536000, std::nullopt},          {&public_only, 0, TokenError::zero_ttl},
        {&public_only, 31536001, TokenError::ttl_too_long}, {&public_only, 60, TokenError::read_only},
    };
    for (const auto& row : rows) {
        auto r = DelegationChain::grant(*row.signer, 7, dev, row.ttl, 2);
        if (row.error) {
            ASSERT_FALSE(r) << row.ttl;
            EXPECT_EQ(r.error(), *row.error) << row.ttl;
        } else {
            ASSERT_TRUE(r) << row.ttl;
            const auto& link = r->links().front();
            EXPECT_EQ(link.scope, 0x0Au);
            EXPECT_EQ(link.channel_hash, gateway_channel_hash());
            EXPECT_EQ(link.issuer_generation, 7u);
            EXPECT_EQ(link.delegation_depth, 2u);
            EXPECT_EQ(link.not_after - link.not_before, 31536000u);
            RevocationRegistry empty;
            EXPECT_TRUE(r->verify(dev, root.entity_id(), empty, 0));
        }
    }
    EXPECT_EQ(zere::to_string(TokenError::ttl_too_long), "token TTL exceeds the maximum of 31536000 seconds");
    EXPECT_EQ(token_error_name(TokenError::revoked), "Revoked");
    EXPECT_EQ(token_error_name(TokenError::ttl_too_long), "TtlTooLong");
}

TEST(DelegationChain, GatewayAndSubAgentShapes) {
    const Identity root = from_seed(1), machine = from_seed(2), gateway = from_seed(3), agent = from_seed(4);
    auto chain = DelegationChain::derive_gateway(root, machine, gateway, 3600, std::nullopt);
    ASSERT_TRUE(chain);
    ASSERT_EQ(chain->len(), 2u);
    EXPECT_EQ(chain->links()[0].delegation_depth, 4u);
    EXPECT_EQ(chain->links()[1].delegation_depth, 3u);
    EXPECT_EQ(chain->links()[1].not_after, chain->links()[0].not_after);
    EXPECT_EQ(chain->links()[1].scope, 0x0Au);
    EXPECT_EQ(chain->subjects(), (std::vector<EntityId>{machine.entity_id(), gateway.entity_id()}));
    RevocationRegistry reg;
    EXPECT_TRUE(chain->verify(gateway.entity_id(), root.entity_id(), reg, 0));
    EXPECT_EQ(chain->verify(machine.entity_id(), root.entity_id(), reg, 0).error(), TokenError::not_authorized);

    auto zero = DelegationChain::derive_gateway(root, machine, gateway, 3600, uint8_t{0});
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error(), TokenError::delegation_exhausted);

    auto sub = chain->extend_to_subagent(gateway, agent.entity_id());
    ASSERT_TRUE(sub);
    EXPECT_EQ(chain->len(), 2u);  // unchanged
    ASSERT_EQ(sub->len(), 3u);
    EXPECT_EQ(sub->links()[2].scope, 0x02u);
    EXPECT_EQ(sub->links()[2].not_after, sub->links()[1].not_after);
    EXPECT_TRUE(sub->verify(agent.entity_id(), root.entity_id(), reg, 0));
    EXPECT_EQ(sub->extend_to_subagent(agent, id_of(5)).error(), TokenError::delegation_not_allowed);
    EXPECT_EQ(chain->extend_to_subagent(machine, id_of(5)).error(), TokenError::not_authorized);

    // Revoking the machine kills the gateway and the sub-agent; another machine's chain stands.
    const Identity other = from_seed(6);
    auto other_chain = DelegationChain::derive_gateway(root, other, gateway, 3600, std::nullopt);
    reg.revoke(machine.entity_id());
    EXPECT_EQ(sub->verify(agent.entity_id(), root.entity_id(), reg, 0).error(), TokenError::revoked);
    EXPECT_TRUE(other_chain->verify(gateway.entity_id(), root.entity_id(), reg, 0));

    // Eight links cannot grow to nine: refused before signing.
    std::vector<PermissionToken> links{chain->links()[0]};
    const Identity* signers[] = {&machine, &gateway};
    auto deep =
        zere::PermissionToken::issue(root.keypair(), 0, machine.entity_id(), 0x0A, gateway_channel_hash(), 60, 20);
    links = {*deep};
    for (int i = 1; i < 8; ++i) {
        const Identity& s = *signers[(i - 1) % 2];
        const Identity& next = *signers[i % 2];
        auto l = s.delegate_token(links.back(), next.entity_id(), 0x0A);
        ASSERT_TRUE(l) << i;
        links.push_back(*l);
    }
    auto eight = DelegationChain::from_links(links);
    ASSERT_TRUE(eight);
    const Identity& leaf_signer = eight->leaf() == machine.entity_id() ? machine : gateway;
    EXPECT_EQ(eight->extend_to_subagent(leaf_signer, agent.entity_id()).error(), TokenError::invalid_format);
}

TEST(DelegationChain, VerificationEdges) {
    const Identity root = from_seed(1), mid = from_seed(2), leaf = from_seed(3);
    const uint64_t t0 = 1'700'000'000;
    auto first =
        zere::PermissionToken::issue_at(t0, root.keypair(), 5, mid.entity_id(), 0x0A, gateway_channel_hash(), 1000, 3);
    auto second = zere::PermissionToken::delegate_at(t0 + 10, *first, mid.keypair(), 0, leaf.entity_id(), 0x0A);
    ASSERT_TRUE(first && second);
    auto chain = *DelegationChain::from_links({*first, *second});
    EXPECT_EQ(chain.expires_at(), t0 + 1000);
    RevocationRegistry reg;
    const EntityId p = leaf.entity_id(), r = root.entity_id();
    // The second link starts at t0 + 10: with a skew of 5 the first valid second is t0 + 5.
    EXPECT_TRUE(chain.verify_at(t0 + 5, p, r, reg, 5));
    EXPECT_EQ(chain.verify_at(t0 + 4, p, r, reg, 5).error(), TokenError::not_yet_valid);
    EXPECT_TRUE(chain.verify_at(t0 + 1004, p, r, reg, 5));
    EXPECT_EQ(chain.verify_at(t0 + 1005, p, r, reg, 5).error(), TokenError::expired);
    reg.revoke_below(root.entity_id(), 5);
    EXPECT_TRUE(chain.verify_at(t0 + 20, p, r, reg, 0));
    reg.revoke_below(root.entity_id(), 6);
    EXPECT_EQ(chain.verify_at(t0 + 20, p, r, reg, 0).error(), TokenError::revoked);
    reg.revoke_below(root.entity_id(), 2);  // never lowers
    EXPECT_EQ(reg.floor(root.entity_id()), 6u);
    EXPECT_EQ(chain.verify_at(t0 + 20, p, id_of(7), RevocationRegistry{}, 0).error(), TokenError::not_authorized);
    reg.merge({{root.entity_id(), 2}, {mid.entity_id(), 3}});
    EXPECT_EQ(reg.floor(root.entity_id()), 6u);
    EXPECT_EQ(reg.floor(mid.entity_id()), 3u);
}

TEST(DelegationChain, TextsAndFingerprints) {
    JoinOutcomeError rejected{JoinOutcomeError::Kind::Rejected, 2, "invite expired"};
    EXPECT_EQ(rejected.to_string(), "enrollment rejected (code 2): invite expired");
    JoinOutcomeError bad{JoinOutcomeError::Kind::MalformedDelegation, 0, "", TokenError::expired};
    EXPECT_EQ(bad.to_string(), "the admitted delegation is malformed: token expired");
    EXPECT_EQ(JoinOutcomeError{JoinOutcomeError::Kind::WrongAnchor}.to_string(),
              "the admitted delegation does not anchor at the invited mesh root / this device");

    // The fingerprint is BLAKE3 over the domain text and the key, as b3sum computes it.
    test::TempDir dir;
    for (const uint8_t b : {uint8_t{0}, uint8_t{1}, uint8_t{0xab}}) {
        const EntityId key = id_of(b);
        const fs::path in = dir.path / fmt::format("fp{}", b);
        write_file(in, "qel-mesh root-fingerprint v1" + std::string(key.begin(), key.end()));
        const std::string out = test::run_capture("b3sum --no-names " + in.string());
        ASSERT_GE(out.size(), 64u);
        EXPECT_EQ(hex_encode(root_fingerprint(key)), out.substr(0, 64));
        const std::string text = fingerprint_text(key);
        std::string upper = out.substr(0, 16);
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(text, fmt::format("{}-{}-{}-{}", upper.substr(0, 4), upper.substr(4, 4), upper.substr(8, 4),
                                    upper.substr(12, 4)));
    }
}

// ---- the revocation store file

TEST(RevocationStore, ReadingRules) {
    namespace store = revocation_store;
    test::TempDir dir;
    const fs::path path = dir.path / "delegation-revocations.json";
    auto missing = store::load(path);
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());
    for (const char* empty : {"{}", "[]", "  [[]]  ", R"({"other":1})", R"({"floors":[]})"}) {
        auto r = store::parse(empty);
        ASSERT_TRUE(r) << empty << ": " << r.error();
        EXPECT_TRUE(r->empty());
    }
    const std::string id(64, '1');
    auto upper = store::parse(R"({"floors":[{"issuer":"0xAB)" + std::string(62, 'c') + R"(","generation":2},)" +
                              R"(["0x)" + id + R"(",3],{"generation":5,"issuer":")" + id + R"(","x":[]}]})");
    ASSERT_TRUE(upper) << upper.error();
    EXPECT_EQ(upper->size(), 2u);
    EXPECT_EQ(upper->at(id_of(0x11)), 5u);

    const struct {
        std::string text;
        std::string detail;
    } rows[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"floors": []} x)", "trailing characters at line 1 column 16"},
        {R"({"floors": [], "floors": []})", "duplicate field `floors` at line 1 column 23"},
        {R"({"floors": [{"issuer": ")" + id + R"("}]})", "missing field `generation` at line 1 column 90"},
        {R"({"floors": [{"issuer": ")" + id + R"(", "generation": -1}]})",
         "invalid value: integer `-1`, expected u32 at line 1 column 107"},
        {R"({"floors": [{"issuer": ")" + id + R"(", "generation": 1.5}]})",
         "invalid type: floating point `1.5`, expected u32 at line 1 column 108"},
        {R"({"floors": [{"issuer": ")" + id + R"(", "generation": 4294967296}]})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 115"},
        {R"({"floors": [{"issuer": ")" + id + R"(", "generation": 1}, {"issuer": ")" + std::string(63, '2') +
             R"(", "generation": 2}]})",
         "issuer must be 64 hex chars, got 63"},
        {R"({"floors": [{"issuer": "0X)" + id + R"(", "generation": 1}]})", "issuer must be 64 hex chars, got 66"},
        {R"({"floors": [{"issuer": "0x)" + std::string(10, '1') + "g" + std::string(53, '1') +
             R"(", "generation": 1}]})",
         "issuer has non-hex char at 10"},
        {R"({"floors": [{"issuer": "0x", "generation": 0}]})", "issuer must be 64 hex chars, got 0"},
        {R"({"floors": null})", "invalid type: null, expected a sequence at line 1 column 15"},
        {R"("x")", "invalid type: string \"x\", expected struct RevocationFile at line 1 column 3"},
        {R"([[["a"]]])", "invalid length 1, expected struct StoredFloor with 2 elements at line 1 column 7"},
    };
    for (const auto& row : rows) {
        write_file(path, row.text);
        auto r = store::load(path);
        ASSERT_FALSE(r) << row.text;
        EXPECT_EQ(r.error().kind, RevocationStoreError::Kind::Corrupt) << row.text;
        EXPECT_EQ(r.error().to_string(),
                  fmt::format("revocation store at {} is corrupt: {}", path.string(), row.detail))
            << row.text;
        // A registry loading it changes nothing.
        RevocationRegistry reg;
        EXPECT_FALSE(reg.load_from_store(path));
        EXPECT_EQ(reg.floor(id_of(0x11)), 0u);
    }
    write_file(path, std::string("{\"floors\": [], \"x\": \"\xe9\"}"));
    auto latin = store::load(path);
    ASSERT_FALSE(latin);
    EXPECT_EQ(latin.error().kind, RevocationStoreError::Kind::Corrupt);
    EXPECT_EQ(latin.error().to_string(),
              fmt::format("revocation store at {} is corrupt: not valid UTF-8 at byte 21", path.string()));
    auto folder = store::load(dir.path);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, RevocationStoreError::Kind::Io);
}

TEST(RevocationStore, RevokeWritesThePythonFormSorted) {
    namespace store = revocation_store;
    test::TempDir dir;
    const fs::path path = dir.path / "sub" / "delegation-revocations.json";
    ASSERT_TRUE(store::revoke(path, id_of(0xcc)));
    ASSERT_TRUE(store::revoke(path, id_of(0x0a)));
    write_file(path, store::serialize({{id_of(0xcc), 1}, {id_of(0x0a), 1}, {id_of(0x55), 4}}));
    ASSERT_TRUE(store::revoke(path, id_of(0x55)));  // 4 stays 4, rewritten
    auto floors = store::load(path);
    ASSERT_TRUE(floors);
    EXPECT_EQ(floors->at(id_of(0x55)), 4u);
    EXPECT_EQ(floors->at(id_of(0xcc)), 1u);

    const fs::path script = dir.path / "dump.py";
    write_file(script,
               "import json, sys\n"
               "doc = {'floors': [{'issuer': b * 32, 'generation': g} for b, g in "
               "(('0a', 1), ('55', 4), ('cc', 1))]}\n"
               "sys.stdout.write(json.dumps(doc, indent=2, ensure_ascii=False))\n");
    int status = 0;
    const std::string python = test::run_capture(std::string(QEL_PYTHON) + " " + script.string(), &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(read_file(path), python);
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(path.parent_path())) {
        ++entries;
        EXPECT_EQ(e.path().extension() == ".tmp", false) << e.path();
    }
    EXPECT_EQ(entries, 2u);  // the store and its lock file
}

// Run as a child: revokes one issuer (given in hex), or the 40 issuers of bytes from, from + 1, ..., in
// the store named by the environment.
TEST(RevocationStoreHelper, RevokeFromEnvironment) {
    const char* path = std::getenv("QEL_SDK_TEST_REVOKE_STORE");
    if (path == nullptr) GTEST_SKIP() << "helper for the two-process tests";
    if (const char* one = std::getenv("QEL_SDK_TEST_REVOKE_ISSUER")) {
        auto issuer = revocation_store::parse_issuer_hex(one);
        ASSERT_TRUE(issuer);
        ASSERT_TRUE(revocation_store::revoke(path, *issuer));
        return;
    }
    const int from = std::atoi(std::getenv("QEL_SDK_TEST_REVOKE_FROM"));
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(revocation_store::revoke(path, id_of(static_cast<uint8_t>(from + i))));
    }
}

TEST(RevocationStore, TwoProcessesLoseNoRevocation) {
    test::TempDir dir;
    const fs::path path = dir.path / "delegation-revocations.json";
    setenv("QEL_SDK_TEST_REVOKE_STORE", path.c_str(), 1);
    std::vector<test::ChildProcess> children;
    for (const char* from : {"1", "100"}) {
        setenv("QEL_SDK_TEST_REVOKE_FROM", from, 1);
        children.emplace_back(
            "/proc/self/exe",
            std::vector<std::string>{"--gtest_brief=1", "--gtest_filter=RevocationStoreHelper.RevokeFromEnvironment"});
    }
    unsetenv("QEL_SDK_TEST_REVOKE_STORE");
    unsetenv("QEL_SDK_TEST_REVOKE_FROM");
    for (auto& c : children) {
        auto st = c.wait_for(std::chrono::seconds(60));
        ASSERT_TRUE(st.has_value());
        EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
    }
    auto floors = revocation_store::load(path);
    ASSERT_TRUE(floors);
    EXPECT_EQ(floors->size(), 80u);
}

}  // namespace chain_tests
}  // namespace qel::sdk::delegation
