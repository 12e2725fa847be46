#include "zere/subnet/errors.hpp"

#include <array>

namespace qel::zere::subnet {

namespace {

constexpr std::array<std::string_view, SubnetError::kKinds> kCodes = {
    "unknown_authority",
    "wrong_subject",
    "wrong_authority",
    "wrong_topology_epoch",
    "scope_not_ancestor",
    "invalid_rights",
    "expired",
    "not_yet_valid",
    "lifetime_too_wide",
    "revoked",
    "issuer_not_authorized",
    "issuer_attenuation_broadened",
    "right_not_granted",
    "wrong_session",
    "wrong_verifier",
    "wrong_challenge",
    "identity_pin_conflict",
    "too_many_gateway_contexts",
    "mixed_gateway_epochs",
    "invalid_signature",
    "invalid_format",
    "invalid_validity_window",
    "clock_skew_too_large",
    "empty_export_name",
    "duplicate_export_name",
    "unknown_export_name",
    "empty_authority_roots",
    "duplicate_authority_root",
    "duplicate_authority",
    "zero_grant_lifetime",
    "invalid_id_hex",
    "path_too_deep",
    "invalid_path_level",
    "invalid_access",
};

}  // namespace

std::string_view subnet_error_code(SubnetError::Kind kind) noexcept {
    const auto i = static_cast<size_t>(kind);
    return i < kCodes.size() ? kCodes[i] : std::string_view("invalid_format");
}

std::string_view SubnetError::code() const noexcept { return subnet_error_code(kind); }

std::string SubnetError::to_string() const {
    std::string out = "subnet:";
    out += code();
    return out;
}

}  // namespace qel::zere::subnet
