// Wire records, ids, digests and framing of the blob transfer, and the reassembly of answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include "crypto/blake3.hpp"
#include "runtime/runtime.hpp"
#include "support/wait.hpp"
#include "zere/blob/protocol.hpp"
#include "zere/blob/waiters.hpp"
#include "zere/wire/large_blocks.hpp"
#include "zere/wire/reliability.hpp"

namespace qel::zere::blob {
namespace {

std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 8));
    return v;
}

TEST(BlobProtocol, TransferStreamIds) {
    EXPECT_FALSE(is_transfer_stream_id(0x2001000000000005ULL));
    EXPECT_TRUE(is_transfer_stream_id(0x2000000000000005ULL));
    EXPECT_FALSE(is_transfer_stream_id(5));
    EXPECT_EQ(transfer_stream_id(0xFFFF000000000001ULL), 0x2000000000000001ULL);
    // Draws are random transfer ids, not a counter another peer could follow.
    std::set<uint64_t> drawn;
    for (int i = 0; i < 64; ++i) {
        const uint64_t id = next_transfer_stream_id();
        EXPECT_TRUE(is_transfer_stream_id(id));
        drawn.insert(id);
    }
    EXPECT_EQ(drawn.size(), 64u);
    const uint64_t a = next_transfer_stream_id(), b = next_transfer_stream_id();
    EXPECT_NE(b, a + 1);
}

TEST(BlobProtocol, HexDigest) {
    Hash32 ab;
    ab.fill(0xAB);
    std::string expect;
    for (int i = 0; i < 32; ++i) expect += "ab";
    EXPECT_EQ(hex_digest(ab), expect);
    Hash32 z{};
    z[0] = 0x0F;
    EXPECT_EQ(hex_digest(z).substr(0, 4), "0f00");
    EXPECT_EQ(hex_digest(z).size(), 64u);
}

TEST(BlobProtocol, RequestRecord) {
    Hash32 h;
    std::iota(h.begin(), h.end(), 0);
    auto bytes = encode_request({h});
    ASSERT_EQ(bytes.size(), 33u);
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(decode_request(bytes), TransferRequest{h});
    // Unreadable requests: empty, another variant, a short hash, a malformed varint.
    auto other = bytes;
    other[0] = 0x01;
    EXPECT_FALSE(decode_request({}));
    EXPECT_FALSE(decode_request(other));
    EXPECT_FALSE(decode_request(std::span<const uint8_t>(bytes).first(32)));
    const std::vector<uint8_t> bad_varint = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
    EXPECT_FALSE(decode_request(bad_varint));
}

TEST(BlobProtocol, HeaderRecords) {
    EXPECT_EQ(encode_header(HeaderFound{0}), (std::vector<uint8_t>{0x00, 0x00}));
    EXPECT_EQ(encode_header(HeaderFound{20000}), (std::vector<uint8_t>{0x00, 0xA0, 0x9C, 0x01}));
    EXPECT_EQ(encode_header(HeaderNotFound{}), (std::vector<uint8_t>{0x01}));
    EXPECT_EQ(encode_header(HeaderFound{UINT64_MAX}).size(), 11u);
    EXPECT_EQ(*decode_header(encode_header(HeaderFound{UINT64_MAX})), TransferHeader{HeaderFound{UINT64_MAX}});
    EXPECT_FALSE(decode_header({}));
    const std::vector<uint8_t> v2 = {0x02}, cut = {0x00, 0x80};
    EXPECT_FALSE(decode_header(v2));
    EXPECT_FALSE(decode_header(cut));
}

