#include "payments/envelope/envelope_error.hpp"

#include <fmt/format.h>

#include "payments/envelope/canonical_json.hpp"

namespace qel::payments::envelope {

ObjectTagError ObjectTagError::unsupported_version(std::string name, uint32_t got, uint32_t speaks) {
    ObjectTagError e;
    e.kind = Kind::UnsupportedVersion;
    e.name = std::move(name);
    e.got = got;
    e.speaks = speaks;
    return e;
}

ObjectTagError ObjectTagError::wrong_object(std::string expected, std::string got) {
    ObjectTagError e;
    e.kind = Kind::WrongObject;
    e.expected = std::move(expected);
    e.tag = std::move(got);
    return e;
}

ObjectTagError ObjectTagError::malformed(std::string tag) {
    ObjectTagError e;
    e.kind = Kind::MalformedTag;
    e.tag = std::move(tag);
    return e;
}

std::string ObjectTagError::to_string() const {
    switch (kind) {
        case Kind::UnsupportedVersion:
            return fmt::format("unsupported_version: {} got @{}, this build speaks @{}", name, got, speaks);
        case Kind::WrongObject: return fmt::format("wrong_object: expected `{}`, got `{}`", expected, tag);
        case Kind::MalformedTag: break;
    }
    return fmt::format("malformed_tag: `{}`", tag);
}

std::string EnvelopeError::to_string() const {
    switch (kind) {
        case Kind::Canonicalize: return "envelope does not canonicalize: " + text;
        case Kind::FloatNotRepresentable:
            return fmt::format("floats are not representable in payment envelopes (got {})", format_float_plain(number));
        case Kind::Unsigned: return "envelope is unsigned";
        case Kind::BadSignature: return "envelope signature does not verify against the signer identity";
        case Kind::Signing: return "signing failed: " + text;
        case Kind::ObjectTag: return "envelope object tag mismatch: " + tag.to_string();
        case Kind::FieldInvalid: break;
    }
    return "envelope field invalid: " + text;
}

}  // namespace qel::payments::envelope
