// Packet header, framing, sealing, heartbeats and the builder pool.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sodium.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "base/random.hpp"
#include "crypto/session.hpp"
#include "support/wait.hpp"
#include "zere/wire/crypto_workers.hpp"
#include "zere/wire/heartbeat.hpp"
#include "zere/wire/packet_pool.hpp"
#include "zere/wire/protocol.hpp"
#include "zere/wire/session.hpp"

using namespace qel;
using namespace qel::zere;

namespace {

const SocketAddr kSrc = SocketAddr::loopback_v4(4000);

// Matching keys of both ends of one session, as a finished handshake would give them.
std::pair<crypto::SessionKeys, crypto::SessionKeys> session_pair() {
    std::array<uint8_t, 32> h, k1, k2, rs{};
    random_bytes(h);
    random_bytes(k1);
    random_bytes(k2);
    return {crypto::derive_session_keys(true, h, k1, k2, rs), crypto::derive_session_keys(false, h, k1, k2, rs)};
}

std::vector<uint8_t> header_bytes(uint16_t payload_len, uint16_t event_count) {
    std::vector<uint8_t> d(kHeaderLen, 0);
    d[0] = 0x45;
    d[1] = 0x51;
    d[2] = 1;
    std::memcpy(&d[64], &payload_len, 2);
    std::memcpy(&d[66], &event_count, 2);
    return d;
}

std::vector<Bytes> events_of(std::initializer_list<std::string_view> evs) {
    std::vector<Bytes> out;
    for (auto e : evs) out.push_back(Bytes::copy_from(e));
    return out;
}

}  // namespace

TEST(HeaderParse, Limits) {
    struct Case {
        const char* name;
        std::vector<uint8_t> datagram;
        bool packet;
    };
    auto with = [](std::vector<uint8_t> d, size_t i, uint8_t v) {
        d[i] = v;
        return d;
    };
    auto short67 = header_bytes(0, 0);
    short67.pop_back();
    const std::vector<Case> cases = {
        {"67 bytes", short67, false},
        {"68 bytes", header_bytes(0, 0), true},
        {"payload_len 8108", header_bytes(8108, 0), true},
        {"payload_len 8109", header_bytes(8109, 0), false},
        {"event_count 2027", header_bytes(0, 2027), true},
        {"event_count 2028", header_bytes(0, 2028), false},
        {"version 0", with(header_bytes(0, 0), 2, 0), false},
        {"version 2", with(header_bytes(0, 0), 2, 2), false},
        {"magic big-endian", with(with(header_bytes(0, 0), 0, 0x51), 1, 0x45), false},
        {"reserved byte set", with(header_bytes(0, 0), 57, 0xff), true},
        {"unknown flags", with(header_bytes(0, 0), 3, 0xc4), true},
    };
    for (const auto& c : cases) {
        auto p = QelHeader::parse(Bytes::copy_from(c.datagram), kSrc);
        EXPECT_EQ(p.has_value(), c.packet) << c.name;
    }
    auto p = QelHeader::parse(Bytes::copy_from(header_bytes(0, 0)), kSrc);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->payload.empty());
    EXPECT_EQ(p->source, kSrc);
}

TEST(HeaderParse, PayloadSharesDatagramStorage) {
    auto d = header_bytes(3, 0);
    d.insert(d.end(), {1, 2, 3});
    Bytes datagram = Bytes::copy_from(d);
    auto p = QelHeader::parse(datagram, kSrc);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->payload.shares_storage_with(datagram));
    EXPECT_EQ(p->payload, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(EventFrames, SplitsAndStops) {
    auto frame = [](std::vector<uint8_t>& out, uint32_t len, uint8_t fill) {
        out.insert(out.end(), reinterpret_cast<uint8_t*>(&len), reinterpret_cast<uint8_t*>(&len) + 4);
        out.insert(out.end(), len, fill);
    };
    std::vector<uint8_t> p;
    frame(p, 3, 'a');
    frame(p, 0, 0);
    frame(p, 5, 'c');
    Bytes payload = Bytes::copy_from(p);
    auto three = parse_event_frames(payload, 3);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0].as_string_view(), "aaa");
    EXPECT_TRUE(three[1].empty());
    EXPECT_EQ(three[2].as_string_view(), "ccccc");
    EXPECT_TRUE(three[2].shares_storage_with(payload));
    EXPECT_EQ(parse_event_frames(payload, 2).size(), 2u);

    // A prefix claiming more than remains ends the list.
    std::vector<uint8_t> t;
    frame(t, 2, 'x');
    uint32_t big = 100;
    t.insert(t.end(), reinterpret_cast<uint8_t*>(&big), reinterpret_cast<uint8_t*>(&big) + 4);
    t.insert(t.end(), 10, 'y');
    EXPECT_EQ(parse_event_frames(Bytes::copy_from(t), 2).size(), 1u);

    // Count 5 over 7 bytes: at most one event.
    std::vector<uint8_t> s;
    frame(s, 3, 'z');
    EXPECT_EQ(parse_event_frames(Bytes::copy_from(s), 5).size(), 1u);
}

