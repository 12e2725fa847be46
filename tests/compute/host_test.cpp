// The daemon host: chain links, horizon word, snapshots, restores and forks.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "base/xxh3.hpp"
#include "compute/daemon_host.hpp"
#include "compute/test_daemons.hpp"

#include <fmt/format.h>

namespace qel::compute {
namespace {

using test_support::event_from;
using test_support::keypair_n;
using test_support::RecordingDaemon;

LedgerEntry ledger_entry(uint64_t publisher, std::string_view name) {
    return LedgerEntry{publisher, *zere::channel::ChannelName::make(name), std::nullopt};
}

TEST(CausalChain, HorizonWordVector) {
    // {1}: h = XXH3-64(01 00 00 00 00 00 00 00) = 0x2fbc593564db792e, so bits 46, 35 and 24
    EXPECT_EQ(horizon_bits(1), (uint64_t{1} << 24) | (uint64_t{1} << 35) | (uint64_t{1} << 46));
    DaemonHost host(std::make_unique<RecordingDaemon>(), keypair_n(1), {});
    auto out = host.process_event(event_from(1, 1));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0].link.horizon_encoded, (uint64_t{1} << 24) | (uint64_t{1} << 35) | (uint64_t{1} << 46));
}

TEST(CausalChain, FirstLinkParentAndSecond) {
    // xxhsum -H3 over the 32 bytes {0xd990a596b1f5a67b, 0, 0, 0}
    EXPECT_EQ(next_parent_hash(CausalLink{0xd990a596b1f5a67bull, 0, 0, 0}, {}), 0xcd6eabaa9973d25aull);
    // ... and over {0xd990a596b1f5a67b, 0, 1, 5} followed by "abc": the payload is streamed after the link
    EXPECT_EQ(next_parent_hash(CausalLink{0xd990a596b1f5a67bull, 0, 1, 5}, Bytes::copy_from("abc").span()),
              0xb7ff71448519d64bull);

    auto kp = keypair_n(2);
    const uint64_t origin = kp.origin_hash();
    DaemonHost host(std::make_unique<RecordingDaemon>("r", 2), kp, {});
    EXPECT_EQ(host.head(), (CausalLink{origin, 0, 0, 0}));
    auto out = host.process_event(event_from(99, 4, "p1"));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 2u);
    const auto& a = (*out)[0];
    const auto& b = (*out)[1];
    EXPECT_EQ(a.link.origin_hash, origin);
    EXPECT_EQ(a.link.sequence, 1u);
    auto first = CausalLink{origin, 0, 0, 0}.to_bytes();
    EXPECT_EQ(a.link.parent_hash, xxh3_64(std::span<const uint8_t>(first)));
    // one horizon word per delivery, consecutive sequences, the second parent covers the first link
    EXPECT_EQ(b.link.horizon_encoded, a.link.horizon_encoded);
    EXPECT_EQ(b.link.sequence, 2u);
    std::vector<uint8_t> joined(CausalLink::kSize + a.payload.size());
    a.link.write(joined.data());
    std::memcpy(joined.data() + CausalLink::kSize, a.payload.data(), a.payload.size());
    EXPECT_EQ(b.link.parent_hash, xxh3_64(std::span<const uint8_t>(joined)));
    EXPECT_EQ(host.head(), b.link);
    EXPECT_TRUE(host.last_payload().shares_storage_with(b.payload));
    EXPECT_EQ(host.outputs_emitted(), 2u);
    EXPECT_EQ(host.events_processed(), 1u);
}

TEST(CausalChain, HorizonRecording) {
    DaemonHost host(std::make_unique<RecordingDaemon>("quiet", 0), keypair_n(3), {});
    // no outputs: horizon and counter change, head does not
    ASSERT_TRUE(host.process_event(event_from(7, 0)));
    EXPECT_EQ(host.horizon().at(7), 0u);
    EXPECT_EQ(host.horizon_advances(), 0u);  // a new origin at sequence 0 is no advance
    EXPECT_EQ(host.head().sequence, 0u);
    EXPECT_EQ(host.events_processed(), 1u);
    ASSERT_TRUE(host.process_event(event_from(7, 5)));
    ASSERT_TRUE(host.process_event(event_from(7, 5)));  // not above: nothing
    ASSERT_TRUE(host.process_event(event_from(7, 3)));
    EXPECT_EQ(host.horizon().at(7), 5u);
    EXPECT_EQ(host.horizon_advances(), 1u);
    ASSERT_TRUE(host.process_event(event_from(8, 1)));
    EXPECT_EQ(host.horizon_word(), horizon_bits(7) | horizon_bits(8));
    // a failing process counts, and the horizon keeps its event
    auto f = host.process_event(event_from(9, 2, "fail"));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), DaemonError::process_failed("told to fail"));
    EXPECT_EQ(host.process_failures(), 1u);
    EXPECT_EQ(host.horizon().at(9), 2u);
}

