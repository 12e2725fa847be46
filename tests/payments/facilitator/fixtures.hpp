#pragma once
// Payment documents for the facilitator tests: mock requirements and a payment that accepts them.

#include <string>

#include <gtest/gtest.h>

#include "payments/x402/documents.hpp"

namespace qel::payments::facilitator::test_docs {

inline std::string mock_requirements_text(const std::string& amount = "1000", const char* extra = nullptr,
                                          const char* scheme = "mock", const char* network = "mock:qel",
                                          int max_timeout = 60) {
    std::string t = std::string(R"({"scheme":")") + scheme + R"(","network":")" + network + R"(","amount":")" + amount +
                    R"(","asset":"mock:qel/token:musd","payTo":"provider-1","maxTimeoutSeconds":)" +
                    std::to_string(max_timeout);
    if (extra) t += std::string(R"(,"extra":)") + extra;
    return t + "}";
}

inline x402::ValidatedRequirements requirements(const std::string& text) {
    auto r = x402::PaymentRequirements::parse_validated(text);
    EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().render());
    return r.value();
}

// A payment whose "accepted" is `accepted_text`, with a payload object of the payer's own.
inline std::string payment_text(const std::string& accepted_text, const std::string& payload = R"({"nonce":"n1"})") {
    return R"({"x402Version":2,"accepted":)" + accepted_text + R"(,"payload":)" + payload + "}";
}

inline x402::DecodedPaymentPayload payment(const std::string& text) {
    auto p = x402::PaymentPayload::decode(text);
    EXPECT_TRUE(p.has_value()) << text << ": " << (p ? "" : p.error().render());
    return p.value();
}

}  // namespace qel::payments::facilitator::test_docs
