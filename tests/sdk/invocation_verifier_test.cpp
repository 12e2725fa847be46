// The invocation verifier on a fixed clock: the order of its checks, the timestamp window, the replay
// cache (its ceiling and its expiry), and the revocation file read again before a check when it changed.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sdk/delegation/invocation_verifier.hpp"
#include "sdk/store_file.hpp"
#include "support/temp_dir.hpp"

namespace qel::sdk::delegation {

struct InvocationVerifierProbe {
    // Remembers `count` nonces of `leaf` from `first` on, as accepted calls at `now` would.
    static void fill(InvocationVerifier& v, const EntityId& leaf, uint64_t first, std::size_t count, uint64_t now) {
        for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(v.admit_nonce(leaf, first + i, now));
    }
};

namespace verifier_tests {

using zere::Identity;
constexpr uint64_t kNow = 1'800'000'000;

Identity from_seed(uint8_t b) {
    std::vector<uint8_t> seed(32, b);
    return *Identity::from_seed_bytes(seed);
}

std::vector<uint8_t> bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

struct VerifierTest : ::testing::Test {
    const Identity root = from_seed(1), machine = from_seed(2), gateway = from_seed(3), agent = from_seed(4);
    DelegationChain chain = [&] {
        auto gw = DelegationChain::derive_gateway(root, machine, gateway, uint64_t{365} * 24 * 3600, std::nullopt);
        return *gw->extend_to_subagent(gateway, agent.entity_id());
    }();
    const std::vector<uint8_t> cap = bytes("acme/search"), args = bytes(R"({"q":"x"})");

    InvocationVerifier make(uint64_t envelope_skew, std::optional<std::filesystem::path> store = std::nullopt) {
        InvocationVerifier::Config c;
        c.root = root.entity_id();
        c.chain_skew_seconds = 60;
        c.envelope_skew_seconds = envelope_skew;
        c.revocation_store_path = std::move(store);
        return InvocationVerifier(std::move(c));
    }
    std::array<uint8_t, 80> envelope(uint64_t ts, uint64_t nonce, const std::vector<uint8_t>& a) const {
        return DelegationSignatureEnvelope::sign(agent.keypair(), cap, a, ts, nonce).to_bytes();
    }
    Result<EntityId, InvocationError> call(InvocationVerifier& v, uint64_t now, std::span<const uint8_t> env,
                                           const std::vector<uint8_t>& a, std::span<const uint8_t> chain_bytes) {
        return v.verify_at(now, cap, a, chain_bytes, env);
    }
    Result<EntityId, InvocationError> call(InvocationVerifier& v, uint64_t now, std::span<const uint8_t> env) {
        const auto cb = chain.to_bytes();
        return call(v, now, env, args, cb);
    }
};

using K = InvocationError::Kind;

TEST_F(VerifierTest, SigningBytesAndEnvelopeLayout) {
    const auto sb = invoke_signing_bytes(bytes("ab"), bytes("xyz"), 0x0102030405060708ull, 9);
    std::vector<uint8_t> expect = bytes("qel-mcp-invoke-v1");
    const uint8_t tail[] = {2, 0, 0, 0, 'a', 'b', 3, 0, 0, 0, 'x', 'y', 'z', 8, 7,
                            6, 5, 4, 3, 2,   1,   9, 0, 0, 0, 0,   0,   0,   0};
    expect.insert(expect.end(), std::begin(tail), std::end(tail));
    EXPECT_EQ(sb, expect);
    const auto env = envelope(kNow, 7, args);
    auto back = DelegationSignatureEnvelope::from_bytes(env);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->timestamp, kNow);
    EXPECT_EQ(back->nonce, 7u);
    EXPECT_EQ(back->to_bytes(), env);
}

TEST_F(VerifierTest, ChecksInOrder) {
    auto v = make(30);
    const auto good = envelope(kNow, 1, args);
    auto ok = call(v, kNow, good);
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(*ok, agent.entity_id());

    std::vector<uint8_t> short_env(good.begin(), good.end() - 1), long_env(good.begin(), good.end());
    long_env.push_back(0);
    EXPECT_EQ(call(v, kNow, short_env).error().kind, K::MalformedEnvelope);
    EXPECT_EQ(call(v, kNow, long_env).error().kind, K::MalformedEnvelope);
    const std::vector<uint8_t> bad_chain = {1, 2, 3};
    // The chain is looked at before the envelope.
    EXPECT_EQ(call(v, kNow, short_env, args, bad_chain).error().kind, K::MalformedChain);

    // A changed argument byte after signing.
    auto changed = args;
    changed[2] ^= 1;
    const auto env2 = envelope(kNow, 2, args);
    const auto cb = chain.to_bytes();
    EXPECT_EQ(call(v, kNow, env2, changed, cb).error().kind, K::BadLeafSignature);
    // Signed by someone other than the leaf.
    const auto by_gateway = DelegationSignatureEnvelope::sign(gateway.keypair(), cap, args, kNow, 3).to_bytes();
    EXPECT_EQ(call(v, kNow, by_gateway).error().kind, K::BadLeafSignature);

    // Another root.
    InvocationVerifier::Config other;
    other.root = machine.entity_id();
    other.envelope_skew_seconds = 30;
    InvocationVerifier foreign(std::move(other));
    auto refused = call(foreign, kNow, envelope(kNow, 4, args));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "delegation chain does not verify: NotAuthorized");
    // The links passed once: a link with one signature byte changed is new bytes, checked in full.
    auto tampered = chain.to_bytes();
    tampered.back() ^= 1;
    auto forged = call(v, kNow, envelope(kNow, 5, args), args, tampered);
    ASSERT_FALSE(forged);
    EXPECT_EQ(forged.error().to_string(), "delegation chain does not verify: InvalidSignature");
    // Refused calls consumed no nonce: nonces 2, 3 and 4 still pass.
    EXPECT_TRUE(call(v, kNow, env2));
    EXPECT_EQ(v.replay_entries(), 2u);
}

