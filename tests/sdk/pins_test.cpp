// The pin store: capability ids, the file's reading and written form (against Python's json module),
// the operations, and writers in other processes (flock holding the lock, two processes approving,
// a writer killed in the middle).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "sdk/pins/store.hpp"
#include "sdk/pins/watcher.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace qel::sdk::pins {
namespace pins_tests {

namespace fs = std::filesystem;

using qel::test::read_file;
using qel::test::write_file;

TEST(CapabilityIdText, ParsesAndCanonicalises) {
    const struct {
        const char* text;
        const char* provider;
        const char* capability;
    } ok[] = {
        {"node/tools/search", "node", "tools/search"},
        {" 0x1F /cap", "31", "cap"},
        {"007/x", "7", "x"},
        {"+7/x", "7", "x"},
        {"0X+ff/x", "255", "x"},
        {"-7/x", "-7", "x"},
        {"0x/x", "0x", "x"},
        {"0x10000000000000000/x", "0x10000000000000000", "x"},
        {"18446744073709551616/x", "18446744073709551616", "x"},
        {"18446744073709551615/x", "18446744073709551615", "x"},
        {"\u3000acme\u00a0/ x ", "acme", " x "},
    };
    for (const auto& row : ok) {
        auto id = CapabilityId::parse(row.text);
        ASSERT_TRUE(id) << row.text;
        EXPECT_EQ(id->provider, row.provider) << row.text;
        EXPECT_EQ(id->capability, row.capability) << row.text;
    }
    EXPECT_EQ(CapabilityId::parse("node/").error().to_string(),
              "capability id `node/` has an empty provider or capability");
    EXPECT_EQ(CapabilityId::parse(" /x").error().kind, CapabilityIdError::Kind::EmptyPart);
    EXPECT_EQ(CapabilityId::parse("nodecap").error().to_string(),
              "capability id `nodecap` must be `provider/capability` (missing `/`)");
    EXPECT_EQ(CapabilityId::make(" 0x0a ", "").display(), "10/");
}

TEST(PinFile, ReadingRules) {
    for (const char* empty : {"{}", R"({"pins":[],"x":{"y":[1]}})", "[]", "[[]]"}) {
        auto r = parse_pins(empty);
        ASSERT_TRUE(r) << empty << ": " << r.error();
        EXPECT_TRUE(r->empty());
    }
    auto forms = parse_pins(R"({"x":1,"pins":[{"state":"pending","cap_id":"a/b"},["c/d","approved"],)"
                            R"({"cap_id":"e/f","state":{"approved":null}},{"cap_id":"a/b","state":"approved"}]})");
    ASSERT_TRUE(forms) << forms.error();
    EXPECT_EQ(forms->size(), 3u);
    EXPECT_EQ(forms->at("a/b"), PinState::Approved);  // the later record
    EXPECT_EQ(forms->at("e/f"), PinState::Approved);
    const struct {
        const char* text;
        const char* message;
    } bad[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {" \n ", "EOF while parsing a value at line 2 column 1"},
        {R"({"pins":[{"cap_id":"a/b","state":"Approved"}]})",
         "unknown variant `Approved`, expected `pending` or `approved` at line 1 column 43"},
        {R"({"pins":[{"cap_id":"a/b"}]})", "missing field `state` at line 1 column 25"},
        {R"({"pins":[],"pins":[]})", "duplicate field `pins` at line 1 column 17"},
        {R"({"pins":[["a/b"]]})", "invalid length 1, expected struct StoredPin with 2 elements at line 1 column 16"},
        {R"({"pins":[]} x)", "trailing characters at line 1 column 13"},
        {R"(5)", "invalid type: integer `5`, expected struct PinFile at line 1 column 1"},
        {R"({"pins":[{"cap_id":1,"state":"pending"}]})",
         "invalid type: integer `1`, expected a string at line 1 column 20"},
    };
    for (const auto& row : bad) {
        auto r = parse_pins(row.text);
        ASSERT_FALSE(r) << row.text;
        EXPECT_EQ(r.error(), row.message) << row.text;
    }
}

struct PinStoreTest : ::testing::Test {
    std::shared_ptr<rt::Runtime> rt = *rt::Runtime::create({});
    test::TempDir dir;
    fs::path path = dir.path / "qel-mesh" / "mcp-pins.json";
    PinStore store{rt->handle(), path};

