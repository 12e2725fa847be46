// Transfers over one stream between two started nodes on 127.0.0.1, with the stream layer as node
// construction and start install it: 16 MiB reliable, without loss and with a seeded 1 % and 5 % of
// the stream's data packets lost on arrival, stays byte-exact at the receiver (BLAKE3 of both ends);
// a fire-and-forget stream without loss delivers every event once, byte-exact, with credit flowing back.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "crypto/blake3.hpp"
#include "runtime/runtime.hpp"
#include "zere/connect/connect.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/inbound/poll.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/receive/dispatcher.hpp"
#include "zere/streams/control.hpp"
#include "zere/streams/send.hpp"

#include "zere/lifecycle/lifecycle_support.hpp"

namespace qel::zere::streams {
namespace {

using node::ZereNode;

struct TransferCase {
    const char* name;
    bool reliable;
    uint32_t loss_per_mille;
    size_t total;
    uint32_t window;
};

constexpr uint64_t kStream = 0x5252;
constexpr size_t kEventLen = 8000;
constexpr size_t kBatch = 8;

// Loses a seeded share of one stream's data packets before the node's own bookkeeping sees them, as
// if they never arrived (no acknowledgement, so the sender has to resend them).
struct LossyBookkeeping final : receive::StreamBookkeeping {
    uint64_t stream_id;
    uint32_t per_mille;
    std::shared_ptr<receive::StreamBookkeeping> inner;
    std::mutex mu;
    std::mt19937_64 rng;
    std::atomic<uint64_t> dropped{0};
    LossyBookkeeping(uint64_t id, uint32_t pm, uint64_t seed) : stream_id(id), per_mille(pm), rng(seed) {}
    bool admit(const receive::StreamDataPacket& p) override {
        if (p.header->stream_id() == stream_id) {
            std::lock_guard lock(mu);
            if (rng() % 1000 < per_mille) {
                dropped.fetch_add(1);
                return false;
            }
        }
        return inner ? inner->admit(p) : true;
    }
};

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v[i] = static_cast<uint8_t>(x);
    }
    return v;
}

// "<packet sequence>:<event index>" as a sortable key.
std::pair<uint64_t, uint64_t> event_key(const std::string& id) {
    const auto colon = id.find(':');
    uint64_t seq = 0, idx = 0;
    std::from_chars(id.data(), id.data() + colon, seq);
    std::from_chars(id.data() + colon + 1, id.data() + id.size(), idx);
    return {seq, idx};
}

class StreamTransfer : public ::testing::TestWithParam<TransferCase> {
protected:
    void SetUp() override {
        a_ = make(0x61);
        b_ = make(0x62);
        ASSERT_TRUE(a_ && b_);
        // Construction installed the stream bookkeeping; no test installs the control senders.
        ASSERT_FALSE(b_->receive()->stream_bookkeeping.empty());
        auto accepted = rt::spawn(rt_->handle(), connect::accept(*b_, a_->node_id()));
        std::array<uint8_t, 32> key{};
        auto pk = b_->static_keypair().public_key();
        std::copy(pk.begin(), pk.end(), key.begin());
        auto connected = rt::block_on(rt_->handle(), connect::connect(*a_, b_->local_addr(), key, b_->node_id()));
        ASSERT_TRUE(connected && *connected);
        auto from = accepted.join_blocking();
        ASSERT_TRUE(from && *from);
    }
    void TearDown() override {
        for (auto* n : {&a_, &b_})
            if (*n) (void)rt::block_on(rt_->handle(), node::shutdown(**n));
    }
    std::shared_ptr<ZereNode> make(uint8_t seed_byte) {
        std::array<uint8_t, 32> seed{};
        seed.fill(seed_byte);
        auto made = ZereNode::create(EntityKeypair::from_seed(seed), node::test::loopback_config(), rt_->handle());
        EXPECT_TRUE(made) << made.error().to_string();
        return made ? std::move(*made) : nullptr;
    }

    std::shared_ptr<rt::Runtime> rt_ = node::test::make_runtime(2);
    std::shared_ptr<ZereNode> a_, b_;
};

