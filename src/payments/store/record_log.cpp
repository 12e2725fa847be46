#include "payments/store/record_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <span>

#include "payments/store/store.hpp"
#include "platform/fault_seam.hpp"
#include "platform/fs.hpp"

namespace qel::payments::record_log {

namespace fs = std::filesystem;

std::optional<Seen> look(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Seen{st.st_dev, st.st_ino, static_cast<uint64_t>(st.st_size)};
}

std::optional<LogFile> open_for_append(const fs::path& path) {
    struct stat st {};
    auto fd = platform::open_regular_checked(path, O_RDWR | O_APPEND, 0, "open " + path.string(), &st);
    if (!fd) return std::nullopt;
    return LogFile{std::move(*fd), st.st_dev, st.st_ino};
}

Result<void, StoreError> append_line(const LogFile& file, const fs::path& path, uint64_t end, uint64_t file_size,
                                     std::string_view line, bool synced) {
    const int fd = file.fd.get();
    // Nobody else writes under the lock: bytes past the last whole line are a writer's unfinished
    // append, and the next line must not be glued to them.
    if (file_size > end) {
        if (auto t = platform::seam_ftruncate(fd, end); !t)
            return std::unexpected(StoreError::io(path.string(), t.error().to_string()));
    }
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size());
    auto done = platform::seam_write_all(fd, bytes);
    if (done && synced) done = platform::seam_fdatasync(fd);
    if (!done) {
        // Not acknowledged, so not kept: a reader must not find it (a failure here leaves a line the
        // caller was told failed; the cached document is dropped either way).
        (void)platform::seam_ftruncate(fd, end);
        return std::unexpected(StoreError::io(path.string(), done.error().to_string()));
    }
    return {};
}

Result<std::optional<std::string>, StoreError> read_whole(const fs::path& path) {
    return store_detail::read_file(path);
}

Result<std::string, StoreError> read_from(const fs::path& path, uint64_t from) {
    auto bytes = platform::read_state_file_from(path, from, store_detail::kMaxStoreFileBytes);
    if (!bytes) return std::unexpected(StoreError::io(path.string(), bytes.error().to_string()));
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

Result<void, StoreError> replace_whole(const fs::path& path, std::string_view text, StoreSync sync) {
    return store_detail::write_file(path, text, sync);
}

StoreError corrupt(const fs::path& path, const TextError& e) { return StoreError::corrupt(path.string(), e.message); }

}  // namespace qel::payments::record_log