TEST(PacketBuilder, SizesAndLimits) {
    auto [tx, rx] = session_pair();
    auto pool = PacketPool::create(tx, 4);
    auto b = pool->acquire();

    auto empty = b->build(7, 0, {}, 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 84u);

    std::vector<Bytes> many(MAX_EVENTS_PER_PACKET);
    auto full = b->build(7, 1, many, 0);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->size(), 8192u);
    auto parsed = QelHeader::parse(*full, kSrc);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->header.payload_len(), 8108);
    EXPECT_EQ(parsed->header.event_count(), 2027);

    // One event of 8104 bytes fills the payload exactly; one byte more is refused without drawing a
    // counter (a receiver would refuse the packet).
    const uint64_t before = pool->send_counter()->load();
    std::vector<Bytes> fits{Bytes(std::vector<uint8_t>(8104, 1))};
    EXPECT_TRUE(b->build(7, 2, fits, 0));
    std::vector<Bytes> too_big{Bytes(std::vector<uint8_t>(8105, 1))};
    auto refused = b->build(7, 3, too_big, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().payload_len, 8109u);
    std::vector<Bytes> huge{Bytes(std::vector<uint8_t>(70000, 1))};
    EXPECT_FALSE(b->build_subprotocol(7, 3, huge, 0, 9));
    EXPECT_EQ(pool->send_counter()->load(), before + 1);
}

TEST(PacketBuilderDeathTest, TooManyEvents) {
    auto [tx, rx] = session_pair();
    auto pool = PacketPool::create(tx, 1);
    std::vector<Bytes> many(MAX_EVENTS_PER_PACKET + 1);
    EXPECT_DEATH((void)pool->acquire()->build(1, 0, many, 0),
                 "PacketBuilder::build called with 2028 events; MAX_EVENTS_PER_PACKET is 2027");
    EXPECT_DEATH((void)pool->acquire()->build_subprotocol(1, 0, many, 0, 3),
                 "PacketBuilder::build_subprotocol called with 2028 events");
}

TEST(PacketBuilder, HeaderFieldsAndCounters) {
    auto [tx, rx] = session_pair();
    auto pool = PacketPool::create(tx, 4);
    auto evs = events_of({"hello", "", "world"});
    Bytes p0, p1;
    {
        auto a = pool->acquire();
        p0 = *a->build_subprotocol(0x42, 9, evs, 1, 0x0901);
    }
    {
        auto a = pool->acquire();
        auto b = pool->acquire();  // a second builder of the same session
        p1 = *b->build(0x42, 10, evs, 0);
    }
    auto h0 = QelHeader::parse(p0, kSrc)->header;
    auto h1 = QelHeader::parse(p1, kSrc)->header;
    EXPECT_EQ(h0.counter(), 0u);  // a fresh session starts at 0
    EXPECT_EQ(h1.counter(), 1u);
    EXPECT_EQ(h0.flags(), 1);
    EXPECT_EQ(h0.subprotocol_id(), 0x0901);
    EXPECT_EQ(h1.subprotocol_id(), 0);
    EXPECT_EQ(h0.stream_id(), 0x42u);
    EXPECT_EQ(h0.sequence(), 9u);
    EXPECT_EQ(h0.session_id(), tx.session_id);
    EXPECT_EQ(h0.nonce_prefix(), crypto::SessionKeys::nonce_prefix_of(tx.session_id));
    EXPECT_EQ(h0.payload_len(), 4 * 3 + 10);
    EXPECT_EQ(h0.event_count(), 3);
    EXPECT_EQ(h0.channel_hint(), 0);
    EXPECT_EQ(h0.origin_hash(), 0u);
    EXPECT_EQ(p0.size(), 68u + 22 + 16);
}

TEST(SessionCipher, OpensAndRejectsTampering) {
    auto [tx, rx] = session_pair();
    auto pool = PacketPool::create(tx, 2);
    SessionCipher cipher(rx.rx_key, rx.session_id);
    auto evs = events_of({"alpha", "beta"});
    const Bytes packet = *pool->acquire()->build(3, 4, evs, 0);

    auto open = [&](const std::vector<uint8_t>& d) -> Result<Bytes, OpenError> {
        auto p = QelHeader::parse(Bytes::copy_from(d), kSrc);
        if (!p) return std::unexpected(OpenError{OpenError::Kind::DecryptionFailed});
        return cipher.open_packet(p->header.counter(), p->header.aad(), p->payload);
    };
    const std::vector<uint8_t> good = packet.to_vector();
    auto plain = open(good);
    ASSERT_TRUE(plain);
    auto events = parse_event_frames(*plain, 2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].as_string_view(), "beta");

    for (size_t i = 0; i < good.size(); ++i) {
        auto d = good;
        d[i] ^= 0x01;
        auto r = open(d);
        const bool unauthenticated = i == 6 || (i >= 12 && i < 16);
        if (unauthenticated) {
            EXPECT_TRUE(r) << "byte " << i;
        } else if (i == 2 || i >= 64) {
            // version or lengths: may already fail to parse; never opens
            EXPECT_FALSE(r) << "byte " << i;
        } else {
            ASSERT_FALSE(r) << "byte " << i;
            EXPECT_EQ(r.error().to_string(), "decryption failed");
        }
    }
    // The wrong direction's key does not open it.
    SessionCipher wrong(tx.rx_key, tx.session_id);
    auto p = QelHeader::parse(packet, kSrc);
    EXPECT_FALSE(wrong.open_packet(p->header.counter(), p->header.aad(), p->payload));
}

