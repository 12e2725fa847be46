// The entry epochs sidecar reader (parse_entry_epochs) on any bytes, for a log of the input's first
// u64 entries, and the epoch labels it feeds (epoch_at, agreed_prefix, EntryEpochs::mark). What it
// keeps is ascending in first seq and epoch and names only entries the log holds; whole records
// re-encode to bytes that read back to the same list with nothing torn, out of order or beyond; a
// cut record ends the list at the record before it, and a damaged one is corrected, stepped over
// (its range unvouched for, inside the log) or, with nothing whole after it, ends the list. Marks on an in-memory list
// keep it ascending, and two lists agree on the epoch of the entry below their agreed prefix.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "redex/replication/entry_epochs.hpp"

namespace fz_redex_entry_epochs {

using namespace qel::redex::replication;

bool ascending(std::span<const EpochPair> pairs) {
    for (size_t i = 1; i < pairs.size(); ++i)
        if (pairs[i].first_seq <= pairs[i - 1].first_seq || pairs[i].epoch <= pairs[i - 1].epoch) return false;
    return true;
}

}  // namespace fz_redex_entry_epochs

QEL_FUZZ_TARGET(redex_entry_epochs) {
    using namespace fz_redex_entry_epochs;
    using qel::fuzz::require;
    qel::fuzz::FuzzInput in(data, size);
    const uint64_t next_seq = in.u64();
    const uint8_t marks = in.u8();
    auto bytes = in.rest();
    const EntryEpochsRead r = parse_entry_epochs(bytes, next_seq);
    require(ascending(r.pairs));
    for (const auto& p : r.pairs) require(p.first_seq < next_seq);
    require((r.pairs.size() + r.beyond + r.skipped) * kEntryEpochRecordBytes <= bytes.size());
    require(!(r.torn && r.out_of_order));
    if (!r.torn && !r.out_of_order)
        require((r.pairs.size() + r.beyond + r.skipped) * kEntryEpochRecordBytes == bytes.size());
    for (size_t i = 0; i < r.unvouched.size(); ++i) {
        require(r.unvouched[i].first < r.unvouched[i].second && r.unvouched[i].second <= next_seq);
        if (i > 0) require(r.unvouched[i - 1].second <= r.unvouched[i].first);
    }
    require(r.corrected + r.skipped > 0 || r.unvouched.empty());
    const auto again_bytes = encode_entry_epochs(r.pairs);
    if (r.corrected == 0 && r.skipped == 0) require(std::equal(again_bytes.begin(), again_bytes.end(), bytes.begin()));
    const EntryEpochsRead again = parse_entry_epochs(again_bytes, next_seq);
    require(again.pairs == r.pairs && !again.torn && !again.out_of_order && again.beyond == 0);
    for (const auto& p : r.pairs) require(epoch_at(r.pairs, p.first_seq) == p.epoch);

    // Marks drawn from the input on a list in memory, then the agreed prefix with the parsed one.
    EntryEpochs mine;
    uint64_t mine_next = 0;
    for (uint8_t i = 0; i < (marks & 15); ++i) {
        const uint64_t at = (next_seq >> (i % 8)) + i;
        const uint64_t epoch = (r.pairs.empty() ? 1 : r.pairs[i % r.pairs.size()].epoch) + (marks >> 4);
        const bool ok = bool(mine.mark(at, epoch));
        require(ascending(mine.pairs()));
        if (ok) {
            // The log now ends with the entry at `at`, of `epoch`.
            mine_next = at + 1;
            require(mine.epoch_of(at) == epoch);
        }
        if (i % 5 == 4) {
            (void)mine.truncate(at);
            require(mine.pairs().empty() || mine.pairs().back().first_seq < at);
            mine_next = std::min(mine_next, at);
        }
    }
    const uint64_t known_from = marks & 1 ? next_seq / 2 : 0;
    const uint64_t p = agreed_prefix(mine.pairs(), mine_next, r.pairs, next_seq, known_from);
    require(p <= std::min(mine_next, next_seq));
    if (p > 0) {
        require(p > known_from);
        require(epoch_at(mine.pairs(), p - 1) == epoch_at(r.pairs, p - 1));
    }
    return 0;
}

QEL_FUZZ_SEEDS(redex_entry_epochs) {
    using namespace fz_redex_entry_epochs;
    using qel::fuzz::SeedWriter;
    // The first byte of a SeedWriter is its mode: here the low byte of next_seq.
    auto seed = [](uint64_t next, uint8_t marks, const std::vector<uint8_t>& body) {
        SeedWriter s(static_cast<uint8_t>(next));
        s.u8(static_cast<uint8_t>(next >> 8)).u16(static_cast<uint16_t>(next >> 16));
        s.u32(static_cast<uint32_t>(next >> 32)).u8(marks).bytes(body);
        return s.take();
    };
    const std::vector<EpochPair> three{{0, 1}, {10, 3}, {25, 7}};
    auto whole = encode_entry_epochs(three);
    const std::vector<uint8_t> torn(whole.begin(), whole.begin() + 67);  // the third record cut short
    auto bad_sum = whole;
    bad_sum[40] ^= 0x5a;
    const std::vector<EpochPair> back{{0, 1}, {10, 3}};
    auto disordered = encode_entry_epochs(back);
    auto older = encode_entry_epochs(std::vector<EpochPair>{{5, 2}});
    disordered.insert(disordered.end(), older.begin(), older.end());
    return {
        seed(30, 0x23, whole),       // all kept, marks after
        seed(20, 0x05, whole),       // the last pair names no entry: dropped
        seed(30, 0x00, torn),        // a cut tail
        seed(30, 0x10, bad_sum),     // the second record's checksum fails
        seed(30, 0x0f, disordered),  // a record not above the one before
        seed(0, 0x00, {}),
    };
}
