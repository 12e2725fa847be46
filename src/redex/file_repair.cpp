// RedexFile: entries it numbers but cannot serve (damaged on disk), and writing them back.
//
// An entry is unreadable when recovery found its idx record failing its checksum (a hole: the record
// stays in `idx`, numbered by its position) or when its bytes failed their checksum at a read or a
// scrub. Such an entry is never stepped over silently: read_range_checked fails naming it, the
// servable prefix (servable_next_seq) ends before it, and replication fetches it from a member that
// holds it verified and writes it back with repair_entry. The payload goes to the end of `dat` like an
// append's; the entry's own idx record is then written over in place, so the entry keeps its position
// and its number, and the next open reads it like any other.

#include <fmt/format.h>

#include "base/le_bytes.hpp"
#include "redex/disk/layout.hpp"
#include "redex/disk/segment.hpp"
#include "redex/file.hpp"

namespace qel::redex {

namespace {

constexpr uint64_t kRepairOffsetMax = 0xFFFFFFFFull;

RedexError unreadable_entry_error(const std::string& name, uint64_t seq) {
    return RedexError::io(
        fmt::format("entry at seq {} of '{}' is unreadable (damaged on disk; not repaired yet)", seq, name));
}

}  // namespace

void RedexFile::note_unreadable_locked(std::size_t i, const RedexIndexEntry& e) {
    (void)i;
    unreadable_.try_emplace(e.seq, std::nullopt);
    refresh_first_unreadable_locked();
}

void RedexFile::prune_unreadable_locked(bool positions_gone) {
    const uint64_t next = next_seq();
    const uint64_t floor = unreadable_floor_;
    std::erase_if(unreadable_, [&](const auto& kv) { return kv.first < floor || kv.first >= next; });
    if (positions_gone)
        for (auto& [seq, pos] : unreadable_) pos.reset();
    refresh_first_unreadable_locked();
}

std::vector<uint64_t> RedexFile::unreadable_seqs(uint64_t start, uint64_t end) {
    std::lock_guard lock(state_);
    std::vector<uint64_t> out;
    for (auto it = unreadable_.lower_bound(start); it != unreadable_.end() && it->first < end; ++it)
        out.push_back(it->first);
    return out;
}

std::optional<RedexError> RedexFile::stale_copy_error() const {
    if (const auto wait = leader_wait_.load(); wait && wait->stale)
        if (std::string text = wait->stale(); !text.empty())
            return RedexError::channel(fmt::format("replication: {}", text));
    return std::nullopt;
}

uint64_t RedexFile::checked_read_end(uint64_t end) const {
    if (const auto wait = leader_wait_.load(); wait && wait->checked_end) return std::min(end, wait->checked_end());
    return end;
}

Result<std::vector<RedexEvent>, RedexError> RedexFile::read_range_checked(uint64_t start, uint64_t end) {
    if (auto stale = stale_copy_error()) return std::unexpected(std::move(*stale));
    end = checked_read_end(end);
    if (end <= start) return std::vector<RedexEvent>{};
    auto out = read_range(start, end);
    std::lock_guard lock(state_);
    if (auto it = unreadable_.lower_bound(start); it != unreadable_.end() && it->first < end)
        return std::unexpected(unreadable_entry_error(name_, it->first));
    return out;
}

std::pair<uint64_t, uint64_t> RedexFile::scrub(uint64_t from_seq, std::size_t max_entries) {
    std::lock_guard lock(state_);
    uint64_t found = 0;
    std::size_t i = lower_bound_locked(from_seq);
    const std::size_t end = std::min(index_.size(), i + max_entries);
    for (; i < end; ++i) {
        const RedexIndexEntry e = index_[i];
        if (unreadable_.contains(e.seq)) continue;
        if (!materialise_locked(e)) {
            note_unreadable_locked(i, e);
            ++found;
        }
    }
    return {i < index_.size() ? index_[i].seq : 0, found};
}

Result<bool, RedexError> RedexFile::repair_entry(uint64_t seq, std::span<const uint8_t> payload) {
    if (is_closed()) return std::unexpected(RedexError::closed());
    std::lock_guard lock(state_);
    if (disk_ && is_closed()) return std::unexpected(RedexError::closed());
    auto it = unreadable_.find(seq);
    if (it == unreadable_.end()) return false;
    // Where the entry lives: an entry the index still holds, or a hole's record.
    std::optional<std::size_t> at;
    if (const std::size_t i = lower_bound_locked(seq); i < index_.size() && index_[i].seq == seq) at = i;
    std::optional<uint64_t> position = it->second;
    if (at) position = index_.stored_position(*at);
    if (!at && !position)
        return std::unexpected(RedexError::io(fmt::format(
            "entry at seq {} of '{}' cannot be written back: its record is no longer in the live generation", seq,
            name_)));
    if (!index_.unshifted())
        return std::unexpected(RedexError::io(fmt::format(
            "entry at seq {} of '{}' cannot be written back: the stored records were rebased", seq, name_)));
    const uint64_t len = payload.size();
    if (len > kHeapMax || heap_.len() + len > kHeapMax)
        return std::unexpected(RedexError::payload_too_large(len, heap_.room()));
    const uint64_t offset = heap_.end();
    if (offset + len > kRepairOffsetMax) return std::unexpected(RedexError::segment_offset_overflow(offset + len));
    const RedexIndexEntry entry{seq, static_cast<uint32_t>(offset), static_cast<uint32_t>(len),
                                payload_checksum(payload)};
    if (disk_) {
        if (disk_->poisoned()) return std::unexpected(RedexError::io(kPoisonedText));
        if (!position)
            return std::unexpected(RedexError::io(fmt::format(
                "entry at seq {} of '{}' cannot be written back: where its record lies is not known", seq, name_)));
        if (auto r = disk_->write_entries(payload, {}, {}); !r) return std::unexpected(r.error());
        const auto rec = disk::encode_idx_record(entry);
        if (auto r = disk_->rewrite_idx_record(*position, rec); !r) return std::unexpected(r.error());
    }
    heap_.append(payload);
    if (at) {
        index_.replace(*at, entry);
    } else if (!index_.restore_hole(*position, entry)) {
        return std::unexpected(RedexError::io(
            fmt::format("entry at seq {} of '{}' cannot be written back: its record is not retained", seq, name_)));
    }
    if (!at && holes_on_disk_.load(std::memory_order_relaxed) > 0)
        holes_on_disk_.fetch_sub(1, std::memory_order_relaxed);
    unreadable_.erase(it);
    refresh_first_unreadable_locked();
    repairs_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

RedexFile::GenerationRecords RedexFile::encode_generation_locked(std::size_t from, std::size_t to, uint64_t dat_base,
                                                                 uint64_t seq_lo, uint64_t seq_hi) const {
    GenerationRecords g;
    g.idx.reserve((to - from) * disk::kIdxRecordBytes);
    g.ts.reserve((to - from) * disk::kTsRecordBytes);
    uint64_t pos = 0;
    auto u = unreadable_.lower_bound(seq_lo);
    const auto placeholder = [&](uint64_t seq, uint64_t ts) {
        // No payload, and a checksum word that is not the empty payload's.
        const RedexIndexEntry hole{seq, 0, 0, payload_checksum({}) ^ 1u};
        const auto rec = disk::encode_idx_record(hole);
        g.idx.insert(g.idx.end(), rec.begin(), rec.end());
        le::put(g.ts, ts);
        g.holes.push_back(pos);
        g.hole_of_seq.push_back({seq, pos});
        ++pos;
    };
    for (std::size_t i = from; i < to; ++i) {
        RedexIndexEntry e = index_[i];
        const uint64_t ts = index_.timestamp(i);
        for (; u != unreadable_.end() && u->first < e.seq && u->first < seq_hi; ++u) placeholder(u->first, ts);
        if (u != unreadable_.end() && u->first == e.seq) ++u;  // held in the index: its own record follows
        if (!e.is_inline()) e.offset = static_cast<uint32_t>(e.offset - dat_base);
        const auto rec = disk::encode_idx_record(e);
        g.idx.insert(g.idx.end(), rec.begin(), rec.end());
        le::put(g.ts, ts);
        ++pos;
    }
    const uint64_t last_ts = to > from ? index_.timestamp(to - 1) : 0;
    for (; u != unreadable_.end() && u->first < seq_hi; ++u) placeholder(u->first, last_ts);
    return g;
}

void RedexFile::adopt_generation_holes_locked(const GenerationRecords& g) {
    for (auto& [seq, pos] : unreadable_) pos.reset();
    for (const auto& [seq, pos] : g.hole_of_seq)
        if (auto it = unreadable_.find(seq); it != unreadable_.end()) it->second = pos;
    holes_on_disk_.store(g.holes.size(), std::memory_order_relaxed);
}

}  // namespace qel::redex
