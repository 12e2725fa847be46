// The registry reference reader on any text: a refusal names its place; a reference that reads is
// written and reads back equal.

#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "payments/registry/asset_registry.hpp"

QEL_FUZZ_TARGET(payments_x402_registry_ref) {
    using qel::payments::registry::RegistryRef;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto r = RegistryRef::parse(text);
    if (!r) {
        qel::fuzz::require(r.error().message.find(" at line ") != std::string::npos);
        return 0;
    }
    qel::json::Writer w;
    r->write(w);
    auto back = RegistryRef::parse(w.text());
    qel::fuzz::require(back.has_value() && *back == *r);
    return 0;
}

QEL_FUZZ_SEEDS(payments_x402_registry_ref) {
    auto seed = [](std::string_view t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    return {
        seed(R"({"version":"qel-default-1","hash":"20d95b1f923f9fb0aebeac1abf5fc2c8c21b62cd5b03694b23e4adace7337285"})"),
        seed(R"(["v","h"])"),
        seed(R"({"hash":"h","version":"v","note":[1,{"x":null}]})"),
        seed(R"({"version":"v"})"),
    };
}
