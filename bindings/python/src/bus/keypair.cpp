// QelKeypair and generate_qel_keypair: a fresh Noise static keypair for the encrypted UDP link.

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/secure.hpp"
#include "boundary/registry.hpp"
#include "crypto/noise.hpp"

namespace qel::py {

namespace {

struct QelKeypairValue {
    std::string public_key;
    std::string secret_key;
    QelKeypairValue(std::string p, std::string s) : public_key(std::move(p)), secret_key(std::move(s)) {}
    QelKeypairValue(const QelKeypairValue&) = default;
    ~QelKeypairValue() {
        if (!secret_key.empty()) secure_zero(secret_key.data(), secret_key.size());
    }
};

}  // namespace

void register_keypair(Registrar& r) {
    pyb::class_<QelKeypairValue> kp(r.module(), "QelKeypair", "Qel keypair for encrypted UDP transport.",
                                    pyb::is_final());
    kp.def_property_readonly(
        "public_key", [](const QelKeypairValue& v) { return v.public_key; }, "str: the hex-encoded 32-byte public key");
    kp.def_property_readonly(
        "secret_key", [](const QelKeypairValue& v) { return v.secret_key; }, "str: the hex-encoded 32-byte secret key");
    kp.def(
        "__repr__",
        [](const QelKeypairValue& v) {
        return fmt::format("QelKeypair(public_key='{}...', secret_key='[REDACTED]')", v.public_key.substr(0, 8));
        },
        "__repr__(self, /)\n--\n\n");
    r.add_class("QelKeypair", kp);
}

void register_keypair_functions(Registrar& r) {
    r.add_function("generate_qel_keypair", pyb::cpp_function(
                                               []() {
        crypto::NoiseStaticKeypair k = crypto::noise_generate_static_keypair();
        return QelKeypairValue(hex_encode(k.public_key()), hex_encode(k.private_key()));
                                               },
                                               pyb::name("generate_qel_keypair"), pyb::scope(r.module()),
                                               "generate_qel_keypair()\n--\n\n"
                                               "generate_qel_keypair() -> QelKeypair\n\n"
                                               "Generate a new Qel keypair for encrypted UDP transport.\n\n"
                                               "Returns a QelKeypair with hex-encoded public and secret keys.\n"
                                               "Use this to generate keys for a responder, then share the public key\n"
                                               "with the initiator.\n\n"
                                               "Returns:\n"
                                               "    QelKeypair with public_key and secret_key attributes"));
}

}  // namespace qel::py
