// The provider's state kept as a record log: what a file in each state reads as, what an update
// makes of it, and the other writers an update must see (another process appending, a replaced file).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <string>

#include "payments/engine/state.hpp"
#include "payments/store/store.hpp"
#include "platform/fault_seam.hpp"
#include "runtime/runtime.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace qel::payments::record_log_tests {
namespace {

namespace fs = std::filesystem;
using engine::EngineState;
using engine::QuoteRecord;

using qel::test::read_file;
using qel::test::write_file;

QuoteRecord record(std::string capability, uint64_t expires = 5) {
    QuoteRecord q;
    q.idempotency_key = "k";
    q.payload_hash = "h-" + capability;
    q.capability = std::move(capability);
    q.caller_hex = "00";
    q.expires_at_ns = expires;
    return q;
}

// Three states one step apart: a quote, then its consumed entry and a change of it, then it gone and
// another there.
struct Steps {
    EngineState s0, s1, s2;
    Steps() {
        s0.quotes["a"] = record("7/echo");
        s1 = s0;
        s1.quotes["a"].served = true;
        s1.consumed["h-a"] = "a";
        s1.consumed_transactions["mock|t"] = "a";
        s2 = s1;
        s2.quotes.erase("a");
        s2.consumed.erase("h-a");
        s2.quotes["b"] = record("7/other");
    }
};

struct RecordLog : ::testing::Test {
    std::shared_ptr<rt::Runtime> rt = *rt::Runtime::create({});
    test::TempDir dir{"qel-statelog"};
    fs::path path = dir.path / "state.json";

    Result<EngineState, StoreError> update(std::function<void(EngineState&)> change) {
        auto done =
            rt::block_on(rt->handle(), update_store_file<EngineState>(rt->handle(), path, [change](EngineState& s) {
                             change(s);
                             return s;
                         }));
        EXPECT_TRUE(done.has_value());
        return std::move(*done);
    }
    static void add_new(EngineState& s) { s.quotes["new"] = record("7/new"); }
    static bool whole_lines_in_log_form(const std::string& text) {
        const std::string_view first = std::string_view(text).substr(0, text.find('\n'));
        return first.starts_with(R"({"consumed":)") && first.ends_with(R"(,"engine_state_log":1})") &&
               text.ends_with("\n");
    }
};

// Each file the store can find at its path: what a reader makes of it, and what an update then does
// (a readable file gets the update's step, whole lines only; anything else is refused with its path,
// the file untouched).
TEST_F(RecordLog, WhatEachFileReadsAsAndWhatAnUpdateMakesOfIt) {
    const Steps st;
    const std::string snap = st.s0.encode_log();
    const std::string one = EngineState::log_step(st.s0, st.s1);
    const std::string two = EngineState::log_step(st.s1, st.s2);
    // The snapshot is the whole document with its mark last: a reader of whole documents alone reads
    // a compacted file as it is, and refuses one with steps after it (trailing characters).
    const std::string whole = st.s0.encode();
    EXPECT_EQ(snap, whole.substr(0, whole.size() - 1) + R"(,"engine_state_log":1})" + "\n");
    std::string v2 = snap;
    v2.replace(v2.find("\"engine_state_log\":1}"), 21, "\"engine_state_log\":2}");
    const struct {
        const char* name;
        std::string text;
        std::optional<EngineState> reads;  // none: refused
        const char* refusal;
    } cases[] = {
        {"snapshot and two steps", snap + one + two, st.s2, ""},
        {"a torn last step", snap + one + two.substr(0, two.size() / 2), st.s1, ""},
        {"a torn step of one byte", snap + one + "{", st.s1, ""},
        {"zeros a crash left at the end", snap + one + std::string(40, '\0'), st.s1, ""},
        {"the whole document an older writer wrote", st.s1.encode(), st.s1, ""},
        {"a spaced whole document", "  " + st.s1.encode() + "\n", st.s1, ""},
        {"a line that does not read, lines after it", snap + one + "{\"quotes\":7}\n" + two, std::nullopt,
         "at line 3 column "},
        {"an empty line", snap + "\n" + one, std::nullopt, "at line 2 column 0"},
        {"a snapshot without its end", snap.substr(0, snap.size() - 1), std::nullopt,
         "expected a line feed after the snapshot at line 1"},
        {"a later log version", v2, std::nullopt, "unsupported engine state log version 2 at line 1"},
    };
    // Each text is written over the one before in place (as a copy over the file would), so the
    // update's cached state must notice that the bytes it ended on are not there any more.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, c.text);
        auto read = load_store_file_now<EngineState>(path);
        auto updated = update(add_new);
        if (!c.reads) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().kind, StoreError::Kind::Corrupt);
            EXPECT_NE(read.error().to_string().find(path.string()), std::string::npos);
            EXPECT_NE(read.error().detail.find(c.refusal), std::string::npos) << read.error().detail;
            ASSERT_FALSE(updated);
            EXPECT_EQ(updated.error(), read.error());
            EXPECT_EQ(read_file(path), c.text);
            continue;
        }
        ASSERT_TRUE(read) << read.error().to_string();
        EXPECT_EQ(*read, *c.reads);
        ASSERT_TRUE(updated) << updated.error().to_string();
        EngineState expected = *c.reads;
        add_new(expected);
        EXPECT_EQ(*updated, expected);
        const std::string after = read_file(path);
        EXPECT_TRUE(whole_lines_in_log_form(after)) << after;
        auto again = load_store_file_now<EngineState>(path);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, expected);
    }
}

