#include "zere/traversal/vocabulary.hpp"

namespace qel::zere::traversal {

namespace {
constexpr std::array<std::string_view, 4> kTexts = {"unknown", "open", "cone", "symmetric"};
constexpr std::array<std::string_view, 4> kTags = {"nat:unknown", "nat:open", "nat:cone", "nat:symmetric"};

using P = PairStrategy;
// Rows: own type; columns: the peer's.
constexpr P kMatrix[4][4] = {
    /* unknown   */ {P::Direct, P::Direct, P::Punch, P::Relay},
    /* open      */ {P::Direct, P::Direct, P::Direct, P::Punch},
    /* cone      */ {P::Punch, P::Direct, P::Punch, P::Punch},
    /* symmetric */ {P::Relay, P::Punch, P::Punch, P::Relay},
};
}  // namespace

std::string_view nat_type_text(NatType t) noexcept {
    return kTexts[static_cast<uint8_t>(nat_type_of(static_cast<uint8_t>(t)))];
}
std::string_view nat_type_tag(NatType t) noexcept {
    return kTags[static_cast<uint8_t>(nat_type_of(static_cast<uint8_t>(t)))];
}

std::optional<NatType> nat_type_from_tag(std::string_view tag) noexcept {
    for (size_t i = 0; i < kTags.size(); ++i)
        if (tag == kTags[i]) return static_cast<NatType>(i);
    return std::nullopt;
}

std::string_view pair_strategy_text(PairStrategy s) noexcept {
    switch (s) {
        case P::Direct: return "direct";
        case P::Punch: return "punch";
        case P::Relay: return "relay";
    }
    return "relay";
}

PairStrategy pair_strategy(NatType own, NatType peer) noexcept {
    const auto o = static_cast<uint8_t>(nat_type_of(static_cast<uint8_t>(own)));
    const auto p = static_cast<uint8_t>(nat_type_of(static_cast<uint8_t>(peer)));
    return kMatrix[o][p];
}

std::string_view TraversalError::kind_text(Kind k) noexcept {
    switch (k) {
        case Kind::ReflexTimeout: return "reflex-timeout";
        case Kind::PeerNotReachable: return "peer-not-reachable";
        case Kind::Transport: return "transport";
        case Kind::RendezvousNoRelay: return "rendezvous-no-relay";
        case Kind::RendezvousRejected: return "rendezvous-rejected";
        case Kind::PunchFailed: return "punch-failed";
        case Kind::PortMapUnavailable: return "port-map-unavailable";
        case Kind::Unsupported: return "unsupported";
    }
    return "unsupported";
}

std::string TraversalError::to_string() const {
    std::string out = "traversal: ";
    out += kind_text(kind);
    if (kind == Kind::Transport || kind == Kind::RendezvousRejected) {
        out += ": ";
        out += detail;
    }
    return out;
}

}  // namespace qel::zere::traversal
