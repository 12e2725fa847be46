#pragma once
// A node authority directory in a fresh temporary folder: an organisation key, a node key, a signed
// owner certificate and the three files, each of which a test may then damage.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "support/temp_dir.hpp"
#include "zere/authority/node_authority.hpp"
#include "zere/identity/entity_keypair.hpp"

namespace qel::zere::authority::test {

namespace fs = std::filesystem;

inline constexpr uint64_t kNow = 1'767'225'600;  // the ManualClock's default wall time, in seconds

class TempDir {
public:
    const fs::path& path() const { return dir_.path; }

private:
    qel::test::TempDir dir_{"qel-auth"};
};

inline OwnerCert sign_cert(const EntityKeypair& org, const Id32& member, uint64_t not_before, uint64_t not_after,
                           uint32_t generation) {
    OwnerCert c;
    c.org = org.entity_id();
    c.member = member;
    c.not_before = not_before;
    c.not_after = not_after;
    c.generation = generation;
    c.extra = 0x1122334455667788ULL;
    c.signature = org.sign(c.signed_bytes());
    return c;
}

inline void write_file(const fs::path& p, std::string_view content, mode_t mode = 0600) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) std::abort();
    if (::write(fd, content.data(), content.size()) != ssize_t(content.size())) std::abort();
    ::fchmod(fd, mode);
    ::close(fd);
}

inline mode_t mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

struct AuthorityDir {
    TempDir tmp;
    fs::path dir;
    EntityKeypair org = EntityKeypair::generate();
    EntityKeypair node = EntityKeypair::generate();
    uint32_t generation = 3;
    Id32 audience_id{};
    std::array<uint8_t, 32> secret{};

    AuthorityDir() : dir(tmp.path() / "authority") {
        fs::create_directory(dir);
        ::chmod(dir.c_str(), 0700);
        for (size_t i = 0; i < 32; ++i) {
            audience_id[i] = uint8_t(0xA0 + i);
            secret[i] = uint8_t(0x50 + i);
        }
        write_membership();
        write_key();
        write_state("{\"version\":1,\"floors\":[]}");
    }

    OwnerCert cert() const { return sign_cert(org, node.entity_id(), kNow - 3600, kNow + 86400, generation); }

    std::string membership_json(uint32_t version = 1, const std::string& extra = "") const {
        return "{\"version\":" + std::to_string(version) + ",\"owner_org\":\"" + hex_encode(org.entity_id()) +
               "\",\"owner_cert\":\"" + hex_encode(cert().to_bytes()) + "\"" + extra + "}";
    }
    void write_membership(uint32_t version = 1, const std::string& extra = "") {
        write_file(dir / kMembershipFile, membership_json(version, extra));
    }
    std::string key_bytes(size_t len = kAudienceKeyLen, uint8_t version = 2) const {
        std::string k(1, char(version));
        k.append(reinterpret_cast<const char*>(org.entity_id().data()), 32);
        k.append(reinterpret_cast<const char*>(audience_id.data()), 32);
        k.append(reinterpret_cast<const char*>(secret.data()), 32);
        k.resize(len, '\0');
        return k;
    }
    void write_key(size_t len = kAudienceKeyLen, mode_t mode = 0600) {
        write_file(dir / kAudienceKeyFile, key_bytes(len), mode);
    }
    void write_state(std::string_view json) { write_file(dir / kRevocationStateFile, json); }
    // The directory of `member`, a node of `org_key`'s organisation in the audience `audience` (its
    // key `audience_secret`), verifying certificates with `skew_secs` of clock skew; no floors.
    void write_member(const EntityKeypair& org_key, const EntityKeypair& member, const Id32& audience,
                      const std::array<uint8_t, 32>& audience_secret, uint64_t skew_secs) {
        org = org_key;
        node = member;
        audience_id = audience;
        secret = audience_secret;
        write_membership(1, ",\"verification_skew_secs\":" + std::to_string(skew_secs));
        write_key();
        write_state("{\"version\":1,\"floors\":[]}");
    }
    std::string floor_json(uint32_t floor) const {
        return "{\"org\":\"" + hex_encode(org.entity_id()) + "\",\"member\":\"" + hex_encode(node.entity_id()) +
               "\",\"floor\":" + std::to_string(floor) + "}";
    }

    fs::path membership_path() const { return dir / kMembershipFile; }
    fs::path key_path() const { return dir / kAudienceKeyFile; }
    fs::path state_path() const { return dir / kRevocationStateFile; }
};

}  // namespace qel::zere::authority::test
