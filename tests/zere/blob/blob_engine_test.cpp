// Fetch, discovery and holder tasks of the blob transfer between engines joined by an in-memory link:
// frames travel as numbered stream packets straight into the other engine, where a test can hold,
// reorder or drop them; deadlines run on a ManualClock.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "crypto/blake3.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "support/wait.hpp"
#include "zere/blob/engine.hpp"

namespace qel::zere::blob {
namespace {

using namespace std::chrono_literals;
using qel::test::eventually;

std::vector<uint8_t> pattern(size_t n, uint8_t seed = 3) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131) ^ (i >> 9) ^ seed);
    return v;
}

struct Mesh;

// One node's view of the in-memory mesh.
class TestLink final : public BlobLink {
public:
    TestLink(Mesh& mesh, uint64_t self) : mesh_(mesh), self_(self) {}
    LinkResult open_stream(uint64_t peer, uint64_t stream_id, uint32_t window) override;
    rt::Task<LinkResult> send_request(uint64_t holder, uint64_t stream_id, std::vector<uint8_t> event) override;
    rt::Task<LinkResult> send_with_retry(uint64_t peer, uint64_t stream_id, Bytes frame, uint32_t retries) override;
    bool has_unacked(uint64_t peer, uint64_t stream_id) override;
    void close_stream(uint64_t peer, uint64_t stream_id) override;
    void reset_stream(uint64_t peer, uint64_t stream_id) override;
    std::vector<uint64_t> peer_ids() override;

    std::vector<uint64_t> peers;  // sessions, in table order
    // Stream ends: (peer, id) -> next send sequence; window recorded on open.
    std::mutex mu;
    std::map<std::pair<uint64_t, uint64_t>, uint64_t> tx_seq;
    std::map<std::pair<uint64_t, uint64_t>, uint32_t> windows;
    std::vector<std::pair<uint64_t, uint64_t>> closes;
    std::vector<std::pair<uint64_t, uint64_t>> resets;
    std::vector<std::vector<uint8_t>> sent_frames;
    std::atomic<uint64_t> requests_sent{0};      // datagrams, resends included
    std::atomic<uint64_t> streams_requested{0};  // fetches that sent a request: resends not counted
    std::set<uint64_t> requested_ids;            // under mu
    std::atomic<uint32_t> drop_requests{0};      // requests lost on the way, the next ones first
    std::atomic<bool> unacked{false};            // what has_unacked reports while the stream is open
    std::atomic<bool> block_sends{false};
    std::atomic<uint32_t> blocked{0};
    std::shared_ptr<rt::Notify> release = std::make_shared<rt::Notify>();

private:
    Mesh& mesh_;
    uint64_t self_;
};

struct Node {
    uint64_t id;
    std::shared_ptr<TestLink> link;
    std::shared_ptr<MemoryChunkStore> store = std::make_shared<MemoryChunkStore>();
    std::shared_ptr<BlobTransferEngine> engine;
    bool silent = false;  // takes requests but never answers
};

struct Mesh {
    std::map<uint64_t, Node> nodes;
    std::mutex deliver_mu;
    // Intercepts each answer packet (stream id, sequence, frame) before delivery; false holds it back.
    std::function<bool(uint64_t, uint64_t, const Bytes&)> on_answer;
};

LinkResult TestLink::open_stream(uint64_t peer, uint64_t stream_id, uint32_t window) {
    if (std::find(peers.begin(), peers.end(), peer) == peers.end())
        return std::unexpected(LinkError::no_session("no session"));
    std::lock_guard lock(mu);
    tx_seq.try_emplace({peer, stream_id}, 0);
    windows[{peer, stream_id}] = window;
    return {};
}

rt::Task<LinkResult> TestLink::send_request(uint64_t holder, uint64_t stream_id, std::vector<uint8_t> event) {
    if (std::find(peers.begin(), peers.end(), holder) == peers.end())
        co_return std::unexpected(LinkError::no_session(fmt::format("transfer control: no session for {:#x}", holder)));
    requests_sent.fetch_add(1);
    {
        std::lock_guard lock(mu);
        if (requested_ids.insert(stream_id).second) streams_requested.fetch_add(1);
    }
    for (uint32_t d = drop_requests.load(); d > 0;)
        if (drop_requests.compare_exchange_weak(d, d - 1)) co_return LinkResult{};
    Node& h = mesh_.nodes.at(holder);
    if (h.engine && !h.silent) h.engine->handle_request(self_, stream_id, event);
    co_return LinkResult{};
}

rt::Task<LinkResult> TestLink::send_with_retry(uint64_t peer, uint64_t stream_id, Bytes frame, uint32_t retries) {
    EXPECT_EQ(retries, 64u);
    if (block_sends.load()) {
        auto woken = release->notified();
        blocked.fetch_add(1);
        co_await woken.wait();
        co_return std::unexpected(LinkError::send_failed("released"));
    }
    uint64_t seq;
    {
        std::lock_guard lock(mu);
        auto it = tx_seq.find({peer, stream_id});
        if (it == tx_seq.end()) co_return std::unexpected(LinkError::no_session("no stream"));
        seq = it->second++;
        sent_frames.emplace_back(frame.span().begin(), frame.span().end());
    }
    std::lock_guard lock(mesh_.deliver_mu);
    if (mesh_.on_answer && !mesh_.on_answer(stream_id, seq, frame)) co_return LinkResult{};
    Node& r = mesh_.nodes.at(peer);
    if (r.engine) r.engine->handle_blob_transfer_message(stream_id, seq, std::span<const Bytes>(&frame, 1));
    co_return LinkResult{};
}

