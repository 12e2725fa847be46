// Releasing texts: a secret text (a generated keypair) is wiped in full before its block goes back,
// every other text only has its first byte cleared; the release path never reads past a text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ffi/frame.hpp"
#include "qel.h"

using namespace qel::ffi;

TEST(SecretTexts, OnlySecretTextsAreWipedAndEachOnlyOnce) {
    const std::string secret = R"({"public_key":"00ff","secret_key":"1234abcd"})";
    char* s = heap_secret_c_string(secret);
    char* plain = heap_c_string("an event page");
    ASSERT_TRUE(s && plain);
    EXPECT_STREQ(s, secret.c_str());

    EXPECT_FALSE(wipe_secret_c_string(plain));
    EXPECT_STREQ(plain, "an event page");  // left for the release to clear its first byte
    EXPECT_FALSE(wipe_secret_c_string(nullptr));

    ASSERT_TRUE(wipe_secret_c_string(s));
    for (size_t i = 0; i < secret.size(); ++i) ASSERT_EQ(s[i], '\0') << i;
    // Forgotten once wiped: the same address may come back from the allocator as an ordinary text.
    EXPECT_FALSE(wipe_secret_c_string(s));
    std::free(s);
    qel_free_string(plain);

    // Through the export: a keypair text and a plain one, released from threads of their own.
    std::vector<char*> texts;
    for (int i = 0; i < 64; ++i) texts.push_back(i % 2 ? qel_generate_keypair() : heap_c_string("plain"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&texts, t] {
            for (size_t i = static_cast<size_t>(t); i < texts.size(); i += 4) qel_free_string(texts[i]);
        });
    for (auto& t : threads) t.join();
    // Every secret was released: a new plain text at any address is not taken for one.
    char* after = heap_c_string("after");
    EXPECT_FALSE(wipe_secret_c_string(after));
    qel_free_string(after);
}
