#include "redex/disk/record_scan.hpp"

#include <algorithm>
#include <bit>
#include <span>

namespace qel::redex::disk::scan {

bool DatBytes::readable(const RedexIndexEntry& e) const {
    if (e.is_inline()) return payload_checksum(e.inline_payload()) == e.checksum();
    return uint64_t(e.offset) + e.len <= len &&
           payload_checksum(std::span<const uint8_t>(bytes + e.offset, e.len)) == e.checksum();
}

IdxEnd idx_end(const uint8_t* bytes, std::size_t size, const DatBytes& dat) {
    const uint8_t* b = bytes;
    const std::size_t whole = size / kIdxRecordBytes;
    // The reserve a writer keeps ahead of its records reads as zeros: the records end with the
    // last one holding a byte that is not zero (an all-zero record is never valid: even an
    // empty payload has a checksum that is not 0). A partial trailing record is cut as well.
    // A reserve record with a bit or two flipped at rest is still reserve: a real record
    // carries a 28-bit checksum, and one with that few bits set that fails it names nothing
    // (taken for a record, it would number every zero record before it as a lost entry).
    std::size_t used = size;
    std::size_t r = 0;
    for (;;) {
        while (used > 0 && b[used - 1] == 0) --used;
        r = std::min((used + kIdxRecordBytes - 1) / kIdxRecordBytes, whole);
        if (r == 0) break;
        const uint8_t* last = b + (r - 1) * kIdxRecordBytes;
        int bits = 0;
        for (std::size_t k = 0; k < kIdxRecordBytes; ++k) bits += std::popcount(last[k]);
        if (bits > 3 || dat.readable(decode_idx_record(last))) break;
        used = (r - 1) * kIdxRecordBytes;
    }
    // An append the writer was killed in the middle of copying: its seq, stored last, still
    // reads 0, and only the first record of a file can have seq 0.
    if (r > 1 &&
        std::all_of(b + (r - 1) * kIdxRecordBytes, b + (r - 1) * kIdxRecordBytes + 8, [](uint8_t v) { return v == 0; }))
        --r;
    return IdxEnd{r, size != r * kIdxRecordBytes};
}

uint64_t untorn_records(const IdxRecords& idx, uint64_t n, uint64_t dat_len) {
    uint64_t keep = n;
    for (uint64_t i = n; i-- > 0;) {
        const RedexIndexEntry e = idx.at(i);
        if (e.is_inline()) continue;
        if (uint64_t(e.offset) + e.len <= dat_len) break;
        keep = i;
    }
    return keep;
}

uint64_t referenced_end(const IdxRecords& idx, uint64_t count) {
    uint64_t m = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const RedexIndexEntry e = idx.at(i);
        if (!e.is_inline()) m = std::max<uint64_t>(m, uint64_t(e.offset) + e.len);
    }
    return m;
}

Survivors check_records(const IdxRecords& idx, const DatBytes& dat, uint64_t n) {
    // The unreadable records are holes (positions in idx); at the first survivor whose seq is not
    // above the previous survivor's, idx is cut after that previous one.
    Survivors out;
    std::vector<uint64_t>& holes = out.holes;
    std::optional<uint64_t> last_good, prev_good;  // positions: the last survivor and the one before
    uint64_t last_good_seq = 0, prev_good_seq = 0;
    uint64_t idx_keep = n;
    for (uint64_t i = 0; i < n; ++i) {
        const RedexIndexEntry e = idx.at(i);
        if (!dat.readable(e)) {
            holes.push_back(i);
            continue;
        }
        // The payload checksum does not cover a record's seq: one damaged seq field breaks the
        // order alone, while its neighbours still agree with each other by position (numbers run
        // without gaps as appended). That record is a hole, numbered by its position; only a break
        // the neighbours confirm cuts the rest.
        const auto one_bit_off = [](uint64_t a, uint64_t b) { return std::popcount(a ^ b) == 1; };
        if (last_good && last_good_seq >= e.seq) {
            const uint64_t want_next = last_good_seq + (i + 1 - *last_good);
            if (i + 1 < n && idx.at(i + 1).seq == want_next) {
                holes.push_back(i);  // this record's seq went below the previous survivor's
                continue;
            }
            const bool agrees_before = prev_good
                                           ? e.seq > prev_good_seq && e.seq - prev_good_seq == i - *prev_good
                                           : i + 1 < n && idx.at(i + 1).seq == e.seq + 1 && e.seq >= i - *last_good;
            if (agrees_before) {
                // The previous survivor's seq went above this one's.
                holes.insert(std::upper_bound(holes.begin(), holes.end(), *last_good), *last_good);
                last_good = i;
                last_good_seq = e.seq;
                continue;
            }
            if (i + 1 == n && one_bit_off(e.seq, last_good_seq + (i - *last_good))) {
                holes.push_back(i);  // the last record's seq went below the one before it
                continue;
            }
            idx_keep = *last_good + 1;
            break;
        }
        if (last_good && i + 1 == n && e.seq != last_good_seq + (i - *last_good) &&
            one_bit_off(e.seq, last_good_seq + (i - *last_good))) {
            holes.push_back(i);  // the last record's seq went up by one flipped bit
            continue;
        }
        if (!last_good && i + 2 < n && idx.at(i + 2).seq == idx.at(i + 1).seq + 1 &&
            idx.at(i + 1).seq != e.seq + (i + 1 - i) && idx.at(i + 1).seq >= 1 &&
            one_bit_off(e.seq, idx.at(i + 1).seq - 1)) {
            holes.push_back(i);  // the first record's seq is one flipped bit off the next ones'
            continue;
        }
        prev_good = last_good;
        prev_good_seq = last_good_seq;
        last_good = i;
        last_good_seq = e.seq;
    }
    out.last_good = last_good;
    out.last_good_seq = last_good_seq;
    out.keep = idx_keep;
    return out;
}

