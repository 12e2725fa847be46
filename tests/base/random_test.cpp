#include "base/random.hpp"
#include "base/keyed_hash.hpp"
#include "base/secure.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// A source that hands out one byte per call and is interrupted every other call.
ssize_t trickle_source(void* buf, size_t len, unsigned) {
    static int calls = 0;
    if (++calls % 2 == 0) {
        errno = EINTR;
        return -1;
    }
    if (len == 0) return 0;
    static_cast<uint8_t*>(buf)[0] = 0xA5;
    return 1;
}

ssize_t failing_source(void*, size_t, unsigned) {
    errno = EIO;
    return -1;
}

}  // namespace

TEST(Random, FillsFromTheSystem) {
    std::set<uint64_t> seen;
    for (int i = 0; i < 64; ++i) seen.insert(qel::random_u64());
    EXPECT_GT(seen.size(), 60u);

    // Larger than one getrandom call may return at once on some kernels.
    std::vector<uint8_t> big(1 << 20, 0);
    qel::random_bytes(big);
    EXPECT_GT(std::count(big.begin(), big.end(), 0), 0);
    EXPECT_LT(std::count(big.begin(), big.end(), 0), (1 << 20) / 128);
    qel::random_bytes(std::span<uint8_t>{});  // nothing to do, must not fail
}

TEST(Random, ShortReadsAndInterruptsAreRetried) {
    std::vector<uint8_t> out(37, 0);
    qel::detail::fill_random(out, &trickle_source);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xA5; }));
}

TEST(RandomDeathTest, FailureIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<uint8_t> out(8);
    EXPECT_EXIT(qel::detail::fill_random(out, &failing_source), testing::ExitedWithCode(EXIT_FAILURE), "^FATAL: ");
}

TEST(Secure, ZeroesAndInitialisesOnce) {
    qel::sodium_ready();
    qel::sodium_ready();
    std::vector<uint8_t> secret(48, 0x5c);
    qel::secure_zero(secret.data(), secret.size());
    EXPECT_TRUE(std::all_of(secret.begin(), secret.end(), [](uint8_t b) { return b == 0; }));
    qel::secure_zero(nullptr, 0);
}

// Hash keys come from a per-thread generator: every draw differs, on any thread, and a forked child
// does not repeat what its parent draws next.
TEST(Random, HashKeysNeverRepeat) {
    std::vector<qel::HasherKeys> keys;
    for (int i = 0; i < 256; ++i) keys.push_back(qel::HasherKeys::random());
    std::thread other([&] {
        for (int i = 0; i < 256; ++i) keys.push_back(qel::HasherKeys::random());
    });
    other.join();

    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        qel::HasherKeys k[4];
        for (auto& x : k) x = qel::HasherKeys::random();
        _exit(write(pipe_fds[1], k, sizeof k) == static_cast<ssize_t>(sizeof k) ? 0 : 1);
    }
    qel::HasherKeys from_child[4];
    ASSERT_EQ(read(pipe_fds[0], from_child, sizeof from_child), static_cast<ssize_t>(sizeof from_child));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    for (int i = 0; i < 4; ++i) keys.push_back(qel::HasherKeys::random());
    keys.insert(keys.end(), std::begin(from_child), std::end(from_child));

    std::set<std::pair<uint64_t, uint64_t>> distinct;
    for (const auto& k : keys) {
        distinct.insert({k.k0, k.k1});
        EXPECT_NE(k.k0, k.k1);
    }
    EXPECT_EQ(distinct.size(), keys.size());
}
