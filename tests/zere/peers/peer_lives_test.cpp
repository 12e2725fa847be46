// The peers' record: its states move only by events (a table of event runs), eviction keeps the cause
// and tells its listeners, and the failure table's cap: made-up ids (failures of peers that never
// proved their id) fill it without pushing out a real peer's failure, and every failure still reaches
// the listeners.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "zere/peers/peer_lives.hpp"

namespace qel::zere::peers {
namespace {

TEST(PeerRecord, StatesMoveOnlyByTheirEvents) {
    constexpr uint64_t P = 9;
    using S = PeerState;
    struct Case {
        const char* name;
        std::function<void(PeerLives&)> events;
        PeerState want;
    };
    const std::vector<Case> cases =
        {
            {"nothing known", [](PeerLives&) {}, S::Alive},
            {"silence", [](PeerLives& r) { r.suspect(P, 1, 10); }, S::Suspected},
            {"silence, then traffic on another session",
             [](PeerLives& r) {
        r.suspect(P, 1, 10);
        r.heard_on(P, 2, false);
             },
             S::Alive},
            {"silence, then a failure",
             [](PeerLives& r) {
        r.suspect(P, 1, 10);
        (void)r.fail(P, 1, "c", 11);
             },
             S::Failed},
                            {"failed, then a claim's traffic",
                             [](PeerLives& r) {
        (void)r.fail(P, 1, "c", 11);
        r.heard_on(P, 2, false);
                             },
                             S::Failed},
        {"failed, then its own session",
         [](PeerLives& r) {
        (void)r.fail(P, 1, "c", 11);
        r.heard_on(P, 1, false);
         },
         S::Alive},
        {"failed, then a proving session",
         [](PeerLives& r) {
        (void)r.fail(P, 1, "c", 11);
        r.heard_on(P, 2, true);
         },
         S::Alive},
        {"failed, then traffic from before the failure",
         [](PeerLives& r) {
        (void)r.fail(P, 1, "c", 11);
        r.heard_since(P, 5, 1, true);
         },
         S::Failed},
        {"failed, then suspected again",
         [](PeerLives& r) {
        (void)r.fail(P, 1, "c", 11);
        r.suspect(P, 1, 12);
         },
         S::Failed},
        {"failed, then evicted",
         [](PeerLives& r) {
        (void)r.fail(P, 1, "c", 11);
        r.evicted(P);
         },
         S::Evicted},
        {"suspected, then evicted",
         [](PeerLives& r) {
        r.suspect(P, 1, 10);
        r.evicted(P);
         },
         S::Alive},
        {"evicted, then suspected",
         [](PeerLives& r) {
        (void)r.fail(P, 1, "c", 11);
        r.evicted(P);
        r.suspect(P, 1, 12);
         },
         S::Evicted},
        {"evicted, then a proven session installed",
         [](PeerLives& r) {
        (void)r.fail(P, 1, "c", 11);
        r.evicted(P);
        r.heard(P);
         },
         S::Alive},
        {"evicted, then an announcement signed after its silence",
         [](PeerLives& r) {
        (void)r.fail(P, 1, "c", 11, 1000);
        r.evicted(P);
        (void)r.signed_after(P, 1001);
         },
         S::Alive},
        {"evicted, then an old announcement",
         [](PeerLives& r) {
        (void)r.fail(P, 1, "c", 11, 1000);
        r.evicted(P);
        (void)r.signed_after(P, 999);
         },
         S::Evicted},
        };
    for (const Case& c : cases) {
        PeerLives record;
        c.events(record);
        EXPECT_EQ(record.state_of(P), c.want) << c.name;
        // The views agree with the state.
        const bool failed = c.want == S::Failed || c.want == S::Evicted;
        EXPECT_EQ(record.failure_of(P).has_value(), failed) << c.name;
        EXPECT_EQ(record.error_of(P).has_value(), failed) << c.name;
        EXPECT_EQ(record.failed_count(), failed ? 1u : 0u) << c.name;
        EXPECT_EQ(record.marked_count(), c.want == S::Alive ? 0u : 1u) << c.name;
    }
}

TEST(PeerRecord, EvictionKeepsTheCauseAndTellsItsListeners) {
    PeerLives record;
    auto owner = std::make_shared<int>(0);
    std::vector<uint64_t> told;
    record.listen_evictions(owner, [&](uint64_t peer) { told.push_back(peer); });
    ASSERT_TRUE(record.fail(4, 1, "its reliable stream 7 gave up: reset", 5));
    record.evicted(4);
    EXPECT_EQ(told, std::vector<uint64_t>{4});
    const auto error = record.error_of(4);
    ASSERT_TRUE(error && error->is_peer_failed() && error->peer_failure);
    EXPECT_EQ(error->peer_failure->cause, "its reliable stream 7 gave up: reset");
    // A second failure of an evicted peer is no news; a listener whose owner went is not called.
    EXPECT_FALSE(record.fail(4, 1, "again", 6));
    owner.reset();
    record.evicted(4);
    EXPECT_EQ(told.size(), 1u);
}

// The back listeners hear of every session installed and of every failure cleared, once each, and of
// nothing else (a suspicion that ends, a claim's traffic, a failure): a wait for a peer to be
// reachable again listens to them instead of looking again and again.
TEST(PeerRecord, BackListenersHearSessionsAndClearedFailures) {
    constexpr uint64_t P = 9;
    struct Case {
        const char* name;
        std::function<void(PeerLives&)> events;
        int backs;
        PeerState want;
    };
    const std::vector<Case> cases =
        {
            {"a session answered", [](PeerLives& r) { r.installed(P, false); }, 1, PeerState::Alive},
            {"silence, then traffic",
             [](PeerLives& r) {
        r.suspect(P, 1, 10);
        r.heard_on(P, 1, false);
             },
             0, PeerState::Alive},
            {"failed, then a claim's traffic and an answered session",
             [](PeerLives& r) {
        (void)r.fail(P, 1, "c", 11);
        r.heard_on(P, 2, false);
        r.installed(P, false);
             },
             1, PeerState::Failed},
                            {"failed, then a dialled session",
                             [](PeerLives& r) {
        (void)r.fail(P, 1, "c", 11);
        r.installed(P, true);
                             },
                             1, PeerState::Alive},
        {"failed, then its own session heard twice",
         [](PeerLives& r) {
        (void)r.fail(P, 1, "c", 11);
        r.heard_on(P, 1, false);
        r.heard_on(P, 1, false);
         },
         1, PeerState::Alive},
        {"evicted, then a fresh announcement",
         [](PeerLives& r) {
        (void)r.fail(P, 1, "c", 11, 1000);
        r.evicted(P);
        (void)r.signed_after(P, 1001);
         },
         1, PeerState::Alive},
        {"evicted, then heard quietly (the caller tells)",
         [](PeerLives& r) {
        (void)r.fail(P, 1, "c", 11);
        r.evicted(P);
        r.heard(P, false);
         },
         0, PeerState::Alive},
        };
    for (const Case& c : cases) {
        PeerLives record;
        auto owner = std::make_shared<int>(0);
        int backs = 0;
        record.listen_back(owner, [&](uint64_t peer) {
            EXPECT_EQ(peer, P);
            // Told outside the record's lock: the listener may read the record.
            (void)record.state_of(peer);
            ++backs;
        });
        c.events(record);
        EXPECT_EQ(backs, c.backs) << c.name;
        EXPECT_EQ(record.state_of(P), c.want) << c.name;
    }
}

TEST(PeerRecord, SuspicionsAreCapped) {
    PeerLives record;
    for (uint64_t id = 0; id < PeerLives::kMaxSuspected + 10; ++id) record.suspect(id, 1, 1);
    EXPECT_EQ(record.marked_count(), PeerLives::kMaxSuspected);
    EXPECT_EQ(record.suspicions_refused(), 10u);
    // A failure is held whatever the suspicions: it replaces the peer's suspicion.
    ASSERT_TRUE(record.fail(3, 1, "c", 2));
    EXPECT_EQ(record.marked_count(), PeerLives::kMaxSuspected);
    EXPECT_EQ(record.state_of(3), PeerState::Failed);
}

TEST(PeerFailureTable, UnprovenFailuresNeverPushOutProvenOnes) {
    constexpr size_t kCap = PeerLives::kMaxFailed;
    PeerLives board;
    auto owner = std::make_shared<int>(0);
    uint64_t told = 0;
    board.listen(owner, [&](const PeerFailureRecord&) { ++told; });
    uint64_t now = 1;
    const uint64_t real = 7;
    ASSERT_TRUE(board.fail(real, 1, "real", now++, 0, /*proven=*/true));
    // A flood of unproven ids, twice the cap: the oldest unproven ones go, the real one stays.
    for (uint64_t id = 1000; id < 1000 + 2 * kCap; ++id) ASSERT_TRUE(board.fail(id, 1, "made up", now++));
    EXPECT_EQ(board.failed_count(), kCap);
    EXPECT_TRUE(board.failure_of(real));
    EXPECT_FALSE(board.failure_of(1000));
    EXPECT_TRUE(board.failure_of(1000 + 2 * kCap - 1));
    EXPECT_EQ(told, 1 + 2 * kCap);

    // Proven failures push unproven ones out, and then the oldest proven one.
    for (uint64_t id = 1; id < kCap; ++id) ASSERT_TRUE(board.fail(100'000 + id, 1, "proven", now++, 0, true));
    EXPECT_EQ(board.failed_count(), kCap);
    EXPECT_FALSE(board.failure_of(1000 + 2 * kCap - 1)) << "an unproven failure outlived a proven newcomer";
    EXPECT_TRUE(board.failure_of(real));
    // A table of proven failures: an unproven one is told but not held; a proven one makes room.
    EXPECT_TRUE(board.fail(555, 1, "made up", now++));
    EXPECT_FALSE(board.failure_of(555));
    EXPECT_EQ(told, 1 + 2 * kCap + (kCap - 1) + 1);
    EXPECT_TRUE(board.fail(556, 1, "proven", now++, 0, true));
    EXPECT_TRUE(board.failure_of(556));
    EXPECT_FALSE(board.failure_of(real)) << "the oldest proven failure goes for a proven newcomer";
    EXPECT_EQ(board.failed_count(), kCap);
}

}  // namespace
}  // namespace qel::zere::peers
