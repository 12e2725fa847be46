// The UDP transport on loopback, and two nodes' wire layers end to end: a real Noise handshake,
// sessions, routers, sealed packets, replays and tampering; subprotocol sends and the credit guard.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "base/random.hpp"
#include "crypto/noise.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/send_faults.hpp"
#include "zere/wire/packet_pool.hpp"
#include "zere/wire/router.hpp"
#include "zere/wire/session.hpp"
#include "zere/wire/subprotocol.hpp"
#include "zere/wire/transport.hpp"

using namespace qel;
using namespace qel::zere;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<rt::Runtime> make_runtime() {
    rt::RuntimeOptions o;
    o.worker_threads = 2;
    return *rt::Runtime::create(o);
}

std::shared_ptr<Transport> bind_loopback(rt::Runtime& r, bool offload = true) {
    TransportSettings settings{SocketAddr::loopback_v4(0)};
    settings.udp_offload = offload;
    auto t = Transport::bind(r.handle(), settings);
    EXPECT_TRUE(t) << (t ? "" : t.error().describe());
    return *t;
}

// Receives until a datagram arrives or the bound passes.
rt::Task<std::optional<Datagram>> recv_within(std::shared_ptr<Transport> t, std::chrono::milliseconds bound) {
    auto r = co_await rt::timeout(bound, t->recv());
    if (!r || !*r) co_return std::nullopt;
    co_return std::move(**r);
}

}  // namespace

TEST(Transport, BindsAndMovesDatagrams) {
    auto r = make_runtime();
    auto a = bind_loopback(*r);
    auto b = bind_loopback(*r);
    EXPECT_NE(a->local_addr().port(), 0);
    EXPECT_TRUE(a->local_addr().is_v4());

    auto res = rt::block_on(*r, [](std::shared_ptr<Transport> a, std::shared_ptr<Transport> b) -> rt::Task<bool> {
        std::vector<uint8_t> big(8192);
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
        Bytes first = Bytes::copy_from(big);
        auto sent = co_await a->send_to(std::move(first), b->local_addr());
        EXPECT_EQ(sent.value_or(0), 8192u);
        Bytes second = Bytes::copy_from(std::string_view("second"));
        co_await a->send_to(std::move(second), b->local_addr());
        auto d1 = co_await recv_within(b, 5000ms);
        auto d2 = co_await recv_within(b, 5000ms);
        if (!d1 || !d2) co_return false;
        EXPECT_EQ(d1->data, big);  // whole, and still intact after the next receive
        EXPECT_EQ(d2->data.as_string_view(), "second");
        EXPECT_FALSE(d1->data.shares_storage_with(d2->data));
        EXPECT_EQ(d1->source, a->local_addr());
        co_return true;
    }(a, b));
    ASSERT_TRUE(res);
    EXPECT_TRUE(*res);
}

// A transport can outlive the runtime it was bound on (a replication runtime on another runtime holds
// the node's transport and dropped it last, after the node and its runtime had gone): the reactor its
// socket and strand are registered with stays until the transport goes, so the socket still sends,
// and its close, on another thread, finds the reactor there. Before, the runtime's io_context went
// with the runtime and the close wrote into freed memory (heap corruption, seen as glibc aborts).
// The datagrams one reader parks for another: taken by the first that wants them, once, and capped
// (the oldest goes first).
TEST(Transport, ReadTurnsParkForOthersWithinTheirCap) {
    ReadTurns turns;
    ASSERT_TRUE(turns.try_take_turn());
    EXPECT_FALSE(turns.try_take_turn());
    turns.end_turn();
    EXPECT_TRUE(turns.try_take_turn());
    turns.end_turn();

    const auto datagram = [](uint8_t tag) {
        Datagram d;
        d.data = Bytes::copy_from(std::vector<uint8_t>{tag});
        return d;
    };
    const auto tagged = [](uint8_t tag) { return [tag](const Datagram& d) { return d.data.span()[0] == tag; }; };
    for (size_t i = 0; i < ReadTurns::kParkedCap + 2; ++i) turns.park(datagram(static_cast<uint8_t>(i)));
    EXPECT_EQ(turns.parked(), ReadTurns::kParkedCap);
    EXPECT_FALSE(turns.take(tagged(0)));  // the two oldest went
    EXPECT_FALSE(turns.take(tagged(1)));
    EXPECT_TRUE(turns.take(tagged(2)));
    EXPECT_FALSE(turns.take(tagged(2)));  // taken once
    EXPECT_EQ(turns.parked(), ReadTurns::kParkedCap - 1);
}

// The receive loop's turn: once it asks, no reader takes a turn, the reader holding one is woken, and
// the loop has the turn as soon as that reader ends its own, for good.
TEST(Transport, TheReceiveLoopTakesTheReadTurnOnceTheReaderEndsItsOwn) {
    auto r = make_runtime();
    ReadTurns turns;
    ASSERT_TRUE(turns.try_take_turn());
    auto woken = turns.changed();
    auto loop = rt::spawn(r->handle(), turns.take_for_receive_loop());
    rt::block_on(r->handle(), woken.wait());
    EXPECT_TRUE(turns.receive_loop_asked());
    EXPECT_FALSE(loop.is_finished()) << "the loop took the turn a reader held";
    turns.end_turn();
    auto took = loop.join_blocking();
    ASSERT_TRUE(took);
    EXPECT_TRUE(*took);
    EXPECT_FALSE(turns.try_take_turn()) << "a reader took a turn after the loop";
}