// Opening where the datagram lies: the events are slices of the received storage; a tampered or a
// replayed packet is refused, and a refusal before the window leaves it unchanged.
TEST(SessionCipher, OpensInPlaceWithoutCopy) {
    auto [tx, rx] = session_pair();
    auto pool = PacketPool::create(tx, 2);
    auto session = Session::create(rx, 1);
    auto evs = events_of({"alpha", "", "gamma-gamma"});
    const Bytes packet = *pool->acquire()->build(3, 4, evs, 0);

    auto own = [](const Bytes& p) {
        auto block = std::make_shared<std::vector<uint8_t>>(p.to_vector());
        return std::pair{block, Bytes::share(block, block->data(), block->size())};
    };
    auto [block, datagram] = own(packet);
    auto parsed = QelHeader::parse(datagram, kSrc);
    ASSERT_TRUE(parsed);
    auto opened = session->accept_packet(*parsed, block->data() + kHeaderLen);
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->events.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(opened->events[i], evs[i]) << i;
    EXPECT_TRUE(opened->events[0].shares_storage_with(datagram));
    EXPECT_TRUE(opened->events[2].shares_storage_with(datagram));

    // A second copy of the same packet: authentic, but the replay window refuses it.
    auto [block2, again] = own(packet);
    EXPECT_FALSE(session->accept_packet(*QelHeader::parse(again, kSrc), block2->data() + kHeaderLen));

    // Tampered: refused.
    const Bytes next = *pool->acquire()->build(3, 5, evs, 0);
    auto [block3, bad] = own(next);
    (*block3)[kHeaderLen + 2] ^= 0x40;
    EXPECT_FALSE(session->accept_packet(*QelHeader::parse(bad, kSrc), block3->data() + kHeaderLen));
    // The same packet unharmed still opens (the failure left the window alone).
    auto [block4, good] = own(next);
    EXPECT_TRUE(session->accept_packet(*QelHeader::parse(good, kSrc), block4->data() + kHeaderLen));
}

// A frame framed once and sealed per session reads exactly as the same events built directly: same
// header fields, same events, and each session's copy opens only under its own keys.
TEST(PacketBuilder, SealFramedMatchesBuild) {
    auto [tx1, rx1] = session_pair();
    auto [tx2, rx2] = session_pair();
    auto evs = events_of({"one", "", std::string(3000, 'x')});
    const Bytes framed = frame_events(evs);
    EXPECT_EQ(framed.size(), 3 * 4 + 3 + 3000u);
    for (auto [tx, rx] : {std::pair{tx1, rx1}, std::pair{tx2, rx2}}) {
        auto pool = PacketPool::create(tx, 1);
        auto b = pool->acquire();
        b->set_channel_hint(0x1234);
        b->set_origin_hash(99);
        const Bytes sealed = *b->seal_framed(7, 8, framed.span(), 3, kFlagReliable, 0);
        const Bytes built = *b->build_subprotocol(7, 9, evs, kFlagReliable, 0);
        ASSERT_EQ(sealed.size(), built.size());
        auto ps = QelHeader::parse(sealed, kSrc);
        auto pb = QelHeader::parse(built, kSrc);
        ASSERT_TRUE(ps && pb);
        // Everything but the counter (nonce) and the sequence is the same.
        for (size_t off : {0u, 8u, 10u, 24u, 32u, 48u, 64u, 66u})
            EXPECT_EQ(ps->header.bytes()[off], pb->header.bytes()[off]) << off;
        EXPECT_EQ(ps->header.sequence(), 8u);
        EXPECT_EQ(ps->header.channel_hint(), 0x1234);
        EXPECT_EQ(ps->header.origin_hash(), 99u);
        auto session = Session::create(rx, 1);
        auto opened = session->accept_packet(*ps);
        ASSERT_TRUE(opened);
        ASSERT_EQ(opened->events.size(), 3u);
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(opened->events[i], evs[i]);
        b->set_channel_hint(0);
    }
    // The frame of another session's keys does not open here.
    auto pool1 = PacketPool::create(tx1, 1);
    const Bytes for1 = *pool1->acquire()->seal_framed(7, 1, framed.span(), 3, 0, 0);
    EXPECT_FALSE(Session::create(rx2, 1)->accept_packet(*QelHeader::parse(for1, kSrc)));
    // Too large a frame is refused like a too large batch.
    std::vector<uint8_t> big(kMaxPayload + 1);
    auto refused = pool1->acquire()->seal_framed(7, 2, big, 1, 0, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().payload_len, kMaxPayload + 1);
}

