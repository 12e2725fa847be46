// Opening a persistent channel: choose the live generation, repair what a crash or a torn write left,
// and hand back what survives.
//
//  1. Create the channel directory (and parents).
//     Then take the channel directory's writer lock (LOCK): a second writer is refused here.
//  2. Live generation. A generation is complete when its `idx` and `dat` exist (a missing `ts` is
//     rebuilt in step 12). Take a valid manifest's generation when complete; else the highest
//     complete generation (manifest rewritten, failure ignored, unless a newer generation with data
//     is kept); else, when some generation holds data without being complete (or the manifest
//     names one that is gone), fail naming the files and remove nothing; else migrate flat
//     `idx`/`dat`/`ts` of the channel directory into v0000000001; else a new channel (the highest
//     empty generation reused, else v0000000001), its files created before the manifest names it.
//  3. (The generation directory exists by now.)
//  4-6. Read `idx` (whole records; a partial trailing record, the zero-filled reserve a killed
//     writer left behind, a reserve record with a bit or two flipped at rest (no record: it fails its
//     checksum with almost no bits set) and a record it was killed while copying are cut off and
//     flushed) and `dat`,
//     both mapped read-only where they can be, so nothing is copied: however long the channel, the
//     open's memory does not grow with it (the heap views `dat` afterwards, the index `idx` and `ts`).
//  7. Torn tail: from the last record back, inline records are stepped over; non-inline records whose
//     payload ends past `dat` are cut with everything after them, up to the first that fits.
//  8. `dat` bytes past the last referenced payload are cut.
//  9-10. Every record is checked against its checksum. A failing record is not returned but stays in
//     `idx` as a hole (it fails again at every open; rewriting `idx` in place could lose good records
//     to a crash) and is counted; the next generation a compaction writes leaves it out.
//  10a. Each hole is given the seq it stands for, by its position among the readable records
//     around it (the file names it unreadable until it is written back in place).
//  10b. Appends continue above every record kept in `idx`: after the last readable record, one
//     number per unreadable record kept behind it (numbers run without gaps within a generation);
//     with none readable, above the numbers the kept records carry. A damaged record is a counted
//     hole, never a reason to number again from 0.
//  11. Sequence order over the surviving records: at the first record whose seq is not below the
//     next one's, everything after it is cut from `idx` (so later appends, which continue from the
//     last kept seq, are not cut away at the next open), and `dat` loses the payloads only those
//     records referenced. Unless the break is one record's alone (its seq field damaged: the
//     checksum covers only the payload): when the records around it agree with each other by
//     position, it becomes a hole and nothing is cut. So does a first or last record whose seq is one
//     flipped bit off the one its position gives it.
//  12. `ts` is kept at exactly one record per `idx` record: a longer file is cut; missing records get
//     the open time and are written. Stored values are kept.
//  13. The descriptors recovery read and cut through (each file is opened once, for reading and
//     appending) become the append handles; the lengths it left become the recorded lengths. The
//     generation directory is flushed when this open created one of its files.
//  14. Remove the empty generation directories, the older complete ones, the newer ones when the
//     manifest names the live one (compaction output never switched to), and `manifest.tmp` (errors
//     ignored). A generation holding data without `idx` or `dat` otherwise stays. The generations are
//     not listed when the manifest's complete generation is the channel directory's only
//     subdirectory (its link count says so).
//  15. The kept records are handed back as read-only views of `idx` and `ts` (StoredRecords) with
//     the positions of the holes, not as a copy.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/le_bytes.hpp"
#include "platform/fault_seam.hpp"
#include "platform/fs.hpp"
#include "platform/sys.hpp"
#include "redex/disk/layout.hpp"
#include "redex/disk/record_scan.hpp"
#include "redex/disk/segment.hpp"

