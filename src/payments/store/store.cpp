#include "payments/store/store.hpp"

#include <fmt/format.h>

#include <mutex>
#include <thread>
#include <unordered_set>

#include "platform/fs.hpp"
#include "platform/sys.hpp"

#include "sdk/store_file.hpp"
#include "sdk/store_file_tasks.hpp"

namespace qel::payments {

namespace fs = std::filesystem;

std::string StoreError::to_string() const {
    if (kind == Kind::Io) return fmt::format("payment store I/O error at {}: {}", path, detail);
    return fmt::format("payment store at {} is corrupt: {}", path, detail);
}

fs::path StoreLock::lock_path(const fs::path& store_path) { return platform::FileLock::sidecar_for(store_path); }

namespace {

// Store paths this process has locked: their folder was made and their stale temporaries swept at
// that first lock, so a later attempt is one flock on the sidecar (the sweep only clears what a
// crashed writer left behind). Bounded; cleared when full.
class LockedPaths {
public:
    static LockedPaths& instance() {
        static LockedPaths paths;
        return paths;
    }
    bool contains(const fs::path& p) {
        std::lock_guard hold(mu_);
        return paths_.contains(p.native());
    }
    void add(const fs::path& p) {
        std::lock_guard hold(mu_);
        if (paths_.size() >= 256) paths_.clear();
        paths_.insert(p.native());
    }

private:
    std::mutex mu_;
    std::unordered_set<std::string> paths_;
};

}  // namespace

Result<std::optional<StoreLock>, StoreError> StoreLock::try_acquire_now(const fs::path& store_path) {
    auto turns = sdk::store_file::path_turn(store_path);
    auto turn = turns->mutex.try_lock();
    if (!turn) return std::optional<StoreLock>();
    auto& locked = LockedPaths::instance();
    if (locked.contains(store_path)) {
        auto lock = platform::FileLock::try_lock(lock_path(store_path));
        if (lock && !*lock) return std::optional<StoreLock>();
        if (lock)
            return std::optional<StoreLock>(
                StoreLock(sdk::store_file::TurnLock(std::move(turns), std::move(*turn), std::move(**lock))));
        // A failure (the folder removed, say) takes the full attempt, which reports it.
    }
    auto got = sdk::store_file::try_lock_once(store_path);
    if (!got) return std::unexpected(StoreError::io(lock_path(store_path).string(), got.error().detail));
    if (!*got) return std::optional<StoreLock>();
    locked.add(store_path);
    return std::optional<StoreLock>(
        StoreLock(sdk::store_file::TurnLock(std::move(turns), std::move(*turn), std::move(**got))));
}

rt::Task<Result<StoreLock, StoreError>> StoreLock::acquire(rt::RuntimeHandle rt, fs::path store_path) {
    auto locked = co_await sdk::store_file::lock_in_turn(rt, store_path);
    if (!locked) co_return std::unexpected(StoreError::io(lock_path(store_path).string(), locked.error().detail));
    co_return StoreLock(std::move(*locked));
}

Result<StoreLock, StoreError> StoreLock::acquire_blocking(const fs::path& store_path) {
    auto turns = sdk::store_file::path_turn(store_path);
    rt::MutexGuard turn = turns->mutex.lock_blocking();
    for (uint32_t attempt = 0;; ++attempt) {
        auto got = sdk::store_file::try_lock_once(store_path);
        if (!got) return std::unexpected(StoreError::io(lock_path(store_path).string(), got.error().detail));
        if (*got) return StoreLock(sdk::store_file::TurnLock(std::move(turns), std::move(turn), std::move(**got)));
        std::this_thread::sleep_for(std::chrono::milliseconds(sdk::store_file::lock_retry_ms(attempt)));
    }
}

namespace store_detail {

// The whole file; the documents' readers check the text's UTF-8 themselves, string by string.
Result<std::optional<std::string>, StoreError> read_file(const fs::path& path) {
    auto bytes = platform::read_state_file(path, kMaxStoreFileBytes);
    if (!bytes) {
        if (bytes.error().code == ENOENT || bytes.error().code == ENOTDIR) return std::optional<std::string>();
        return std::unexpected(StoreError::io(path.string(), bytes.error().to_string()));
    }
    return std::optional<std::string>(std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

Result<void, StoreError> write_file(const fs::path& path, std::string_view text, StoreSync sync) {
    if (sync == StoreSync::Full) {
        auto w = sdk::store_file::write_text(path, text);
        if (!w) return std::unexpected(StoreError::io(path.string(), w.error().detail));
        return {};
    }
    if (const fs::path parent = path.parent_path(); !parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec)
            return std::unexpected(
                StoreError::io(path.string(), fmt::format("{} (os error {})", ec.message(), ec.value())));
    }
    auto w = platform::replace_file(
        path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
        {.mode = 0600, .dir_sync = platform::DirSync::None});
    if (!w) return std::unexpected(StoreError::io(path.string(), w.error().os.to_string()));
    return {};
}

}  // namespace store_detail

}  // namespace qel::payments