// A batch seals as seal_framed seals each packet, on the workers when it is worth it: consecutive
// counters in the order given (none for a payload too large, which gets its error in place), every
// packet opening alone; a packet sealed after the batch takes the next counter. The same holds for a
// batch handed to the workers while the caller goes on (start_seal_framed_batch).
TEST(PacketBuilder, SealFramedBatchKeepsCounterOrder) {
    auto [tx, rx] = session_pair();
    auto pool = PacketPool::create(tx, 1);
    auto b = pool->acquire();
    std::vector<Bytes> frames;
    for (size_t i = 0; i < 24; ++i)
        frames.push_back(frame_events(events_of({std::string(kMaxPayload - 4, static_cast<char>('a' + i % 26))})));
    const std::vector<uint8_t> too_big(kMaxPayload + 1);
    for (const bool started : {false, true})
        for (const size_t n : {size_t{1}, size_t{3}, size_t{24}}) {
            SCOPED_TRACE(::testing::Message() << n << (started ? " started" : ""));
            std::vector<PacketBuilder::FramedPacket> jobs;
            for (size_t i = 0; i < n; ++i) jobs.push_back({5, 100 + i, frames[i].span(), 1, kFlagReliable, 0});
            if (n > 1) jobs.insert(jobs.begin() + 1, {5, 999, std::span<const uint8_t>(too_big), 1, 0, 0});
            const uint64_t first = b->counter()->load();
            std::vector<Result<Bytes, PacketError>> out(jobs.size(), std::unexpected(PacketError{}));
            if (started) {
                CryptoWorkers::Started sealing = b->start_seal_framed_batch(jobs, out);
                sealing.finish();
            } else {
                b->seal_framed_batch(jobs, out);
            }
            auto session = Session::create(rx, 1);
            uint64_t expect_counter = first;
            for (size_t i = 0; i < jobs.size(); ++i) {
                if (jobs[i].framed.size() > kMaxPayload) {
                    ASSERT_FALSE(out[i]);
                    EXPECT_EQ(out[i].error().payload_len, kMaxPayload + 1);
                    continue;
                }
                ASSERT_TRUE(out[i]) << i;
                auto p = QelHeader::parse(*out[i], kSrc);
                ASSERT_TRUE(p);
                EXPECT_EQ(p->header.counter(), expect_counter++) << i;
                EXPECT_EQ(p->header.sequence(), jobs[i].sequence);
                auto opened = session->accept_packet(*p);
                ASSERT_TRUE(opened) << i;
                ASSERT_EQ(opened->events.size(), 1u);
                EXPECT_EQ(frame_events(opened->events), Bytes::copy_from(jobs[i].framed));
            }
            EXPECT_EQ(b->counter()->load(), expect_counter);
        }
}

// A packet of one event sealed from the event's own bytes is, byte for byte, the packet sealed from
// the event's frame under the same counter, whatever the event's length against the cipher's 64-byte
// blocks (the length prefix shifts the event by 4); one too large is refused without a counter.
TEST(PacketBuilder, OneEventSealedFromItsBytesIsThePacketOfItsFrame) {
    auto [tx, rx] = session_pair();
    auto from_event = PacketPool::create(tx, 1);
    auto from_frame = PacketPool::create(tx, 1);
    auto a = from_event->acquire();
    auto b = from_frame->acquire();
    auto session = Session::create(rx, 1);
    for (const size_t len : {size_t{0}, size_t{1}, size_t{59}, size_t{60}, size_t{61}, size_t{64}, size_t{124},
                             size_t{125}, size_t{4000}, size_t{8000}, kMaxPayload - 4}) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> bytes(len);
        random_bytes(bytes);
        // A slice at an odd offset of a larger buffer, as a chunk's frames are.
        std::vector<uint8_t> wide(len + 3);
        if (len > 0) std::memcpy(wide.data() + 3, bytes.data(), len);
        const Bytes ev = Bytes::copy_from(wide).slice(3, len);
        ASSERT_EQ(a->counter()->load(), b->counter()->load());
        std::vector<PacketBuilder::FramedPacket> job{{9, 40 + len, {}, 1, kFlagReliable, 0, &ev}};
        std::vector<Result<Bytes, PacketError>> out(1, std::unexpected(PacketError{}));
        a->seal_framed_batch(job, out);
        const Bytes framed = frame_events(std::span<const Bytes>(&ev, 1));
        auto expected = b->seal_framed(9, 40 + len, framed.span(), 1, kFlagReliable, 0);
        ASSERT_TRUE(out[0] && expected);
        EXPECT_EQ(*out[0], *expected);
        auto opened = session->accept_packet(*QelHeader::parse(*out[0], kSrc));
        ASSERT_TRUE(opened);
        ASSERT_EQ(opened->events.size(), 1u);
        EXPECT_EQ(opened->events[0], Bytes::copy_from(bytes));
        // libsodium, which sealed the packets before libcrypto did, opens them as they are.
        const auto packet = out[0]->span();
        const auto aad = crypto::packet_aad(packet);
        const size_t clen = packet.size() - kHeaderLen - kTagLen;
        std::vector<uint8_t> plain(clen + 1);
        ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt_detached(
                      plain.data(), nullptr, packet.data() + kHeaderLen, clen, packet.data() + kHeaderLen + clen,
                      aad.data(), aad.size(), packet.data() + 12, rx.rx_key.data()),
                  0);
        EXPECT_TRUE(len == 0 || std::memcmp(plain.data() + 4, bytes.data(), len) == 0);
    }
    const Bytes too_big = Bytes::copy_from(std::vector<uint8_t>(kMaxPayload - 3));
    const uint64_t before = a->counter()->load();
    std::vector<PacketBuilder::FramedPacket> job{{9, 1, {}, 1, 0, 0, &too_big}};
    std::vector<Result<Bytes, PacketError>> out(1, std::unexpected(PacketError{}));
    a->seal_framed_batch(job, out);
    ASSERT_FALSE(out[0]);
    EXPECT_EQ(out[0].error().payload_len, kMaxPayload + 1);
    EXPECT_EQ(a->counter()->load(), before);
}

