// SipHash-1-3 against an outside oracle: CPython's hash of bytes, which is SipHash-1-3 under a zero
// key when PYTHONHASHSEED=0 (and sys.hash_info.cutoff is 0, so no small-input shortcut).

#include "base/siphash.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using qel::test::run_capture;

std::vector<std::vector<uint8_t>> sample_inputs() {
    std::vector<std::vector<uint8_t>> inputs;
    uint64_t x = 0x243F6A8885A308D3ULL;  // fixed xorshift stream: reproducible inputs
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return static_cast<uint8_t>(x);
    };
    for (size_t len : {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,  16,  17,  23,  24,  25,   31,
                       32, 33, 39, 40, 41, 47, 48, 49, 55, 56, 57, 63, 64, 65, 127, 128, 255, 256, 257, 1000, 4096}) {
        std::vector<uint8_t> v(len);
        for (auto& b : v) b = next();
        inputs.push_back(std::move(v));
    }
    inputs.push_back(std::vector<uint8_t>(300, 0xff));  // length byte wraps past 255
    return inputs;
}

}  // namespace

TEST(SipHash13, MatchesPythonBytesHash) {
    const auto inputs = sample_inputs();
    const qel::test::TempDir temp("qel_siphash");
    const auto& dir = temp.path;
    const auto file = dir / "inputs.hex";
    {
        std::ofstream f(file);
        for (const auto& in : inputs) {
            for (uint8_t b : in) f << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 15];
            f << '\n';
        }
    }
    const std::string script =
        "import sys\n"
        "assert sys.hash_info.algorithm == 'siphash13' and sys.hash_info.cutoff == 0, sys.hash_info\n"
        "for line in open(sys.argv[1]):\n"
        "    print(hash(bytes.fromhex(line.strip())) & 0xffffffffffffffff)\n";
    const auto script_file = dir / "h.py";
    std::ofstream(script_file) << script;
    const std::string out =
        run_capture("PYTHONHASHSEED=0 " QEL_PYTHON " " + script_file.string() + " " + file.string() + " 2>&1");

    std::istringstream lines(out);
    for (size_t i = 0; i < inputs.size(); ++i) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << "python printed too little: " << out;
        const uint64_t want = std::stoull(line);
        const uint64_t got = qel::siphash13(inputs[i]);
        // Python maps a raw -1 to -2; compare before that rule.
        const uint64_t adjusted = got == ~uint64_t{0} ? ~uint64_t{1} : got;
        EXPECT_EQ(adjusted, want) << "length " << inputs[i].size();
    }
}

TEST(SipHash13, EmptyInputAndKeys) {
    // The empty input still runs the final block (length 0); Python reports 0 for it only by rule.
    const uint64_t empty = qel::siphash13(std::span<const uint8_t>{});
    EXPECT_NE(empty, 0u);
    EXPECT_EQ(empty, qel::siphash13(std::string_view{}));
    // The key takes part: any change of either half changes the result.
    const std::string_view msg = "qel";
    const uint64_t base = qel::siphash13(msg);
    EXPECT_NE(base, qel::siphash13(msg, 1, 0));
    EXPECT_NE(base, qel::siphash13(msg, 0, 1));
    EXPECT_EQ(qel::siphash13(msg, 7, 9), qel::siphash13(msg, 7, 9));
}
