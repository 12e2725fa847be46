// Blob transfer between two started nodes on 127.0.0.1, over the nodes' real streams.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "crypto/blake3.hpp"
#include "runtime/runtime.hpp"
#include "zere/blob/node_link.hpp"
#include "zere/connect/connect.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/streams.hpp"
#include "zere/streams/control.hpp"
#include "zere/streams/credit.hpp"
#include "zere/streams/send.hpp"
#include "zere/streams/senders.hpp"

#include "support/node_pair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"

namespace qel::zere::blob {
namespace {

using node::ZereNode;

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 7) ^ (i >> 11));
    return v;
}

class BlobMesh : public node::test::NodePairTest<> {
protected:
    // A node whose stream resets end its blob transfers on them.
    std::shared_ptr<ZereNode> make(uint8_t seed_byte) {
        return make_node(seed_byte, {.each = [](const std::shared_ptr<ZereNode>& n) {
                             std::weak_ptr<ZereNode> weak = n;
                             return streams::install_stream_control(*n, [weak](uint64_t stream_id) {
                                 if (auto node = weak.lock()) on_transfer_stream_reset(*node, stream_id);
                             });
                         }});
    }
    void pair(const std::shared_ptr<ZereNode>& acceptor, const std::shared_ptr<ZereNode>& initiator) {
        ASSERT_TRUE(node::test::pair_nodes(*rt_, *acceptor, *initiator));
    }
    // Pairs and starts a_ (the holder, serving the store returned) and b_ (the requester).
    std::shared_ptr<MemoryChunkStore> start_pair() {
        pair(a_, b_);
        node::start(*a_);
        node::start(*b_);
        auto store = std::make_shared<MemoryChunkStore>();
        serve_blob_transfer(*a_, store);
        serve_blob_transfer(*b_, std::make_shared<MemoryChunkStore>());
        return store;
    }
};

TEST_F(BlobMesh, FetchOverLoopbackAndNotFound) {
    a_ = make(0x11);
    b_ = make(0x22);
    auto store = start_pair();
    for (size_t len : {size_t{0}, size_t{20000}, size_t{200000}}) {
        SCOPED_TRACE(len);
        const Hash32 h = store->put(Bytes(pattern(len)));
        auto r = rt::block_on(rt_->handle(), fetch_blob(*b_, h, a_->node_id()));
        ASSERT_TRUE(r);
        ASSERT_TRUE(*r) << r->error().to_string();
        EXPECT_EQ(crypto::blake3_hash((*r)->span()), h);
    }
    Hash32 missing{};
    auto nf = rt::block_on(rt_->handle(), fetch_blob(*b_, missing, a_->node_id()));
    ASSERT_TRUE(nf);
    ASSERT_FALSE(*nf);
    EXPECT_EQ(nf->error(), TransferError::not_found("transfer: holder NotFound"));
    const Hash32 h = store->put(Bytes(pattern(1234)));
    auto d = rt::block_on(rt_->handle(), fetch_blob_discovered(*b_, h));
    ASSERT_TRUE(d && *d) << (d && !*d ? d->error().to_string() : "");
    EXPECT_EQ((*d)->size(), 1234u);
    EXPECT_EQ(installed_engine(*b_)->waiters().size(), 0u);
}

TEST_F(BlobMesh, SixteenMebibytesByteExact) {
    a_ = make(0x33);
    b_ = make(0x44);
    // A chunk this large outlasts the holder's retransmission budget unless the receiving side
    // acknowledges its stream packets.
    if (b_->receive()->stream_bookkeeping.empty()) GTEST_SKIP() << "no stream bookkeeping installed";
    auto store = start_pair();
    const Hash32 h = store->put(Bytes(pattern(kMaxChunkLen)));
    auto r = rt::block_on(rt_->handle(), fetch_blob(*b_, h, a_->node_id()));
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << r->error().to_string();
    EXPECT_EQ(crypto::blake3_hash((*r)->span()), h);
}

// The holder seals each data frame straight from its chunk: answers of every length around the frame
// size, and one past a hash step of the requester's check, arrive byte for byte; a holder that serves
// bytes other than the chunk (one flipped in the middle of a frame) is refused by the hash check.
class ServesOtherBytes final : public ChunkSource {
public:
    explicit ServesOtherBytes(Bytes b) : bytes_(std::move(b)) {}
    rt::Task<Result<Bytes, ChunkReadError>> read_local(Hash32) override { co_return bytes_; }

private:
    Bytes bytes_;
};

