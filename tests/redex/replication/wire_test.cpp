#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "redex/replication/wire.hpp"

namespace qel::redex::replication {
namespace {

ChannelId chan(uint8_t fill) {
    ChannelId id{};
    id.fill(fill);
    return id;
}

TEST(ReplicationWire, EachMessageRoundTrips) {
    Heartbeat hb{chan(1), 77, 1, 1234567, 9, 0xABCDEF, 8};
    auto hb_bytes = encode(hb);
    ASSERT_EQ(hb_bytes.size(), kHeartbeatFollowingEpochBytes);
    EXPECT_EQ(hb_bytes[0], 0x00);
    EXPECT_EQ(hb_bytes[1], 0x0E);
    EXPECT_EQ(hb_bytes[2], 0x22);
    EXPECT_EQ(*decode_heartbeat(hb_bytes), hb);

    SyncRequest rq{chan(2), 5, 262144, 0x1122334455667788ull, 2};
    auto rq_bytes = encode(rq);
    ASSERT_EQ(rq_bytes.size(), 56u);
    EXPECT_EQ(rq_bytes[43], 0x00);  // 262144 little-endian: 00 00 04 00
    EXPECT_EQ(rq_bytes[45], 0x04);
    EXPECT_EQ(*decode_sync_request(rq_bytes), rq);

    SyncResponse rs{chan(3), 10, 4, 99, {}};
    rs.entries.push_back({10, Bytes::copy_from(std::string_view("abc"))});
    rs.entries.push_back({11, Bytes{}});
    auto rs_bytes = encode(rs);
    EXPECT_EQ(rs_bytes.size(), 63u + 12 + 3 + 12);
    EXPECT_EQ(*decode_sync_response(rs_bytes), rs);

    SyncReject rj{chan(4), 8, RejectReason::SkipAhead, 20, 5, "since_seq 8 below first retained event"};
    auto rj_bytes = encode(rj);
    EXPECT_EQ(rj_bytes.size(), 62 + rj.text.size());
    EXPECT_EQ(*decode_sync_reject(rj_bytes), rj);

    for (const Vote& v :
         {Vote{chan(5), Vote::Kind::Request, 3, 2, 100, false}, Vote{chan(5), Vote::Kind::Answer, 3, 0, 0, true},
          Vote{chan(5), Vote::Kind::PreRequest, 4, 2, 100, false},
          Vote{chan(5), Vote::Kind::PreAnswer, 4, 0, 0, true}}) {
        auto vb = encode(v);
        ASSERT_EQ(vb.size(), kVoteBytes);
        EXPECT_EQ(*decode_vote(vb), v);
        auto any = decode_message(vb);
        ASSERT_TRUE(any);
        EXPECT_EQ(std::get<Vote>(*any), v);
    }
    auto bad_kind = encode(Vote{chan(5), Vote::Kind::Answer, 3, 0, 0, true});
    bad_kind[35] = 4;
    EXPECT_EQ(decode_vote(bad_kind).error().kind, DecodeError::Kind::BadCode);
}

// The member list a heartbeat carries under "standard" placement: a count byte at 76, the ids, the
// proposer, the flags and the commit point (a list without the last reads commit point 0, one without
// the last three proposer 0, not agreed).
TEST(ReplicationWire, HeartbeatMemberList) {
    Heartbeat hb{chan(1), 77, 1, 1234567, 9, 0xABCDEF, 8, {0x11, 0x2233445566778899ull, 0x77}, 0x77, true, 0x4321};
    auto b = encode(hb);
    ASSERT_EQ(b.size(), kHeartbeatFollowingEpochBytes + 1 + size_t{3} * 8 + 17);
    EXPECT_EQ(b[76], 3);
    EXPECT_EQ(b[77], 0x11);
    EXPECT_EQ(b[101], 0x77);
    EXPECT_EQ(b[109], 1);
    EXPECT_EQ(b[110], 0x21);
    EXPECT_EQ(b[111], 0x43);
    EXPECT_EQ(*decode_heartbeat(b), hb);
    EXPECT_EQ(std::get<Heartbeat>(*decode_message(b)), hb);
    auto uncommitted = hb;
    uncommitted.committed = 0;
    EXPECT_EQ(*decode_heartbeat(std::vector<uint8_t>(b.begin(), b.end() - 8)), uncommitted);
    auto unlabelled = std::vector<uint8_t>(b.begin(), b.end() - 17);
    auto plain = uncommitted;
    plain.proposer = 0;
    plain.agreed = false;
    EXPECT_EQ(*decode_heartbeat(unlabelled), plain);
    b = unlabelled;
    // A count of 0 or above 16, or ids cut short, make the message undecodable.
    auto zero = b;
    zero.resize(77);
    zero[76] = 0;
    EXPECT_EQ(decode_heartbeat(zero).error().kind, DecodeError::Kind::BadCode);
    auto many = b;
    many[76] = 17;
    EXPECT_EQ(decode_heartbeat(many).error().kind, DecodeError::Kind::BadCode);
    auto cut = std::vector<uint8_t>(b.begin(), b.end() - 1);
    EXPECT_EQ(decode_heartbeat(cut).error().kind, DecodeError::Kind::Truncated);
    EXPECT_EQ(decode_heartbeat(cut).error().needed, b.size());
}

// After the commit point, the nodes heard holding the list (a count byte and the ids), and the flag of
// an answer for a name the sender has not opened (bit 1 of the flags). A count of 0 or above 64, or ids
// cut short, make the message undecodable; a heartbeat without them reads none.
TEST(ReplicationWire, HeartbeatBackersAndUnopenedFlag) {
    Heartbeat hb{chan(1), 0, 3, 5, 0, 0, 0, {0x11, 0x22}, 0x11, false, 0};
    hb.unopened = true;
    hb.backers = {0x11, 0x22, 0x99};
    auto b = encode(hb);
    const size_t list_end = kHeartbeatFollowingEpochBytes + 1 + size_t{2} * 8 + 17;
    ASSERT_EQ(b.size(), list_end + 1 + size_t{3} * 8);
    EXPECT_EQ(b[list_end - 9], 2);  // flags: not agreed, not opened
    EXPECT_EQ(b[list_end], 3);
    EXPECT_EQ(*decode_heartbeat(b), hb);
    auto bare = hb;
    bare.backers.clear();
    EXPECT_EQ(*decode_heartbeat(std::vector<uint8_t>(b.begin(), b.begin() + list_end)), bare);
    for (uint8_t count : {uint8_t{0}, uint8_t{65}}) {
        auto bad = b;
        bad[list_end] = count;
        EXPECT_EQ(decode_heartbeat(bad).error().kind, DecodeError::Kind::BadCode) << int(count);
    }
    auto cut = std::vector<uint8_t>(b.begin(), b.end() - 1);
    EXPECT_EQ(decode_heartbeat(cut).error().kind, DecodeError::Kind::Truncated);
    // More than the cap travel as the first 64.
    hb.backers.clear();
    for (uint64_t id = 1; id <= 70; ++id) hb.backers.push_back(id);
    auto capped = *decode_heartbeat(encode(hb));
    EXPECT_EQ(capped.backers.size(), kMaxHeartbeatBackers);
    EXPECT_EQ(capped.backers.back(), 64u);
}

TEST(ReplicationWire, FixedSizeMessagesAtTheirEdges) {
    auto hb = encode(Heartbeat{chan(1), 3, 0, 4, 0, 0});
    // The 52-byte form reads log epoch and following as 0, the 68-byte one following epoch as 0.
    auto short_hb = std::vector<uint8_t>(hb.begin(), hb.begin() + 52);
    auto d = decode_heartbeat(short_hb);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->log_epoch, 0u);
    EXPECT_EQ(d->following, 0u);
    auto mid_hb = std::vector<uint8_t>(hb.begin(), hb.begin() + 68);
    ASSERT_TRUE(decode_heartbeat(mid_hb));
    EXPECT_EQ(decode_heartbeat(mid_hb)->following_epoch, 0u);
    auto too_short = std::vector<uint8_t>(hb.begin(), hb.begin() + 51);
    EXPECT_EQ(decode_heartbeat(too_short).error().kind, DecodeError::Kind::Truncated);
    EXPECT_EQ(decode_heartbeat(too_short).error().needed, 52u);
    for (uint8_t role : {0, 1, 2, 3}) {
        hb[43] = role;
        EXPECT_TRUE(decode_heartbeat(hb)) << int(role);
    }
    hb[43] = 4;
    EXPECT_EQ(decode_heartbeat(hb).error().kind, DecodeError::Kind::BadCode);

