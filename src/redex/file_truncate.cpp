// RedexFile::truncate_from: the replication repair of a member whose tail disagrees with its leader.
#include <fmt/format.h>

#include "base/le_bytes.hpp"
#include "redex/disk/layout.hpp"
#include "redex/disk/segment.hpp"
#include "redex/file.hpp"

namespace qel::redex {

Result<uint64_t, RedexError> RedexFile::truncate_from(uint64_t seq) {
    if (is_closed()) return std::unexpected(RedexError::closed());
    std::lock_guard lock(state_);
    if (seq >= next_seq()) return uint64_t{0};
    const std::size_t keep = lower_bound_locked(seq);
    const uint64_t dropped = index_.size() - keep;
    if (disk_) {
        if (disk_->poisoned())
            return std::unexpected(RedexError::io("redex segment is poisoned; refusing truncate_from"));
        // The kept records as the next generation. Its `dat` is the old one whole: the bytes past the
        // kept entries are referenced by nothing, and appends go after them as before.
        std::vector<uint8_t> idx;
        idx.reserve(keep * disk::kIdxRecordBytes);
        std::vector<uint8_t> ts;
        ts.reserve(keep * disk::kTsRecordBytes);
        for (std::size_t i = 0; i < keep; ++i) {
            const auto rec = disk::encode_idx_record(index_[i]);
            idx.insert(idx.end(), rec.begin(), rec.end());
            le::put(ts, index_.timestamp(i));
        }
        if (auto r = disk_->switch_generation(idx, ts, 0); !r) return std::unexpected(r.error());
        holes_on_disk_.store(0, std::memory_order_relaxed);
        if (heap_.is_file_view()) heap_.rebind_file(disk_->dup_dat());
    }
    index_.truncate(keep);
    next_seq_.store(seq, std::memory_order_release);
    if (disk_) restore_stored_locked();
    prune_unreadable_locked(disk_ != nullptr);
    return dropped;
}

}  // namespace qel::redex
