#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "crypto/blake3.hpp"
#include "test_util.hpp"

namespace qel::crypto {
namespace {

using test::blake3_vector_input;
using test::hex;
using test::unhex;

nlohmann::json load_vectors() {
    std::ifstream f(std::string(QEL_VECTORS_DIR) + "/blake3.json");
    EXPECT_TRUE(f.good());
    return nlohmann::json::parse(f);
}

// Restores automatic path selection however a test ends.
struct BackendScope {
    explicit BackendScope(Blake3Backend b) { ok = blake3_force_backend(b); }
    ~BackendScope() { blake3_reset_backend(); }
    bool ok;
};

class Blake3Vectors : public ::testing::TestWithParam<Blake3Backend> {};

TEST_P(Blake3Vectors, EveryCaseInAllModesWithExtendedOutput) {
    BackendScope scope(GetParam());
    if (!scope.ok) GTEST_SKIP() << "CPU lacks " << blake3_backend_name(GetParam());
    ASSERT_EQ(blake3_backend(), GetParam());
    const auto v = load_vectors();
    const std::string key_text = v["key"];
    ASSERT_EQ(key_text.size(), 32u);
    std::array<uint8_t, 32> key{};
    std::copy(key_text.begin(), key_text.end(), key.begin());
    const std::string context = v["context_string"];
    ASSERT_GT(v["cases"].size(), 30u);

    for (const auto& c : v["cases"]) {
        const size_t len = c["input_len"];
        SCOPED_TRACE("input_len=" + std::to_string(len));
        const auto input = blake3_vector_input(len);
        struct Mode {
            const char* name;
            Blake3Hasher hasher;
        } modes[] = {{"hash", Blake3Hasher()},
                     {"keyed_hash", Blake3Hasher::keyed(key)},
                     {"derive_key", Blake3Hasher::derive_key(context)}};
        for (auto& m : modes) {
            SCOPED_TRACE(m.name);
            const auto expected = unhex(c[m.name]);
            m.hasher.update(input);
            std::vector<uint8_t> out(expected.size());
            m.hasher.finalize(out);
            EXPECT_EQ(hex(out), hex(expected));
            EXPECT_EQ(hex(m.hasher.finalize()), hex(std::span(expected).first(32)));
            // Reading the output stream from an offset gives the same bytes.
            std::vector<uint8_t> tail(expected.size() - 37);
            m.hasher.finalize(tail, 37);
            EXPECT_EQ(hex(tail), hex(std::span(expected).subspan(37)));
        }
        EXPECT_EQ(hex(blake3_hash(input)), std::string(c["hash"]).substr(0, 64));
        EXPECT_EQ(hex(blake3_keyed_hash(key, input)), std::string(c["keyed_hash"]).substr(0, 64));
        EXPECT_EQ(hex(blake3_derive_key(context, input)), std::string(c["derive_key"]).substr(0, 64));
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, Blake3Vectors,
                         ::testing::Values(Blake3Backend::portable, Blake3Backend::sse41, Blake3Backend::avx2),
                         [](const auto& info) {
    return std::string(info.param == Blake3Backend::sse41 ? "sse41" : blake3_backend_name(info.param));
});

// Feeding the input in pieces of awkward sizes must not change the result, on any path; the larger
// inputs cross many chunk and batch boundaries where the parallel paths take over.
TEST(Blake3, IncrementalUpdatesMatchOneShotOnEveryPath) {
    const size_t lens[] = {
        0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 4097, size_t{8} * 1024 + 1, size_t{31} * 1024 + 5, 100000};
    const size_t steps[] = {1, 7, 64, 1000, 1024, 3000, size_t{17} * 1024};
    for (Blake3Backend b : {Blake3Backend::portable, Blake3Backend::sse41, Blake3Backend::avx2}) {
        BackendScope scope(b);
        if (!scope.ok) continue;
        for (size_t len : lens) {
            const auto input = blake3_vector_input(len);
            const auto whole = blake3_hash(input);
            for (size_t step : steps) {
                Blake3Hasher h;
                for (size_t at = 0; at < len; at += step)
                    h.update(std::span(input).subspan(at, std::min(step, len - at)));
                EXPECT_EQ(hex(h.finalize()), hex(whole))
                    << blake3_backend_name(b) << " len=" << len << " step=" << step;
            }
        }
    }
}

// Subtrees hashed apart and joined in order give the one-shot hash: several subtree sizes, with
// update input before, between and after them, in all three modes.
TEST(Blake3, SubtreesJoinedInOrderMatchOneShot) {
    std::array<uint8_t, 32> key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7);
    struct Case {
        uint64_t chunks;  // subtree size
        size_t lead;      // chunks given to update first (a multiple of `chunks`)
        size_t subtrees;
        size_t tail;  // bytes after the subtrees, at least 1
    };
    const Case cases[] = {{2, 0, 1, 1},
                          {2, 2, 3, 1024},
                          {4, 0, 5, 4097},
                          {16, 16, 2, 1},
                          {1024, 0, 3, 5},
                          {1024, 1024, 1, size_t{1024} * 1024},
                          {8, 0, 7, size_t{3} * 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE("chunks=" + std::to_string(c.chunks) + " lead=" + std::to_string(c.lead) +
                     " subtrees=" + std::to_string(c.subtrees) + " tail=" + std::to_string(c.tail));
        const size_t sub_len = c.chunks * kBlake3ChunkLen;
        const size_t lead_len = c.lead * kBlake3ChunkLen;
        const auto input = blake3_vector_input(lead_len + c.subtrees * sub_len + c.tail);
        for (const Blake3Hasher& mode :
             {Blake3Hasher(), Blake3Hasher::keyed(key), Blake3Hasher::derive_key("qel subtree")}) {
            Blake3Hasher whole = mode;
            whole.update(input);
            Blake3Hasher joined = mode;
            joined.update(std::span(input).first(lead_len));
            for (size_t i = 0; i < c.subtrees; ++i) {
                const size_t at = lead_len + i * sub_len;
                joined.push_subtree(mode.subtree_cv(std::span(input).subspan(at, sub_len), at / kBlake3ChunkLen),
                                    c.chunks);
            }
            joined.update(std::span(input).subspan(lead_len + c.subtrees * sub_len));
            EXPECT_EQ(hex(joined.finalize()), hex(whole.finalize()));
        }
    }
}

// A subtree's value is the same on every path: the wide path hashes its parent nodes side by side
// (on the stack up to 64 chunks, in pieces of 1024 above), the portable one merges them one by one.
TEST(Blake3, SubtreeValuesAgreeOnEveryPath) {
    const auto input = blake3_vector_input(size_t{2048} * kBlake3ChunkLen);
    for (uint64_t chunks : {uint64_t{16}, uint64_t{64}, uint64_t{128}, uint64_t{2048}}) {
        const auto data = std::span(input).first(chunks * kBlake3ChunkLen);
        const uint64_t first = chunks * 3;  // a multiple of the size, not the first subtree
        blake3_force_backend(Blake3Backend::portable);
        const auto plain = Blake3Hasher::derive_key("qel paths").subtree_cv(data, first);
        blake3_reset_backend();
        for (Blake3Backend b : {Blake3Backend::sse41, Blake3Backend::avx2}) {
            BackendScope scope(b);
            if (!scope.ok) continue;
            EXPECT_EQ(Blake3Hasher::derive_key("qel paths").subtree_cv(data, first), plain)
                << blake3_backend_name(b) << " chunks=" << chunks;
        }
    }
}

// Debian's b3sum as an independent oracle, on files of several sizes and in all three modes.
TEST(Blake3, AgreesWithB3sum) {
    int status = 0;
    test::run_capture("b3sum --version", &status);
    if (status != 0) GTEST_SKIP() << "b3sum is not installed";
    test::TempDir dir;
    std::array<uint8_t, 32> key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
    const auto key_file = dir.write("key", key);
    const std::string context = "qel test 2024 derive context";
    for (size_t len : {size_t{0}, size_t{1}, size_t{1024}, size_t{1025}, size_t{65536 + 17}, size_t{1 << 20},
                       size_t{5 * 1024 * 1024 + 3}}) {
        SCOPED_TRACE("len=" + std::to_string(len));
        std::vector<uint8_t> data(len);
        for (size_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
        const auto file = dir.write("data-" + std::to_string(len), data).string();
        auto plain = test::trim(test::run_capture("b3sum --no-names --length 80 '" + file + "'", &status));
        ASSERT_EQ(status, 0);
        std::vector<uint8_t> out(80);
        Blake3Hasher().update(data).finalize(out);
        EXPECT_EQ(plain, hex(out));
        auto keyed = test::trim(
            test::run_capture("b3sum --keyed --no-names '" + file + "' < '" + key_file.string() + "'", &status));
        ASSERT_EQ(status, 0);
        EXPECT_EQ(keyed, hex(blake3_keyed_hash(key, data)));
        auto derived =
            test::trim(test::run_capture("b3sum --derive-key '" + context + "' --no-names '" + file + "'", &status));
        ASSERT_EQ(status, 0);
        EXPECT_EQ(derived, hex(blake3_derive_key(context, data)));
    }
}

}  // namespace
}  // namespace qel::crypto