TEST(Transport, OutlivesTheRuntimeItWasBoundOn) {
    auto r = make_runtime();
    auto a = bind_loopback(*r);
    auto b = bind_loopback(*r);
    const std::weak_ptr<rt::detail::Core> reactor = r->handle().core();
    r.reset();
    EXPECT_FALSE(reactor.expired()) << "the io_context went while sockets registered with it were open";
    const Bytes hello = Bytes::copy_from(std::string_view("after the runtime"));
    auto sent = a->try_send_to(hello, b->local_addr());
    ASSERT_TRUE(sent) << sent.error().describe();
    EXPECT_EQ(sent->value_or(0), hello.size());
    std::thread([a = std::move(a), b = std::move(b)]() mutable {
        a.reset();
        b.reset();
    }).join();
    EXPECT_TRUE(reactor.expired()) << "the transports kept their runtime's io_context after they went";
}

// A send that the socket takes at once leaves without waiting (try_send_to, and the timed send's path
// that does not race its deadline); a refused destination is the timed send's "send failed: " error
// either way.
TEST(Transport, ImmediateSendsAndTheirErrors) {
    auto r = make_runtime();
    auto a = bind_loopback(*r);
    auto b = bind_loopback(*r);
    const Bytes first = Bytes::copy_from(std::string_view("at once"));
    auto sent = a->try_send_to(first, b->local_addr());
    ASSERT_TRUE(sent) << sent.error().describe();
    ASSERT_TRUE(*sent);
    EXPECT_EQ(**sent, first.size());
    // Port 0 is no destination: the kernel refuses it.
    auto refused = a->try_send_to(first, SocketAddr::loopback_v4(0));
    ASSERT_FALSE(refused);
    auto res = rt::block_on(*r, [](std::shared_ptr<Transport> a, std::shared_ptr<Transport> b) -> rt::Task<bool> {
        Bytes timed_bytes = Bytes::copy_from(std::string_view("timed"));
        auto timed = co_await send_datagram_with_timeout(a, std::move(timed_bytes), b->local_addr());
        EXPECT_TRUE(timed) << (timed ? "" : timed.error().to_string());
        Bytes bad_bytes = Bytes::copy_from(std::string_view("x"));
        auto bad = co_await send_datagram_with_timeout(a, std::move(bad_bytes), SocketAddr::loopback_v4(0));
        EXPECT_FALSE(bad);
        if (!bad) {
            EXPECT_TRUE(bad.error().to_string().starts_with("send failed: ")) << bad.error().to_string();
        }
        auto d1 = co_await recv_within(b, 5000ms);
        auto d2 = co_await recv_within(b, 5000ms);
        if (!d1 || !d2) co_return false;
        EXPECT_EQ(d1->data.as_string_view(), "at once");
        EXPECT_EQ(d2->data.as_string_view(), "timed");
        co_return true;
    }(a, b));
    ASSERT_TRUE(res);
    EXPECT_TRUE(*res);
}

// Several datagrams per receive call; large ones land in pooled buffers that come back once their
// slices are dropped (and are never rewritten while one is held), small ones get storage of their own.
// Both receive paths: with receive offload (where the kernel has it) and forced to plain recvmmsg.
class TransportPaths : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Offload, TransportPaths, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "offload" : "plain"; });

TEST_P(TransportPaths, BatchedReceiveReusesBuffers) {
    auto r = make_runtime();
    auto a = bind_loopback(*r, GetParam());
    auto b = bind_loopback(*r, GetParam());
    if (!GetParam()) {
        EXPECT_FALSE(b->receive_offload());
    }
    auto datagram = [](size_t len, uint8_t seed) {
        std::vector<uint8_t> v(len);
        for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(seed + i * 13);
        return v;
    };
    // Sends `lens` (datagram i seeded with first_seed + i), then takes them all with batched receives.
    auto round = [&](std::vector<size_t> lens, uint8_t first_seed) {
        return rt::block_on(*r,
                            [](std::shared_ptr<Transport> a, std::shared_ptr<Transport> b, std::vector<size_t> lens,
                               uint8_t seed, auto make) -> rt::Task<std::vector<Datagram>> {
                                for (size_t i = 0; i < lens.size(); ++i) {
                                    Bytes datagram(make(lens[i], static_cast<uint8_t>(seed + i)));
                                    (void)co_await a->send_to(std::move(datagram), b->local_addr());
                                }
                                std::vector<Datagram> got;
                                std::array<Datagram, Transport::kRecvBatch> batch;
                                const auto end = std::chrono::steady_clock::now() + 5s;
                                while (got.size() < lens.size() && std::chrono::steady_clock::now() < end) {
                                    auto n = b->try_recv_batch(batch);
                                    EXPECT_TRUE(n);
                                    if (!n) break;
                                    if (*n == 0) {
                                        (void)co_await rt::timeout(100ms, b->wait_readable());
                                        continue;
                                    }
                                    for (size_t i = 0; i < *n; ++i) got.push_back(std::move(batch[i]));
                                }
                                co_return got;
                            }(a, b, std::move(lens), first_seed, datagram));
    };

    // Held datagrams keep their bytes while later receives go on.
    std::vector<size_t> lens;
    for (size_t i = 0; i < 24; ++i) lens.push_back(i % 3 == 0 ? 100 : 8000 + i);
    auto held = round(lens, 1);
    ASSERT_TRUE(held);
    ASSERT_EQ(held->size(), lens.size());
    auto later = round(std::vector<size_t>(16, 8192), 77);
    ASSERT_TRUE(later && later->size() == 16u);
    for (size_t i = 0; i < held->size(); ++i) {
        EXPECT_EQ((*held)[i].data, datagram(lens[i], static_cast<uint8_t>(1 + i))) << i;
        EXPECT_EQ((*held)[i].source, a->local_addr());
        EXPECT_EQ((*held)[i].writable, (*held)[i].data.data());
    }
    held->clear();
    later->clear();

    // Dropped at once, round after round: the pool stops growing and never makes buffers beside it.
    const size_t pooled = b->recv_buffers();
    for (int k = 0; k < 20; ++k) {
        auto got = round(std::vector<size_t>(16, 4000), static_cast<uint8_t>(k));
        ASSERT_TRUE(got && got->size() == 16u);
        for (size_t i = 0; i < got->size(); ++i) ASSERT_EQ((*got)[i].data, datagram(4000, static_cast<uint8_t>(k + i)));
    }
    EXPECT_LE(b->recv_buffers(), std::max<size_t>(pooled, 2 * Transport::kRecvBatch));
    EXPECT_LE(b->recv_buffers(), Transport::kRecvBuffersPooled);
    EXPECT_EQ(b->recv_buffers_unpooled(), 0u);
}

