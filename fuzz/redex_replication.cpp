// RedEX replication events (subprotocol 0x0E00) as a node receives them. Mode byte bit 0 clear: the
// rest is one event, decoded as a message; whatever decodes must encode back to bytes that decode to
// the same message, and a heartbeat naming a list is answered as for a name not open here (within the
// table's caps). Set: the rest is a list of events (u16 length each) from one sender, fed to the
// fragment reassembly at advancing times, as the router feeds it (a whole message of the sender
// before some of them); a completed message must decode as a sync response or rejection to count,
// as the router does, and what a closed partial held is read as a response cut short.

#include <span>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "redex/replication/reassembly.hpp"
#include "redex/replication/unopened.hpp"
#include "redex/replication/wire.hpp"

namespace fz_redex_replication {

using namespace qel;
using namespace qel::redex::replication;

// A response cut short: its whole entries, re-encoded, decode to the same response.
void check_prefix(std::span<const uint8_t> bytes) {
    auto cut = decode_sync_response_prefix(bytes);
    if (!cut) return;
    qel::fuzz::require(!cut->entries.empty());
    auto again = decode_sync_response(encode(*cut));
    qel::fuzz::require(again.has_value() && *again == *cut);
}

void decode_one(std::span<const uint8_t> event) {
    check_prefix(event);
    auto m = decode_message(event);
    if (!m) {
        (void)m.error().to_string();
        return;
    }
    auto again = decode_message(encode(*m));
    qel::fuzz::require(again.has_value());
    qel::fuzz::require(std::visit(
        [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        const auto* b = std::get_if<T>(&*again);
        return b != nullptr && *b == a;
        },
        *m));
    // A heartbeat naming a list for a name not open here is answered within the table's caps.
    if (const auto* hb = std::get_if<Heartbeat>(&*m)) {
        UnopenedNames table;
        auto answer = table.answer(7, 9, *hb, 0, [](const redex::ChannelId&) { return false; });
        qel::fuzz::require(answer.has_value() == (!hb->members.empty() && !hb->unopened));
        if (answer) {
            qel::fuzz::require(answer->unopened && answer->members == hb->members);
            qel::fuzz::require(answer->backers.size() <= kMaxHeartbeatBackers);
            auto back = decode_message(encode(*answer));
            qel::fuzz::require(back.has_value() && std::get<Heartbeat>(*back) == *answer);
        }
    }
}

void reassemble(qel::fuzz::FuzzInput& in) {
    ReassemblyLimits lim;
    lim.max_held_bytes = 1 << 20;
    Reassembly r(lim);
    uint64_t now = 1'000'000'000;
    while (in.remaining() > 0) {
        const uint8_t step = in.u8();
        now += uint64_t{step} * 50'000'000;
        auto ev = in.piece16();
        auto f = decode_fragment(ev);
        if (!f) continue;
        std::vector<Handed> handed;
        if (step & 4) {
            // A whole message of this sender: its partials are closed.
            for (auto& m : r.arrive(step & 3, f->channel_id, nullptr, now).messages) handed.push_back(std::move(m));
        }
        for (auto& m : r.arrive(step & 3, f->channel_id, &*f, now).messages) handed.push_back(std::move(m));
        for (const auto& m : handed) {
            qel::fuzz::require(!m.bytes.empty() && m.bytes.size() <= lim.max_total);
            if (!m.whole) {
                check_prefix(m.bytes.span());
                continue;
            }
            auto msg = decode_message(m.bytes.span());
            if (msg) qel::fuzz::require(!std::holds_alternative<Heartbeat>(*msg) || m.bytes.size() >= kHeartbeatBytes);
        }
        qel::fuzz::require(r.held_bytes() <= lim.max_held_bytes);
    }
}

}  // namespace fz_redex_replication

QEL_FUZZ_TARGET(redex_replication) {
    using namespace fz_redex_replication;
    qel::fuzz::FuzzInput in(data, size);
    const uint8_t mode = in.u8();
    if ((mode & 1) == 0)
        decode_one(in.rest());
    else
        reassemble(in);
    return 0;
}

QEL_FUZZ_SEEDS(redex_replication) {
    using namespace fz_redex_replication;
    using qel::fuzz::SeedWriter;
    redex::ChannelId id{};
    id.fill(0x11);
    SyncResponse resp{id, 4, 1, 9, {}};
    resp.entries.push_back({4, Bytes::copy_from(std::string_view("payload"))});
    resp.entries.push_back({5, Bytes{}});
    SyncReject rej{id, 3, RejectReason::SkipAhead, 7, 9, "since_seq 3 below first retained event"};
    SyncResponse big{id, 0, 0, 1, {{0, Bytes(std::vector<uint8_t>(9000, 0x42))}}};
    SeedWriter frags(1);
    for (const auto& ev : split_for_send(encode(big), id, 77)) frags.u8(1).piece16(ev.span());
    // A three-fragment response whose last fragment is lost, closed by the next message's first.
    SyncResponse three{id, 0, 0, 2, {}};
    for (uint64_t s = 0; s < 4; ++s)
        three.entries.push_back({s, Bytes(std::vector<uint8_t>(5000, static_cast<uint8_t>(s)))});
    SeedWriter cut(1);
    const auto parts = split_for_send(encode(three), id, 78);
    cut.u8(1).piece16(parts[0].span()).u8(1).piece16(parts[1].span());
    cut.u8(5).piece16(split_for_send(encode(big), id, 79)[0].span());
    const auto three_bytes = encode(three);
    Heartbeat listed{id, 0, 3, 5, 0, 0, 0, {2, 3}, 2, false, 0};
    listed.backers = {2, 3, 4};
    return {
        SeedWriter(0).bytes(encode(Heartbeat{id, 10, 0, 1234, 2, 5})).take(),
        SeedWriter(0).bytes(encode(listed)).take(),
        SeedWriter(0).bytes(encode(SyncRequest{id, 10, 262144, 99, 1})).take(),
        SeedWriter(0).bytes(encode(resp)).take(),
        SeedWriter(0).bytes(encode(rej)).take(),
        SeedWriter(0).bytes(encode(Vote{id, Vote::Kind::Request, 3, 2, 10, false})).take(),
        frags.take(),
        cut.take(),
        SeedWriter(0).bytes(std::span<const uint8_t>(three_bytes).first(9000)).take(),
    };
}
