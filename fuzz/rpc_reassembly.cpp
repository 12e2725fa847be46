// The RPC fragment reassembly table as peers fill it: FRAGMENT frames (well formed pieces of carried
// frames and raw bytes), whole frames of the same calls, CANCELs, and time passing. Small limits so
// that every cap is reached. What goes on must belong to the call it was handed on for and be a
// carried frame of the right kind for its direction (or a whole frame handed in); the accounting never
// passes the limits, and once every message has expired nothing is left reserved or held.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "base/bytes.hpp"
#include "base/le_bytes.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "runtime/node_clock.hpp"
#include "zere/rpc/reassembly.hpp"
#include "zere/rpc_wire/fragment.hpp"
#include "zere/rpc_wire/frame.hpp"

namespace fz_rpc_reassembly {

using namespace qel;
using namespace qel::zere::rpc;

// The kind byte of the whole frames this target hands in: no carried frame has it.
constexpr uint8_t kWholeKind = 0xEE;
// The bytes of a carried frame that its head, a REQUEST's service and deadline may take.
constexpr size_t kHeadArea = 64;

uint8_t carried_kind(uint8_t choice) {
    switch (choice % 4) {
        case 0: return static_cast<uint8_t>(RpcFrameKind::Request);
        case 1: return static_cast<uint8_t>(RpcFrameKind::Response);
        case 2: return static_cast<uint8_t>(RpcFrameKind::RequestChunk);
        default: return static_cast<uint8_t>(RpcFrameKind::Cancel);
    }
}

bool kind_fits(FragmentDirection d, uint8_t kind) {
    if (d == FragmentDirection::ToServer)
        return kind == static_cast<uint8_t>(RpcFrameKind::Request) ||
               kind == static_cast<uint8_t>(RpcFrameKind::RequestChunk);
    return kind == static_cast<uint8_t>(RpcFrameKind::Response);
}

// Every frame handed on for the call (origin, call): its head names that call, and it is a whole
// frame handed in or a carried frame of a kind the direction takes, no shorter than a prefix.
// Carried frames of one call go on in the order of their message ids (which the bytes past a carried
// frame's head repeat).
void check_out(const std::vector<Bytes>& out, FragmentDirection d, uint64_t origin, uint64_t call) {
    int last_id = -1;
    for (const Bytes& f : out) {
        qel::fuzz::require(f.size() >= kFrameHeaderLen);
        qel::fuzz::require(le::get64(f.data() + 4) == origin && le::get64(f.data() + 12) == call);
        if (f.data()[0] == kWholeKind) continue;
        qel::fuzz::require(f.size() > kFramePrefixLen && kind_fits(d, f.data()[0]));
        if (f.size() > kHeadArea) {
            const int id = f.data()[f.size() - 1];
            qel::fuzz::require(id >= last_id);
            last_id = id;
        }
    }
}

void check_bounds(const FragmentReassembly& r) {
    const ReassemblyStats s = r.stats();
    const ReassemblyLimits& l = r.limits();
    qel::fuzz::require(s.partial_messages <= l.total_messages);
    qel::fuzz::require(s.reserved_bytes <= l.total_bytes);
}

}  // namespace fz_rpc_reassembly