// Batched sends: many datagrams to one address or one each to several, in order, byte-exact.
TEST_P(TransportPaths, BatchedSendsKeepOrderPerTarget) {
    auto r = make_runtime();
    auto a = bind_loopback(*r, GetParam());
    auto b = bind_loopback(*r, GetParam());
    auto c = bind_loopback(*r, GetParam());
    std::vector<Bytes> datagrams;
    for (uint32_t i = 0; i < 3 * Transport::kSendBatch / 2; ++i) {
        std::vector<uint8_t> v(100 + i * 50, static_cast<uint8_t>(i));
        datagrams.push_back(Bytes(std::move(v)));
    }
    std::vector<SocketAddr> alternate;
    for (size_t i = 0; i < datagrams.size(); ++i) alternate.push_back(i % 2 ? c->local_addr() : b->local_addr());

    auto res = rt::block_on(*r,
                            [](std::shared_ptr<Transport> a, std::shared_ptr<Transport> b, std::shared_ptr<Transport> c,
                               std::vector<Bytes> datagrams, std::vector<SocketAddr> alternate) -> rt::Task<bool> {
                                const SocketAddr to_b = b->local_addr();
                                auto one = co_await a->send_batch(datagrams, std::span<const SocketAddr>(&to_b, 1));
                                EXPECT_EQ(one.sent, datagrams.size());
                                EXPECT_FALSE(one.error);
                                for (size_t i = 0; i < datagrams.size(); ++i) {
                                    auto d = co_await recv_within(b, 5000ms);
                                    if (!d) co_return false;
                                    EXPECT_EQ(d->data, datagrams[i]) << i;
                                }
                                auto spread = co_await a->send_batch(datagrams, alternate);
                                EXPECT_EQ(spread.sent, datagrams.size());
                                for (size_t i = 0; i < datagrams.size(); ++i) {
                                    auto d = co_await recv_within(i % 2 ? c : b, 5000ms);
                                    if (!d) co_return false;
                                    EXPECT_EQ(d->data, datagrams[i]) << i;
                                    EXPECT_EQ(d->source, a->local_addr());
                                }
                                // A target list that matches neither form is refused before anything leaves.
                                auto bad =
                                    co_await a->send_batch(datagrams, std::span<const SocketAddr>(alternate).first(2));
                                EXPECT_EQ(bad.sent, 0u);
                                EXPECT_TRUE(bad.error);
                                co_return true;
                            }(a, b, c, datagrams, alternate));
    ASSERT_TRUE(res);
    EXPECT_TRUE(*res);
}

namespace {

// Takes `count` datagrams with batched receives (or what came within the bound).
rt::Task<std::vector<Datagram>> take_datagrams(std::shared_ptr<Transport> t, size_t count) {
    std::vector<Datagram> got;
    std::array<Datagram, Transport::kRecvBatch> batch;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (got.size() < count && std::chrono::steady_clock::now() < end) {
        auto n = t->try_recv_batch(batch);
        EXPECT_TRUE(n);
        if (!n) break;
        if (*n == 0) {
            (void)co_await rt::timeout(100ms, t->wait_readable());
            continue;
        }
        for (size_t i = 0; i < *n; ++i) got.push_back(std::move(batch[i]));
    }
    co_return got;
}

// Bulk data from `a` reaches `b`: a receiver that can coalesce turns it on from then on.
void warm_up(rt::Runtime& r, const std::shared_ptr<Transport>& a, const std::shared_ptr<Transport>& b) {
    std::vector<Bytes> wire(2 * Transport::kRecvBatch, Bytes(std::vector<uint8_t>(4000, 0x33)));
    auto got = rt::block_on(
        r, [](std::shared_ptr<Transport> a, std::shared_ptr<Transport> b, std::vector<Bytes> wire) -> rt::Task<size_t> {
            const SocketAddr to = b->local_addr();
            (void)co_await a->send_batch(wire, std::span<const SocketAddr>(&to, 1));
            co_return (co_await take_datagrams(b, wire.size())).size();
        }(a, b, wire));
    ASSERT_TRUE(got);
    ASSERT_EQ(*got, wire.size());
}

}  // namespace