// Batches of one session started on the workers before the ones before them finished (a sender
// sealing its next packets while the kernel takes the last ones) still take counters that no other
// packet has, consecutive within each batch in the batches' order, whatever order they finish in, and
// every packet opens alone.
TEST(PacketBuilder, StartedBatchesOfOneSessionNeverShareACounter) {
    auto [tx, rx] = session_pair();
    auto pool = PacketPool::create(tx, 4);
    std::vector<Bytes> frames;
    for (size_t i = 0; i < 16; ++i)
        frames.push_back(frame_events(events_of({std::string(kMaxPayload - 4, static_cast<char>('A' + i))})));
    constexpr size_t kBatches = 3;
    std::vector<std::vector<PacketBuilder::FramedPacket>> jobs(kBatches);
    std::vector<std::vector<Result<Bytes, PacketError>>> out(kBatches);
    std::vector<PooledBuilder> builders;
    std::vector<CryptoWorkers::Started> sealing;
    for (size_t k = 0; k < kBatches; ++k) {
        for (size_t i = 0; i < frames.size(); ++i)
            jobs[k].push_back({9, k * 100 + i, frames[i].span(), 1, kFlagReliable, 0});
        out[k].assign(jobs[k].size(), std::unexpected(PacketError{}));
        builders.push_back(pool->acquire());
        sealing.push_back(builders.back()->start_seal_framed_batch(jobs[k], out[k]));
    }
    for (size_t k = kBatches; k-- > 0;) sealing[k].finish();
    auto session = Session::create(rx, 1);
    std::set<uint64_t> counters;
    for (size_t k = 0; k < kBatches; ++k) {
        uint64_t prev = 0;
        for (size_t i = 0; i < jobs[k].size(); ++i) {
            ASSERT_TRUE(out[k][i]) << k << "/" << i;
            auto p = QelHeader::parse(*out[k][i], kSrc);
            ASSERT_TRUE(p);
            const uint64_t c = p->header.counter();
            EXPECT_TRUE(counters.insert(c).second) << "counter " << c << " used twice";
            if (i > 0) {
                EXPECT_EQ(c, prev + 1);
            }
            prev = c;
            EXPECT_EQ(p->header.sequence(), k * 100 + i);
            auto opened = session->accept_packet(*p);
            ASSERT_TRUE(opened) << k << "/" << i;
            EXPECT_EQ(frame_events(opened->events), frames[i]);
        }
    }
}

// Every item runs exactly once, whatever number of callers share the workers; long items are taken
// by the workers too, and a set without workers runs everything on the caller.
TEST(CryptoWorkers, EveryItemOnceAcrossConcurrentCallers) {
    for (const size_t helpers : {size_t{0}, size_t{3}}) {
        SCOPED_TRACE(helpers);
        CryptoWorkers workers(helpers);
        std::vector<std::thread> callers;
        std::vector<std::vector<std::atomic<int>>> runs(4);
        for (auto& r : runs) r = std::vector<std::atomic<int>>(300);
        for (size_t c = 0; c < runs.size(); ++c) {
            callers.emplace_back([&, c] {
                for (int round = 0; round < 20; ++round) {
                    const size_t count = 1 + (static_cast<size_t>(round) * 37 + c * 11) % 15;
                    workers.run(count, [&](size_t i) {
                        // A little work, so that the workers have time to join.
                        volatile uint64_t x = 0;
                        for (int k = 0; k < 20000; ++k) x = x + k;
                        runs[c][static_cast<size_t>(round) * 15 + i].fetch_add(1);
                    });
                }
            });
        }
        for (auto& t : callers) t.join();
        for (size_t c = 0; c < runs.size(); ++c)
            for (int round = 0; round < 20; ++round) {
                const size_t count = 1 + (static_cast<size_t>(round) * 37 + c * 11) % 15;
                for (size_t i = 0; i < 15; ++i)
                    ASSERT_EQ(runs[c][static_cast<size_t>(round) * 15 + i].load(), i < count ? 1 : 0);
            }
        if (helpers == 0) {
            EXPECT_EQ(workers.items_on_workers(), 0u);
        } else {
            // Workers join a call once they wake, which on a loaded machine can take longer than the
            // calls above: give them longer calls until one has taken an item (workers that never take
            // any still fail here).
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (workers.items_on_workers() == 0 && std::chrono::steady_clock::now() < end)
                workers.run(15, [](size_t) {
                    volatile uint64_t x = 0;
                    for (int k = 0; k < 200000; ++k) x = x + k;
                });
            EXPECT_GT(workers.items_on_workers(), 0u);
        }
    }
    EXPECT_FALSE(CryptoWorkers::shared().worth_sharing(8, 64));
    EXPECT_FALSE(CryptoWorkers::shared().worth_sharing(1, 8192));
}

