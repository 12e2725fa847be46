#include "zere/identity/enrollment_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/random.hpp"

namespace qel::zere {

namespace {

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string parent_dir(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Result<void, TextError> write_owner_only_file(const std::string& path, std::span<const uint8_t> data) {
    const std::string dir = parent_dir(path);
    std::string tmp;
    Fd f;
    for (int attempt = 0; attempt < 16 && f.fd < 0; ++attempt) {
        tmp = fmt::format("{}.tmp-{:016x}", path, qel::random_u64());
        f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (f.fd < 0 && errno != EEXIST) return text_error(fmt::format("cannot create {}: {}", tmp, os_error(errno)));
    }
    if (f.fd < 0) return text_error(fmt::format("cannot create a temporary file beside {}", path));
    // The umask can only narrow the mode; set it explicitly all the same before writing anything.
    if (::fchmod(f.fd, 0600) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return text_error(fmt::format("cannot restrict {}: {}", tmp, os_error(err)));
    }
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(f.fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::unlink(tmp.c_str());
            return text_error(fmt::format("cannot write {}: {}", tmp, os_error(err)));
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(f.fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return text_error(fmt::format("cannot flush {}: {}", tmp, os_error(err)));
    }
    ::close(f.fd);
    f.fd = -1;
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return text_error(fmt::format("cannot replace {}: {}", path, os_error(err)));
    }
    Fd d;
    d.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d.fd >= 0) ::fsync(d.fd);
    return {};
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