TEST(BlobProtocol, AnswerFrames) {
    struct Case {
        size_t len;
        std::vector<size_t> data_frames;
    };
    const Case cases[] = {{0, {}}, {8000, {8000}}, {8001, {8000, 1}}, {20000, {8000, 8000, 4000}}};
    for (const auto& c : cases) {
        Bytes chunk(pattern(c.len));
        auto frames = answer_frames(chunk);
        ASSERT_EQ(frames.size(), 1 + c.data_frames.size()) << c.len;
        EXPECT_EQ(std::vector<uint8_t>(frames[0].span().begin(), frames[0].span().end()),
                  encode_header(HeaderFound{c.len}));
        size_t off = 0;
        for (size_t i = 0; i < c.data_frames.size(); ++i) {
            EXPECT_EQ(frames[i + 1].size(), c.data_frames[i]);
            EXPECT_EQ(frames[i + 1].data(), chunk.data() + off) << "frames share the chunk's storage";
            off += c.data_frames[i];
        }
    }
    auto nf = answer_frames(std::nullopt);
    ASSERT_EQ(nf.size(), 1u);
    EXPECT_EQ(nf[0].size(), 1u);
    EXPECT_EQ(nf[0].span()[0], 0x01);
}

// Writes `len` bytes (from `seed`) in odd-sized pieces and checks the length, the refusal of writes
// past it, the digest, the hand-out without a copy and the contents; `where` gets the bytes' address.
void fill_and_check(size_t len, uint8_t seed, const uint8_t** where = nullptr) {
    FetchBuffer b;
    b.reserve(len);
    std::vector<uint8_t> piece(7919);
    size_t written = 0;
    while (written < len) {
        const size_t n = std::min(piece.size(), len - written);
        for (size_t i = 0; i < n; ++i) piece[i] = static_cast<uint8_t>((written + i) * 31 + seed);
        ASSERT_TRUE(b.append(std::span<const uint8_t>(piece.data(), n))) << len << " at " << written;
        written += n;
    }
    EXPECT_EQ(b.size(), len);
    EXPECT_FALSE(b.append(std::span<const uint8_t>(piece.data(), 1))) << len;
    EXPECT_TRUE(b.append({}));
    EXPECT_EQ(b.digest(), crypto::blake3_hash(b.view())) << len;
    EXPECT_EQ(b.digest(), crypto::blake3_hash(b.view())) << len << " asked twice";
    const uint8_t* at = b.view().data();
    Bytes out = b.take();
    ASSERT_EQ(out.size(), len);
    if (len > 0) {
        EXPECT_EQ(out.data(), at) << "handed out without a copy";
    }
    for (size_t i = 0; i < len; i += 4093) ASSERT_EQ(out[i], static_cast<uint8_t>(i * 31 + seed)) << len << " at " << i;
    if (len > 0) {
        EXPECT_EQ(out[len - 1], static_cast<uint8_t>((len - 1) * 31 + seed));
    }
    EXPECT_EQ(b.size(), 0u);
    if (where) *where = at;
}

constexpr size_t kStep = FetchBuffer::kHashStep;
const size_t kLens[] = {0,         100,
                        1024,      1025,
                        kStep - 1, kStep,
                        kStep + 1, 2 * kStep + 1024,
                        3 * kStep, FetchBuffer::kLargeRegion + 3 * FetchBuffer::kWindow + 17};

// The answer's buffer: exact length, writes past it refused, the bytes handed out without a copy. A
// large region (several 2 MiB windows, faulted in as the writes reach them) holds what small ones do.
// Its digest, joined from whole steps, is BLAKE3 of the whole, at and around the step boundaries too.
// Off a runtime every step is hashed by digest itself.
TEST(BlobFetchBuffer, HoldsExactlyTheAnnouncedLength) {
    for (size_t len : kLens) fill_and_check(len, 7);
}

