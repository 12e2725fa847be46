// The epoch ranges trailer of a SYNC_RESPONSE (decode_sync_response) on any bytes after a response
// head and entries the input chooses. A response that decodes carries a trailer only when 20 bytes or
// more follow its entries, at most kMaxEpochPairs pairs ascending in first seq and epoch, and encodes
// back to bytes that decode to the same response; the prefix decoder reads the same entries. What a
// replica does with decoded ranges (epoch_at, agreed_prefix against its own) stays within both logs.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "redex/replication/entry_epochs.hpp"
#include "redex/replication/wire.hpp"

namespace fz_redex_replication_wire {

using namespace qel;
using namespace qel::redex::replication;

// A response head and `count` entries of the input's lengths, then the rest of the input as the
// bytes after the entries.
std::vector<uint8_t> framed(qel::fuzz::FuzzInput& in) {
    redex::ChannelId id{};
    id.fill(0x21);
    SyncResponse head{id, in.u8(), 0, 5, {}};
    const uint8_t count = in.u8() & 7;
    for (uint8_t i = 0; i < count; ++i) head.entries.push_back({head.first_seq + i, Bytes::copy_from(in.piece())});
    auto bytes = encode(head);
    auto rest = in.rest();
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    return bytes;
}

}  // namespace fz_redex_replication_wire

QEL_FUZZ_TARGET(redex_replication_wire) {
    using namespace fz_redex_replication_wire;
    using qel::fuzz::require;
    qel::fuzz::FuzzInput in(data, size);
    const uint8_t mode = in.u8();
    std::vector<uint8_t> bytes;
    if (mode & 1) {
        bytes = framed(in);
    } else {
        const auto rest = in.rest();
        bytes.assign(rest.begin(), rest.end());
    }
    auto m = decode_sync_response(bytes);
    if (!m) {
        (void)m.error().to_string();
        return 0;
    }
    if (m->epochs) {
        const auto& pairs = m->epochs->pairs;
        require(pairs.size() <= kMaxEpochPairs);
        for (size_t i = 1; i < pairs.size(); ++i)
            require(pairs[i].first_seq > pairs[i - 1].first_seq && pairs[i].epoch > pairs[i - 1].epoch);
        // A replica's labels against them: the agreed prefix is within both logs and agrees.
        const std::vector<EpochPair> mine{{0, 1}, {3, pairs.empty() ? 2 : pairs.back().epoch}};
        const uint64_t mine_next = 3 + (mode >> 1);
        const uint64_t known_from = pairs.size() >= kMaxEpochPairs ? pairs.front().first_seq : 0;
        const uint64_t p = agreed_prefix(mine, mine_next, pairs, m->epochs->next_seq, known_from);
        require(p <= std::min(mine_next, m->epochs->next_seq));
        if (p > 0) require(epoch_at(mine, p - 1) == epoch_at(pairs, p - 1));
    }
    auto again = decode_sync_response(encode(*m));
    require(again.has_value() && *again == *m);
    if (!m->entries.empty()) {
        auto prefix = decode_sync_response_prefix(bytes);
        require(prefix.has_value() && prefix->entries == m->entries);
    }
    return 0;
}

QEL_FUZZ_SEEDS(redex_replication_wire) {
    using namespace fz_redex_replication_wire;
    using qel::fuzz::SeedWriter;
    redex::ChannelId id{};
    id.fill(0x21);
    SyncResponse with{id, 4, 0, 9, {}};
    with.entries.push_back({4, Bytes::copy_from(std::string_view("four"))});
    with.entries.push_back({5, Bytes::copy_from(std::string_view("five"))});
    with.epochs = EpochRanges{7, 6, {{0, 1}, {3, 4}, {5, 7}}};
    SyncResponse empty_ranges{id, 0, 0, 1, {}};
    empty_ranges.epochs = EpochRanges{1, 0, {}};
    SyncResponse without{id, 2, 0, 3, {{2, Bytes::copy_from(std::string_view("x"))}}};
    // A trailer after the chosen entries: leader epoch 3, next_seq 9, two pairs out of order.
    SeedWriter disordered(1);
    disordered.u8(2).u8(1).piece(std::vector<uint8_t>{1, 2, 3});
    disordered.u64(3).u64(9).u32(2).u64(4).u64(2).u64(1).u64(3);
    // A pair count above the cap, and a trailer cut inside its pairs.
    SeedWriter over(1);
    over.u8(0).u8(0).u64(1).u64(1).u32(static_cast<uint32_t>(kMaxEpochPairs + 1));
    SeedWriter cut(1);
    cut.u8(0).u8(0).u64(1).u64(8).u32(3).u64(0).u64(1).u64(4);
    // 19 bytes after the entries: too short to be a trailer, ignored.
    SeedWriter short_tail(1);
    short_tail.u8(0).u8(1).piece(std::vector<uint8_t>{9}).bytes(std::vector<uint8_t>(19, 0xee));
    return {
        SeedWriter(0).bytes(encode(with)).take(),
        SeedWriter(0).bytes(encode(empty_ranges)).take(),
        SeedWriter(2).bytes(encode(without)).take(),
        disordered.take(),
        over.take(),
        cut.take(),
        short_tail.take(),
    };
}
