#include "zere/org/audience_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/secure.hpp"
#include "platform/error.hpp"
#include "platform/sys.hpp"
#include "zere/authority/file_security.hpp"

namespace qel::zere::org {

using authority::NodeAuthorityError;

namespace {

struct WipedBuffer {
    std::array<uint8_t, kAudienceSecretFileLen> bytes{};
    ~WipedBuffer() { secure_zero(bytes.data(), bytes.size()); }
};

std::string os_text(int err) { return platform::os_error(err, "").to_string(); }

// Owner and mode of the open file: the owner must be this user or root, and neither group nor others
// may have any access (a reader there could learn the key; a writer could replace it).
std::optional<std::string> permissive_detail(const struct stat& st) {
    if (!authority::trusted_owner(st.st_uid))
        return fmt::format("owned by uid {}, which is neither the current user (uid {}) nor root", st.st_uid,
                           ::geteuid());
    const unsigned mode = st.st_mode & 07777;
    if ((st.st_mode & 070) != 0) return fmt::format("mode 0o{:o} grants access to group gid {}", mode, st.st_gid);
    if ((st.st_mode & 07) != 0) return fmt::format("mode 0o{:o} grants access to every other user", mode);
    return std::nullopt;
}

}  // namespace

Result<AudienceSecret, NodeAuthorityError> read_audience_secret(const std::string& path) {
    // 1. A regular file, never through a link.
    auto fd = authority::check_regular_authority_file(path);
    if (!fd) return std::unexpected(NodeAuthorityError::io(path, "open audience secret: " + fd.error().to_string()));
    // 2-3. The descriptor's own status.
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0)
        return std::unexpected(NodeAuthorityError::io(path, "stat audience secret: " + os_text(errno)));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(NodeAuthorityError::io(path, "audience secret is not a regular file"));
    // 4-6. Who may read it.
    if (auto why = permissive_detail(st)) return std::unexpected(NodeAuthorityError::permissive_key_acl(path, *why));

    // 7. Exactly 97 bytes.
    WipedBuffer buf;
    size_t got = 0;
    while (got < buf.bytes.size()) {
        const ssize_t n = platform::sys::read(fd->get(), buf.bytes.data() + got, buf.bytes.size() - got);
        if (n < 0 && errno != EPIPE)
            return std::unexpected(NodeAuthorityError::io(
                path,
                fmt::format("audience secret is shorter than {} bytes: {}", kAudienceSecretFileLen, os_text(errno))));
        if (n <= 0)
            return std::unexpected(NodeAuthorityError::io(
                path, fmt::format("audience secret is shorter than {} bytes: failed to fill whole buffer",
                                  kAudienceSecretFileLen)));
        got += static_cast<size_t>(n);
    }
    // 8. Nothing after it.
    uint8_t probe = 0;
    const ssize_t extra = platform::sys::read(fd->get(), &probe, 1);
    secure_zero(&probe, 1);
    if (extra == 1)
        return std::unexpected(NodeAuthorityError::corrupt(
            path, fmt::format("audience secret has trailing bytes after {}", kAudienceSecretFileLen)));
    if (extra < 0 && errno != EPIPE)
        return std::unexpected(NodeAuthorityError::io(path, "audience secret trailing-byte probe: " + os_text(errno)));

    // 9. Decode.
    const auto& b = buf.bytes;
    uint8_t id_bits = 0;
    for (size_t i = 1; i < 33; ++i) id_bits |= b[i];
    if (b[0] != kAudienceSecretFileVersion || id_bits == 0)
        return std::unexpected(NodeAuthorityError::corrupt(path, "audience secret failed to decode"));
    AudienceSecret out;
    std::memcpy(out.grant_id.data(), b.data() + 1, 32);
    std::memcpy(out.audience_id.data(), b.data() + 33, 32);
    std::memcpy(out.secret.data(), b.data() + 65, 32);
    // 10. The buffer is wiped by its destructor and the descriptor closed by its own.
    return out;
}

}  // namespace qel::zere::org