// On a runtime worker the whole steps are hashed on the blocking pool while the rest is still being
// written, with the same digests. A large region let go (once the jobs that looked at its steps are
// done with it) is kept and handed to the next answer of its size, which writes over all of it.
TEST(BlobFetchBuffer, StepsHashedBesideTheWritesAndLargeRegionsKept) {
    auto runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
    auto on_worker = [&](auto fn) {
        (void)rt::block_on(runtime->handle(), [](decltype(fn) f) -> rt::Task<void> {
            f();
            co_return;
        }(fn));
    };
    const size_t large = 4 * kStep + 5;  // a 6 MiB region, a size no other case uses
    const size_t region = LargeBlocks::capacity_of(large);
    // Whatever earlier cases kept is let go first, so this answer's region finds room.
    FetchBuffer::release_kept();
    const size_t before = FetchBuffer::kept_bytes();
    const uint8_t* first = nullptr;
    const uint8_t* second = nullptr;
    on_worker([&] { fill_and_check(large, 3, &first); });
    // 30 s: the hashing jobs of a 6 MiB answer on a loaded machine, with room to spare.
    (void)qel::test::wait_until([&] { return FetchBuffer::kept_bytes() >= before + region; }, std::chrono::seconds(30),
                                std::chrono::milliseconds(5));
    ASSERT_GE(FetchBuffer::kept_bytes(), before + region);
    on_worker([&] { fill_and_check(large, 200, &second); });
    EXPECT_EQ(first, second);
    on_worker([] {
        for (size_t len : kLens) fill_and_check(len, 11);
    });
}

// Answers written in their places inside one gathering buffer (the chunks of a blob): each answer's
// digest is its own bytes' BLAKE3, its result is a view of its place, and the gathering buffer takes
// those views without a copy, ending with the whole in order. Steps are hashed beside the writes on
// a runtime worker, as on the receive path; an answer given up half-way settles its hashing before
// its place is written again, and its place then takes the next answer.
TEST(BlobFetchBuffer, AnswersWrittenInTheirPlaces) {
    auto runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
    const std::vector<size_t> sizes = {3 * kStep + 5, 100, 0, 2 * kStep};
    size_t total = 0;
    for (size_t n : sizes) total += n;
    std::vector<uint8_t> whole(total);
    for (size_t i = 0; i < total; ++i) whole[i] = static_cast<uint8_t>(i * 13 + i / 7919);
    auto body = [&] {
        FetchBuffer out;
        out.reserve(total, false);
        std::vector<Bytes> answers;
        size_t at = 0;
        for (size_t n : sizes) {
            const AnswerPlace place = out.place(at, n);
            EXPECT_EQ(place.len, n);
            if (n > kStep) {
                // Given up half-way (steps under way), then written again from the start.
                FetchBuffer abandoned;
                abandoned.reserve_in(place);
                std::vector<uint8_t> junk(kStep + kStep / 2, 0xEE);
                EXPECT_TRUE(abandoned.append(junk));
            }
            FetchBuffer b;
            b.reserve_in(place);
            for (size_t off = 0; off < n; off += 7919) {
                const size_t k = std::min<size_t>(7919, n - off);
                EXPECT_TRUE(b.append(std::span<const uint8_t>(whole.data() + at + off, k)));
            }
            EXPECT_FALSE(b.append(std::span<const uint8_t>(whole.data(), 1)));
            EXPECT_EQ(b.digest(), crypto::blake3_hash(std::span<const uint8_t>(whole.data() + at, n))) << n;
            Bytes got = b.take();
            EXPECT_EQ(got.size(), n);
            if (n > 0) {
                EXPECT_EQ(got.data(), place.at) << "the result is a view of its place";
            }
            answers.push_back(std::move(got));
            at += n;
        }
        for (const Bytes& a : answers) EXPECT_TRUE(out.append(a.span()));
        answers.clear();
        const uint8_t* region = out.view().data();
        Bytes result = out.take();
        ASSERT_EQ(result.size(), total);
        EXPECT_EQ(result.data(), region);
        EXPECT_TRUE(std::equal(whole.begin(), whole.end(), result.span().begin(), result.span().end()));
        // Bytes from elsewhere are still copied in; a place outside the buffer is none.
        FetchBuffer copied;
        copied.reserve(8);
        EXPECT_TRUE(copied.append(std::span<const uint8_t>(whole.data(), 8)));
        EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + 8, copied.view().begin()));
        EXPECT_NE(copied.view().data(), whole.data());
        EXPECT_EQ(copied.place(4, 5).at, nullptr);
    };
    (void)rt::block_on(runtime->handle(), [](decltype(body) f) -> rt::Task<void> {
        f();
        co_return;
    }(body));
}