TEST(CausalChain, SequenceOverflow) {
    auto kp = keypair_n(4);
    ForkPoint fork{Bytes::copy_from("x"), kp.origin_hash(),
                   CausalLink{kp.origin_hash(), 0, std::numeric_limits<uint64_t>::max() - 1, 0}};
    auto host = DaemonHost::from_fork(std::make_unique<RecordingDaemon>("r", 2), kp, fork, {});
    ASSERT_TRUE(host);
    auto out = host->process_event(event_from(1, 1, "y"));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), "daemon process failed: causal sequence overflow");
    // the first payload was linked and stays
    EXPECT_EQ(host->head().sequence, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(host->last_payload().as_string_view(), "y");
}

TEST(HostSnapshot, TakeAndRestore) {
    auto kp = keypair_n(5);
    DaemonHost host(std::make_unique<RecordingDaemon>(), kp, {});
    ASSERT_TRUE(host.process_event(event_from(11, 3, "ab")));
    ASSERT_TRUE(host.process_event(event_from(12, 9, "cd")));
    auto snap = host.take_snapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->entity_id, kp.entity_id());
    EXPECT_EQ(snap->through_seq, 2u);
    EXPECT_EQ(snap->head, host.head());
    EXPECT_EQ(snap->state.as_string_view(), "abcd");
    EXPECT_TRUE(snap->bindings_bytes.empty());  // no subscriptions: empty, not the 4-byte block
    EXPECT_EQ(snap->horizon.size(), 2u);
    EXPECT_EQ(snap->horizon_advances, 2u);
    EXPECT_FALSE(snap->identity_envelope);

    // restored in memory: continues the chain with the same horizon
    auto restored = DaemonHost::from_snapshot(std::make_unique<RecordingDaemon>(), kp, *snap, {});
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->head(), host.head());
    EXPECT_EQ(restored->horizon(), host.horizon());
    EXPECT_TRUE(restored->ledger()->empty());
    auto a = host.process_event(event_from(11, 4, "e"));
    auto b = restored->process_event(event_from(11, 4, "e"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->at(0).link.horizon_encoded, b->at(0).link.horizon_encoded);
    // ... the state stands in for the last payload of a decoded snapshot, whose horizon is empty
    auto decoded = StateSnapshot::from_bytes(snap->to_bytes());
    ASSERT_TRUE(decoded);
    auto from_bytes = DaemonHost::from_snapshot(std::make_unique<RecordingDaemon>(), kp, *decoded, {});
    ASSERT_TRUE(from_bytes);
    EXPECT_EQ(from_bytes->last_payload().as_string_view(), "abcd");
    EXPECT_TRUE(from_bytes->horizon().empty());
    auto c = from_bytes->process_event(event_from(1, 1, "z"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->at(0).link.parent_hash, next_parent_hash(snap->head, snap->state.span()));
    EXPECT_EQ(c->at(0).link.sequence, 3u);

    // a stateless daemon yields no snapshot
    DaemonHost stateless(std::make_unique<RecordingDaemon>("s", 1, false), keypair_n(6), {});
    EXPECT_FALSE(stateless.take_snapshot());
}

TEST(HostSnapshot, LedgerTravelsSorted) {
    auto kp = keypair_n(7);
    DaemonHost host(std::make_unique<RecordingDaemon>(), kp, {});
    host.ledger()->insert(ledger_entry(9, "b"));
    host.ledger()->insert(ledger_entry(2, "z"));
    host.ledger()->insert(ledger_entry(9, "a"));
    auto snap = host.take_snapshot();
    ASSERT_TRUE(snap);
    std::vector<LedgerEntry> expected{ledger_entry(2, "z"), ledger_entry(9, "a"), ledger_entry(9, "b")};
    EXPECT_EQ(snap->bindings_bytes, std::span<const uint8_t>(encode_subscription_ledger(expected)));
    auto restored = DaemonHost::from_snapshot(std::make_unique<RecordingDaemon>(), kp, *snap, {});
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->ledger()->sorted_entries(), expected);
}