bool TestLink::has_unacked(uint64_t peer, uint64_t stream_id) {
    std::lock_guard lock(mu);
    return tx_seq.contains({peer, stream_id}) && unacked.load();
}

void TestLink::close_stream(uint64_t peer, uint64_t stream_id) {
    std::lock_guard lock(mu);
    tx_seq.erase({peer, stream_id});
    closes.emplace_back(peer, stream_id);
}

void TestLink::reset_stream(uint64_t peer, uint64_t stream_id) {
    {
        std::lock_guard lock(mu);
        tx_seq.erase({peer, stream_id});
        resets.emplace_back(peer, stream_id);
    }
    Node& r = mesh_.nodes.at(peer);
    if (r.engine) r.engine->on_stream_reset(stream_id);
}

std::vector<uint64_t> TestLink::peer_ids() { return peers; }

class BlobEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        rt::RuntimeOptions o;
        o.worker_threads = 2;
        rt_ = *rt::Runtime::create(o);
    }
    void TearDown() override {
        for (auto& [id, n] : mesh_.nodes) n.link->release->notify_all();
        // Holder tasks still running reach into mesh_ through their links: end them before it goes.
        rt_->shutdown();
    }

    Node& add(uint64_t id, bool engine = true) {
        Node& n = mesh_.nodes[id];
        n.id = id;
        n.link = std::make_shared<TestLink>(mesh_, id);
        if (engine) n.engine = BlobTransferEngine::create(n.link, n.store, clock_, rt_->handle(), nullptr);
        return n;
    }
    void connect(uint64_t a, uint64_t b) {
        mesh_.nodes.at(a).link->peers.push_back(b);
        mesh_.nodes.at(b).link->peers.push_back(a);
    }
    // Every answer packet is held back (the requester gets only what the test delivers): by stream,
    // in the order the answers began, then by sequence.
    struct HeldAnswers {
        std::map<uint64_t, std::map<uint64_t, Bytes>> frames;
        std::vector<uint64_t> order;
    };
    // The held answers belong to the fixture: the holder's serving tasks keep answering until the
    // runtime is shut down in TearDown, after the test body's locals are gone.
    HeldAnswers& hold_answers() {
        HeldAnswers& h = held_;
        mesh_.on_answer = [&h](uint64_t id, uint64_t seq, const Bytes& f) {
            if (!h.frames.contains(id)) h.order.push_back(id);
            h.frames[id].emplace(seq, f);
            return false;
        };
        return h;
    }
    // Waits (bounded) until the first `n` answers are held whole (header and 25 frames of 8000 bytes).
    bool answered(const HeldAnswers& h, size_t n) {
        return eventually([&] {
            std::lock_guard lock(mesh_.deliver_mu);
            if (h.order.size() < n) return false;
            for (size_t i = 0; i < n; ++i)
                if (h.frames.at(h.order[i]).size() != 26) return false;
            return true;
        });
    }
    // Hands the requester packets from..to (inclusive) of the answer that began `stream`-th.
    void deliver(Node& req, const HeldAnswers& h, size_t stream, uint64_t from, uint64_t to) {
        for (uint64_t seq = from; seq <= to; ++seq) {
            Bytes f;
            uint64_t id = 0;
            {
                std::lock_guard lock(mesh_.deliver_mu);
                id = h.order.at(stream);
                f = h.frames.at(id).at(seq);
            }
            req.engine->handle_blob_transfer_message(id, seq, std::span<const Bytes>(&f, 1));
        }
    }
    FetchResult fetch(uint64_t from, const Hash32& hash, uint64_t holder) {
        return *rt::block_on(rt_->handle(), fetch_blob(mesh_.nodes.at(from).engine, hash, holder));
    }

    std::shared_ptr<rt::Runtime> rt_;
    std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
    Mesh mesh_;
    HeldAnswers held_;
};

TEST_F(BlobEngineTest, ChunkSizesByteExact) {
    add(1);
    Node& holder = add(2);
    connect(1, 2);
    for (size_t len : {size_t{0}, size_t{8000}, size_t{8001}, size_t{20000}, size_t{16} << 20}) {
        SCOPED_TRACE(len);
        auto chunk = pattern(len, static_cast<uint8_t>(len));
        const Hash32 h = holder.store->put(Bytes::copy_from(chunk));
        {
            std::lock_guard lock(holder.link->mu);
            holder.link->sent_frames.clear();
        }
        auto r = fetch(1, h, 2);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(crypto::blake3_hash(r->span()), h);
        EXPECT_EQ(r->size(), len);
        std::lock_guard lock(holder.link->mu);
        auto& frames = holder.link->sent_frames;
        ASSERT_EQ(frames.size(), 1 + (len + 7999) / 8000);
        EXPECT_EQ(frames[0], encode_header(HeaderFound{len}));
        if (len == 20000) {
            EXPECT_EQ(frames[0], (std::vector<uint8_t>{0x00, 0xA0, 0x9C, 0x01}));
            EXPECT_EQ(frames[1].size(), 8000u);
            EXPECT_EQ(frames[2].size(), 8000u);
            EXPECT_EQ(frames[3].size(), 4000u);
        }
        if (len == 8001) {
            EXPECT_EQ(frames[2].size(), 1u);
        }
        // Stream settings of both ends.
        bool holder_window = false;
        for (auto& [key, w] : holder.link->windows) holder_window |= w == kHolderWindowBytes;
        EXPECT_TRUE(holder_window);
    }
    EXPECT_EQ(mesh_.nodes.at(1).engine->waiters().size(), 0u);
    // Every fetch closed its own stream end, and the holder closed its end once nothing was unacked.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(holder.link->mu);
        return holder.link->closes.size() == 5;
    }));
    std::lock_guard lock(mesh_.nodes.at(1).link->mu);
    EXPECT_EQ(mesh_.nodes.at(1).link->closes.size(), 5u);
    for (auto& [key, w] : mesh_.nodes.at(1).link->windows) EXPECT_EQ(w, kRequesterWindowBytes);
}

