// The stream control messages and the credit accounting of both ends.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "zere/streams/control.hpp"
#include "zere/streams/credit.hpp"

namespace qel::zere::streams {
namespace {

std::vector<uint8_t> bytes_of(const Bytes& b) { return b.to_vector(); }

TEST(CreditWire, MessagesEncodeLittleEndianAndDecodeBack) {
    const Bytes grant = encode(CreditGrant{0x0102030405060708ULL, 0x1122});
    EXPECT_EQ(bytes_of(grant), (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1, 0x22, 0x11, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(decode_credit_grant(grant), (CreditGrant{0x0102030405060708ULL, 0x1122}));

    const Bytes nack = encode(StreamNack{7, ~0ULL});
    EXPECT_EQ(nack.size(), 16u);
    EXPECT_EQ(decode_nack(nack), (StreamNack{7, ~0ULL}));

    const Bytes reset = encode(StreamReset{9, static_cast<uint8_t>(ResetReason::RetransmitExhausted)});
    EXPECT_EQ(bytes_of(reset), (std::vector<uint8_t>{9, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(decode_stream_reset(reset), (StreamReset{9, 1}));
    // Any reason byte is read; receivers close on all of them.
    EXPECT_EQ(decode_stream_reset(encode(StreamReset{9, 200}))->reason, 200);

    const SelectiveAck sack{5, 100, {{102, 104}, {110, 111}}};
    const Bytes sb = sack.encode();
    ASSERT_EQ(sb.size(), 48u);
    EXPECT_EQ(sb[16], 102);
    EXPECT_EQ(sb[24], 104);
    EXPECT_EQ(decode_selective_ack(sb), sack);
}

TEST(CreditWire, DecodersRefuseOtherLengths) {
    const std::vector<uint8_t> buf(300, 0xAB);
    auto cut = [&](size_t n) { return std::span<const uint8_t>(buf.data(), n); };
    for (size_t n : {0u, 8u, 9u, 15u, 17u, 32u}) {
        EXPECT_EQ(decode_credit_grant(cut(n)).has_value(), n == 16) << n;
        EXPECT_EQ(decode_nack(cut(n)).has_value(), n == 16) << n;
        EXPECT_EQ(decode_stream_reset(cut(n)).has_value(), n == 9) << n;
    }
    // Selective acks: 1 to 16 ranges, 32 to 272 bytes in steps of 16; the 16-byte form is refused.
    for (size_t n : {0u, 16u, 31u, 33u, 40u, 288u}) EXPECT_FALSE(decode_selective_ack(cut(n)).has_value()) << n;
    EXPECT_EQ(decode_selective_ack(cut(32))->ranges.size(), 1u);
    EXPECT_EQ(decode_selective_ack(cut(272))->ranges.size(), 16u);
}

TEST(CreditWire, SelectiveAckOfHeldRanges) {
    // No held range: one empty range at the base, so the message is never the refused 16-byte form.
    const SelectiveAck empty = SelectiveAck::of(3, 40, {});
    ASSERT_EQ(empty.ranges.size(), 1u);
    EXPECT_EQ(empty.ranges[0], (SeqRange{40, 40}));
    EXPECT_EQ(empty.encode().size(), 32u);
    EXPECT_EQ(decode_selective_ack(empty.encode()), empty);

    // More than 16 held ranges: the first 16 are sent.
    std::vector<SeqRange> held;
    for (uint64_t i = 0; i < 20; ++i) held.push_back({50 + 3 * i, 51 + 3 * i});
    const SelectiveAck capped = SelectiveAck::of(3, 48, held);
    ASSERT_EQ(capped.ranges.size(), kMaxAckRanges);
    EXPECT_EQ(capped.ranges.back(), held[15]);
    EXPECT_EQ(capped.encode().size(), 272u);
}

StreamState receive_state(uint32_t window) { return StreamState(StreamConfig{window, 1, false, false}, 1, 0); }

TEST(CreditAccounting, ConsumerCountsThePacketCostOfTheSender) {
    // A consumer taking both events of a packet counts its send cost exactly.
    EXPECT_EQ(consumed_cost(100, true) + consumed_cost(0, false), packet_cost((4 + 100) + (4 + 0)));
}

TEST(CreditAccounting, GrantDueAtQuarterWindowAndOncePerConsumption) {
    StreamState s = receive_state(16384);
    EXPECT_EQ(s.rx_grant_limit.load(), 16384u);
    EXPECT_FALSE(ungranted(s));
    EXPECT_FALSE(take_grant(s).has_value());

    EXPECT_FALSE(record_consumed(s, 4095));
    EXPECT_TRUE(ungranted(s));           // a heartbeat tick would grant it
    EXPECT_TRUE(record_consumed(s, 1));  // 4096 = a quarter of the window
    EXPECT_EQ(take_grant(s), 4096u);
    EXPECT_EQ(s.rx_grant_limit.load(), 4096u + 16384);
    EXPECT_FALSE(ungranted(s));
    EXPECT_FALSE(grant_due(s));
    EXPECT_FALSE(take_grant(s).has_value());  // nothing new: no second grant

    EXPECT_FALSE(record_consumed(s, 100));
    EXPECT_EQ(take_grant(s), 4196u);  // the tick path grants a partial quarter

    StreamState none = receive_state(0);
    EXPECT_FALSE(record_consumed(none, 1 << 20));
    EXPECT_EQ(take_grant(none), uint64_t{1} << 20);
}

TEST(CreditAccounting, ConcurrentConsumersGrantEveryByteExactlyOnce) {
    StreamState s = receive_state(65536);
    std::atomic<uint64_t> granted_max{0};
    std::atomic<int> grants{0};
    auto consumer = [&] {
        for (int i = 0; i < 20000; ++i)
            if (record_consumed(s, 88))
                if (auto g = take_grant(s)) {
                    grants.fetch_add(1);
                    uint64_t prev = granted_max.load();
                    while (prev < *g && !granted_max.compare_exchange_weak(prev, *g)) {
                    }
                }
    };
    std::thread a(consumer), b(consumer);
    a.join();
    b.join();
    if (auto g = take_grant(s)) granted_max = *g;
    EXPECT_EQ(granted_max.load(), 2u * 20000 * 88);
    EXPECT_EQ(s.rx_consumed.load(), 2u * 20000 * 88);
    // About one grant per quarter window (a racing consumer may take a small remainder), never one
    // per event.
    EXPECT_LE(grants.load(), static_cast<int>(2 * (2 * 20000 * 88 / 16384) + 2));
}

TEST(CreditAccounting, QueuedWorkMergesPerStreamAndWakesTheSender) {
    auto streams = node::build_streams(1);
    streams->consumed_hook->install(std::make_shared<CreditGrantHook>(streams));
    StreamState s = receive_state(1000);
    note_consumed(streams->consumed_hook.get(), 7, 42, s, 100);  // not yet a quarter: nothing queued
    EXPECT_TRUE(streams->stream_control_pending->work.empty());
    note_consumed(streams->consumed_hook.get(), 7, 42, s, 150);
    note_ack_due(*streams, 7, 42);
    ASSERT_EQ(streams->stream_control_pending->work.size(), 1u);
    const node::StreamControlWork w = streams->stream_control_pending->work.at({7, 42});
    EXPECT_TRUE(w.grant);
    EXPECT_TRUE(w.ack);
    // Another peer's stream with the same id is its own entry: neither loses the other's work.
    note_ack_due(*streams, 8, 42);
    ASSERT_EQ(streams->stream_control_pending->work.size(), 2u);
    EXPECT_TRUE(streams->stream_control_pending->work.at({7, 42}).grant);
    EXPECT_FALSE(streams->stream_control_pending->work.at({8, 42}).grant);
    EXPECT_TRUE(streams->stream_control_pending->work.at({8, 42}).ack);
}

}  // namespace
}  // namespace qel::zere::streams
