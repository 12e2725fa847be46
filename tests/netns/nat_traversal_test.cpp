// NAT traversal between real nodes in network namespaces: public nodes S1 and S2 on a bridge, A behind
// router R1 and B behind router R2, each router a cone or a symmetric NAT (topology.hpp). Every node
// is its own process (node_driver.hpp). Skipped, saying why, where namespaces cannot be made.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "netns/node_driver.hpp"
#include "netns/topology.hpp"
#include "support/wait.hpp"

namespace qel::zere::netns {
namespace {

struct Node {
    std::unique_ptr<NodeProcess> proc;
    std::string id, addr, key;  // from `info`
    std::string public_addr;    // where others reach it directly (S1/S2: their bridge address)

    std::string call(const std::string& c) { return proc->call(c); }
};

std::vector<std::string> words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

std::string port_of(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

class NatTraversal : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = Topology::unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        topo_ = std::make_unique<Topology>();
    }

    void build(NatKind r1, NatKind r2) { ASSERT_TRUE(topo_->build(r1, r2)) << topo_->error(); }

    Node spawn(const std::string& role, const std::string& bind, uint8_t seed, const std::string& public_ip = "",
               bool auto_upgrade = false) {
        Node n;
        n.proc = std::make_unique<NodeProcess>(DriverOptions{topo_->ns(role), bind, seed, auto_upgrade});
        EXPECT_TRUE(n.proc->alive()) << role;
        auto info = words(n.call("info"));
        EXPECT_EQ(info.size(), 4u) << role;
        if (info.size() == 4) {
            n.id = info[1];
            n.addr = info[2];
            n.key = info[3];
        }
        n.public_addr = public_ip.empty() ? n.addr : public_ip + ":" + port_of(n.addr);
        return n;
    }

    // `client` joins `server` by a direct handshake; both not started yet.
    static void join(Node& server, Node& client) {
        ASSERT_EQ(server.call("accept " + client.id), "ok");
        ASSERT_EQ(client.call("connect " + server.public_addr + " " + server.key + " " + server.id), "ok");
        ASSERT_EQ(server.call("accepted").substr(0, 2), "ok");
    }

    // The NAT type and reflexive address a node measured.
    static std::pair<std::string, std::string> classify(Node& n) {
        auto w = words(n.call("classify"));
        return w.size() == 3 ? std::pair{w[1], w[2]} : std::pair{std::string("error"), std::string()};
    }

    static nlohmann::json stats(Node& n) {
        auto s = n.call("stats");
        return s.rfind("ok ", 0) == 0 ? nlohmann::json::parse(s.substr(3)) : nlohmann::json{};
    }
    static uint64_t routed(Node& n) { return std::stoull(words(n.call("routed")).at(1)); }

    // Tells every node in `all` what `of` advertised.
    static void advertise(std::vector<Node*> all, Node& of, const std::string& nat, const std::string& reflex) {
        for (Node* n : all) {
            if (n != &of) {
                ASSERT_EQ(n->call("advert " + of.id + " nat:" + nat + " " + reflex), "ok");
            }
        }
    }

    // S1, S2 public (S1 bound to the wildcard address), A and B behind their routers, each joined to S1
    // and S2, all started, A and B classified and their results copied to everyone.
    void two_sites(NatKind r1, NatKind r2, bool auto_upgrade = false) {
        build(r1, r2);
        s1_ = spawn("s1", "0.0.0.0:0", 11, "10.77.0.11");
        s2_ = spawn("s2", "10.77.0.12:0", 12);
        a_ = spawn("a", "10.78.1.2:0", 21, "", auto_upgrade);
        b_ = spawn("b", "10.78.2.2:0", 22, "", auto_upgrade);
        join(s1_, s2_);
        for (Node* c : {&a_, &b_}) {
            join(s1_, *c);
            join(s2_, *c);
        }
        for (Node* n : {&s1_, &s2_, &a_, &b_}) ASSERT_EQ(n->call("start"), "ok");
        std::vector<Node*> all = {&s1_, &s2_, &a_, &b_};
        for (Node* n : all) {
            auto [nat, reflex] = classify(*n);
            advertise(all, *n, nat, reflex);
            results_.push_back(nat);
        }
    }

