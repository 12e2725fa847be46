#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "authority_fixture.hpp"
#include "runtime/node_clock.hpp"

namespace qel::zere::authority::test {
namespace {

std::string untrusted(const fs::path& dir, const std::string& detail) {
    return "authority directory " + dir.string() + " is not a trusted local boundary: " + detail +
           "; it must be a directory owned by the current user and not group/other-writable (owner-only 0700) — "
           "refusing to provision or open authority state inside it";
}
std::string io(const fs::path& p, const std::string& detail) {
    return "authority I/O at " + p.string() + ": " + detail;
}
std::string missing(const fs::path& p) {
    return "authority file missing: " + p.string() +
           "; provision it as the README shows (\"Organisations\": examples/org_provision.py writes the directory)";
}

Result<std::shared_ptr<NodeAuthority>, NodeAuthorityError> load(const AuthorityDir& a, const fs::path& dir) {
    rt::ManualClock clock;
    return NodeAuthority::load(dir, a.node.entity_id(), clock);
}
Result<std::shared_ptr<NodeAuthority>, NodeAuthorityError> load(const AuthorityDir& a) { return load(a, a.dir); }

TEST(NodeAuthorityLoad, LoadsAValidDirectory) {
    AuthorityDir a;
    auto r = load(a);
    ASSERT_TRUE(r) << r.error().to_string();
    const NodeAuthority& auth = **r;
    EXPECT_EQ(auth.owner_org(), a.org.entity_id());
    EXPECT_EQ(auth.membership().version, 1u);
    EXPECT_EQ(auth.membership().verification_skew_secs, 0u);  // absent: 0
    EXPECT_EQ(auth.membership().owner_cert, a.cert());
    EXPECT_EQ(auth.owner_audience().audience_id, a.audience_id);
    EXPECT_EQ(auth.owner_audience().audience_secret, a.secret);
    EXPECT_EQ(auth.directory(), a.dir);
    EXPECT_TRUE(auth.floors()->empty());
    // The state file's lock sidecar is left behind, empty, owner-only; no lock is held afterwards.
    EXPECT_EQ(fs::file_size(a.dir / "revocation-state.json.lock"), 0u);
    EXPECT_EQ(mode_of(a.dir / "revocation-state.json.lock") & 077, 0u);
}

// One row per refusal: how the directory is damaged and the exact text of the error.
struct Row {
    const char* name;
    std::function<void(AuthorityDir&)> damage;
    NodeAuthorityError::Kind kind;
    std::function<std::string(const AuthorityDir&)> text;
};

TEST(NodeAuthorityLoad, RefusalTable) {
    const std::vector<Row> rows =
        {
            {"directory link",
             [](AuthorityDir& a) {
        fs::rename(a.dir, a.tmp.path() / "real");
        fs::create_directory_symlink(a.tmp.path() / "real", a.dir);
             },
             NodeAuthorityError::Kind::UntrustedDirectory,
             [](const AuthorityDir& a) { return untrusted(a.dir, "path exists but is not a directory"); }},
            {"path is a file",
             [](AuthorityDir& a) {
        fs::remove_all(a.dir);
        write_file(a.dir, "x");
             },
             NodeAuthorityError::Kind::UntrustedDirectory,
             [](const AuthorityDir& a) { return untrusted(a.dir, "path exists but is not a directory"); }},
                           {"directory 0770", [](AuthorityDir& a) { ::chmod(a.dir.c_str(), 0770); },
                            NodeAuthorityError::Kind::UntrustedDirectory,
                            [](const AuthorityDir& a) {
        return untrusted(a.dir,
                         "authority directory grants write access to group/other (mode 0o770) — only the "
                         "owner is trusted");
                            }},
        {"group-writable ancestor without sticky bit", [](AuthorityDir& a) { ::chmod(a.tmp.path().c_str(), 0777); },
         NodeAuthorityError::Kind::UntrustedDirectory,
         [](const AuthorityDir& a) {
        return untrusted(a.dir, "ancestor " + a.tmp.path().string() +
                                    " is group/other-writable without the sticky bit (mode 0o777) — anyone with "
                                    "that access can remove or replace the authority directory's entry through it");
         }},
        {"key 0644", [](AuthorityDir& a) { ::chmod(a.key_path().c_str(), 0644); },
         NodeAuthorityError::Kind::PermissiveKeyMode,
         [](const AuthorityDir& a) {
        return "owner audience key " + a.key_path().string() +
               " has permissive mode 0o644 (group/other readable); tighten to 0600 — refusing to treat a "
               "possibly-disclosed audience key as installed";
         }},
        {"key link",
         [](AuthorityDir& a) {
        fs::rename(a.key_path(), a.tmp.path() / "key");
        fs::create_symlink(a.tmp.path() / "key", a.key_path());
         },
         NodeAuthorityError::Kind::Io,
         [](const AuthorityDir& a) {
        return io(a.key_path(), "refusing symlink: authority files must be regular files");
        }},
        {"key FIFO",
         [](AuthorityDir& a) {
        fs::remove(a.key_path());
        ASSERT_EQ(::mkfifo(a.key_path().c_str(), 0600), 0);
         },
         NodeAuthorityError::Kind::Io,
         [](const AuthorityDir& a) {
        return io(a.key_path(), "refusing non-regular file: authority files must be regular files");
        }},
        {"membership FIFO",
         [](AuthorityDir& a) {
        fs::remove(a.membership_path());
        ASSERT_EQ(::mkfifo(a.membership_path().c_str(), 0600), 0);
         },
         NodeAuthorityError::Kind::Io,
         [](const AuthorityDir& a) {
        return io(a.membership_path(), "refusing non-regular file: authority files must be regular files");
        }},
        {"96-byte key", [](AuthorityDir& a) { a.write_key(96); }, NodeAuthorityError::Kind::Corrupt,
         [](const AuthorityDir&) {
        return std::string("authority file corrupt: owner-audience.key (expected exactly 97 bytes, found 96)");
         }},
        {"key version 1", [](AuthorityDir& a) { write_file(a.key_path(), a.key_bytes(97, 1)); },
         NodeAuthorityError::Kind::UnsupportedVersion,
         [](const AuthorityDir&) {
        return std::string("authority file owner-audience.key has unsupported version 1");
         }},
        {"key missing", [](AuthorityDir& a) { fs::remove(a.key_path()); }, NodeAuthorityError::Kind::Missing,
         [](const AuthorityDir& a) { return missing(a.key_path()); }},
        {"fifth JSON field",
         [](AuthorityDir& a) { a.write_membership(1, ",\"verification_skew_secs\":5,\"extra\":1"); },
         NodeAuthorityError::Kind::Corrupt,
         [](const AuthorityDir& a) {
        const size_t col = a.membership_json(1, ",\"verification_skew_secs\":5,\"extra\"").size();
        return "authority file corrupt: " + a.membership_path().string() +
               " (unknown field `extra`, expected one of `version`, `owner_org`, `owner_cert`, "
               "`verification_skew_secs` at line 1 column " +
               std::to_string(col - 1) + ")";
         }},
        {"membership version 2 is reported last",
         [](AuthorityDir& a) {
        a.write_membership(2);
        a.generation = 1;  // the certificate would also be below the floor: version is tested first
        a.write_state("{\"version\":1,\"floors\":[" + a.floor_json(9) + "]}");
         },
         NodeAuthorityError::Kind::UnsupportedVersion,
         [](const AuthorityDir&) {
        return std::string("authority file owner-membership.json has unsupported version 2");
        }},
        {"version 2 and no state file: the state is read first",
         [](AuthorityDir& a) {
        a.write_membership(2);
        fs::remove(a.state_path());
         },
         NodeAuthorityError::Kind::RevocationState,
         [](const AuthorityDir& a) {
        return "revocation state file missing at " + a.state_path().string() +
               "; refusing to start with implicitly empty floors — provision it as the README shows "
               "(\"Organisations\": examples/org_provision.py writes the directory)";
        }},
        {"state file missing", [](AuthorityDir& a) { fs::remove(a.state_path()); },
         NodeAuthorityError::Kind::RevocationState,
         [](const AuthorityDir& a) {
        return "revocation state file missing at " + a.state_path().string() +
               "; refusing to start with implicitly empty floors — provision it as the README shows "
               "(\"Organisations\": examples/org_provision.py writes the directory)";
         }},
        {"duplicate floors",
         [](AuthorityDir& a) {
        a.write_state("{\"version\":1,\"floors\":[" + a.floor_json(5) + "," + a.floor_json(7) + "]}");
         },
         NodeAuthorityError::Kind::RevocationState,
         [](const AuthorityDir& a) {
        return "revocation state file at " + a.state_path().string() +
               " is corrupt (duplicate (org, member) floor entry); refusing to start against silently weaker floors";
        }},
        {"sidecar with a second hard link",
         [](AuthorityDir& a) {
        write_file(a.dir / "revocation-state.json.lock", "");
        fs::create_hard_link(a.dir / "revocation-state.json.lock", a.tmp.path() / "alias");
         },
         NodeAuthorityError::Kind::RevocationState,
         [](const AuthorityDir& a) {
        return "revocation state I/O at " + a.state_path().string() +
               ": state lock: refusing .lock sidecar with 2 hard links (expected 1) — a hard-linked sidecar would "
               "alias two backing paths";
        }},
        {"sidecar link",
         [](AuthorityDir& a) {
        write_file(a.tmp.path() / "elsewhere", "");
        fs::create_symlink(a.tmp.path() / "elsewhere", a.dir / "revocation-state.json.lock");
         },
         NodeAuthorityError::Kind::RevocationState,
         [](const AuthorityDir& a) {
        return "revocation state I/O at " + a.state_path().string() +
               ": state lock: refusing symlink: lock files must be regular files";
        }},
        {"generation below the floor",
         [](AuthorityDir& a) {
        a.generation = 4;
        a.write_membership();
        a.write_state("{\"version\":1,\"floors\":[" + a.floor_json(5) + "]}");
         },
         NodeAuthorityError::Kind::GenerationBelowFloor,
         [](const AuthorityDir&) {
        return std::string("owner certificate generation 4 is below the persisted revocation floor 5");
        }},
        {"certificate for another node",
         [](AuthorityDir& a) {
        const EntityKeypair other = EntityKeypair::generate();
        OwnerCert c = sign_cert(a.org, other.entity_id(), kNow - 10, kNow + 10, 1);
        write_file(a.membership_path(),
                   "[1,\"" + hex_encode(a.org.entity_id()) + "\",\"" + hex_encode(c.to_bytes()) + "\"]");
         },
         NodeAuthorityError::Kind::NodeMismatch, nullptr},
        };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AuthorityDir a;
        row.damage(a);
        const mode_t dir_mode = mode_of(a.dir);
        auto r = load(a);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, row.kind) << r.error().to_string();
        if (row.text) {
            EXPECT_EQ(r.error().to_string(), row.text(a));
        }
        if (row.kind == NodeAuthorityError::Kind::UntrustedDirectory) {
            EXPECT_EQ(mode_of(a.dir), dir_mode);  // a refused directory is left as it was
        }
    }
}

