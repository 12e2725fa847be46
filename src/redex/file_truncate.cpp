// RedexFile::truncate_from: the replication repair of a member whose tail disagrees with its leader.
#include <fmt/format.h>

#include "base/le_bytes.hpp"
#include "redex/disk/layout.hpp"
#include "redex/disk/segment.hpp"
#include "redex/file.hpp"

namespace qel::redex {

Result<uint64_t, RedexError> RedexFile::truncate_from(uint64_t seq) {
    auto cut = truncate_locked(seq);
    if (cut && cut->second) {
        std::vector<std::shared_ptr<const std::function<void()>>> listeners;
        {
            std::lock_guard g(rewind_listeners_lock_);
            for (const auto& l : rewind_listeners_)
                if (auto live = l.lock()) listeners.push_back(std::move(live));
        }
        for (const auto& l : listeners) (*l)();
    }
    if (!cut) return std::unexpected(std::move(cut.error()));
    return cut->first;
}

void RedexFile::add_rewind_listener(std::weak_ptr<const std::function<void()>> listener) {
    std::lock_guard g(rewind_listeners_lock_);
    std::erase_if(rewind_listeners_, [](const auto& l) { return l.expired(); });
    rewind_listeners_.push_back(std::move(listener));
}

Result<std::pair<uint64_t, bool>, RedexError> RedexFile::truncate_locked(uint64_t seq) {
    if (is_closed()) return std::unexpected(RedexError::closed());
    std::lock_guard lock(state_);
    if (seq >= next_seq()) return std::pair<uint64_t, bool>{0, false};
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
    // A tail that had reached the end waits for the next seq it has not seen; the seqs from the cut
    // on are given out again to new entries, which it would otherwise skip up to where it stood (a
    // fold following the channel stalled there). It gets them as they come. A tail that starts
    // ahead of the end keeps its start.
    const uint64_t end = next_seq();
    for (Subscriber& s : subscribers_)
        if (s.from_seq > seq && s.from_seq <= end) s.from_seq = seq;
    // Counted before the numbers are given out again, under the state lock: a reader that reads
    // entries after this sees the count moved when it looks next.
    rewinds_.fetch_add(1, std::memory_order_acq_rel);
    next_seq_.store(seq, std::memory_order_release);
    if (disk_) {
        restore_stored_locked(g.holes);
        adopt_generation_holes_locked(g);
    }
    prune_unreadable_locked(false);
    return std::pair<uint64_t, bool>{dropped, true};
}

}  // namespace qel::redex
