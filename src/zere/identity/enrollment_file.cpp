#include "zere/identity/enrollment_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/random.hpp"
#include "platform/fs.hpp"

namespace qel::zere {

namespace {

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Result<void, TextError> write_owner_only_file(const std::string& path, std::span<const uint8_t> data) {
    const std::string name = std::filesystem::path(path).filename().string();
    auto done = platform::replace_file(
        path, data,
        {.mode = 0600, .dir_sync = platform::DirSync::BestEffort, .temp_prefix = name + ".tmp-", .temp_suffix = ""});
    if (done) return {};
    const platform::ReplaceError& e = done.error();
    // The temporary as the caller named the target: `path` with the temporary's suffix.
    const std::string tmp =
        path + e.temp.filename().string().substr(std::min(name.size(), e.temp.filename().string().size()));
    const std::string why = e.os.to_string();
    switch (e.step) {
        case platform::ReplaceStep::Create:
            if (e.os.code == EEXIST) return text_error(fmt::format("cannot create a temporary file beside {}", path));
            return text_error(fmt::format("cannot create {}: {}", tmp, why));
        case platform::ReplaceStep::Chmod: return text_error(fmt::format("cannot restrict {}: {}", tmp, why));
        case platform::ReplaceStep::Write: return text_error(fmt::format("cannot write {}: {}", tmp, why));
        case platform::ReplaceStep::Rename: return text_error(fmt::format("cannot replace {}: {}", path, why));
        default: return text_error(fmt::format("cannot flush {}: {}", tmp, why));
    }
}

Result<void, TextError> restrict_enrollment_file_acl(const std::string& path) {
    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (f.fd < 0) return text_error(fmt::format("cannot open {}: {}", path, os_error(errno)));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return text_error(fmt::format("cannot inspect {}: {}", path, os_error(errno)));
    if (!S_ISREG(st.st_mode)) return text_error(fmt::format("{} is not a regular file", path));
    if (st.st_uid != ::geteuid())
        return text_error(fmt::format("{} is owned by user {}, not by the current user", path, st.st_uid));
    if (::fchmod(f.fd, 0600) != 0) return text_error(fmt::format("cannot restrict {}: {}", path, os_error(errno)));
    return {};
}

}  // namespace qel::zere
