#include <gtest/gtest.h>

#include <string>

#include "zere/authority/admission.hpp"

namespace qel::zere::authority {
namespace {

constexpr uint64_t kSec = 1'000'000'000ULL;

TEST(AdmissionReplayConfig, RulesApplyInOrderWithTheirTexts) {
    struct Case {
        AdmissionReplayConfig config;
        const char* error;  // nullptr: valid
    };
    const Case cases[] = {
        {{65536, 4096, 16384, 4096}, nullptr},
        {{10, 9, 9, 1}, nullptr},  // external pool of 1, met exactly
        {{10, 9, 0, 10}, nullptr},
        {{0, 0, 0, 0}, "replay max_entries must be > 0"},
        {{10, 0, 0, 1}, "replay max_entries_per_caller must be > 0"},
        {{10, 10, 0, 10}, "replay max_entries_per_caller (10) must be < max_entries (10)"},
        {{10, 9, 0, 0}, "replay max_entries_per_external_org must be > 0"},
        {{10, 9, 10, 1},
         "replay owner_reserved_entries (10) must be < max_entries (10); a reserve at or above the global cap "
         "leaves external callers nothing"},
        {{10, 9, 9, 2},
         "replay max_entries_per_external_org (2) must be <= the external pool (1 = max_entries - "
         "owner_reserved_entries)"},
        {{65536, 4096, 16384, 49153},
         "replay max_entries_per_external_org (49153) must be <= the external pool (49152 = max_entries - "
         "owner_reserved_entries)"},
    };
    for (const auto& c : cases) {
        auto bad = check_replay_config(c.config);
        auto built = OrgAdmissionReplay::try_create(c.config);
        if (c.error == nullptr) {
            EXPECT_FALSE(bad.has_value()) << *bad;
            ASSERT_TRUE(built.has_value());
            EXPECT_EQ((*built)->total_entries(), 0u);
            EXPECT_EQ((*built)->external_entries(), 0u);
            EXPECT_EQ((*built)->caller_count() + (*built)->org_count(), 0u);
            for (uint8_t r = 3; r <= 6; ++r) EXPECT_EQ((*built)->refusals(static_cast<ReplayVerdict>(r)), 0u);
        } else {
            ASSERT_TRUE(bad.has_value()) << c.error;
            EXPECT_EQ(*bad, c.error);
            ASSERT_FALSE(built.has_value());
            EXPECT_EQ(built.error().message, std::string("invalid AdmissionReplayConfig: ") + c.error);
        }
    }
    EXPECT_EQ(OrgAdmissionReplay::create({})->external_pool(), 49152u);
}

using Id32 = OrgAdmissionReplay::Id32;
Id32 id(uint8_t b) {
    Id32 v{};
    v.fill(b);
    return v;
}

TEST(OrgAdmissionReplay, RefusesRepeatsAndReusedCallIdsUntilForgotten) {
    auto replay = OrgAdmissionReplay::create({10, 9, 2, 8});
    const Id32 caller = id(1), own = id(0xA0), key = id(7), other_key = id(8);
    using V = ReplayVerdict;
    uint64_t now = 100 * kSec;
    EXPECT_EQ(replay->check_and_record(caller, own, own, 5, key, now + 10 * kSec, now), V::Recorded);
    EXPECT_EQ(replay->check_and_record(caller, own, own, 5, key, now + 10 * kSec, now), V::Replay);
    EXPECT_EQ(replay->check_and_record(caller, own, own, 5, other_key, now + 10 * kSec, now), V::CallIdCollision);
    // Another caller may use the same call id.
    EXPECT_EQ(replay->check_and_record(id(2), own, own, 5, key, now + 10 * kSec, now), V::Recorded);
    // At the forget-at instant the entry is replaced by the new proof.
    now += 10 * kSec;
    EXPECT_EQ(replay->check_and_record(caller, own, own, 5, other_key, now + 10 * kSec, now), V::Recorded);
    EXPECT_EQ(replay->check_and_record(caller, own, own, 5, other_key, now + 10 * kSec, now), V::Replay);
    EXPECT_EQ(replay->total_entries(), 2u);
    EXPECT_EQ(replay->external_entries(), 0u);
}

TEST(OrgAdmissionReplay, EachLimitRefusesInOrderAndPurgesExpiredEntriesFirst) {
    // 10 in all, 2 kept for the provider's own organisation (external pool 8), 9 per caller, 4 per
    // external organisation.
    auto replay = OrgAdmissionReplay::create({10, 9, 2, 4});
    const Id32 own = id(0xA0), org_b = id(0xB0), org_c = id(0xC0), org_d = id(0xD0);
    using V = ReplayVerdict;
    constexpr uint64_t now = 1000 * kSec, later = now + 60 * kSec;
    uint64_t call = 0;
    auto record = [&](const Id32& caller, const Id32& org, uint64_t forget_at, uint64_t at = 1000 * kSec) {
        ++call;
        return replay->check_and_record(caller, org, own, call, id(static_cast<uint8_t>(call)), forget_at, at);
    };

    // Per external organisation: org B's fifth entry is refused; an expired one of B makes room.
    ASSERT_EQ(record(id(1), org_b, now + kSec), V::Recorded);  // forgotten at now + 1 s
    for (int i = 0; i < 3; ++i) ASSERT_EQ(record(id(1), org_b, later), V::Recorded);
    EXPECT_EQ(record(id(2), org_b, later), V::PerOrganizationReplayCapacity);
    EXPECT_EQ(record(id(2), org_b, later, now + kSec), V::Recorded);  // the purge took the expired one
    // External pool (8): org C fills it to 8 with 4, org D is refused by the pool, not by its own limit.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(record(id(3), org_c, later), V::Recorded);
    EXPECT_EQ(replay->external_entries(), 8u);
    EXPECT_EQ(record(id(4), org_d, later), V::ExternalPoolReplayCapacity);
    // The reserve: the provider's own organisation still gets its 2, then all entries are taken.
    EXPECT_EQ(record(id(5), own, later), V::Recorded);
    EXPECT_EQ(record(id(5), own, later), V::Recorded);
    const uint64_t last_own = call;
    EXPECT_EQ(record(id(6), own, later), V::ReplayCapacity);
    EXPECT_EQ(replay->total_entries(), 10u);
    // Repeats are still told apart while the cache is full.
    const Id32 last_key = id(static_cast<uint8_t>(last_own));
    EXPECT_EQ(replay->check_and_record(id(5), own, own, last_own, last_key, later, now), V::Replay);
    EXPECT_EQ(replay->check_and_record(id(5), own, own, last_own, id(0xEE), later, now), V::CallIdCollision);
    EXPECT_EQ(replay->refusals(V::PerOrganizationReplayCapacity), 1u);
    EXPECT_EQ(replay->refusals(V::ExternalPoolReplayCapacity), 1u);
    EXPECT_EQ(replay->refusals(V::ReplayCapacity), 1u);

    // Once the entries are forgotten everything is free again.
    EXPECT_EQ(record(id(6), own, later + kSec, later), V::Recorded);
    EXPECT_EQ(replay->total_entries(), 1u);
    EXPECT_EQ(replay->caller_count(), 1u);
    EXPECT_EQ(replay->org_count(), 1u);
}

TEST(OrgAdmissionReplay, ACallerOverItsOwnLimitIsRefusedAfterItsExpiredEntriesGo) {
    auto replay = OrgAdmissionReplay::create({10, 3, 2, 8});
    const Id32 caller = id(1), own = id(0xA0);
    const uint64_t now = 1000 * kSec;
    ASSERT_EQ(replay->check_and_record(caller, own, own, 1, id(1), now + kSec, now), ReplayVerdict::Recorded);
    ASSERT_EQ(replay->check_and_record(caller, own, own, 2, id(2), now + 9 * kSec, now), ReplayVerdict::Recorded);
    ASSERT_EQ(replay->check_and_record(caller, own, own, 3, id(3), now + 9 * kSec, now), ReplayVerdict::Recorded);
    EXPECT_EQ(replay->check_and_record(caller, own, own, 4, id(4), now + 9 * kSec, now),
              ReplayVerdict::PerCallerReplayCapacity);
    EXPECT_EQ(replay->refusals(ReplayVerdict::PerCallerReplayCapacity), 1u);
    EXPECT_EQ(replay->check_and_record(caller, own, own, 4, id(4), now + 9 * kSec, now + kSec),
              ReplayVerdict::Recorded);
    EXPECT_EQ(replay->total_entries(), 3u);
}

TEST(AdmissionClock, WallDeadlinesBecomeMonotonicInstants) {
    const AdmissionClock clock{1'700'000'000 * kSec, 5 * kSec};
    EXPECT_EQ(clock.instant_for(clock.wall_ns - 10 * kSec), 5 * kSec);  // before the capture: the capture
    EXPECT_EQ(clock.instant_for(clock.wall_ns + 1'500'000'000ULL), 5 * kSec + 1'500'000'000ULL);
    EXPECT_EQ(clock.now_secs(), 1'700'000'000u);
}

TEST(AdmissionClockDeathTest, AnInstantPastTheMonotonicRangeStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const AdmissionClock clock{0, UINT64_MAX - 5};
    EXPECT_DEATH((void)clock.instant_for(10), "admission deadline past the monotonic clock's range");
}

TEST(AdmissionRateLimitConfig, AZeroValueIsNamed) {
    struct Case {
        AdmissionRateLimitConfig config;
        const char* detail;
    };
    const Case cases[] = {
        {{4096, 64, 8}, nullptr},
        {{4096, 0, 8}, "burst must be > 0"},
        {{4096, 64, 0}, "refill_per_sec must be > 0"},
        {{0, 64, 8}, "max_tracked_callers must be > 0"},
        {{0, 0, 0}, "burst must be > 0"},
    };
    for (const auto& c : cases) {
        auto built = AdmissionRateLimiter::try_create(c.config);
        if (c.detail == nullptr) {
            ASSERT_TRUE(built.has_value());
            EXPECT_EQ((*built)->rejected_total(), 0u);
            EXPECT_EQ((*built)->tracked_callers(), 0u);
        } else {
            ASSERT_FALSE(built.has_value()) << c.detail;
            EXPECT_EQ(built.error().message, std::string("invalid admission rate-limit config: ") + c.detail);
        }
    }
}

TEST(AdmissionLimitsDeathTest, InvalidBuiltInLimitsStopTheProcessWithTheirText) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        OrgAdmissionReplay::create({10, 10, 0, 10}),
        "invalid AdmissionReplayConfig: replay max_entries_per_caller \\(10\\) must be < max_entries \\(10\\)");
    EXPECT_DEATH(AdmissionRateLimiter::create({4096, 64, 0}),
                 "invalid admission rate-limit config: refill_per_sec must be > 0");
}

TEST(AdmissionRateLimiter, RefusesAnEmptyBucketAndRefillsByWholeSeconds) {
    auto limiter = AdmissionRateLimiter::create({});
    constexpr uint64_t caller = 42;
    uint64_t t = 1000 * kSec;

    // Never refused: no bucket, always allowed.
    EXPECT_TRUE(limiter->check(caller, t));
    EXPECT_FALSE(limiter->tokens(caller).has_value());

    limiter->charge_failure(caller, t);
    EXPECT_EQ(limiter->tokens(caller), 63u);
    for (int i = 0; i < 70; ++i) limiter->charge_failure(caller, t);  // never below zero
    EXPECT_EQ(limiter->tokens(caller), 0u);
    EXPECT_FALSE(limiter->check(caller, t));
    EXPECT_FALSE(limiter->check(caller, t + kSec - 1));  // under a second adds nothing
    EXPECT_EQ(limiter->rejected_total(), 2u);

    // 1.5 s: one whole second, 8 tokens, and the refill instant moves to now (the half is dropped).
    EXPECT_TRUE(limiter->check(caller, t + kSec + kSec / 2));
    EXPECT_EQ(limiter->tokens(caller), 8u);
    EXPECT_TRUE(limiter->check(caller, t + 2 * kSec + kSec / 10));  // 0.6 s after that refill
    EXPECT_EQ(limiter->tokens(caller), 8u);
    EXPECT_TRUE(limiter->check(caller, t + 2 * kSec + kSec / 2));
    EXPECT_EQ(limiter->tokens(caller), 16u);

    // A long pause fills the bucket to burst, no further.
    EXPECT_TRUE(limiter->check(caller, t + 100000 * kSec));
    EXPECT_EQ(limiter->tokens(caller), 64u);
    EXPECT_EQ(limiter->rejected_total(), 2u);

    // Another caller has its own bucket.
    EXPECT_TRUE(limiter->check(7, t));
}

TEST(AdmissionRateLimiter, ANewCallerBeyondTheLimitEvictsTheOneSeenLeastRecently) {
    auto limiter = AdmissionRateLimiter::create({2, 64, 8});
    limiter->charge_failure(1, 10);
    limiter->charge_failure(2, 20);
    EXPECT_TRUE(limiter->check(1, 30));  // 1 is now the more recently seen
    limiter->charge_failure(3, 40);
    EXPECT_EQ(limiter->tracked_callers(), 2u);
    EXPECT_TRUE(limiter->tokens(1).has_value());
    EXPECT_FALSE(limiter->tokens(2).has_value());
    EXPECT_EQ(limiter->tokens(3), 63u);
}

}  // namespace
}  // namespace qel::zere::authority