TEST(NodeAuthorityLoad, MissingDirectoryIsCreatedOwnerOnlyThenMissingMembership) {
    AuthorityDir a;
    const fs::path dir = a.tmp.path() / "new" / "deeper" / "authority";
    const mode_t old = ::umask(0);  // whatever the umask, each level ends up exactly 0700
    auto r = load(a, dir);
    ::umask(old);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), missing(dir / "owner-membership.json"));
    for (const fs::path& p : {a.tmp.path() / "new", a.tmp.path() / "new" / "deeper", dir}) {
        EXPECT_TRUE(fs::is_directory(p)) << p;
        EXPECT_EQ(mode_of(p), 0700u) << p;
    }
}

TEST(NodeAuthorityLoad, DirectoryReadableByOthersIsTightenedTo0700) {
    AuthorityDir a;
    ::chmod(a.dir.c_str(), 0755);
    auto r = load(a);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(mode_of(a.dir), 0700u);
}

TEST(NodeAuthorityLoad, ForeignOwnersAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner to uid 65534 needs root";
    {
        AuthorityDir a;
        ASSERT_EQ(::chown(a.dir.c_str(), 65534, 65534), 0);
        auto r = load(a);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(),
                  untrusted(a.dir,
                            "authority directory is owned by untrusted uid 65534 — the owner can change the "
                            "directory's mode at any time, so a restrictive mode is not sufficient. Only the "
                            "current user (uid 0) and root are trusted owners"));
        EXPECT_EQ(mode_of(a.dir), 0700u);
    }
    {
        AuthorityDir a;
        ASSERT_EQ(::chown(a.tmp.path().c_str(), 65534, 65534), 0);
        auto r = load(a);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, NodeAuthorityError::Kind::UntrustedDirectory);
        EXPECT_NE(r.error().detail.find("ancestor " + a.tmp.path().string() + " is owned by untrusted uid 65534"),
                  std::string::npos)
            << r.error().to_string();
    }
    {
        AuthorityDir a;
        ASSERT_EQ(::chown(a.key_path().c_str(), 65534, 65534), 0);
        auto r = load(a);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(),
                  "owner audience key " + a.key_path().string() +
                      " has a permissive ACL (owned by untrusted uid 65534 — the owner can change the file's mode and "
                      "grant itself or others read access at any time); refusing to treat a possibly-disclosed "
                      "audience key as installed");
    }
}