TEST_F(BlobEngineTest, ReorderedAndRepeatedAnswerPackets) {
    add(1);
    Node& holder = add(2);
    connect(1, 2);
    auto chunk = pattern(5 * 8000 + 17);
    const Hash32 h = holder.store->put(Bytes::copy_from(chunk));
    // Hold back even packets, deliver odd ones twice, then release the held ones in reverse.
    std::vector<std::tuple<uint64_t, uint64_t, Bytes>> held;
    Node& req = mesh_.nodes.at(1);
    mesh_.on_answer = [&](uint64_t id, uint64_t seq, const Bytes& f) {
        if (seq % 2 == 0) {
            held.emplace_back(id, seq, f);
            return false;
        }
        req.engine->handle_blob_transfer_message(id, seq, std::span<const Bytes>(&f, 1));
        return true;
    };
    auto handle = rt::spawn(rt_->handle(), fetch_blob(req.engine, h, 2));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mesh_.deliver_mu);
        return held.size() == 4;
    }));
    {
        std::lock_guard lock(mesh_.deliver_mu);
        for (auto it = held.rbegin(); it != held.rend(); ++it)
            req.engine->handle_blob_transfer_message(std::get<0>(*it), std::get<1>(*it),
                                                     std::span<const Bytes>(&std::get<2>(*it), 1));
    }
    auto r = *handle.join_blocking();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), r->span().begin(), r->span().end()));
    EXPECT_EQ(req.engine->waiters().counters().dropped_packets, 3u);
}

TEST_F(BlobEngineTest, NotFoundAndDamagedStore) {
    add(1);
    Node& holder = add(2);
    connect(1, 2);
    Hash32 missing;
    missing.fill(7);
    auto r = fetch(1, missing, 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TransferError::not_found("transfer: holder NotFound"));
    {
        std::lock_guard lock(holder.link->mu);
        ASSERT_EQ(holder.link->sent_frames.size(), 1u);
        EXPECT_EQ(holder.link->sent_frames[0], std::vector<uint8_t>{0x01});
    }
    // Bytes stored under a hash they do not have are not served.
    Hash32 damaged;
    damaged.fill(9);
    holder.store->put_raw(damaged, Bytes::copy_from(pattern(100)));
    auto d = fetch(1, damaged, 2);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message, "transfer: holder NotFound");
}

// The kinds a caller branches on (the C face gives each its code; a peer read counts every holder
// whose failure is not NotFound as failed), with the texts users read.
TEST_F(BlobEngineTest, FailureKinds) {
    add(1, /*engine=*/false);
    add(2);
    add(3);
    connect(1, 2);
    connect(3, 2);
    add(4);  // no peers at all
    const Hash32 h{};
    auto discover = [&] {
        Node& n = mesh_.nodes.at(4);
        return *rt::block_on(rt_->handle(), fetch_blob_discovered(n.engine, n.link, clock_, h));
    };
    struct Row {
        const char* name;
        std::function<FetchResult()> fetch;
        TransferError::Kind kind;
        std::string text;
    } rows[] = {
        {"no engine here", [&] { return fetch(1, h, 2); }, TransferError::Kind::NoEngine,
         "transport: blob transfer: engine not installed (serve_blob_transfer?)"},
        {"no session with the holder", [&] { return fetch(3, h, 42); }, TransferError::Kind::Transport,
         "transport: blob transfer: send request failed: transfer control: no session for 0x2a"},
        {"the holder lacks it", [&] { return fetch(3, h, 2); }, TransferError::Kind::NotFound,
         "not found: transfer: holder NotFound"},
        {"nobody to ask", discover, TransferError::Kind::NotFound,
         "not found: blob transfer: no connected peers to discover mesh://" + hex_digest(h)},
    };
    for (const auto& row : rows) {
        auto got = row.fetch();
        ASSERT_FALSE(got) << row.name;
        EXPECT_EQ(got.error().kind, row.kind) << row.name;
        EXPECT_EQ(got.error().to_string(), row.text) << row.name;
    }
}