// Under the lock an update sees what every other writer did: lines another process appended (read from
// where this process left off), a file replaced whole by a compaction or an older writer, a file
// removed; and a change that says it changed nothing leaves nothing behind.
TEST_F(RecordLog, AnUpdateSeesOtherWritersAppendsAndReplacements) {
    ASSERT_TRUE(update([](EngineState& s) { s.quotes["mine"] = record("7/a"); }));
    const auto size_before = fs::file_size(path);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Another process sharing the file: the blocking forms, no runtime.
        auto lock = StoreLock::acquire_blocking(path);
        auto change = [](EngineState& s) { s.quotes["theirs"] = record("7/b"); };
        const bool ok = lock && update_now<EngineState>(*lock, path, change, true);
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GT(fs::file_size(path), size_before);  // appended, not replaced
    auto seen = update([](EngineState& s) { s.quotes["after"] = record("7/c"); });
    ASSERT_TRUE(seen);
    for (const char* id : {"mine", "theirs", "after"}) EXPECT_TRUE(seen->quotes.contains(id)) << id;

    // Replaced whole (a compaction elsewhere, or an older writer's whole document), even at the size
    // the file had: read again from the start.
    EngineState other;
    other.quotes["replaced"] = record("7/d");
    std::string text = other.encode_log();
    ASSERT_LT(text.size(), fs::file_size(path));
    text.pop_back();
    text.resize(fs::file_size(path) - 1, ' ');  // white space the snapshot's reader allows
    text.push_back('\n');
    const fs::path temp = dir.path / "replacement";
    write_file(temp, text);
    fs::rename(temp, path);
    seen = update([](EngineState&) {});
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->quotes.size(), 1u);
    EXPECT_TRUE(seen->quotes.contains("replaced"));

    // A change that touches the state but does not save it is not carried on.
    auto unsaved = rt::block_on(
        rt->handle(), update_store_file_if_changed<EngineState>(rt->handle(), path, [](EngineState& s, bool&) {
            s.quotes["unsaved"] = record("7/x");
            s.quotes.erase("replaced");
        }));
    ASSERT_TRUE(unsaved && *unsaved);
    seen = update([](EngineState&) {});
    ASSERT_TRUE(seen);
    EXPECT_FALSE(seen->quotes.contains("unsaved"));
    EXPECT_TRUE(seen->quotes.contains("replaced"));

    fs::remove(path);
    seen = update([](EngineState&) {});
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->quotes.empty());
}

// The file is compacted once its steps pass half its live size (at least the slack): it never holds
// much more than its state, and a compaction in the middle of many updates loses none of them.
TEST_F(RecordLog, CompactsPastItsBoundAndLosesNothing) {
    EngineState expected;
    uint64_t largest = 0;
    bool compacted = false;
    for (int i = 0; i < 400; ++i) {
        // A few live quotes, each rewritten many times: the steps outgrow the state quickly.
        const std::string id = "q" + std::to_string(i % 8);
        auto r =
            update([&](EngineState& s) { s.quotes[id] = record(std::string(300, 'c'), static_cast<uint64_t>(i)); });
        ASSERT_TRUE(r);
        expected.quotes[id] = record(std::string(300, 'c'), static_cast<uint64_t>(i));
        const uint64_t size = fs::file_size(path);
        if (size < largest) compacted = true;
        largest = std::max(largest, size);
    }
    EXPECT_TRUE(compacted);
    const uint64_t live = expected.encode_log().size();
    EXPECT_LE(largest, live + std::max<uint64_t>(live / 2, record_log::kCompactSlack) + 1024);
    auto read = load_store_file_now<EngineState>(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, expected);
}

// An append that fails is not kept: the caller is told, the file holds whole lines only, and the next
// update does not see the change.
TEST_F(RecordLog, AFailedAppendLeavesNoTrace) {
    ASSERT_TRUE(update([](EngineState& s) { s.quotes["a"] = record("7/a"); }));
    const std::string before = read_file(path);
    for (auto fault : {platform::FaultOp::Write, platform::FaultOp::Datasync}) {
        platform::fault_seam_arm(fault, 0, 1, ENOSPC);
        auto failed = update([](EngineState& s) { s.quotes["lost"] = record("7/b"); });
        platform::fault_seam_disarm_all();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, StoreError::Kind::Io);
        EXPECT_EQ(read_file(path), before);
        auto seen = update([](EngineState&) {});
        ASSERT_TRUE(seen);
        EXPECT_FALSE(seen->quotes.contains("lost"));
    }
}

}  // namespace
}  // namespace qel::payments::record_log_tests
