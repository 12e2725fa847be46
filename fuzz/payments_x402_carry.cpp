// The base64 carry on any text: only the canonical text of some bytes decodes, so what decodes encodes
// back to the same text; the decoded bytes go on to the payment demand and the carried-requirements
// member reader without harm.

#include <string>
#include <string_view>
#include <vector>

#include "base/json_record_text.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "payments/x402/documents.hpp"

QEL_FUZZ_TARGET(payments_x402_carry) {
    using namespace qel::payments::x402;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto bytes = decode_carry(text);
    if (bytes) {
        qel::fuzz::require(encode_carry(*bytes) == text);
        (void)PaymentRequired::decode(*bytes);
        (void)PaymentPayload::decode(*bytes);
    }
    // The same text as a stored record's member.
    std::string doc = "{\"r\":\"";
    for (char c : text) {
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return 0;
        doc.push_back(c);
    }
    doc += "\"}";
    qel::json_record::TextReader rd(doc);
    if (!rd.begin_record("struct R") || !rd.next_key()) return 0;
    auto r = read_requirements_b64(rd);
    qel::fuzz::require(r.has_value() || r.error().message.find(" at line ") != std::string::npos);
    if (r) qel::fuzz::require(bytes.has_value() && r->raw == *bytes);
    return 0;
}

QEL_FUZZ_SEEDS(payments_x402_carry) {
    using qel::payments::x402::encode_carry;
    auto seed = [](std::string_view t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    const std::string entry = R"({"scheme":"exact","network":"mock:qel","amount":"1","asset":"musd","payTo":"p","maxTimeoutSeconds":1})";
    return {
        seed(encode_carry(entry)),
        seed(encode_carry(R"({"x402Version":2,"accepts":[)" + entry + "]}")),
        seed("YQ=="),
        seed("YQ"),
        seed("YR=="),
        seed(""),
    };
}