QEL_FUZZ_TARGET(rpc_reassembly) {
    using namespace fz_rpc_reassembly;
    qel::fuzz::FuzzInput in(data, size);
    const uint8_t shape = in.u8();
    ReassemblyLimits limits;
    limits.per_call_messages = 1 + shape % 4;
    limits.per_peer_messages = 2 + (shape >> 2) % 8;
    limits.per_peer_bytes = size_t{1024} << ((shape >> 5) % 4);
    limits.total_messages = 12;
    limits.total_bytes = 8192;
    limits.max_runs = 1 + in.u8() % 6;
    limits.per_call_held_frames = 1 + in.u8() % 4;
    limits.remembered_refusals = in.u8() % 6;
    limits.lifetime_ns = 30'000'000'000ULL;
    auto clock = std::make_shared<rt::ManualClock>();
    auto r = std::make_shared<FragmentReassembly>(clock, limits);

    for (int ops = 0; !in.empty() && ops < 512; ++ops) {
        const uint8_t op = in.u8();
        const auto d = static_cast<FragmentDirection>(op & 1);
        const uint64_t peer = (op >> 1) % 3;
        const uint64_t origin = 1 + in.u8() % 2;
        const uint64_t call = 1 + in.u8() % 3;
        switch ((op >> 3) % 8) {
            case 0:
            case 1:
            case 2: {
                // A piece of a carried frame: its head (kind, origin and call, which may claim another
                // call) and, for a REQUEST, the service and deadline where a REQUEST keeps them.
                const uint8_t head = in.u8();
                FragmentHeader h;
                h.origin_hash = origin;
                h.call_id = call;
                h.message_id = in.u8() % 4;
                h.total = static_cast<uint32_t>(kFramePrefixLen + 1 + in.u16() % 1200);
                h.offset = in.u16() % (h.total + 4);
                const size_t len = in.u16() % (h.total + 4);
                std::vector<uint8_t> frame(size_t{h.offset} + len + kHeadArea, static_cast<uint8_t>(h.message_id));
                frame[0] = carried_kind(head);
                le::put64(frame.data() + 4, (head & 0x10) ? origin + 7 : origin);
                le::put64(frame.data() + 12, (head & 0x20) ? call + 7 : call);
                const size_t service_len = static_cast<size_t>(head >> 6) * 3;
                frame[kFramePrefixLen] = static_cast<uint8_t>(service_len);
                const uint64_t wall = clock->wall_ns();
                const uint64_t deadline = (head & 0x04) ? 0 : (head & 0x08) ? wall - 1 : wall + 2'000'000'000ULL;
                le::put64(frame.data() + kFramePrefixLen + 1 + service_len, deadline);
                const Bytes payload(build_fragment_frame(h, 0x77, {frame.data() + h.offset, len}));
                auto out = r->add(d, peer, payload);
                check_out(out, d, origin, call);
                break;
            }
            case 3: {
                auto out = r->add(d, peer, Bytes::copy_from(in.piece16()));
                for (const Bytes& f : out) qel::fuzz::require(f.size() > kFramePrefixLen && kind_fits(d, f.data()[0]));
                break;
            }
            case 4:
            case 5: {
                std::vector<uint8_t> frame(kFramePrefixLen + in.u8(), 0);
                frame[0] = kWholeKind;
                le::put64(frame.data() + 4, origin);
                le::put64(frame.data() + 12, call);
                const ReassemblyStats before = r->stats();
                const size_t n = frame.size();
                auto out = r->pass(d, peer, origin, call, Bytes(std::move(frame)));
                check_out(out, d, origin, call);
                // With nothing under way or held, a whole frame goes on at once, alone.
                if (before.partial_messages == 0 && before.held_frames == 0)
                    qel::fuzz::require(out.size() == 1 && out[0].size() == n);
                break;
            }
            case 6: r->discard_call(d, peer, origin, call); break;
            default: {
                static constexpr int64_t kSteps_ms[] = {0, 1, 1500, 2500, 29'000, 31'000};
                clock->advance(std::chrono::milliseconds(kSteps_ms[in.u8() % 6]));
                r->sweep();
                break;
            }
        }
        check_bounds(*r);
    }

    // Every message has expired by now: nothing is left under way, held or reserved.
    clock->advance(std::chrono::nanoseconds(limits.lifetime_ns + 1));
    r->sweep();
    const ReassemblyStats s = r->stats();
    qel::fuzz::require(s.partial_messages == 0 && s.held_frames == 0 && s.reserved_bytes == 0);
    return 0;
}

QEL_FUZZ_SEEDS(rpc_reassembly) {
    using qel::fuzz::SeedWriter;
    // A RESPONSE of 200 bytes toward the caller in two pieces, in order and then the second first with
    // a whole frame of the call between them; a REQUEST toward the server in one piece.
    auto two = [](bool reversed) {
        SeedWriter w(0);
        w.u8(0).u8(0).u8(2);
        const uint8_t to_caller = 1;  // op: direction bit, peer 0, fragment
        auto piece = [&](uint16_t off, uint16_t len) {
            w.u8(to_caller).u8(0).u8(0).u8(1 | 0x04).u8(0).u16(200 - 33).u16(off).u16(len);
        };
        if (reversed) {
            piece(100, 100);
            w.u8(to_caller | (4 << 3)).u8(0).u8(0).u8(10);
            piece(0, 100);
        } else {
            piece(0, 100);
            piece(100, 100);
        }
        return w.take();
    };
    SeedWriter req(0);
    req.u8(0).u8(0).u8(2).u8(0).u8(1).u8(2).u8(0x40).u8(3).u16(100).u16(0).u16(133);
    return {two(false), two(true), req.take()};
}
