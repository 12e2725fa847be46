// The audience secret file: exact length, trailing bytes, decoding, links, directories and the owner
// and mode rules, each with the error text a caller shows.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "org_fixture.hpp"
#include "support/temp_dir.hpp"
#include "zere/org/audience_file.hpp"

namespace qel::zere::org::test {
namespace {

std::vector<uint8_t> good_file() {
    std::vector<uint8_t> b(97, 0);
    b[0] = 1;
    std::fill(b.begin() + 1, b.begin() + 33, 0x33);
    std::fill(b.begin() + 33, b.begin() + 65, 0x22);
    std::fill(b.begin() + 65, b.end(), 0x11);
    return b;
}

std::string put(const std::filesystem::path& dir, const std::string& name, const std::vector<uint8_t>& bytes,
                mode_t mode = 0600) {
    const auto p = (dir / name).string();
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ::fchmod(fd, mode);
    ::close(fd);
    return p;
}

TEST(AudienceSecretFile, ReadsOneExactRecord) {
    qel::test::TempDir dir;
    const auto path = put(dir.path, "a.key", good_file());
    auto s = read_audience_secret(path);
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    EXPECT_EQ(s->grant_id, filled(0x33));
    EXPECT_EQ(s->audience_id, filled(0x22));
    EXPECT_EQ(s->secret, filled(0x11));
}

TEST(AudienceSecretFile, RefusalsAndTheirTexts) {
    qel::test::TempDir dir;
    auto with = [](auto mutate) {
        auto b = good_file();
        mutate(b);
        return b;
    };
    struct Row {
        std::string path;
        std::string text;
    };
    const std::string d = dir.path.string();
    const std::vector<Row> rows = {
        {put(dir.path, "short", with([](auto& b) { b.pop_back(); })),
         "authority I/O at " + d + "/short: audience secret is shorter than 97 bytes: failed to fill whole buffer"},
        {put(dir.path, "long", with([](auto& b) { b.push_back(0); })),
         "authority file corrupt: " + d + "/long (audience secret has trailing bytes after 97)"},
        {put(dir.path, "v2", with([](auto& b) { b[0] = 2; })),
         "authority file corrupt: " + d + "/v2 (audience secret failed to decode)"},
        {put(dir.path, "zero-id", with([](auto& b) { std::fill(b.begin() + 1, b.begin() + 33, 0); })),
         "authority file corrupt: " + d + "/zero-id (audience secret failed to decode)"},
        {put(dir.path, "group", good_file(), 0640),
         "owner audience key " + d + "/group has a permissive ACL (mode 0o640 grants access to group gid " +
             std::to_string(::getegid()) + ")"},
        {put(dir.path, "other", good_file(), 0604),
         "owner audience key " + d + "/other has a permissive ACL (mode 0o604 grants access to every other user)"},
        {d + "/missing",
         "authority I/O at " + d + "/missing: open audience secret: No such file or directory (os error 2)"},
        {d, "authority I/O at " + d +
                ": open audience secret: refusing non-regular file: authority files must be regular files"},
    };
    for (const auto& row : rows) {
        auto s = read_audience_secret(row.path);
        ASSERT_FALSE(s.has_value()) << row.path;
        // The permissive texts go on with the refusal's reason; the start is what a caller matches.
        EXPECT_EQ(s.error().to_string().substr(0, row.text.size()), row.text) << row.path;
    }
}

TEST(AudienceSecretFile, LinkAndForeignOwnerAreRefused) {
    qel::test::TempDir dir;
    const auto target = put(dir.path, "real", good_file());
    const auto link = (dir.path / "link").string();
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    auto s = read_audience_secret(link);
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().to_string().find("open audience secret: refusing symlink"), std::string::npos);

    if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    const auto foreign = put(dir.path, "foreign", good_file());
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    s = read_audience_secret(foreign);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind, authority::NodeAuthorityError::Kind::PermissiveKeyAcl);
    EXPECT_NE(s.error().to_string().find("owned by uid 65534"), std::string::npos);
}

}  // namespace
}  // namespace qel::zere::org::test
