#pragma once
// SubnetError: the one error of the subnet layer (ids, policies, control facts, grants, exports and the
// authority list). Each kind has a fixed code text; the error renders as "subnet:" followed by it, the
// text every caller reports and the Python binding carries in its exceptions. The numbering is stable.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qel::zere::subnet {

struct SubnetError {
    enum class Kind : uint8_t {
        UnknownAuthority = 0,
        WrongSubject = 1,
        WrongAuthority = 2,
        WrongTopologyEpoch = 3,
        ScopeNotAncestor = 4,
        InvalidRights = 5,
        Expired = 6,
        NotYetValid = 7,
        LifetimeTooWide = 8,
        Revoked = 9,
        IssuerNotAuthorized = 10,
        IssuerAttenuationBroadened = 11,
        RightNotGranted = 12,
        WrongSession = 13,
        WrongVerifier = 14,
        WrongChallenge = 15,
        IdentityPinConflict = 16,
        TooManyGatewayContexts = 17,
        MixedGatewayEpochs = 18,
        InvalidSignature = 19,
        InvalidFormat = 20,
        InvalidValidityWindow = 21,
        ClockSkewTooLarge = 22,
        EmptyExportName = 23,
        DuplicateExportName = 24,
        UnknownExportName = 25,
        EmptyAuthorityRoots = 26,
        DuplicateAuthorityRoot = 27,
        DuplicateAuthority = 28,
        ZeroGrantLifetime = 29,
        InvalidIdHex = 30,
        PathTooDeep = 31,
        InvalidPathLevel = 32,
        InvalidAccess = 33,
    };
    static constexpr size_t kKinds = 34;

    Kind kind = Kind::InvalidFormat;

    // The code text alone ("unknown_authority").
    std::string_view code() const noexcept;
    // "subnet:" + the code text.
    std::string to_string() const;

    friend bool operator==(const SubnetError&, const SubnetError&) = default;
};

// The error value of a kind, for `return subnet_error(...)` in functions that return a Result.
inline std::unexpected<SubnetError> subnet_error(SubnetError::Kind kind) { return std::unexpected(SubnetError{kind}); }

// The code text of a kind.
std::string_view subnet_error_code(SubnetError::Kind kind) noexcept;

}  // namespace qel::zere::subnet
