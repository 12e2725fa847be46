// The dispatcher's built arms: stream data (transfer streams, channel frames, inbound shards), reflex
// probes and replies, and fold records.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "runtime/channel.hpp"
#include "runtime/time.hpp"
#include "zere/inbound/poll.hpp"
#include "zere/receive/dispatcher.hpp"
#include "zere/receive/receive_fixture.hpp"

namespace qel::zere::receive {
namespace {

using namespace std::chrono_literals;
using testing::ReceiveFixture;
using testing::RecordingHandler;

class DispatchArmsTest : public ReceiveFixture {
protected:
    // The events waiting in shard i, in order, without taking them.
    struct Queued {
        std::string id;
        uint64_t insertion_ts = 0;
        uint64_t stream_id = 0;
        Bytes payload;
    };
    std::vector<Queued> shard(size_t i) {
        auto& s = *(*node_->streams()->inbound_shards)[i];
        std::lock_guard lock(s.lock);
        std::vector<Queued> out;
        for (const auto& p : s.packets)
            for (size_t k = p.next; k < p.events.size(); ++k)
                out.push_back({std::to_string(p.sequence) + ":" + std::to_string(p.index_of(k)), p.sequence,
                               p.stream_id, p.events[k]});
        return out;
    }
};

struct ChannelSink final : ChannelFrameHandler {
    explicit ChannelSink(uint64_t hash) : registered(hash) {}
    bool deliver(const node::InboundEvent& e, uint64_t hash) override {
        if (hash != registered || e.channel_hint != static_cast<uint16_t>(hash)) return false;
        frames.emplace_back(e.bytes.begin(), e.bytes.end());
        return true;
    }
    uint64_t registered;
    std::vector<std::vector<uint8_t>> frames;
};

TEST_F(DispatchArmsTest, StreamEventsGoToTheirShardWithSequenceIds) {
    const uint64_t stream = 4 * 1000 + 2;  // shard 2 of 4
    feed(sealed(0x0000, {text("a"), text("b"), text("c")}, stream, 77));
    auto events = shard(2);
    ASSERT_EQ(events.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i].id, "77:" + std::to_string(i));
        EXPECT_EQ(events[i].insertion_ts, 77u);
        EXPECT_EQ(events[i].stream_id, stream);
    }
    EXPECT_EQ(std::string(events[2].payload.begin(), events[2].payload.end()), "c");
    for (size_t i : {0u, 1u, 3u}) EXPECT_TRUE(shard(i).empty());
    // Delivered without stream bookkeeping until the stream layer installs it.
    EXPECT_EQ(receive_->unfilled_count(0x0000), 1u);
}

TEST_F(DispatchArmsTest, StreamBookkeepingCanRefuseAPacket) {
    struct Refuse final : StreamBookkeeping {
        bool admit(const StreamDataPacket& p) override {
            last_sequence = p.header->sequence();
            return p.header->sequence() != 5;
        }
        uint64_t last_sequence = 0;
    };
    auto bk = std::make_shared<Refuse>();
    receive_->stream_bookkeeping.install(bk);
    feed(sealed(0x0000, {text("x")}, 1, 5));
    feed(sealed(0x0000, {text("y")}, 1, 6));
    EXPECT_EQ(bk->last_sequence, 6u);
    ASSERT_EQ(shard(1).size(), 1u);
    EXPECT_EQ(shard(1)[0].id, "6:0");
    EXPECT_EQ(receive_->counters.stream_packets_ignored.load(), 1u);
}

TEST_F(DispatchArmsTest, TransferStreamsGoToTheEngineOrAreDropped) {
    const uint64_t transfer = 0x2000000000000007ULL;
    ASSERT_TRUE(is_transfer_stream(transfer));
    EXPECT_FALSE(is_transfer_stream(transfer | kChannelStreamBit));
    feed(sealed(0x0000, {text("chunk")}, transfer, 9));
    EXPECT_EQ(receive_->counters.transfer_dropped.load(), 1u);

    auto engine = std::make_shared<RecordingHandler>();
    receive_->transfer_streams.install(engine);
    feed(sealed(0x0000, {text("chunk")}, transfer, 10));
    ASSERT_EQ(engine->count(), 1u);
    EXPECT_EQ(engine->seen[0].event.stream_id, transfer);
    EXPECT_EQ(engine->seen[0].event.sequence, 10u);
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(shard(i).empty());
}

