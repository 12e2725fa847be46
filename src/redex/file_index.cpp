#include "redex/file_index.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/le_bytes.hpp"
#include "platform/fs.hpp"
#include "platform/sys.hpp"
#include "redex/disk/layout.hpp"

namespace qel::redex {

namespace fs = std::filesystem;

StoredRecords::~StoredRecords() {
    for (Region* r : {&idx_, &ts_})
        if (r->addr != nullptr) ::munmap(r->addr, r->len);
}

Result<void, RedexError> StoredRecords::load(const fs::path& path, std::size_t len, Region& out) {
    if (len == 0) return {};
    auto fd = platform::open_regular_checked(path, O_RDONLY, 0, "open");
    if (!fd) return std::unexpected(disk::io_error(fd.error()));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(disk::io_error(platform::last_os_error("fstat")));
    if (static_cast<uint64_t>(st.st_size) < len)
        return std::unexpected(RedexError::io(
            fmt::format("{} holds {} bytes, fewer than the {} its records need", path.string(), st.st_size, len)));
    // A few thousand records are read: for them a mapping costs more than the copy it saves.
    void* p = len < (64u << 10) ? MAP_FAILED : ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd->get(), 0);
    if (p != MAP_FAILED) {
        out.addr = p;
        out.len = len;
        return {};
    }
    // Otherwise (a small file, no address space, a file system without mappings) they are read in.
    out.copy.resize(len);
    std::size_t at = 0;
    while (at < len) {
        const ssize_t n = platform::sys::pread(fd->get(), out.copy.data() + at, len - at, static_cast<off_t>(at));
        if (n < 0) return std::unexpected(disk::io_error(platform::last_os_error("pread")));
        if (n == 0) return std::unexpected(RedexError::io(fmt::format("{}: unexpected end of file", path.string())));
        at += static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::shared_ptr<const StoredRecords>, RedexError> StoredRecords::open(const fs::path& idx, const fs::path& ts,
                                                                             uint64_t count) {
    auto out = std::make_shared<StoredRecords>();
    if (count > SIZE_MAX / disk::kIdxRecordBytes)
        return std::unexpected(RedexError::io(fmt::format("{}: too many records to map", idx.string())));
    out->count_ = count;
    if (auto r = load(idx, static_cast<std::size_t>(count * disk::kIdxRecordBytes), out->idx_); !r)
        return std::unexpected(r.error());
    if (auto r = load(ts, static_cast<std::size_t>(count * disk::kTsRecordBytes), out->ts_); !r)
        return std::unexpected(r.error());
    return std::shared_ptr<const StoredRecords>(std::move(out));
}

std::shared_ptr<const StoredRecords> StoredRecords::adopt(Bytes idx, Bytes ts, uint64_t count) {
    auto out = std::make_shared<StoredRecords>();
    out->count_ = count;
    out->idx_.addr = idx.addr;
    out->idx_.len = idx.map_len;
    out->idx_.copy = std::move(idx.copy);
    out->ts_.addr = ts.addr;
    out->ts_.len = ts.map_len;
    out->ts_.copy = std::move(ts.copy);
    return out;
}

void FileIndex::assign_stored(std::shared_ptr<const StoredRecords> records, std::span<const uint64_t> holes) {
    clear();
    if (!records || records->count() == 0) return;
    hole_keys_.reserve(holes.size());
    for (std::size_t j = 0; j < holes.size(); ++j) hole_keys_.push_back(holes[j] - j);
    stored_end_ = static_cast<std::size_t>(records->count() - holes.size());
    records_ = std::move(records);
}

void FileIndex::clear() {
    records_.reset();
    repaired_.clear();
    hole_keys_.clear();
    stored_begin_ = stored_end_ = 0;
    shift_ = 0;
    tail_.clear();
    tail_ts_.clear();
}

uint64_t FileIndex::position(std::size_t n) const {
    if (hole_keys_.empty()) return n;
    // Hole j lies before the n-th readable record when fewer than n + 1 readable records precede it.
    const auto holes_before = std::upper_bound(hole_keys_.begin(), hole_keys_.end(), uint64_t(n)) - hole_keys_.begin();
    return n + static_cast<uint64_t>(holes_before);
}

RedexIndexEntry FileIndex::stored_at(std::size_t i) const {
    const uint64_t p = position(stored_begin_ + i);
    if (!repaired_.empty()) {
        if (auto it = repaired_.find(p); it != repaired_.end()) {
            RedexIndexEntry e = it->second;
            if (!e.is_inline()) e.offset = static_cast<uint32_t>(e.offset - shift_);
            return e;
        }
    }
    RedexIndexEntry e = disk::decode_idx_record(records_->idx() + p * disk::kIdxRecordBytes);
    if (!e.is_inline()) e.offset = static_cast<uint32_t>(e.offset - shift_);
    return e;
}

uint64_t FileIndex::timestamp(std::size_t i) const {
    const std::size_t s = stored_size();
    if (i >= s) return tail_ts_[i - s];
    return le::get64(records_->ts() + position(stored_begin_ + i) * disk::kTsRecordBytes);
}

std::size_t FileIndex::lower_bound(uint64_t seq) const {
    const std::size_t s = stored_size();
    if (s > 0 && (*this)[s - 1].seq >= seq) {
        std::size_t lo = 0, hi = s - 1;  // the answer lies in [lo, hi]
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if ((*this)[mid].seq < seq)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }
    auto it = std::lower_bound(tail_.begin(), tail_.end(), seq,
                               [](const RedexIndexEntry& e, uint64_t v) { return e.seq < v; });
    return s + static_cast<std::size_t>(it - tail_.begin());
}

void FileIndex::push_back(const RedexIndexEntry& e, uint64_t ts) {
    tail_.push_back(e);
    tail_ts_.push_back(ts);
}

void FileIndex::append(std::span<const RedexIndexEntry> entries, uint64_t ts) {
    tail_.insert(tail_.end(), entries.begin(), entries.end());
    tail_ts_.insert(tail_ts_.end(), entries.size(), ts);
}

void FileIndex::drop_front(std::size_t k) {
    const std::size_t s = stored_size();
    if (k >= s) {
        const std::size_t t = std::min(k - s, tail_.size());
        tail_.erase(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(t));
        tail_ts_.erase(tail_ts_.begin(), tail_ts_.begin() + static_cast<std::ptrdiff_t>(t));
        // No stored record is retained any more: the view goes with them.
        records_.reset();
        repaired_.clear();
        hole_keys_.clear();
        stored_begin_ = stored_end_ = 0;
        shift_ = 0;
        return;
    }
    stored_begin_ += k;
}

void FileIndex::truncate(std::size_t keep) {
    const std::size_t s = stored_size();
    if (keep >= s) {
        const std::size_t t = std::min(keep - s, tail_.size());
        tail_.resize(t);
        tail_ts_.resize(t);
        return;
    }
    tail_.clear();
    tail_ts_.clear();
    stored_end_ = stored_begin_ + keep;
    if (keep == 0) drop_front(0);
}

void FileIndex::shift_offsets(uint64_t shift) {
    if (shift == 0) return;
    if (stored_size() > 0) shift_ += shift;
    for (auto& e : tail_)
        if (!e.is_inline()) e.offset = static_cast<uint32_t>(e.offset - shift);
}

std::optional<uint64_t> FileIndex::stored_position(std::size_t i) const {
    const std::size_t s = stored_size();
    if (i < s) return position(stored_begin_ + i);
    // Appended since the records were stored: they follow them in `idx`, holes included.
    if (i >= size() || (stored_begin_ != 0 && s == 0)) return std::nullopt;
    return (records_ ? records_->count() : 0) + (i - s);
}

void FileIndex::replace(std::size_t i, const RedexIndexEntry& e) {
    const std::size_t s = stored_size();
    if (i >= s) {
        tail_[i - s] = e;
        return;
    }
    RedexIndexEntry stored = e;
    if (!stored.is_inline()) stored.offset = static_cast<uint32_t>(stored.offset + shift_);
    repaired_[position(stored_begin_ + i)] = stored;
}

bool FileIndex::restore_hole(uint64_t pos, const RedexIndexEntry& e) {
    if (!records_ || pos >= records_->count()) return false;
    // Hole j lies at hole_keys_[j] + j; those positions ascend.
    std::size_t j = 0;
    while (j < hole_keys_.size() && hole_keys_[j] + j < pos) ++j;
    if (j == hole_keys_.size() || hole_keys_[j] + j != pos) return false;
    const uint64_t before = hole_keys_[j];  // readable records before it
    if (before < stored_begin_ || before > stored_end_) return false;
    hole_keys_.erase(hole_keys_.begin() + static_cast<std::ptrdiff_t>(j));
    for (std::size_t k = j; k < hole_keys_.size(); ++k) ++hole_keys_[k];
    ++stored_end_;
    RedexIndexEntry stored = e;
    if (!stored.is_inline()) stored.offset = static_cast<uint32_t>(stored.offset + shift_);
    repaired_[pos] = stored;
    return true;
}

std::vector<uint64_t> FileIndex::timestamps() const {
    std::vector<uint64_t> out;
    out.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) out.push_back(timestamp(i));
    return out;
}

}  // namespace qel::redex