uint64_t next_seq(const IdxRecords& idx, uint64_t n, const Survivors& kept) {
    uint64_t next = 0;
    if (kept.last_good) {
        const uint64_t behind = n - 1 - *kept.last_good;
        const uint64_t s = kept.last_good_seq;
        next = s > UINT64_MAX - 1 - behind ? UINT64_MAX : s + 1 + behind;
    } else if (n > 0) {
        bool ordered = true;
        for (uint64_t i = 0; ordered && i + 1 < n; ++i) ordered = idx.at(i).seq < idx.at(i + 1).seq;
        const uint64_t s = ordered ? idx.at(n - 1).seq : idx.at(0).seq;
        const uint64_t add = ordered ? 1 : n;
        next = s > UINT64_MAX - add ? UINT64_MAX : s + add;
    }
    return next;
}

std::vector<uint64_t> hole_seqs(const IdxRecords& idx, uint64_t n, const Survivors& kept) {
    // By position from the readable record before the hole when the records around it leave exactly
    // room for the positions between them; in a gap a compaction left, its own seq field when that
    // fits; before the first readable record, back from it.
    std::vector<uint64_t> seqs(kept.holes.size(), UINT64_MAX);
    std::optional<uint64_t> before_pos;  // the readable record before the hole, its seq
    uint64_t before_seq = 0;
    std::size_t h = 0;
    uint64_t next_good = 0;  // position of the first readable record at or after the hole
    std::size_t hh = 0;
    const auto is_hole = [&](uint64_t pos) {
        while (hh < kept.holes.size() && kept.holes[hh] < pos) ++hh;
        return hh < kept.holes.size() && kept.holes[hh] == pos;
    };
    for (uint64_t i = 0; i < n && h < kept.holes.size(); ++i) {
        if (kept.holes[h] != i) {
            before_pos = i;
            before_seq = idx.at(i).seq;
            continue;
        }
        next_good = std::max(next_good, i + 1);
        while (next_good < n && is_hole(next_good)) ++next_good;
        const bool has_after = next_good < n;
        const uint64_t after_seq = has_after ? idx.at(next_good).seq : 0;
        const uint64_t own = idx.at(i).seq;
        uint64_t s = UINT64_MAX;
        if (before_pos) {
            const uint64_t by_pos = before_seq + (i - *before_pos);
            // By position when the neighbours' seqs leave no doubt, else the record's own seq
            // when it lies between them, else by position while that stays below the next.
            const bool spaced = !has_after || after_seq - before_seq == next_good - *before_pos;
            const bool own_between = own > before_seq && own < after_seq;
            if (spaced || (!own_between && by_pos < after_seq))
                s = by_pos;
            else if (own_between)
                s = own;
        } else if (has_after && after_seq >= next_good - i) {
            s = after_seq - (next_good - i);
        } else if (!has_after && !kept.last_good) {
            s = own;
        }
        seqs[h++] = s;
    }
    return seqs;
}

}  // namespace qel::redex::disk::scan