TEST_P(StreamTransfer, ByteExact) {
    const TransferCase tc = GetParam();
    std::shared_ptr<LossyBookkeeping> lossy;
    if (tc.loss_per_mille > 0) {
        lossy = std::make_shared<LossyBookkeeping>(kStream, tc.loss_per_mille, 0x5eed5);
        lossy->inner = b_->receive()->stream_bookkeeping.get();
        b_->receive()->stream_bookkeeping.install(lossy);
    }
    node::start_arc(a_);
    node::start_arc(b_);

    const StreamConfig config{tc.window, 1, tc.reliable, false};
    const auto ctx = StreamSendContext::from_node(*a_);
    auto opened = open_stream(StreamSendContext::from_node(*b_), a_->node_id(), kStream, config, 4096);
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto handle = open_stream(ctx, b_->node_id(), kStream, config, 4096);
    ASSERT_TRUE(handle) << handle.error().to_string();

    const std::vector<uint8_t> data = pattern(tc.total);
    auto sender = [](StreamSendContext c, StreamHandle h, const std::vector<uint8_t>* src,
                     std::shared_ptr<std::string> failure) -> rt::Task<void> {
        for (size_t off = 0; off < src->size();) {
            std::vector<Bytes> batch;
            for (size_t k = 0; k < kBatch && off < src->size(); ++k) {
                const size_t n = std::min(kEventLen, src->size() - off);
                batch.push_back(Bytes::copy_from(std::span<const uint8_t>(src->data() + off, n)));
                off += n;
            }
            auto sent = co_await send_with_retry(c, h, std::move(batch), 100000);
            if (!sent) {
                *failure = sent.error().to_string();
                co_return;
            }
        }
    };
    auto failure = std::make_shared<std::string>();
    auto sending = rt::spawn(rt_->handle(), sender(ctx, *handle, &data, failure));

    // The consumer: polls the stream's shard, which reports each taken event consumed (and so lets
    // credit flow back), and keeps the events by packet sequence and index.
    const uint16_t shard = static_cast<uint16_t>(receive::inbound_shard_index(kStream, b_->config().num_shards));
    std::map<std::pair<uint64_t, uint64_t>, Bytes> received;
    size_t bytes = 0, duplicates = 0;
    const bool done = node::test::eventually(
        [&] {
            auto polled = inbound::poll_shard(*b_->streams(), shard, 256);
            for (auto& e : polled.events) {
                if (e.stream_id != kStream) continue;
                const size_t n = e.payload.size();
                if (!received.emplace(event_key(e.id), std::move(e.payload)).second) ++duplicates;
                else bytes += n;
            }
            return bytes >= tc.total;
        },
        std::chrono::seconds(60));
    (void)rt::block_on(rt_->handle(), std::move(sending).join());
    ASSERT_TRUE(failure->empty()) << *failure;
    ASSERT_TRUE(done) << "received " << bytes << " of " << tc.total << " bytes";
    EXPECT_EQ(duplicates, 0u);

    std::vector<uint8_t> joined;
    joined.reserve(tc.total);
    for (const auto& [key, payload] : received) joined.insert(joined.end(), payload.span().begin(), payload.span().end());
    ASSERT_EQ(joined.size(), tc.total);
    EXPECT_EQ(crypto::blake3_hash(std::span<const uint8_t>(joined)), crypto::blake3_hash(std::span<const uint8_t>(data)));

    auto tx = stream_stats(ctx, b_->node_id(), kStream);
    ASSERT_TRUE(tx);
    EXPECT_GT(tx->credit_grants_received, 0u);
    EXPECT_EQ(count(*b_->streams()->stream_control_counters, ControlCounter::ResetsReceived), 0u);
    if (lossy) {
        EXPECT_GT(lossy->dropped.load(), 0u);
        EXPECT_GT(count(*b_->streams()->stream_control_counters, ControlCounter::NacksSent), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamTransfer,
                         ::testing::Values(TransferCase{"ReliableNoLoss", true, 0, size_t{16} << 20, 262144},
                                           TransferCase{"ReliablePerMille10", true, 10, size_t{16} << 20, 262144},
                                           TransferCase{"ReliablePerMille50", true, 50, size_t{16} << 20, 262144},
                                           // Nothing resends a fire-and-forget packet, so its window stays within what the node's
                                           // 256 KiB socket receive buffer holds of a burst of full packets.
                                           TransferCase{"FireAndForgetNoLoss", false, 0, size_t{4} << 20, 131072}),
                         [](const ::testing::TestParamInfo<TransferCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace qel::zere::streams