    auto rq = encode(SyncRequest{chan(2), 1, 2, 3, 1});
    auto rq55 = std::vector<uint8_t>(rq.begin(), rq.begin() + 55);
    EXPECT_EQ(decode_sync_request(rq55)->budget_class, 0);
    auto rq54 = std::vector<uint8_t>(rq.begin(), rq.begin() + 54);
    EXPECT_EQ(decode_sync_request(rq54).error().kind, DecodeError::Kind::Truncated);
    for (auto [byte, want] :
         std::vector<std::pair<uint8_t, uint8_t>>{{0, 0}, {1, 1}, {2, 2}, {3, 0}, {7, 0}, {255, 0}}) {
        rq[55] = byte;
        EXPECT_EQ(decode_sync_request(rq)->budget_class, want) << int(byte);
    }
    // A request to a member naming the leader and its epoch: 72 bytes; shorter, or naming leader 0,
    // it is a request to the leader.
    SyncRequest via{chan(2), 1, 2, 3, 1};
    via.via_leader = 77;
    via.via_epoch = 5;
    const auto v = encode(via);
    ASSERT_EQ(v.size(), kSyncRequestViaBytes);
    EXPECT_EQ(*decode_sync_request(v), via);
    EXPECT_EQ(decode_sync_request(std::vector<uint8_t>(v.begin(), v.end() - 1))->via_leader, 0u);
    auto zero = v;
    std::fill(zero.begin() + 56, zero.begin() + 64, 0);
    EXPECT_EQ(*decode_sync_request(zero), (SyncRequest{chan(2), 1, 2, 3, 1}));
}

TEST(ReplicationWire, RefusesWrongHeads) {
    auto hb = encode(Heartbeat{chan(1), 3, 0, 4, 0, 0});
    auto swapped = hb;
    swapped[0] = 0x0E;
    swapped[1] = 0x00;  // big-endian order
    auto e = decode_heartbeat(swapped);
    EXPECT_EQ(e.error().kind, DecodeError::Kind::WrongPrefix);
    EXPECT_EQ(e.error().prefix, 0x000E);
    EXPECT_EQ(decode_message(swapped).error().kind, DecodeError::Kind::WrongPrefix);
    EXPECT_EQ(decode_sync_response(hb).error().kind, DecodeError::Kind::WrongTag);
    EXPECT_EQ(decode_sync_response(hb).error().found, 0x22);
    EXPECT_EQ(decode_sync_response(hb).error().expected, 0x21);
    auto frag = hb;
    frag[2] = kTagFragment;  // fragments are put together first, never decoded as a message
    EXPECT_EQ(decode_message(frag).error().kind, DecodeError::Kind::WrongTag);
    frag[2] = 0x1F;
    EXPECT_EQ(decode_message(frag).error().kind, DecodeError::Kind::WrongTag);
    EXPECT_EQ(decode_message(std::vector<uint8_t>{0x00, 0x0E}).error().kind, DecodeError::Kind::Truncated);
    EXPECT_FALSE(peek_channel(std::vector<uint8_t>(34, 0)));
}

TEST(ReplicationWire, SyncResponseDecoding) {
    SyncResponse empty{chan(7), 5, 0, 1, {}};
    auto b = encode(empty);
    ASSERT_EQ(b.size(), 63u);
    EXPECT_TRUE(decode_sync_response(b)->entries.empty());

    auto one = b;
    one[59] = 1;  // count 1 with nothing after the head
    auto e = decode_sync_response(one).error();
    EXPECT_EQ(e.kind, DecodeError::Kind::Truncated);
    EXPECT_EQ(e.needed, 75u);
    EXPECT_EQ(e.available, 63u);

    auto million = b;
    million[59] = 0x40;
    million[60] = 0x42;
    million[61] = 0x0F;  // 1,000,000
    EXPECT_EQ(decode_sync_response(million).error().kind, DecodeError::Kind::Truncated);

    // An entry whose length runs past the end, up to the u32 maximum: the needed length is exact.
    SyncResponse r{chan(7), 5, 0, 1, {{5, Bytes::copy_from(std::string_view("xyz"))}}};
    auto rb = encode(r);
    for (uint32_t len : {4u, 0xFFFFFFFFu}) {
        auto bad = rb;
        for (int i = 0; i < 4; ++i) bad[63 + 8 + i] = static_cast<uint8_t>(len >> (8 * i));
        auto err = decode_sync_response(bad).error();
        EXPECT_EQ(err.kind, DecodeError::Kind::Truncated);
        EXPECT_EQ(err.needed, uint64_t{75} + len);
    }
    // Bytes after the last declared entry are ignored (fewer than an epoch-range head).
    auto extra = rb;
    extra.push_back(0xEE);
    EXPECT_EQ(*decode_sync_response(extra), r);
}

// The leader's epoch ranges after the entries: round trip, only the latest kMaxEpochPairs sent, and a
// list that is cut short or not ascending refuses the whole response.
TEST(ReplicationWire, SyncResponseEpochRanges) {
    SyncResponse r{chan(7), 5, 0, 1, {{5, Bytes::copy_from(std::string_view("xyz"))}}};
    r.epochs = EpochRanges{9, 6, {{0, 1}, {4, 3}, {5, 9}}};
    auto b = encode(r);
    ASSERT_EQ(b.size(), 63u + 12 + 3 + 20 + 3 * 16);
    EXPECT_EQ(*decode_sync_response(b), r);
    // Its head survives a cut tail as a response without ranges.
    auto head = decode_sync_response_prefix(std::span<const uint8_t>(b).first(63 + 15));
    ASSERT_TRUE(head);
    EXPECT_FALSE(head->epochs);

    SyncResponse many = r;
    many.epochs->pairs.clear();
    for (uint64_t i = 0; i < kMaxEpochPairs + 3; ++i) many.epochs->pairs.push_back({i * 10, i + 1});
    auto mb = decode_sync_response(encode(many));
    ASSERT_TRUE(mb);
    ASSERT_EQ(mb->epochs->pairs.size(), kMaxEpochPairs);
    EXPECT_EQ(mb->epochs->pairs.front(), (EpochPair{30, 4}));

    const size_t pairs_at = 63 + 15 + 20;
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> edit;
    };
    const std::vector<Case> broken = {
        {"cut inside a pair", [](auto& v) { v.pop_back(); }},
        {"first seqs out of order", [&](auto& v) { v[pairs_at + 16] = 0; }},  // 2nd pair's first seq 0
        {"epochs out of order", [&](auto& v) { v[pairs_at + 24] = 0; }},      // 2nd pair's epoch 0
    };
    for (const auto& c : broken) {
        auto bad = b;
        c.edit(bad);
        EXPECT_FALSE(decode_sync_response(bad)) << c.name;
    }
}