// Idle workers sleep after a short look, and a short batch is not handed to a sleeping worker (the
// caller would wait for its wake-up): it runs on the caller alone. A long batch wakes them, and they
// sleep again once the work is done.
TEST(CryptoWorkers, SleepingWorkersAreWokenOnlyForLongBatches) {
    CryptoWorkers workers(2, std::chrono::microseconds(20));
    auto all_asleep = [&] {
        (void)qel::test::eventually([&] { return workers.sleeping() >= workers.helpers(); }, std::chrono::seconds(10));
        return workers.sleeping() == workers.helpers();
    };
    ASSERT_TRUE(all_asleep());
    const auto busy = [](size_t) {
        volatile uint64_t x = 0;
        for (int k = 0; k < 200000; ++k) x = x + k;
    };
    std::vector<std::atomic<int>> ran(CryptoWorkers::kWakeBatch - 1);
    for (int round = 0; round < 5; ++round)
        workers.run(ran.size(), [&](size_t i) {
            busy(i);
            ran[i].fetch_add(1);
        });
    for (auto& r : ran) EXPECT_EQ(r.load(), 5);
    EXPECT_EQ(workers.items_on_workers(), 0u);
    EXPECT_EQ(workers.sleeping(), workers.helpers());

    const uint64_t sleeps_before = workers.sleeps();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (workers.items_on_workers() == 0 && std::chrono::steady_clock::now() < end)
        workers.run(4 * CryptoWorkers::kWakeBatch, busy);
    EXPECT_GT(workers.items_on_workers(), 0u);
    ASSERT_TRUE(all_asleep());
    EXPECT_GT(workers.sleeps(), sleeps_before);
}

// A started batch: the workers take its items while the caller is away (the caller never joins a
// batch the workers emptied), finish waits for them and runs what none took, and a handle that is
// dropped unfinished, moved or finished twice runs every item exactly once. Without workers nothing runs
// before finish.
TEST(CryptoWorkers, StartedBatchRunsEveryItemOnceWhileTheCallerIsAway) {
    const auto busy = [] {
        volatile uint64_t x = 0;
        for (int k = 0; k < 50000; ++k) x = x + k;
    };
    for (const size_t helpers : {size_t{0}, size_t{2}}) {
        SCOPED_TRACE(helpers);
        CryptoWorkers workers(helpers, std::chrono::microseconds(20));
        std::vector<std::atomic<int>> ran(12);
        auto item = [&](size_t i) {
            busy();
            ran[i].fetch_add(1);
        };
        auto all_once = [&](int times) {
            for (auto& r : ran) EXPECT_EQ(r.load(), times);
        };
        {
            CryptoWorkers::Started s = workers.start(ran.size(), item);
            EXPECT_TRUE(s.pending());
            if (helpers > 0) {
                // The caller does not take part: every item is run by the workers.
                (void)qel::test::eventually([&] { return workers.items_on_workers() >= ran.size(); },
                                            std::chrono::seconds(30));
                EXPECT_EQ(workers.items_on_workers(), ran.size());
            } else {
                EXPECT_TRUE(qel::test::nothing_within(std::chrono::milliseconds(5), [&] {
                    return std::any_of(ran.begin(), ran.end(), [](const auto& r) { return r.load() != 0; });
                }));
                for (auto& r : ran) EXPECT_EQ(r.load(), 0);
            }
            s.finish();
            EXPECT_FALSE(s.pending());
            all_once(1);
            s.finish();
            all_once(1);
        }
        {
            // Moved, then dropped unfinished: the destructor finishes once.
            CryptoWorkers::Started a = workers.start(ran.size(), item);
            CryptoWorkers::Started b = std::move(a);
            EXPECT_FALSE(a.pending());
        }
        all_once(2);
        {
            // A handle given another batch finishes the one it held first.
            CryptoWorkers::Started s = workers.start(ran.size(), item);
            s = workers.start(ran.size(), item);
            s.finish();
        }
        all_once(4);
        EXPECT_FALSE(workers.start(0, item).pending());
    }
}

namespace {

// The involuntary context switches of the calling thread so far.
long own_involuntary_switches() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nivcsw;
}

bool pin_this_thread(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

}  // namespace

