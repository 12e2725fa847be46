// The record checks of a RedEX open over arbitrary `idx` and `dat` bytes, run in memory in the order
// the open runs them (the reserve's end, the torn tail, the checksums and the sequence order, where
// appends continue, the seqs of the holes), with what each step promises the next checked: the
// records found fit the file, a cut never grows, every record kept that is not a hole is whole and
// passes its checksum, and the survivors' seqs rise strictly, below where appends continue.
// Far cheaper per input than the whole recovery (no files), so it reaches deeper into the checks.
//
// Input: mode byte (bit 1: `dat` is cut to half), then idx and dat (u16 length each).

#include <algorithm>
#include <span>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "redex/disk/layout.hpp"
#include "redex/disk/record_scan.hpp"
#include "redex/entry.hpp"

namespace fz_redex_record_scan {

using namespace qel::redex;

// Records as a writer lays them out: payloads in `dat` one after another; an 8-byte payload inline.
struct Written {
    std::vector<uint8_t> idx, dat;
};

Written write(const std::vector<std::vector<uint8_t>>& payloads, uint64_t first_seq) {
    Written w;
    uint64_t seq = first_seq;
    for (const auto& p : payloads) {
        RedexIndexEntry e{seq, static_cast<uint32_t>(w.dat.size()), static_cast<uint32_t>(p.size()),
                          payload_checksum(p)};
        if (p.size() == 8) {
            // The payload's bytes in place of offset and length, little-endian.
            const auto le32 = [&](std::size_t at) {
                return uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 |
                       uint32_t(p[at + 3]) << 24;
            };
            e.offset = le32(0);
            e.len = le32(4);
            e.checksum_word |= kInlineFlag;
        } else {
            w.dat.insert(w.dat.end(), p.begin(), p.end());
        }
        const auto rec = disk::encode_idx_record(e);
        w.idx.insert(w.idx.end(), rec.begin(), rec.end());
        ++seq;
    }
    return w;
}

}  // namespace fz_redex_record_scan

QEL_FUZZ_TARGET(redex_record_scan) {
    using namespace qel::redex;
    namespace scan = disk::scan;
    qel::fuzz::FuzzInput in(data, size);
    const uint8_t mode = in.u8();
    const auto idx_in = in.piece16();
    const auto dat_in = in.piece16();

    std::vector<uint8_t> idx(idx_in.begin(), idx_in.end());
    std::vector<uint8_t> dat(dat_in.begin(), dat_in.end());
    if (mode & 2) dat.resize(dat.size() / 2);
    const scan::IdxRecords records{idx.data()};

    // Where the records end: never past the whole records the file holds.
    uint64_t d_len = dat.size();
    const scan::IdxEnd end = scan::idx_end(idx.data(), idx.size(), {dat.data(), d_len});
    qel::fuzz::require(end.records <= idx.size() / disk::kIdxRecordBytes);
    qel::fuzz::require(end.partial == (idx.size() != end.records * disk::kIdxRecordBytes));
    uint64_t n = end.records;

    // The torn tail: a cut, never more records; the last record kept (if not inline) fits `dat`.
    const uint64_t untorn = scan::untorn_records(records, n, d_len);
    qel::fuzz::require(untorn <= n);
    n = untorn;
    if (n > 0) {
        const RedexIndexEntry last = records.at(n - 1);
        qel::fuzz::require(last.is_inline() || uint64_t(last.offset) + last.len <= d_len);
    }
    d_len = std::min<uint64_t>(d_len, scan::referenced_end(records, n));

    // The checksums and the order.
    const scan::DatBytes dat_bytes{dat.data(), d_len};
    scan::Survivors kept = scan::check_records(records, dat_bytes, n);
    qel::fuzz::require(kept.keep <= n);
    qel::fuzz::require(std::is_sorted(kept.holes.begin(), kept.holes.end()));
    qel::fuzz::require(std::adjacent_find(kept.holes.begin(), kept.holes.end()) == kept.holes.end());
    qel::fuzz::require(kept.holes.empty() || kept.holes.back() < n);
    if (kept.keep < n) {
        while (!kept.holes.empty() && kept.holes.back() >= kept.keep) kept.holes.pop_back();
        n = kept.keep;
    }
    bool have_prev = false;
    uint64_t prev_seq = 0, survivors = 0;
    std::size_t h = 0;
    for (uint64_t i = 0; i < n; ++i) {
        if (h < kept.holes.size() && kept.holes[h] == i) {
            ++h;
            continue;
        }
        const RedexIndexEntry e = records.at(i);
        qel::fuzz::require(dat_bytes.readable(e));
        qel::fuzz::require(!have_prev || e.seq > prev_seq);
        have_prev = true;
        prev_seq = e.seq;
        ++survivors;
    }
    qel::fuzz::require(have_prev == kept.last_good.has_value());
    if (have_prev) qel::fuzz::require(*kept.last_good < n && kept.last_good_seq == prev_seq);

    // Appends continue above every survivor (or at the top of the seqs).
    const uint64_t next = scan::next_seq(records, n, kept);
    qel::fuzz::require(!have_prev || next > prev_seq || next == UINT64_MAX);
    const std::vector<uint64_t> hole_seqs = scan::hole_seqs(records, n, kept);
    qel::fuzz::require(hole_seqs.size() == kept.holes.size());
    (void)survivors;
    return 0;
}

QEL_FUZZ_SEEDS(redex_record_scan) {
    using namespace fz_redex_record_scan;
    using qel::fuzz::SeedWriter;
    const std::vector<std::vector<uint8_t>> payloads = {
        {1}, std::vector<uint8_t>(8, 0xa), std::vector<uint8_t>(40, 0xb), std::vector<uint8_t>(300, 0xc),
        {},  std::vector<uint8_t>(90, 0xd)};
    const Written w = write(payloads, 0);
    const Written later = write(payloads, 1000);
    // A reserve of zeros after the records, a torn last record, a flipped checksum byte.
    std::vector<uint8_t> reserve = w.idx;
    reserve.resize(reserve.size() + 4 * qel::redex::disk::kIdxRecordBytes, 0);
    std::vector<uint8_t> torn(w.idx.begin(), w.idx.end() - 5);
    std::vector<uint8_t> flipped = w.idx;
    flipped[qel::redex::disk::kIdxRecordBytes + 3] ^= 0x10;
    return {
        SeedWriter(0).piece16(w.idx).piece16(w.dat).take(),
        SeedWriter(0).piece16(later.idx).piece16(later.dat).take(),
        SeedWriter(0).piece16(reserve).piece16(w.dat).take(),
        SeedWriter(0).piece16(torn).piece16(w.dat).take(),
        SeedWriter(0).piece16(flipped).piece16(w.dat).take(),
        SeedWriter(2).piece16(w.idx).piece16(w.dat).take(),
    };
}