TEST_F(DispatchArmsTest, ChannelFramesGoToTheirHandlerElseToTheShards) {
    const uint64_t hash = 0x00000000ABCD1234ULL;
    const uint64_t stream = hash | kChannelStreamBit;
    auto sink = std::make_shared<ChannelSink>(hash);
    receive_->channel_frames.install(sink);

    // An RPC-kind frame must carry the channel hash at bytes 24-31.
    std::vector<uint8_t> rpc(32, 0);
    rpc[0] = 0x10;
    for (int i = 0; i < 8; ++i) rpc[24 + i] = static_cast<uint8_t>(hash >> (8 * i));
    std::vector<uint8_t> rpc_other = rpc;
    rpc_other[24] ^= 0xFF;
    std::vector<uint8_t> rpc_short(31, 0x10);
    feed(sealed(
        0x0000,
        {text("plain"), Bytes::copy_from(std::span<const uint8_t>(rpc)),
         Bytes::copy_from(std::span<const uint8_t>(rpc_other)), Bytes::copy_from(std::span<const uint8_t>(rpc_short))},
        stream, 1, static_cast<uint16_t>(hash)));
    ASSERT_EQ(sink->frames.size(), 2u);
    EXPECT_EQ(sink->frames[1], rpc);
    EXPECT_EQ(receive_->counters.channel_frames_refused.load(), 2u);

    // A channel without a frame handler: its events are queued like any stream's.
    const uint64_t other = 0x0000000000005555ULL | kChannelStreamBit;
    feed(sealed(0x0000, {text("queued")}, other, 2, 0x5555));
    EXPECT_EQ(shard(other % 4).size(), 1u);
    EXPECT_EQ(sink->frames.size(), 2u);
}

TEST_F(DispatchArmsTest, FramesAChannelHandlerLeavesKeepTheirPacketIndexes) {
    const uint64_t hash = 0x0000000000007777ULL;
    const uint64_t stream = hash | kChannelStreamBit;
    // Takes the frames that start with 't', leaves the others to the shards.
    struct Picky final : ChannelFrameHandler {
        bool deliver(const node::InboundEvent& e, uint64_t) override { return !e.bytes.empty() && e.bytes[0] == 't'; }
    };
    receive_->channel_frames.install(std::make_shared<Picky>());
    feed(sealed(0x0000, {text("take0"), text("keep1"), text("take2"), text("keep3"), text("keep4")}, stream, 9,
                static_cast<uint16_t>(hash)));
    const uint16_t shard_id = static_cast<uint16_t>(stream % 4);
    // Polled one at a time: the packet's entry is split at every poll.
    std::vector<std::pair<std::string, std::string>> got;
    for (int i = 0; i < 4; ++i) {
        auto page = inbound::poll_shard(*node_->streams(), shard_id, 1);
        for (const auto& e : page.events) got.emplace_back(e.id, std::string(e.raw.as_string_view()));
        if (i < 2) {
            EXPECT_TRUE(page.has_more);
        }
    }
    const std::vector<std::pair<std::string, std::string>> want{{"9:1", "keep1"}, {"9:3", "keep3"}, {"9:4", "keep4"}};
    EXPECT_EQ(got, want);
    EXPECT_EQ((*node_->streams()->inbound_shards)[shard_id]->bytes.load(), 0u);
}

class ZeroShardsTest : public DispatchArmsTest {
protected:
    void SetUp() override { build(0); }
};

TEST_F(ZeroShardsTest, NoShardsConfiguredPutsEventsInShardZero) {
    EXPECT_EQ(inbound_shard_index(12345, 0), 0u);
    feed(sealed(0x0000, {text("a")}, 12345, 3));
    ASSERT_EQ(shard(0).size(), 1u);
    EXPECT_EQ(shard(0)[0].id, "3:0");
}