// BlobReassembly, fed packets directly.
// The waiting entry of a fetch of `chunk` from holder 9, answering through `tx`.
PendingFetch fetch_of(const std::vector<uint8_t>& chunk, ReplySender tx) {
    PendingFetch f;
    f.reply.emplace(std::move(tx));
    f.holder = 9;
    f.hash = crypto::blake3_hash(chunk);
    return f;
}

class BlobReassembly : public ::testing::Test {
protected:
    static constexpr uint64_t kId = 0x2000000000000777ULL;

    rt::oneshot::Receiver<FetchResult> start(const std::vector<uint8_t>& chunk) {
        auto [tx, rx] = rt::oneshot::channel<FetchResult>();
        waiters.insert(kId, fetch_of(chunk, std::move(tx)));
        return std::move(rx);
    }
    void packet(uint64_t seq, std::vector<uint8_t> bytes) {
        Bytes b(std::move(bytes));
        waiters.handle_packet(kId, seq, std::span<const Bytes>(&b, 1));
    }
    static std::optional<FetchResult> ready(const rt::oneshot::Receiver<FetchResult>& rx) {
        auto r = rx.try_recv();
        if (!r) return std::nullopt;
        return std::move(*r);
    }

    BlobTransferWaiters waiters{4};
    std::vector<std::pair<uint64_t, uint64_t>> closed;
    void SetUp() override {
        waiters.set_on_removed([this](uint64_t id, uint64_t holder) { closed.emplace_back(id, holder); });
    }
};

TEST_F(BlobReassembly, OutOfOrderDuplicateAndWindow) {
    auto chunk = pattern(3 * 8000 + 5);
    auto rx = start(chunk);
    auto frames = answer_frames(Bytes::copy_from(chunk));  // seq 0 header, 1..4 data
    auto frame = [&](size_t i) { return std::vector<uint8_t>(frames[i].span().begin(), frames[i].span().end()); };
    packet(kReorderWindow, {0xEE});  // the window ahead of next_seq 0: dropped
    packet(3, frame(3));
    packet(3, {0xEE, 0xEE});  // repeated while held: ignored
    packet(1, frame(1));
    packet(0, frame(0));  // fills the gap: 0, 1 read; 3 waits for 2
    packet(0, {0xEE});    // behind next_seq: ignored
    EXPECT_FALSE(ready(rx));
    packet(4, frame(4));
    packet(2, frame(2));
    auto r = ready(rx);
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << r->error().to_string();
    EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), (*r)->span().begin(), (*r)->span().end()));
    EXPECT_EQ(waiters.size(), 0u);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0], std::make_pair(kId, uint64_t{9}));
    EXPECT_EQ(waiters.counters().dropped_packets, 3u);
    packet(5, {1});  // after completion: no entry
    EXPECT_EQ(waiters.counters().dropped_no_entry, 1u);
}

// Everything the requester's reliable stream admits (and so acknowledges, and its holder never sends
// again) is kept: here a gap at sequence 1 while the stream takes the 2048 packets after it.
TEST_F(BlobReassembly, KeepsEverythingTheStreamAdmits) {
    const uint64_t admitted = ReliableStream::reliable_window(kRequesterWindowBytes);
    ASSERT_LT(admitted, kReorderWindow);
    auto chunk = pattern((admitted + 10) * 100);
    auto rx = start(chunk);
    auto frames = answer_frames(Bytes::copy_from(chunk), 100);
    packet(0, std::vector<uint8_t>(frames[0].span().begin(), frames[0].span().end()));
    for (uint64_t seq = 2; seq < frames.size(); ++seq)
        packet(seq, std::vector<uint8_t>(frames[seq].span().begin(), frames[seq].span().end()));
    EXPECT_FALSE(ready(rx));
    packet(1, std::vector<uint8_t>(frames[1].span().begin(), frames[1].span().end()));
    auto r = ready(rx);
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << r->error().to_string();
    EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), (*r)->span().begin(), (*r)->span().end()));
    EXPECT_EQ(waiters.counters().dropped_packets, 0u);
}

