#include <gtest/gtest.h>

#include <sstream>

#include "crypto/blake2s.hpp"
#include "crypto/session.hpp"
#include "test_util.hpp"

namespace qel::crypto {
namespace {

using test::hex;

// Python's hashlib as the oracle: each line of `cases` is "<mode> <key hex> <message hex>" and the
// script prints one digest per line.
std::vector<std::string> python_digests(const std::vector<std::string>& cases, int* status) {
    std::ostringstream script;
    script << "import hashlib, hmac, sys\n"
              "for line in sys.stdin.read().splitlines():\n"
              "    mode, k, m = line.split(' ')\n"
              "    k = bytes.fromhex(k[1:]); m = bytes.fromhex(m[1:])\n"
              "    if mode == 'keyed': d = hashlib.blake2s(m, key=k, digest_size=32).digest()\n"
              "    elif mode == 'plain': d = hashlib.blake2s(m, digest_size=32).digest()\n"
              "    else: d = hmac.new(k, m, hashlib.blake2s).digest()\n"
              "    print(d.hex())\n";
    test::TempDir dir;
    const std::string s = script.str();
    const auto script_file = dir.write("oracle.py", std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    std::string input;
    for (const auto& c : cases) input += c + "\n";
    const auto input_file =
        dir.write("cases.txt", std::span(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
    std::string cmd = QEL_PYTHON;
    cmd.append(" '").append(script_file.string()).append("' < '").append(input_file.string()).append("'");
    const std::string out = test::run_capture(cmd, status);
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string oracle_line(const std::string& mode, const std::string& key_hex, const std::string& msg_hex) {
    // A leading "x" keeps empty hex fields from collapsing in the split.
    std::string line = mode;
    line.append(" x").append(key_hex).append(" x").append(msg_hex);
    return line;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 31);
    return v;
}

TEST(Blake2s, KeyedPlainAndHmacAgreeWithPython) {
    struct Case {
        std::string mode;
        std::vector<uint8_t> key, msg;
    };
    std::vector<Case> cases;
    for (size_t klen : {1, 13, 14, 21, 32})
        for (size_t mlen : {0, 1, 32, 64, 65, 200}) cases.push_back({"keyed", pattern(klen, 7), pattern(mlen, 3)});
    for (size_t mlen : {0, 3, 64, 129}) cases.push_back({"plain", {}, pattern(mlen, 9)});
    // HMAC keys shorter than, equal to and longer than the 64-byte block.
    for (size_t klen : {0, 32, 64, 65, 100})
        for (size_t mlen : {0, 33, 150}) cases.push_back({"hmac", pattern(klen, 1), pattern(mlen, 5)});

    std::vector<std::string> lines;
    for (const auto& c : cases) lines.push_back(oracle_line(c.mode, hex(c.key), hex(c.msg)));
    int status = 0;
    const auto expected = python_digests(lines, &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(expected.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        Digest32 got = c.mode == "keyed"   ? keyed_blake2s_256(c.key, c.msg)
                       : c.mode == "plain" ? blake2s_256(c.msg)
                                           : hmac_blake2s(c.key, c.msg);
        EXPECT_EQ(hex(got), expected[i]) << lines[i];
    }
    // The streaming form gives the same digest as the one-shot form.
    Blake2s streaming(std::span<const uint8_t>(cases[3].key));
    streaming.update(std::span(cases[3].msg).first(10)).update(std::span(cases[3].msg).subspan(10));
    EXPECT_EQ(hex(streaming.finalize()), expected[3]);
}

// The session-key derivation is two keyed BLAKE2s steps; recompute them with Python.
TEST(Blake2s, SessionKeyKdfMatchesTwoKeyedSteps) {
    const auto h = pattern(32, 11);
    const auto split = pattern(64, 77);
    std::vector<uint8_t> info = {'i', 's', 'z', '-', 'y', 'n', 'w', '-', 's', '4'};
    info.insert(info.end(), split.begin(), split.end());
    int status = 0;
    auto prk = python_digests({oracle_line("keyed", hex(h), hex(info))}, &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(prk.size(), 1u);
    const std::string label = "route-hop-tx-v1";
    auto key = python_digests(
        {oracle_line("keyed", prk[0], hex(std::span(reinterpret_cast<const uint8_t*>(label.data()), label.size())))},
        &status);
    ASSERT_EQ(key.size(), 1u);
    EXPECT_EQ(hex(session_key_kdf(std::span<const uint8_t, 32>(h.data(), 32),
                                  std::span<const uint8_t, 64>(split.data(), 64), label)),
              key[0]);
}

}  // namespace
}  // namespace qel::crypto