TEST(HostSnapshot, RestoreRefusals) {
    auto kp = keypair_n(8);
    DaemonHost host(std::make_unique<RecordingDaemon>(), kp, {});
    auto snap = *host.take_snapshot();
    const std::string corrupt =
        "restore failed: snapshot bindings_bytes failed to decode — tampered or corrupt snapshot";

    // another identity: refused before restore runs
    auto other = keypair_n(9);
    auto d = std::make_unique<RecordingDaemon>();
    auto* raw = d.get();
    (void)raw;
    auto r = DaemonHost::from_snapshot(std::move(d), other, snap, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "restore failed: snapshot entity " + entity_id_text(kp.entity_id()) +
                                         " does not match keypair entity " + entity_id_text(other.entity_id()));
    int restores_seen = -1;
    struct Counting : test_support::RecordingDaemon {
        int* seen;
        explicit Counting(int* s) : seen(s) {}
        Result<void, DaemonError> restore(const Bytes& b) override {
            *seen = 1;
            return RecordingDaemon::restore(b);
        }
    };
    ASSERT_FALSE(DaemonHost::from_snapshot(std::make_unique<Counting>(&restores_seen), other, snap, {}));
    EXPECT_EQ(restores_seen, -1);

    // the daemon's own restore error comes back unchanged
    auto bad = snap;
    bad.state = Bytes::copy_from("bad");
    r = DaemonHost::from_snapshot(std::make_unique<RecordingDaemon>(), kp, bad, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DaemonError::restore_failed("bad state"));

    auto good_block = encode_subscription_ledger(std::vector<LedgerEntry>{ledger_entry(1, "c")});
    std::vector<std::pair<const char*, std::vector<uint8_t>>> blocks =
        {
            {"1 byte", {0}},
            {"2 bytes", {0, 0}},
            {"3 bytes", {0, 0, 0}},
            {"flag 2",
             [&] {
        auto b = good_block;
        b.back() = 2;
        return b;
             }()},
            {"one too many",
             [&] {
        auto b = good_block;
        b.push_back(0);
        return b;
             }()},
                                                              {"bad name",
                                                               [&] {
        auto b = good_block;
        b[14] = '/';
        return b;
                                                               }()},
        };
    for (const auto& [name, block] : blocks) {
        auto s = snap;
        s.bindings_bytes = Bytes(std::vector<uint8_t>(block));
        auto h = DaemonHost::from_snapshot(std::make_unique<RecordingDaemon>(), kp, s, {});
        ASSERT_FALSE(h) << name;
        EXPECT_EQ(h.error().to_string(), corrupt) << name;
    }
    auto s = snap;
    s.bindings_bytes = Bytes(std::vector<uint8_t>{0, 0, 0, 0});
    auto h = DaemonHost::from_snapshot(std::make_unique<RecordingDaemon>(), kp, s, {});
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->ledger()->empty());
    // a later duplicate key replaces the earlier
    std::vector<LedgerEntry> dup{LedgerEntry{1, *zere::channel::ChannelName::make("c"), std::vector<uint8_t>{1}},
                                 LedgerEntry{1, *zere::channel::ChannelName::make("c"), std::vector<uint8_t>{2}}};
    s.bindings_bytes = Bytes(encode_subscription_ledger(dup));
    h = DaemonHost::from_snapshot(std::make_unique<RecordingDaemon>(), kp, s, {});
    ASSERT_TRUE(h);
    ASSERT_EQ(h->ledger_entries().size(), 1u);
    EXPECT_EQ(h->ledger_entries()[0].token, (std::vector<uint8_t>{2}));
}

TEST(HostFork, ContinuesAtTheForkPoint) {
    auto kp = keypair_n(10);
    ForkPoint fork{Bytes::copy_from("parent-payload"), kp.origin_hash(), CausalLink{kp.origin_hash(), 5, 40, 6}};
    int seen = 0;
    struct NoRestore : test_support::RecordingDaemon {
        int* seen;
        explicit NoRestore(int* s) : seen(s) {}
        Result<void, DaemonError> restore(const Bytes&) override {
            ++*seen;
            return {};
        }
    };
    auto host = DaemonHost::from_fork(std::make_unique<NoRestore>(&seen), kp, fork, {});
    ASSERT_TRUE(host);
    EXPECT_EQ(seen, 0);
    auto out = host->process_event(event_from(1, 1));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->at(0).link.sequence, 41u);
    EXPECT_EQ(out->at(0).link.parent_hash, next_parent_hash(fork.head, fork.last_payload.span()));

    auto wrong = fork;
    wrong.chain_origin = 0x1234;
    auto r = DaemonHost::from_fork(std::make_unique<RecordingDaemon>(), kp, wrong, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().to_string(),
        fmt::format("restore failed: fork chain origin 0x1234 does not match keypair origin {:#x}", kp.origin_hash()));
}

}  // namespace
}  // namespace qel::compute
