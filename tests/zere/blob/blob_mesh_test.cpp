// Blob transfer between two started nodes on 127.0.0.1, over the nodes' real streams.

#include <gtest/gtest.h>

#include "crypto/blake3.hpp"
#include "runtime/runtime.hpp"
#include "zere/blob/node_link.hpp"
#include "zere/connect/connect.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/streams/senders.hpp"

#include "zere/lifecycle/lifecycle_support.hpp"

namespace qel::zere::blob {
namespace {

using node::ZereNode;

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 7) ^ (i >> 11));
    return v;
}

class BlobMesh : public ::testing::Test {
protected:
    std::shared_ptr<ZereNode> make(uint8_t seed_byte) {
        std::array<uint8_t, 32> seed{};
        seed.fill(seed_byte);
        auto made = ZereNode::create(EntityKeypair::from_seed(seed), node::test::loopback_config(), rt_->handle());
        EXPECT_TRUE(made) << made.error().to_string();
        if (!made) return nullptr;
        std::shared_ptr<ZereNode> n = std::move(*made);
        std::weak_ptr<ZereNode> weak = n;
        EXPECT_TRUE(streams::install_stream_control(*n, [weak](uint64_t stream_id) {
            if (auto node = weak.lock()) on_transfer_stream_reset(*node, stream_id);
        }));
        return n;
    }
    void pair(const std::shared_ptr<ZereNode>& acceptor, const std::shared_ptr<ZereNode>& initiator) {
        ASSERT_TRUE(node::test::pair_nodes(*rt_, *acceptor, *initiator));
    }
    void TearDown() override {
        for (auto* n : {&a_, &b_})
            if (*n) (void)rt::block_on(rt_->handle(), node::shutdown(**n));
    }

    std::shared_ptr<rt::Runtime> rt_ = node::test::make_runtime(2);
    std::shared_ptr<ZereNode> a_, b_;
};

TEST_F(BlobMesh, FetchOverLoopbackAndNotFound) {
    a_ = make(0x11);
    b_ = make(0x22);
    pair(a_, b_);
    node::start(*a_);
    node::start(*b_);
    auto store = std::make_shared<MemoryChunkStore>();
    serve_blob_transfer(*a_, store);
    serve_blob_transfer(*b_, std::make_shared<MemoryChunkStore>());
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
    pair(a_, b_);
    node::start(*a_);
    node::start(*b_);
    auto store = std::make_shared<MemoryChunkStore>();
    serve_blob_transfer(*a_, store);
    serve_blob_transfer(*b_, std::make_shared<MemoryChunkStore>());
    const Hash32 h = store->put(Bytes(pattern(kMaxChunkLen)));
    auto r = rt::block_on(rt_->handle(), fetch_blob(*b_, h, a_->node_id()));
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << r->error().to_string();
    EXPECT_EQ(crypto::blake3_hash((*r)->span()), h);
}

}  // namespace
}  // namespace qel::zere::blob
