// Canonical JSON over any value the document reader accepts: it either refuses (a float, ill-formed
// text) or writes text that is strict JSON and canonical itself (reading and writing it again gives the
// same bytes). The signing bytes of an object never hold its "signature" member.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/json_record_text.hpp"
#include "fuzz_target.hpp"
#include "payments/envelope/canonical_json.hpp"
#include "payments/envelope/envelope.hpp"
#include "fuzz_input.hpp"

QEL_FUZZ_TARGET(payments_x402_canonical) {
    using namespace qel::payments::envelope;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    qel::json_record::TextReader rd(text, 127, qel::json::Utf8Check::AtByte);
    auto v = read_json_value(rd);
    if (!v || !rd.finish()) return 0;
    auto c = canonical_json(*v);
    if (!c) return 0;
    auto again = qel::json_parse_strict(*c);
    qel::fuzz::require(again.has_value());
    auto c2 = canonical_json(*again);
    qel::fuzz::require(c2.has_value() && *c2 == *c);
    if (v->is_object()) {
        auto sb = signing_bytes_of(*v);
        qel::fuzz::require(sb.has_value());
        auto parsed = qel::json_parse_strict(*sb);
        qel::fuzz::require(parsed.has_value() && !parsed->contains("signature"));
    }
    return 0;
}

QEL_FUZZ_SEEDS(payments_x402_canonical) {
    auto seed = [](std::string_view t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    return {
        seed(R"({"b":1,"a":[true,null],"B":"x","signature":"00"})"),
        seed("\"\\t/\\u0001\xc3\xa9\""),
        seed("[18446744073709551615,-9223372036854775808,18446744073709551616]"),
        seed(R"({"x":{"d":1.0,"c":2}})"),
        seed(R"({"a":1,"a":2})"),
    };
}