// The write ids after the ranges: round trip, only the latest kMaxDedupMarks sent, none without
// ranges, and a list cut short, not ascending or over the cap refuses the whole response.
TEST(ReplicationWire, SyncResponseWriteIds) {
    SyncResponse r{chan(7), 5, 0, 1, {{5, Bytes::copy_from(std::string_view("xyz"))}}};
    r.epochs = EpochRanges{9, 6, {{0, 1}}};
    DedupId a{}, b{};
    a.fill(0xA1);
    b.fill(0xB2);
    r.dedup = {{2, a}, {5, b}};
    auto bytes = encode(r);
    ASSERT_EQ(bytes.size(), 63u + 12 + 3 + 20 + 16 + 4 + 2 * 24);
    EXPECT_EQ(*decode_sync_response(bytes), r);

    SyncResponse bare = r;
    bare.epochs.reset();
    auto decoded = decode_sync_response(encode(bare));
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->dedup.empty());

    SyncResponse many = r;
    many.dedup.clear();
    for (uint64_t i = 0; i < kMaxDedupMarks + 2; ++i) many.dedup.push_back({i, a});
    auto mb = decode_sync_response(encode(many));
    ASSERT_TRUE(mb);
    ASSERT_EQ(mb->dedup.size(), kMaxDedupMarks);
    EXPECT_EQ(mb->dedup.front().seq, 2u);

    const size_t marks_at = 63 + 15 + 20 + 16;
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> edit;
    };
    const std::vector<Case> broken = {
        {"cut inside a mark", [](auto& v) { v.pop_back(); }},
        {"seqs out of order", [&](auto& v) { v[marks_at + 4 + 24] = 2; }},  // 2nd mark's seq 2
        {"count over the cap", [&](auto& v) { v[marks_at + 1] = 0xFF; }},
    };
    for (const auto& c : broken) {
        auto bad = bytes;
        c.edit(bad);
        EXPECT_FALSE(decode_sync_response(bad)) << c.name;
    }
}