    template <class T>
    T run(rt::Task<T> task) {
        auto r = rt::block_on(rt->handle(), std::move(task));
        EXPECT_TRUE(r.has_value());
        return std::move(*r);
    }
    static CapabilityId id(std::string_view text) { return *CapabilityId::parse(text); }
};

TEST_F(PinStoreTest, OperationsAndWrittenForm) {
    EXPECT_TRUE(run(store.list())->empty());  // no file: empty, nothing created
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(*run(store.reject(id("a/b"))));  // still written
    EXPECT_EQ(read_file(path), "{\n  \"pins\": []\n}");
    EXPECT_EQ(read_file(path).size(), 16u);

    EXPECT_EQ(*run(store.request(id("b/x"))), PinState::Pending);
    EXPECT_EQ(*run(store.request(id("b/x"))), PinState::Pending);
    EXPECT_TRUE(*run(store.approve(id("b/x"))));
    EXPECT_FALSE(*run(store.approve(id("b/x"))));
    EXPECT_EQ(*run(store.request(id("b/x"))), PinState::Approved);
    EXPECT_TRUE(*run(store.approve(id("Z/ü \"q\""))));
    EXPECT_EQ(*run(store.request(id("0x1f/tools/search"))), PinState::Pending);
    EXPECT_TRUE(*run(store.is_approved(id("b/x"))));
    EXPECT_FALSE(*run(store.is_approved(id("31/tools/search"))));
    EXPECT_EQ(*run(store.state(id("31/tools/search"))), std::optional<PinState>(PinState::Pending));

    const fs::path script = dir.path / "dump.py";
    write_file(script,
               "import json, sys\n"
               "pins = [{'cap_id': c, 'state': s} for c, s in sorted({'b/x': 'approved', 'Z/\\u00fc \"q\"': "
               "'approved', '31/tools/search': 'pending'}.items(), key=lambda kv: kv[0].encode())]\n"
               "sys.stdout.write(json.dumps({'pins': pins}, indent=2, ensure_ascii=False))\n");
    int status = 0;
    const std::string python = test::run_capture(std::string(QEL_PYTHON) + " " + script.string(), &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(read_file(path), python);

    // Hand-written keys: a hex provider is listed in canonical form but not found; a key without "/"
    // is left out of the lists and kept in the file.
    write_file(path, R"({"pins":[{"cap_id":"0x10/c","state":"approved"},{"cap_id":"noslash","state":"approved"}]})");
    auto approved = *run(store.approved());
    ASSERT_EQ(approved.size(), 1u);
    EXPECT_EQ(approved[0].display(), "16/c");
    EXPECT_FALSE(*run(store.is_approved(id("16/c"))));
    EXPECT_FALSE(*run(store.reject(id("0x10/c"))));  // looked up as "16/c"
    EXPECT_NE(read_file(path).find("\"0x10/c\""), std::string::npos);
    EXPECT_NE(read_file(path).find("noslash"), std::string::npos);

    // A corrupt file fails a change and stays as it was.
    write_file(path, "{\"pins\": [");
    auto refused = run(store.request(id("a/b")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              fmt::format("pin store at {} is corrupt: EOF while parsing a list at line 1 column 10", path.string()));
    EXPECT_EQ(read_file(path), "{\"pins\": [");
}

TEST_F(PinStoreTest, ChangeWaitsWhileFlockHoldsTheLock) {
    ASSERT_TRUE(run(store.request(id("a/b"))));
    test::ChildProcess holder("/usr/bin/flock",
                              {platform::FileLock::sidecar_for(path).string(), "-c", "echo held; read x"},
                              test::ChildPipes{true, true});
    ASSERT_EQ(holder.read_line(), std::optional<std::string>("held"));
    auto task = rt::spawn(rt->handle(), store.approve(id("a/b")));
    EXPECT_TRUE(qel::test::nothing_within(std::chrono::milliseconds(150), [&] { return task.is_finished(); }));
    EXPECT_FALSE(*run(store.is_approved(id("a/b"))));
    holder.close_input();
    auto done = task.join_blocking();
    ASSERT_TRUE(done && *done && **done);
    EXPECT_TRUE(*run(store.is_approved(id("a/b"))));
}

// Changes of this process waiting on a holder elsewhere take the lock in their order of arrival once
// it is free: approvals and rejections of one id, alternating, each see the state the one before left
// (in any other order one of them finds nothing to change).
TEST_F(PinStoreTest, ChangesHereTakeTheLockInTheirOrderOfArrival) {
    ASSERT_TRUE(run(store.reject(id("a/b"))));  // the folder and the file
    test::ChildProcess holder("/usr/bin/flock",
                              {platform::FileLock::sidecar_for(path).string(), "-c", "echo held; read x"},
                              test::ChildPipes{true, true});
    ASSERT_EQ(holder.read_line(), std::optional<std::string>("held"));
    std::vector<rt::JoinHandle<Result<bool, PinStoreError>>> calls;
    for (int i = 0; i < 6; ++i) {
        calls.push_back(rt::spawn(rt->handle(), i % 2 ? store.reject(id("a/b")) : store.approve(id("a/b"))));
        // apart from each other, all while the holder holds
        ASSERT_TRUE(
            qel::test::nothing_within(std::chrono::milliseconds(30), [&] { return calls.back().is_finished(); }));
    }
    holder.close_input();
    std::vector<bool> changed;
    for (auto& c : calls) {
        auto r = c.join_blocking();
        ASSERT_TRUE(r && *r);
        changed.push_back(**r);
    }
    EXPECT_EQ(changed, std::vector<bool>(6, true));
    EXPECT_FALSE(*run(store.is_approved(id("a/b"))));
}

// Run as a child: approves QEL_SDK_TEST_PINS_COUNT ids "<tag>/<i>" in the store named by the
// environment, printing each id once its approval is acknowledged.
TEST(PinStoreHelper, ApproveFromEnvironment) {
    const char* path = std::getenv("QEL_SDK_TEST_PINS_STORE");
    if (path == nullptr) GTEST_SKIP() << "helper for the multi-process pin tests";
    const std::string tag = std::getenv("QEL_SDK_TEST_PINS_TAG");
    const int count = std::atoi(std::getenv("QEL_SDK_TEST_PINS_COUNT"));
    auto rt = *rt::Runtime::create({});
    PinStore store(rt->handle(), path);
    for (int i = 0; i < count; ++i) {
        const auto cap = CapabilityId::make(tag, std::to_string(i));
        auto r = rt::block_on(rt->handle(), store.approve(cap));
        ASSERT_TRUE(r && *r);
        std::printf("ack %s\n", cap.display().c_str());
        std::fflush(stdout);
    }
}

test::ChildProcess approver(const fs::path& path, const std::string& tag, int count, bool output) {
    setenv("QEL_SDK_TEST_PINS_STORE", path.c_str(), 1);
    setenv("QEL_SDK_TEST_PINS_TAG", tag.c_str(), 1);
    setenv("QEL_SDK_TEST_PINS_COUNT", std::to_string(count).c_str(), 1);
    test::ChildProcess child("/proc/self/exe",
                             {"--gtest_brief=1", "--gtest_filter=PinStoreHelper.ApproveFromEnvironment"},
                             test::ChildPipes{false, output});
    unsetenv("QEL_SDK_TEST_PINS_STORE");
    unsetenv("QEL_SDK_TEST_PINS_TAG");
    unsetenv("QEL_SDK_TEST_PINS_COUNT");
    return child;
}

TEST_F(PinStoreTest, TwoProcessesLoseNoApproval) {
    auto first = approver(path, "p1", 200, false);
    auto second = approver(path, "p2", 200, false);
    for (auto* c : {&first, &second}) {
        auto st = c->wait_for(std::chrono::seconds(120));
        ASSERT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
    }
    auto approved = *run(store.approved());
    EXPECT_EQ(approved.size(), 400u);
}

TEST_F(PinStoreTest, KilledWritersLeaveEveryAcknowledgedApproval) {
    std::mt19937 gen(7);
    std::set<std::string> acknowledged;
    for (int round = 0; round < 20; ++round) {
        auto child = approver(path, fmt::format("r{}", round), 1000, true);
        const int wait_for = std::uniform_int_distribution<int>(1, 6)(gen);
        for (int i = 0; i < wait_for; ++i) {
            auto line = child.read_line(std::chrono::seconds(30));
            ASSERT_TRUE(line);
            if (line->rfind("ack ", 0) == 0) acknowledged.insert(line->substr(4));
        }
        child.kill();
    }
    auto set = run(store.load());
    ASSERT_TRUE(set) << set.error().to_string();
    for (const auto& cap : acknowledged) EXPECT_EQ(set->pins.count(cap), 1u) << cap;
}

}  // namespace pins_tests
}  // namespace qel::sdk::pins

namespace qel::sdk::pins {
namespace watcher_tests {

namespace fs = std::filesystem;
using pins_tests::PinStoreTest;
using WatcherTest = PinStoreTest;

// The next change, or nothing when none comes within `bound`.
std::optional<PinChange> next_within(PinStoreTest& t, PinWatcher& w, std::chrono::milliseconds bound) {
    auto r = rt::block_on(t.rt->handle(), rt::timeout(bound, w.next()));
    EXPECT_TRUE(r.has_value());
    if (!r || !*r) return std::nullopt;
    EXPECT_TRUE(r->value().has_value()) << "the stream ended";
    return r->value();
}

TEST_F(WatcherTest, ReportsChangesOfTheApprovedSet) {
    ASSERT_TRUE(run(store.approve(id("a/0"))));
    auto started = run(PinWatcher::snapshot_and_watch(rt->handle(), path));
    ASSERT_TRUE(started) << started.error().to_string();
    ASSERT_EQ(started->first.size(), 1u);
    PinWatcher& w = *started->second;

    // Another process approves: one change.
    auto child = pins_tests::approver(path, "b", 1, false);
    ASSERT_TRUE(child.wait_for(std::chrono::seconds(60)));
    auto first = next_within(*this, w, std::chrono::seconds(10));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->added, std::vector<std::string>{"b/0"});
    EXPECT_TRUE(first->removed.empty());

