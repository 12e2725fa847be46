// The spend policy file's reader on any text: a file that reads is written in a form that reads back
// to the same document and is written the same way again; a refusal names its place.

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "payments/spend/policy_file.hpp"

QEL_FUZZ_TARGET(payments_spend_policy) {
    using qel::payments::SpendPolicyFile;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto f = SpendPolicyFile::decode(text);
    if (!f) {
        qel::fuzz::require(f.error().message.find(" at line ") != std::string::npos);
        return 0;
    }
    const std::string written = f->encode();
    auto again = SpendPolicyFile::decode(written);
    qel::fuzz::require(again.has_value() && *again == *f && again->encode() == written);
    return 0;
}

QEL_FUZZ_SEEDS(payments_spend_policy) {
    auto seed = [](std::string_view t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    return {
        seed("{}"),
        seed(
            R"({"defaults":{"max_per_call":"100","allowed_networks":["eip155:8453"],"allowed_assets":[]},"per_capability":{"a/b":[null,"5",["mock:qel"]]},"counters":{"20802|mock:qel|musd":"60","x":"abc"},"approvals":{"q":{"state":{"approved":null},"capability":"a/b","quote_b64":"e30="}},"reservations":{"q":[20802,"mock:qel","musd","40"]}})"),
        seed(R"({"approvals":{"q":{"state":"Approved"}}})"),
        seed(R"({"reservations":{"r":{"day":1,"network":"n","asset":"a","amount":"007"}}})"),
        seed(R"([{"allowed_networks":[]},{},{},{},{}])"),
        seed(""),
    };
}
