// The device registry file: reading rules, the written form against Python's json module, the locked
// updates, and two processes recording devices at once.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "sdk/enrollment/device_registry.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qel::sdk::enrollment {
namespace registry_tests {

namespace fs = std::filesystem;
namespace reg = device_registry;

using qel::test::read_file;
using qel::test::write_file;
EntityId id_of(uint8_t b) {
    EntityId id{};
    id.fill(b);
    return id;
}

TEST(DeviceRegistry, ReadingRules) {
    test::TempDir dir;
    const fs::path path = dir.path / "devices.json";
    EXPECT_TRUE(reg::list(path)->empty());
    EXPECT_TRUE(reg::parse("{}")->empty());
    const std::string up = "0x" + std::string(64, 'A'), low(64, 'b');
    auto loaded = reg::parse(
        R"({"x":1,"devices":[{"device":")" + up + R"(","name":"n","enrolled_at":5,"revoked_at":null},)" + R"([")" +
        low + R"(","old",["t"],1],{"device":")" + low + R"(","name":"new","enrolled_at":2,"revoked_at":9}]})");
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(loaded->size(), 2u);
    EXPECT_TRUE(loaded->at(id_of(0xaa)).tags.empty());
    EXPECT_FALSE(loaded->at(id_of(0xaa)).is_revoked());
    EXPECT_EQ(loaded->at(id_of(0xbb)).name, "new");  // the later entry
    EXPECT_EQ(loaded->at(id_of(0xbb)).revoked_at, std::optional<uint64_t>(9));

    const struct {
        std::string text;
        std::string detail;
    } rows[] = {
        {R"({"devices":[{"device":")" + low + R"(","name":"n"}]})", "missing field `enrolled_at` at line 1 column 100"},
        {R"({"devices":[],"devices":[]})", "duplicate field `devices` at line 1 column 23"},
        {R"({"devices":[{"device":"0x12","name":"n","enrolled_at":1}]})", "device id must be 64 hex chars, got 2"},
        {R"({"devices":[{"device":")" + std::string(5, 'a') + "z" + std::string(58, 'a') +
             R"(","name":"n","enrolled_at":1}]})",
         "device id has non-hex char at 5"},
        {R"({"devices":[{"device":")" + low + R"(","name":"n","enrolled_at":-1}]})",
         "invalid value: integer `-1`, expected u64 at line 1 column 116"},
        {R"({"devices":[]} x)", "trailing characters at line 1 column 16"},
        {"5", "invalid type: integer `5`, expected struct DeviceFile at line 1 column 1"},
    };
    for (const auto& row : rows) {
        write_file(path, row.text);
        auto r = reg::load(path);
        ASSERT_FALSE(r) << row.text;
        EXPECT_EQ(r.error().to_string(), fmt::format("device registry at {} is corrupt: {}", path.string(), row.detail))
            << row.text;
    }
}

TEST(DeviceRegistry, LockedUpdatesAndTheWrittenForm) {
    test::TempDir dir;
    const fs::path path = dir.path / "qel-mesh" / "devices.json";
    EXPECT_FALSE(*reg::forget(path, id_of(1)));  // no file: created with no devices
    EXPECT_EQ(read_file(path), "{\n  \"devices\": []\n}");
    ASSERT_TRUE(reg::record(path, DeviceRecord{id_of(0xcc), "phone", {"a", "b"}, 10, std::nullopt}));
    ASSERT_TRUE(reg::record(path, DeviceRecord{id_of(0x0a), "laptop", {}, 20, 25}));
    ASSERT_TRUE(reg::stamp_revoked(path, id_of(0xcc), 30));
    ASSERT_TRUE(reg::stamp_revoked(path, id_of(0xcc), 31));  // the later stamp stays
    ASSERT_TRUE(reg::stamp_revoked(path, id_of(0x77), 31));  // absent: left absent
    ASSERT_TRUE(reg::record(path, DeviceRecord{id_of(0x0a), "laptop2", {"x"}, 21, std::nullopt}));  // replaced whole
    const std::string before = read_file(path);
    EXPECT_FALSE(*reg::forget(path, id_of(0x55)));
    EXPECT_EQ(read_file(path), before);

    const fs::path script = dir.path / "dump.py";
    write_file(script,
               "import json, sys\n"
               "doc = {'devices': [{'device': '0a' * 32, 'name': 'laptop2', 'tags': ['x'], 'enrolled_at': 21},"
               " {'device': 'cc' * 32, 'name': 'phone', 'tags': ['a', 'b'], 'enrolled_at': 10, 'revoked_at': 31}]}\n"
               "sys.stdout.write(json.dumps(doc, indent=2, ensure_ascii=False))\n");
    int status = 0;
    const std::string python = test::run_capture(std::string(QEL_PYTHON) + " " + script.string(), &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(before, python);
    auto listed = reg::list(path);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ(listed->front().device, id_of(0x0a));
    EXPECT_TRUE(*reg::forget(path, id_of(0x0a)));
}

// Run as a child: records 30 devices of bytes from, from + 1, ... in the registry named by the environment.
TEST(DeviceRegistryHelper, RecordFromEnvironment) {
    const char* path = std::getenv("QEL_SDK_TEST_DEVICES");
    if (path == nullptr) GTEST_SKIP() << "helper for the two-process test";
    const int from = std::atoi(std::getenv("QEL_SDK_TEST_DEVICES_FROM"));
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(reg::record(path, DeviceRecord{id_of(static_cast<uint8_t>(from + i)), "d", {}, 1, std::nullopt}));
}

TEST(DeviceRegistry, TwoProcessesRecordingBothAppear) {
    test::TempDir dir;
    const fs::path path = dir.path / "devices.json";
    setenv("QEL_SDK_TEST_DEVICES", path.c_str(), 1);
    std::vector<test::ChildProcess> children;
    for (const char* from : {"1", "100"}) {
        setenv("QEL_SDK_TEST_DEVICES_FROM", from, 1);
        children.emplace_back("/proc/self/exe",
                              std::vector<std::string>{"--gtest_brief=1", "--gtest_filter=DeviceRegistryHelper.*"});
    }
    unsetenv("QEL_SDK_TEST_DEVICES");
    unsetenv("QEL_SDK_TEST_DEVICES_FROM");
    for (auto& c : children) {
        auto st = c.wait_for(std::chrono::seconds(60));
        ASSERT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
    }
    EXPECT_EQ(reg::load(path)->size(), 60u);
}

}  // namespace registry_tests
}  // namespace qel::sdk::enrollment
