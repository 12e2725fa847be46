// The adapter's error texts and the write token's text form.

#include "cortex/errors.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qel::cortex;
using qel::Result;

TEST(CortexErrors, AdapterAndDbTexts) {
    using qel::redex::RedexError;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {CortexAdapterError::from(RedexError::encode("snapshot last_seq at u64::MAX; cannot resume")).to_string(),
         "redex: encode failed: snapshot last_seq at u64::MAX; cannot resume"},
        {CortexAdapterError::from(RedexError::closed()).to_string(), "redex: file closed"},
        {CortexAdapterError::closed().to_string(), "adapter closed"},
        {CortexAdapterError::fold_stopped(9).to_string(), "fold stopped at seq 9"},
        {CortexAdapterError::fold_stopped_before(5, std::nullopt).to_string(),
         "fold stopped before seq 5; folded through None"},
        {CortexAdapterError::fold_stopped_before(5, 3).to_string(),
         "fold stopped before seq 5; folded through Some(3)"},
        {CortexAdapterError::start_position_needs_snapshot("FromSeq").to_string(),
         "StartPosition::FromSeq requires open_from_snapshot, not open"},
        {QelDbError{QelDbError::Kind::Cortex, CortexAdapterError::closed(), {}}.to_string(), "cortex: adapter closed"},
        {QelDbError{QelDbError::Kind::ModelNotIncluded, {}, "memories"}.to_string(),
         "model 'memories' was not included in this QelDb"},
        {QelDbError{QelDbError::Kind::Snapshot, {}, "bad"}.to_string(), "snapshot: bad"},
        {QelDbError{QelDbError::Kind::NoModels, {}, {}}.to_string(),
         "QelDb must include at least one model; call with_tasks() or with_memories()"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(CortexErrors, TokenWaitTextsAndCodes) {
    using K = TokenWaitError::Kind;
    const std::vector<std::tuple<TokenWaitError, std::string, int>> cases = {
        {{K::TimedOut, 0, 0, {}}, "read-your-writes wait timed out", 1},
        {{K::OriginMismatch, 0xab, 0x1234, {}},
         "token origin 00000000000000ab != adapter origin 0000000000001234",
         -104},
        {{K::QueueSaturated, 0, 0, {}}, "read-your-writes wait-queue saturated; retry later", -105},
        {{K::Stopped, 0, 0, std::nullopt}, "fold task stopped before applying any event", -106},
        {{K::Stopped, 0, 0, 7}, "fold task stopped before reaching token seq (applied through 7)", -106},
    };
    for (const auto& [e, text, code] : cases) {
        EXPECT_EQ(e.to_string(), text);
        EXPECT_EQ(e.code(), code);
    }
}

TEST(CortexErrors, WriteTokenTextTable) {
    EXPECT_EQ((WriteToken{171, 42}).to_string(), "00000000000000ab:42");
    EXPECT_EQ((WriteToken{UINT64_MAX, UINT64_MAX}).to_string(), "ffffffffffffffff:18446744073709551615");

    using K = WriteTokenParseError::Kind;
    const std::vector<std::pair<std::string, Result<WriteToken, WriteTokenParseError>>> cases = {
        {"00000000000000ab:42", WriteToken{171, 42}},
        {"ffffffffffffffff:18446744073709551615", WriteToken{UINT64_MAX, UINT64_MAX}},
        {"00000000000000ab", std::unexpected(WriteTokenParseError{K::MissingColon})},
        {"ab:42", std::unexpected(WriteTokenParseError{K::BadOrigin})},
        {"00000000000000AB:42", std::unexpected(WriteTokenParseError{K::BadOrigin})},
        {"00000000000000ab:", std::unexpected(WriteTokenParseError{K::BadSeq})},
        {"00000000000000ab:+1", std::unexpected(WriteTokenParseError{K::BadSeq})},
        {"00000000000000ab:-1", std::unexpected(WriteTokenParseError{K::BadSeq})},
        {"00000000000000ab:1:2", std::unexpected(WriteTokenParseError{K::BadSeq})},
        {"00000000000000ab:18446744073709551616", std::unexpected(WriteTokenParseError{K::BadSeq})},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(WriteToken::parse(text), want) << text;

    EXPECT_EQ(WriteTokenParseError{K::MissingColon}.to_string(), "expected `<origin_hex>:<seq>`");
    EXPECT_EQ(WriteTokenParseError{K::BadOrigin}.to_string(), "origin must be 16 lowercase hex chars");
    EXPECT_EQ(WriteTokenParseError{K::BadSeq}.to_string(), "seq must be a decimal u64");
}

}  // namespace