    // A request alone, and an approval undone within the debounce: nothing.
    ASSERT_TRUE(run(store.request(id("c/1"))));
    ASSERT_TRUE(run(store.approve(id("d/1"))));
    ASSERT_TRUE(run(store.reject(id("d/1"))));
    EXPECT_FALSE(next_within(*this, w, std::chrono::milliseconds(600)));

    // Two approvals in one burst arrive as one sorted change; a corrupt save in between is skipped.
    ASSERT_TRUE(run(store.approve(id("z/1"))));
    ASSERT_TRUE(run(store.approve(id("e/1"))));
    auto burst = next_within(*this, w, std::chrono::seconds(10));
    ASSERT_TRUE(burst);
    EXPECT_EQ(burst->added, (std::vector<std::string>{"e/1", "z/1"}));
    pins_tests::write_file(path, "{\"pins\": [");
    EXPECT_FALSE(next_within(*this, w, std::chrono::milliseconds(600)));

    // Another file of the folder: nothing; the store deleted: every approved id is removed.
    pins_tests::write_file(dir.path / "qel-mesh" / "devices.json", "{}");
    EXPECT_FALSE(next_within(*this, w, std::chrono::milliseconds(600)));
    fs::remove(path);
    auto gone = next_within(*this, w, std::chrono::seconds(10));
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->removed, (std::vector<std::string>{"a/0", "b/0", "e/1", "z/1"}));

    // The folder removed: the watch ends, and so does the stream.
    fs::remove_all(dir.path / "qel-mesh");
    auto end = rt::block_on(rt->handle(), rt::timeout(std::chrono::seconds(10), w.next()));
    ASSERT_TRUE(end && *end);
    EXPECT_FALSE(end->value().has_value());
}

}  // namespace watcher_tests
}  // namespace qel::sdk::pins
