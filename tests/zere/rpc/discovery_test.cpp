// Service discovery over a capability index: candidates, health filtering, the caller-side allow-list
// pre-check, and the four routing policies.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/xxh3.hpp"
#include "runtime/node_clock.hpp"
#include "zere/folds/capability_ingest.hpp"
#include "zere/peers/peer_lives.hpp"
#include "zere/rpc/client/discovery.hpp"

namespace qel::zere::rpc {
namespace {

constexpr uint64_t kOwn = 500;

struct Entry {
    uint64_t node = 0;
    uint64_t key = 0;
    std::vector<std::string> tags;
    std::vector<uint64_t> nodes;
    std::vector<std::array<uint8_t, 16>> subnets;
    std::vector<std::array<uint8_t, 32>> groups;
};

std::array<uint8_t, 16> subnet(uint8_t b) {
    std::array<uint8_t, 16> s{};
    s.fill(b);
    return s;
}
std::array<uint8_t, 32> group(uint8_t b) {
    std::array<uint8_t, 32> g{};
    g.fill(b);
    return g;
}
std::string hex_tag(std::string_view prefix, std::span<const uint8_t> id) {
    static const char* digits = "0123456789abcdef";
    std::string t(prefix);
    for (uint8_t b : id) {
        t.push_back(digits[b >> 4]);
        t.push_back(digits[b & 15]);
    }
    return t;
}

struct Fixture {
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<folds::CapabilityFold> fold =
        folds::make_fold<folds::CapabilityState, folds::TagPostings>(nullptr, clock);
    std::map<uint64_t, ProximityFacts> proximity;  // the test seam
    std::map<std::pair<uint64_t, uint64_t>, uint64_t> seqs;
    ServiceDiscovery discovery;

    Fixture() {
        discovery.own_node_id = kOwn;
        discovery.index = fold;
        discovery.routing_counter = std::make_shared<std::atomic<uint64_t>>(0);
        discovery.proximity = [this](uint64_t node) -> std::optional<ProximityFacts> {
            auto it = proximity.find(node);
            if (it == proximity.end()) return std::nullopt;
            return it->second;
        };
    }
    void add(const Entry& e) {
        folds::CapabilityIndexEntry r;
        r.envelope.kind = 1;
        r.envelope.node_id = e.node;
        r.envelope.seq = ++seqs[{e.node, e.key}];  // a later add replaces the entry
        r.payload.key = e.key;
        r.payload.tags = e.tags;
        r.payload.allowed_nodes = e.nodes;
        r.payload.allowed_subnets = e.subnets;
        r.payload.allowed_groups = e.groups;
        ASSERT_TRUE(folds::CapabilityIndex::upsert(*fold, std::move(r)).has_value());
    }
    void serve(uint64_t node, std::string_view service = "echo") { add({node, 0, {service_tag(service)}}); }
    Result<uint64_t, RpcError> resolve(std::string_view service = "echo", CallOptions o = {}) {
        return resolve_service_target(discovery, service, o);
    }
};

TEST(RpcDiscovery, NoCandidatesAndUnhealthy) {
    Fixture f;
    auto none = f.resolve();
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().to_string(),
              "no route to target 0x0: no nodes advertise `qrpc:echo` (have any servers for this service called "
              "serve + announce_capabilities?)");
    f.serve(30);
    f.serve(10);
    f.serve(20);
    f.add({40, 0, {"qrpc:echo2"}});  // a different service: exact tag comparison
    EXPECT_EQ(find_service_nodes(f.discovery, "echo"), (std::vector<uint64_t>{10, 20, 30}));

