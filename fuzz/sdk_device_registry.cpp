// The device registry file reader on any text: a text that reads gives records whose written form
// reads back to the same records; a refusal names its place unless it is a device id fault.

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "sdk/enrollment/device_registry.hpp"

QEL_FUZZ_TARGET(sdk_device_registry) {
    namespace reg = qel::sdk::enrollment::device_registry;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto devices = reg::parse(text);
    if (!devices) {
        const std::string& m = devices.error();
        qel::fuzz::require(m.find(" at line ") != std::string::npos || m.rfind("device id ", 0) == 0);
        return 0;
    }
    auto again = reg::parse(reg::serialize(*devices));
    qel::fuzz::require(again.has_value() && *again == *devices);
    return 0;
}

QEL_FUZZ_SEEDS(sdk_device_registry) {
    auto seed = [](std::string_view t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    const std::string id(64, 'c');
    return {
        seed("{}"),
        seed(R"({"devices":[{"device":"0x)" + id + R"(","name":"n","tags":["t"],"enrolled_at":5,"revoked_at":null}]})"),
        seed(R"([[[")" + id + R"(","n",[],1,2]]])"),
        seed(R"({"devices":[{"device":")" + id + R"(","name":"n"}]})"),
        seed(R"({"devices":[{"device":"0x12","name":"n","enrolled_at":1}]})"),
    };
}
