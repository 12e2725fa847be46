#include "base/bytes.hpp"

#include <gtest/gtest.h>

namespace qel {

TEST(Bytes, SlicesShareStorageAndClamp) {
    std::vector<uint8_t> v{1, 2, 3, 4, 5};
    const uint8_t* raw = v.data();
    Bytes b(std::move(v));
    EXPECT_EQ(b.data(), raw);  // moved in, not copied
    Bytes s = b.slice(1, 3);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0], 2);
    EXPECT_TRUE(s.shares_storage_with(b));
    EXPECT_EQ(b.slice(4, 100).size(), 1u);
    EXPECT_TRUE(b.slice(5).empty());
    EXPECT_TRUE(b.slice(99, 1).empty());
    Bytes copy = b;
    EXPECT_EQ(copy, b);
    EXPECT_EQ(Bytes::copy_from(std::string_view("\x02\x03\x04", 3)), s);
    EXPECT_FALSE(Bytes::copy_from(std::string_view("abc")).shares_storage_with(b));
}

}  // namespace qel
