#pragma once
// What recovery makes of the records of a generation's `idx` (the steps are numbered as in
// recovery.cpp): where the records end before the writer's reserve, which tail a crash tore, which
// records fail their checksum or break the sequence order, the seq each unreadable record (hole)
// stands for, and where appends continue. Pure functions over the bytes the open read: the cuts
// they call for are the open's to make.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "redex/disk/layout.hpp"
#include "redex/entry.hpp"

namespace qel::redex::disk::scan {

// The records of `idx`, decoded on demand from its bytes.
struct IdxRecords {
    const uint8_t* bytes = nullptr;
    RedexIndexEntry at(uint64_t i) const {
        return decode_idx_record(bytes + static_cast<std::size_t>(i) * kIdxRecordBytes);
    }
};

// The payload bytes of `dat` below `len`, the length recovery has settled on so far.
struct DatBytes {
    const uint8_t* bytes = nullptr;
    uint64_t len = 0;
    // Whether `e`'s payload is whole and passes its checksum.
    bool readable(const RedexIndexEntry& e) const;
};

// 4-6: the records `idx` holds before the reserve a writer keeps ahead of them (which reads as zeros,
// perhaps with a bit or two flipped at rest), without a record the writer was killed while copying;
// `partial` when the file holds more bytes than those records (to be cut).
struct IdxEnd {
    uint64_t records = 0;
    bool partial = false;
};
IdxEnd idx_end(const uint8_t* bytes, std::size_t size, const DatBytes& dat);

// 7: how many of the first `n` records stay once the torn tail goes: from the last record back,
// inline records are stepped over and a payload ending past `dat_len` cuts its record and all after.
uint64_t untorn_records(const IdxRecords& idx, uint64_t n, uint64_t dat_len);

// 8: the end of the last payload byte that one of the first `count` records references.
uint64_t referenced_end(const IdxRecords& idx, uint64_t count);

// 10, 11: every record against its checksum, in one pass with the sequence order over the survivors.
struct Survivors {
    std::vector<uint64_t> holes;        // positions of the unreadable records (and single broken seqs)
    std::optional<uint64_t> last_good;  // position of the last survivor
    uint64_t last_good_seq = 0;
    uint64_t keep = 0;  // the records that stay in `idx`: a confirmed break of the order cuts the rest
};
Survivors check_records(const IdxRecords& idx, const DatBytes& dat, uint64_t n);

// 10b: where appends continue over the `n` records kept (after the cuts of step 11).
uint64_t next_seq(const IdxRecords& idx, uint64_t n, const Survivors& kept);

// 10a: the seq each hole stands for (UINT64_MAX where none can be told).
std::vector<uint64_t> hole_seqs(const IdxRecords& idx, uint64_t n, const Survivors& kept);

}  // namespace qel::redex::disk::scan