// A full device queue (ENOBUFS, as a loaded link reports it) is a wait, never a failure: a batch it
// interrupts partway still leaves whole and in order, and single sends wait it out the same way. A
// hard error stops the batch at the datagram that met it, and fails the single sends.
TEST_P(TransportPaths, FullDeviceQueueIsWaitedOutAndHardErrorsStayHard) {
    auto r = make_runtime();
    auto a = bind_loopback(*r, GetParam());
    auto b = bind_loopback(*r, GetParam());
    std::vector<Bytes> datagrams;
    for (uint32_t i = 0; i < Transport::kSendBatch + 8; ++i)
        datagrams.push_back(Bytes(std::vector<uint8_t>(3000, static_cast<uint8_t>(i))));
    for (const send_faults::Case c : send_faults::kCases) {
        SCOPED_TRACE(c.error);
        auto res = rt::block_on(*r,
                                [](std::shared_ptr<Transport> a, std::shared_ptr<Transport> b,
                                   std::vector<Bytes> datagrams, send_faults::Case c) -> rt::Task<bool> {
                                    const SocketAddr to = b->local_addr();
                                    size_t sent = 0;
                                    {
                                        send_faults::Armed armed({.fd = a->native_handle()}, c.error, c.pass, 3);
                                        auto batch =
                                            co_await a->send_batch(datagrams, std::span<const SocketAddr>(&to, 1));
                                        sent = batch.sent;
                                        if (c.transient) {
                                            EXPECT_EQ(batch.sent, datagrams.size());
                                            EXPECT_FALSE(batch.error) << batch.error->to_string();
                                        } else {
                                            // The first call went through (a whole batch, or a segmented run of it).
                                            EXPECT_GT(batch.sent, 0u);
                                            EXPECT_LT(batch.sent, datagrams.size());
                                            EXPECT_TRUE(batch.error);
                                        }
                                    }
                                    auto got = co_await take_datagrams(b, sent);
                                    EXPECT_EQ(got.size(), sent);
                                    for (size_t i = 0; i < got.size() && i < sent; ++i)
                                        EXPECT_EQ(got[i].data, datagrams[i]) << i;

                                    send_faults::Armed armed({.fd = a->native_handle()}, c.error, 0, 2);
                                    auto now = a->try_send_to(datagrams[0], to);
                                    EXPECT_EQ(bool(now), c.transient);
                                    if (now) {
                                        EXPECT_FALSE(*now);  // would have to wait: nothing left
                                    }
                                    auto single = co_await a->send_to(datagrams[1], to);
                                    EXPECT_EQ(bool(single), c.transient);
                                    if (c.transient) {
                                        auto d = co_await recv_within(b, 5000ms);
                                        EXPECT_TRUE(d && d->data == datagrams[1]);
                                    }
                                    co_return true;
                                }(a, b, datagrams, c));
        ASSERT_TRUE(res);
        EXPECT_TRUE(*res);
    }
}

// The batch send that never waits: what the socket takes leaves in order, several per call; a full
// device queue or a short allocation stops it without an error at the first datagram not sent (the
// caller sends the rest later), a hard error stops it with the error at that datagram.
TEST_P(TransportPaths, ImmediateBatchSendsStopWhereTheSocketCannotTakeMore) {
    auto r = make_runtime();
    auto a = bind_loopback(*r, GetParam());
    auto b = bind_loopback(*r, GetParam());
    const SocketAddr to = b->local_addr();
    std::vector<Bytes> datagrams;
    for (uint32_t i = 0; i < Transport::kSendBatch + 8; ++i)
        datagrams.push_back(Bytes(std::vector<uint8_t>(3000, static_cast<uint8_t>(i))));

    auto all = a->try_send_batch(datagrams, std::span<const SocketAddr>(&to, 1));
    EXPECT_EQ(all.sent, datagrams.size());
    EXPECT_FALSE(all.error);
    auto got = rt::block_on(*r, take_datagrams(b, datagrams.size()));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), datagrams.size());
    for (size_t i = 0; i < datagrams.size(); ++i) EXPECT_EQ((*got)[i].data, datagrams[i]) << i;

    for (const send_faults::Case c : send_faults::kCases) {
        SCOPED_TRACE(c.error);
        size_t sent = 0;
        {
            send_faults::Armed armed({.fd = a->native_handle()}, c.error, c.pass, 3);
            auto batch = a->try_send_batch(datagrams, std::span<const SocketAddr>(&to, 1));
            sent = batch.sent;
            EXPECT_LT(batch.sent, datagrams.size());
            if (c.pass > 0) {
                EXPECT_GT(batch.sent, 0u);
            }
            EXPECT_EQ(bool(batch.error), !c.transient);
        }
        auto arrived = rt::block_on(*r, take_datagrams(b, sent));
        ASSERT_TRUE(arrived);
        ASSERT_EQ(arrived->size(), sent);
        for (size_t i = 0; i < sent; ++i) EXPECT_EQ((*arrived)[i].data, datagrams[i]) << i;
    }

    // Refused target lists, as send_batch refuses them.
    auto bad = a->try_send_batch(datagrams, std::span<const SocketAddr>());
    EXPECT_EQ(bad.sent, 0u);
    EXPECT_TRUE(bad.error);
}

