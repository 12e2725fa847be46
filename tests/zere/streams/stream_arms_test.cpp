// The stream bookkeeping of received stream data and the inbound shard polls, driven through the
// node's receive path with sealed packets from a hand-installed peer.
#include <gtest/gtest.h>

#include "../receive/receive_fixture.hpp"
#include "zere/inbound/poll.hpp"
#include "zere/node/stream_consumption.hpp"
#include "zere/receive/stream_arms.hpp"

namespace qel::zere::receive::testing {
namespace {

struct CountingHook final : streams::ConsumedHook {
    void consumed(uint64_t from, uint64_t stream_id, StreamState&, uint64_t cost) override {
        calls.push_back({from, stream_id, cost});
    }
    struct Call {
        uint64_t from, stream, cost;
    };
    std::vector<Call> calls;
};

class StreamArmsTest : public ReceiveFixture {
protected:
    void SetUp() override {
        ReceiveFixture::SetUp();
        install_stream_arms(*receive_, [this](uint64_t, uint64_t, StreamState&, bool admitted) {
            (admitted ? admitted_ : refused_)++;
        });
        hook_ = std::make_shared<CountingHook>();
        node_->streams()->consumed_hook->install(hook_);
    }
    Bytes data(uint64_t stream, uint64_t seq, std::vector<Bytes> events, uint8_t flags) {
        auto b = peer_pool_->acquire();
        auto built = b->build(stream, seq, events, flags);
        EXPECT_TRUE(built.has_value());
        return *built;
    }
    ShardPollResult poll(uint16_t shard, uint64_t limit) {
        return inbound::poll_shard(*node_->streams(), shard, limit);
    }

    int admitted_ = 0, refused_ = 0;
    std::shared_ptr<CountingHook> hook_;
};

TEST_F(StreamArmsTest, ReliablePacketsOrderDuplicatesPendingAndPolls) {
    constexpr uint64_t kStream = 7;  // shard 7 mod 4 = 3
    auto two = [](uint8_t a) {
        return std::vector<Bytes>{text(std::string(10, char(a))), text(std::string(20, char(a)))};
    };
    feed(data(kStream, 0, two('a'), kFlagReliable));
    feed(data(kStream, 2, two('c'), kFlagReliable));
    auto state = session_->streams().get(kStream);
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(state->reliable);
    EXPECT_EQ(state->ordinal, 0u);
    EXPECT_EQ(state->rx_seq.load(), 1u);  // 2 is held out of order
    feed(data(kStream, 1, two('b'), kFlagReliable));
    EXPECT_EQ(state->rx_seq.load(), 3u);
    feed(data(kStream, 1, two('b'), kFlagReliable));  // duplicate: refused, still reported for an ack
    EXPECT_EQ(admitted_, 3);
    EXPECT_EQ(refused_, 1);
    EXPECT_EQ(receive_->counters.stream_packets_ignored.load(), 1u);
    EXPECT_EQ(state->inbound_pending.load(), 6u);

    // Limit 0 takes nothing; an unknown shard is empty.
    auto none = poll(3, 0);
    EXPECT_TRUE(none.events.empty());
    EXPECT_FALSE(none.next_id);
    EXPECT_TRUE(none.has_more);
    auto unknown = poll(9, 10);
    EXPECT_TRUE(unknown.events.empty());
    EXPECT_FALSE(unknown.has_more);

    // Six events polled 5 then the rest, in arrival order.
    auto first = poll(3, 5);
    ASSERT_EQ(first.events.size(), 5u);
    EXPECT_TRUE(first.has_more);
    EXPECT_EQ(first.events[0].id, "0:0");
    EXPECT_EQ(first.events[2].id, "2:0");
    EXPECT_EQ(first.events[2].shard_id, 3u);
    EXPECT_EQ(first.events[2].raw.size(), 10u);
    EXPECT_EQ(first.next_id, std::optional<std::string>("1:0"));
    EXPECT_EQ(state->inbound_pending.load(), 1u);
    auto rest = poll(3, 5);
    ASSERT_EQ(rest.events.size(), 1u);
    EXPECT_FALSE(rest.has_more);
    EXPECT_EQ(state->inbound_pending.load(), 0u);

    // Consumption in the sender's unit: 4 + length per event, 84 more per packet (counted with the
    // packet's first event, so the split packet's share went with the first poll), told to the credit
    // loop once per poll of the stream.
    EXPECT_EQ(state->rx_consumed.load(), 3 * (14 + 24 + 84));
    ASSERT_EQ(hook_->calls.size(), 2u);
    EXPECT_EQ(hook_->calls[0].from, kPeerNode);
    EXPECT_EQ(hook_->calls[0].stream, kStream);
    EXPECT_EQ(hook_->calls[0].cost, 2 * (14 + 24 + 84) + 14 + 84);
    EXPECT_EQ(hook_->calls[1].cost, 24u);

    // Closed: traffic is ignored for 2 s and no state comes back.
    session_->streams().close(kStream);
    feed(data(kStream, 3, two('d'), kFlagReliable));
    EXPECT_EQ(session_->streams().get(kStream), nullptr);
    EXPECT_EQ(receive_->counters.stream_packets_ignored.load(), 2u);
}

TEST_F(StreamArmsTest, UnflaggedDataMakesFireAndForgetState) {
    feed(data(8, 5, {text("x")}, 0));
    feed(data(8, 3, {text("y")}, 0));  // late: still delivered
    auto state = session_->streams().get(8);
    ASSERT_NE(state, nullptr);
    EXPECT_FALSE(state->reliable);
    EXPECT_EQ(state->rx_seq.load(), 6u);
    EXPECT_EQ(poll(0, 10).events.size(), 2u);
}

}  // namespace
}  // namespace qel::zere::receive::testing
