// Dropping entries from the front of a RedEX file: retention, compact_to and skip_to.
//
// Neither operation renumbers entries or lowers next_seq. Both rebase the kept offsets: the first
// kept payload moves to offset 0 and the heap base goes back to 0, for heap-only files as for
// persistent ones (whose new generation's `dat` starts at that payload). Offsets never leave the
// file, and without the rebase a heap-only file would reach the u32 offset ceiling after ~4 GiB of
// appends however much it dropped.

#include <algorithm>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/le_bytes.hpp"
#include "redex/disk/layout.hpp"
#include "redex/disk/segment.hpp"
#include "redex/file.hpp"

namespace qel::redex {

namespace {

// The dat offset the kept entries start at: the first kept non-inline payload, else the heap end.
uint64_t dat_base_of(const FileIndex& index, std::size_t first_kept, uint64_t heap_end) {
    for (std::size_t i = first_kept; i < index.size(); ++i) {
        const RedexIndexEntry e = index[i];
        if (!e.is_inline()) return e.offset;
    }
    return heap_end;
}

}  // namespace

void RedexFile::drop_front_locked(std::size_t k, uint64_t dat_base) {
    index_.drop_front(k);
    heap_.trim_before(dat_base);
    index_.shift_offsets(heap_.base());
    heap_.set_base(0);
}

uint64_t RedexFile::retention_drop_count_locked(uint64_t now) {
    const std::size_t n = index_.size();
    uint64_t count = 0;
    if (config_.retention_max_events && n > *config_.retention_max_events)
        count = std::max<uint64_t>(count, n - *config_.retention_max_events);
    if (config_.retention_max_bytes) {
        uint64_t total = 0;
        for (std::size_t i = n; i-- > 0;) {
            total += index_[i].retention_cost();
            if (total > *config_.retention_max_bytes) {
                count = std::max<uint64_t>(count, i + 1);
                break;
            }
        }
    }
    if (config_.retention_max_age_ns) {
        const uint64_t age = *config_.retention_max_age_ns;
        const uint64_t cutoff = now > age ? now - age : 0;
        for (std::size_t i = n; i-- > 0;) {
            if (index_.timestamp(i) < cutoff) {
                count = std::max<uint64_t>(count, i + 1);
                break;
            }
        }
    }
    return std::min<uint64_t>(count, n);
}

uint64_t RedexFile::retention_drop_count() {
    const uint64_t now = now_ns();
    std::lock_guard lock(state_);
    return retention_drop_count_locked(now);
}

Result<uint64_t, RedexError> RedexFile::apply_retention() {
    const uint64_t now = now_ns();
    std::lock_guard lock(state_);
    const uint64_t count = retention_drop_count_locked(now);
    if (count == 0) return uint64_t{0};
    if (auto r = compact_locked(count); !r) return std::unexpected(r.error());
    return count;
}

Result<void, RedexError> RedexFile::compact_to(uint64_t drop_count) {
    std::lock_guard lock(state_);
    return compact_locked(drop_count);
}

Result<void, RedexError> RedexFile::compact_locked(uint64_t drop_count) {
    // Unreadable entries (numbered, not servable until written back) are entries like the others: a
    // compaction drops those older than its first kept entry with the front and keeps every later one
    // as a placeholder record in the new generation, so a restart still finds it missing and a repair
    // can still write it back. With nothing to drop, a persistent file whose first entries are holes
    // below a readable one (a record superseded by the entries after it) writes the next generation
    // without just those; a kept entry above them carries the numbering across a restart.
    const bool front_holes = drop_count == 0 && disk_ && !index_.empty() && !unreadable_.empty() &&
                             unreadable_.begin()->first < index_.front().seq;
    if (drop_count == 0 && !front_holes) return {};
    const std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(drop_count, index_.size()));
    const uint64_t dat_base = dat_base_of(index_, k, heap_.end());
    for (std::size_t i = k; i < index_.size(); ++i) {
        const auto e = index_[i];
        if (!e.is_inline() && e.offset < dat_base)
            return std::unexpected(RedexError::encode(fmt::format(
                "compact_to: heap entry with payload_offset={} below dat_base={} would corrupt the new dat layout",
                e.offset, dat_base)));
    }
    if (disk_) {
        // A closed file has given up its writer lock: its files may belong to another writer now.
        if (is_closed()) return std::unexpected(RedexError::closed());
        if (disk_->poisoned()) return std::unexpected(RedexError::io("redex segment is poisoned; refusing compact_to"));
        const std::size_t kept = index_.size() - k;
        if (disk_->live_gen() == UINT32_MAX)
            return std::unexpected(RedexError::io(
                "compact_to: live_gen at u32::MAX; refusing further compactions (re-create the channel to reset)"));
        (void)kept;
        const uint64_t seq_lo = k < index_.size() ? index_[k].seq : next_seq();
        const auto g = encode_generation_locked(k, index_.size(), dat_base, seq_lo, next_seq());
        const auto& idx = g.idx;
        const auto& ts = g.ts;
        if (auto r = disk_->switch_generation(idx, ts, dat_base); !r) return r;
        drop_front_locked(k, dat_base);
        // The kept bytes now live from offset 0 of the new generation's `dat`: view that file, so
        // the old one's space goes once no reader holds a slice of it.
        if (heap_.is_file_view()) heap_.rebind_file(disk_->dup_dat());
        restore_stored_locked(g.holes);
        if (k > 0 || front_holes) unreadable_floor_ = seq_lo;
        adopt_generation_holes_locked(g);
        prune_unreadable_locked(false);
        return {};
    }
    drop_front_locked(k, dat_base);
    if (k > 0) unreadable_floor_ = index_.empty() ? next_seq() : index_.front().seq;
    prune_unreadable_locked(false);
    return {};
}

