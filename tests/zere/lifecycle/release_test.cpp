// Nodes made, started, paired with a long-lived node and shut down one after another in one process:
// once its last handle goes, a node lets go of everything it built. A task, a hook or a part that
// holds the node or a part holding it back (a reference cycle) would keep that part alive for ever:
// each node's parts are watched until they are gone, and the process's resident set stays flat.

#include <gtest/gtest.h>

#include <malloc.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/runtime.hpp"
#include "support/node_pair.hpp"
#include "support/rss.hpp"
#include "support/wait.hpp"
#include "zere/connect/hostile_peer.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/routing.hpp"
#include "zere/support/nodes.hpp"

namespace qel::zere::node {
namespace {

using namespace std::chrono_literals;

// Weak handles on a node and on every part it built: all expire once the node is released.
class Watched {
public:
    explicit Watched(const std::shared_ptr<ZereNode>& n) {
        add("node", n);
        add("routing", n->routing());
        add("transport", n->routing()->transport);
        add("router", n->routing()->router);
        add("peers", n->peers());
        add("channel", n->channel());
        add("folds", n->folds());
        add("fold_record_slot", n->fold_record_slot());
        add("sensing", n->sensing());
        add("org", n->org());
        add("liveness", n->liveness());
        add("subnet", n->subnet());
        add("dispatch", n->dispatch());
        add("traversal", n->traversal());
        add("islands", n->islands());
        add("capabilities", n->capabilities());
        add("streams", n->streams());
        add("lifecycle", n->lifecycle());
        add("receive", n->receive());
        add("announce", n->announce());
        add("rpc", n->rpc());
    }
    // The parts still alive, by name ("" when all are gone).
    std::string kept() const {
        std::string out;
        for (const auto& [name, w] : parts_)
            if (!w.expired()) out += (out.empty() ? "" : ", ") + name;
        return out;
    }

private:
    template <class T>
    void add(std::string name, const std::shared_ptr<T>& p) {
        if (p) parts_.emplace_back(std::move(name), std::weak_ptr<const void>(p));
    }
    std::vector<std::pair<std::string, std::weak_ptr<const void>>> parts_;
};

class NodeRelease : public ::testing::Test {
protected:
    static uint64_t trimmed_rss_kib() {
        malloc_trim(0);
        return qel::test::rss_kib();
    }
    void shut(ZereNode& n) { ASSERT_TRUE(rt::block_on(rt_->handle(), shutdown(n))); }

    std::shared_ptr<rt::Runtime> rt_ = test::make_runtime(4);
};

// A node only built, one started and shut down without peers, one paired first, and one paired that
// then answered a routed handshake under its peer's id which never proved itself (the session waits
// parked beside the live one until the node shuts down): each is gone with its last handle.
TEST_F(NodeRelease, EveryPartGoesWithTheLastHandle) {
    auto hub = test::make_steady_node(test::seeded_keypair(1), rt_->handle(), rt::system_node_clock());
    ASSERT_TRUE(hub);
    start(*hub);
    enum class Life { Built, Started, Paired, ParkedAnAnswer };
    for (Life life : {Life::Built, Life::Started, Life::Paired, Life::ParkedAnAnswer}) {
        SCOPED_TRACE(testing::Message() << "life " << static_cast<int>(life));
        auto n = test::make_steady_node(test::seeded_keypair(2), rt_->handle(), rt::system_node_clock());
        ASSERT_TRUE(n);
        if (life == Life::Paired || life == Life::ParkedAnAnswer) {
            ASSERT_TRUE(test::pair_nodes(*rt_, *n, *hub));
        }
        if (life != Life::Built) start(*n);
        if (life == Life::ParkedAnAnswer) {
            zere::test::HostilePeer claimant;
            auto hello = claimant.hello(hub->node_id(), *n);
            claimant.send(hello.frame, n->local_addr());
            ASSERT_TRUE(claimant.finish(hello)) << "the claim was not answered";
            ASSERT_EQ(n->peers()->pending_sessions->size(), 1u) << "the answered session is not parked";
        }
        if (life != Life::Built) shut(*n);
        const Watched watched(n);
        n.reset();
        EXPECT_TRUE(qel::test::eventually([&] { return watched.kept().empty(); }, 10s))
            << "kept after the node was released: " << watched.kept();
    }
    shut(*hub);
}

// Two hundred nodes in pairs, each pair connected, started and shut down: none is kept, and the
// resident set after them is within a tenth of what it was after the first ten. (A long-lived node
// that each dials would keep its records of them until it evicts them: that is its tables, not these.)
TEST_F(NodeRelease, TwoHundredNodesInOneProcessLeaveMemoryFlat) {
    uint64_t after_ten = 0;
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(testing::Message() << "pair " << i);
        auto a = test::make_steady_node(test::seeded_keypair(1), rt_->handle(), rt::system_node_clock());
        auto b = test::make_steady_node(test::seeded_keypair(2), rt_->handle(), rt::system_node_clock());
        ASSERT_TRUE(a && b);
        ASSERT_TRUE(test::pair_nodes(*rt_, *a, *b));
        start(*a);
        start(*b);
        shut(*a);
        shut(*b);
        const Watched wa(a), wb(b);
        a.reset();
        b.reset();
        ASSERT_TRUE(qel::test::eventually([&] { return wa.kept().empty() && wb.kept().empty(); }, 10s))
            << "kept after the nodes were released: " << wa.kept() << " / " << wb.kept();
        if (i == 4) after_ten = trimmed_rss_kib();
    }
    const uint64_t after_all = trimmed_rss_kib();
    ASSERT_GT(after_ten, 0u);
    EXPECT_LE(after_all, after_ten + after_ten / 10)
        << "resident KiB after 10 nodes " << after_ten << ", after 200 " << after_all;
}

}  // namespace
}  // namespace qel::zere::node
