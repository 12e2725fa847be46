// Billing events (a billing log's line, a served answer's event) on any text: an event that reads is
// written in declaration order and canonically, both of which read back to the same event; a refusal
// of the reader names its place; parse_verified never accepts what the plain reader refuses.

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "payments/billing/event.hpp"

QEL_FUZZ_TARGET(payments_billing_event) {
    using qel::payments::billing::BillingEvent;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto e = BillingEvent::parse(text);
    auto verified = BillingEvent::parse_verified(text);
    if (!e) {
        qel::fuzz::require(!verified.has_value());
        qel::fuzz::require(e.error().message.find(" at line ") != std::string::npos);
        return 0;
    }
    auto declared = BillingEvent::parse(e->to_declared_json());
    qel::fuzz::require(declared.has_value() && *declared == *e);
    if (auto canonical = e->to_canonical_json()) {
        auto back = BillingEvent::parse(*canonical);
        qel::fuzz::require(back.has_value() && *back == *e);
    }
    return 0;
}

QEL_FUZZ_SEEDS(payments_billing_event) {
    auto seed = [](std::string_view t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    const std::string base =
        R"({"object":"qel.billing.event@1","billing_event_id":"bbd006bd7c0fef9a358a4428a31482f419e97c37336e08f44369f5e8c0a3e489",)"
        R"("idempotency_key":"1e5084a7569ce79edef4184365715528fbda4b1413d50ed2648e1eb09767979b","capability":"7/echo",)"
        R"("quote_id":"q1","payer":"0101010101010101010101010101010101010101010101010101010101010101",)"
        R"("payee":"0202020202020202020202020202020202020202020202020202020202020202","network":"mock:qel","asset":"musd",)"
        R"("amount":"1000","occurred_at_ns":1767225600000000000)";
    return {
        seed(base + "}"),
        seed(base + R"(,"transaction":"mock:ab","invocation_id":null,"note":{"x":[1,2.5,"y"]}})"),
        seed(base + R"(,"signature":")" + std::string(128, '0') + "\"}\r"),
        seed(base + R"(,"amount":"7"})"),
        seed(R"({"amount":007})"),
        seed(""),
    };
}