// Segmented sends and coalesced receives put the same datagrams on the wire as single ones: every
// sender/receiver pairing gets each sealed packet whole, in order, openable alone, whichever side
// offloads (a receiver without receive offload has the kernel cut the runs for it). Runs of datagrams
// too long to take are dropped and counted one by one.
TEST(Transport, OffloadKeepsEveryDatagramAPacketOfItsOwn) {
    auto r = make_runtime();
    std::array<uint8_t, 32> h, k1, k2, rs{};
    random_bytes(h);
    random_bytes(k1);
    random_bytes(k2);
    const auto tx = crypto::derive_session_keys(true, h, k1, k2, rs);
    const auto rx = crypto::derive_session_keys(false, h, k1, k2, rs);
    auto pool = PacketPool::create(tx, 8);

    struct Case {
        bool send_offload, recv_offload;
    };
    for (const Case c : {Case{true, true}, Case{true, false}, Case{false, true}}) {
        SCOPED_TRACE(::testing::Message()
                     << "send offload " << c.send_offload << ", receive offload " << c.recv_offload);
        auto a = bind_loopback(*r, c.send_offload);
        auto b = bind_loopback(*r, c.recv_offload);
        // Receive offload waits for bulk data.
        EXPECT_FALSE(b->receive_offload());
        warm_up(*r, a, b);
        if (!c.recv_offload) {
            EXPECT_FALSE(b->receive_offload());
        }
        auto session = Session::create(rx, 4);
        // Full packets, a shorter one closing their run, mid-sized and small ones; then datagrams too
        // long to receive, then full packets again.
        std::vector<size_t> payloads(21, kMaxPayload - 4);
        payloads.push_back(2900);
        for (int i = 0; i < 5; ++i) payloads.push_back(1300);
        for (int i = 0; i < 3; ++i) payloads.push_back(60);
        std::vector<Bytes> sealed;
        uint64_t seq = 0;
        for (size_t n : payloads) {
            std::vector<Bytes> ev{Bytes(std::vector<uint8_t>(n, static_cast<uint8_t>(seq)))};
            sealed.push_back(*pool->acquire()->build(1, seq++, ev, 0));
        }
        std::vector<Bytes> wire = sealed;
        for (int i = 0; i < 3; ++i) wire.push_back(Bytes(std::vector<uint8_t>(Transport::kRecvRoom + 100, 0xee)));
        for (int i = 0; i < 2; ++i) {
            std::vector<Bytes> ev{Bytes(std::vector<uint8_t>(kMaxPayload - 4, static_cast<uint8_t>(seq)))};
            sealed.push_back(*pool->acquire()->build(1, seq++, ev, 0));
            wire.push_back(sealed.back());
        }
        auto got = rt::block_on(*r,
                                [](std::shared_ptr<Transport> a, std::shared_ptr<Transport> b, std::vector<Bytes> wire,
                                   size_t want) -> rt::Task<std::vector<Datagram>> {
                                    const SocketAddr to = b->local_addr();
                                    auto sent = co_await a->send_batch(wire, std::span<const SocketAddr>(&to, 1));
                                    EXPECT_EQ(sent.sent, wire.size());
                                    EXPECT_FALSE(sent.error);
                                    co_return co_await take_datagrams(b, want);
                                }(a, b, wire, sealed.size()));
        ASSERT_TRUE(got);
        ASSERT_EQ(got->size(), sealed.size());
        for (size_t i = 0; i < sealed.size(); ++i) {
            Datagram& d = (*got)[i];
            ASSERT_EQ(d.data, sealed[i]) << i;
            EXPECT_EQ(d.source, a->local_addr());
            auto p = QelHeader::parse(d.data, d.source);
            ASSERT_TRUE(p) << i;
            auto opened = session->accept_packet(*p, d.writable + kHeaderLen);
            ASSERT_TRUE(opened) << i;
            EXPECT_EQ(opened->header.sequence(), i);
        }
        EXPECT_EQ(b->oversized_dropped(), 3u);
        if (!c.send_offload) {
            EXPECT_EQ(a->segmented_sends(), 0u);
        }
        if (a->send_offload()) {
            EXPECT_GT(a->segmented_sends(), 0u);
        }
        if (!c.recv_offload) {
            EXPECT_EQ(b->coalesced_receives(), 0u);
        }
        // On loopback a segmented run reaches a receiver that coalesces as one buffer.
        if (a->send_offload() && b->receive_offload()) {
            EXPECT_GT(b->coalesced_receives(), 0u);
        }
    }
}

// A socket that refuses to segment (here: UDP checksums turned off, which segmentation needs) still
// sends every datagram of a batch, one by one, and later batches go that way at once.
TEST(Transport, RefusedSegmentationFallsBackToSingleDatagrams) {
    auto r = make_runtime();
    auto a = bind_loopback(*r);
    auto b = bind_loopback(*r);
    if (!a->send_offload()) GTEST_SKIP() << "no UDP segmentation on this kernel";
    const int off = 1;
    ASSERT_EQ(::setsockopt(a->native_handle(), SOL_SOCKET, SO_NO_CHECK, &off, sizeof(off)), 0);
    for (int round = 0; round < 2; ++round) {
        std::vector<Bytes> wire;
        for (int i = 0; i < 20; ++i) wire.push_back(Bytes(std::vector<uint8_t>(4000, static_cast<uint8_t>(i + round))));
        auto got = rt::block_on(*r,
                                [](std::shared_ptr<Transport> a, std::shared_ptr<Transport> b,
                                   std::vector<Bytes> wire) -> rt::Task<std::vector<Datagram>> {
                                    const SocketAddr to = b->local_addr();
                                    auto sent = co_await a->send_batch(wire, std::span<const SocketAddr>(&to, 1));
                                    EXPECT_EQ(sent.sent, wire.size());
                                    EXPECT_FALSE(sent.error);
                                    co_return co_await take_datagrams(b, wire.size());
                                }(a, b, wire));
        ASSERT_TRUE(got);
        ASSERT_EQ(got->size(), wire.size());
        for (size_t i = 0; i < wire.size(); ++i) EXPECT_EQ((*got)[i].data, wire[i]) << i;
    }
    EXPECT_EQ(a->segmented_sends(), 0u);
    EXPECT_EQ(b->coalesced_receives(), 0u);
}

// A coalesced run larger than the caller's span waits in the transport for the next calls, in order.
TEST(Transport, CoalescedRunLongerThanTheCallersSpan) {
    auto r = make_runtime();
    auto a = bind_loopback(*r);
    auto b = bind_loopback(*r);
    warm_up(*r, a, b);
    if (!a->send_offload() || !b->receive_offload()) GTEST_SKIP() << "no UDP offload on this kernel";
    std::vector<Bytes> wire;
    for (int i = 0; i < 40; ++i) wire.push_back(Bytes(std::vector<uint8_t>(1200, static_cast<uint8_t>(i))));
    auto got = rt::block_on(*r,
                            [](std::shared_ptr<Transport> a, std::shared_ptr<Transport> b,
                               std::vector<Bytes> wire) -> rt::Task<std::vector<Bytes>> {
                                const SocketAddr to = b->local_addr();
                                auto sent = co_await a->send_batch(wire, std::span<const SocketAddr>(&to, 1));
                                EXPECT_EQ(sent.sent, wire.size());
                                std::vector<Bytes> out;
                                std::array<Datagram, 3> small;
                                const auto end = std::chrono::steady_clock::now() + 5s;
                                while (out.size() < wire.size() && std::chrono::steady_clock::now() < end) {
                                    auto n = b->try_recv_batch(small);
                                    if (!n) break;
                                    if (*n == 0) {
                                        (void)co_await rt::timeout(100ms, b->wait_readable());
                                        continue;
                                    }
                                    for (size_t i = 0; i < *n; ++i) out.push_back(small[i].data);
                                }
                                co_return out;
                            }(a, b, wire));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), wire.size());
    for (size_t i = 0; i < wire.size(); ++i) EXPECT_EQ((*got)[i], wire[i]) << i;
    EXPECT_GT(b->coalesced_receives(), 0u);
}