// A fetch given a place writes an answer of the place's length there (its result is a view of it);
// an answer of another length gathers in a region of its own and leaves the place alone.
TEST_F(BlobReassembly, AnswerOfThePlacesLengthIsWrittenThere) {
    for (const size_t place_len : {size_t{3 * 8000 + 5}, size_t{3 * 8000 + 6}}) {
        SCOPED_TRACE(place_len);
        auto chunk = pattern(3 * 8000 + 5);
        auto held = std::make_shared<std::vector<uint8_t>>(place_len, 0x5A);
        std::vector<uint8_t>& storage = *held;
        auto [tx, rx] = rt::oneshot::channel<FetchResult>();
        PendingFetch f = fetch_of(chunk, std::move(tx));
        f.place = AnswerPlace{held, storage.data(), storage.size()};
        waiters.insert(kId, std::move(f));
        auto frames = answer_frames(Bytes::copy_from(chunk));
        for (size_t i = 0; i < frames.size(); ++i)
            packet(i, std::vector<uint8_t>(frames[i].span().begin(), frames[i].span().end()));
        auto r = ready(rx);
        ASSERT_TRUE(r);
        ASSERT_TRUE(*r) << r->error().to_string();
        EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), (*r)->span().begin(), (*r)->span().end()));
        if (place_len == chunk.size()) {
            EXPECT_EQ((*r)->data(), storage.data());
        } else {
            EXPECT_NE((*r)->data(), storage.data());
            EXPECT_EQ(std::count(storage.begin(), storage.end(), 0x5A), static_cast<ptrdiff_t>(place_len));
        }
    }
}

TEST_F(BlobReassembly, WindowEdgeInside) {
    auto chunk = pattern(10);
    auto rx = start(chunk);
    packet(kReorderWindow - 1, {0xEE});  // inside the window: held (never read, since the chunk completes first)
    packet(0, encode_header(HeaderFound{10}));
    packet(1, chunk);
    auto r = ready(rx);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->size(), 10u);
    EXPECT_EQ(waiters.counters().dropped_packets, 0u);
}

TEST_F(BlobReassembly, Failures) {
    auto chunk = pattern(100);
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> packets;
        TransferError::Kind kind;
        std::string message_prefix;
    };
    std::vector<uint8_t> wrong = chunk;
    wrong[50] ^= 1;
    const Case cases[] = {
        {"not found", {{0x01}}, TransferError::Kind::NotFound, "transfer: holder NotFound"},
        {"empty header", {{}}, TransferError::Kind::Transport, "transfer: bad header: "},
        {"variant 2", {{0x02}}, TransferError::Kind::Transport, "transfer: bad header: "},
        {"cut varint", {{0x00, 0x80}}, TransferError::Kind::Transport, "transfer: bad header: "},
        {"over cap",
         {encode_header(HeaderFound{16'777'217})},
         TransferError::Kind::Transport,
         "transfer: total_len 16777217 exceeds cap"},
        {"excess",
         {encode_header(HeaderFound{100}), std::vector<uint8_t>(60, 1), std::vector<uint8_t>(41, 1)},
         TransferError::Kind::Transport,
         "transfer: holder sent more than total_len"},
        {"mismatch", {encode_header(HeaderFound{100}), wrong}, TransferError::Kind::HashMismatch, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rx = start(chunk);
        uint64_t seq = 0;
        for (const auto& p : c.packets) packet(seq++, p);
        auto r = ready(rx);
        ASSERT_TRUE(r);
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().kind, c.kind);
        EXPECT_EQ(r->error().message.substr(0, c.message_prefix.size()), c.message_prefix);
        if (c.kind == TransferError::Kind::HashMismatch) {
            EXPECT_EQ(r->error().expected, crypto::blake3_hash(chunk));
            EXPECT_EQ(r->error().actual, crypto::blake3_hash(wrong));
        }
        if (std::string(c.name) == "over cap") {
            EXPECT_EQ(r->error().message,
                      "transfer: total_len 16777217 exceeds cap of 16777216 bytes (16 MiB) for one blob fetch; store "
                      "a larger file with store_dir and fetch it with fetch_dir, which move it in chunks");
        }
        EXPECT_EQ(waiters.size(), 0u);
    }
}

