// The NAT vocabulary: the pair-type matrix, NAT tags and the traversal error table.

#include <gtest/gtest.h>

#include "zere/traversal/vocabulary.hpp"

namespace qel::zere::traversal {
namespace {

using N = NatType;
using P = PairStrategy;

TEST(PairStrategy, MatrixIsTheTableAndSymmetric) {
    const N types[] = {N::Unknown, N::Open, N::Cone, N::Symmetric};
    const P expected[4][4] = {{P::Direct, P::Direct, P::Punch, P::Relay},
                              {P::Direct, P::Direct, P::Direct, P::Punch},
                              {P::Punch, P::Direct, P::Punch, P::Punch},
                              {P::Relay, P::Punch, P::Punch, P::Relay}};
    for (int own = 0; own < 4; ++own)
        for (int peer = 0; peer < 4; ++peer) {
            EXPECT_EQ(pair_strategy(types[own], types[peer]), expected[own][peer]) << own << "," << peer;
            EXPECT_EQ(pair_strategy(types[own], types[peer]), pair_strategy(types[peer], types[own]));
        }
    // A stored byte above 3 reads as unknown: against a cone peer that is a punch.
    EXPECT_EQ(nat_type_of(9), N::Unknown);
    EXPECT_EQ(pair_strategy(nat_type_of(9), N::Cone), P::Punch);
    EXPECT_EQ(nat_type_text(nat_type_of(9)), "unknown");
}

TEST(NatTags, OnlyExactTagsCount) {
    EXPECT_EQ(nat_type_from_tag("nat:symmetric"), N::Symmetric);
    EXPECT_EQ(nat_type_from_tag("nat:unknown"), N::Unknown);
    EXPECT_EQ(nat_type_from_tag("nat:open"), N::Open);
    for (const char* not_a_tag : {"NAT:cone", "nat:cone ", "nat:", "nat:conex", ""})
        EXPECT_FALSE(nat_type_from_tag(not_a_tag)) << not_a_tag;
    EXPECT_EQ(nat_type_tag(N::Cone), "nat:cone");
}

TEST(TraversalError, KindsTextsAndCodesAsOneTable) {
    struct Row {
        TraversalError error;
        const char* text;
        int code;
    };
    using K = TraversalError::Kind;
    const Row rows[] = {
        {TraversalError::of(K::ReflexTimeout), "traversal: reflex-timeout", -130},
        {TraversalError::of(K::PeerNotReachable), "traversal: peer-not-reachable", -131},
        {TraversalError::transport("connection error: unknown peer"),
         "traversal: transport: connection error: unknown peer", -132},
        {TraversalError::of(K::RendezvousNoRelay), "traversal: rendezvous-no-relay", -133},
        {TraversalError::rejected("reflex-mismatch"), "traversal: rendezvous-rejected: reflex-mismatch", -134},
        {TraversalError::of(K::PunchFailed), "traversal: punch-failed", -135},
        {TraversalError::of(K::PortMapUnavailable), "traversal: port-map-unavailable", -136},
        {TraversalError::of(K::Unsupported), "traversal: unsupported", -137},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(rows[i].error.kind, kTraversalErrorKinds[i]);
        EXPECT_EQ(rows[i].error.to_string(), rows[i].text);
        EXPECT_EQ(rows[i].error.code(), rows[i].code);
    }
}

}  // namespace
}  // namespace qel::zere::traversal