    // Health 2 and 3 are skipped, 1 kept, no entry kept.
    f.proximity[10] = {2, 5};
    f.proximity[20] = {1, 5};
    CallOptions lowest;
    lowest.routing = RoutingPolicy::LowestLatency;
    EXPECT_EQ(*f.resolve("echo", lowest), 20u);
    f.proximity[20] = {3, 5};
    f.proximity[30] = {2, 5};
    auto unhealthy = f.resolve("echo", lowest);
    ASSERT_FALSE(unhealthy.has_value());
    EXPECT_EQ(unhealthy.error().kind, RpcError::Kind::NoRoute);
    EXPECT_EQ(unhealthy.error().target, 0u);
    EXPECT_EQ(unhealthy.error().message,
              "every node advertising `qrpc:echo` is marked unhealthy by the local proximity graph");
    // With the flag cleared, unhealthy nodes can be picked; find_service_nodes never filters on health.
    lowest.skip_unhealthy = false;
    EXPECT_EQ(*f.resolve("echo", lowest), 10u);
    EXPECT_EQ(find_service_nodes(f.discovery, "echo"), (std::vector<uint64_t>{10, 20, 30}));
}

// A node this node holds for failed is neither listed nor picked while its entries stay in the index;
// with every candidate failed the call ends with the failure; heard again, it is picked again.
TEST(RpcDiscovery, NodesHeldForFailedAreSkipped) {
    Fixture f;
    auto board = std::make_shared<peers::PeerLives>();
    f.discovery.failure_of = [board](uint64_t node) { return board->error_of(node); };
    for (uint64_t n : {30u, 10u, 20u}) f.serve(n);
    ASSERT_TRUE(board->fail(10, 0, "no authenticated answer to 4 liveness probes", 1));
    EXPECT_EQ(find_service_nodes(f.discovery, "echo"), (std::vector<uint64_t>{20, 30}));
    CallOptions rr;
    rr.routing = RoutingPolicy::RoundRobin;
    for (int i = 0; i < 6; ++i) {
        auto picked = f.resolve("echo", rr);
        ASSERT_TRUE(picked);
        EXPECT_NE(*picked, 10u);
    }
    ASSERT_TRUE(board->fail(20, 0, "silent", 2));
    ASSERT_TRUE(board->fail(30, 0, "silent", 3));
    auto none = f.resolve("echo", rr);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, RpcError::Kind::Transport);
    EXPECT_NE(none.error().to_string().find(
                  peers::PeerLives::failure_text(10, "no authenticated answer to 4 liveness probes")),
              std::string::npos)
        << none.error().to_string();
    board->heard(20);
    EXPECT_EQ(*f.resolve("echo", rr), 20u);
}

TEST(RpcDiscovery, RoutingPolicies) {
    Fixture f;
    for (uint64_t n : {30u, 10u, 20u}) f.serve(n);
    f.add({10, 1, {service_tag("other")}});  // a second entry of node 10 (another key)

    // RoundRobin: ascending and cyclic from wherever the shared counter stands; other services advance it.
    f.discovery.routing_counter->store(4);
    std::vector<uint64_t> picks;
    for (int i = 0; i < 4; ++i) picks.push_back(*f.resolve());
    EXPECT_EQ(picks, (std::vector<uint64_t>{20, 30, 10, 20}));
    EXPECT_EQ(*f.resolve("other"), 10u);  // a single candidate under every policy
    EXPECT_EQ(f.discovery.routing_counter->load(), 9u);
    EXPECT_EQ(*f.resolve(), 10u);

    // Random: XXH3 of the counter value.
    f.discovery.routing_counter->store(77);
    CallOptions random;
    random.routing = RoutingPolicy::Random;
    std::array<uint8_t, 8> le{77};
    const std::vector<uint64_t> sorted{10, 20, 30};
    EXPECT_EQ(*f.resolve("echo", random), sorted[xxh3_64(le) % 3]);

    // KeyHash: the same key picks the same node, and touches no counter (absent key = 0).
    CallOptions keyed;
    keyed.routing = RoutingPolicy::KeyHash;
    const uint64_t counter = f.discovery.routing_counter->load();
    const uint64_t first = *f.resolve("echo", keyed);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(*f.resolve("echo", keyed), first);
    EXPECT_EQ(first, sorted[xxh3_64(std::array<uint8_t, 8>{}) % 3]);
    EXPECT_EQ(f.discovery.routing_counter->load(), counter);
    std::array<uint8_t, 8> key_le{0xed, 0xfe};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(pick_candidate(sorted, RoutingPolicy::KeyHash, 0xfeed, *f.discovery.routing_counter, nullptr),
                  sorted[xxh3_64(key_le) % 3]);
    EXPECT_EQ(f.discovery.routing_counter->load(), counter);

    // LowestLatency: no data -> lowest id; measured beats unmeasured; ties -> lowest id.
    CallOptions lowest;
    lowest.routing = RoutingPolicy::LowestLatency;
    EXPECT_EQ(*f.resolve("echo", lowest), 10u);
    f.proximity[30] = {0, 900};
    EXPECT_EQ(*f.resolve("echo", lowest), 30u);
    f.proximity[20] = {0, 900};
    EXPECT_EQ(*f.resolve("echo", lowest), 20u);
    f.proximity[10] = {1, 100};
    EXPECT_EQ(*f.resolve("echo", lowest), 10u);
}

