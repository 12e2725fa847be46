#pragma once
// What the consent faces share (consent.cpp, pins.cpp): the capability id object and the rule by
// which every consent and pin method takes its `cap_id` argument.

#include <string>
#include <vector>

#include "boundary/registry.hpp"
#include "sdk/pins/capability_id.hpp"

namespace qel::py {

struct CapabilityIdObject {
    sdk::pins::CapabilityId id;
};

// A CapabilityId as it is; a str parsed as "provider/capability" (ValueError "consent: <parse
// error>"); anything else TypeError "consent: cap_id must be a str or a CapabilityId".
sdk::pins::CapabilityId extract_cap_id(pyb::handle h);

// A new list of str.
inline pyb::list str_list(const std::vector<std::string>& items) {
    pyb::list out;
    for (const auto& s : items) out.append(pyb::str(s));
    return out;
}

// consent.cpp: CapabilityId, ConsentPolicy; pins.cpp: PinStore, AsyncPinStore, AsyncPinWatcher,
// PinChange; then the two functions and PinsError.
void register_consent_classes(Registrar& r);
void register_pin_classes(Registrar& r);
void register_consent_functions(Registrar& r);
void register_pin_functions(Registrar& r);

}  // namespace qel::py