TEST_F(VerifierTest, TimestampWindowIsInclusive) {
    auto v = make(30);
    uint64_t nonce = 100;
    const struct {
        int64_t offset;
        bool ok;
    } rows[] = {{-30, true}, {-31, false}, {30, true}, {31, false}, {0, true}};
    for (const auto& row : rows) {
        auto r = call(v, kNow, envelope(kNow + row.offset, ++nonce, args));
        EXPECT_EQ(r.has_value(), row.ok) << row.offset;
        if (!row.ok) {
            EXPECT_EQ(r.error().kind, K::StaleTimestamp) << row.offset;
        }
    }
    auto zero = make(0);
    EXPECT_TRUE(call(zero, kNow, envelope(kNow, 1, args)));
    EXPECT_EQ(call(zero, kNow, envelope(kNow - 1, 2, args)).error().kind, K::StaleTimestamp);
    EXPECT_EQ(call(zero, kNow, envelope(kNow + 1, 3, args)).error().kind, K::StaleTimestamp);
    // Near the ends of the clock the window stops at 0 and at the largest value.
    auto wide = make(UINT64_MAX);
    EXPECT_TRUE(call(wide, 5, envelope(0, 1, args), args, chain.to_bytes()).error().kind != K::StaleTimestamp);
}

TEST_F(VerifierTest, ReplayCacheCeilingAndExpiry) {
    auto v = make(10);
    const auto env = envelope(kNow, 1, args);
    ASSERT_TRUE(call(v, kNow, env));
    auto again = call(v, kNow, env);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "delegation nonce already seen (replay)");

    // Filled to the ceiling at kNow (expiry kNow + 21): a fresh nonce is refused.
    InvocationVerifierProbe::fill(v, agent.entity_id(), 1'000'000, kReplayCacheLimit - 1, kNow);
    EXPECT_EQ(v.replay_entries(), kReplayCacheLimit);
    EXPECT_EQ(call(v, kNow + 20, envelope(kNow + 20, 2, args)).error().kind, K::Replay);
    // At kNow + 21 every entry is due: they leave and the fresh nonce passes.
    auto later = call(v, kNow + 21, envelope(kNow + 20, 2, args));
    ASSERT_TRUE(later) << later.error().to_string();
    EXPECT_EQ(v.replay_entries(), 1u);
}

