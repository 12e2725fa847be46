#include "zere/authority/node_authority.hpp"

#include "base/hex.hpp"
#include "base/secure.hpp"
#include "platform/fs.hpp"
#include "zere/authority/file_security.hpp"
#include "zere/authority/record_json.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

namespace qel::zere::authority {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------------
// owner-membership.json

Result<NodeAuthorityConfig, TextError> NodeAuthorityConfig::from_json(std::string_view text) {
    static constexpr std::string_view names[] = {"version", "owner_org", "owner_cert", "verification_skew_secs"};
    RecordJson rd(text);
    NodeAuthorityConfig c;
    auto field = [&](size_t i) -> Result<void, TextError> {
        switch (i) {
            case 0: {
                auto v = rd.read_unsigned("u32", std::numeric_limits<uint32_t>::max());
                if (!v) return std::unexpected(v.error());
                c.version = static_cast<uint32_t>(*v);
                return {};
            }
            case 1:
            case 2: {
                auto s = rd.read_string();
                if (!s) return std::unexpected(s.error());
                auto bytes = hex_decode(*s);
                if (!bytes) return std::unexpected(rd.error_here(bytes.error().message));
                if (i == 1) {
                    if (bytes->size() != 32) return std::unexpected(rd.error_here("org_id must be 32 bytes"));
                    std::memcpy(c.owner_org.data(), bytes->data(), 32);
                } else {
                    auto cert = OwnerCert::from_bytes(*bytes);
                    if (!cert) return std::unexpected(rd.error_here(to_string(cert.error())));
                    c.owner_cert = *cert;
                }
                return {};
            }
            default: {
                auto v = rd.read_unsigned("u64", std::numeric_limits<uint64_t>::max());
                if (!v) return std::unexpected(v.error());
                c.verification_skew_secs = *v;
                return {};
            }
        }
    };
    // The skew is optional.
    if (auto r = rd.read_record({"struct NodeAuthorityConfig", names, 3}, field); !r) return std::unexpected(r.error());
    if (auto r = rd.finish(); !r) return std::unexpected(r.error());
    return c;
}

// ---------------------------------------------------------------------------------------------------
// owner-audience.key

void OwnerAudience::zeroize() noexcept { secure_zero(audience_secret.data(), audience_secret.size()); }

Result<OwnerAudience, NodeAuthorityError> parse_owner_audience(std::span<const uint8_t> bytes) {
    if (bytes.size() != kAudienceKeyLen)
        return std::unexpected(NodeAuthorityError::corrupt(
            std::string(kAudienceKeyFile),
            fmt::format("expected exactly {} bytes, found {}", kAudienceKeyLen, bytes.size())));
    if (bytes[0] != kAudienceKeyVersion)
        return std::unexpected(NodeAuthorityError::unsupported_version(std::string(kAudienceKeyFile), bytes[0]));
    OwnerAudience a;
    std::memcpy(a.org_id.data(), bytes.data() + 1, 32);
    std::memcpy(a.audience_id.data(), bytes.data() + 33, 32);
    std::memcpy(a.audience_secret.data(), bytes.data() + 65, 32);
    return a;
}

// ---------------------------------------------------------------------------------------------------
// Membership verification.

Result<void, NodeAuthorityError> verify_owner_membership(const NodeAuthorityConfig& config, const Id32& entity_id,
                                                         const FloorSnapshot& floors, uint64_t now_secs) {
    if (config.version != 1)
        return std::unexpected(NodeAuthorityError::unsupported_version(std::string(kMembershipFile), config.version));
    const OwnerCert& cert = config.owner_cert;
    if (config.owner_org != cert.org)
        return std::unexpected(NodeAuthorityError::org_mismatch(config.owner_org, cert.org));
    if (cert.member != entity_id) return std::unexpected(NodeAuthorityError::node_mismatch(cert.member, entity_id));
    if (const uint8_t code = cert.check_at(now_secs, config.verification_skew_secs); code != kOrgCertValid)
        return std::unexpected(NodeAuthorityError::invalid_certificate(static_cast<OrgCertError>(code)));
    if (auto it = floors.find(FloorKey{cert.org, cert.member}); it != floors.end() && cert.generation < it->second)
        return std::unexpected(NodeAuthorityError::generation_below_floor(cert.generation, it->second));
    return {};
}

// ---------------------------------------------------------------------------------------------------
// NodeAuthority.

NodeAuthority::NodeAuthority(std::shared_ptr<RevocationStateCore> revocation, NodeAuthorityConfig membership,
                             const OwnerAudience& audience, fs::path directory, DirectoryIdentity identity)
    : revocation_(std::move(revocation)),
      membership_(std::move(membership)),
      audience_(audience),
      directory_(std::move(directory)),
      directory_identity_(identity) {}

uint64_t NodeAuthority::version() const {
    std::shared_lock r(rw);
    return version_;
}
bool NodeAuthority::closed() const {
    std::shared_lock r(rw);
    return closed_;
}
std::shared_ptr<const FloorSnapshot> NodeAuthority::floors() const {
    std::shared_lock r(rw);
    return revocation_->snapshot();
}
void NodeAuthority::close() {
    std::lock_guard own(lock);
    std::unique_lock w(rw);
    closed_ = true;
}
void NodeAuthority::bump_version() {
    std::lock_guard own(lock);
    std::unique_lock w(rw);
    if (version_ != std::numeric_limits<uint64_t>::max()) ++version_;
}

namespace {

// A relative path joined to the current directory, then rebuilt from its components: repeated
// separators and `.` dropped, `..` kept, no link resolved.
Result<fs::path, NodeAuthorityError> resolve_directory(const fs::path& given) {
    fs::path abs = given;
    if (!abs.is_absolute()) {
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        if (ec)
            return std::unexpected(NodeAuthorityError::io(
                given.string(), "normalize authority directory: " + platform::os_error(ec.value(), "").to_string()));
        abs = cwd / given;
    }
    fs::path out;
    for (const auto& part : abs) {
        if (part.empty() || part == ".") continue;
        out /= part;
    }
    return out;
}

NodeAuthorityError from_refusal(const fs::path& dir, SecurityRefusal r) {
    if (r.io) return NodeAuthorityError::io(dir.string(), std::move(r.detail));
    return NodeAuthorityError::untrusted_directory(dir.string(), std::move(r.detail));
}

}  // namespace

Result<std::shared_ptr<NodeAuthority>, NodeAuthorityError> NodeAuthority::load(const fs::path& given,
                                                                               const Id32& entity_id,
                                                                               const rt::NodeClock& clock) {
    // 1-2.
    auto resolved = resolve_directory(given);
    if (!resolved) return std::unexpected(resolved.error());
    const fs::path dir = *resolved;
    const fs::path membership_path = dir / kMembershipFile;
    const fs::path key_path = dir / kAudienceKeyFile;
    const fs::path state_path = dir / kRevocationStateFile;

    // 3. The directory's security is settled before any file is read.
    struct stat lst {};
    if (::lstat(dir.c_str(), &lst) == 0) {
        if (S_ISLNK(lst.st_mode) || !S_ISDIR(lst.st_mode))
            return std::unexpected(
                NodeAuthorityError::untrusted_directory(dir.string(), "path exists but is not a directory"));
        if (auto r = secure_existing_authority_directory(dir); !r) return std::unexpected(from_refusal(dir, r.error()));
    } else if (errno == ENOENT) {
        if (auto r = create_authority_directory(dir); !r) return std::unexpected(from_refusal(dir, r.error()));
    } else {
        return std::unexpected(
            NodeAuthorityError::io(dir.string(), "authority directory: " + platform::last_os_error("").to_string()));
    }
    DirectoryIdentity dir_identity;
    if (struct stat st{}; ::lstat(dir.c_str(), &st) == 0)
        dir_identity = DirectoryIdentity{uint64_t(st.st_dev), uint64_t(st.st_ino)};

    // 4-5. owner-membership.json
    auto membership_bytes = read_authority_file(membership_path);
    if (!membership_bytes) {
        if (membership_bytes.error().not_found())
            return std::unexpected(NodeAuthorityError::missing(membership_path.string()));
        return std::unexpected(NodeAuthorityError::io(membership_path.string(), membership_bytes.error().to_string()));
    }
    auto membership = NodeAuthorityConfig::from_json(
        std::string_view(reinterpret_cast<const char*>(membership_bytes->data()), membership_bytes->size()));
    if (!membership)
        return std::unexpected(NodeAuthorityError::corrupt(membership_path.string(), membership.error().message));

    // 6-7. owner-audience.key, judged on the open descriptor before its bytes are read.
    struct stat kst {};
    auto key_fd = check_regular_authority_file(key_path, &kst);
    if (!key_fd) {
        if (key_fd.error().not_found()) return std::unexpected(NodeAuthorityError::missing(key_path.string()));
        return std::unexpected(NodeAuthorityError::io(key_path.string(), key_fd.error().to_string()));
    }
    if (!trusted_owner(kst.st_uid))
        return std::unexpected(NodeAuthorityError::permissive_key_acl(
            key_path.string(),
            fmt::format("owned by untrusted uid {} — the owner can change the file's mode and grant itself or "
                        "others read access at any time",
                        kst.st_uid)));
    if ((kst.st_mode & 077) != 0)
        return std::unexpected(NodeAuthorityError::permissive_key_mode(key_path.string(), kst.st_mode & 07777));
    auto key_bytes = platform::read_all(key_fd->get());
    key_fd->reset();
    if (!key_bytes) return std::unexpected(NodeAuthorityError::io(key_path.string(), key_bytes.error().to_string()));

    // 8. The read buffer is wiped whatever the outcome.
    auto audience = parse_owner_audience(*key_bytes);
    secure_zero(key_bytes->data(), key_bytes->size());
    if (!audience) return std::unexpected(audience.error());

    // 9. (The parsed secret is wiped by OwnerAudience's destructor on every return below.)
    auto state = RevocationStateStore::open(state_path);
    if (!state) return std::unexpected(NodeAuthorityError::revocation_state(state.error()));

    // 10. Verification against the state's floors at the current time.
    const auto floors = (*state)->snapshot();
    if (auto v = verify_owner_membership(*membership, entity_id, *floors, clock.wall_secs()); !v)
        return std::unexpected(v.error());

    return std::make_shared<NodeAuthority>(std::move(*state), std::move(*membership), *audience, dir, dir_identity);
}

// ---------------------------------------------------------------------------------------------------
// Claimed directories.

namespace {
struct ClaimRegistry {
    std::mutex mu;
    std::set<DirectoryIdentity> identities;
    std::vector<fs::path> paths;
};
ClaimRegistry& claims() {
    static ClaimRegistry* r = new ClaimRegistry();
    return *r;
}
bool same_components(const fs::path& a, const fs::path& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const fs::path& x, const fs::path& y) { return x.native() == y.native(); });
}
}  // namespace

uint8_t authority_directory_claimed(const DirectoryIdentity& identity, const fs::path& path) {
    auto& r = claims();
    std::lock_guard lock(r.mu);
    if (r.identities.contains(identity)) return 1;
    for (const auto& p : r.paths)
        if (same_components(p, path)) return 1;
    return 0;
}

void claim_authority_directory(const DirectoryIdentity& identity, const fs::path& path) {
    auto& r = claims();
    std::lock_guard lock(r.mu);
    r.identities.insert(identity);
    r.paths.push_back(path);
}

void release_authority_directory(const DirectoryIdentity& identity, const fs::path& path) {
    auto& r = claims();
    std::lock_guard lock(r.mu);
    r.identities.erase(identity);
    std::erase_if(r.paths, [&](const fs::path& p) { return same_components(p, path); });
}

}  // namespace qel::zere::authority