namespace qel::redex::disk {

namespace fs = std::filesystem;

namespace {

bool lexists_regular(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Sets a generation file's length and flushes it.
Result<void, RedexError> cut_file(const GenFile& file, uint64_t len) {
    if (auto r = platform::seam_ftruncate(file.fd.get(), len); !r) return std::unexpected(io_error(r.error()));
    if (auto r = platform::seam_fdatasync(file.fd.get()); !r) return std::unexpected(io_error(r.error()));
    return {};
}

// Cuts `dat` after `referenced` (the end of the last payload byte any kept heap record references;
// inline records hold no bytes there), so the next open finds the same file.
Result<void, RedexError> cut_unreferenced_dat(const GenFile& dat, uint64_t referenced, uint64_t& d_len) {
    if (referenced < d_len) {
        if (auto r = cut_file(dat, referenced); !r) return std::unexpected(r.error());
        d_len = referenced;
    }
    return {};
}

// Files from this size on are mapped; smaller ones are read (`idx` and `ts` of a few thousand
// records, a small `dat`): for a small file a mapping costs more than the copy it saves.
constexpr uint64_t kMapRecordsFrom = 64 << 10;

// A file's bytes as recovery reads them (`idx`, `dat`, `ts`): a read-only mapping of the file
// (nothing copied; the pages it reads stay in the page cache, for the views the file keeps
// afterwards), or the file read whole where it cannot be mapped. Only bytes below the length
// recovery settles on are read, so cutting the file meanwhile is safe.
class FileBytes {
public:
    FileBytes() = default;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes() { reset(); }

    void reset() {
        if (map_ != nullptr) ::munmap(map_, map_len_);
        map_ = nullptr;
        map_len_ = 0;
        copy_.clear();
        copy_.shrink_to_fit();
    }

    // The bytes of `file` (its `size` as opened; the writer lock keeps anyone else from changing
    // it). A file created by this open is empty and not there as far as exists() goes. Files below
    // `map_from` bytes are read rather than mapped.
    Result<void, RedexError> load(const GenFile& file, uint64_t map_from) {
        exists_ = file.existed;
        const uint64_t size = file.size;
        if (size == 0) return {};
        if (size >= map_from && size <= SIZE_MAX) {
            void* p = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, file.fd.get(), 0);
            if (p != MAP_FAILED) {
                map_ = p;
                map_len_ = static_cast<std::size_t>(size);
                return {};
            }
        }
        if (size > SIZE_MAX) return std::unexpected(RedexError::io("file too large to read"));
        copy_.resize(static_cast<std::size_t>(size));
        std::size_t got = 0;
        while (got < copy_.size()) {
            const ssize_t n =
                platform::sys::pread(file.fd.get(), copy_.data() + got, copy_.size() - got, static_cast<off_t>(got));
            if (n < 0) return std::unexpected(io_error(platform::last_os_error("read")));
            if (n == 0) break;  // shorter than it was (nothing else writes it: only a damaged disk)
            got += static_cast<std::size_t>(n);
        }
        copy_.resize(got);
        return {};
    }

    bool exists() const noexcept { return exists_; }

    // Hands the bytes over (the mapping, or the copy); this object is empty afterwards.
    StoredRecords::Bytes release() {
        StoredRecords::Bytes out;
        out.addr = map_;
        out.map_len = map_len_;
        out.copy = std::move(copy_);
        map_ = nullptr;
        map_len_ = 0;
        copy_.clear();
        return out;
    }
    uint64_t size() const noexcept { return map_ != nullptr ? map_len_ : copy_.size(); }
    const uint8_t* data() const noexcept { return map_ != nullptr ? static_cast<const uint8_t*>(map_) : copy_.data(); }

    // The heap of the file, over the first `len` bytes: a view of the live `dat` through `seg`, or
    // else a copy of the bytes. Bytes read whole (a small file) are kept as they are, and only what
    // is appended later is mapped.
    HeapSegment into_heap(DiskSegment& seg, uint64_t len) {
        if (map_ == nullptr) {
            copy_.resize(static_cast<std::size_t>(len));
            return HeapSegment::file_view_over(seg.dup_dat(), std::move(copy_));
        }
        if (auto view = HeapSegment::map_file(seg.dup_dat(), len)) return std::move(*view);
        if (len == 0) return HeapSegment{};
        return HeapSegment::from_bytes(std::vector<uint8_t>(data(), data() + len));
    }

private:
    std::vector<uint8_t> copy_;
    void* map_ = nullptr;
    std::size_t map_len_ = 0;
    bool exists_ = false;
};

// The live generation and how it was found.
struct Choice {
    uint32_t gen = 1;
    // Named by a valid manifest (or just created): every other generation is either superseded
    // (older) or compaction output that was never switched to (newer), and both may go.
    bool committed = false;
    // The generation's files were opened on the way (the common case: the manifest names a
    // complete generation, and opening its `idx` and `dat` is what tells so).
    bool opened = false;
};

// The files of the live generation, in FileKind order.
using GenFiles = GenFile[3];

bool is_real_dir(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<Choice, RedexError> choose_generation(const fs::path& cdir, GenFiles& files) {
    const std::optional<uint32_t> named = read_manifest(cdir);
    if (named && is_real_dir(generation_dir(cdir, *named))) {
        // Complete when `idx` and `dat` open as regular files (never through a link); anything else
        // is told apart by the steps below.
        const fs::path gdir = generation_dir(cdir, *named);
        auto idx = open_gen_file(gdir / "idx", false);
        if (idx && idx->fd) {
            auto dat = open_gen_file(gdir / "dat", false);
            if (dat && dat->fd) {
                auto ts = open_gen_file(gdir / "ts", true);
                if (!ts) return std::unexpected(ts.error());
                files[0] = std::move(*dat);
                files[1] = std::move(*idx);
                files[2] = std::move(*ts);
                return Choice{*named, true, true};
            }
        }
    }
    // (A named generation whose files are there but would not open is still the one chosen: opening
    // them again below reports why.)
    if (named && generation_state(cdir, *named) == GenerationState::Complete) return Choice{*named, true, false};
    auto gens = list_generations(cdir);
    if (!gens) return std::unexpected(gens.error());
    std::vector<std::string> broken;
    for (uint32_t g : *gens) {
        const GenerationState st = generation_state(cdir, g);
        if (st == GenerationState::Complete) {
            // With a newer generation holding data kept on disk, the manifest keeps naming what it
            // named: rewritten to name this one, a later open would take the kept generation for
            // compaction output never switched to, and remove it.
            if (broken.empty()) (void)write_manifest(cdir, g);
            return Choice{g, false, false};
        }
        if (st == GenerationState::Broken) broken.push_back(describe_generation(cdir, g));
    }
    // Nothing usable. Data that cannot be read back is never replaced by an empty channel (its
    // sequence numbers would start again at 0): the open fails and removes nothing.
    if (named && std::find(gens->begin(), gens->end(), *named) == gens->end())
        broken.insert(broken.begin(), fmt::format("the manifest names {}, which is missing or not a directory",
                                                  generation_dir_name(*named)));
    if (!broken.empty())
        return std::unexpected(RedexError::io(fmt::format("no usable generation in {} (nothing was removed): {}",
                                                          cdir.string(), fmt::join(broken, "; "))));

    const bool flat = lexists_regular(cdir / "idx") || lexists_regular(cdir / "dat") || lexists_regular(cdir / "ts");
    if (flat) {
        const fs::path g1 = generation_dir(cdir, 1);
        if (auto r = create_dirs(g1); !r) return std::unexpected(r.error());
        for (const char* name : {"idx", "dat", "ts"}) {
            if (!lexists_regular(cdir / name)) continue;
            if (auto r = durable_rename(cdir / name, g1 / name); !r) return std::unexpected(r.error());
        }
        if (auto r = write_manifest(cdir, 1); !r) return std::unexpected(r.error());
        return Choice{1, true, false};
    }
    // A new channel, or one whose creation was cut short (only empty generations): the highest
    // empty generation is reused, else v0000000001. Its files exist before the manifest names it.
    const uint32_t g = gens->empty() ? 1u : gens->front();
    const fs::path gdir = generation_dir(cdir, g);
    if (auto r = create_dirs(gdir); !r) return std::unexpected(r.error());
    for (const char* name : {"idx", "dat", "ts"}) {
        auto fd = open_data_file(gdir / name, true, false);
        if (!fd) return std::unexpected(fd.error());
    }
    if (auto r = fsync_dir(gdir); !r) return std::unexpected(r.error());
    if (auto r = write_manifest(cdir, g); !r) return std::unexpected(r.error());
    return Choice{g, true, false};
}

// 1: the channel directory, created (with its parents) when missing. Every directory of the name
// must be a real directory under the persistent directory: a link planted in place of one would
// take the channel's files elsewhere. Missing ones are created first (and the walk made again). The
// channel directory's link count is kept for step 14.
struct ChannelDir {
    fs::path path;
    nlink_t links = 0;
};

Result<ChannelDir, RedexError> open_channel_dir(const fs::path& persistent_dir, std::string_view channel_name) {
    auto cdir = disk::channel_dir(persistent_dir, channel_name);
    if (!cdir) return std::unexpected(cdir.error());
    nlink_t cdir_links = 0;
    const auto check_dirs = [&]() -> Result<bool, RedexError> {
        fs::path p = persistent_dir;
        for (const auto& seg : cdir->lexically_relative(persistent_dir)) {
            p /= seg;
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0) {
                if (errno == ENOENT) return false;
                return std::unexpected(RedexError::io(p.string() + " is not a directory (os error 20)"));
            }
            if (!S_ISDIR(st.st_mode))
                return std::unexpected(RedexError::io(p.string() + " is not a directory (os error 20)"));
            cdir_links = st.st_nlink;
        }
        return true;
    };
    auto present = check_dirs();
    if (!present) return std::unexpected(present.error());
    if (!*present) {
        if (auto r = create_dirs(*cdir); !r) return std::unexpected(r.error());
        present = check_dirs();
        if (!present) return std::unexpected(present.error());
        if (!*present) return std::unexpected(RedexError::io(cdir->string() + " is not a directory (os error 20)"));
    }
    return ChannelDir{std::move(*cdir), cdir_links};
}

// 3: the generation's directory and files, when choosing it opened none (a new channel, or one
// migrated or found without a manifest). Each file is opened once, here: recovery reads and cuts
// through the descriptor the appends go on to use. A missing one is created (empty: no records).
Result<void, RedexError> open_generation_files(const fs::path& gdir, GenFiles& files) {
    if (auto r = create_dirs(gdir); !r) return std::unexpected(r.error());
    for (int i = 0; i < 3; ++i) {
        auto f = open_gen_file(gdir / file_name(static_cast<FileKind>(i)), true);
        if (!f) return std::unexpected(f.error());
        files[i] = std::move(*f);
    }
    return {};
}

// 12: `ts` at one record per `idx` record: a longer file is cut; missing records get the open time
// and are written (a torn trailing record is replaced). True when `ts` was written here, so the
// bytes read of it before are stale (and dropped).
Result<bool, RedexError> fit_ts(GenFile& ts_file, FileBytes& ts_map, uint64_t n, uint64_t now_ns) {
    const bool ts_exists = ts_map.exists();
    const uint64_t ts_size = ts_map.size();
    const uint64_t ts_records = ts_size / kTsRecordBytes;
    if (ts_records > n) {
        if (auto r = cut_file(ts_file, n * kTsRecordBytes); !r) return std::unexpected(r.error());
        return false;
    }
    if (ts_records == n && ts_exists && ts_size == ts_records * kTsRecordBytes) return false;
    ts_map.reset();
    const uint64_t have = ts_records;
    std::vector<uint8_t> tail;
    tail.reserve(static_cast<std::size_t>((n - have) * kTsRecordBytes));
    for (uint64_t i = have; i < n; ++i) le::put(tail, now_ns);
    // The descriptor appends: the tail lands right after the records kept.
    const int fd = ts_file.fd.get();
    if (auto r = platform::seam_ftruncate(fd, have * kTsRecordBytes); !r) return std::unexpected(io_error(r.error()));
    if (auto r = platform::seam_write_all(fd, tail); !r) return std::unexpected(io_error(r.error()));
    if (auto r = platform::seam_fdatasync(fd); !r) return std::unexpected(io_error(r.error()));
    return true;
}

// 14: an empty generation goes; an older complete one is superseded; a newer one was never live
// when the manifest names the chosen one. Anything else holds data this open could not use (a
// generation without `idx` or `dat`) and stays untouched. `manifest.tmp` goes too. Errors are
// ignored: what stays is removed at a later open.
void remove_stale_generations(const ChannelDir& dir, uint32_t gen, const Choice& choice) {
    // A directory's link count is 2 plus its subdirectories: at 3, the live generation (found by the
    // manifest, a real directory) is the channel directory's only one, and nothing needs a look.
    // (Counted before the writer lock: a writer that left a generation behind in between has it
    // removed at the next open. File systems that do not count subdirectories never show 3 here.)
    const fs::path& cdir = dir.path;
    const bool only_live = choice.opened && dir.links == 3;
    bool has_tmp = true;  // unless the listing says otherwise, removed all the same
    auto gens = only_live ? Result<std::vector<uint32_t>, RedexError>{} : list_generations(cdir, &has_tmp);
    if (!gens) has_tmp = true;
    if (gens) {
        for (uint32_t g : *gens) {
            if (g == gen) continue;
            const GenerationState st = generation_state(cdir, g);
            if (st == GenerationState::Empty || (g < gen && st == GenerationState::Complete) ||
                (g > gen && choice.committed))
                remove_generation_dir(cdir, g);
        }
    }
    if (has_tmp) {
        std::error_code ec;
        fs::remove(cdir / "manifest.tmp", ec);
    }
}

}  // namespace

Result<Recovered, RedexError> DiskSegment::open(const fs::path& persistent_dir, std::string_view channel_name,
                                                uint64_t every_n, uint64_t byte_threshold, uint64_t now_ns) {
    // 1
    auto dir = open_channel_dir(persistent_dir, channel_name);
    if (!dir) return std::unexpected(dir.error());
    const fs::path& cdir = dir->path;
    // Only one writer per channel directory, from before recovery touches anything until the file
    // is closed.
    auto writer_lock = WriterLock::acquire(cdir);
    if (!writer_lock) return std::unexpected(writer_lock.error());
    // 2, 3
    GenFiles files;
    auto choice = choose_generation(cdir, files);
    if (!choice) return std::unexpected(choice.error());
    const uint32_t gen = choice->gen;
    const fs::path gdir = generation_dir(cdir, gen);
    if (!choice->opened) {
        if (auto r = open_generation_files(gdir, files); !r) return std::unexpected(r.error());
    }
    GenFile& dat_file = files[0];
    GenFile& idx_file = files[1];
    GenFile& ts_file = files[2];

    // 4: a long `idx` is read where it lies (mapped), never copied: it costs no memory here.
    FileBytes idx_map;
    if (auto r = idx_map.load(idx_file, kMapRecordsFrom); !r) return std::unexpected(r.error());
    // Whether every file of the generation was there already: only a file created by this open
    // needs its directory entry flushed (step 13).
    const bool all_existed = dat_file.existed && idx_file.existed && ts_file.existed;
    const scan::IdxRecords idx{idx_map.data()};
    // 5
    FileBytes dat;
    if (auto r = dat.load(dat_file, kMapRecordsFrom); !r) return std::unexpected(r.error());
    uint64_t d_len = dat.size();
    uint64_t n = 0;  // records kept in idx
    bool partial = false;
    if (idx_map.exists()) {
        const scan::IdxEnd end = scan::idx_end(idx_map.data(), idx_map.size(), {dat.data(), d_len});
        n = end.records;
        partial = end.partial;
    }
    // 6
    if (partial) {
        if (auto r = cut_file(idx_file, n * kIdxRecordBytes); !r) return std::unexpected(r.error());
    }
    // 7
    if (const uint64_t keep = scan::untorn_records(idx, n, d_len); keep < n) {
        n = keep;
        if (auto r = cut_file(idx_file, n * kIdxRecordBytes); !r) return std::unexpected(r.error());
    }
    // 8
    if (auto r = cut_unreferenced_dat(dat_file, scan::referenced_end(idx, n), d_len); !r)
        return std::unexpected(r.error());
    // 9: how many timestamps are stored (checked against the idx length in step 12)
    FileBytes ts_map;
    if (auto r = ts_map.load(ts_file, kMapRecordsFrom); !r) return std::unexpected(r.error());
    // 10, 11: the checksums and the sequence order (against `dat` as step 8 left it).
    scan::Survivors kept = scan::check_records(idx, {dat.data(), d_len}, n);
    if (kept.keep < n) {
        while (!kept.holes.empty() && kept.holes.back() >= kept.keep) kept.holes.pop_back();
        n = kept.keep;
        if (auto r = cut_file(idx_file, n * kIdxRecordBytes); !r) return std::unexpected(r.error());
        // The payloads of the cut records are now unreferenced: cut them too.
        if (auto r = cut_unreferenced_dat(dat_file, scan::referenced_end(idx, n), d_len); !r)
            return std::unexpected(r.error());
    }
    // 10b (after the cuts of step 11), 10a
    const uint64_t next_seq = scan::next_seq(idx, n, kept);
    std::vector<uint64_t> hole_seqs = scan::hole_seqs(idx, n, kept);
    // 12
    auto ts_rewritten = fit_ts(ts_file, ts_map, n, now_ns);
    if (!ts_rewritten) return std::unexpected(ts_rewritten.error());

    // 13: the descriptors recovery used, at the lengths it left: `idx` and `ts` at exactly their
    // records (cut, or written out, to that), `dat` at what it kept.
    auto seg = std::make_shared<DiskSegment>(cdir, gen, every_n, byte_threshold);
    {
        platform::UniqueFd fds[3] = {std::move(dat_file.fd), std::move(idx_file.fd), std::move(ts_file.fd)};
        const uint64_t lens[3] = {d_len, n * kIdxRecordBytes, n * kTsRecordBytes};
        seg->adopt_handles(fds, lens);
    }
    // Files created by this open (the handles', or a rebuilt `ts`): make their directory entries
    // durable. When all three were there, the directory did not change and a flush would only cost
    // a round trip to the disk.
    if (!all_existed) {
        if (auto r = fsync_dir(gdir); !r) return std::unexpected(r.error());
    }
    // 14
    remove_stale_generations(*dir, gen, *choice);

    // 15: the kept records as views of `idx` and `ts`, which hold exactly them now: the bytes
    // recovery read them from (cuts only shortened the files to them), or `ts` read again when
    // it was written here.
    std::shared_ptr<const StoredRecords> records;
    if (!*ts_rewritten) {
        records = StoredRecords::adopt(idx_map.release(), ts_map.release(), n);
    } else {
        idx_map.reset();
        auto reopened = StoredRecords::open(gdir / "idx", gdir / "ts", n);
        if (!reopened) return std::unexpected(reopened.error());
        records = std::move(*reopened);
    }
    Recovered out;
    out.next_seq = next_seq;
    out.segment = std::move(seg);
    out.lock = std::move(*writer_lock);
    out.records = std::move(records);
    out.checksum_failures = kept.holes.size();
    out.hole_seqs = std::move(hole_seqs);
    out.holes = std::move(kept.holes);
    if (kept.last_good) out.last_seq = kept.last_good_seq;
    out.heap = dat.into_heap(*out.segment, d_len);
    return out;
}

Result<bool, RedexError> DiskSegment::discard_unreadable(const fs::path& persistent_dir,
                                                         std::string_view channel_name) {
    auto cdir = disk::channel_dir(persistent_dir, channel_name);
    if (!cdir) return std::unexpected(cdir.error());
    struct stat st {};
    if (::lstat(cdir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    auto writer_lock = WriterLock::acquire(*cdir);
    if (!writer_lock) return std::unexpected(writer_lock.error());
    auto gens = list_generations(*cdir);
    if (!gens) return std::unexpected(gens.error());
    bool broken = false;
    for (uint32_t g : *gens) {
        const GenerationState state = generation_state(*cdir, g);
        if (state == GenerationState::Complete) return false;
        broken = broken || state == GenerationState::Broken;
    }
    const std::optional<uint32_t> named = read_manifest(*cdir);
    const bool named_missing = named && std::find(gens->begin(), gens->end(), *named) == gens->end();
    if (!broken && !named_missing) return false;
    for (uint32_t g : *gens) remove_generation_dir(*cdir, g);
    std::error_code ec;
    fs::remove(*cdir / "manifest", ec);
    fs::remove(*cdir / "manifest.tmp", ec);
    for (const char* name : {"idx", "dat", "ts"}) fs::remove(*cdir / name, ec);
    if (auto r = fsync_dir(*cdir); !r) return std::unexpected(r.error());
    return true;
}

}  // namespace qel::redex::disk
