#pragma once
// The vocabulary of NAT traversal: NAT type codes and their capability tags, the pair-type matrix that
// tells two nodes how to try a direct path, and the error every traversal operation returns.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::zere::traversal {

// One byte; a stored value above 3 reads as Unknown.
enum class NatType : uint8_t { Unknown = 0, Open = 1, Cone = 2, Symmetric = 3 };

// A stored byte as a type (values above 3 are Unknown).
constexpr NatType nat_type_of(uint8_t code) noexcept {
    return code <= 3 ? static_cast<NatType>(code) : NatType::Unknown;
}
// "unknown", "open", "cone", "symmetric".
std::string_view nat_type_text(NatType t) noexcept;
// "nat:unknown", "nat:open", "nat:cone", "nat:symmetric".
std::string_view nat_type_tag(NatType t) noexcept;
// The type of a tag that is exactly one of the four NAT tags (case and length exact); nullopt otherwise.
std::optional<NatType> nat_type_from_tag(std::string_view tag) noexcept;

// The capability tag of a peer that offers to coordinate punches and carry relayed traffic.
inline constexpr std::string_view kRelayCapableTag = "relay-capable";

enum class PairStrategy : uint8_t {
    Direct,  // handshake straight to the peer's advertised reflexive address
    Punch,   // coordinated hole punch through a coordinator, then a direct handshake
    Relay,   // routed handshake through a coordinator at once
};
std::string_view pair_strategy_text(PairStrategy s) noexcept;

// The pair-type matrix (symmetric in its two arguments).
PairStrategy pair_strategy(NatType own, NatType peer) noexcept;

// The error of every traversal operation. The kind's position is its number; the C front doors report
// kind k as -130 - k.
struct TraversalError {
    enum class Kind : uint8_t {
        ReflexTimeout = 0,
        PeerNotReachable = 1,
        Transport = 2,  // with the lower-level error's text
        RendezvousNoRelay = 3,
        RendezvousRejected = 4,  // with the reason's text
        PunchFailed = 5,
        PortMapUnavailable = 6,
        Unsupported = 7,
    };
    Kind kind = Kind::Transport;
    std::string detail;  // only kinds Transport and RendezvousRejected carry one

    static TraversalError of(Kind k) { return {k, {}}; }
    static TraversalError transport(std::string text) { return {Kind::Transport, std::move(text)}; }
    static TraversalError rejected(std::string reason) { return {Kind::RendezvousRejected, std::move(reason)}; }

    // "reflex-timeout", "peer-not-reachable", ...
    static std::string_view kind_text(Kind k) noexcept;
    // The C status code: -130 - kind.
    int code() const noexcept { return -130 - static_cast<int>(kind); }
    // "traversal: <kind>", with ": <detail>" after kinds Transport and RendezvousRejected.
    std::string to_string() const;
    friend bool operator==(const TraversalError&, const TraversalError&) = default;
};

inline constexpr std::array<TraversalError::Kind, 8> kTraversalErrorKinds = {
    TraversalError::Kind::ReflexTimeout,      TraversalError::Kind::PeerNotReachable,
    TraversalError::Kind::Transport,          TraversalError::Kind::RendezvousNoRelay,
    TraversalError::Kind::RendezvousRejected, TraversalError::Kind::PunchFailed,
    TraversalError::Kind::PortMapUnavailable, TraversalError::Kind::Unsupported};

}  // namespace qel::zere::traversal
