// XXH3-64 against the xxhsum tool on files of the sizes where the algorithm changes path.

#include "base/xxh3.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

using qel::test::run_capture;

// xxhsum prints either "XXH3 (<file>) = <hex>" or "XXH3_<hex>  <file>" depending on its version.
std::map<std::string, uint64_t> parse_xxhsum(const std::string& out) {
    std::map<std::string, uint64_t> m;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("XXH3 (", 0) == 0) {
            const size_t eq = line.rfind(") = ");
            if (eq == std::string::npos) continue;
            m[line.substr(6, eq - 6)] = std::stoull(line.substr(eq + 4), nullptr, 16);
        } else if (line.rfind("XXH3_", 0) == 0) {
            const size_t sp = line.find("  ");
            if (sp == std::string::npos) continue;
            m[line.substr(sp + 2)] = std::stoull(line.substr(5, sp - 5), nullptr, 16);
        }
    }
    return m;
}

}  // namespace

TEST(Xxh3, MatchesXxhsum) {
    if (std::system("command -v xxhsum >/dev/null 2>&1") != 0) GTEST_SKIP() << "xxhsum is not installed";
    const qel::test::TempDir temp("qel_xxh3");
    const auto& dir = temp.path;
    std::map<std::string, std::vector<uint8_t>> files;
    uint32_t x = 12345;
    for (size_t len : {0, 1, 3, 4, 8, 9, 16, 17, 128, 129, 240, 241, 1024, 1025, 100000}) {
        std::vector<uint8_t> data(len);
        for (auto& b : data) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
        const std::string path = (dir / ("f" + std::to_string(len))).string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        files[path] = std::move(data);
    }
    std::string cmd = "xxhsum -H3";
    for (const auto& [path, _] : files) cmd += " '" + path + "'";
    const auto sums = parse_xxhsum(run_capture(cmd + " 2>/dev/null"));

    ASSERT_EQ(sums.size(), files.size());
    for (const auto& [path, data] : files) {
        ASSERT_TRUE(sums.contains(path)) << path;
        EXPECT_EQ(qel::xxh3_64(data), sums.at(path)) << "size " << data.size();
    }
}

TEST(Xxh3, SeedSelectsVariant) {
    const std::string_view s = "event";
    EXPECT_EQ(qel::xxh3_64(s), qel::xxh3_64(s, 0));
    EXPECT_NE(qel::xxh3_64(s), qel::xxh3_64(s, 1));
}
