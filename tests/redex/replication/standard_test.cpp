// Standard placement among connected nodes: the members are the `factor` smallest node ids among the
// opening node and its connected peers, the channel replicates between them, and where that cannot
// be (too few members, the opening node not chosen, a member that never answers) the open or the
// first append says what is missing instead of keeping a local log. Real nodes on 127.0.0.1.
#include <gtest/gtest.h>

#include <future>
#include <random>
#include <set>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "redex/disk/layout.hpp"
#include "redex/file_support.hpp"
#include "redex/manager.hpp"
#include "redex/replication/acks.hpp"
#include "redex/replication/engine.hpp"
#include "redex/replication/known_nodes.hpp"
#include "redex/replication/members.hpp"
#include "redex/replication/mesh_members.hpp"
#include "redex/replication/reach.hpp"
#include "redex/replication/runtime.hpp"
#include "redex/replication/unopened.hpp"
#include "support/wait.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/folds/capability_queries.hpp"
#include "zere/folds/folds.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/peers/install.hpp"
#include "zere/peers/peers.hpp"

namespace qel::redex::replication {
namespace {

// The bound of a wait on the mesh: above the kit's, for an election on the members' real timers and
// the log's catch-up over the mesh on a loaded machine.
constexpr auto kMeshBound = std::chrono::seconds(30);

RedexFileConfig replicated(uint8_t factor) {
    RedexFileConfig cfg;
    ReplicationConfig rc;  // placement Standard, as by default
    rc.factor = factor;
    rc.heartbeat_ms = 100;
    cfg.replication = rc;
    return cfg;
}

using test::app_log;
// Here the nodes are numbered 1.. by node id; every node opens 'app/log' with `factor` copies under
// the default placement.
using Shape = test::MeshShape;
using test::shape_text;

// Ten connected shapes of 5 to 11 nodes from `seed`: a random tree and a few random links more, node 1
// and its two smallest neighbours with two peers at least (so that they can open the channel with
// three copies). Those neighbours, node 1's members, need not be peers of each other.
std::vector<Shape> random_shapes(uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<Shape> shapes;
    for (int s = 0; s < 10; ++s) {
        Shape shape;
        shape.nodes = 5 + static_cast<int>(rng() % 7);
        std::set<std::pair<int, int>> edges;
        auto link = [&](int a, int b) {
            if (a != b) edges.insert({std::min(a, b), std::max(a, b)});
        };
        for (int k = 2; k <= shape.nodes; ++k) link(k, 1 + static_cast<int>(rng() % (k - 1)));
        for (int extra = static_cast<int>(rng() % 4); extra > 0; --extra)
            link(1 + static_cast<int>(rng() % shape.nodes), 1 + static_cast<int>(rng() % shape.nodes));
        std::vector<int> near;
        for (auto [a, b] : edges)
            if (a == 1) near.push_back(b);
        if (near.size() < 2) link(1, near[0] == 2 ? 3 : 2);
        // Node 1's two smallest neighbours are its members: each needs a second peer to open the
        // channel, which is never the other (members that are not peers of each other are the case).
        near.clear();
        for (auto [a, b] : edges)
            if (a == 1) near.push_back(b);
        for (int i = 0; i < 2; ++i) {
            const int self = near[i], other = near[1 - i];
            const auto degree =
                std::ranges::count_if(edges, [&](auto e) { return e.first == self || e.second == self; });
            for (int y = 2; degree < 2 && y <= shape.nodes; ++y)
                if (y != self && y != other) {
                    link(self, y);
                    break;
                }
        }
        shape.edges.assign(edges.begin(), edges.end());
        shapes.push_back(std::move(shape));
    }
    return shapes;
}

// The names a node answers for without having opened them. It holds the proposal that wins among
// those it heard and the nodes heard holding it, and answers with them, flagged; an answer it hears
// is not answered again. A peer making up names fills only its own part of the table (the rest is
// refused and counted), and a full table drops a name opened here since, else the oldest.
TEST(UnopenedNames, AnswerHoldsTheWinningProposalWithinCaps) {
    UnopenedNames table;
    auto named = [](uint8_t c) {
        ChannelId id{};
        id[0] = c;
        id[1] = static_cast<uint8_t>(c >> 8);
        return id;
    };
    auto hb = [](const ChannelId& id, std::vector<uint64_t> members, uint64_t proposer, std::vector<uint64_t> backers) {
        Heartbeat h;
        h.channel_id = id;
        h.members = std::move(members);
        h.proposer = proposer;
        h.backers = std::move(backers);
        return h;
    };
    const auto none = [](const ChannelId&) { return false; };
    auto a = table.answer(9, 4, hb(named(1), {4, 5}, 4, {4, 5}), 0, none);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->members, (std::vector<uint64_t>{4, 5}));
    EXPECT_TRUE(a->unopened);
    EXPECT_EQ(a->role, 3);
    EXPECT_EQ(a->backers, (std::vector<uint64_t>{4, 5, 9}));
    // A losing proposal is answered with the held one; a winning one replaces it and its backers.
    a = table.answer(9, 7, hb(named(1), {7, 8}, 7, {7}), 0, none);
    EXPECT_EQ(a->members, (std::vector<uint64_t>{4, 5}));
    a = table.answer(9, 2, hb(named(1), {1, 2}, 1, {1, 2}), 0, none);
    EXPECT_EQ(a->members, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(a->backers, (std::vector<uint64_t>{1, 2, 9}));
    auto agreed = hb(named(1), {4, 5}, 4, {});
    agreed.agreed = true;
    a = table.answer(9, 4, agreed, 0, none);
    EXPECT_TRUE(a->agreed);
    EXPECT_TRUE(a->backers.empty());
    auto answered = *a;
    EXPECT_FALSE(table.answer(9, 4, answered, 0, none));                 // an answer is not answered
    EXPECT_FALSE(table.answer(9, 4, hb(named(2), {}, 0, {}), 0, none));  // names no list

    // One sender fills its part and no more.
    for (size_t k = 0; k < kMaxUnopenedPerSender + 5; ++k)
        (void)table.answer(9, 66, hb(named(static_cast<uint8_t>(10 + k)), {66}, 66, {}), 0, none);
    EXPECT_EQ(table.counts().refused, 5u);
    EXPECT_EQ(table.counts().held, 1 + kMaxUnopenedPerSender);
    // Filled by many senders, the table drops an opened name first, then the oldest.
    UnopenedNames full;
    auto big = [](size_t k) {
        ChannelId id{};
        id[0] = static_cast<uint8_t>(k);
        id[1] = static_cast<uint8_t>(k >> 8);
        id[2] = 1;
        return id;
    };
    for (size_t k = 0; k < kMaxUnopenedNames; ++k)
        ASSERT_TRUE(full.answer(9, 100 + k / kMaxUnopenedPerSender, hb(big(k), {1}, 1, {}), 0, none));
    const ChannelId opened = big(500);
    ASSERT_TRUE(full.answer(9, 1, hb(big(kMaxUnopenedNames), {1}, 1, {}), 0,
                            [&](const ChannelId& id) { return id == opened; }));
    EXPECT_EQ(full.counts().evicted, 1u);
    EXPECT_EQ(full.counts().held, kMaxUnopenedNames);
    ASSERT_TRUE(full.answer(9, 2, hb(big(kMaxUnopenedNames + 1), {1}, 1, {}), 0, none));
    EXPECT_EQ(full.counts().evicted, 2u);
    // The oldest (the first name) went: heard again, it is a new entry, which evicts once more.
    ASSERT_TRUE(full.answer(9, 3, hb(big(0), {1}, 1, {}), 0, none));
    EXPECT_EQ(full.counts().evicted, 3u);
}

// A missing set where the folder's channels counted it: a channel that keeps an agreed list, or only
// the mark of a first open under "standard" (an outside reader keeps no list), refuses counting afresh;
// a folder with neither is a set never made.
TEST(ReplicationKnownNodes, AMissingSetBesideAChannelThatCountedItIsLost) {
    test::ScratchDir dir;
    const auto path = dir.path() / kKnownNodesFile;
    const auto reader = dir.path() / "rel" / "log";
    std::filesystem::create_directories(reader);
    EXPECT_TRUE(KnownNodes::open(path, agreed_lists_under(dir.path()))->snapshot());
    ASSERT_TRUE(mark_counted(reader));
    ASSERT_TRUE(mark_counted(reader));  // once is enough
    const auto under = agreed_lists_under(dir.path());
    EXPECT_EQ(under.counted, 1u);
    EXPECT_EQ(under.channels, 0u);
    auto refused = KnownNodes::open(path, under)->snapshot();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find(path.string() + " is missing, and this node's folder holds channels "
                                                               "placed \"standard\" that counted it"),
              std::string::npos)
        << refused.error().to_string();
    EXPECT_FALSE(std::filesystem::exists(path));
    // The operator's empty file counts afresh.
    test::write_file(path, {});
    EXPECT_TRUE(KnownNodes::open(path, under)->snapshot());
}

// The known set's file: what a reopen keeps of it, damaged or cut short (a record that cannot be read
// is a node whose id was lost: it counts and is written back as such), the bound, and a file that
// cannot be read (the set refuses rather than count nobody).
TEST(ReplicationKnownNodes, ReopenCountsEveryRecordTheFileHeld) {
    test::ScratchDir dir;
    const auto path = dir.path() / kKnownNodesFile;
    const auto whole = encode_known_nodes(KnownSet{{3, 9, 20}, 0});
    auto flipped = whole;
    flipped[kKnownRecordBytes + 2] ^= 0x10;
    struct Row {
        const char* name;
        std::vector<uint8_t> bytes;
        KnownSet read;
    };
    const std::vector<Row> rows =
        {
            {"whole", whole, {{3, 9, 20}, 0}},
            {"torn tail", std::vector<uint8_t>(whole.begin(), whole.end() - 5), {{3, 9}, 1}},
            {"damaged second record", flipped, {{3, 20}, 1}},
            {"not a record at all", std::vector<uint8_t>(40, 0x5A), {{}, 3}},
            {"empty", {}, {}},
            {"out of order and repeated",
             [&] {
        auto b = encode_known_nodes(KnownSet{{20}, 0});
        auto more = encode_known_nodes(KnownSet{{3, 20}, 0});
        b.insert(b.end(), more.begin(), more.end());
        return b;
             }(),
             {{3, 20}, 0}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        test::write_file(path, r.bytes);
        auto k = KnownNodes::open(path);
        ASSERT_TRUE(k->snapshot());
        EXPECT_EQ(*k->snapshot(), r.read);
        // What it read is what the file holds now; a node learned since is kept beside it, in the
        // place of a lost record where there is one (the lost node may be it: none counts twice).
        EXPECT_EQ(test::read_file(path), encode_known_nodes(r.read));
        ASSERT_TRUE(k->learn(std::vector<uint64_t>{5}));
        auto back = KnownNodes::open(path)->snapshot();
        ASSERT_TRUE(back);
        const size_t took = std::min<size_t>(r.read.lost, 1);
        EXPECT_EQ(back->lost, r.read.lost - took);
        EXPECT_TRUE(std::ranges::binary_search(back->ids, uint64_t{5}));
        EXPECT_EQ(back->size(), r.read.size() + 1 - took);
    }
    std::filesystem::remove(path);
    EXPECT_EQ(*KnownNodes::open(path)->snapshot(), KnownSet{});  // missing: nobody known yet

    // A lost node stays while only ids the set holds are learned again.
    KnownSet held{{3}, 1};
    EXPECT_FALSE(add_known(held, std::vector<uint64_t>{3}));
    EXPECT_EQ(held.size(), 2u);

    // The bound: the smallest ids (a new id took the lost node's place).
    KnownSet set{{}, 1};
    std::vector<uint64_t> many;
    for (uint64_t id = 100; id < 100 + 2 * kMaxKnownNodes; ++id) many.push_back(id);
    EXPECT_TRUE(add_known(set, many));
    EXPECT_EQ(set.size(), kMaxKnownNodes);
    EXPECT_EQ(set.lost, 0u);
    EXPECT_EQ(set.ids.back(), 100 + kMaxKnownNodes - 1);
    EXPECT_FALSE(add_known(set, std::vector<uint64_t>{500}));
    EXPECT_TRUE(add_known(set, std::vector<uint64_t>{7}));
    EXPECT_EQ(set.ids.front(), 7u);
    // This node is never pushed out of its own set by smaller ids, nor left out when it comes last.
    const uint64_t self = set.ids.back();
    std::vector<uint64_t> smaller;
    for (uint64_t id = 1; id <= kMaxKnownNodes; ++id) smaller.push_back(id);
    EXPECT_TRUE(add_known(set, smaller, self));
    EXPECT_EQ(set.size(), kMaxKnownNodes);
    EXPECT_TRUE(std::ranges::binary_search(set.ids, self));
    KnownSet full_of_others{smaller, 0};
    EXPECT_TRUE(add_known(full_of_others, std::vector<uint64_t>{1000}, 1000));
    EXPECT_EQ(full_of_others.ids.back(), 1000u);
    EXPECT_EQ(full_of_others.size(), kMaxKnownNodes);
    EXPECT_EQ(set.size(), kMaxKnownNodes);

    // Unreadable (a directory where the file goes): no count rather than a count of nobody.
    std::filesystem::create_directories(path);
    auto unreadable = KnownNodes::open(path);
    EXPECT_FALSE(unreadable->snapshot());
    EXPECT_FALSE(unreadable->learn(std::vector<uint64_t>{1}));
}

// Waits until every peer each of `nodes` holds has proven its id there: the end that answered a
// handshake knows the dialler only once the dialler's signed greeting binds its entity, and only
// proven peers are counted or chosen as members.
bool all_proven(std::span<const std::shared_ptr<zere::node::ZereNode>> nodes) {
    for (const auto& n : nodes) {
        bool ok = true;
        n->peers()->peers->for_each(
            [&](const uint64_t& id, const auto&) { ok = ok && zere::peers::peer_proven(*n->peers(), id); });
        if (!ok) return false;
    }
    return true;
}
::testing::AssertionResult proven(std::span<const std::shared_ptr<zere::node::ZereNode>> nodes) {
    if (test::eventually([&] { return all_proven(nodes); }, kMeshBound)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "a peer's id was not proven within the bound";
}

class StandardPlacementTest : public test::MeshNodesTest {
protected:
    // Two connected, started nodes, the smaller node id first.
    std::pair<std::shared_ptr<zere::node::ZereNode>, std::shared_ptr<zere::node::ZereNode>> pair(uint8_t seed) {
        auto a = node(seed);
        auto b = node(seed + 1);
        EXPECT_TRUE(a && b);
        if (!a || !b) return {};
        EXPECT_TRUE(zere::node::test::pair_nodes(*rt_, *a, *b));
        zere::node::start_arc(a);
        zere::node::start_arc(b);
        EXPECT_TRUE(proven(std::vector{a, b}));
        if (a->node_id() > b->node_id()) std::swap(a, b);
        return {a, b};
    }
    std::shared_ptr<Redex> manager(const std::shared_ptr<zere::node::ZereNode>& mesh) {
        auto r = Redex::create({rt_->handle(), nullptr});
        if (mesh) r->enable_replication(mesh);
        return r;
    }
    std::shared_ptr<RedexFile> keep(Result<std::shared_ptr<RedexFile>, RedexError> f) {
        EXPECT_TRUE(f) << f.error().to_string();
        if (!f) return nullptr;
        files_.push_back(*f);
        return *f;
    }

    struct Mesh {
        std::vector<std::shared_ptr<zere::node::ZereNode>> nodes;  // by node id
        std::vector<std::shared_ptr<Redex>> managers;
        std::vector<std::shared_ptr<RedexFile>> files;
        // What node 1 proposes: the `factor` smallest ids among itself and its peers.
        std::vector<uint64_t> expected;
        std::shared_ptr<ReplicationRuntime> runtime(size_t k) const {
            auto h = managers[k]->replication_wiring()->runtimes->get(replication_channel_id(app_log()));
            return h ? runtime_of(**h) : nullptr;
        }
        bool member(size_t k) const {
            return std::find(expected.begin(), expected.end(), nodes[k]->node_id()) != expected.end();
        }
    };
    // Builds `shape` from nodes of seeds `seed`, `seed` + 1, ..., and opens the channel on every node.
    Mesh open_on(const Shape& shape, uint8_t seed, uint8_t factor) {
        Mesh m;
        m.nodes = nodes_by_id(shape.nodes, seed);
        std::vector<uint64_t> first{m.nodes[0]->node_id()};
        for (auto [a, b] : shape.edges) {
            EXPECT_TRUE(zere::node::test::pair_nodes(*rt_, *m.nodes[a - 1], *m.nodes[b - 1])) << a << "-" << b;
            if (a == 1) first.push_back(m.nodes[b - 1]->node_id());
        }
        std::sort(first.begin(), first.end());
        first.resize(std::min<size_t>(first.size(), factor));
        m.expected = first;
        for (auto& x : m.nodes) zere::node::start_arc(x);
        EXPECT_TRUE(proven(m.nodes));
        for (size_t k = 0; k < m.nodes.size(); ++k) {
            m.managers.push_back(manager(m.nodes[k]));
            const size_t peers = std::ranges::count_if(shape.edges, [&](auto e) {
                return static_cast<size_t>(e.first) == k + 1 || static_cast<size_t>(e.second) == k + 1;
            });
            if (peers + 1 >= factor) {
                m.files.push_back(keep(m.managers.back()->open_file(app_log(), replicated(factor))));
                continue;
            }
            // Too few peers of its own: it counts the nodes it reaches over the mesh's routes, once
            // they have spread to it, and opens the channel like any other.
            EXPECT_TRUE(test::eventually(
                [&] {
                std::set<uint64_t> reached;
                for (uint64_t id : reachable_over_routes(*m.nodes[k])) reached.insert(id);
                for (auto& x : m.nodes)
                    if (zere::peers::peer_proven(*m.nodes[k]->peers(), x->node_id())) reached.insert(x->node_id());
                return reached.size() + 1 >= factor;
                },
                kMeshBound))
                << "node " << k + 1 << " reaches too few nodes";
            m.files.push_back(keep(m.managers.back()->open_file(app_log(), replicated(factor))));
        }
        return m;
    }
    // One log: every node comes to hold node 1's list (its members agreed on it), every node appends
    // at once, and then the members hold one log, the same entries each (the leader's three and what
    // any append took); every node outside is refused, naming the list, and reads that log.
    void expect_one_log(Mesh& m) {
        const size_t n = m.nodes.size();
        ASSERT_TRUE(test::eventually(
            [&] {
            for (size_t k = 0; k < n; ++k) {
                auto r = m.runtime(k);
                if (!m.files[k]) continue;
                if (!r || r->parts().members != m.expected || (m.member(k) && !r->members_agreed())) return false;
            }
            return true;
            },
            kMeshBound))
            << [&] {
            std::string out;
            for (size_t k = 0; k < n; ++k)
                if (auto r = m.runtime(k))
                    out += fmt::format("\nnode {} holds {} agreed {}", k + 1, members_text(r->parts().members),
                                       r->members_agreed());
            return out;
            }();
        std::vector<std::future<Result<uint64_t, RedexError>>> appends;
        for (size_t k = 0; k < n; ++k)
            appends.push_back(std::async(std::launch::async, [f = m.files[k], k] {
                if (!f) return Result<uint64_t, RedexError>(std::unexpected(RedexError::channel("not open")));
                return f->append(test::bytes_of(fmt::format("from {}", k + 1)));
            }));
        for (size_t k = 0; k < n; ++k) {
            auto got = appends[k].get();
            if (m.files[k] && !m.member(k)) {
                ASSERT_FALSE(got) << "node " << k + 1 << " is outside the list";
                EXPECT_NE(got.error().to_string().find("as an outside reader"), std::string::npos)
                    << got.error().to_string();
                EXPECT_NE(got.error().to_string().find(members_text(m.expected)), std::string::npos);
            }
        }
        std::optional<size_t> leader;
        ASSERT_TRUE(test::eventually(
            [&] {
            for (size_t k = 0; k < n; ++k)
                if (m.member(k) && m.runtime(k)->role() == ReplicationRole::Leader) leader = k;
            return leader.has_value();
            },
            kMeshBound));
        for (int j = 0; j < 3; ++j) {
            Result<uint64_t, RedexError> got = std::unexpected(RedexError::channel("not tried"));
            ASSERT_TRUE(test::eventually([&] { return bool(got = m.files[*leader]->append(test::bytes_of("entry"))); },
                                         kMeshBound))
                << got.error().to_string();
        }
        expect_members_hold_one_log(m, *leader);
    }
    // Every node that opened the channel, member or outside reader, comes to hold what `leader` holds.
    void expect_members_hold_one_log(Mesh& m, size_t leader) {
        const uint64_t total = m.files[leader]->next_seq();
        for (size_t k = 0; k < m.nodes.size(); ++k) {
            SCOPED_TRACE(fmt::format("node {}{}", k + 1, m.member(k) ? "" : " (outside reader)"));
            if (!m.files[k]) continue;
            ASSERT_TRUE(test::eventually([&] { return m.files[k]->next_seq() == total; }, kMeshBound))
                << m.files[k]->next_seq() << " of " << total;
            expect_prefix(*m.files[k], *m.files[leader]);
        }
    }
    // `part` holds the first entries of `whole`, the same bytes each.
    static void expect_prefix(RedexFile& part, RedexFile& whole) {
        const uint64_t n = part.next_seq();
        ASSERT_LE(n, whole.next_seq());
        const auto held = part.read_range(0, n);
        const auto log = whole.read_range(0, n);
        ASSERT_EQ(held.size(), log.size());
        for (size_t e = 0; e < log.size(); ++e)
            EXPECT_TRUE(std::ranges::equal(held[e].payload, log[e].payload)) << "entry " << e;
    }
    // A mesh cut before the channel opens (below): sides of `c.a` and `c.b` nodes joined through a
    // relay that goes before any node opens the channel. On `clock` (a manual clock), the cut is held
    // until every node forgot the nodes of the other side and the relay (evicted, announcements
    // expired) before the channel opens; the clock moves with real time while the test waits.
    struct CutCase {
        int a, b;         // the side of the smaller ids, the other side
        bool a_majority;  // whether the first side holds a majority of the nodes known
    };
    void cut_before_open(const CutCase c, const std::shared_ptr<rt::ManualClock>& clock) {
        const int seed_shift = clock ? 0x40 : 0;
        auto wait = [&](const std::function<bool()>& pred, std::chrono::milliseconds bound) {
            return clock ? qel::test::eventually_advancing(*clock, pred, bound) : test::eventually(pred, bound);
        };
        const int n = c.a + c.b + 1;
        std::vector<std::shared_ptr<zere::node::ZereNode>> nodes;
        for (int i = 0; i < n; ++i) {
            nodes.push_back(node(static_cast<uint8_t>(0x51 + 16 * c.a + i + seed_shift), clock));
            ASSERT_TRUE(nodes.back());
        }
        std::sort(nodes.begin(), nodes.end(), [](const auto& x, const auto& y) { return x->node_id() < y->node_id(); });
        const int relay = n - 1;
        std::vector<std::pair<int, int>> edges{{c.a - 1, relay}, {c.a, relay}};
        for (int x = 0; x < relay; ++x)
            for (int y = x + 1; y < relay; ++y)
                if ((x < c.a) == (y < c.a)) edges.push_back({x, y});
        for (auto [x, y] : edges)
            ASSERT_TRUE(zere::node::test::pair_nodes(*rt_, *nodes[x], *nodes[y])) << x << "-" << y;
        for (auto& x : nodes) zere::node::start_arc(x);
        ASSERT_TRUE(proven(nodes));
        std::vector<std::shared_ptr<Redex>> managers;
        for (auto& x : nodes) managers.push_back(manager(x));
        ASSERT_TRUE(wait(
            [&] {
            for (int k = 0; k < relay; ++k)
                if (zere::capability::query(*nodes[k]->folds()->capability_index, {}).size() < size_t(n)) return false;
            return true;
            },
            kMeshBound))
            << "announcements did not reach every node";
        ASSERT_TRUE(rt::block_on(rt_->handle(), zere::node::shutdown(*nodes[relay])));
        if (clock) {
            // Held past an announcement's life: each side forgets the other and the relay (only what a
            // node kept since replication was enabled remembers them; the relay stays a silent peer of
            // the two it linked).
            auto forgot = [&] {
                for (int k = 0; k < relay; ++k)
                    for (int o = 0; o < n; ++o) {
                        if (o == k || (o < relay && (o < c.a) == (k < c.a))) continue;
                        if (!zere::folds::CapabilityIndex::entries_of(*nodes[k]->folds()->capability_index,
                                                                      nodes[o]->node_id())
                                 .empty())
                            return false;
                    }
                return true;
            };
            ASSERT_TRUE(qel::test::eventually_advancing(*clock, forgot, std::chrono::seconds(600),
                                                        qel::test::kAdvancingWallBound, std::chrono::seconds(1)))
                << "the sides did not forget each other";
        }

        std::vector<std::shared_ptr<RedexFile>> files;
        for (int k = 0; k < relay; ++k)
            ASSERT_TRUE(files.emplace_back(keep(managers[k]->open_file(app_log(), replicated(2)))));
        auto runtime = [&](int k) {
            auto h = managers[k]->replication_wiring()->runtimes->get(replication_channel_id(app_log()));
            return h ? runtime_of(**h) : nullptr;
        };
        const std::vector<uint64_t> list_a{nodes[0]->node_id(), nodes[1]->node_id()};
        const std::vector<uint64_t> list_b{nodes[c.a]->node_id(), nodes[c.a + 1]->node_id()};
        ASSERT_EQ(runtime(0)->parts().members, list_a);
        ASSERT_EQ(runtime(c.a)->parts().members, list_b);
        std::vector<std::future<Result<uint64_t, RedexError>>> appends;
        for (int k = 0; k < relay; ++k)
            appends.push_back(std::async(std::launch::async, [f = files[k], k] {
                return f->append(test::bytes_of(fmt::format("from {}", k)));
            }));
        // An append on a side without a majority waits (in real time) until its fellow member is heard
        // holding the list, then refuses naming it; on a manual clock the heartbeat that carries the list
        // (or the resend of a lost one) comes due only when the clock moves, so it moves while they wait.
        ASSERT_TRUE(wait(
            [&] {
            return std::ranges::all_of(
                appends, [](auto& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
            },
            kMeshBound))
            << "the appends did not end";
        for (int k = 0; k < relay; ++k) {
            auto got = appends[k].get();
            if (k < c.a && c.a_majority) continue;  // the leader's or "not leader"
            ASSERT_FALSE(got) << "node " << k << " took an append on a side without a majority";
            EXPECT_NE(got.error().to_string().find("have not agreed on a list"), std::string::npos)
                << got.error().to_string();
            EXPECT_NE(got.error().to_string().find(fmt::format("of the {} nodes it knew in the mesh", n)),
                      std::string::npos)
                << got.error().to_string();
        }
        std::optional<int> leader;
        if (c.a_majority) {
            ASSERT_TRUE(wait(
                [&] {
                for (int k = 0; k < 2; ++k)
                    if (runtime(k)->role() == ReplicationRole::Leader) leader = k;
                return leader.has_value();
                },
                kMeshBound));
            auto acked =
                rt::block_on(rt_->handle(), append_acked(runtime(*leader), Bytes::copy_from(std::string_view("kept")),
                                                         1, kMeshBound.count() * 1000));
            ASSERT_TRUE(acked && *acked) << (acked ? acked->error().to_string() : "not run");
        }
        for (int k = c.a; k < relay; ++k) {
            EXPECT_FALSE(runtime(k)->members_agreed()) << "node " << k;
            EXPECT_NE(runtime(k)->role(), ReplicationRole::Leader) << "node " << k;
            EXPECT_EQ(files[k]->next_seq(), 0u) << "node " << k;
        }

        // The sides meet again through a new node, which opens the channel too.
        auto joiner = node(static_cast<uint8_t>(0x51 + 16 * c.a + n + seed_shift), clock);
        ASSERT_TRUE(joiner);
        ASSERT_TRUE(zere::node::test::pair_nodes(*rt_, *joiner, *nodes[c.a - 1]));
        ASSERT_TRUE(zere::node::test::pair_nodes(*rt_, *joiner, *nodes[c.a]));
        zere::node::start_arc(joiner);
        const std::vector met{joiner, nodes[c.a - 1], nodes[c.a]};
        ASSERT_TRUE(wait([&] { return all_proven(met); }, kMeshBound));
        nodes[relay] = joiner;
        managers[relay] = manager(joiner);
        ASSERT_TRUE(files.emplace_back(keep(managers[relay]->open_file(app_log(), replicated(2)))));
        // The list agreed on one side; with none agreed, the proposal of the smallest id wins (the
        // joiner's own when its id is the smallest).
        std::vector<uint64_t> one = list_a;
        if (!c.a_majority && joiner->node_id() < nodes[0]->node_id()) {
            one = {joiner->node_id(), nodes[c.a - 1]->node_id(), nodes[c.a]->node_id()};
            std::sort(one.begin(), one.end());
            one.resize(2);
        }
        auto in_one = [&](int k) { return std::ranges::find(one, nodes[k]->node_id()) != one.end(); };
        ASSERT_TRUE(wait(
            [&] {
            for (int k = 0; k < n; ++k)
                if (runtime(k)->parts().members != one || (in_one(k) && !runtime(k)->members_agreed())) return false;
            return true;
            },
            kMeshBound))
            << [&] {
            std::string out;
            for (int k = 0; k < n; ++k)
                out += fmt::format("\nnode {} holds {} agreed {}", k, members_text(runtime(k)->parts().members),
                                   runtime(k)->members_agreed());
            return out;
            }();
        leader.reset();
        Result<uint64_t, RedexError> got = std::unexpected(RedexError::channel("not tried"));
        ASSERT_TRUE(wait(
            [&] {
            for (int k = 0; k < n; ++k)
                if (in_one(k) && runtime(k)->role() == ReplicationRole::Leader) leader = k;
            return leader && bool(got = files[*leader]->append(test::bytes_of("after the heal")));
            },
            kMeshBound))
            << got.error().to_string();
        const uint64_t total = files[*leader]->next_seq();
        for (int k = 0; k < n; ++k) {
            SCOPED_TRACE(fmt::format("node {}", k));
            ASSERT_TRUE(wait([&] { return files[k]->next_seq() == total; }, kMeshBound))
                << files[k]->next_seq() << " of " << total;
            expect_prefix(*files[k], *files[*leader]);
        }
        for (auto& f : files) (void)f->close();
        for (auto& x : nodes) (void)rt::block_on(rt_->handle(), zere::node::shutdown(*x));
        files_.clear();
        nodes_.clear();
    }
};

// Two connected nodes, both with replication, the default placement and a factor of two: both append
// at once before any election; the append of the node elected goes through and the other is told it
// does not lead (neither fails at once for want of a leader). Five entries written at the leader are
// then all on the other node.
TEST_F(StandardPlacementTest, ConnectedNodesReplicateEveryAppend) {
    auto [a, b] = pair(0xD1);
    ASSERT_TRUE(a && b);
    std::shared_ptr<Redex> managers[2] = {manager(a), manager(b)};
    std::shared_ptr<RedexFile> files[2];
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(files[i] = keep(managers[i]->open_file(app_log(), replicated(2))));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(managers[i]->replication_placement(app_log()), ReplicationPlacement::Member);
        auto h = managers[i]->replication_wiring()->runtimes->get(replication_channel_id(app_log()));
        ASSERT_TRUE(h);
        EXPECT_EQ((*h)->members, (std::vector<uint64_t>{a->node_id(), b->node_id()}));
    }

    std::future<Result<uint64_t, RedexError>> first[2];
    for (int i = 0; i < 2; ++i)
        first[i] = std::async(std::launch::async, [f = files[i]] { return f->append(test::bytes_of("entry 0")); });
    Result<uint64_t, RedexError> got[2] = {first[0].get(), first[1].get()};
    ASSERT_NE(bool(got[0]), bool(got[1]))
        << (got[0] ? "" : got[0].error().to_string()) << " / " << (got[1] ? "" : got[1].error().to_string());
    const int leader = got[0] ? 0 : 1;
    const int other = 1 - leader;
    EXPECT_EQ(*got[leader], 0u);
    // The refusal names the leader, so that the writer goes there rather than trying every member.
    EXPECT_EQ(got[other].error().to_string(),
              fmt::format("channel error: replication: not leader of 'app/log': its leader is {:#x}",
                          (leader == 0 ? a : b)->node_id()));

    for (int k = 1; k < 5; ++k) ASSERT_TRUE(files[leader]->append(test::bytes_of(fmt::format("entry {}", k))));
    ASSERT_TRUE(test::eventually([&] { return files[other]->next_seq() == 5; }))
        << "the other node holds " << files[other]->next_seq() << " entries";
    const auto entries = files[other]->read_range(0, 5);
    ASSERT_EQ(entries.size(), 5u);
    for (size_t k = 0; k < entries.size(); ++k)
        EXPECT_TRUE(std::ranges::equal(entries[k].payload, test::bytes_of(fmt::format("entry {}", k))));
    // What the leader shipped is counted.
    auto h = managers[leader]->replication_wiring()->runtimes->get(replication_channel_id(app_log()));
    ASSERT_TRUE(h);
    EXPECT_GT((*h)->metrics->sync_bytes_total.load(), 0u);
}

// What is missing, said by the open or by the first append (which waits 10 intervals for a leader).
TEST_F(StandardPlacementTest, UnmetPlacementSaysWhatIsMissing) {
    // Alone, a factor of two cannot be met: nothing is opened.
    {
        auto lone = node(0xE1);
        ASSERT_TRUE(lone);
        zere::node::start_arc(lone);
        auto r = manager(lone);
        auto f = r->open_file(app_log(), replicated(2));
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().to_string(),
                  "channel error: replication: placement standard for 'app/log' needs 2 members, but this node has "
                  "0 connected peers (1 member in all): connect more nodes before opening it, or lower "
                  "replication_factor");
        EXPECT_EQ(r->open_file_count(), 0u);
    }
    // One copy among two nodes goes to the smaller id: the other opens the channel as an outside
    // reader, takes part in nothing and is refused every append, saying why.
    {
        auto [small, large] = pair(0xE2);
        ASSERT_TRUE(small && large);
        auto r = manager(large);
        auto f = keep(r->open_file(app_log(), replicated(1)));
        ASSERT_TRUE(f);
        EXPECT_EQ(r->replication_placement(app_log()), ReplicationPlacement::Outside);
        auto appended = f->append(test::bytes_of("entry 0"));
        ASSERT_FALSE(appended);
        EXPECT_EQ(appended.error().to_string(),
                  fmt::format("channel error: replication: this node ({:#x}) is not among the members it chose for "
                              "'app/log' ([{:#x}]): it opened the channel as an outside reader",
                              large->node_id(), small->node_id()));
        EXPECT_EQ(f->next_seq(), 0u);
        auto own = keep(manager(small)->open_file(app_log(), replicated(1)));
        ASSERT_TRUE(own);
        EXPECT_TRUE(own->append(test::bytes_of("entry 0")));
    }
    // The peer never enabled replication: the first append waits for a leader, then names the peer.
    {
        auto [a, b] = pair(0xE5);
        ASSERT_TRUE(a && b);
        auto f = keep(manager(a)->open_file(app_log(), replicated(2)));
        ASSERT_TRUE(f);
        auto bare = manager(nullptr);  // b's manager, without replication
        (void)bare;
        const auto started = std::chrono::steady_clock::now();
        auto appended = f->append(test::bytes_of("entry 0"));
        const auto waited = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(appended);
        EXPECT_EQ(appended.error().to_string(),
                  fmt::format("channel error: replication: no leader of 'app/log' elected within 1000 ms: "
                              "member {:#x} holds a session with this node but sent no heartbeat: replication is not "
                              "enabled there, or 'app/log' is not open there with replication",
                              b->node_id()));
        EXPECT_GE(waited, std::chrono::milliseconds(1000));
        EXPECT_EQ(f->next_seq(), 0u);
    }
}

// Two cliques joined only through a node outside both lists: {1, 2, 3} and {4, 5, 6}, node 7 linked
// to all six, three copies. Nodes 4-6 see only each other and node 7, and agreed on {4, 5, 6} beside
// {1, 2, 3}: two logs of one name, both acknowledged. Node 7 now passes node 1's list on, and nodes
// 4-6 read the channel outside it. The agreed list then goes by its majority: without its leader
// the other two members go on with the log, and the last one alone takes nothing.
TEST_F(StandardPlacementTest, TwoCliquesJoinedThroughAnOutsiderHoldOneLog) {
    const Shape shape{7,
                      {{1, 2}, {1, 3}, {2, 3}, {4, 5}, {4, 6}, {5, 6}, {1, 7}, {2, 7}, {3, 7}, {4, 7}, {5, 7}, {6, 7}}};
    auto m = open_on(shape, 0x31, 3);
    ASSERT_EQ(m.expected, (std::vector<uint64_t>{m.nodes[0]->node_id(), m.nodes[1]->node_id(), m.nodes[2]->node_id()}));
    expect_one_log(m);
    if (HasFatalFailure()) return;

    auto leader_of = [&](std::initializer_list<size_t> among) -> std::optional<size_t> {
        for (size_t k : among)
            if (m.runtime(k)->role() == ReplicationRole::Leader) return k;
        return std::nullopt;
    };
    const size_t first = *leader_of({0, 1, 2});
    (void)m.files[first]->close();
    ASSERT_TRUE(rt::block_on(rt_->handle(), zere::node::shutdown(*m.nodes[first])));
    std::vector<size_t> rest;
    for (size_t k : {0, 1, 2})
        if (k != first) rest.push_back(k);
    std::optional<size_t> next;
    ASSERT_TRUE(test::eventually([&] { return (next = leader_of({rest[0], rest[1]})).has_value(); }, kMeshBound));
    Result<uint64_t, RedexError> got = std::unexpected(RedexError::channel("not tried"));
    ASSERT_TRUE(
        test::eventually([&] { return bool(got = m.files[*next]->append(test::bytes_of("after"))); }, kMeshBound))
        << got.error().to_string();
    const size_t other = rest[0] == *next ? rest[1] : rest[0];
    ASSERT_TRUE(test::eventually([&] { return m.files[other]->next_seq() == m.files[*next]->next_seq(); }, kMeshBound));
    (void)m.files[*next]->close();
    ASSERT_TRUE(rt::block_on(rt_->handle(), zere::node::shutdown(*m.nodes[*next])));
    // Alone, the last member cannot reach a majority of the list: it elects nobody and is refused.
    const uint64_t held = m.files[other]->next_seq();
    ASSERT_TRUE(test::eventually([&] { return m.runtime(other)->role() != ReplicationRole::Leader; }, kMeshBound));
    EXPECT_FALSE(m.files[other]->append(test::bytes_of("alone")));
    EXPECT_EQ(m.files[other]->next_seq(), held);
    // The outside readers (node 7 beside the members, nodes 4-6 through it) hold the log's first
    // entries and nothing else.
    for (size_t k = 3; k < 7; ++k) {
        SCOPED_TRACE(fmt::format("node {}", k + 1));
        expect_prefix(*m.files[k], *m.files[other]);
    }
}

// The same with five copies: cliques {1-5} and {6-10}, node 11 linked to all ten.
TEST_F(StandardPlacementTest, TwoCliquesOfFiveJoinedThroughAnOutsiderHoldOneLog) {
    Shape shape{11, {}};
    for (int base : {1, 6})
        for (int a = base; a < base + 5; ++a) {
            for (int b = a + 1; b < base + 5; ++b) shape.edges.push_back({a, b});
            shape.edges.push_back({a, 11});
        }
    auto m = open_on(shape, 0x41, 5);
    ASSERT_EQ(m.expected.size(), 5u);
    EXPECT_EQ(m.expected.back(), m.nodes[4]->node_id());
    expect_one_log(m);
}

// Five nodes of one connected mesh, each seeing only some of the others (sessions 1-2, 1-5, 2-5, 3-4,
// 3-5, 4-5), three copies: nodes 1 and 2 propose {1, 2, 5}, nodes 3 and 4 {3, 4, 5}, node 5 {1, 2, 3}
// (without itself, and with nodes 1 and 3 that see nothing of each other). Every node's appends were
// refused for good, naming both lists. Node 1's proposal wins: node 5 takes it up as a member, nodes
// 3 and 4 read outside it, and the channel holds one log.
TEST_F(StandardPlacementTest, PartialViewsSettleOnOneList) {
    const Shape shape{5, {{1, 2}, {1, 5}, {2, 5}, {3, 4}, {3, 5}, {4, 5}}};
    auto m = open_on(shape, 0x71, 3);
    ASSERT_EQ(m.expected, (std::vector<uint64_t>{m.nodes[0]->node_id(), m.nodes[1]->node_id(), m.nodes[4]->node_id()}));
    expect_one_log(m);
    EXPECT_EQ(m.managers[4]->replication_placement(app_log()), ReplicationPlacement::Member);
    EXPECT_EQ(m.managers[2]->replication_placement(app_log()), ReplicationPlacement::Outside);
}

// A star through node 1: nodes 2, 3 and 4 linked to node 1 only among the members, each with one node
// of its own beyond it (2-5, 3-6, 4-7), three copies. Node 1's list {1, 2, 3} wins over those of
// nodes 2-4, yet nodes 2 and 3 share no session: they reach each other through node 1, agree on the
// list and hold one log; nodes 4-7 read it or, with one peer, cannot open it.
TEST_F(StandardPlacementTest, AStarThroughOneNodeHoldsOneLog) {
    const Shape shape{7, {{1, 2}, {1, 3}, {1, 4}, {2, 5}, {3, 6}, {4, 7}}};
    auto m = open_on(shape, 0x61, 3);
    ASSERT_EQ(m.expected, (std::vector<uint64_t>{m.nodes[0]->node_id(), m.nodes[1]->node_id(), m.nodes[2]->node_id()}));
    expect_one_log(m);
}

// Ten random connected shapes of 5 to 11 nodes, three copies: one log in every one.
TEST_F(StandardPlacementTest, RandomConnectedShapesHoldOneLog) {
    const auto shapes = random_shapes(127);
    for (size_t s = 0; s < shapes.size(); ++s) {
        SCOPED_TRACE(fmt::format("shape {}: {}", s, shape_text(shapes[s])));
        auto m = open_on(shapes[s], static_cast<uint8_t>(0x90 + 11 * s), 3);
        expect_one_log(m);
        for (auto& f : m.files)
            if (f) (void)f->close();
        for (auto& x : m.nodes) (void)rt::block_on(rt_->handle(), zere::node::shutdown(*x));
        std::erase_if(nodes_, [&](const auto& x) { return std::ranges::find(m.nodes, x) != m.nodes.end(); });
        std::erase_if(files_, [&](const auto& f) { return std::ranges::find(m.files, f) != m.files.end(); });
        if (HasFatalFailure()) return;
    }
}

// An outside reader takes only committed entries. Members {1, 2, 3} and node 4 outside, linked to
// all three. The leader's datagrams stop reaching the other members (it still hears them, so it
// keeps leading a while, and node 4 still reaches it): an entry it takes then is on no majority, and
// the other two elect a leader of their own and go on. Node 4, which kept asking the old leader,
// holds none of that entry: once the cut heals, every node holds the new leader's log.
TEST_F(StandardPlacementTest, AnOutsideReaderTakesOnlyCommittedEntries) {
    const Shape shape{4, {{1, 2}, {1, 3}, {2, 3}, {1, 4}, {2, 4}, {3, 4}}};
    auto m = open_on(shape, 0x61, 3);
    ASSERT_EQ(m.expected, (std::vector<uint64_t>{m.nodes[0]->node_id(), m.nodes[1]->node_id(), m.nodes[2]->node_id()}));
    expect_one_log(m);
    if (HasFatalFailure()) return;
    std::optional<size_t> old;
    for (size_t k = 0; k < 3; ++k)
        if (m.runtime(k)->role() == ReplicationRole::Leader) old = k;
    ASSERT_TRUE(old);
    auto muted = [&](bool on) {
        for (size_t k = 0; k < 3; ++k) {
            if (k == *old) continue;
            if (on)
                m.nodes[k]->receive()->suppressed_addrs.insert(m.nodes[*old]->local_addr());
            else
                m.nodes[k]->receive()->suppressed_addrs.erase(m.nodes[*old]->local_addr());
        }
    };
    muted(true);
    const uint64_t before = m.files[*old]->next_seq();
    // Taken while it still leads (its lease lasts while the others follow it); nothing if it no longer does.
    const bool stray = bool(m.files[*old]->append(test::bytes_of("on no majority")));
    std::optional<size_t> next;
    ASSERT_TRUE(test::eventually(
        [&] {
        for (size_t k = 0; k < 3; ++k)
            if (k != *old && m.runtime(k)->role() == ReplicationRole::Leader) next = k;
        return next.has_value();
        },
        kMeshBound));
    for (int j = 0; j < 3; ++j) {
        Result<uint64_t, RedexError> got = std::unexpected(RedexError::channel("not tried"));
        ASSERT_TRUE(
            test::eventually([&] { return bool(got = m.files[*next]->append(test::bytes_of("after"))); }, kMeshBound))
            << got.error().to_string();
    }
    EXPECT_EQ(m.files[*old]->next_seq(), before + (stray ? 1 : 0));
    muted(false);
    expect_members_hold_one_log(m, *next);
    const auto held = m.files[3]->read_range(before, m.files[3]->next_seq());
    for (const auto& e : held) EXPECT_FALSE(std::ranges::equal(e.payload, test::bytes_of("on no majority")));
}

// Two members and a node outside them, linked to both, two copies: what the leader takes, by a plain
// append or an acknowledged one, is committed there once on both copies, and the outside reader reads
// it (with two members the leader's own copy is half the majority: it counts once on its disk).
TEST_F(StandardPlacementTest, ATwoMemberListCommitsWhatItsLeaderTakes) {
    const Shape shape{3, {{1, 2}, {1, 3}, {2, 3}}};
    auto m = open_on(shape, 0xB1, 2);
    ASSERT_EQ(m.expected, (std::vector<uint64_t>{m.nodes[0]->node_id(), m.nodes[1]->node_id()}));
    std::optional<size_t> leader;
    Result<uint64_t, RedexError> got = std::unexpected(RedexError::channel("not tried"));
    ASSERT_TRUE(test::eventually(
        [&] {
        for (size_t k = 0; k < 2; ++k)
            if (m.runtime(k)->role() == ReplicationRole::Leader) leader = k;
        return leader && bool(got = m.files[*leader]->append(test::bytes_of("plain 0")));
        },
        kMeshBound))
        << got.error().to_string();
    auto runtime = m.runtime(*leader);
    ASSERT_TRUE(test::eventually([&] { return runtime->committed_end() > *got; }, kMeshBound))
        << "committed_end " << runtime->committed_end() << " after seq " << *got;
    auto acked = rt::block_on(rt_->handle(), append_acked(runtime, Bytes::copy_from(std::string_view("acked 1")), 1,
                                                          kMeshBound.count() * 1000));
    ASSERT_TRUE(acked && *acked) << (acked ? acked->error().to_string() : "not run");
    EXPECT_GT(runtime->committed_end(), **acked);
    ASSERT_TRUE(m.files[*leader]->append(test::bytes_of("plain 2")));
    ASSERT_TRUE(test::eventually([&] { return runtime->committed_end() == 3; }, kMeshBound))
        << "committed_end " << runtime->committed_end();
    ASSERT_TRUE(test::eventually([&] { return m.files[2]->next_seq() == 3; }, kMeshBound))
        << "the outside reader holds " << m.files[2]->next_seq();
    expect_prefix(*m.files[2], *m.files[*leader]);
    expect_prefix(*m.files[1 - *leader], *m.files[*leader]);
}

// The same on a persistent channel, where the leader's copy counts once its own sync, made off the
// runtime's loop, is done: plain appends commit.
TEST_F(StandardPlacementTest, ATwoMemberPersistentListCommitsPlainAppends) {
    auto [a, b] = pair(0xB5);
    ASSERT_TRUE(a && b);
    test::ScratchDir dirs[2];
    std::shared_ptr<Redex> managers[2];
    std::shared_ptr<RedexFile> files[2];
    auto cfg = replicated(2);
    cfg.persistent = true;
    for (int i = 0; i < 2; ++i) {
        managers[i] = Redex::with_persistent_dir(dirs[i].path(), {rt_->handle(), nullptr});
        managers[i]->enable_replication(i == 0 ? a : b);
        ASSERT_TRUE(files[i] = keep(managers[i]->open_file(app_log(), cfg)));
    }
    std::optional<int> leader;
    ASSERT_TRUE(test::eventually(
        [&] {
        for (int i = 0; i < 2 && !leader; ++i)
            if (files[i]->append(test::bytes_of("entry 0"))) leader = i;
        return leader.has_value();
        },
        kMeshBound));
    for (int k = 1; k < 3; ++k) ASSERT_TRUE(files[*leader]->append(test::bytes_of(fmt::format("entry {}", k))));
    auto h = managers[*leader]->replication_wiring()->runtimes->get(replication_channel_id(app_log()));
    ASSERT_TRUE(h);
    auto runtime = runtime_of(**h);
    ASSERT_TRUE(test::eventually([&] { return runtime->committed_end() == 3; }, kMeshBound))
        << "committed_end " << runtime->committed_end();
    for (auto& f : files_) (void)f->close();
    files_.clear();
}

// An outside reader whose copy differs from the members' log stops reading it, and says so where a
// caller looks: its checked reads fail naming the difference, and the replication metrics count it.
// Nodes 1-4 linked to each other, three copies: node 4 reads {1, 2, 3}, holding an entry of its own at
// seq 0.
TEST_F(StandardPlacementTest, AnOutsideReaderWithADifferingCopyStopsVisibly) {
    const Shape shape{4, {{1, 2}, {1, 3}, {2, 3}, {1, 4}, {2, 4}, {3, 4}}};
    auto m = open_on(shape, 0xA1, 3);
    auto reader = m.runtime(3);
    ASSERT_TRUE(reader);
    const Bytes own[1] = {Bytes(test::bytes_of("not the members' entry"))};
    ASSERT_TRUE(m.files[3]->append_replicated(own, 0));
    std::optional<size_t> leader;
    ASSERT_TRUE(test::eventually(
        [&] {
        for (size_t k = 0; k < 3; ++k)
            if (m.runtime(k)->role() == ReplicationRole::Leader) leader = k;
        return leader.has_value();
        },
        kMeshBound));
    Result<uint64_t, RedexError> got = std::unexpected(RedexError::channel("not tried"));
    ASSERT_TRUE(
        test::eventually([&] { return bool(got = m.files[*leader]->append(test::bytes_of("entry"))); }, kMeshBound))
        << got.error().to_string();
    ASSERT_TRUE(test::eventually([&] { return !reader->outside_stopped().empty(); }, kMeshBound));
    EXPECT_NE(reader->outside_stopped().find("differs from the log of its members " + members_text(m.expected)),
              std::string::npos)
        << reader->outside_stopped();
    EXPECT_EQ(reader->parts().metrics->outside_stopped_total.load(), 1u);
    auto read = m.files[3]->read_range_checked(0, m.files[3]->next_seq());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), "channel error: replication: " + reader->outside_stopped());
    EXPECT_NE(m.managers[3]->replication_prometheus_text().find(
                  "dataforts_replication_outside_stopped_total{channel=\"app/log\"} 1"),
              std::string::npos);
    // The members' reads are not touched.
    EXPECT_TRUE(m.files[0]->read_range_checked(0, m.files[0]->next_seq()));
}

// A mesh cut before the channel opens. Two sides joined only through a relay (the node of the largest
// id, linked to one node of each side), every node holding every node's signed announcement; the
// relay goes, then every node opens the channel with two copies and appends. Each side's list lies
// within it. A side holding a majority of the nodes it knew agrees and acknowledges; a side that does
// not (two of seven, or two of five beside two) refuses, saying why, and takes nothing. A fresh node
// joining the sides again brings one log: the refusing side takes up the other's list and reads its
// entries, or, with no list agreed, the one list that wins is agreed by all and acts.
TEST_F(StandardPlacementTest, AMeshCutBeforeTheChannelOpensActsOnlyWhereAMajorityIs) {
    for (const CutCase c : {CutCase{4, 2, true}, CutCase{2, 2, false}}) {
        SCOPED_TRACE(fmt::format("sides of {} and {}", c.a, c.b));
        cut_before_open(c, nullptr);
    }
}

// The same cut held until each side forgot the other (the relay evicted, every announcement of the
// far side expired) before the channel opens: the nodes a node has known since replication was
// enabled still count, so the side of two of seven still refuses, and the heal brings one log.
TEST_F(StandardPlacementTest, AMeshCutLongerThanAnAnnouncementsLifeStillActsOnlyWhereAMajorityIs) {
    cut_before_open(CutCase{4, 2, true}, std::make_shared<rt::ManualClock>());
}

// Two nodes that knew a mesh of five restart alone, their peers gone and forgotten (new processes
// hold no table of them): the known set kept on disk still counts the five, so the two agree on no
// list and refuse every append, saying so. One file has a damaged record: its node still counts it.
TEST_F(StandardPlacementTest, NodesThatRestartAloneStillCountTheMeshTheyKnew) {
    test::ScratchDir dirs[2];
    std::vector<std::shared_ptr<zere::node::ZereNode>> mesh;
    for (uint8_t i = 0; i < 5; ++i) {
        mesh.push_back(node(static_cast<uint8_t>(0xB1 + i)));
        ASSERT_TRUE(mesh.back());
    }
    for (size_t i = 0; i < 2; ++i)
        for (size_t j = i + 1; j < mesh.size(); ++j)
            ASSERT_TRUE(zere::node::test::pair_nodes(*rt_, *mesh[i], *mesh[j])) << i << "-" << j;
    for (auto& x : mesh) zere::node::start_arc(x);
    ASSERT_TRUE(proven(mesh));
    for (size_t i = 0; i < 2; ++i) {
        auto r = Redex::with_persistent_dir(dirs[i].path(), {rt_->handle(), nullptr});
        r->enable_replication(mesh[i]);
        auto known = r->replication_wiring()->known->snapshot();
        ASSERT_TRUE(known);
        EXPECT_EQ(known->size(), 5u);
    }
    for (auto& x : mesh) ASSERT_TRUE(rt::block_on(rt_->handle(), zere::node::shutdown(*x)));
    const auto damaged = dirs[0].path() / kKnownNodesFile;
    auto bytes = test::read_file(damaged);
    ASSERT_EQ(bytes.size(), 5 * kKnownRecordBytes);
    bytes[3 * kKnownRecordBytes + 1] ^= 0x01;
    test::write_file(damaged, bytes);

    auto a = node(0xB1);
    auto b = node(0xB2);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(zere::node::test::pair_nodes(*rt_, *a, *b));
    zere::node::start_arc(a);
    zere::node::start_arc(b);
    ASSERT_TRUE(proven(std::vector{a, b}));
    std::shared_ptr<RedexFile> files[2];
    auto cfg = replicated(2);
    cfg.persistent = true;
    for (size_t i = 0; i < 2; ++i) {
        auto r = Redex::with_persistent_dir(dirs[i].path(), {rt_->handle(), nullptr});
        r->enable_replication(i == 0 ? a : b);
        ASSERT_TRUE(files[i] = keep(r->open_file(app_log(), cfg)));
    }
    std::future<Result<uint64_t, RedexError>> appends[2];
    for (size_t i = 0; i < 2; ++i)
        appends[i] = std::async(std::launch::async, [f = files[i]] { return f->append(test::bytes_of("alone")); });
    for (size_t i = 0; i < 2; ++i) {
        auto got = appends[i].get();
        ASSERT_FALSE(got) << "node " << i << " took an append with two of the five nodes it knew";
        EXPECT_NE(got.error().to_string().find("of the 5 nodes it knew in the mesh"), std::string::npos)
            << got.error().to_string();
        EXPECT_EQ(files[i]->next_seq(), 0u);
    }
}

// A persistent channel keeps the list its members agreed on: reopened where this node sees none of
// them, it takes that list again instead of choosing (alone, a factor of two could not be met), and
// acts on it at once.
TEST_F(StandardPlacementTest, AnAgreedListIsKeptAcrossAReopen) {
    auto lone = node(0xE8);
    ASSERT_TRUE(lone);
    zere::node::start_arc(lone);
    test::ScratchDir dir;
    auto channel_dir = disk::channel_dir(dir.path(), "app/log");
    ASSERT_TRUE(channel_dir);
    std::filesystem::create_directories(*channel_dir);
    const std::vector<uint64_t> agreed = {std::min(lone->node_id(), uint64_t{0x77}),
                                          std::max(lone->node_id(), uint64_t{0x77})};
    ASSERT_TRUE(write_agreed_members(*channel_dir / kMembersFile, agreed));
    EXPECT_EQ(read_agreed_members(*channel_dir / kMembersFile), agreed);

    auto r = Redex::with_persistent_dir(dir.path(), {rt_->handle(), nullptr});
    r->enable_replication(lone);
    auto cfg = replicated(2);
    cfg.persistent = true;
    ASSERT_TRUE(keep(r->open_file(app_log(), cfg)));
    auto runtime = runtime_of(**r->replication_wiring()->runtimes->get(replication_channel_id(app_log())));
    EXPECT_EQ(runtime->parts().members, agreed);
    EXPECT_TRUE(runtime->members_agreed());
    for (auto& f : files_) (void)f->close();
    files_.clear();
}
}  // namespace
}  // namespace qel::redex::replication