TEST(ReplicationWire, SyncRejectDecodingAndTextCut) {
    SyncReject rj{chan(9), 1, RejectReason::ChannelMismatch, 0, 2, ""};
    auto b = encode(rj);
    ASSERT_EQ(b.size(), 62u);
    EXPECT_EQ(*decode_sync_reject(b), rj);
    SyncReject unservable{chan(9), 3, RejectReason::Unservable, 0, 4, "leader cannot serve seq 3: not held"};
    EXPECT_EQ(*decode_sync_reject(encode(unservable)), unservable);
    for (uint8_t reason : {0, 6, 255}) {
        auto bad = b;
        bad[43] = reason;
        auto e = decode_sync_reject(bad).error();
        EXPECT_EQ(e.kind, DecodeError::Kind::BadCode);
        EXPECT_EQ(e.found, reason);
    }
    // Text length past the end, and text that is not UTF-8.
    auto long_len = b;
    long_len[60] = 3;
    EXPECT_EQ(decode_sync_reject(long_len).error().needed, 65u);
    auto bad_utf8 = long_len;
    bad_utf8.insert(bad_utf8.end(), {0xC3, 0x28, 0x41});
    EXPECT_EQ(decode_sync_reject(bad_utf8).error().kind, DecodeError::Kind::InvalidUtf8);

    // 70,000 bytes of text whose byte 65535 lies inside a two-byte character: cut before it.
    std::string text(65534, 'a');
    text += "\xC3\xA9";  // bytes 65534 and 65535
    text += std::string(70000 - text.size(), 'b');
    rj.text = text;
    auto cut = encode(rj);
    auto back = decode_sync_reject(cut);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->text.size(), 65534u);
    EXPECT_EQ(back->text, std::string(65534, 'a'));
    // A text of exactly 65535 single-byte characters stays whole.
    rj.text = std::string(65535, 'z');
    EXPECT_EQ(decode_sync_reject(encode(rj))->text.size(), 65535u);
    EXPECT_EQ(utf8_cut("\xE2\x82\xAC", 2), 0u);
    EXPECT_EQ(utf8_cut("ab\xE2\x82\xAC", 4), 2u);
}