TEST_F(VerifierTest, RevocationFileReadBeforeEveryCheck) {
    test::TempDir dir;
    const auto store = dir.path / "delegation-revocations.json";
    auto v = make(30, store);
    ASSERT_TRUE(call(v, kNow, envelope(kNow, 1, args)));  // no file yet: nothing to merge

    ASSERT_TRUE(revocation_store::revoke(store, machine.entity_id()));
    auto revoked = call(v, kNow, envelope(kNow, 2, args));
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error().to_string(), "delegation chain does not verify: Revoked");

    // A corrupt file: one line on standard error, the floors already held stay.
    {
        std::ofstream out(store, std::ios::binary | std::ios::trunc);
        out << "{not json";
    }
    ::testing::internal::CaptureStderr();
    auto still = call(v, kNow, envelope(kNow, 3, args));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(still);
    EXPECT_EQ(still.error().token, TokenError::revoked);
    EXPECT_EQ(err, fmt::format("qel wrap: revocation store unreadable (revocation store at {} is corrupt: key must be "
                               "a string at line 1 column 2); keeping last-known floors\n",
                               store.string()));
    // Without a store path nothing is read and nothing is written.
    auto quiet = make(30);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(call(quiet, kNow, envelope(kNow, 4, args)));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The file is read again only when it changed: the same file, size and modification time are not
// parsed again (a file doctored in place with its time put back shows it), any save is.
TEST_F(VerifierTest, RevocationFileParsedOnlyWhenItChanged) {
    test::TempDir dir;
    const auto store = dir.path / "delegation-revocations.json";
    auto v = make(30, store);
    ASSERT_TRUE(revocation_store::revoke(store, from_seed(9).entity_id()));
    ASSERT_TRUE(call(v, kNow, envelope(kNow, 1, args)));
    struct stat before {};
    ASSERT_EQ(::stat(store.c_str(), &before), 0);
    std::string text;
    {
        std::ifstream in(store, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    {
        std::fstream out(store, std::ios::binary | std::ios::in | std::ios::out);
        out << std::string(text.size(), ' ');  // unreadable, same size, same inode
    }
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, store.c_str(), times, 0), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(call(v, kNow, envelope(kNow, 2, args)));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // not read again
    // A save replaces the file: read again at the next call.
    ASSERT_TRUE(store_file::write_text(store, revocation_store::serialize({{machine.entity_id(), 1}})));
    EXPECT_EQ(call(v, kNow, envelope(kNow, 3, args)).error().token, TokenError::revoked);
}

// Floors of 0 revoke nothing: a save leaves them out.
TEST(RevocationStore, SavesLeaveOutFloorsOfZero) {
    test::TempDir dir;
    const auto store = dir.path / "delegation-revocations.json";
    const std::string zero(64, 'a'), one(64, 'b');
    {
        std::ofstream(store) << R"({"floors":[{"issuer":")" << zero << R"(","generation":0},{"issuer":")" << one
                             << R"(","generation":2}]})";
    }
    EntityId c{};
    c.fill(0xcc);
    ASSERT_TRUE(revocation_store::revoke(store, c));
    auto floors = revocation_store::load(store);
    ASSERT_TRUE(floors);
    EXPECT_EQ(floors->size(), 2u);
    EXPECT_EQ(floors->at(*revocation_store::parse_issuer_hex(one)), 2u);
    EXPECT_EQ(floors->at(c), 1u);
}

}  // namespace verifier_tests
}  // namespace qel::sdk::delegation