TEST(Transport, AsksForTheLargerReceiveBufferAndReportsWhatTheKernelGave) {
    auto r = make_runtime();
    auto reported = [](const Transport& t) {
        int v = 0;
        socklen_t len = sizeof v;
        EXPECT_EQ(::getsockopt(t.native_handle(), SOL_SOCKET, SO_RCVBUF, &v, &len), 0);
        return v;
    };
    TransportSettings plain{SocketAddr::loopback_v4(0)};
    plain.recv_buffer_raise_bytes = 0;
    auto a = Transport::bind(r->handle(), plain);
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)->recv_buffer_bytes(), reported(**a));
    // The raise never shrinks the buffer; where the system allows more (net.core.rmem_max, or the
    // right to pass it) it is larger, and what the transport reports is what the kernel says.
    auto b = Transport::bind(r->handle(), TransportSettings{SocketAddr::loopback_v4(0)});
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)->recv_buffer_bytes(), reported(**b));
    EXPECT_GE((*b)->recv_buffer_bytes(), (*a)->recv_buffer_bytes());
    int rmem_max = 0;
    if (FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
        if (std::fscanf(f, "%d", &rmem_max) != 1) rmem_max = 0;
        std::fclose(f);
    }
    if (rmem_max > (*a)->recv_buffer_bytes() / 2) {
        EXPECT_GT((*b)->recv_buffer_bytes(), (*a)->recv_buffer_bytes());
    }
}

TEST(Transport, BindsIpv6) {
    auto r = make_runtime();
    auto t = Transport::bind(r->handle(), TransportSettings{SocketAddr::loopback_v6(0)});
    if (!t) GTEST_SKIP() << "no IPv6 loopback: " << t.error().describe();
    EXPECT_TRUE((*t)->local_addr().is_v6());
    EXPECT_NE((*t)->local_addr().port(), 0);
}

namespace {

struct Handshaken {
    crypto::SessionKeys initiator, responder;
};

// Runs the NKpsk0 handshake between the two transports, with the messages in handshake packets.
rt::Task<std::optional<Handshaken>> handshake(std::shared_ptr<Transport> a, std::shared_ptr<Transport> b) {
    std::array<uint8_t, 32> psk;
    random_bytes(psk);
    const auto responder_static = crypto::noise_generate_static_keypair();
    const auto prologue = crypto::mesh_handshake_prologue(1, 2);
    auto init = crypto::build_noise_initiator(psk, responder_static.public_key(), prologue);
    auto resp = crypto::build_noise_responder(psk, responder_static.private_key(), prologue);
    if (!init || !resp) co_return std::nullopt;
    auto framer = PacketBuilder::for_handshake(Key32{});

    auto m1 = init->write_message({});
    if (!m1) co_return std::nullopt;
    co_await a->send_to(framer->build_handshake(*m1), b->local_addr());
    auto d1 = co_await recv_within(b, 5000ms);
    if (!d1) co_return std::nullopt;
    auto p1 = QelHeader::parse(d1->data, d1->source);
    if (!p1 || !p1->header.is_handshake() || !resp->read_message(p1->payload)) co_return std::nullopt;

    auto m2 = resp->write_message({});
    if (!m2) co_return std::nullopt;
    co_await b->send_to(framer->build_handshake(*m2), a->local_addr());
    auto d2 = co_await recv_within(a, 5000ms);
    if (!d2) co_return std::nullopt;
    auto p2 = QelHeader::parse(d2->data, d2->source);
    if (!p2 || !p2->header.is_handshake() || !init->read_message(p2->payload)) co_return std::nullopt;

    auto ki = std::move(*init).into_session_keys();
    auto kr = std::move(*resp).into_session_keys();
    if (!ki || !kr) co_return std::nullopt;
    co_return Handshaken{*ki, *kr};
}

}  // namespace