TEST_F(BlobEngineTest, RequestFailures) {
    add(1, /*engine=*/false);
    add(2);
    connect(1, 2);
    Hash32 h{};
    auto none = fetch(1, h, 2);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), TransferError::no_engine());
    EXPECT_EQ(none.error().to_string(), "transport: blob transfer: engine not installed (serve_blob_transfer?)");
    EXPECT_EQ(mesh_.nodes.at(1).link->requests_sent.load(), 0u);

    Node& a = add(3);
    auto unknown = fetch(3, h, 42);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(),
              TransferError::transport("blob transfer: send request failed: transfer control: no session for 0x2a"));
    EXPECT_EQ(a.engine->waiters().size(), 0u);

    // Unreadable requests and requests without a sender id start no holder task.
    Node& holder = mesh_.nodes.at(2);
    auto req = encode_request({h});
    req[0] = 0x01;
    holder.engine->handle_request(3, transfer_stream_id(5), req);
    holder.engine->handle_request(3, transfer_stream_id(5), {});
    holder.engine->handle_request(0, transfer_stream_id(5), encode_request({h}));
    EXPECT_EQ(holder.engine->server_tasks()->started.load(), 0u);
    // A requester with which the holder has no session gets no packet at all.
    holder.engine->handle_request(3, transfer_stream_id(6), encode_request({h}));
    ASSERT_TRUE(eventually([&] { return holder.engine->server_tasks()->running.load() == 0; }));
    EXPECT_EQ(holder.engine->server_tasks()->started.load(), 1u);
    std::lock_guard lock(holder.link->mu);
    EXPECT_TRUE(holder.link->sent_frames.empty());
    EXPECT_TRUE(holder.link->closes.empty());
}

TEST_F(BlobEngineTest, TimeoutLeavesNoWaiter) {
    Node& req = add(1);
    add(2).silent = true;
    connect(1, 2);
    Hash32 h;
    h.fill(0xAB);
    auto handle = rt::spawn(rt_->handle(), fetch_blob(req.engine, h, 2));
    ASSERT_TRUE(clock_->wait_for_sleepers(1, qel::test::kEventuallyBound));
    EXPECT_EQ(req.engine->waiters().size(), 1u);
    clock_->advance(29999ms);
    EXPECT_FALSE(handle.is_finished());
    clock_->advance(1ms);
    auto r = *handle.join_blocking();
    ASSERT_FALSE(r);
    std::string digest;
    for (int i = 0; i < 32; ++i) digest += "ab";
    EXPECT_EQ(r.error(), TransferError::not_found("blob transfer: timed out fetching mesh://" + digest));
    EXPECT_EQ(req.engine->waiters().size(), 0u);
    std::lock_guard lock(req.link->mu);
    EXPECT_EQ(req.link->closes.size(), 1u);
}

TEST_F(BlobEngineTest, ResetFailsPendingFetch) {
    Node& req = add(1);
    add(2).silent = true;
    connect(1, 2);
    Hash32 h{};
    auto handle = rt::spawn(rt_->handle(), fetch_blob(req.engine, h, 2));
    ASSERT_TRUE(clock_->wait_for_sleepers(1, qel::test::kEventuallyBound));
    uint64_t id = 0;
    {
        std::lock_guard lock(req.link->mu);
        ASSERT_EQ(req.link->tx_seq.size(), 1u);
        id = req.link->tx_seq.begin()->first.second;
    }
    req.engine->on_stream_reset(id);
    auto r = *handle.join_blocking();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TransferError::transport("transfer: holder reset stream (retransmit exhausted)"));
}

TEST_F(BlobEngineTest, Discovery) {
    Node& req = add(1);
    add(2);                // NotFound
    add(3).silent = true;  // never answers
    Node& server = add(4);
    connect(1, 2);
    connect(1, 3);
    connect(1, 4);
    auto chunk = pattern(12345);
    const Hash32 h = server.store->put(Bytes::copy_from(chunk));
    auto handle = rt::spawn(rt_->handle(), fetch_blob_discovered(req.engine, req.link, clock_, h));
    // Peer 2 answers NotFound at once; the attempt at peer 3 waits on its 10 s limit.
    ASSERT_TRUE(eventually([&] { return req.link->requests_sent.load() == 2; }));
    // It asks peer 3 once more after 1 s of silence.
    ASSERT_TRUE(clock_->wait_for_sleepers(2, qel::test::kEventuallyBound));
    clock_->advance(1s);
    ASSERT_TRUE(eventually([&] { return req.link->requests_sent.load() == 3; }));
    ASSERT_TRUE(clock_->wait_for_sleepers(2, qel::test::kEventuallyBound));
    clock_->advance(9s);
    auto r = *handle.join_blocking();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(crypto::blake3_hash(r->span()), h);
    EXPECT_GE(req.link->requests_sent.load(), 4u);  // peer 3 may hear once more as the limit ends
    // The abandoned attempt removed its waiter.
    EXPECT_EQ(req.engine->waiters().size(), 0u);

    // Nobody serves: every peer tried, then the discovery text.
    Hash32 nowhere;
    nowhere.fill(0x0F);
    mesh_.nodes.at(3).silent = false;
    auto none = *rt::block_on(rt_->handle(), fetch_blob_discovered(req.engine, req.link, clock_, nowhere));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "blob transfer: no connected peer served mesh://" + hex_digest(nowhere));

    // No engine: one immediate failure per peer; no peers: the empty-table text.
    Node& bare = add(5, false);
    bare.link->peers = {2, 4};
    auto a = *rt::block_on(rt_->handle(), fetch_blob_discovered(nullptr, bare.link, clock_, h));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message, "blob transfer: no connected peer served mesh://" + hex_digest(h));
    bare.link->peers.clear();
    auto b = *rt::block_on(rt_->handle(), fetch_blob_discovered(nullptr, bare.link, clock_, h));
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(),
              TransferError::not_found("blob transfer: no connected peers to discover mesh://" + hex_digest(h)));
}

