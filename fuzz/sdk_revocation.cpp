// The revocation store file reader on any text: a text that reads gives floors whose written form
// reads back to the same floors (less those of 0, which revoke nothing); a refusal names its place
// (" at line L column C") unless it is an issuer fault.

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "sdk/delegation/revocation.hpp"

QEL_FUZZ_TARGET(sdk_revocation) {
    namespace store = qel::sdk::delegation::revocation_store;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto floors = store::parse(text);
    if (!floors) {
        const std::string& m = floors.error();
        qel::fuzz::require(m.find(" at line ") != std::string::npos || m.rfind("issuer ", 0) == 0);
        return 0;
    }
    // A floor of 0 revokes nothing and is left out of the written form.
    auto kept = *floors;
    std::erase_if(kept, [](const auto& entry) { return entry.second == 0; });
    auto again = store::parse(store::serialize(*floors));
    qel::fuzz::require(again.has_value() && *again == kept);
    return 0;
}

QEL_FUZZ_SEEDS(sdk_revocation) {
    auto seed = [](std::string_view t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    const std::string id(64, 'a');
    return {
        seed("{}"),
        seed("[]"),
        seed("  [[]]  "),
        seed(R"({"floors":[{"issuer":")" + id + R"(","generation":3},{"issuer":"0x)" + id + R"(","generation":5}]})"),
        seed(R"({"floors":[[")" + id + R"(",4294967295]],"other":{"x":[1,2,{"y":null}]}})"),
        seed(R"({"floors":[{"issuer":")" + id + R"(","generation":-1}]})"),
        seed(R"({"floors":[],"floors":[]})"),
        seed("{\"floors\":[{\"issuer\":\"" + id + "\",\n\"generation\":1.5}]}"),
        seed(std::string(130, '[')),
    };
}