TEST(WireEndToEnd, SealedPacketsThroughRouters) {
    auto r = make_runtime();
    auto a = bind_loopback(*r);
    auto b = bind_loopback(*r);
    auto keys = rt::block_on(*r, handshake(a, b));
    ASSERT_TRUE(keys && *keys);
    const auto& [ki, kr] = **keys;
    ASSERT_EQ(ki.session_id, kr.session_id);

    auto sa = Session::create(ki);
    auto sb = Session::create(kr);
    Router router_a(a, std::make_shared<FairScheduler>(Router::kQuantum, Router::kQueueCapacity));
    Router router_b(b, std::make_shared<FairScheduler>(Router::kQuantum, Router::kQueueCapacity));
    auto task_a = router_a.start(r->handle());
    ASSERT_TRUE(task_a);
    EXPECT_FALSE(router_a.start(r->handle()));  // one task only
    auto task_b = router_b.start(r->handle());

    // A sends 20 packets over two streams; B answers with one; each side checks what it receives.
    constexpr int kPackets = 20;
    for (int i = 0; i < kPackets; ++i) {
        const std::string text = "event-" + std::to_string(i);
        std::vector<Bytes> evs{Bytes::copy_from(std::string_view(text)), Bytes()};
        auto packet = sa->pool().acquire()->build(100 + i % 2, static_cast<uint64_t>(i), evs, 0);
        ASSERT_TRUE(packet);
        ASSERT_TRUE(router_a.scheduler()->enqueue(QueuedPacket{b->local_addr(), *packet, 100u + i % 2, false}));
    }
    std::vector<Bytes> reply{Bytes::copy_from(std::string_view("pong"))};
    ASSERT_TRUE(router_b.scheduler()->enqueue(
        QueuedPacket{a->local_addr(), *sb->pool().acquire()->build(7, 0, reply, 1), 7, true}));

    auto got =
        rt::block_on(*r,
                     [](std::shared_ptr<Transport> a, std::shared_ptr<Transport> b, std::shared_ptr<Session> sa,
                        std::shared_ptr<Session> sb) -> rt::Task<std::pair<int, std::vector<Bytes>>> {
                         int opened = 0;
                         std::vector<Bytes> raw;
                         while (opened < kPackets) {
                             auto d = co_await recv_within(b, 5000ms);
                             if (!d) break;
                             raw.push_back(d->data);
                             auto p = QelHeader::parse(d->data, d->source);
                             if (!p) continue;
                             auto o = sb->accept_packet(*p);
                             if (!o) continue;
                             EXPECT_EQ(o->events.size(), 2u);
                             EXPECT_EQ(o->events[0].as_string_view(), "event-" + std::to_string(o->header.sequence()));
                             ++opened;
                         }
                         auto d = co_await recv_within(a, 5000ms);
                         EXPECT_TRUE(d);
                         if (d) {
                             auto p = QelHeader::parse(d->data, d->source);
                             auto o = p ? sa->accept_packet(*p) : std::nullopt;
                             EXPECT_TRUE(o);
                             if (o) {
                                 EXPECT_EQ(o->events[0].as_string_view(), "pong");
                                 EXPECT_EQ(o->header.flags(), kFlagReliable);
                             }
                         }
                         co_return std::pair{opened, raw};
                     }(a, b, sa, sb));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->first, kPackets);
    const std::vector<Bytes>& raw = got->second;

    // Replaying a packet that was accepted, or tampering with one, gets nothing through.
    auto check =
        rt::block_on(*r,
                     [](std::shared_ptr<Transport> a, std::shared_ptr<Transport> b, std::shared_ptr<Session> sa,
                        std::shared_ptr<Session> sb, Bytes replayed) -> rt::Task<std::vector<bool>> {
                         std::vector<bool> accepted;
                         auto tampered = replayed.to_vector();
                         tampered[40] ^= 0x01;  // the sequence field
                         // A fresh packet that has been tampered with (its counter is new, so only the tag stops it).
                         std::vector<Bytes> evs{Bytes::copy_from(std::string_view("fresh"))};
                         auto fresh = sa->pool().acquire()->build(100, 999, evs, 0)->to_vector();
                         auto fresh_tampered = fresh;
                         fresh_tampered.back() ^= 0x80;
                         for (const auto& d : {replayed.to_vector(), tampered, fresh_tampered, fresh}) {
                             Bytes datagram = Bytes::copy_from(d);
                             co_await a->send_to(std::move(datagram), b->local_addr());
                             auto in = co_await recv_within(b, 5000ms);
                             auto p = in ? QelHeader::parse(in->data, in->source) : std::nullopt;
                             accepted.push_back(p && sb->accept_packet(*p).has_value());
                         }
                         co_return accepted;
                     }(a, b, sa, sb, raw.front()));
    ASSERT_TRUE(check);
    EXPECT_EQ(*check, (std::vector<bool>{false, false, false, true}));

    router_a.stop();
    router_b.stop();
    EXPECT_TRUE(task_a->join_blocking());
    EXPECT_TRUE(task_b->join_blocking());
}

TEST(Router, LossInjectionDropsEveryThird) {
    auto r = make_runtime();
    auto a = bind_loopback(*r);
    auto b = bind_loopback(*r);
    Router router(a, std::make_shared<FairScheduler>(16, 1024), RouterSettings{3});
    for (int i = 0; i < 9; ++i)
        router.scheduler()->enqueue(
            QueuedPacket{b->local_addr(), Bytes::copy_from(std::vector<uint8_t>{uint8_t(i)}), 1, false});
    auto task = router.start(r->handle());
    auto got = rt::block_on(*r, [](std::shared_ptr<Transport> b) -> rt::Task<std::vector<int>> {
        std::vector<int> seen;
        while (auto d = co_await recv_within(b, seen.size() < 6 ? 5000ms : 200ms)) seen.push_back(d->data[0]);
        co_return seen;
    }(b));
    router.stop();
    task->join_blocking();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::vector<int>{0, 1, 3, 4, 6, 7}));
    EXPECT_EQ(router.loss_counter(), 9u);
}

// An idle router sleeps until an enqueue wakes it (it does not poll): every packet enqueued on an idle
// router must still leave, including one enqueued while the router is just going to sleep, and stop
// must end an idle router's task. Without the wake-ups this waits out the deadlines and fails.
TEST(Router, IdleRouterWakesForEachPacketAndForStop) {
    auto r = make_runtime();
    auto a = bind_loopback(*r);
    auto b = bind_loopback(*r);
    Router router(a, std::make_shared<FairScheduler>(16, 1024));
    auto task = router.start(r->handle());
    ASSERT_TRUE(task);

    // One packet at a time, each enqueued from this thread (outside the runtime) right after the
    // previous one arrived, so the router has just emptied its queues: the wake-up meets the router
    // before, during or after its way into the wait.
    constexpr int kRounds = 200;
    int arrived = 0;
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_TRUE(router.scheduler()->enqueue(QueuedPacket{
            b->local_addr(), Bytes::copy_from(std::vector<uint8_t>{uint8_t(i)}), uint64_t(1 + i % 3), i % 5 == 0}));
        auto got = rt::block_on(*r, recv_within(b, 10000ms));
        ASSERT_TRUE(got);
        ASSERT_TRUE(*got) << "packet " << i << " did not leave the idle router";
        EXPECT_EQ((**got).data[0], uint8_t(i));
        ++arrived;
    }
    EXPECT_EQ(arrived, kRounds);

    // Idle again: stop must wake the task, which then ends.
    router.stop();
    auto joined = rt::block_on(*r, rt::timeout(10000ms, task->join()));
    ASSERT_TRUE(joined);
    ASSERT_TRUE(*joined) << "the idle router did not end after stop";
    EXPECT_TRUE(**joined);
}

