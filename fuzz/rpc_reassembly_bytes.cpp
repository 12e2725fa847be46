// FRAGMENT pieces as a receiver's reassembly table takes them from peers: pieces of one RESPONSE frame
// at any offset and length, of several messages of the call, from two peers, with wrong totals, mixed
// with whole frames of the call, cancels, sweeps and time passing. Every frame the table hands on must
// be the carried frame's bytes (a prefix of it, for a message whose total was cut short): a message is
// only handed on once its pieces covered every byte, and nothing it hands on may come from memory the
// pieces never wrote.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "runtime/node_clock.hpp"
#include "zere/rpc/reassembly.hpp"
#include "zere/rpc_wire/envelope.hpp"
#include "zere/rpc_wire/fragment.hpp"
#include "zere/rpc_wire/frame.hpp"

namespace fz_rpc_reassembly_bytes {

using namespace qel;
using namespace qel::zere::rpc;

constexpr uint64_t kOrigin = 1;
constexpr uint64_t kCall = 11;
constexpr uint64_t kChannel = 2;

// The carried RESPONSE frame: a body of `body_len` bytes, each telling its own position.
std::vector<uint8_t> carried(size_t body_len) {
    RpcResponse r;
    std::vector<uint8_t> body(body_len);
    for (size_t i = 0; i < body_len; ++i) body[i] = static_cast<uint8_t>(i * 31 + 7);
    r.body = Bytes(std::move(body));
    return build_response_frame(kOrigin, kCall, kChannel, r);
}

void check(const std::vector<Bytes>& out, const std::vector<uint8_t>& frame) {
    for (const Bytes& b : out) {
        qel::fuzz::require(b.size() <= frame.size());
        qel::fuzz::require(std::memcmp(b.data(), frame.data(), b.size()) == 0);
    }
}

}  // namespace fz_rpc_reassembly_bytes

QEL_FUZZ_TARGET(rpc_reassembly_bytes) {
    using namespace fz_rpc_reassembly_bytes;
    qel::fuzz::FuzzInput in(data, size);
    const std::vector<uint8_t> frame = carried(in.u16() % 20000);
    const auto total = static_cast<uint32_t>(frame.size());
    auto clock = std::make_shared<rt::ManualClock>();
    ReassemblyLimits limits;
    limits.per_peer_messages = 8;
    limits.max_runs = 8;
    limits.lifetime_ns = 1'000'000'000ULL;
    auto table = std::make_shared<FragmentReassembly>(clock, limits);
    for (int step = 0; step < 256 && !in.empty(); ++step) {
        const uint8_t op = in.u8();
        const uint64_t peer = 1 + (op >> 7);
        switch (op % 8) {
            case 0:
            case 1:
            case 2:
            case 3: {
                // A true piece of the carried frame.
                const uint32_t offset = in.u16() % total;
                const uint16_t l = in.u16();  // 0xFFFF: to the end
                const uint32_t len = l == 0xFFFF ? total - offset : 1 + l % (total - offset);
                FragmentHeader h{kOrigin, kCall, 1 + in.u8() % 3u, total, offset};
                const auto piece = std::span<const uint8_t>(frame).subspan(offset, len);
                check(table->add(FragmentDirection::ToCaller, peer, Bytes(build_fragment_frame(h, kChannel, piece))),
                      frame);
                break;
            }
            case 4: {
                // A piece that claims another total (the frame's bytes, cut at that total).
                const uint32_t claimed = 1 + in.u16() % total;
                const uint32_t offset = in.u16() % claimed;
                const uint32_t len = 1 + in.u16() % (claimed - offset);
                FragmentHeader h{kOrigin, kCall, 1 + in.u8() % 3u, claimed, offset};
                const auto piece = std::span<const uint8_t>(frame).subspan(offset, len);
                check(table->add(FragmentDirection::ToCaller, peer, Bytes(build_fragment_frame(h, kChannel, piece))),
                      frame);
                break;
            }
            case 5:
                // The whole frame of the call, as a later RESPONSE would come.
                check(table->pass(FragmentDirection::ToCaller, peer, kOrigin, kCall, Bytes::copy_from(frame)), frame);
                break;
            case 6: table->discard_call(FragmentDirection::ToCaller, peer, kOrigin, kCall); break;
            default:
                clock->advance(std::chrono::milliseconds(in.u16()));
                table->sweep();
                break;
        }
    }
    const ReassemblyStats stats = table->stats();
    qel::fuzz::require(stats.partial_messages <= 2 * limits.per_peer_messages);
    return 0;
}

QEL_FUZZ_SEEDS(rpc_reassembly_bytes) {
    using qel::fuzz::SeedWriter;
    constexpr uint16_t kToTheEnd = 0xFFFF;
    // Pieces (offset, length - 1 or kToTheEnd) of message `message` from the first peer.
    auto pieces = [](SeedWriter& w, std::initializer_list<std::pair<uint16_t, uint16_t>> runs, uint8_t message) {
        for (auto [offset, len] : runs) w.u8(0).u16(offset).u16(len).u8(message);
    };
    // A body of 9000 bytes (LE 0x2328; the frame a little larger) in three pieces, out of order.
    SeedWriter whole(0x28);
    whole.u8(0x23);
    pieces(whole, {{0, 3999}, {8000, kToTheEnd}, {4000, 3999}}, 0);
    // An overlap drops the first message; a whole frame of the call waits behind the second, which
    // completes after time passes.
    SeedWriter mixed(0x28);
    mixed.u8(0x23);
    pieces(mixed, {{4000, 3999}, {0, 4099}}, 0);
    pieces(mixed, {{0, 3999}, {8000, kToTheEnd}}, 1);
    mixed.u8(5);
    mixed.u8(7).u16(200);
    pieces(mixed, {{4000, 3999}}, 1);
    return {whole.take(), mixed.take()};
}
