// The device enrollment file reader on any text: a text that reads gives an enrollment whose written
// form reads back to the same key, chain, locator and time; a refusal is the reader's (with its
// place) or names the member whose value is wrong.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "sdk/enrollment/device_file.hpp"

QEL_FUZZ_TARGET(sdk_device_enrollment) {
    namespace en = qel::sdk::enrollment;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto e = en::parse_device_enrollment(text);
    if (!e) {
        const std::string& m = e.error();
        qel::fuzz::require(m.find(" at line ") != std::string::npos || m.rfind("device_seed ", 0) == 0 ||
                           m.rfind("chain", 0) == 0);
        return 0;
    }
    auto again = en::parse_device_enrollment(en::serialize_device_enrollment(*e));
    qel::fuzz::require(again.has_value());
    qel::fuzz::require(again->device.entity_id() == e->device.entity_id());
    qel::fuzz::require(again->chain.to_bytes() == e->chain.to_bytes());
    qel::fuzz::require(again->rendezvous == e->rendezvous && again->enrolled_at == e->enrolled_at);
    return 0;
}

QEL_FUZZ_SEEDS(sdk_device_enrollment) {
    namespace en = qel::sdk::enrollment;
    auto seed = [](std::string_view t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    std::array<uint8_t, 32> s{};
    s.fill(7);
    const auto root = qel::zere::EntityKeypair::from_seed(s);
    s.fill(9);
    auto device = qel::zere::Identity::from_seed_bytes(s);
    auto chain = qel::sdk::delegation::DelegationChain::grant(root, 0, device->entity_id(), 3600, 4);
    const std::string seed_hex(64, 'a');
    const std::string chain_hex = qel::hex_encode(chain->to_bytes());
    return {
        seed(en::serialize_device_enrollment(
            en::DeviceEnrollment{*device, *chain, "127.0.0.1:1|" + seed_hex + "|5", 9})),
        seed(R"({"chain":"0x)" + chain_hex + R"(","device_seed":")" + seed_hex + R"(","enrolled_at":1,"x":[]})"),
        seed(R"([")" + seed_hex + R"(",")" + chain_hex + R"("])"),
        seed(R"({"device_seed":"ab","chain":"01","enrolled_at":1})"),
        seed(R"({"device_seed":")" + seed_hex + R"(","chain":")" + chain_hex + R"(00","enrolled_at":1})"),
    };
}
