#pragma once
// Members of one replicated channel on mesh nodes of this process, for the tests that run them on
// real sockets: the members' started nodes, every pair with a session; each member's node, manager,
// file and replication runtime, the channel opened persistent and pinned to exactly these members
// (heartbeat 100 ms), and the settled leader.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "redex/file_support.hpp"
#include "redex/manager.hpp"
#include "redex/replication/engine.hpp"
#include "redex/replication/runtime.hpp"
#include "runtime/runtime.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"

namespace qel::redex::test {

struct MeshMember {
    std::shared_ptr<zere::node::ZereNode> node;
    std::shared_ptr<Redex> redex;
    std::shared_ptr<RedexFile> file;
    std::shared_ptr<replication::ReplicationRuntime> runtime;
};

// Nodes of this process on 127.0.0.1 for the tests that build a mesh of their own: each made from one
// seed byte (the loopback configuration) on `rt_`; the replication engine installed first, and at the
// end every file kept in `files_` closed and every node of `nodes_` shut down.
class MeshNodesTest : public ::testing::Test {
protected:
    explicit MeshNodesTest(std::shared_ptr<rt::Runtime> runtime) : rt_(std::move(runtime)) {}
    MeshNodesTest() : MeshNodesTest(zere::node::test::make_runtime(4)) {}
    void SetUp() override { replication::install_replication_engine(); }
    void TearDown() override {
        for (auto& f : files_)
            if (f) (void)f->close();
        files_.clear();
        managers_.clear();
        for (auto& n : nodes_) (void)rt::block_on(rt_->handle(), zere::node::shutdown(*n));
        nodes_.clear();
    }
    // On `clock` when given (a manual clock), keeping its peers however far the clock moves.
    std::shared_ptr<zere::node::ZereNode> node(uint8_t seed_byte, std::shared_ptr<rt::ManualClock> clock = nullptr) {
        std::array<uint8_t, 32> seed{};
        seed.fill(seed_byte);
        auto cfg = zere::node::test::loopback_config();
        zere::node::BuildHooks hooks;
        if (clock) {
            cfg.session_timeout = zere::node::Duration::from_secs(36000);
            hooks.eviction_timeout = zere::node::Duration::from_secs(360000);
        }
        auto made =
            clock ? zere::node::ZereNode::create(zere::EntityKeypair::from_seed(seed), std::move(cfg), rt_->handle(),
                                                 clock, std::move(hooks))
                  : zere::node::ZereNode::create(zere::EntityKeypair::from_seed(seed), std::move(cfg), rt_->handle());
        if (!made) return nullptr;
        nodes_.push_back(*made);
        return *made;
    }

    // `count` nodes of seeds `seed`, `seed` + 1, ..., sorted by node id.
    std::vector<std::shared_ptr<zere::node::ZereNode>> nodes_by_id(int count, uint8_t seed) {
        std::vector<std::shared_ptr<zere::node::ZereNode>> out;
        for (int i = 0; i < count; ++i) {
            out.push_back(node(static_cast<uint8_t>(seed + i)));
            if (!out.back()) ADD_FAILURE() << "node " << i;
        }
        std::sort(out.begin(), out.end(),
                  [](const auto& a, const auto& b) { return a && b ? a->node_id() < b->node_id() : bool(a); });
        return out;
    }

