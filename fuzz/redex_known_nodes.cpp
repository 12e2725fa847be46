// The known-nodes reader (parse_known_nodes) on any bytes, and the bound that adds to it. No more
// nodes are counted than the input holds records (a cut-short tail is one) or the bound; the ids are
// ascending and distinct; re-encoded, the set reads back as itself; adding ids never drops a lost
// node nor grows the set past the bound, and keeps the smallest ids.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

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

    KnownSet grown = set;
    const std::vector<uint64_t> more{extra, extra / 2, extra ^ 0x5a5a};
    (void)add_known(grown, more);
    require(grown.lost == set.lost);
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
    std::vector<uint64_t> full;
    for (uint64_t id = 1; id <= kMaxKnownNodes; ++id) full.push_back(id * 7);
    return {
        seed(5, whole),
        seed(1, torn),
        seed(2, bad_sum),
        seed(0, {}),
        seed(600, encode_known_nodes(KnownSet{full, 0})),  // full: a larger id is not kept
        seed(6, encode_known_nodes(KnownSet{{4}, 2})),     // lost records kept
    };
}
