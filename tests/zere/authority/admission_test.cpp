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
            EXPECT_EQ((*built)->caller_count() + (*built)->external_org_count(), 0u);
            for (size_t r = 0; r < 4; ++r) EXPECT_EQ((*built)->refusals(r), 0u);
        } else {
            ASSERT_TRUE(bad.has_value()) << c.error;
            EXPECT_EQ(*bad, c.error);
            ASSERT_FALSE(built.has_value());
            EXPECT_EQ(built.error().message, std::string("invalid AdmissionReplayConfig: ") + c.error);
        }
    }
    EXPECT_EQ(OrgAdmissionReplay::create({})->external_pool(), 49152u);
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
    EXPECT_DEATH(OrgAdmissionReplay::create({10, 10, 0, 10}),
                 "invalid AdmissionReplayConfig: replay max_entries_per_caller \\(10\\) must be < max_entries \\(10\\)");
    EXPECT_DEATH(AdmissionRateLimiter::create({4096, 64, 0}),
                 "invalid admission rate-limit config: refill_per_sec must be > 0");
}

TEST(AdmissionRateLimiter, RefusesAnEmptyBucketAndRefillsByWholeSeconds) {
    auto limiter = AdmissionRateLimiter::create({});
    constexpr uint64_t caller = 42;
    uint64_t t = 1000 * kSec;

    // Never refused: no bucket, always allowed.
    EXPECT_TRUE(limiter->allows(caller, t));
    EXPECT_FALSE(limiter->tokens(caller).has_value());

    limiter->record_failure(caller, t);
    EXPECT_EQ(limiter->tokens(caller), 63u);
    for (int i = 0; i < 70; ++i) limiter->record_failure(caller, t);  // never below zero
    EXPECT_EQ(limiter->tokens(caller), 0u);
    EXPECT_FALSE(limiter->allows(caller, t));
    EXPECT_FALSE(limiter->allows(caller, t + kSec - 1));  // under a second adds nothing
    EXPECT_EQ(limiter->rejected_total(), 2u);

    // 1.5 s: one whole second, 8 tokens, and the refill instant moves to now (the half is dropped).
    EXPECT_TRUE(limiter->allows(caller, t + kSec + kSec / 2));
    EXPECT_EQ(limiter->tokens(caller), 8u);
    EXPECT_TRUE(limiter->allows(caller, t + 2 * kSec + kSec / 10));  // 0.6 s after that refill
    EXPECT_EQ(limiter->tokens(caller), 8u);
    EXPECT_TRUE(limiter->allows(caller, t + 2 * kSec + kSec / 2));
    EXPECT_EQ(limiter->tokens(caller), 16u);

    // A long pause fills the bucket to burst, no further.
    EXPECT_TRUE(limiter->allows(caller, t + 100000 * kSec));
    EXPECT_EQ(limiter->tokens(caller), 64u);
    EXPECT_EQ(limiter->rejected_total(), 2u);

    // Another caller has its own bucket.
    EXPECT_TRUE(limiter->allows(7, t));
}

TEST(AdmissionRateLimiter, ANewCallerBeyondTheLimitEvictsTheOneSeenLeastRecently) {
    auto limiter = AdmissionRateLimiter::create({2, 64, 8});
    limiter->record_failure(1, 10);
    limiter->record_failure(2, 20);
    EXPECT_TRUE(limiter->allows(1, 30));  // 1 is now the more recently seen
    limiter->record_failure(3, 40);
    EXPECT_EQ(limiter->tracked_callers(), 2u);
    EXPECT_TRUE(limiter->tokens(1).has_value());
    EXPECT_FALSE(limiter->tokens(2).has_value());
    EXPECT_EQ(limiter->tokens(3), 63u);
}

}  // namespace
}  // namespace qel::zere::authority