// A caller waiting for the items its workers are running keeps its processor: a thread beside it on
// the same core, runnable all along (another process's, on a loaded machine), does not get it in the
// middle of the wait. Each give-away cost the caller up to a scheduler tick before it ran again.
TEST(CryptoWorkers, ACallerWaitingForItsWorkersKeepsItsProcessor) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    if (cpus.size() < 2) GTEST_SKIP() << "needs two processors";
    const int shared = cpus[0];
    const int other = cpus[1];

    // A long look, so that the caller looks (rather than sleeps) for the whole of each wait.
    CryptoWorkers workers(1, std::chrono::microseconds(2000));
    std::atomic<bool> stop{false};
    std::thread neighbour([&] {
        (void)pin_this_thread(shared);
        while (!stop.load(std::memory_order_relaxed)) {
        }
    });
    long during_waits = 0;
    int waits = 0;
    std::thread caller([&] {
        ASSERT_TRUE(pin_this_thread(shared));
        const auto caller_id = std::this_thread::get_id();
        for (int round = 0; round < 200; ++round) {
            std::atomic<bool> on_worker{false};
            CryptoWorkers::Started s = workers.start(2, [&](size_t) {
                if (std::this_thread::get_id() == caller_id) return;
                static thread_local bool pinned = pin_this_thread(other);
                (void)pinned;
                on_worker.store(true, std::memory_order_release);
                // About 40 us of work on the worker's own core, which the caller waits for.
                const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(40);
                while (std::chrono::steady_clock::now() < until) {
                }
            });
            // Only the waits for an item a worker holds count: the caller takes whatever no worker took.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
            while (!on_worker.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline) {
            }
            const bool counted = on_worker.load(std::memory_order_acquire);
            const long before = own_involuntary_switches();
            s.finish();
            if (!counted) continue;
            during_waits += own_involuntary_switches() - before;
            ++waits;
        }
    });
    caller.join();
    stop.store(true);
    neighbour.join();
    ASSERT_GT(waits, 20) << "the worker took too few items to judge";
    // A timer tick may still take the processor now and then; giving it away every few microseconds
    // made it at least one a wait.
    EXPECT_LT(during_waits, waits / 4) << during_waits << " involuntary switches in " << waits << " waits";
}

TEST(SessionCipher, ShortAndEmptyPayloads) {
    auto [tx, rx] = session_pair();
    SessionCipher cipher(rx.rx_key, rx.session_id);
    Aad aad{};
    auto r = cipher.open_packet(0, aad, Bytes(std::vector<uint8_t>(15, 0)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "buffer too small");

    auto pool = PacketPool::create(tx, 1);
    Bytes packet = *pool->acquire()->build(1, 1, {}, 0);
    auto p = QelHeader::parse(packet, kSrc);
    ASSERT_EQ(p->payload.size(), 16u);
    auto plain = cipher.open_packet(p->header.counter(), p->header.aad(), p->payload);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->empty());
}

TEST(PacketBuilder, Handshake) {
    auto b = PacketBuilder::for_handshake(Key32{});
    std::vector<uint8_t> msg(48, 0xab);
    Bytes p = b->build_handshake(msg);
    ASSERT_EQ(p.size(), 116u);
    auto expected = header_bytes(48, 0);
    expected[3] = kFlagHandshake;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), p.begin()));
    EXPECT_TRUE(std::equal(msg.begin(), msg.end(), p.begin() + 68));
    EXPECT_EQ(b->counter()->load(), 0u);
}

TEST(Heartbeat, LayoutCounterAndCheck) {
    auto [tx, rx] = session_pair();
    auto pool = PacketPool::create(tx, 2);
    Bytes hb0 = build_heartbeat(*pool);
    Bytes data = *pool->acquire()->build(1, 0, {}, 0);
    Bytes hb1 = build_heartbeat(*pool);
    ASSERT_EQ(hb0.size(), 84u);
    ASSERT_EQ(hb1.size(), 84u);
    for (size_t i = 32; i < 68; ++i) EXPECT_EQ(hb0[i], 0) << i;
    for (size_t i = 4; i < 12; ++i) EXPECT_EQ(hb0[i], 0) << i;
    EXPECT_EQ(hb0[3], kFlagHeartbeat);
    auto h0 = QelHeader::parse(hb0, kSrc)->header;
    EXPECT_EQ(h0.counter(), 0u);
    EXPECT_EQ(QelHeader::parse(data, kSrc)->header.counter(), 1u);
    EXPECT_EQ(QelHeader::parse(hb1, kSrc)->header.counter(), 2u);

    auto session = Session::create(rx, 1);
    auto check = [&](const std::vector<uint8_t>& d) {
        auto p = QelHeader::parse(Bytes::copy_from(d), kSrc);
        return p && session->accept_heartbeat(*p);
    };
    const auto good = hb0.to_vector();
    for (size_t i : {0u, 3u, 9u, 20u, 30u, 40u, 70u, 83u}) {
        auto d = good;
        d[i] ^= 0x10;
        EXPECT_FALSE(check(d)) << "byte " << i;
    }
    auto b6 = good;
    b6[6] = 0x77;
    EXPECT_TRUE(check(b6));
    EXPECT_FALSE(check(good));  // the same counter again: a replay
    auto shorter = hb1.to_vector();
    shorter.pop_back();
    EXPECT_FALSE(check(shorter));
    EXPECT_TRUE(check(hb1.to_vector()));

    // A receiver with another session's key refuses it.
    auto [tx2, rx2] = session_pair();
    auto other = Session::create(rx2, 1);
    auto p = QelHeader::parse(build_heartbeat(*pool), kSrc);
    EXPECT_FALSE(other->accept_heartbeat(*p));
}