TEST(ReflexAddr, EncodeDecodeBothFamilies) {
    const auto v4 = SocketAddr::v4({192, 0, 2, 7}, 0x1F90);
    const auto bytes = encode_reflex_addr(v4);
    EXPECT_EQ(bytes[0], 4);
    EXPECT_EQ(bytes[1], 192);
    EXPECT_EQ(bytes[17], 0x1F);
    EXPECT_EQ(bytes[18], 0x90);
    EXPECT_EQ(decode_reflex_addr(bytes), v4);
    std::array<uint8_t, 16> ip{};
    ip[0] = 0x20, ip[1] = 0x01, ip[15] = 9;
    const auto v6 = SocketAddr::v6(ip, 443);
    EXPECT_EQ(decode_reflex_addr(encode_reflex_addr(v6)), v6);
    auto bad = bytes;
    bad[0] = 5;
    EXPECT_FALSE(decode_reflex_addr(bad).has_value());
    EXPECT_FALSE(decode_reflex_addr(std::span<const uint8_t>(bytes.data(), 18)).has_value());
}

TEST_F(DispatchArmsTest, ReflexProbeIsAnsweredWithTheSourceAddressUnlessSuppressed) {
    // The probe comes from the peer's own socket, which then reads the answer.
    feed(sealed(0x0D00, {Bytes()}));
    auto reply = rt::block_on(rt_->handle(), rt::timeout(5s, peer_sock_->recv()));
    ASSERT_TRUE(reply.has_value() && reply->has_value() && reply->value().has_value());
    auto parsed = QelHeader::parse((**reply)->data, (**reply)->source);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->header.subprotocol_id(), 0x0D00);
    auto peer_session = Session::create(keys_.peer_side);
    auto opened = peer_session->accept_packet(*parsed);
    ASSERT_TRUE(opened.has_value());
    ASSERT_EQ(opened->events.size(), 1u);
    EXPECT_EQ(decode_reflex_addr(opened->events[0].span()), peer_addr_);

    receive_->suppressed_addrs.insert(peer_addr_);
    feed(sealed(0x0D00, {Bytes()}));
    EXPECT_EQ(receive_->counters.reflex_suppressed.load(), 1u);
    EXPECT_EQ(receive_->counters.reflex_replies.load(), 1u);
}

TEST_F(DispatchArmsTest, ReflexReplyCompletesThePendingProbe) {
    auto [tx, rx] = rt::oneshot::channel<SocketAddr>();
    node_->receive()->pending_reflex_probes->insert_or_assign(
        kPeerNode, traversal::PendingReflexProbe{42, std::make_shared<rt::oneshot::Sender<SocketAddr>>(std::move(tx))});
    const auto observed = SocketAddr::v4({198, 51, 100, 1}, 5000);
    const auto reply = encode_reflex_addr(observed);
    std::vector<uint8_t> odd(reply.begin(), reply.end());
    odd[0] = 5;
    feed(sealed(0x0D00, {Bytes::copy_from(std::span<const uint8_t>(odd))}));
    EXPECT_TRUE(node_->receive()->pending_reflex_probes->contains(kPeerNode));
    feed(sealed(0x0D00, {Bytes::copy_from(std::span<const uint8_t>(reply))}));
    EXPECT_FALSE(node_->receive()->pending_reflex_probes->contains(kPeerNode));
    auto got = rx.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, observed);
    EXPECT_EQ(receive_->counters.reflex_ignored.load(), 1u);
}

TEST_F(DispatchArmsTest, FoldRecordsNeedTheSendersEntityId) {
    auto handler = std::make_shared<RecordingHandler>();
    auto registry = node_->fold_record_slot()->install(handler);
    ASSERT_NE(registry, nullptr);  // construction filled the slot with the record registry
    feed(sealed(0x1000, {text("r1"), text("r2")}));
    EXPECT_EQ(handler->count(), 0u);
    EXPECT_EQ(receive_->counters.fold_dropped.load(), 2u);

    peers::EntityId entity{};
    entity[0] = 0xEE;
    node_->peers()->peer_entity_ids->insert_or_assign(kPeerNode, entity);
    feed(sealed(0x1000, {text("r1"), text("r2")}));
    ASSERT_EQ(handler->count(), 2u);
    EXPECT_EQ(handler->seen[0].event.sender_entity, entity);
    EXPECT_EQ(handler->seen[1].bytes, std::vector<uint8_t>({'r', '2'}));
}

}  // namespace
}  // namespace qel::zere::receive
