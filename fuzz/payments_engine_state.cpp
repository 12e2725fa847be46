// The engine state file's reader on any text: a state that reads is written in a form that reads back
// to the same state and is written the same way again; a refusal names its place.

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "payments/engine/state.hpp"

QEL_FUZZ_TARGET(payments_engine_state) {
    using qel::payments::engine::EngineState;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto s = EngineState::decode(text);
    if (!s) {
        qel::fuzz::require(s.error().message.find(" at line ") != std::string::npos);
        return 0;
    }
    const std::string written = s->encode();
    auto again = EngineState::decode(written);
    qel::fuzz::require(again.has_value() && *again == *s && again->encode() == written);
    return 0;
}

QEL_FUZZ_SEEDS(payments_engine_state) {
    auto seed = [](std::string_view t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    const std::string record =
        R"({"idempotency_key":"k","payload_hash":"h","capability":"7/echo","caller_hex":"00","requirements_b64":"e30=",)"
        R"("payload_b64":"e30=","expires_at_ns":5,"in_flight":false,"in_flight_since_ns":null,"frozen":null,"served":true,)"
        R"("redeemed":false,"chain":[{"object":"qel.payment.verification@1","quote_id":"q","transaction":"t","tier":{"confirmed":3},)"
        R"("status":{"invalidated":{"reason":"reorg"}},"verifier":{"endpoint":"mock"},"checked_at_ns":1,)"
        R"("signer":"0202020202020202020202020202020202020202020202020202020202020202","facilitator_reason":"reorged"}],)"
        R"("billing":null,"billing_published":false,"settle_started_ns":9})";
    return {
        seed("{}"),
        seed(R"({"consumed":{"h":"q"},"consumed_transactions":{"mock:qel|t":"q"},"quotes":{"q":)" + record + "}}"),
        seed(R"({"quotes":{"q":["k","h","c","00","","",null,true,null,null,false]}})"),
        seed(R"({"quotes":{"q":{"chain":null}}})"),
        seed(R"([{},{},{}])"),
        seed(""),
    };
}