TEST(RpcDiscovery, RoundRobinUsesTheCounterValueBeforeTheAdd) {
    std::atomic<uint64_t> counter{0};
    const std::vector<uint64_t> c{10, 20, 30};
    std::vector<uint64_t> picks;
    for (int i = 0; i < 6; ++i) picks.push_back(pick_candidate(c, RoutingPolicy::RoundRobin, 0, counter, nullptr));
    EXPECT_EQ(picks, (std::vector<uint64_t>{10, 20, 30, 10, 20, 30}));
    counter.store(UINT64_MAX);  // wraps
    EXPECT_EQ(pick_candidate(c, RoutingPolicy::RoundRobin, 0, counter, nullptr), c[UINT64_MAX % 3]);
    EXPECT_EQ(counter.load(), 0u);
}

TEST(RpcDiscovery, CapabilityPrecheck) {
    Fixture f;
    const auto own_subnet = subnet(0x5a);
    const auto own_group = group(0x77);
    // This node's own facts: one subnet, one group, and tags that are not memberships.
    f.add({kOwn, 0, {hex_tag("subnet:", own_subnet), hex_tag("group:", own_group)}});
    f.add(
        {kOwn,
         1,
         {"subnet:" + std::string(31, 'a'), "subnet:" + std::string(33, 'a'), "subnet:" + std::string(31, 'a') + "g"}});

    f.serve(1);                                                         // open
    f.add({2, 0, {"qrpc:echo"}, {kOwn}});                               // names this node
    f.add({3, 0, {"qrpc:echo"}, {999}});                                // names another node
    f.add({4, 0, {"qrpc:echo"}, {}, {own_subnet}});                     // this node's subnet
    f.add({5, 0, {"qrpc:echo"}, {}, {subnet(1)}});                      // another subnet
    f.add({6, 0, {"qrpc:echo"}});                                       // tag in one entry,
    f.add({6, 1, {"other"}, {}, {}, {own_group}});                      // the group in another
    f.add({7, 0, {"qrpc:echo"}, {}, {}, {group(1)}});                   // another group
    f.add({8, 0, {"other"}});                                           // does not advertise
    const std::vector<uint64_t> candidates{1, 2, 3, 4, 5, 6, 7, 8, 9};  // 9 has no entry
    EXPECT_EQ(capability_precheck(*f.fold, candidates, "qrpc:echo", kOwn),
              (std::vector<bool>{true, true, false, true, false, true, false, false, false}));

    // Two different own subnets: never a pass by subnet, still by node id or group.
    f.add({kOwn, 2, {hex_tag("subnet:", subnet(0x5b))}});
    EXPECT_EQ(capability_precheck(*f.fold, candidates, "qrpc:echo", kOwn),
              (std::vector<bool>{true, true, false, false, false, true, false, false, false}));
    // Upper-case hex digits parse too.
    f.add({kOwn, 2, {}});
    std::string upper = hex_tag("subnet:", subnet(0xab));
    std::transform(upper.begin() + 7, upper.end(), upper.begin() + 7, ::toupper);
    f.add({kOwn, 3, {upper}});
    f.add({10, 0, {"qrpc:echo"}, {}, {subnet(0xab)}});
    EXPECT_EQ(capability_precheck(*f.fold, std::vector<uint64_t>{10}, "qrpc:echo", kOwn), std::vector<bool>{false});
}

TEST(RpcDiscovery, DeniedNamesTheLowestCandidate) {
    Fixture f;
    f.add({30, 0, {"qrpc:echo"}, {1}});
    f.add({20, 0, {"qrpc:echo"}, {2}});
    auto denied = f.resolve();
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().to_string(), "capability denied: target 0x14 does not authorize qrpc:echo");
    f.add({25, 0, {"qrpc:echo"}, {kOwn}});
    EXPECT_EQ(*f.resolve(), 25u);
}

}  // namespace
}  // namespace qel::zere::rpc
