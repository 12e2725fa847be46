// The write ids reader (parse_dedup_ids) on any bytes, for a log of the input's first u64 entries,
// and the table it fills (DedupIds in memory). What it keeps names only entries the log holds and is
// a prefix of the whole records, read back the same once re-encoded; a cut record or a bad checksum
// ends the list. The table answers each kept id with the first seq it was recorded at, stays within
// its cap, and forgets what a cut removes.

#include <algorithm>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "redex/replication/dedup_ids.hpp"

QEL_FUZZ_TARGET(redex_dedup_ids) {
    using namespace qel::redex::replication;
    using qel::fuzz::require;
    qel::fuzz::FuzzInput in(data, size);
    const uint64_t next_seq = in.u64();
    const uint64_t cut = in.u64();
    auto bytes = in.rest();
    const std::vector<DedupMark> marks = parse_dedup_ids(bytes, next_seq);
    require(marks.size() * kDedupRecordBytes <= bytes.size());
    for (const auto& m : marks) require(m.seq < next_seq);
    // Re-encoded, the kept records read back as themselves.
    const auto again = encode_dedup_ids(marks);
    require(parse_dedup_ids(again, next_seq) == marks);

    DedupIds table;
    std::map<DedupId, uint64_t> first;
    for (const auto& m : marks) {
        (void)table.record(m.seq, m.id);
        first.emplace(m.id, m.seq);
    }
    require(table.size() <= kMaxDedupIds);
    require(table.size() == first.size());
    for (const auto& [id, seq] : first) require(table.find(id) == seq);
    const auto between = table.between(0, UINT64_MAX, kMaxDedupMarks);
    for (size_t i = 1; i < between.size(); ++i) require(between[i - 1].seq <= between[i].seq);
    (void)table.truncate(cut);
    for (const auto& [id, seq] : first) {
        const auto found = table.find(id);
        require(seq < cut ? found == seq : !found);
    }
    return 0;
}

QEL_FUZZ_SEEDS(redex_dedup_ids) {
    using namespace qel::redex::replication;
    using qel::fuzz::SeedWriter;
    // The first byte of a SeedWriter is its mode: here the low byte of next_seq.
    auto seed = [](uint64_t next, uint64_t cut, const std::vector<uint8_t>& body) {
        SeedWriter s(static_cast<uint8_t>(next));
        s.u8(static_cast<uint8_t>(next >> 8)).u16(static_cast<uint16_t>(next >> 16));
        s.u32(static_cast<uint32_t>(next >> 32));
        s.u32(static_cast<uint32_t>(cut)).u32(static_cast<uint32_t>(cut >> 32)).bytes(body);
        return s.take();
    };
    DedupId a{}, b{};
    a.fill(0x11);
    b.fill(0x22);
    const std::vector<DedupMark> three{{0, a}, {10, b}, {25, a}};
    auto whole = encode_dedup_ids(three);
    const std::vector<uint8_t> torn(whole.begin(), whole.begin() + 70);  // the third record cut short
    auto bad_sum = whole;
    bad_sum[40] ^= 0x5a;
    return {
        seed(30, 12, whole),  // all kept (the third repeats the first id), cut above the second
        seed(20, 0, whole),   // the last names no entry
        seed(30, 30, torn),  seed(30, 5, bad_sum), seed(0, 0, {}),
    };
}
