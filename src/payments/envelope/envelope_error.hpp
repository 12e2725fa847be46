#pragma once
// The errors of signed payment envelopes and of object tags, with their fixed texts.

#include <cstdint>
#include <string>

namespace qel::payments::envelope {

struct ObjectTagError {
    enum class Kind : uint8_t { UnsupportedVersion, WrongObject, MalformedTag };
    Kind kind = Kind::MalformedTag;
    std::string name;      // UnsupportedVersion: the tag's name
    uint32_t got = 0;      // UnsupportedVersion
    uint32_t speaks = 0;   // UnsupportedVersion
    std::string expected;  // WrongObject: the expected tag
    std::string tag;       // WrongObject: the tag found; MalformedTag: the text that failed to parse

    static ObjectTagError unsupported_version(std::string name, uint32_t got, uint32_t speaks);
    static ObjectTagError wrong_object(std::string expected, std::string got);
    static ObjectTagError malformed(std::string tag);

    // "unsupported_version: {name} got @{got}, this build speaks @{speaks}",
    // "wrong_object: expected `{expected}`, got `{got}`", "malformed_tag: `{tag}`"
    std::string to_string() const;
    friend bool operator==(const ObjectTagError&, const ObjectTagError&) = default;
};

struct EnvelopeError {
    enum class Kind : uint8_t {
        Canonicalize,           // text: "envelope does not canonicalize: {}"
        FloatNotRepresentable,  // number: "floats are not representable in payment envelopes (got {})"
        Unsigned,               // "envelope is unsigned"
        BadSignature,           // "envelope signature does not verify against the signer identity"
        Signing,                // text: "signing failed: {}"
        ObjectTag,              // tag: "envelope object tag mismatch: {}"
        FieldInvalid,           // text: "envelope field invalid: {}"
    };
    Kind kind = Kind::Canonicalize;
    std::string text;
    double number = 0;
    ObjectTagError tag;

    static EnvelopeError canonicalize(std::string t) { return {Kind::Canonicalize, std::move(t), 0, {}}; }
    static EnvelopeError float_not_representable(double v) { return {Kind::FloatNotRepresentable, {}, v, {}}; }
    static EnvelopeError unsigned_envelope() { return {Kind::Unsigned, {}, 0, {}}; }
    static EnvelopeError bad_signature() { return {Kind::BadSignature, {}, 0, {}}; }
    static EnvelopeError signing(std::string t) { return {Kind::Signing, std::move(t), 0, {}}; }
    static EnvelopeError object_tag(ObjectTagError e) { return {Kind::ObjectTag, {}, 0, std::move(e)}; }
    static EnvelopeError field_invalid(std::string t) { return {Kind::FieldInvalid, std::move(t), 0, {}}; }

    std::string to_string() const;
    friend bool operator==(const EnvelopeError&, const EnvelopeError&) = default;
};

}  // namespace qel::payments::envelope