// An answer completed on a runtime thread (the receive path's case) is checked on the blocking pool:
// the waiter still gets the bytes, or the mismatch, and the stream end is still closed. A closed
// stream is recorded by the hook from the pool's thread, so the list is read under a lock here.
TEST(BlobReassemblyOnRuntime, AnswersFinishedOnTheReceivePathAreCheckedBesideIt) {
    auto runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1});
    BlobTransferWaiters waiters{4};
    std::mutex mu;
    std::vector<uint64_t> closed;
    waiters.set_on_removed([&](uint64_t id, uint64_t) {
        std::lock_guard lock(mu);
        closed.push_back(id);
    });
    // Three hash steps and a tail, so the check joins steps hashed while the answer arrived.
    const auto chunk = pattern((3u << 20) + 12345);
    auto corrupt = chunk;
    corrupt[(2u << 20) + 7] ^= 1;
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged);
        const uint64_t id = damaged ? 0x2000000000000778ULL : 0x2000000000000779ULL;
        auto [tx, rx] = rt::oneshot::channel<FetchResult>();
        waiters.insert(id, fetch_of(chunk, std::move(tx)));
        auto frames = answer_frames(Bytes::copy_from(damaged ? corrupt : chunk));
        auto feed = [&]() -> rt::Task<void> {
            for (size_t i = 0; i < frames.size(); ++i)
                waiters.handle_packet(id, i, std::span<const Bytes>(&frames[i], 1));
            co_return;
        };
        ASSERT_TRUE(rt::block_on(*runtime, feed()));
        auto got = rt::block_on(*runtime, rx.recv());
        ASSERT_TRUE(got && *got);
        const FetchResult& r = **got;
        if (damaged) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, TransferError::Kind::HashMismatch);
            EXPECT_EQ(r.error().actual, crypto::blake3_hash(corrupt));
        } else {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), r->span().begin(), r->span().end()));
        }
        EXPECT_EQ(waiters.size(), 0u);
        // The hook runs right after the reply on the pool's thread: a bounded wait for it.
        EXPECT_TRUE(qel::test::eventually([&] {
            std::lock_guard lock(mu);
            return std::find(closed.begin(), closed.end(), id) != closed.end();
        }));
    }
}

TEST_F(BlobReassembly, CapAndEmptyChunk) {
    auto rx = start({});
    packet(0, {0x00, 0x00});
    auto r = ready(rx);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->size(), 0u);

    auto big = start(pattern(1));
    packet(0, encode_header(HeaderFound{16'777'216}));
    EXPECT_FALSE(ready(big)) << "16 MiB is within the cap";
    EXPECT_EQ(waiters.size(), 1u);
}