TEST(Subprotocol, SendsAndRefuses) {
    auto r = make_runtime();
    auto a = bind_loopback(*r);
    auto b = bind_loopback(*r);
    std::array<uint8_t, 32> h, k1, k2, rs{};
    random_bytes(h);
    random_bytes(k1);
    random_bytes(k2);
    auto ka = crypto::derive_session_keys(true, h, k1, k2, rs);
    auto kb = crypto::derive_session_keys(false, h, k1, k2, rs);
    auto sa = Session::create(ka);
    auto sb = Session::create(kb);
    PeerTable peers;
    PartitionSet partitioned;
    peers.insert_or_assign(42, PeerRecord{b->local_addr(), sa});

    auto res = rt::block_on(
        *r,
        [](std::shared_ptr<Transport> a, std::shared_ptr<Transport> b, std::shared_ptr<Session> sb, PeerTable& peers,
           PartitionSet& partitioned) -> rt::Task<void> {
            Bytes x = Bytes::copy_from(std::string_view("x"));
            auto unknown = co_await send_subprotocol(peers, partitioned, a, 41, 0x0500, std::move(x));
            EXPECT_FALSE(unknown);
            if (!unknown) {
                EXPECT_EQ(unknown.error().to_string(), "unknown peer");
            }

            Bytes oversized(std::vector<uint8_t>(kMaxSubprotocolMessage + 1));
            auto too_big = co_await send_subprotocol(peers, partitioned, a, 42, 0x0500, std::move(oversized));
            EXPECT_FALSE(too_big);

            for (int i = 0; i < 2; ++i) {
                Bytes message(std::vector<uint8_t>(i == 0 ? kMaxSubprotocolMessage : 3, 9));
                auto ok = co_await send_subprotocol(peers, partitioned, a, 42, 0x0500, std::move(message));
                EXPECT_TRUE(ok);
            }
            std::vector<uint64_t> seqs;
            for (int i = 0; i < 2; ++i) {
                auto d = co_await recv_within(b, 5000ms);
                if (!d) break;
                auto p = QelHeader::parse(d->data, d->source);
                auto o = p ? sb->accept_packet(*p) : std::nullopt;
                EXPECT_TRUE(o);
                if (!o) continue;
                EXPECT_EQ(o->header.subprotocol_id(), 0x0500);
                EXPECT_EQ(o->header.stream_id(), 0x0500u);
                EXPECT_EQ(o->header.flags(), 0);
                EXPECT_EQ(o->events.size(), 1u);
                seqs.push_back(o->header.sequence());
            }
            EXPECT_EQ(seqs, (std::vector<uint64_t>{0, 1}));

            // A partitioned peer: success, nothing on the wire.
            partitioned.insert(b->local_addr());
            Bytes y = Bytes::copy_from(std::string_view("y"));
            auto quiet = co_await send_subprotocol(peers, partitioned, a, 42, 0x0500, std::move(y));
            EXPECT_TRUE(quiet);
            EXPECT_FALSE(co_await recv_within(b, 100ms));
        }(a, b, sb, peers, partitioned));
    EXPECT_TRUE(res);
    EXPECT_EQ(sa->streams().get(0x0500)->ordinal, 0u);
    EXPECT_NE(sa->last_send_ns(), 0u);

    // Membership follows every insert and erase, down to the empty set (which answers without its lock).
    const SocketAddr other = a->local_addr();
    EXPECT_FALSE(partitioned.contains(other));
    partitioned.insert(other);
    partitioned.erase(b->local_addr());
    EXPECT_TRUE(partitioned.contains(other));
    EXPECT_FALSE(partitioned.contains(b->local_addr()));
    partitioned.erase(other);
    EXPECT_FALSE(partitioned.contains(other));
    partitioned.insert(other);
    EXPECT_TRUE(partitioned.contains(other));
}

TEST(StreamCreditGuard, ReturnsCreditOnlyToItsStream) {
    crypto::SessionKeys keys;
    keys.session_id = 5;
    auto s = Session::create(keys, 1);
    const uint64_t ord = s->open_stream(1, false, 1, 1000);
    auto st = s->streams().get(1);
    st->tx_credit_remaining = 400;
    st->tx_bytes_sent = 600;
    { StreamCreditGuard g(s, 1, ord, 100); }
    EXPECT_EQ(st->tx_credit_remaining.load(), 500u);
    EXPECT_EQ(st->tx_bytes_sent.load(), 500u);
    {
        StreamCreditGuard g(s, 1, ord, 100);
        g.disarm();
    }
    EXPECT_EQ(st->tx_credit_remaining.load(), 500u);

    // Saturation at both ends.
    st->tx_credit_remaining = UINT32_MAX - 50;
    st->tx_bytes_sent = 40;
    { StreamCreditGuard g(s, 1, ord, 100); }
    EXPECT_EQ(st->tx_credit_remaining.load(), UINT32_MAX);
    EXPECT_EQ(st->tx_bytes_sent.load(), 0u);

    // Closed and reopened under the same id: another ordinal, untouched.
    s->streams().close(1);
    s->open_stream(1, false, 1, 1000);
    auto reopened = s->streams().get(1);
    ASSERT_NE(reopened->ordinal, ord);
    { StreamCreditGuard g(s, 1, ord, 100); }
    EXPECT_EQ(reopened->tx_credit_remaining.load(), 1000u);

    // No credit window: untouched.
    const uint64_t o2 = s->open_stream(2, false, 1, 0);
    { StreamCreditGuard g(s, 2, o2, 100); }
    EXPECT_EQ(s->streams().get(2)->tx_credit_remaining.load(), 0u);
}
