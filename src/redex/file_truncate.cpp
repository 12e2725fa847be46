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
    GenerationRecords g;
    if (disk_) {
        if (disk_->poisoned())
            return std::unexpected(RedexError::io("redex segment is poisoned; refusing truncate_from"));
        // The kept records as the next generation (with the placeholders of unreadable entries
        // below the cut). Its `dat` is the old one whole: the bytes past the kept entries are
        // referenced by nothing, and appends go after them as before.
        g = encode_generation_locked(0, keep, 0, 0, seq);
        const auto& idx = g.idx;
        const auto& ts = g.ts;
        if (auto r = disk_->switch_generation(idx, ts, 0); !r) return std::unexpected(r.error());
        if (heap_.is_file_view()) heap_.rebind_file(disk_->dup_dat());
    }
    index_.truncate(keep);
    next_seq_.store(seq, std::memory_order_release);
    if (disk_) {
        restore_stored_locked(g.holes);
        adopt_generation_holes_locked(g);
    }
    prune_unreadable_locked(false);
    return dropped;
}

}  // namespace qel::redex