    std::shared_ptr<rt::Runtime> rt_;
    std::vector<std::shared_ptr<zere::node::ZereNode>> nodes_;
    std::vector<std::shared_ptr<Redex>> managers_;
    std::vector<std::shared_ptr<RedexFile>> files_;
};

inline const zere::channel::ChannelName& app_log() {
    static const auto name = *zere::channel::ChannelName::make("app/log");
    return name;
}

// A mesh of `nodes` nodes numbered by node id, with sessions along `edges` only.
struct MeshShape {
    int nodes = 0;
    std::vector<std::pair<int, int>> edges;
};

// A random tree over `nodes` nodes and up to three links more: connected, and nothing else asked of
// it (a member may have one peer, and the members need not be peers of each other).
inline MeshShape random_shape(std::mt19937& rng, int nodes) {
    std::set<std::pair<int, int>> edges;
    auto link = [&](int a, int b) {
        if (a != b) edges.insert({std::min(a, b), std::max(a, b)});
    };
    for (int k = 1; k < nodes; ++k) link(k, static_cast<int>(rng() % k));
    for (int extra = static_cast<int>(rng() % 4); extra > 0; --extra)
        link(static_cast<int>(rng() % nodes), static_cast<int>(rng() % nodes));
    return MeshShape{nodes, {edges.begin(), edges.end()}};
}

// "7 nodes: 1-2 1-3 ..."
inline std::string shape_text(const MeshShape& s) {
    std::string out = fmt::format("{} nodes:", s.nodes);
    for (auto [a, b] : s.edges) out += fmt::format(" {}-{}", a, b);
    return out;
}

// A channel placed "standard" (as by default) with `factor` copies, heartbeat 100 ms.
inline RedexFileConfig standard_copies(uint8_t factor) {
    RedexFileConfig cfg;
    ReplicationConfig rc;
    rc.factor = factor;
    rc.heartbeat_ms = 100;
    cfg.replication = rc;
    return cfg;
}

// `n` bytes drawn from `rng`.
inline Bytes random_payload(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> p(n);
    for (auto& b : p) b = static_cast<uint8_t>(rng());
    return Bytes(std::move(p));
}

// Makes each member's node on 127.0.0.1 (keys from the seed bytes `seed`, `seed` + 1, ...), pairs
// every two of them and starts them all.
inline ::testing::AssertionResult start_connected(std::span<MeshMember> members, rt::Runtime& runtime, uint8_t seed) {
    for (size_t i = 0; i < members.size(); ++i) {
        std::array<uint8_t, 32> key_seed{};
        key_seed.fill(static_cast<uint8_t>(seed + i));
        auto made = zere::node::ZereNode::create(zere::EntityKeypair::from_seed(key_seed),
                                                 zere::node::test::loopback_config(), runtime.handle());
        if (!made) return ::testing::AssertionFailure() << "node " << i << " not made";
        members[i].node = *made;
    }
    for (size_t i = 0; i < members.size(); ++i)
        for (size_t j = i + 1; j < members.size(); ++j)
            if (auto paired = zere::node::test::pair_nodes(runtime, *members[i].node, *members[j].node); !paired)
                return paired;
    for (auto& m : members) zere::node::start_arc(m.node);
    return ::testing::AssertionSuccess();
}

// Opens `name` on every member, each in its own folder of `dirs` (one per member).
inline void open_pinned(std::span<MeshMember> members, std::span<ScratchDir> dirs, const rt::RuntimeHandle& runtime,
                        const std::string& name) {
    using namespace replication;
    ReplicationConfig rc;
    rc.placement.kind = PlacementStrategy::Kind::Pinned;
    for (auto& m : members) rc.placement.pinned.push_back(m.node->node_id());
    rc.heartbeat_ms = 100;
    RedexFileConfig cfg;
    cfg.persistent = true;
    cfg.replication = rc;
    for (size_t i = 0; i < members.size(); ++i) {
        auto& m = members[i];
        m.redex = Redex::with_persistent_dir(dirs[i].path(), {runtime, nullptr});
        m.redex->enable_replication(m.node);
        auto f = m.redex->open_file(*zere::channel::ChannelName::make(name), cfg);
        ASSERT_TRUE(f) << f.error().to_string();
        m.file = *f;
        auto h = m.redex->replication_wiring()->runtimes->get(replication_channel_id(name));
        ASSERT_TRUE(h);
        m.runtime = runtime_of(**h);
        ASSERT_TRUE(m.runtime);
    }
}

// Closes every file, then shuts every node down.
inline void close_members(std::span<MeshMember> members, const rt::RuntimeHandle& runtime) {
    for (auto& m : members)
        if (m.file) (void)m.file->close();
    for (auto& m : members)
        if (m.node) (void)rt::block_on(runtime, zere::node::shutdown(*m.node));
}

// The leader once every other member follows it in its epoch. Right after an election an older
// leader can still stand until it hears the newer one; entries appended there are never
// acknowledged, so the tests append only on a settled leader.
inline MeshMember* settled_leader(std::span<MeshMember> members) {
    using replication::ReplicationRole;
    MeshMember* l = nullptr;
    for (auto& m : members)
        if (m.runtime->role() == ReplicationRole::Leader) {
            if (l) return nullptr;
            l = &m;
        }
    if (!l) return nullptr;
    for (auto& m : members) {
        if (&m == l) continue;
        if (m.runtime->role() != ReplicationRole::Replica || m.runtime->leader() != l->node->node_id() ||
            m.runtime->epoch() != l->runtime->epoch())
            return nullptr;
    }
    return l;
}

}  // namespace qel::redex::test
