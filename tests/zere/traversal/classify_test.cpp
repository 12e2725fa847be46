// NAT classification as a pure function of the bound address, the observations and the host's
// addresses.

#include <gtest/gtest.h>

#include <vector>

#include "zere/traversal/classify.hpp"

namespace qel::zere::traversal {
namespace {

SocketAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) { return SocketAddr::v4({a, b, c, d}, port); }

TEST(ClassifyNat, TheTable) {
    const SocketAddr any = v4(0, 0, 0, 0, 5000);
    const SocketAddr lan = v4(192, 0, 2, 10, 5000);
    const std::vector<SocketAddr> host = {v4(127, 0, 0, 1, 0), v4(192, 0, 2, 10, 0)};
    struct Row {
        const char* name;
        SocketAddr local;
        std::vector<SocketAddr> seen;
        NatType expected;
    };
    const Row rows[] = {
        {"fewer than two", lan, {lan}, NatType::Unknown},
        {"none", lan, {}, NatType::Unknown},
        {"bound address seen", lan, {lan, v4(203, 0, 113, 5, 40001)}, NatType::Open},
        {"wildcard, own interface address seen with the port",
         any,
         {v4(192, 0, 2, 10, 5000), v4(203, 0, 113, 5, 41000)},
         NatType::Open},
        {"other address same port", lan, {v4(203, 0, 113, 5, 5000), v4(203, 0, 113, 5, 5000)}, NatType::Cone},
        {"different addresses same port", lan, {v4(203, 0, 113, 5, 40001), v4(198, 51, 100, 7, 40001)}, NatType::Cone},
        {"different ports", lan, {v4(203, 0, 113, 5, 40001), v4(203, 0, 113, 5, 40002)}, NatType::Symmetric},
        // A port-preserving NAT in front of a wildcard-bound socket: the port matches, but the
        // observed address is none of the host's, so this is a cone, not an open host.
        {"wildcard behind a port-preserving NAT",
         any,
         {v4(203, 0, 113, 5, 5000), v4(203, 0, 113, 5, 5000)},
         NatType::Cone},
        {"wildcard behind a symmetric NAT keeping one port",
         any,
         {v4(203, 0, 113, 5, 5000), v4(203, 0, 113, 5, 5001)},
         NatType::Symmetric},
    };
    for (const auto& r : rows) EXPECT_EQ(classify_nat(r.local, r.seen, host), r.expected) << r.name;
}

TEST(ClassifyNat, Ipv6ComparesAddressAndPortOnly) {
    const std::array<uint8_t, 16> ip = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const SocketAddr local = SocketAddr::v6(ip, 7000);
    const SocketAddr seen = SocketAddr::v6(ip, 7000, 5, 3);  // flow information and scope differ
    const std::vector<SocketAddr> obs = {seen, SocketAddr::v6(ip, 9000)};
    EXPECT_EQ(classify_nat(local, obs, {}), NatType::Open);
}

}  // namespace
}  // namespace qel::zere::traversal