TEST_F(BlobEngineTest, TwoConcurrentFetchesOfOneHash) {
    Node& req = add(1);
    Node& holder = add(2);
    connect(1, 2);
    auto chunk = pattern(30000);
    const Hash32 h = holder.store->put(Bytes::copy_from(chunk));
    // Hold every answer until both requests are out.
    std::vector<std::tuple<uint64_t, uint64_t, Bytes>> held;
    mesh_.on_answer = [&](uint64_t id, uint64_t seq, const Bytes& f) {
        held.emplace_back(id, seq, f);
        return false;
    };
    auto f1 = rt::spawn(rt_->handle(), fetch_blob(req.engine, h, 2));
    auto f2 = rt::spawn(rt_->handle(), fetch_blob(req.engine, h, 2));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mesh_.deliver_mu);
        return held.size() == 10;
    }));
    std::set<uint64_t> ids;
    {
        std::lock_guard lock(mesh_.deliver_mu);
        for (auto& [id, seq, f] : held) {
            ids.insert(id);
            req.engine->handle_blob_transfer_message(id, seq, std::span<const Bytes>(&f, 1));
        }
    }
    EXPECT_EQ(ids.size(), 2u);
    for (auto* f : {&f1, &f2}) {
        auto r = *f->join_blocking();
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(crypto::blake3_hash(r->span()), h);
    }
}

TEST_F(BlobEngineTest, HolderLingerUntilAckedOrThirtySeconds) {
    add(1);
    Node& holder = add(2);
    connect(1, 2);
    holder.link->unacked = true;  // the requester never acknowledges
    Hash32 missing{};
    const uint64_t id = transfer_stream_id(0x77);
    holder.engine->handle_request(1, id, encode_request({missing}));
    ASSERT_TRUE(clock_->wait_for_sleepers(1, qel::test::kEventuallyBound));
    {
        std::lock_guard lock(holder.link->mu);
        EXPECT_EQ(holder.link->sent_frames.size(), 1u);
        EXPECT_TRUE(holder.link->closes.empty());
    }
    // Polls every 2 ms; the stream closes once 30 s have passed.
    for (int i = 0; i < 14999; ++i) {
        ASSERT_TRUE(clock_->wait_for_sleepers(1, qel::test::kEventuallyBound)) << i;
        clock_->advance(2ms);
    }
    ASSERT_TRUE(clock_->wait_for_sleepers(1, qel::test::kEventuallyBound));
    {
        std::lock_guard lock(holder.link->mu);
        EXPECT_TRUE(holder.link->closes.empty());
    }
    clock_->advance(2ms);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(holder.link->mu);
        return holder.link->closes.size() == 1;
    }));
    // Acknowledged: closed at the next poll.
    holder.engine->handle_request(1, transfer_stream_id(0x78), encode_request({missing}));
    ASSERT_TRUE(clock_->wait_for_sleepers(1, qel::test::kEventuallyBound));
    holder.link->unacked = false;
    clock_->advance(2ms);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(holder.link->mu);
        return holder.link->closes.size() == 2;
    }));
}

TEST_F(BlobEngineTest, ServerTasksCappedAt256) {
    add(1);
    Node& holder = add(2);
    connect(1, 2);
    holder.link->block_sends = true;  // every holder task parks in its first send
    Hash32 h{};
    for (uint64_t i = 0; i < kMaxServerTasks + 3; ++i)
        holder.engine->handle_request(1, transfer_stream_id(1000 + i), encode_request({h}));
    auto& c = *holder.engine->server_tasks();
    EXPECT_EQ(c.started.load(), kMaxServerTasks);
    EXPECT_EQ(c.dropped.load(), 3u);
    ASSERT_TRUE(eventually([&] { return holder.link->blocked.load() == kMaxServerTasks; }));
    holder.link->block_sends = false;
    holder.link->release->notify_all();
    ASSERT_TRUE(eventually([&] { return c.running.load() == 0; }));
    holder.engine->handle_request(1, transfer_stream_id(5000), encode_request({h}));
    EXPECT_EQ(c.started.load(), kMaxServerTasks + 1);
}

// A holder whose send fails resets the stream: the fetch fails at once, long before its deadline, and
// the holder task ends without lingering.
TEST_F(BlobEngineTest, FailedHolderSendResetsTheStream) {
    Node& req = add(1);
    Node& holder = add(2);
    connect(1, 2);
    const Hash32 h = holder.store->put(Bytes::copy_from(pattern(20000)));
    holder.link->block_sends = true;
    auto handle = rt::spawn(rt_->handle(), fetch_blob(req.engine, h, 2));
    ASSERT_TRUE(eventually([&] { return holder.link->blocked.load() == 1; }));
    holder.link->release->notify_all();  // the parked send fails
    auto r = *handle.join_blocking();    // the clock never moves: no deadline ends this fetch
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TransferError::transport("transfer: holder reset stream (retransmit exhausted)"));
    ASSERT_TRUE(eventually([&] { return holder.engine->server_tasks()->running.load() == 0; }));
    std::lock_guard lock(holder.link->mu);
    ASSERT_EQ(holder.link->resets.size(), 1u);
    EXPECT_EQ(holder.link->resets[0].first, 1u);
    EXPECT_EQ(req.engine->waiters().size(), 0u);
}

