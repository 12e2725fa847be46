#include "mcp/gateway/pin_cache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace qel::mcp {

namespace pin_cache_detail {

int64_t ns_of(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace pin_cache_detail

std::optional<PinCache::FileStamp> PinCache::stamp_now() const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return FileStamp{};
        return std::nullopt;
    }
    FileStamp s;
    s.present = true;
    s.dev = static_cast<uint64_t>(st.st_dev);
    s.ino = static_cast<uint64_t>(st.st_ino);
    s.size = static_cast<uint64_t>(st.st_size);
    s.mtime_ns = pin_cache_detail::ns_of(st.st_mtim);
    s.ctime_ns = pin_cache_detail::ns_of(st.st_ctim);
    return s;
}

rt::Task<PinCache::Pins> PinCache::load(rt::RuntimeHandle rt) {
    using namespace pin_cache_detail;
    // The wall time before the file is looked at: the records read after it are at least as new.
    const int64_t looked_at =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::optional<FileStamp> stamp = stamp_now();
    Pins kept;
    {
        std::lock_guard lock(mu_);
        if (stamp && stamp_ && *stamp == *stamp_) kept = pins_;
    }
    if (kept) co_return kept;
    sdk::pins::PinStore store(std::move(rt), path_);
    auto set = co_await store.load();
    std::lock_guard lock(mu_);
    ++reads_;
    if (!set) {
        stamp_.reset();
        pins_.reset();
        co_return nullptr;
    }
    auto pins = std::make_shared<const std::map<std::string, sdk::pins::PinState>>(std::move(set->pins));
    // Kept for the next read only when the file had settled before it was looked at.
    const bool settled =
        stamp && (!stamp->present || (looked_at - std::max(stamp->mtime_ns, stamp->ctime_ns) > settled_ns_));
    if (settled) {
        stamp_ = stamp;
        pins_ = pins;
    } else {
        stamp_.reset();
        pins_.reset();
    }
    co_return pins;
}

uint64_t PinCache::reads() const {
    std::lock_guard lock(mu_);
    return reads_;
}

}  // namespace qel::mcp