// Events fed one at a time as the receive path delivers them: a packet joins the reassembly only once
// whole, so packets of several frames arriving in any order all count; events from a node other than
// the holder the fetch asked are ignored.
TEST_F(BlobReassembly, EventsDeliveredOneByOne) {
    auto chunk = pattern(30);
    auto rx = start(chunk);
    auto ev = [](std::vector<uint8_t> v) { return Bytes(std::move(v)); };
    constexpr uint64_t kHolder = 9, kForger = 10;
    // Packet 1 (two frames) arrives before packet 0 (header + first frame), and a forger's frames
    // on the same stream are mixed in.
    waiters.handle_event(kId, kHolder, 1, 0, 2, ev({chunk.begin() + 10, chunk.begin() + 20}));
    waiters.handle_event(kId, kForger, 0, 0, 2, ev(encode_header(HeaderFound{3})));
    waiters.handle_event(kId, kHolder, 1, 1, 2, ev({chunk.begin() + 20, chunk.end()}));
    waiters.handle_event(kId, kHolder, 0, 0, 2, ev(encode_header(HeaderFound{30})));
    waiters.handle_event(kId, kForger, 0, 1, 2, ev({1, 2, 3}));
    EXPECT_FALSE(ready(rx));
    waiters.handle_event(kId, kHolder, 0, 1, 2, ev({chunk.begin(), chunk.begin() + 10}));
    auto r = ready(rx);
    ASSERT_TRUE(r && *r);
    EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), (*r)->span().begin(), (*r)->span().end()));
    EXPECT_EQ(waiters.counters().dropped_foreign, 2u);
    EXPECT_EQ(waiters.counters().dropped_packets, 0u);

    // One-event packets in any order; a repeated packet is ignored.
    auto chunk2 = pattern(30, 7);
    auto rx2 = start(chunk2);
    waiters.handle_event(kId, kHolder, 0, 0, 2, ev(encode_header(HeaderFound{30})));
    waiters.handle_event(kId, kHolder, 0, 1, 2, ev({chunk2.begin(), chunk2.begin() + 10}));
    waiters.handle_event(kId, kHolder, 2, 0, 1, ev({chunk2.begin() + 25, chunk2.end()}));
    waiters.handle_event(kId, kHolder, 2, 0, 1, ev({chunk2.begin() + 25, chunk2.end()}));
    waiters.handle_event(kId, kHolder, 1, 0, 1, ev({chunk2.begin() + 10, chunk2.begin() + 25}));
    auto r2 = ready(rx2);
    ASSERT_TRUE(r2 && *r2);
    EXPECT_TRUE(std::equal(chunk2.begin(), chunk2.end(), (*r2)->span().begin(), (*r2)->span().end()));
}

TEST_F(BlobReassembly, InsertReplacesAndRemoveCloses) {
    auto rx1 = start(pattern(5));
    auto rx2 = start(pattern(5));
    auto r1 = rx1.try_recv();
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error().kind, rt::oneshot::TryRecvError::Kind::Closed) << "the replaced waiter sees its channel close";
    EXPECT_TRUE(waiters.remove(kId));
    EXPECT_FALSE(waiters.remove(kId));
    EXPECT_EQ(closed.size(), 1u);
    waiters.complete(kId, std::unexpected(TransferError::transport("x")));  // no entry: nothing
    EXPECT_EQ(closed.size(), 1u);
}

TEST_F(BlobReassembly, TryInsertLeavesTheWaitingFetchAlone) {
    auto rx1 = start(pattern(5));
    auto [tx, rx2] = rt::oneshot::channel<FetchResult>();
    PendingFetch second;
    second.reply.emplace(std::move(tx));
    EXPECT_FALSE(waiters.try_insert(kId, second)) << "the id is taken";
    EXPECT_TRUE(second.reply.has_value()) << "the refused fetch is left to its caller";
    auto r1 = rx1.try_recv();
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error().kind, rt::oneshot::TryRecvError::Kind::Empty) << "the first waiter still waits";
    EXPECT_TRUE(waiters.try_insert(kId + 1, second));
    EXPECT_EQ(waiters.size(), 2u);
}

}  // namespace
}  // namespace qel::zere::blob
