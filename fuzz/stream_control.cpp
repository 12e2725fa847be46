// The stream control messages a peer sends on subprotocols 0x0B00-0x0B03 (credit grants, nacks, resets,
// selective acks). The first byte picks the decoder; what decodes must encode back to the same bytes.

#include <algorithm>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "zere/streams/control.hpp"

namespace fz_stream_control {

template <class Msg>
void same_bytes(const Msg& m, std::span<const uint8_t> input) {
    auto enc = qel::zere::streams::encode(m);
    qel::fuzz::require(enc.size() == input.size() && std::equal(enc.begin(), enc.end(), input.begin()));
}

}  // namespace fz_stream_control

QEL_FUZZ_TARGET(stream_control) {
    using namespace qel::zere::streams;
    using fz_stream_control::same_bytes;
    qel::fuzz::FuzzInput in(data, size);
    const uint8_t which = in.u8() & 3;
    auto b = in.rest();
    switch (which) {
        case 0:
            if (auto m = decode_credit_grant(b)) same_bytes(*m, b);
            break;
        case 1:
            if (auto m = decode_nack(b)) same_bytes(*m, b);
            break;
        case 2:
            if (auto m = decode_stream_reset(b)) same_bytes(*m, b);
            break;
        default:
            if (auto m = decode_selective_ack(b)) {
                qel::fuzz::require(m->ranges.size() >= 1 && m->ranges.size() <= kMaxAckRanges);
                same_bytes(*m, b);
            }
            break;
    }
    return 0;
}

QEL_FUZZ_SEEDS(stream_control) {
    using namespace qel::zere::streams;
    using qel::fuzz::SeedWriter;
    const std::array<qel::zere::SeqRange, 2> held{{{4, 6}, {9, 12}}};
    return {
        SeedWriter(0).bytes(encode(CreditGrant{7, 65536}).span()).take(),
        SeedWriter(1).bytes(encode(StreamNack{7, 3}).span()).take(),
        SeedWriter(2).bytes(encode(StreamReset{7, 1}).span()).take(),
        SeedWriter(3).bytes(SelectiveAck::of(7, 2, held).encode().span()).take(),
        SeedWriter(3).bytes(SelectiveAck::of(7, 2, {}).encode().span()).take(),
    };
}
