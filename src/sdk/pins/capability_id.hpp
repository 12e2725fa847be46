#pragma once
// The identity of a capability for consent: "provider/capability". The provider is canonical (Unicode
// white space trimmed; a node id written in hex ("0x1F", "0X+1f") or decimal ("007", "+7") that fits
// in 64 bits becomes its decimal value; anything else stays as trimmed); the capability is taken byte
// for byte and may itself hold "/". The display id is the pin store's key.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace qel::sdk::pins {

struct CapabilityIdError {
    enum class Kind : uint8_t { MissingSlash, EmptyPart };
    Kind kind = Kind::MissingSlash;
    std::string input;

    // "capability id `<input>` must be `provider/capability` (missing `/`)" or
    // "capability id `<input>` has an empty provider or capability".
    std::string to_string() const;
    friend bool operator==(const CapabilityIdError&, const CapabilityIdError&) = default;
};

std::string canonical_provider(std::string_view provider);

struct CapabilityId {
    std::string provider;
    std::string capability;

    // From parts: the provider canonicalised, the capability as given (empty parts accepted).
    static CapabilityId make(std::string_view provider, std::string_view capability);
    // Split at the first "/": an empty provider (after trimming) or nothing after the "/" is refused.
    static Result<CapabilityId, CapabilityIdError> parse(std::string_view text);

    std::string display() const { return provider + "/" + capability; }

    friend bool operator==(const CapabilityId&, const CapabilityId&) = default;
    friend auto operator<=>(const CapabilityId&, const CapabilityId&) = default;
};

// The display ids of `ids`, in ascending byte order (how listings and changes show them).
std::vector<std::string> sorted_displays(const std::vector<CapabilityId>& ids);

}  // namespace qel::sdk::pins
