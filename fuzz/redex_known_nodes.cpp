// The known-nodes reader (parse_known_nodes) on any bytes, and the bound that adds to it. No more
// nodes are counted than the input holds records (a cut-short tail is one) or the bound; the ids are
// ascending and distinct; re-encoded, the set reads back as itself; records of the older form count
// only where vouched for; adding ids never grows the set past the bound nor shrinks it, a lost node
// leaves only for an id the set did not hold, and the smallest ids are kept.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "base/xxh3.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "redex/replication/known_nodes.hpp"
#include "redex/replication/members.hpp"

QEL_FUZZ_TARGET(redex_known_nodes) {
    using namespace qel::redex::replication;
    using qel::fuzz::require;
    qel::fuzz::FuzzInput in(data, size);
    const uint64_t extra = in.u64();
    auto bytes = in.rest();
    const KnownSet set = parse_known_nodes(bytes);
    const size_t records = (bytes.size() + kKnownRecordBytes - 1) / kKnownRecordBytes;
    require(set.size() <= std::min(records, kMaxKnownNodes));
    require(set.lost <= records);
    require(std::ranges::adjacent_find(set.ids, std::greater_equal<>()) == set.ids.end());
    require(parse_known_nodes(encode_known_nodes(set)) == set);
    const std::vector<uint64_t> vouched{extra};
    const KnownSet with_vouched = parse_known_nodes(bytes, vouched);
    require(with_vouched.size() <= std::min(records, kMaxKnownNodes));
    require(with_vouched.lost == set.lost);
    for (uint64_t id : set.ids)
        require(std::ranges::binary_search(with_vouched.ids, id) ||
                (!with_vouched.ids.empty() && id > with_vouched.ids.back()));

    KnownSet grown = set;
    const std::vector<uint64_t> more{extra, extra / 2, extra ^ 0x5a5a};
    (void)add_known(grown, more);
    require(grown.lost <= set.lost);
    size_t fresh = 0;
    for (uint64_t id : grown.ids) fresh += std::ranges::binary_search(set.ids, id) ? 0 : 1;
    require(set.lost - grown.lost <= fresh);
    require(grown.size() <= kMaxKnownNodes);
    require(grown.size() >= set.size());
    for (uint64_t id : set.ids)
        if (!std::ranges::binary_search(grown.ids, id)) require(!grown.ids.empty() && id > grown.ids.back());
    return 0;
}

QEL_FUZZ_SEEDS(redex_known_nodes) {
    using namespace qel::redex::replication;
    using qel::fuzz::SeedWriter;
    // The first byte of a SeedWriter is its mode: here the low byte of the id added.
    auto seed = [](uint64_t extra, const std::vector<uint8_t>& body) {
        SeedWriter s(static_cast<uint8_t>(extra));
        s.u8(static_cast<uint8_t>(extra >> 8)).u16(static_cast<uint16_t>(extra >> 16));
        s.u32(static_cast<uint32_t>(extra >> 32)).bytes(body);
        return s.take();
    };
    const auto whole = encode_known_nodes(KnownSet{{3, 9, 20}, 0});
    const std::vector<uint8_t> torn(whole.begin(), whole.end() - 5);
    auto bad_sum = whole;
    bad_sum[18] ^= 0x10;
    // Records of the older form (checksum seed 0): ids 9 and 11.
    std::vector<uint8_t> older;
    for (uint64_t id : {9ULL, 11ULL}) {
        const size_t at = older.size();
        for (int b = 0; b < 8; ++b) older.push_back(static_cast<uint8_t>(id >> (8 * b)));
        const uint64_t sum = qel::xxh3_64(std::span<const uint8_t>(older.data() + at, 8));
        for (int b = 0; b < 8; ++b) older.push_back(static_cast<uint8_t>(sum >> (8 * b)));
    }
    std::vector<uint64_t> full;
    for (uint64_t id = 1; id <= kMaxKnownNodes; ++id) full.push_back(id * 7);
    return {
        seed(5, whole),
        seed(1, torn),
        seed(2, bad_sum),
        seed(0, {}),
        seed(600, encode_known_nodes(KnownSet{full, 0})),  // full: a larger id is not kept
        seed(6, encode_known_nodes(KnownSet{{4}, 2})),     // lost records kept
        seed(9, older),                                    // the older form, one id vouched for
    };
}