TEST(NodeAuthorityLoad, GenerationEqualToTheFloorLoads) {
    AuthorityDir a;
    a.generation = 5;
    a.write_membership();
    a.write_state("{\"version\":1,\"floors\":[" + a.floor_json(5) + "]}");
    auto r = load(a);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ((*r)->floors()->at({a.org.entity_id(), a.node.entity_id()}), 5u);
}

TEST(NodeAuthorityLoad, RelativePathIsShownAbsolute) {
    AuthorityDir a;
    fs::remove(a.membership_path());
    const fs::path cwd = fs::current_path();
    const fs::path rel = fs::relative(a.dir, cwd) / "." / "";  // a `.` and a trailing separator are dropped
    ASSERT_TRUE(rel.is_relative());
    auto r = load(a, rel);
    ASSERT_FALSE(r);
    fs::path expected = cwd;
    for (const auto& part : fs::relative(a.dir, cwd)) expected /= part;  // `..` kept, no link resolved
    EXPECT_EQ(r.error().to_string(), missing(expected / "owner-membership.json"));
}

TEST(NodeAuthorityLoad, TwoLoadsOfOneDirectoryShareTheRevocationCore) {
    AuthorityDir a;
    auto first = load(a);
    auto second = load(a);
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)->revocation_state(), (*second)->revocation_state());
}

TEST(NodeAuthorityLoad, TheSecretIsWipedWithItsHolder) {
    OwnerAudience audience;
    audience.audience_secret.fill(0x77);
    audience.zeroize();
    EXPECT_EQ(audience.audience_secret, (std::array<uint8_t, 32>{}));
}

}  // namespace
}  // namespace qel::zere::authority::test