// The request is one datagram outside the stream's reliability: while nothing of the answer came, it
// goes again after 1 s, then 2 s, ...; a holder already answering the stream ignores a repeat.
TEST_F(BlobEngineTest, LostRequestGoesAgainUntilTheAnswerStarts) {
    Node& req = add(1);
    Node& holder = add(2);
    connect(1, 2);
    const Hash32 h = holder.store->put(Bytes::copy_from(pattern(20000)));
    req.link->drop_requests = 2;
    auto handle = rt::spawn(rt_->handle(), fetch_blob(req.engine, h, 2));
    ASSERT_TRUE(clock_->wait_for_sleepers(1, qel::test::kEventuallyBound));
    clock_->advance(999ms);
    EXPECT_TRUE(qel::test::nothing_within(20ms, [&] { return req.link->requests_sent.load() != 1u; }))
        << req.link->requests_sent.load() << " requests";
    clock_->advance(1ms);
    ASSERT_TRUE(eventually([&] { return req.link->requests_sent.load() == 2; }));
    ASSERT_TRUE(clock_->wait_for_sleepers(1, qel::test::kEventuallyBound));
    clock_->advance(2s);  // the third one arrives
    auto r = *handle.join_blocking();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(crypto::blake3_hash(r->span()), h);
    EXPECT_EQ(req.link->requests_sent.load(), 3u);
    EXPECT_EQ(holder.engine->server_tasks()->started.load(), 1u);

    // A repeat while the holder answers the stream starts nothing; once that task ended, it is new.
    holder.link->block_sends = true;
    const uint64_t id = transfer_stream_id(0x99);
    holder.engine->handle_request(1, id, encode_request({h}));
    ASSERT_TRUE(eventually([&] { return holder.link->blocked.load() == 1; }));
    holder.engine->handle_request(1, id, encode_request({h}));
    EXPECT_EQ(holder.engine->server_tasks()->started.load(), 2u);
    holder.link->block_sends = false;
    holder.link->release->notify_all();
    ASSERT_TRUE(eventually([&] { return holder.engine->server_tasks()->running.load() == 0; }));
    holder.engine->handle_request(1, id, encode_request({h}));
    EXPECT_EQ(holder.engine->server_tasks()->started.load(), 3u);
}

