#include "redex/disk/segment.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/fault_seam.hpp"
#include "platform/fs.hpp"
#include "platform/sys.hpp"
#include "redex/disk/layout.hpp"

namespace qel::redex::disk {

namespace fs = std::filesystem;

const char* file_name(FileKind k) noexcept {
    switch (k) {
        case FileKind::Dat: return "dat";
        case FileKind::Idx: return "idx";
        case FileKind::Ts: return "ts";
    }
    return "dat";
}

DiskSegment::DiskSegment(fs::path channel_dir, uint32_t live_gen, uint64_t every_n, uint64_t byte_threshold)
    : channel_dir_(std::move(channel_dir)), live_gen_(live_gen), every_n_(every_n), byte_threshold_(byte_threshold) {}

DiskSegment::~DiskSegment() { drop_maps(); }

fs::path DiskSegment::live_dir() const { return generation_dir(channel_dir_, live_gen()); }

namespace {

struct OpenedFiles {
    platform::UniqueFd fds[3];
    uint64_t lens[3] = {0, 0, 0};
};

Result<OpenedFiles, RedexError> open_generation_files(const fs::path& dir) {
    OpenedFiles out;
    for (int i = 0; i < 3; ++i) {
        auto f = open_gen_file(dir / file_name(static_cast<FileKind>(i)), true);
        if (!f) return std::unexpected(f.error());
        out.fds[i] = std::move(f->fd);
        out.lens[i] = f->size;
    }
    return out;
}

}  // namespace

void DiskSegment::adopt_handles(platform::UniqueFd (&fds)[3], const uint64_t (&lens)[3]) {
    drop_maps();
    for (int i = 0; i < 3; ++i) {
        append_[i].fd = std::move(fds[i]);
        sync_[i].fd = append_[i].fd.get();
        lens_[i].store(lens[i], std::memory_order_release);
        maps_[i].alloc = lens[i];
    }
}

namespace {

// The reserve grows by an eighth of the file, at least 64 KiB and at most 16 MiB at a time; a window
// maps at least 16 MiB of the file (address space only), so a growing file remaps rarely.
constexpr uint64_t kMinReserve = 64ull << 10;
constexpr uint64_t kMaxReserve = 16ull << 20;
constexpr uint64_t kRecordWindow = 16ull << 20;

uint64_t page_bytes() {
    static const uint64_t p = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    return p;
}

uint64_t round_up(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

// Errors that say the file system cannot allocate ahead or map the file, rather than that this
// allocation failed (a full disk, a size limit).
bool unsupported_errno(int e) { return e == EOPNOTSUPP || e == ENOSYS || e == ENODEV || e == EINVAL || e == EACCES; }

// Copies `n` bytes of whole 20-byte idx records. Each record's seq (its first 8 bytes) is stored
// last, and the compiler keeps the stores in this order: a kill between two stores leaves every
// earlier record whole and at most one torn record, whose seq still reads 0 (the reserve is zero),
// which recovery recognises as never written.
void put_idx_records(uint8_t* dst, const uint8_t* src, std::size_t n) {
    for (std::size_t at = 0; at + kIdxRecordBytes <= n; at += kIdxRecordBytes) {
        std::memcpy(dst + at + 8, src + at + 8, kIdxRecordBytes - 8);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        std::memcpy(dst + at, src + at, 8);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
}

}  // namespace

void DiskSegment::drop_maps() noexcept {
    for (RecordMap& m : maps_) {
        if (m.addr != nullptr) ::munmap(m.addr, static_cast<std::size_t>(m.len));
        m.addr = nullptr;
        m.off = 0;
        m.len = 0;
    }
}

void DiskSegment::stop_mapping() {
    drop_maps();
    records_mapped_ = false;
    for (FileKind k : {FileKind::Idx, FileKind::Ts}) {
        RecordMap& m = maps_[idx(k)];
        const uint64_t len = recorded_len(k);
        if (m.alloc > len) {
            // The O_APPEND writes from here on must land right after the records.
            if (::ftruncate(append_[idx(k)].fd.get(), static_cast<off_t>(len)) != 0) {
                poisoned_.store(true, std::memory_order_release);
                continue;
            }
            m.alloc = len;
            changed();
        }
    }
}

void DiskSegment::cut_reserve() {
    for (FileKind k : {FileKind::Idx, FileKind::Ts}) {
        RecordMap& m = maps_[idx(k)];
        const uint64_t len = recorded_len(k);
        if (m.alloc <= len || !append_[idx(k)].fd) continue;
        // The window stays: no byte at or past the new end is touched before the reserve grows again.
        if (::ftruncate(append_[idx(k)].fd.get(), static_cast<off_t>(len)) == 0) m.alloc = len;
        changed();
    }
}

Result<uint8_t*, RedexError> DiskSegment::room_for(FileKind k, uint64_t n, bool& unsupported) {
    RecordMap& m = maps_[idx(k)];
    const int fd = append_[idx(k)].fd.get();
    const uint64_t len = recorded_len(k);
    const uint64_t need = len + n;
    if (need > m.alloc) {
        const uint64_t step = std::clamp<uint64_t>(m.alloc / 8, kMinReserve, kMaxReserve);
        const uint64_t target = round_up(std::max(need, m.alloc + step), page_bytes());
        const int rc =
            platform::sys::fallocate(fd, 0, static_cast<off_t>(m.alloc), static_cast<off_t>(target - m.alloc));
        if (rc != 0) {
            const platform::OsError err = platform::last_os_error("fallocate");
            // A failed allocation may have reached part of the way: learn where the file ends now.
            struct stat st {};
            if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) >= len)
                m.alloc = static_cast<uint64_t>(st.st_size);
            if (unsupported_errno(err.code)) {
                unsupported = true;
                stop_mapping();
            }
            return std::unexpected(io_error(err));
        }
        m.alloc = target;
    }
    if (m.addr == nullptr || len < m.off || need > m.off + m.len) {
        if (m.addr != nullptr) ::munmap(m.addr, static_cast<std::size_t>(m.len));
        m.addr = nullptr;
        const uint64_t off = len - len % page_bytes();
        const uint64_t map_len = std::max(kRecordWindow, round_up(need - off, page_bytes()));
        void* p = map_len > SIZE_MAX ? MAP_FAILED
                                     : ::mmap(nullptr, static_cast<std::size_t>(map_len), PROT_READ | PROT_WRITE,
                                              MAP_SHARED, fd, static_cast<off_t>(off));
        if (p == MAP_FAILED) {
            // No mapping (a file system without shared writable mappings, or no address space):
            // the records go through write() from now on.
            const platform::OsError err = platform::last_os_error("mmap");
            unsupported = true;
            stop_mapping();
            return std::unexpected(io_error(err));
        }
        m.addr = static_cast<uint8_t*>(p);
        m.off = off;
        m.len = map_len;
    }
    return m.addr + (len - m.off);
}

void DiskSegment::rollback_truncate(FileKind k, uint64_t len) {
    // A fresh descriptor on the live file, so a handle in a bad state cannot spoil the cut.
    const fs::path p = live_dir() / file_name(k);
    auto fd = open_data_file(p, false, false);
    if (!fd || !platform::seam_ftruncate(fd->get(), len)) {
        poisoned_.store(true, std::memory_order_release);
        return;
    }
    lens_[idx(k)].store(len, std::memory_order_release);
}

Result<void, RedexError> DiskSegment::write_entries(std::span<const uint8_t> dat, std::span<const uint8_t> idx_bytes,
                                                    std::span<const uint8_t> ts) {
    const iovec one{const_cast<uint8_t*>(dat.data()), dat.size()};
    return write_entries(std::span<const iovec>(&one, dat.empty() ? 0 : 1), idx_bytes, ts);
}

Result<void, RedexError> DiskSegment::rewrite_idx_record(uint64_t position, std::span<const uint8_t> record) {
    if (record.size() != kIdxRecordBytes || (position + 1) * kIdxRecordBytes > recorded_len(FileKind::Idx))
        return std::unexpected(RedexError::io(fmt::format("idx record {} is not one this generation holds", position)));
    const ChangeGuard change{*this};
    {
        std::lock_guard lock(sync_[0].mutex);
        if (auto r = platform::seam_fdatasync(sync_[0].fd); !r) return std::unexpected(io_error(r.error()));
    }
    std::lock_guard lock(append_[1].mutex);
    // A descriptor of its own: the append handle writes at the end whatever offset it is given.
    auto fd = open_data_file(live_dir() / "idx", false, false);
    if (!fd) return std::unexpected(fd.error());
    if (::lseek(fd->get(), static_cast<off_t>(position * kIdxRecordBytes), SEEK_SET) < 0)
        return std::unexpected(io_error(platform::last_os_error("lseek")));
    if (auto r = platform::seam_write_all(fd->get(), record); !r) return std::unexpected(io_error(r.error()));
    if (auto r = platform::seam_fdatasync(fd->get()); !r) return std::unexpected(io_error(r.error()));
    return {};
}

platform::UniqueFd DiskSegment::dup_dat() {
    std::lock_guard lock(append_[0].mutex);
    if (!append_[0].fd) return {};
    // The heap only maps it (never reads or writes through it), so sharing the open file with the
    // append handle costs nothing. The live generation only changes under this lock.
    return platform::UniqueFd(::fcntl(append_[0].fd.get(), F_DUPFD_CLOEXEC, 0));
}

Result<void, RedexError> DiskSegment::write_entries(std::span<const iovec> dat, std::span<const uint8_t> idx_bytes,
                                                    std::span<const uint8_t> ts) {
    // Counted on every way out: a failed write may have written, allocated or cut before it failed.
    const ChangeGuard change{*this};
    if (records_mapped_) {
        bool unsupported = false;
        auto idx_at = room_for(FileKind::Idx, idx_bytes.size(), unsupported);
        Result<uint8_t*, RedexError> ts_at = std::unexpected(RedexError::io(""));
        if (idx_at) ts_at = room_for(FileKind::Ts, ts.size(), unsupported);
        if (idx_at && ts_at) return write_mapped(dat, idx_bytes, ts, *idx_at, *ts_at);
        // Nothing was written yet. Without mappings the records go the write() way below.
        if (!unsupported) return std::unexpected(idx_at ? ts_at.error() : idx_at.error());
        if (poisoned()) return std::unexpected(RedexError::io(kPoisonedText));
    }
    uint64_t dat_len = 0;
    for (const iovec& v : dat) dat_len += v.iov_len;
    const uint64_t lens[3] = {dat_len, idx_bytes.size(), ts.size()};
    const uint64_t before[3] = {recorded_len(FileKind::Dat), recorded_len(FileKind::Idx), recorded_len(FileKind::Ts)};
    for (int i = 0; i < 3; ++i) {
        if (lens[i] == 0) continue;  // an entry without payload bytes writes nothing to dat
        platform::OsResult<void> r;
        {
            std::lock_guard lock(append_[i].mutex);
            if (i == 0)
                r = dat.size() == 1
                        ? platform::seam_write_all(append_[0].fd.get(),
                                                   {static_cast<const uint8_t*>(dat[0].iov_base), dat[0].iov_len})
                        : platform::seam_writev_all(append_[0].fd.get(), dat);
            else
                r = platform::seam_write_all(append_[i].fd.get(), i == 1 ? idx_bytes : ts);
        }
        if (r) {
            lens_[i].fetch_add(lens[i], std::memory_order_acq_rel);
            continue;
        }
        // Cut back the failed file and every one written before it, newest first.
        for (int j = i; j >= 0; --j) {
            if (j < i && lens[j] == 0) continue;
            rollback_truncate(static_cast<FileKind>(j), before[j]);
        }
        return std::unexpected(io_error(r.error()));
    }
    return {};
}

Result<void, RedexError> DiskSegment::write_mapped(std::span<const iovec> dat, std::span<const uint8_t> idx_bytes,
                                                   std::span<const uint8_t> ts, uint8_t* idx_at, uint8_t* ts_at) {
    uint64_t dat_len = 0;
    for (const iovec& v : dat) dat_len += v.iov_len;
    if (dat_len > 0) {
        const uint64_t before = recorded_len(FileKind::Dat);
        platform::OsResult<void> r;
        {
            std::lock_guard lock(append_[0].mutex);
            r = dat.size() == 1
                    ? platform::seam_write_all(append_[0].fd.get(),
                                               {static_cast<const uint8_t*>(dat[0].iov_base), dat[0].iov_len})
                    : platform::seam_writev_all(append_[0].fd.get(), dat);
        }
        if (!r) {
            rollback_truncate(FileKind::Dat, before);
            return std::unexpected(io_error(r.error()));
        }
        lens_[0].fetch_add(dat_len, std::memory_order_acq_rel);
    }
    // `ts` before `idx`: a record in `idx` always has its timestamp.
    if (!ts.empty()) std::memcpy(ts_at, ts.data(), ts.size());
    std::atomic_signal_fence(std::memory_order_seq_cst);
    put_idx_records(idx_at, idx_bytes.data(), idx_bytes.size());
    lens_[2].fetch_add(ts.size(), std::memory_order_acq_rel);
    lens_[1].fetch_add(idx_bytes.size(), std::memory_order_acq_rel);
    return {};
}

void DiskSegment::count_for_fsync(uint64_t entries, uint64_t bytes) {
    bool signal = false;
    if (every_n_ > 0) {
        // Only appends (under the file's state lock) count, so load/store is not racing itself.
        uint64_t c = event_counter_.load(std::memory_order_relaxed) + entries;
        if (c >= every_n_) {
            signal = true;
            c %= every_n_;
        }
        event_counter_.store(c, std::memory_order_relaxed);
    }
    if (byte_threshold_ > 0) {
        const uint64_t c = byte_counter_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
        if (c >= byte_threshold_) {
            signal = true;
            byte_counter_.store(0, std::memory_order_relaxed);
        }
    }
    if (signal) {
        flush_requests_.fetch_add(1, std::memory_order_relaxed);
        flush_request_.notify_one();
    }
}

Result<void, RedexError> DiskSegment::flush() {
    // Read before the flushes: a change counted after this may not be covered by them.
    const uint64_t covered = changes_.load(std::memory_order_acquire);
    if (covered != flushed_changes_.load(std::memory_order_acquire)) {
        for (int i = 0; i < 3; ++i) {
            std::lock_guard lock(sync_[i].mutex);
            if (auto r = platform::seam_fdatasync(sync_[i].fd); !r) return std::unexpected(io_error(r.error()));
        }
        uint64_t prev = flushed_changes_.load(std::memory_order_acquire);
        while (prev < covered && !flushed_changes_.compare_exchange_weak(prev, covered, std::memory_order_acq_rel,
                                                                         std::memory_order_acquire)) {
        }
    }
    byte_counter_.store(0, std::memory_order_relaxed);
    return {};
}

void DiskSegment::background_flush() {
    if (rt::on_runtime_worker()) flushes_on_worker_.fetch_add(1, std::memory_order_relaxed);
    auto r = flush();
    if (!r) {
        fsync_failures_.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard lock(failure_mutex_);
        if (!background_failure_) background_failure_ = r.error().detail;
    }
    // Counted last, so a test that sees the flush also sees its failure.
    background_flushes_.fetch_add(1, std::memory_order_release);
}

std::optional<RedexError> DiskSegment::take_background_failure() {
    std::lock_guard lock(failure_mutex_);
    if (!background_failure_) return std::nullopt;
    RedexError e = RedexError::io(fmt::format("background fsync failed: {}", *background_failure_));
    background_failure_.reset();
    return e;
}

Result<void, RedexError> DiskSegment::switch_generation(std::span<const uint8_t> idx_bytes,
                                                        std::span<const uint8_t> ts_bytes, uint64_t dat_base) {
    const uint32_t old_gen = live_gen();
    // Above every generation directory present: recovery may have kept a newer one that holds data.
    auto gens = list_generations(channel_dir_);
    if (!gens) return std::unexpected(gens.error());
    const uint32_t top = gens->empty() ? old_gen : std::max(old_gen, gens->front());
    if (top == UINT32_MAX)
        return std::unexpected(RedexError::io(
            "compact_to: live_gen at u32::MAX; refusing further compactions (re-create the channel to reset)"));
    const uint32_t new_gen = top + 1;
    const fs::path old_dir = generation_dir(channel_dir_, old_gen);
    const fs::path new_dir = generation_dir(channel_dir_, new_gen);

    auto old_dat = read_whole_file(old_dir / "dat");
    if (!old_dat) return std::unexpected(old_dat.error());
    std::vector<uint8_t> dat_bytes;
    if (*old_dat && dat_base < (*old_dat)->size())
        dat_bytes.assign((*old_dat)->begin() + static_cast<std::ptrdiff_t>(dat_base), (*old_dat)->end());
    old_dat->reset();

    if (auto r = create_dirs(new_dir); !r) return r;
    if (auto r = write_whole_file(new_dir / "idx", idx_bytes); !r) return r;
    if (auto r = write_whole_file(new_dir / "dat", dat_bytes); !r) return r;
    if (auto r = write_whole_file(new_dir / "ts", ts_bytes); !r) return r;
    if (auto r = fsync_dir(new_dir); !r) return r;

    auto files = open_generation_files(new_dir);
    if (!files) return std::unexpected(files.error());
    {
        std::scoped_lock locks(append_[0].mutex, append_[1].mutex, append_[2].mutex, sync_[0].mutex, sync_[1].mutex,
                               sync_[2].mutex);
        if (auto r = write_manifest(channel_dir_, new_gen); !r) return r;  // new handles close on return
        drop_maps();
        for (int i = 0; i < 3; ++i) {
            append_[i].fd = std::move(files->fds[i]);
            sync_[i].fd = append_[i].fd.get();
            maps_[i].alloc = files->lens[i];
        }
        lens_[0].store(dat_bytes.size(), std::memory_order_release);
        lens_[1].store(idx_bytes.size(), std::memory_order_release);
        lens_[2].store(ts_bytes.size(), std::memory_order_release);
        live_gen_.store(new_gen, std::memory_order_release);
    }
    changed();  // (the new files were flushed as written; counted all the same)
    remove_generation_dir(channel_dir_, old_gen);
    return {};
}

}  // namespace qel::redex::disk
