#pragma once
// FileIndex: the index entries and timestamps of a RedEX file's retained entries, in sequence order.
//
// A persistent file does not copy the records it finds on disk at open: they are read on demand from
// read-only mappings of its generation's `idx` and `ts` (StoredRecords), so opening a long channel
// costs address space, not memory, and touches only the pages a read needs. Records that recovery found
// unreadable (holes) are stepped over by position. Entries appended after the open are kept in memory
// beside them (the tail), as are all entries of a heap-only file. Compaction and truncation write the
// kept entries as a new generation, whose records then become the stored part.
//
// Offsets of stored records are the file's own; drops from the front rebase them by a shift applied
// as they are read. Not thread-safe: the file's state lock guards it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "redex/entry.hpp"
#include "redex/error.hpp"

namespace qel::redex {

// The first `count` records of a generation's `idx` (20 bytes each) and `ts` (8 bytes each),
// mapped read-only (shared, so the pages are the page cache's), or read into memory where a file
// cannot be mapped or is small (a few thousand records, where a mapping costs more than it saves). The files must hold
// at least that many records for the view's lifetime: they only grow while a writer has the channel open, and every cut
// below a kept record goes through a new generation.
class StoredRecords {
public:
    StoredRecords() = default;
    ~StoredRecords();
    StoredRecords(const StoredRecords&) = delete;
    StoredRecords& operator=(const StoredRecords&) = delete;

    static Result<std::shared_ptr<const StoredRecords>, RedexError> open(const std::filesystem::path& idx,
                                                                         const std::filesystem::path& ts,
                                                                         uint64_t count);
    // A view over bytes already at hand: each of `idx` and `ts` is a read-only shared mapping of
    // `map_len` bytes at `addr` (the view unmaps it; null for none) or else `copy`, holding at least
    // `count` records.
    struct Bytes {
        void* addr = nullptr;
        std::size_t map_len = 0;
        std::vector<uint8_t> copy;
    };
    static std::shared_ptr<const StoredRecords> adopt(Bytes idx, Bytes ts, uint64_t count);

    uint64_t count() const noexcept { return count_; }
    const uint8_t* idx() const noexcept { return idx_.data(); }
    const uint8_t* ts() const noexcept { return ts_.data(); }
    // Whether both files are mapped rather than copied (tests).
    bool mapped() const noexcept { return idx_.mapped() && ts_.mapped(); }

private:
    struct Region {
        void* addr = nullptr;
        std::size_t len = 0;
        std::vector<uint8_t> copy;
        const uint8_t* data() const noexcept {
            return addr != nullptr ? static_cast<const uint8_t*>(addr) : copy.data();
        }
        bool mapped() const noexcept { return addr != nullptr || copy.empty(); }
    };
    static Result<void, RedexError> load(const std::filesystem::path& path, std::size_t len, Region& out);

    uint64_t count_ = 0;
    Region idx_;
    Region ts_;
};

class FileIndex {
public:
    // The stored part becomes `records` without the positions in `holes` (ascending, each below
    // records->count()); the tail is emptied.
    void assign_stored(std::shared_ptr<const StoredRecords> records, std::span<const uint64_t> holes);
    // Everything dropped (a file built without stored records).
    void clear();

    std::size_t size() const noexcept { return stored_size() + tail_.size(); }
    bool empty() const noexcept { return size() == 0; }
    // Inline for the entries held in memory: reads walk them once per entry.
    RedexIndexEntry operator[](std::size_t i) const {
        const std::size_t s = stored_size();
        if (i >= s) return tail_[i - s];
        return stored_at(i);
    }
    uint64_t timestamp(std::size_t i) const;
    RedexIndexEntry front() const { return (*this)[0]; }
    RedexIndexEntry back() const { return (*this)[size() - 1]; }
    // Position of the first entry whose seq is not below `seq` (size() when none is).
    std::size_t lower_bound(uint64_t seq) const;

    void push_back(const RedexIndexEntry& e, uint64_t ts);
    void append(std::span<const RedexIndexEntry> entries, uint64_t ts);
    // Drops the first `k` entries (all of them when k >= size()).
    void drop_front(std::size_t k);
    // Keeps the first `keep` entries.
    void truncate(std::size_t keep);
    // Lowers the offset of every non-inline entry by `shift` (the caller knows none is below it).
    void shift_offsets(uint64_t shift);

    // Repair. Where the i-th retained entry's record lies in the generation's `idx`: among the
    // stored records, or after them for one appended since (none when that cannot be told).
    std::optional<uint64_t> stored_position(std::size_t i) const;
    // The entry at i now reads as `e` (its bytes were written again elsewhere in `dat`).
    void replace(std::size_t i, const RedexIndexEntry& e);
    // The hole at stored position `position` reads as `e` from now on (a retained entry again, in
    // seq order among the others). False when there is no such hole among the retained records.
    bool restore_hole(uint64_t position, const RedexIndexEntry& e);
    // Drops (from the front) or truncation (at the back) make offsets of stored records shift:
    // whether they are read as the file holds them.
    bool unshifted() const noexcept { return shift_ == 0; }

    std::vector<uint64_t> timestamps() const;
    // Entries held in memory rather than read from the stored records (tests).
    std::size_t in_memory() const noexcept { return tail_.size(); }
    std::size_t stored() const noexcept { return stored_size(); }

private:
    std::size_t stored_size() const noexcept { return stored_end_ - stored_begin_; }
    // Position in the stored records of the n-th readable one.
    uint64_t position(std::size_t n) const;
    RedexIndexEntry stored_at(std::size_t i) const;

    std::shared_ptr<const StoredRecords> records_;
    // For hole j at position h_j (ascending): h_j - j, the readable records before it.
    std::vector<uint64_t> hole_keys_;
    // The readable stored records still retained: [stored_begin_, stored_end_) counted among them.
    std::size_t stored_begin_ = 0;
    std::size_t stored_end_ = 0;
    uint64_t shift_ = 0;
    // Stored records written again by a repair, by position: they read from here, not the view
    // (which may be a copy of the file taken at open).
    std::map<uint64_t, RedexIndexEntry> repaired_;
    // Appended under the file's state lock: blocks that never move, so growing them copies nothing
    // (a vector would copy and fault in every entry again at each doubling, with every writer
    // waiting on the lock).
    std::deque<RedexIndexEntry> tail_;
    std::deque<uint64_t> tail_ts_;
};

}  // namespace qel::redex