// Once the holder's answers showed their delays (here 20 ms from a request to its answer's first
// packet at least and 50 ms the latest), a lost request goes again after the latest delay plus two of
// the least, 90 ms, rather than after the second a request to a holder not heard from yet waits: over
// a 20 ms path that second held a chunk's stream back for fifty round trips.
TEST_F(BlobEngineTest, LostRequestGoesAgainSoonOnceTheHoldersAnswerDelaysAreKnown) {
    Node& req = add(1);
    Node& holder = add(2);
    connect(1, 2);
    std::vector<Hash32> hashes;
    for (uint8_t i = 0; i < 3; ++i) hashes.push_back(holder.store->put(Bytes::copy_from(pattern(200'000, i))));
    HeldAnswers& held = hold_answers();
    std::vector<rt::JoinHandle<FetchResult>> running;
    for (size_t i = 0; i < 2; ++i) running.push_back(rt::spawn(rt_->handle(), fetch_blob(req.engine, hashes[i], 2)));
    ASSERT_TRUE(answered(held, 2));
    ASSERT_TRUE(clock_->wait_for_sleepers(2, qel::test::kEventuallyBound));  // their resend timers
    EXPECT_EQ(req.engine->holder_windows().resend_wait(2, kRequestResendFirst), kRequestResendFirst);
    clock_->advance(20ms);
    deliver(req, held, 0, 0, 0);  // the first answer's first packet, 20 ms after its request
    clock_->advance(30ms);
    deliver(req, held, 1, 0, 0);  // the second's, 50 ms after
    EXPECT_EQ(req.engine->holder_windows().resend_wait(2, kRequestResendFirst), 90ms);
    EXPECT_EQ(req.engine->holder_windows().resend_wait(2, 70ms), 70ms);
    EXPECT_EQ(req.engine->holder_windows().resend_wait(3, kRequestResendFirst), kRequestResendFirst);

    req.link->drop_requests = 1;
    running.push_back(rt::spawn(rt_->handle(), fetch_blob(req.engine, hashes[2], 2)));
    ASSERT_TRUE(eventually([&] { return req.link->requests_sent.load() == 3; }));
    ASSERT_TRUE(clock_->wait_for_sleepers(3, qel::test::kEventuallyBound));  // and the third one's
    clock_->advance(89ms);
    EXPECT_TRUE(qel::test::nothing_within(20ms, [&] { return req.link->requests_sent.load() != 3u; }))
        << req.link->requests_sent.load() << " requests";
    clock_->advance(1ms);
    EXPECT_TRUE(eventually([&] { return req.link->requests_sent.load() == 4; }));
    EXPECT_TRUE(eventually([&] { return held.order.size() == 3; }));  // the holder heard it
    for (auto& r : running) r.abort();
    for (auto& r : running) (void)r.join_blocking();
}

// A requester runs at most the holder's window of fetches at once: four at first, one more for each
// chunk served and one more for every 250 ms that passes without growth while fetches wait; a fetch
// abandoned while it waits leaves the line; a holder with nothing running is forgotten.
TEST_F(BlobEngineTest, FetchesFromOneHolderRunWithinItsWindow) {
    Node& req = add(1);
    Node& holder = add(2);
    connect(1, 2);
    std::vector<Hash32> hashes;
    for (size_t i = 0; i < 12; ++i) hashes.push_back(holder.store->put(Bytes::copy_from(pattern(9000 + i))));
    // Answers are held, per stream, until the test lets a fetch finish.
    std::map<uint64_t, std::vector<std::pair<uint64_t, Bytes>>> held;
    HolderWindows& w = req.engine->holder_windows();
    bool within = true;
    mesh_.on_answer = [&](uint64_t id, uint64_t seq, const Bytes& f) {
        held[id].emplace_back(seq, f);
        within &= w.running(2) <= w.window(2);
        return false;
    };
    auto whole = [&] {
        std::lock_guard lock(mesh_.deliver_mu);
        size_t n = 0;
        for (auto& [id, frames] : held) n += frames.size() == 3;
        return n;
    };
    // Lets one fully answered fetch finish.
    auto finish_one = [&] {
        std::lock_guard lock(mesh_.deliver_mu);
        for (auto it = held.begin(); it != held.end(); ++it) {
            if (it->second.size() != 3) continue;
            for (auto& [seq, f] : it->second)
                req.engine->handle_blob_transfer_message(it->first, seq, std::span<const Bytes>(&f, 1));
            held.erase(it);
            return;
        }
    };
    std::vector<rt::JoinHandle<FetchResult>> running;
    for (const Hash32& h : hashes) running.push_back(rt::spawn(rt_->handle(), fetch_blob(req.engine, h, 2)));
    ASSERT_TRUE(eventually([&] { return whole() == 4; }));
    EXPECT_EQ(req.link->streams_requested.load(), 4u);
    EXPECT_EQ(w.window(2), HolderWindows::kStart);
    EXPECT_EQ(w.running(2), 4u);

    finish_one();  // served: the window is 5, so two more start
    ASSERT_TRUE(eventually([&] { return req.link->streams_requested.load() == 6; }));
    EXPECT_EQ(w.window(2), 5u);
    EXPECT_EQ(w.running(2), 5u);

    // Nothing served for 250 ms: one more.
    clock_->advance(249ms);
    EXPECT_TRUE(qel::test::nothing_within(20ms, [&] { return req.link->streams_requested.load() != 6u; }))
        << req.link->streams_requested.load() << " streams";
    clock_->advance(1ms);
    ASSERT_TRUE(eventually([&] { return req.link->streams_requested.load() == 7; }));
    EXPECT_EQ(w.window(2), 6u);

    // A waiting fetch given up on leaves the line; the ones behind it move up.
    running.back().abort();
    auto all_done = [&] {
        for (size_t i = 0; i + 1 < running.size(); ++i)
            if (!running[i].is_finished()) return false;
        return true;
    };
    // A bare join of a fetch still waiting would have no end: the wait is bounded, and fails the test.
    ASSERT_TRUE(eventually([&] {
        while (whole() > 0) finish_one();
        return all_done();
    }));
    for (size_t i = 0; i + 1 < running.size(); ++i) {
        auto r = *running[i].join_blocking();
        ASSERT_TRUE(r) << i << ": " << r.error().to_string();
        EXPECT_EQ(crypto::blake3_hash(r->span()), hashes[i]);
    }
    EXPECT_EQ(req.link->streams_requested.load(), 11u);
    EXPECT_TRUE(within);
    EXPECT_TRUE(eventually([&] { return w.holders() == 0; }));
}

// Over a lossy path every chunk takes long and the transfer's rate is about the number of its
// streams: once an answer shows the holder's round trip (here 20 ms from request to first packet),
// fetches waiting for the holder get one more slot per round trip in which an answer held back by
// loss showed one (a packet ahead of a missing one), not one per 250 ms. Without loss, or when the
// stream that lost moves more than its initial window per round trip, the window stays slow.
TEST_F(BlobEngineTest, OnALossyPathTheWindowOfFetchesGrowsPerRoundTrip) {
    Node& req = add(1);
    Node& holder = add(2);
    connect(1, 2);
    std::vector<Hash32> hashes;
    for (size_t i = 0; i < 12; ++i) hashes.push_back(holder.store->put(Bytes::copy_from(pattern(200'000))));
    // Every answer packet (header, then 25 frames of 8000 bytes) is held; the test delivers some of
    // them and never the last, so no chunk is served and only time can grow the window.
    HeldAnswers& held = hold_answers();
    auto deliver = [&](size_t stream, uint64_t seq) { this->deliver(req, held, stream, seq, seq); };
    // Frames 1..last in order, then the one after a missing frame: a loss after last * 8000 bytes.
    auto lose_after = [&](size_t stream, uint64_t last) {
        for (uint64_t seq = 1; seq <= last; ++seq) deliver(stream, seq);
        deliver(stream, last + 2);
    };
    auto answered = [&](size_t n) { return this->answered(held, n); };
    auto stays = [&](uint64_t n) {
        return qel::test::nothing_within(20ms, [&] { return req.link->streams_requested.load() != n; });
    };
    HolderWindows& w = req.engine->holder_windows();
    std::vector<rt::JoinHandle<FetchResult>> running;
    for (const Hash32& h : hashes) running.push_back(rt::spawn(rt_->handle(), fetch_blob(req.engine, h, 2)));
    ASSERT_TRUE(answered(4));
    EXPECT_EQ(w.window(2), HolderWindows::kStart);

    // The first answers start 20 ms after their requests: a round trip of 20 ms, but no loss yet.
    clock_->advance(20ms);
    for (size_t i = 0; i < 4; ++i) deliver(i, 0);
    EXPECT_TRUE(stays(4));
    clock_->advance(20ms);
    // Losses that do not hold a stream back grow nothing: one in the first frames (streams starting
    // at once), one after 160,000 bytes in 40 ms (80,000 bytes a round trip).
    deliver(0, 2);
    lose_after(3, 20);
    EXPECT_TRUE(stays(4));
    // A loss after 48,000 bytes in 40 ms, 24,000 a round trip: the stream is held back by it, and a
    // round trip has passed since the window began.
    lose_after(1, 6);
    ASSERT_TRUE(eventually([&] { return req.link->streams_requested.load() == 5; }));
    EXPECT_EQ(w.window(2), 5u);
    // A round trip without loss grows nothing.
    clock_->advance(20ms);
    EXPECT_TRUE(stays(5));
    // Losses seen: one more a round trip after the last growth, none sooner.
    lose_after(2, 6);
    ASSERT_TRUE(eventually([&] { return req.link->streams_requested.load() == 6; }));
    lose_after(1, 9);
    clock_->advance(19ms);
    EXPECT_TRUE(stays(6));
    clock_->advance(1ms);
    ASSERT_TRUE(eventually([&] { return req.link->streams_requested.load() == 7; }));
    EXPECT_EQ(w.window(2), 7u);
    // Without further loss the window is back to 250 ms.
    clock_->advance(249ms);
    EXPECT_TRUE(stays(7));
    clock_->advance(1ms);
    ASSERT_TRUE(eventually([&] { return req.link->streams_requested.load() == 8; }));
    for (auto& r : running) r.abort();
    for (auto& r : running) (void)r.join_blocking();
    EXPECT_TRUE(eventually([&] { return w.holders() == 0; }));
}

// Without loss, an answer whose first packet comes later than the least delay by more than the
// path's queue margin (here 45 ms against 30 ms) shows the holder's answers already fill the path:
// neither a chunk served nor 250 ms without growth adds a fetch, while fetches still start as
// others end. An answer without that delay opens the growth again. (Before, the window grew into a
// full path and the streams it added lost in slow start and held the read back for seconds.)
TEST_F(BlobEngineTest, WithoutLossTheWindowOfFetchesHoldsWhileAnswersQueue) {
    Node& req = add(1);
    Node& holder = add(2);
    connect(1, 2);
    std::vector<Hash32> hashes;
    for (size_t i = 0; i < 12; ++i) hashes.push_back(holder.store->put(Bytes::copy_from(pattern(200'000))));
    HeldAnswers& held = hold_answers();
    auto answered = [&](size_t n) { return this->answered(held, n); };
    auto deliver = [&](size_t stream, uint64_t from, uint64_t to) { this->deliver(req, held, stream, from, to); };
    auto sent = [&](uint64_t n) { return eventually([&] { return req.link->streams_requested.load() == n; }); };
    auto stays = [&](uint64_t n) {
        return qel::test::nothing_within(20ms, [&] { return req.link->streams_requested.load() != n; });
    };
    HolderWindows& w = req.engine->holder_windows();
    std::vector<rt::JoinHandle<FetchResult>> running;
    for (const Hash32& h : hashes) running.push_back(rt::spawn(rt_->handle(), fetch_blob(req.engine, h, 2)));
    ASSERT_TRUE(answered(4));
    clock_->advance(30ms);
    for (size_t i = 0; i < 4; ++i) deliver(i, 0, 0);
    // Served without a queue: one more, as before.
    deliver(0, 1, 25);
    ASSERT_TRUE(sent(6));
    EXPECT_EQ(w.window(2), 5u);
    ASSERT_TRUE(answered(6));
    // The two new answers begin 45 ms after their requests: a queue of 15 ms.
    clock_->advance(45ms);
    deliver(4, 0, 0);
    deliver(5, 0, 0);
    deliver(1, 1, 25);
    ASSERT_TRUE(sent(7));
    EXPECT_TRUE(stays(7));
    EXPECT_EQ(w.window(2), 5u);
    clock_->advance(250ms);
    EXPECT_TRUE(stays(7));
    EXPECT_EQ(w.window(2), 5u);
    deliver(2, 1, 25);
    ASSERT_TRUE(sent(8));
    EXPECT_EQ(w.window(2), 5u);
    // An answer 31 ms after its request: the queue drained, and a chunk served grows the window again.
    ASSERT_TRUE(answered(8));
    clock_->advance(31ms);
    deliver(7, 0, 0);
    deliver(3, 1, 25);
    ASSERT_TRUE(sent(10));
    EXPECT_EQ(w.window(2), 6u);
    for (auto& r : running) r.abort();
    for (auto& r : running) (void)r.join_blocking();
    EXPECT_TRUE(eventually([&] { return w.holders() == 0; }));
}

}  // namespace
}  // namespace qel::zere::blob