void RedexFile::restore_stored_locked(std::span<const uint64_t> holes) {
    // The new generation holds exactly the retained entries (and the placeholders of unreadable
    // ones): read them from there as an open does (the old generation's files go with the views of
    // them). Where the views cannot be made, the entries stay as they are.
    const auto dir = disk_->live_dir();
    auto records = StoredRecords::open(dir / "idx", dir / "ts", index_.size() + holes.size());
    if (!records) return;
    FileIndex probe;
    probe.assign_stored(*records, holes);
    if (probe.size() != index_.size()) return;
    // The first and last records are enough to catch a view of the wrong files.
    if (!index_.empty())
        for (std::size_t i : {std::size_t{0}, index_.size() - 1})
            if (probe[i] != index_[i]) return;
    index_.assign_stored(std::move(*records), holes);
}

Result<void, RedexError> RedexFile::skip_to(uint64_t target) {
    if (is_closed()) return std::unexpected(RedexError::closed());
    if (disk_) return std::unexpected(RedexError::channel("skip_to not supported on persistent files in v1"));
    std::lock_guard lock(state_);
    if (next_seq() >= target) return {};
    const std::size_t k = lower_bound_locked(target);
    drop_front_locked(k, dat_base_of(index_, k, heap_.end()));
    next_seq_.store(target, std::memory_order_release);
    unreadable_floor_ = target;
    prune_unreadable_locked(false);
    return {};
}

Result<void, RedexError> RedexFile::skip_persistent_to(uint64_t target) {
    if (is_closed()) return std::unexpected(RedexError::closed());
    if (!disk_) return skip_to(target);
    std::lock_guard lock(state_);
    if (next_seq() >= target) return {};
    // Everything below `target` goes as a new generation; the raised next_seq lives in memory only.
    if (auto r = compact_locked(lower_bound_locked(target)); !r) return r;
    next_seq_.store(target, std::memory_order_release);
    unreadable_floor_ = target;
    prune_unreadable_locked(false);
    return {};
}

}  // namespace qel::redex