    std::unique_ptr<Topology> topo_;
    Node s1_, s2_, a_, b_;
    std::vector<std::string> results_;
};

TEST_F(NatTraversal, ClassificationOpenConeAndSymmetric) {
    build(NatKind::Cone, NatKind::Symmetric);
    Node s1 = spawn("s1", "0.0.0.0:0", 11, "10.77.0.11");
    Node s2 = spawn("s2", "10.77.0.12:0", 12);
    Node a_lan = spawn("a", "10.78.1.2:0", 21);
    Node a_any = spawn("a", "0.0.0.0:0", 23, "10.78.1.2");
    Node b_sym = spawn("b", "10.78.2.2:0", 22);
    join(s1, s2);
    for (Node* c : {&a_lan, &a_any, &b_sym}) {
        join(s1, *c);
        join(s2, *c);
    }
    for (Node* n : {&s1, &s2, &a_lan, &a_any, &b_sym}) ASSERT_EQ(n->call("start"), "ok");

    EXPECT_EQ(classify(s1).first, "open");  // wildcard-bound, seen at one of its own addresses
    EXPECT_EQ(classify(s2).first, "open");
    auto lan = classify(a_lan);
    EXPECT_EQ(lan.first, "cone");
    EXPECT_EQ(lan.second, "10.77.0.1:" + port_of(a_lan.addr));  // the port survived the NAT
    // Wildcard-bound behind a port-preserving NAT: the port matches, the address is R1's: still a cone.
    auto any = classify(a_any);
    EXPECT_EQ(any.first, "cone");
    EXPECT_EQ(any.second, "10.77.0.1:" + port_of(a_any.addr));
    EXPECT_EQ(classify(b_sym).first, "symmetric");
}

TEST_F(NatTraversal, ConeAndConePunchADirectPath) {
    two_sites(NatKind::Cone, NatKind::Cone);
    EXPECT_EQ(results_, (std::vector<std::string>{"open", "open", "cone", "cone"}));
    // Announced while each had only S1 and S2: what reaches the other side is a relayed copy, which
    // binds nothing there.
    ASSERT_EQ(a_.call("announce greet-a"), "ok");
    ASSERT_EQ(b_.call("announce greet-b"), "ok");
    ASSERT_EQ(a_.call("bound " + b_.id), "ok no");
    ASSERT_EQ(a_.call("auto " + b_.id + " " + b_.key), "ok");
    auto st = stats(a_);
    EXPECT_EQ(st["punches_succeeded"], 1);
    EXPECT_EQ(st["relay_fallbacks"], 0);
    EXPECT_EQ(a_.call("path " + b_.id), "ok direct 10.77.0.2:" + port_of(b_.addr));
    // The punched session greets both ways: each end reads the other's channel frames from now on.
    auto bound_within = [](Node& on, const Node& of) {
        return qel::test::wait_until([&] { return on.call("bound " + of.id) == "ok yes"; }, std::chrono::seconds(6),
                                     std::chrono::milliseconds(50));
    };
    EXPECT_TRUE(bound_within(b_, a_)) << "the initiator's greeting";
    EXPECT_TRUE(bound_within(a_, b_)) << "the responder's greeting";

    // Data goes A -> B straight: neither public node sees a routed frame meanwhile.
    const uint64_t s1_before = routed(s1_), s2_before = routed(s2_);
    ASSERT_EQ(a_.call("send " + b_.id + " 7 16"), "ok");
    EXPECT_EQ(b_.call("recv " + a_.id + " 7 16"), "ok exact");
    EXPECT_EQ(routed(s1_), s1_before);
    EXPECT_EQ(routed(s2_), s2_before);
}

TEST_F(NatTraversal, SymmetricPairRelays) {
    two_sites(NatKind::Symmetric, NatKind::Symmetric);
    EXPECT_EQ(results_[2], "symmetric");
    EXPECT_EQ(results_[3], "symmetric");
    ASSERT_EQ(a_.call("auto " + b_.id + " " + b_.key), "ok");
    auto st = stats(a_);
    EXPECT_EQ(st["relay_fallbacks"], 1);
    EXPECT_EQ(st["punches_attempted"], 0);
    EXPECT_EQ(a_.call("path " + b_.id).substr(0, 10), "ok relayed");
    ASSERT_EQ(a_.call("send " + b_.id + " 9 8"), "ok");
    EXPECT_EQ(b_.call("recv " + a_.id + " 9 8"), "ok exact");
}

TEST_F(NatTraversal, ConeAndSymmetricFallBackToTheRelay) {
    two_sites(NatKind::Cone, NatKind::Symmetric);
    EXPECT_EQ(results_[2], "cone");
    EXPECT_EQ(results_[3], "symmetric");
    ASSERT_EQ(a_.call("auto " + b_.id + " " + b_.key), "ok");
    auto st = stats(a_);
    EXPECT_EQ(st["punches_succeeded"], 0);
    EXPECT_EQ(st["relay_fallbacks"], 1);
    EXPECT_EQ(a_.call("path " + b_.id).substr(0, 10), "ok relayed");
}

TEST_F(NatTraversal, ConeAndConeJoinedThroughARelayAreUpgraded) {
    two_sites(NatKind::Cone, NatKind::Cone, /*auto_upgrade=*/true);
    // Of the pair only the node with the smaller id upgrades; it also makes the routed session, so
    // it knows the other's static key.
    Node& lo = std::stoull(a_.id) < std::stoull(b_.id) ? a_ : b_;
    Node& hi = &lo == &a_ ? b_ : a_;
    ASSERT_EQ(lo.call("via " + s1_.public_addr + " " + hi.key + " " + hi.id), "ok");
    ASSERT_EQ(lo.call("send " + hi.id + " 5 8"), "ok");
    EXPECT_EQ(hi.call("recv " + lo.id + " 5 8"), "ok exact");
    // A session with a stream its callers opened is busy: the upgrade waits until it is closed.
    ASSERT_EQ(lo.call("close " + hi.id + " 5"), "ok");
    ASSERT_EQ(hi.call("close " + lo.id + " 5"), "ok");

    // The direct path is installed before the upgrade is counted: the counter follows once a packet
    // under the new keys has proved the path, so the wait is for both.
    std::string path;
    nlohmann::json st;
    (void)qel::test::wait_until(
        [&] {
        path = lo.call("path " + hi.id);
        st = stats(lo);
        return path.rfind("ok direct", 0) == 0 && st["upgrades_succeeded"] == 1;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(50));
    EXPECT_EQ(path.substr(0, 9), "ok direct");
    EXPECT_EQ(st["upgrades_succeeded"], 1);
    EXPECT_EQ(st["punches_attempted"], 1);
    ASSERT_EQ(lo.call("send " + hi.id + " 6 8"), "ok");
    EXPECT_EQ(hi.call("recv " + lo.id + " 6 8"), "ok exact");
}

// Two members of one introducer, each behind its own NAT with its only session to the introducer: with
// one session neither can classify its NAT or learn a reflexive address, so neither advertises one, and
// no reflexive address is set by hand. connect_direct_auto between them still makes a session (the
// routed way through the introducer, over the route the introducer's relaying taught), and data flows.
TEST_F(NatTraversal, MembersOfOneIntroducerReachEachOtherWithoutAdverts) {
    build(NatKind::Cone, NatKind::Cone);
    Node s1 = spawn("s1", "0.0.0.0:0", 11, "10.77.0.11");
    Node a = spawn("a", "10.78.1.2:0", 21);
    Node b = spawn("b", "10.78.2.2:0", 22);
    join(s1, a);
    join(s1, b);
    for (Node* n : {&s1, &a, &b}) ASSERT_EQ(n->call("start"), "ok");
    // The route to B comes with the first pingwaves the introducer relays.
    std::string made;
    (void)qel::test::wait_until(
        [&] {
        made = a.call("auto " + b.id + " " + b.key);
        return made == "ok";
        },
        std::chrono::seconds(20), std::chrono::milliseconds(200));
    ASSERT_EQ(made, "ok");
    EXPECT_EQ(stats(a)["relay_fallbacks"], 1);
    EXPECT_EQ(a.call("path " + b.id).substr(0, 10), "ok relayed");
    ASSERT_EQ(a.call("send " + b.id + " 4 8"), "ok");
    EXPECT_EQ(b.call("recv " + a.id + " 4 8"), "ok exact");
}

}  // namespace
}  // namespace qel::zere::netns