TEST(PacketPool, ThreadCacheAndQueue) {
    auto [tx, rx] = session_pair();
    auto pool = PacketPool::create(tx, 64);
    // A new pool holds no builder: the first acquire makes one, and a builder given back is reused.
    EXPECT_EQ(pool->queued(), 0u);
    EXPECT_EQ(pool->made(), 0u);
    {
        auto b = pool->acquire();
        EXPECT_EQ(pool->made(), 1u);
        Bytes packet = *b->build(1, 1, {}, 0);
        EXPECT_EQ(QelHeader::parse(packet, kSrc)->header.session_id(), tx.session_id);
    }
    EXPECT_EQ(pool->thread_cached(), 1u);
    {
        auto b = pool->acquire();
        EXPECT_EQ(pool->made(), 1u);
        EXPECT_EQ(QelHeader::parse(*b->build(1, 2, {}, 0), kSrc)->header.counter(), 1u);
    }

    // Take more builders than the pool holds; give them all back: 16 stay in this thread's list, the
    // queue takes 64, the rest are freed.
    std::vector<PooledBuilder> loans;
    for (int i = 0; i < 100; ++i) loans.push_back(pool->acquire());
    EXPECT_EQ(pool->made(), 100u);
    EXPECT_EQ(pool->thread_cached(), 0u);
    loans.clear();
    EXPECT_EQ(pool->thread_cached(), 16u);
    EXPECT_EQ(pool->queued(), 64u);

    // An empty list takes a batch of 8 from the queue; nothing new is made.
    for (int i = 0; i < 17; ++i) loans.push_back(pool->acquire());
    EXPECT_EQ(pool->thread_cached(), 7u);
    EXPECT_EQ(pool->queued(), 56u);
    EXPECT_EQ(pool->made(), 100u);
    loans.clear();
    EXPECT_EQ(pool->thread_cached(), 16u);
    EXPECT_EQ(pool->queued(), 64u);

    // Taken here, returned on another thread: it ends in that thread's list.
    auto b = pool->acquire();
    const size_t here = pool->thread_cached();
    size_t there = 0;
    std::thread t([&] {
        b.release();
        there = pool->thread_cached();
    });
    t.join();
    EXPECT_EQ(there, 1u);
    EXPECT_EQ(pool->thread_cached(), here);
    b.release();  // a second release does nothing
}

// Senders on several threads at once: every packet draws its own counter, the pool reaches a steady
// state (builders reused, not made per send) and its queue never holds more than its size.
TEST(PacketPool, ConcurrentSendersReuseBuilders) {
    auto [tx, rx] = session_pair();
    auto pool = PacketPool::create(tx, 4);
    constexpr int kThreads = 4, kPer = 2000;
    std::vector<std::vector<uint64_t>> counters(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPer; ++i) {
                // Two loans at once now and then, and a hand-over to the queue when the list is full.
                auto a = pool->acquire();
                counters[t].push_back(QelHeader::parse(*a->build(1, i, {}, 0), kSrc)->header.counter());
                if (i % 50 == 0) {
                    std::vector<PooledBuilder> extra;
                    for (int k = 0; k < 20; ++k) extra.push_back(pool->acquire());
                }
                EXPECT_LE(pool->queued(), 4u);
            }
        });
    }
    for (auto& th : threads) th.join();
    std::vector<uint64_t> all;
    for (auto& c : counters) all.insert(all.end(), c.begin(), c.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(pool->send_counter()->load(), static_cast<uint64_t>(kThreads * kPer));
    EXPECT_LE(pool->queued(), 4u);
    // Only the bursts of 21 loans (one in 50 sends) can outrun the idle builders; every other send
    // reuses one.
    EXPECT_LT(pool->made(), static_cast<uint64_t>(kThreads * kPer) / 2);
}

TEST(PacketPool, NewPoolNeverGetsOldBuilders) {
    auto [tx1, rx1] = session_pair();
    auto [tx2, rx2] = session_pair();
    auto p1 = PacketPool::create(tx1, 4);
    { auto b = p1->acquire(); }
    const uint64_t id1 = p1->pool_id();
    p1.reset();
    auto p2 = PacketPool::create(tx2, 4);
    EXPECT_NE(p2->pool_id(), id1);
    Bytes packet = *p2->acquire()->build(1, 1, {}, 0);
    EXPECT_EQ(QelHeader::parse(packet, kSrc)->header.session_id(), tx2.session_id);
    PacketPool::sweep_thread_cache();
}

TEST(PacketPoolDeathTest, UseAfterDrop) {
    auto [tx, rx] = session_pair();
    auto pool = PacketPool::create(tx, 1);
    auto b = pool->acquire();
    b.release();
    EXPECT_DEATH((void)b->build(1, 1, {}, 0), "BUG: PooledBuilder used after drop");
}
