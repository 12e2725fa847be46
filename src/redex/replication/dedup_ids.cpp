#include "redex/replication/dedup_ids.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/le_bytes.hpp"
#include "base/xxh3.hpp"
#include "platform/fs.hpp"

namespace qel::redex::replication {

namespace fs = std::filesystem;

std::vector<DedupMark> parse_dedup_ids(std::span<const uint8_t> bytes, uint64_t next_seq) {
    std::vector<DedupMark> out;
    for (size_t at = 0; bytes.size() - at >= kDedupRecordBytes; at += kDedupRecordBytes) {
        const uint8_t* p = bytes.data() + at;
        if (xxh3_64(std::span<const uint8_t>(p, 24)) != le::get64(p + 24)) break;
        DedupMark m;
        m.seq = le::get64(p);
        std::memcpy(m.id.data(), p + 8, m.id.size());
        if (m.seq < next_seq) out.push_back(m);
    }
    return out;
}

std::vector<uint8_t> encode_dedup_ids(std::span<const DedupMark> marks) {
    std::vector<uint8_t> out;
    out.reserve(marks.size() * kDedupRecordBytes);
    for (const auto& m : marks) {
        const size_t at = out.size();
        le::put(out, m.seq);
        out.insert(out.end(), m.id.begin(), m.id.end());
        le::put(out, xxh3_64(std::span<const uint8_t>(out.data() + at, 24)));
    }
    return out;
}

DedupIds::DedupIds(DedupIds&& o) noexcept
    : path_(std::move(o.path_)), by_id_(std::move(o.by_id_)), by_seq_(std::move(o.by_seq_)), on_file_(o.on_file_) {}

DedupIds& DedupIds::operator=(DedupIds&& o) noexcept {
    if (this != &o) {
        std::scoped_lock g(lock_, o.lock_);
        path_ = std::move(o.path_);
        by_id_ = std::move(o.by_id_);
        by_seq_ = std::move(o.by_seq_);
        on_file_ = o.on_file_;
    }
    return *this;
}

Result<DedupIds, ReplicationError> DedupIds::open(fs::path path, uint64_t next_seq) {
    DedupIds d;
    std::error_code ec;
    if (fs::exists(path, ec)) {
        // The file holds at most twice the bounded set before it is rewritten; far above that.
        auto bytes = platform::read_state_file(path, std::size_t{16} << 20);
        if (!bytes)
            return std::unexpected(ReplicationError::state_file(fmt::format("dedup ids: {}", bytes.error().message)));
        const auto marks = parse_dedup_ids(*bytes, next_seq);
        for (const auto& m : marks) (void)d.record_locked(m.seq, m.id);
        d.path_ = path;
        d.on_file_ = bytes->size() / kDedupRecordBytes;
        if (marks.size() * kDedupRecordBytes != bytes->size() || d.by_id_.size() != marks.size())
            if (!d.rewrite_locked())
                return std::unexpected(
                    ReplicationError::state_file(fmt::format("dedup ids: rewrite {}", path.string())));
        return d;
    }
    d.path_ = std::move(path);
    return d;
}

std::optional<uint64_t> DedupIds::find(const DedupId& id) const {
    std::lock_guard g(lock_);
    if (auto it = by_id_.find(id); it != by_id_.end()) return it->second;
    return std::nullopt;
}

bool DedupIds::record_locked(uint64_t seq, const DedupId& id) {
    if (by_id_.contains(id)) return false;
    if (by_id_.size() >= kMaxDedupIds) {
        // The lowest seq goes first; an id below every kept one is not worth keeping.
        auto low = by_seq_.begin();
        if (seq <= low->first) return false;
        by_id_.erase(low->second);
        by_seq_.erase(low);
    }
    by_id_.emplace(id, seq);
    by_seq_.emplace(seq, id);
    return true;
}

bool DedupIds::record(uint64_t seq, const DedupId& id) {
    const DedupMark m{seq, id};
    return record_all(std::span<const DedupMark>(&m, 1), seq + 1);
}

bool DedupIds::record_all(std::span<const DedupMark> marks, uint64_t next_seq) {
    std::lock_guard g(lock_);
    std::vector<DedupMark> added;
    for (const auto& m : marks)
        if (m.seq < next_seq && record_locked(m.seq, m.id)) added.push_back(m);
    if (!path_ || added.empty()) return true;
    if (on_file_ + added.size() > 2 * kMaxDedupIds) return rewrite_locked();
    auto fd = platform::open_regular_checked(*path_, O_WRONLY | O_APPEND | O_CREAT, 0600,
                                             fmt::format("open {}", path_->string()));
    if (!fd) return false;
    if (!platform::write_all(fd->get(), encode_dedup_ids(added))) return false;
    on_file_ += added.size();
    // On disk before the entries they name are reported or acknowledged (their sync comes after).
    return ::fdatasync(fd->get()) == 0;
}

std::vector<DedupMark> DedupIds::between(uint64_t lo, uint64_t hi, size_t max) const {
    std::lock_guard g(lock_);
    std::vector<DedupMark> out;
    if (lo >= hi) return out;
    auto end = by_seq_.lower_bound(hi);
    for (auto it = end; it != by_seq_.begin() && out.size() < max;) {
        --it;
        if (it->first < lo) break;
        out.push_back({it->first, it->second});
    }
    std::reverse(out.begin(), out.end());
    return out;
}

bool DedupIds::truncate(uint64_t seq) {
    std::lock_guard g(lock_);
    auto from = by_seq_.lower_bound(seq);
    if (from == by_seq_.end()) return true;
    for (auto it = from; it != by_seq_.end(); ++it) by_id_.erase(it->second);
    by_seq_.erase(from, by_seq_.end());
    return rewrite_locked();
}

size_t DedupIds::size() const {
    std::lock_guard g(lock_);
    return by_id_.size();
}

bool DedupIds::rewrite_locked() {
    if (!path_) return true;
    std::vector<DedupMark> all;
    all.reserve(by_seq_.size());
    for (const auto& [seq, id] : by_seq_) all.push_back({seq, id});
    auto done = platform::replace_file(*path_, encode_dedup_ids(all),
                                       {.mode = 0600, .exact_mode = false, .dir_sync = platform::DirSync::BestEffort});
    if (!done) return false;
    on_file_ = all.size();
    return true;
}

}  // namespace qel::redex::replication
