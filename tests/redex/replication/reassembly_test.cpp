#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "redex/replication/budget.hpp"
#include "redex/replication/pending.hpp"
#include "redex/replication/reassembly.hpp"

namespace qel::redex::replication {
namespace {

constexpr uint64_t kSec = 1'000'000'000ull;

ChannelId chan(uint8_t fill) {
    ChannelId id{};
    id.fill(fill);
    return id;
}

std::vector<uint8_t> message(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

std::vector<Fragment> fragments(const std::vector<uint8_t>& whole, uint64_t id, uint8_t ch = 1) {
    std::vector<Fragment> out;
    for (const auto& ev : split_for_send(whole, chan(ch), id)) out.push_back(*decode_fragment(ev.span()));
    return out;
}

TEST(ReplicationReassembly, PutsTogetherInAnyOrderAndIgnoresDuplicates) {
    const auto whole = message(30000, 3);
    auto frags = fragments(whole, 7);
    ASSERT_EQ(frags.size(), 4u);
    std::mt19937 rng(11);
    for (int round = 0; round < 5; ++round) {
        Reassembly r;
        auto order = frags;
        std::shuffle(order.begin(), order.end(), rng);
        order.insert(order.begin() + 1, order[0]);  // a duplicate
        std::optional<Bytes> done;
        for (size_t i = 0; i < order.size(); ++i) {
            auto got = r.offer(5, order[i], kSec);
            if (i + 1 < order.size())
                EXPECT_FALSE(got) << i;
            else
                done = got;
        }
        ASSERT_TRUE(done);
        EXPECT_EQ(done->to_vector(), whole);
        EXPECT_EQ(r.partials(), 0u);
        EXPECT_EQ(r.held_bytes(), 0u);
    }
}

TEST(ReplicationReassembly, AbandonsOnConflictsAndBadShapes) {
    const auto whole = message(20000, 1);
    const auto frags = fragments(whole, 9);
    struct Case {
        const char* name;
        Fragment bad;
    };
    std::vector<Case> cases;
    {
        Fragment f = frags[1];
        auto v = f.chunk.to_vector();
        v[10] ^= 1;
        f.chunk = Bytes(std::move(v));
        cases.push_back({"duplicate with other bytes", f});
    }
    {
        Fragment f = frags[1];
        f.offset -= 100;  // overlaps the first chunk with other bytes
        cases.push_back({"conflicting overlap", f});
    }
    {
        Fragment f = frags[1];
        f.offset = f.total - 10;  // reaches past the total
        cases.push_back({"past total", f});
    }
    {
        Fragment f = frags[1];
        f.total += 1;
        cases.push_back({"another total", f});
    }
    for (const auto& c : cases) {
        Reassembly r;
        EXPECT_FALSE(r.offer(1, frags[0], kSec));
        EXPECT_FALSE(r.offer(1, frags[1], kSec)) << c.name;
        EXPECT_FALSE(r.offer(1, c.bad, kSec)) << c.name;
        EXPECT_EQ(r.partials(), 0u) << c.name;
        EXPECT_EQ(r.counters().abandoned, 1u) << c.name;
        // The rest alone no longer completes anything.
        for (size_t i = 2; i < frags.size(); ++i) EXPECT_FALSE(r.offer(1, frags[i], kSec)) << c.name;
    }
    // A total above 63 + 64 MiB is refused outright; nothing is held.
    Reassembly r;
    Fragment huge = frags[0];
    huge.total = static_cast<uint32_t>(kSyncResponseHeadBytes + (64u << 20) + 1);
    EXPECT_FALSE(r.offer(1, huge, kSec));
    EXPECT_EQ(r.partials(), 0u);
    // A declared total of 4 GiB costs only the chunk that came.
    Fragment big = frags[0];
    big.total = static_cast<uint32_t>(kSyncResponseHeadBytes + (64u << 20));
    EXPECT_FALSE(r.offer(1, big, kSec));
    EXPECT_EQ(r.held_bytes(), big.chunk.size());
}

TEST(ReplicationReassembly, ExpiresAndKeepsItsCaps) {
    const auto whole = message(20000, 2);
    // Expiry: a partial older than 5 s is gone when the table is next touched.
    {
        Reassembly r;
        auto frags = fragments(whole, 1);
        EXPECT_FALSE(r.offer(1, frags[0], kSec));
        EXPECT_FALSE(r.offer(1, frags[1], kSec + 5 * kSec));
        EXPECT_EQ(r.counters().expired, 1u);
        EXPECT_FALSE(r.offer(1, frags[2], kSec + 5 * kSec));  // the new partial lacks the first chunk
    }
    // Four partials per (sender, channel): a fifth message drops the oldest; other senders and channels
    // are separate.
    {
        Reassembly r;
        auto a = fragments(whole, 1);
        auto other_sender = fragments(whole, 1);
        auto other_channel = fragments(whole, 1, 2);
        EXPECT_FALSE(r.offer(1, a[0], kSec));
        EXPECT_FALSE(r.offer(2, other_sender[0], kSec));
        EXPECT_FALSE(r.offer(1, other_channel[0], kSec));
        for (uint64_t id = 2; id <= 5; ++id) EXPECT_FALSE(r.offer(1, fragments(whole, id)[0], kSec));
        EXPECT_EQ(r.partials(), 6u);
        EXPECT_EQ(r.counters().evicted, 1u);
        EXPECT_FALSE(r.offer(1, a[1], kSec));
        EXPECT_FALSE(r.offer(1, a[2], kSec));  // a was dropped: its rest starts a new partial without chunk 0
        EXPECT_TRUE(r.offer(2, other_sender[1], kSec) || r.offer(2, other_sender[2], kSec));
    }
    // The byte cap per node: the oldest partials go first.
    {
        ReassemblyLimits lim;
        lim.max_held_bytes = 20000;
        Reassembly r(lim);
        auto a = fragments(whole, 1), b = fragments(whole, 2);
        EXPECT_FALSE(r.offer(1, a[0], kSec));
        EXPECT_FALSE(r.offer(2, b[0], kSec));
        EXPECT_FALSE(r.offer(1, a[1], kSec));  // a third chunk would pass 20000: b goes, a stays
        EXPECT_EQ(r.partials(), 1u);
        EXPECT_LE(r.held_bytes(), 20000u);
        EXPECT_GE(r.counters().evicted, 1u);
    }
}

// A response whose tail was lost: the next whole message of its sender and channel closes its partial
// and hands back the bytes up to the first gap, and what is whole of them still reads as a (shorter)
// response.
TEST(ReplicationReassembly, CloseSalvagesTheWholeEntriesBeforeAGap) {
    SyncResponse resp{chan(1), 40, 3, 99, {}};
    for (uint64_t s = 40; s < 46; ++s) resp.entries.push_back({s, Bytes(message(5000, static_cast<uint8_t>(s)))});
    auto frags = fragments(encode(resp), 8);
    ASSERT_EQ(frags.size(), 4u);  // 63 + 6 x 5012 bytes
    struct Case {
        const char* name;
        std::vector<size_t> delivered;  // fragment indexes that arrive
        size_t whole_entries;           // what the salvage gives (0: nothing)
    };
    const Case cases[] = {
        {"tail lost", {0, 1, 2}, 4},       // 3 x 8053 bytes hold the head and 4 whole entries
        {"gap in the middle", {0, 2}, 1},  // only the first chunk counts
        {"head lost", {1, 2, 3}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reassembly r;
        for (size_t i : c.delivered) EXPECT_FALSE(r.offer(5, frags[i], kSec));
        // Another message of the same sender on another channel, or of another sender, closes nothing.
        EXPECT_TRUE(r.arrive(5, chan(2), nullptr, kSec).messages.empty());
        EXPECT_TRUE(r.arrive(6, chan(1), nullptr, kSec).messages.empty());
        EXPECT_EQ(r.partials(), 1u);
        auto closed = r.arrive(5, chan(1), nullptr, kSec).messages;
        EXPECT_EQ(r.partials(), 0u);
        EXPECT_EQ(r.held_bytes(), 0u);
        EXPECT_EQ(r.counters().closed, 1u);
        std::optional<SyncResponse> cut;
        if (!closed.empty()) {
            EXPECT_FALSE(closed[0].whole);
            cut = decode_sync_response_prefix(closed[0].bytes.span());
        }
        if (c.whole_entries == 0) {
            EXPECT_FALSE(cut);
            continue;
        }
        ASSERT_TRUE(cut);
        EXPECT_EQ(cut->nonce, 99u);
        EXPECT_EQ(cut->first_seq, 40u);
        EXPECT_EQ(cut->first_retained, 3u);
        ASSERT_EQ(cut->entries.size(), c.whole_entries);
        for (size_t i = 0; i < c.whole_entries; ++i) EXPECT_EQ(cut->entries[i], resp.entries[i]);
    }
    // The prefix decoder wants a response head and one whole entry.
    const auto whole = encode(resp);
    EXPECT_FALSE(decode_sync_response_prefix(std::span(whole).first(62)));
    EXPECT_FALSE(decode_sync_response_prefix(std::span(whole).first(63 + 12 + 4999)));
    EXPECT_EQ(decode_sync_response_prefix(std::span(whole).first(63 + 5012))->entries.size(), 1u);
    EXPECT_EQ(decode_sync_response_prefix(whole)->entries.size(), 6u);
    const auto hb = encode(Heartbeat{chan(1), 1, 0, 0, 0, 0});
    EXPECT_FALSE(decode_sync_response_prefix(hb));
}

// The route's arrivals in the orders datagrams can take: messages A (id 7) and B (id 8) of one sender
// and channel, three pieces each, and H a whole message (a heartbeat) of the same sender and channel.
// What the arrivals give, in order: "A" / "B" a whole message, "a" / "b" the head of one closed before
// it completed. A late piece costs no message whose pieces all came, messages are handed on in the
// order they were sent, and a message whose tail was lost is closed by the next whole message, its
// head handed on before what waited behind it.
TEST(ReplicationReassembly, ArrivalsOutOfOrderLoseNoMessageWhosePiecesAllCame) {
    const auto bytes_a = message(20000, 3), bytes_b = message(20000, 9);
    const auto frags_a = fragments(bytes_a, 7), frags_b = fragments(bytes_b, 8);
    ASSERT_EQ(frags_a.size(), 3u);
    struct Case {
        const char* name;
        const char* arrivals;  // a0..a2, b0..b2, H, separated by spaces
        const char* gives;
    };
    const Case cases[] = {
        {"in order", "a0 a1 a2 H b0 b1 b2", "A B"},
        {"A's last piece after B's first", "a0 a1 b0 a2 b1 b2", "A B"},
        {"B's first piece before A's", "b0 a0 a1 a2 b1 b2", "A B"},
        {"interleaved: B completes first and waits for A", "a0 b0 a1 b1 b2 a2", "A B"},
        {"a duplicate piece", "a0 a1 a1 a0 a2 a2", "A"},
        {"a late copy of a finished message's piece", "a0 a1 a2 a1 H", "A"},
        {"A's tail lost, a heartbeat follows", "a0 a1 H", "a"},
        {"a heartbeat overtakes A's last piece: its head counts", "a0 a1 H a2", "a"},
        {"A's tail lost, B follows", "a0 a1 b0 b1 b2 H", "a B"},
        {"A's head lost, B follows", "a1 a2 b0 b1 b2 H", "B"},
        {"B's tail lost, A completes", "b0 b1 a0 a1 a2 H", "A b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reassembly r;
        std::string gives;
        auto note = [&](char what) {
            if (!gives.empty()) gives += ' ';
            gives += what;
        };
        std::istringstream in(c.arrivals);
        for (std::string token; in >> token;) {
            Arrival got;
            if (token == "H") {
                got = r.arrive(5, chan(1), nullptr, kSec);
            } else {
                const auto& f = (token[0] == 'a' ? frags_a : frags_b)[token[1] - '0'];
                got = r.arrive(5, chan(1), &f, kSec);
            }
            for (const auto& m : got.messages) {
                const auto& bytes = m.bytes;
                const bool is_a =
                    std::ranges::equal(bytes, std::span(bytes_a).first(std::min(bytes.size(), bytes_a.size())));
                const bool is_b =
                    std::ranges::equal(bytes, std::span(bytes_b).first(std::min(bytes.size(), bytes_b.size())));
                EXPECT_TRUE(is_a != is_b);
                EXPECT_EQ(m.whole, bytes.size() == bytes_a.size());
                note(m.whole ? (is_a ? 'A' : 'B') : (is_a ? 'a' : 'b'));
            }
        }
        EXPECT_EQ(gives, c.gives);
    }
    // Another sender's or another channel's whole messages close nothing of A.
    Reassembly r;
    EXPECT_TRUE(r.arrive(5, chan(1), &frags_a[0], kSec).messages.empty());
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(r.arrive(6, chan(1), nullptr, kSec).messages.empty());
        EXPECT_TRUE(r.arrive(5, chan(2), nullptr, kSec).messages.empty());
    }
    EXPECT_EQ(r.partials(), 1u);
    // Ids count modulo 2^64: a message right after the wrap waits for the one just before it.
    const auto before_wrap = fragments(bytes_a, UINT64_MAX), after_wrap = fragments(bytes_b, 0);
    Reassembly w;
    for (const auto& f : {before_wrap[0], before_wrap[1], after_wrap[0], after_wrap[1], after_wrap[2]})
        EXPECT_TRUE(w.arrive(5, chan(1), &f, kSec).messages.empty());
    auto both = w.arrive(5, chan(1), &before_wrap[2], kSec).messages;
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].bytes.to_vector(), bytes_a);
    EXPECT_EQ(both[1].bytes.to_vector(), bytes_b);
    EXPECT_EQ(w.partials(), 0u);
    EXPECT_EQ(w.held_bytes(), 0u);
    // Ids spread over the whole space (a restarted sender starts at a random one) still order: three
    // messages, each of whose ids is "before" the next modulo 2^64, all come out once.
    Reassembly spread;
    size_t out = 0;
    std::vector<std::vector<Fragment>> three;
    for (uint64_t id : {0ull, 0x5999999999999999ull, 0xB333333333333332ull}) three.push_back(fragments(bytes_a, id));
    for (size_t piece = 0; piece < 3; ++piece)
        for (const auto& m : three) out += spread.arrive(5, chan(1), &m[piece], kSec).messages.size();
    EXPECT_EQ(out, 3u);
    EXPECT_EQ(spread.partials(), 0u);
}

TEST(ReplicationBudget, ClassesAdmitAsTheyShould) {
    constexpr uint64_t t0 = 10 * kSec;
    auto fresh = [&] { return SyncBudget::from_fraction(0.000008f, t0); };  // about 1000 bytes
    {
        SyncBudget b = fresh();
        const double cap = b.capacity;
        EXPECT_TRUE(budget_admit(b, 0, 0, 0.3, t0));
        EXPECT_TRUE(budget_admit(b, 600, 0, 0.3, t0));
        EXPECT_FALSE(budget_admit(b, 600, 0, 0.3, t0));
        // Refilled after a second.
        EXPECT_TRUE(budget_admit(b, 600, 0, 0.3, t0 + kSec));
        // More than the capacity: only from a full bucket, once.
        SyncBudget full = fresh();
        EXPECT_TRUE(budget_admit(full, static_cast<uint64_t>(cap) * 3, 0, 0.3, t0));
        EXPECT_EQ(full.tokens, 0.0);
        EXPECT_FALSE(budget_admit(full, static_cast<uint64_t>(cap) * 3, 0, 0.3, t0));
    }
    {
        // Class 1 keeps (1 - 0.3) x capacity; then one overdraft of <= 10 % after the cool-down.
        SyncBudget b = fresh();
        const double cap = b.capacity;
        b.last_class1_ns = 0;  // no class-1 admission within the cool-down
        EXPECT_TRUE(budget_admit(b, static_cast<uint64_t>(cap * 0.3), 1, 0.3, t0));
        EXPECT_FALSE(budget_admit(b, static_cast<uint64_t>(cap * 0.05), 1, 0.3, t0));  // cool-down
        SyncBudget c = fresh();
        c.last_class1_ns = 0;
        c.tokens = cap * 0.7;
        c.last_refill_ns = 61 * kSec + t0;
        EXPECT_FALSE(budget_admit(c, static_cast<uint64_t>(cap * 0.2), 1, 0.3, 61 * kSec + t0));  // > 10 %
        EXPECT_TRUE(budget_admit(c, static_cast<uint64_t>(cap * 0.1), 1, 0.3, 61 * kSec + t0));
        EXPECT_FALSE(budget_admit(c, static_cast<uint64_t>(cap * 0.1), 1, 0.3, 61 * kSec + t0));  // cool-down
    }
    {
        // Class 2 borrows up to half the capacity per response; a refund pays the borrowing back first.
        SyncBudget b = fresh();
        const double cap = b.capacity;
        EXPECT_FALSE(budget_admit(b, static_cast<uint64_t>(cap * 0.6), 2, 0.3, t0));
        EXPECT_TRUE(budget_admit(b, static_cast<uint64_t>(cap * 0.5), 2, 0.3, t0));
        EXPECT_TRUE(budget_admit(b, static_cast<uint64_t>(cap * 0.5), 2, 0.3, t0));
        EXPECT_TRUE(budget_admit(b, static_cast<uint64_t>(cap * 0.5), 2, 0.3, t0));
        EXPECT_EQ(b.tokens, 0.0);
        const uint64_t borrowed = b.borrowed;
        budget_refund(b, borrowed + 100);
        EXPECT_EQ(b.borrowed, 0u);
        EXPECT_EQ(b.tokens, 100.0);
        budget_refund(b, 1'000'000);
        EXPECT_EQ(b.tokens, cap);
    }
}

TEST(ReplicationPending, LruOfOutstandingRequests) {
    PendingRequests p(3);
    p.record(1, 10, kSec);
    p.record(1, 11, kSec);
    p.record(2, 12, kSec);
    p.record(2, 13, kSec);  // pushes out (1, 10)
    EXPECT_FALSE(p.take(1, 10, kSec));
    EXPECT_TRUE(p.take(1, 11, kSec + 29 * kSec));
    EXPECT_FALSE(p.take(1, 11, kSec));              // taken once
    EXPECT_FALSE(p.take(2, 12, kSec + 30 * kSec));  // 30 s old
    EXPECT_FALSE(p.take(9, 13, kSec));              // another peer
    p.purge_peer(2);
    EXPECT_EQ(p.size(), 0u);
}

}  // namespace
}  // namespace qel::redex::replication