TEST_F(BlobMesh, FramesSealedFromTheChunkArriveExactAndOtherBytesAreRefused) {
    a_ = make(0x55);
    b_ = make(0x66);
    auto store = start_pair();
    for (const size_t len : {size_t{1}, kFrameSize - 1, kFrameSize, kFrameSize + 1, 3 * kFrameSize + 5,
                             (size_t{1} << 20) + 2 * kFrameSize + 3}) {
        SCOPED_TRACE(len);
        const auto bytes = pattern(len);
        const Hash32 h = store->put(Bytes::copy_from(bytes));
        auto r = rt::block_on(rt_->handle(), fetch_blob(*b_, h, a_->node_id()));
        ASSERT_TRUE(r && *r) << (r ? r->error().to_string() : "dropped");
        EXPECT_TRUE(**r == std::span<const uint8_t>(bytes));
    }
    auto bytes = pattern(5 * kFrameSize + 100);
    const Hash32 h = crypto::blake3_hash(bytes);
    bytes[2 * kFrameSize + 1234] ^= 0x01;
    serve_blob_transfer(*a_, std::make_shared<ServesOtherBytes>(Bytes::copy_from(bytes)));
    auto r = rt::block_on(rt_->handle(), fetch_blob(*b_, h, a_->node_id()));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind, TransferError::Kind::HashMismatch);
    EXPECT_EQ(r->error().actual, crypto::blake3_hash(bytes));
}

// Chunks read one after another from one holder: each answer stream leaves the receive credit it grew
// to by the time its fetch returns, the next one from that holder takes it, and nothing stays counted
// against the node cap once they are done (the old code regrew every answer stream from 64 KiB).
TEST_F(BlobMesh, EachAnswerStreamStartsFromTheCreditTheOneBeforeGrewTo) {
    a_ = make(0x77);
    b_ = make(0x78);
    if (b_->receive()->stream_bookkeeping.empty()) GTEST_SKIP() << "no stream bookkeeping installed";
    auto store = start_pair();
    auto& ledger = *b_->streams()->credit_ledger;
    if (ledger.socket_room() == 0) GTEST_SKIP() << "no socket room known: loopback windows do not grow";
    for (size_t i = 0; i < 2; ++i) {
        const Hash32 h = store->put(Bytes(pattern(kMaxChunkLen - i)));
        auto r = rt::block_on(rt_->handle(), fetch_blob(*b_, h, a_->node_id()));
        ASSERT_TRUE(r && *r) << i;
        EXPECT_EQ(crypto::blake3_hash((*r)->span()), h);
        // Left before the fetch returned; the one left before it was taken by this fetch's stream.
        EXPECT_EQ(ledger.left_for(a_->node_id()), 1u) << i;
        EXPECT_EQ(ledger.granted_growth(), 0u) << i;
    }
}

// The requester closes its end as soon as the answer is whole; its last acknowledgement still reaches
// the holder, whose tasks then end at once instead of lingering on unacknowledged packets until the
// 30 s limit (while they linger they count against the holder's 256 concurrent tasks).
TEST_F(BlobMesh, HolderTasksEndOnceTheRequesterHasEverything) {
    a_ = make(0x55);
    b_ = make(0x66);
    if (b_->receive()->stream_bookkeeping.empty()) GTEST_SKIP() << "no stream bookkeeping installed";
    auto store = start_pair();
    auto holder = installed_engine(*a_)->server_tasks();
    // Sixteen fetches at a time, as a reader spreading a blob over its holders runs them.
    for (size_t round = 0; round < 4; ++round) {
        std::vector<rt::JoinHandle<FetchResult>> running;
        for (size_t i = 0; i < 16; ++i) {
            const Hash32 h = store->put(Bytes(pattern(8000 * (1 + i % 5) + 16 * round + i)));
            running.push_back(rt::spawn(rt_->handle(), fetch_blob(*b_, h, a_->node_id())));
        }
        for (auto& f : running) {
            auto r = f.join_blocking();
            ASSERT_TRUE(r && *r) << round;
        }
    }
    // Fifty answers of one frame at once (hashes the holder does not have): the requester closes its
    // end in the same moment the frame arrives, before the acknowledgement it queued has left.
    std::vector<rt::JoinHandle<FetchResult>> asks;
    for (size_t i = 0; i < 50; ++i) {
        Hash32 missing{};
        missing[0] = static_cast<uint8_t>(i + 1);
        asks.push_back(rt::spawn(rt_->handle(), fetch_blob(*b_, missing, a_->node_id())));
    }
    for (auto& ask : asks) {
        auto r = ask.join_blocking();
        ASSERT_TRUE(r && !*r);
    }
    EXPECT_EQ(holder->started.load(), 114u);
    // The kit's bound stays below the holders' 30 s linger, which a holder left unacknowledged waits out.
    EXPECT_TRUE(node::test::eventually([&] { return holder->running.load() == 0; }))
        << holder->running.load() << " holder tasks still lingering";
}