TEST(ReplicationWire, LargeMessagesSplitIntoOrderedFragments) {
    SyncResponse r{chan(3), 0, 0, 1, {}};
    r.entries.push_back({0, Bytes(std::vector<uint8_t>(20000, 0x5A))});
    auto whole = encode(r);
    auto events = split_for_send(whole, r.channel_id, 42);
    ASSERT_EQ(events.size(), 3u);
    std::vector<uint8_t> joined;
    uint32_t expect_offset = 0;
    for (const auto& ev : events) {
        EXPECT_LE(ev.size(), kMaxEventBytes);
        auto f = decode_fragment(ev.span());
        ASSERT_TRUE(f);
        EXPECT_EQ(f->message_id, 42u);
        EXPECT_EQ(f->total, whole.size());
        EXPECT_EQ(f->offset, expect_offset);
        expect_offset += static_cast<uint32_t>(f->chunk.size());
        joined.insert(joined.end(), f->chunk.begin(), f->chunk.end());
    }
    EXPECT_EQ(joined, whole);
    // A message that fits goes as itself.
    auto small = encode(Heartbeat{chan(3), 1, 0, 0, 0, 0});
    auto alone = split_for_send(small, chan(3), 1);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0].to_vector(), small);
    std::vector<uint8_t> exact(kMaxEventBytes, 1);
    EXPECT_EQ(split_for_send(exact, chan(3), 1).size(), 1u);
    exact.push_back(1);
    EXPECT_EQ(split_for_send(exact, chan(3), 1).size(), 2u);
}

TEST(ReplicationWire, DecodeErrorTexts) {
    DecodeError t;
    t.kind = DecodeError::Kind::Truncated;
    t.needed = 75;
    t.available = 63;
    EXPECT_EQ(t.to_string(), "replication message truncated: needed 75 bytes, have 63");
    DecodeError p;
    p.kind = DecodeError::Kind::WrongPrefix;
    p.prefix = 0x000E;
    EXPECT_EQ(p.to_string(), "replication message has prefix 0x000e, expected 0x0e00");
}

}  // namespace
}  // namespace qel::redex::replication
