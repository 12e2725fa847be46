#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"
#include "zere/identity/enrollment_file.hpp"
#include "zere/identity/identity.hpp"
#include "zere/support/seeds.hpp"

namespace qel::zere {
namespace {

using node::test::seeded_keypair;

TEST(Identity, FromSeedBytesNeedsExactly32Bytes) {
    EXPECT_TRUE(Identity::from_seed_bytes(std::vector<uint8_t>(32, 4)));
    EXPECT_EQ(Identity::from_seed_bytes(std::vector<uint8_t>(31, 4)).error(), TokenError::invalid_format);
    EXPECT_EQ(Identity::from_seed_bytes(std::vector<uint8_t>(33, 4)).error(), TokenError::invalid_format);
}

TEST(Identity, GenerationsOnlyMoveForward) {
    const Identity base(seeded_keypair(1));
    const Identity at5 = *base.move_to_generation(5, Identity::CacheSharing::share);
    EXPECT_EQ(at5.generation(), 5u);
    EXPECT_TRUE(at5.move_to_generation(5, Identity::CacheSharing::share));
    auto back = at5.move_to_generation(4, Identity::CacheSharing::share);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().code(), 2);
    EXPECT_EQ(back.error().kind_name(), "generation_went_backwards");
    EXPECT_EQ(back.error().to_string(), "issuer generation may only move forward: at 5, asked for 4");
    EXPECT_EQ((IdentityError{IdentityErrorKind::generation_exhausted}).to_string(),
              "issuer generation is exhausted at u32::MAX; rotate the identity key instead");

    // Tokens issued after a move carry the new generation in bytes 76-79.
    const EntityId subject = seeded_keypair(2).entity_id();
    auto tok = at5.issue_token(subject, 1, 9, 60, 0);
    ASSERT_TRUE(tok);
    const auto b = tok->to_bytes();
    EXPECT_EQ(b[76], 5);
    EXPECT_EQ(b[77] | b[78] | b[79], 0);

    // Sharing the cache (the Python entry point) versus a fresh one (the C export).
    const Identity shared = *base.move_to_generation(7, Identity::CacheSharing::share);
    const Identity fresh = *base.move_to_generation(7, Identity::CacheSharing::fresh);
    base.install_token(*tok);
    EXPECT_TRUE(shared.lookup_token(subject, 9));
    EXPECT_FALSE(fresh.lookup_token(subject, 9));
    EXPECT_EQ(fresh.shared_keypair(), base.shared_keypair());

    // The internal form rebuilds the key with an empty cache and refuses nothing.
    const Identity internal = at5.at_generation(2);
    EXPECT_EQ(internal.entity_id(), base.entity_id());
    EXPECT_EQ(internal.generation(), 2u);
    EXPECT_EQ(internal.token_cache_len(), 0u);
}

TEST(Identity, IssuerStateRoundTripAndRefusals) {
    const Identity id = *Identity(seeded_keypair(3)).move_to_generation(0x01020304, Identity::CacheSharing::share);
    id.install_token(*id.issue_token(id.entity_id(), 1, 1, 60, 0));
    auto state = id.to_state_bytes();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->bytes[0], 1);
    EXPECT_EQ(state->bytes[33], 0x04);
    EXPECT_EQ(state->bytes[36], 0x01);
    auto back = Identity::from_state_bytes(state->bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->entity_id(), id.entity_id());
    EXPECT_EQ(back->generation(), 0x01020304u);
    EXPECT_EQ(back->token_cache_len(), 0u);

    std::vector<uint8_t> bytes(state->bytes.begin(), state->bytes.end());
    for (size_t len : {36, 38}) {
        auto wrong = bytes;
        wrong.resize(len);
        auto e = Identity::from_state_bytes(wrong).error();
        EXPECT_EQ(e.code(), 0);
        EXPECT_EQ(e.to_string(), "identity state must be 37 bytes, got " + std::to_string(len));
    }
    for (uint8_t version : {0, 2}) {
        auto wrong = bytes;
        wrong[0] = version;
        auto e = Identity::from_state_bytes(wrong).error();
        EXPECT_EQ(e.code(), 1);
        EXPECT_EQ(e.to_string(), "identity state version " + std::to_string(version) +
                                     " is newer than this library understands (expected 1)");
    }
    EXPECT_FALSE(Identity(EntityKeypair::public_only(id.entity_id())).to_state_bytes());
}

class OwnerOnlyFile : public ::testing::Test {
protected:
    static unsigned mode_of(const std::filesystem::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    qel::test::TempDir temp_{"qel-enroll"};
    std::filesystem::path dir_ = temp_.path;
};

TEST_F(OwnerOnlyFile, WrittenFilesAreOwnerOnlyAndLinksAreNotFollowed) {
    const auto path = dir_ / "enroll ment.bin";  // a path with a space is one argument
    const std::vector<uint8_t> secret = {1, 2, 3, 4};
    const mode_t old = ::umask(0);  // even a permissive umask must not widen the file
    auto r = write_owner_only_file(path.string(), secret);
    ::umask(old);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(mode_of(path), 0600u);
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, secret);

    // A symbolic link at the destination is replaced, and its target is left alone.
    const auto victim = dir_ / "victim";
    std::ofstream(victim) << "keep";
    const auto link = dir_ / "link";
    std::filesystem::create_symlink(victim, link);
    ASSERT_TRUE(write_owner_only_file(link.string(), secret));
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    std::ifstream v(victim);
    std::string kept;
    v >> kept;
    EXPECT_EQ(kept, "keep");
    // Nothing but the three files is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 3);
}

TEST_F(OwnerOnlyFile, RestrictSetsOwnerOnlyAndRefusesLinks) {
    const auto path = dir_ / "existing";
    std::ofstream(path) << "seed";
    std::filesystem::permissions(path, std::filesystem::perms::all);
    ASSERT_TRUE(restrict_enrollment_file_acl(path.string()));
    EXPECT_EQ(mode_of(path), 0600u);

    const auto link = dir_ / "link";
    std::filesystem::create_symlink(path, link);
    EXPECT_FALSE(restrict_enrollment_file_acl(link.string()));
    EXPECT_FALSE(restrict_enrollment_file_acl((dir_ / "missing").string()));
    EXPECT_FALSE(restrict_enrollment_file_acl(dir_.string()));
}

}  // namespace
}  // namespace qel::zere
