#pragma once
// The node authority directory: a node adopted by an organisation keeps its organisation identity in
// one local directory holding
//   owner-membership.json      NodeAuthorityConfig (JSON): version, owner_org, owner_cert, verification_skew_secs
//   owner-audience.key         OwnerAudience, 97 raw bytes: version 2, org id, audience id, audience secret
//   revocation-state.json      the persisted revocation floors (revocation_state.hpp) and its ".lock" sidecar
// NodeAuthority::load makes the path absolute, provisions a missing directory owner-only, refuses a
// directory that is not a trusted local boundary, reads and checks the three files and verifies the
// owner membership against this node.
//
// Node construction calls NodeAuthority::load(config.node_authority_dir, identity entity id, clock)
// and reports a failure as "node authority startup refusal: {error}".

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "runtime/node_clock.hpp"
#include "zere/authority/errors.hpp"
#include "zere/authority/org_cert.hpp"
#include "zere/authority/revocation_state.hpp"

namespace qel::zere::authority {

inline constexpr std::string_view kMembershipFile = "owner-membership.json";
inline constexpr std::string_view kAudienceKeyFile = "owner-audience.key";
inline constexpr std::string_view kRevocationStateFile = "revocation-state.json";
inline constexpr size_t kAudienceKeyLen = 97;
inline constexpr uint8_t kAudienceKeyVersion = 2;

// The content of owner-membership.json.
struct NodeAuthorityConfig {
    uint32_t version = 0;
    Id32 owner_org{};
    OwnerCert owner_cert;
    uint64_t verification_skew_secs = 0;

    // Reads the JSON form (an object, or an array in field order). Errors carry the reader's text
    // with " at line L column C" where it has a position.
    static Result<NodeAuthorityConfig, TextError> from_json(std::string_view text);
};

// The owner audience less its version byte. The secret is wiped when the value goes.
struct OwnerAudience {
    Id32 org_id{};
    Id32 audience_id{};
    std::array<uint8_t, 32> audience_secret{};

    OwnerAudience() = default;
    OwnerAudience(const OwnerAudience&) = default;
    OwnerAudience& operator=(const OwnerAudience&) = default;
    ~OwnerAudience() { zeroize(); }
    void zeroize() noexcept;
};

// The identity record of an authority directory (device and inode of the directory).
struct DirectoryIdentity {
    uint64_t dev = 0;
    uint64_t ino = 0;
    friend auto operator<=>(const DirectoryIdentity&, const DirectoryIdentity&) = default;
};

// The loaded (and, once installed, shared read-only) node authority.
class NodeAuthority {
public:
    // Blocking: file-system calls, possibly directory creation and a blocking lock on the state sidecar.
    // `now` comes from `clock`'s wall time (whole seconds).
    static Result<std::shared_ptr<NodeAuthority>, NodeAuthorityError> load(
        const std::filesystem::path& dir, const Id32& entity_id, const rt::NodeClock& clock = *rt::system_node_clock());

    const std::shared_ptr<RevocationStateCore>& revocation_state() const noexcept { return revocation_; }
    const NodeAuthorityConfig& membership() const noexcept { return membership_; }
    const OwnerAudience& owner_audience() const noexcept { return audience_; }
    const Id32& owner_org() const noexcept { return membership_.owner_org; }
    const std::filesystem::path& directory() const noexcept { return directory_; }
    const DirectoryIdentity& directory_identity() const noexcept { return directory_identity_; }

    // What the organisation view reads. The closed flag, the version and the floors are read under
    // `rw`; a caller that needs both locks takes `lock` first.
    std::mutex lock;
    mutable std::shared_mutex rw;
    uint64_t version() const;
    bool closed() const;
    std::shared_ptr<const FloorSnapshot> floors() const;  // the live revocation floors
    // The same two fields for a caller that already holds `rw`.
    uint64_t version_unlocked() const noexcept { return version_; }
    bool closed_unlocked() const noexcept { return closed_; }
    // Marks the authority closed (under both locks).
    void close();
    // Advances the version (under both locks), saturating.
    void bump_version();

    NodeAuthority(std::shared_ptr<RevocationStateCore> revocation, NodeAuthorityConfig membership,
                  const OwnerAudience& audience, std::filesystem::path directory, DirectoryIdentity identity);

private:
    std::shared_ptr<RevocationStateCore> revocation_;
    NodeAuthorityConfig membership_;
    OwnerAudience audience_;
    std::filesystem::path directory_;
    DirectoryIdentity directory_identity_;
    uint64_t version_ = 0;
    bool closed_ = false;
};

// Checks a loaded membership against this node, reading nothing from disk: version 1, declared org
// equals the certificate's org, the certificate names this node, the certificate verifies at `now`,
// and its generation is not below the floor of (org, member).
Result<void, NodeAuthorityError> verify_owner_membership(const NodeAuthorityConfig& config, const Id32& entity_id,
                                                         const FloorSnapshot& floors, uint64_t now_secs);

// The parsed 97-byte owner-audience.key (version byte checked).
Result<OwnerAudience, NodeAuthorityError> parse_owner_audience(std::span<const uint8_t> bytes);

// Process-wide registries of claimed authority directories (by identity record and by path).
// 1 when the directory is claimed by either, else 0.
uint8_t authority_directory_claimed(const DirectoryIdentity& identity, const std::filesystem::path& path);
void claim_authority_directory(const DirectoryIdentity& identity, const std::filesystem::path& path);
void release_authority_directory(const DirectoryIdentity& identity, const std::filesystem::path& path);

}  // namespace qel::zere::authority
