// Keccak-256 (Ethereum's padding) against known digests, across the 136-byte block boundary.

#include <gtest/gtest.h>

#include <string>

#include "base/hex.hpp"
#include "crypto/keccak.hpp"

namespace qel::crypto {
namespace {

TEST(Keccak256, KnownDigests) {
    const std::pair<std::string, const char*> rows[] = {
        {"", "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
        {"abc", "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
        {std::string(135, 'a'), "34367dc248bbd832f4e3e69dfaac2f92638bd0bbd18f2912ba4ef454919cf446"},
        {std::string(136, 'a'), "a6c4d403279fe3e0af03729caada8374b5ca54d8065329a3ebcaeb4b60aa386e"},
        {std::string(300, 'a'), "5b7e0e47a96f32a88b4f14ca177982790807c40e1a105742ba0fc1babe1ef826"},
    };
    for (const auto& [text, digest] : rows) {
        const auto d = keccak256({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
        EXPECT_EQ(hex_encode(d), digest) << text.size();
    }
    // The function selector the chain lookup sends.
    const std::string sig = "authorizationState(address,bytes32)";
    EXPECT_EQ(hex_encode(keccak256({reinterpret_cast<const uint8_t*>(sig.data()), sig.size()})).substr(0, 8),
              "e94a0102");
}

}  // namespace
}  // namespace qel::crypto