// A holder that answers only once the test lets it.
struct GatedStore final : ChunkSource {
    MemoryChunkStore inner;
    std::atomic<bool> open{false};
    rt::Task<Result<Bytes, ChunkReadError>> read_local(Hash32 hash) override {
        while (!open.load()) co_await rt::system_node_clock()->sleep(std::chrono::milliseconds(1));
        co_return co_await inner.read_local(hash);
    }
};

// A third node that knows the id of B's transfer stream (here: read from B's tables) sends stream
// data on it (a header and a frame of its own) and a reset: none of it reaches the fetch, which
// completes with the holder's bytes once the holder answers.
TEST_F(BlobMesh, ForgedDataAndResetOnAnotherFetchsStreamAreIgnored) {
    a_ = make(0x55);
    b_ = make(0x66);
    auto c = make(0x77);
    ASSERT_TRUE(a_ && b_ && c);
    pair(a_, b_);
    pair(c, b_);
    node::start(*a_);
    node::start(*b_);
    node::start(*c);
    auto store = std::make_shared<GatedStore>();
    serve_blob_transfer(*a_, store);
    serve_blob_transfer(*b_, std::make_shared<MemoryChunkStore>());
    const Hash32 h = store->inner.put(Bytes(pattern(20000)));
    auto fetching = rt::spawn(rt_->handle(), fetch_blob(*b_, h, a_->node_id()));

    // The fetch's stream id, from B's session with the holder.
    auto b_ctx = streams::StreamSendContext::from_node(*b_);
    auto with_holder = streams::peer_session(b_ctx, a_->node_id());
    ASSERT_TRUE(with_holder);
    std::optional<uint64_t> id;
    ASSERT_TRUE(node::test::eventually([&] {
        with_holder->streams().for_each([&](uint64_t sid, const auto&) {
            if (is_transfer_stream_id(sid)) id = sid;
        });
        return id.has_value();
    }));

    auto c_ctx = streams::StreamSendContext::from_node(*c);
    auto forged =
        streams::open_stream(c_ctx, b_->node_id(), *id, StreamConfig{kHolderWindowBytes, 1, true, false}, 4096);
    ASSERT_TRUE(forged);
    const std::vector<uint8_t> junk{1, 2, 3};
    std::vector<Bytes> events{Bytes(encode_header(HeaderFound{3})), Bytes::copy_from(std::span<const uint8_t>(junk))};
    auto sent = rt::block_on(rt_->handle(), streams::send_on_stream(c_ctx, *forged, std::move(events)));
    ASSERT_TRUE(sent && *sent);
    auto engine = installed_engine(*b_);
    ASSERT_TRUE(node::test::eventually([&] { return engine->waiters().counters().dropped_foreign >= 2; }));
    streams::close_stream(c_ctx, b_->node_id(), *id);  // a reset from C on that id
    ASSERT_TRUE(node::test::eventually([&] {
        return streams::count(*b_->streams()->stream_control_counters, streams::ControlCounter::ResetsReceived) >= 1;
    }));
    EXPECT_TRUE(engine->waiters().contains(*id));

    store->open.store(true);
    auto r = fetching.join_blocking();
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << r->error().to_string();
    EXPECT_EQ(crypto::blake3_hash((*r)->span()), h);
    (void)rt::block_on(rt_->handle(), node::shutdown(*c));
}

}  // namespace
}  // namespace qel::zere::blob
