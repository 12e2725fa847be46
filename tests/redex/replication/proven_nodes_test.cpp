// The nodes a replication manager counts and places logs on are the nodes that proved their id to it.
// A holder of the mesh key makes routed handshakes under made-up small ids from plain sockets on
// 127.0.0.1 (64 from one socket, 1,000 from many): the victim answers them and they carry traffic,
// but its known node set keeps itself and its real peer only, a channel the real pair opens gets them
// as members and takes appends, and so again after the managers restart from their folders. A file
// written when unproven sessions counted, full of made-up ids, heals once the real nodes prove
// themselves again. A known node set gone missing beside channels agreed before refuses new
// "standard" lists, naming the file; one deleted while the manager runs is written again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/xxh3.hpp"
#include "redex/disk/layout.hpp"
#include "redex/file_support.hpp"
#include "redex/manager.hpp"
#include "redex/replication/engine.hpp"
#include "redex/replication/known_nodes.hpp"
#include "redex/replication/members.hpp"
#include "redex/replication/mesh_members.hpp"
#include "support/wait.hpp"
#include "zere/connect/hostile_peer.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/peers/install.hpp"
#include "zere/peers/peers.hpp"
#include "zere/relay/routed_handler.hpp"

namespace qel::redex::replication {
namespace proven_nodes {

constexpr auto kBound = std::chrono::seconds(30);

RedexFileConfig standard_persistent(uint8_t factor) {
    RedexFileConfig cfg;
    ReplicationConfig rc;
    rc.factor = factor;
    rc.heartbeat_ms = 100;
    cfg.replication = rc;
    cfg.persistent = true;
    return cfg;
}

const zere::channel::ChannelName& new_two() {
    static const auto name = *zere::channel::ChannelName::make("new/two");
    return name;
}

// A file in the form written before only proven nodes counted (checksums under seed 0).
std::vector<uint8_t> older_form(std::span<const uint64_t> ids) {
    std::vector<uint8_t> out;
    for (uint64_t id : ids) {
        const size_t at = out.size();
        for (int b = 0; b < 8; ++b) out.push_back(static_cast<uint8_t>(id >> (8 * b)));
        const uint64_t sum = xxh3_64(std::span<const uint8_t>(out.data() + at, 8));
        for (int b = 0; b < 8; ++b) out.push_back(static_cast<uint8_t>(sum >> (8 * b)));
    }
    return out;
}

std::vector<uint64_t> sorted(std::vector<uint64_t> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

class ProvenNodesTest : public test::MeshNodesTest {
protected:
    ProvenNodesTest() : MeshNodesTest(zere::node::test::make_runtime(3)) {}

    // The victim and its real peer, paired, started, each proven to the other.
    bool real_pair(uint8_t seed) {
        victim_ = node(seed);
        peer_ = node(static_cast<uint8_t>(seed + 1));
        if (!victim_ || !peer_) return false;
        if (!zere::node::test::pair_nodes(*rt_, *victim_, *peer_)) return false;
        zere::node::start_arc(victim_);
        zere::node::start_arc(peer_);
        return qel::test::eventually(
            [&] {
            return zere::peers::peer_proven(*victim_->peers(), peer_->node_id()) &&
                   zere::peers::peer_proven(*peer_->peers(), victim_->node_id());
            },
            kBound);
    }

    std::shared_ptr<Redex> manager(const std::filesystem::path& dir, const std::shared_ptr<zere::node::ZereNode>& n) {
        auto r = Redex::with_persistent_dir(dir, {rt_->handle(), nullptr});
        r->enable_replication(n);
        managers_.push_back(r);
        return r;
    }

    // Routed handshakes under the ids first_id, first_id + 1, ... (`count` of them) from as many
    // sockets as the answered-session cap per source needs, each sent again while the handshake
    // ration refused it. Returns how many of them the victim holds as peers.
    size_t flood(uint64_t first_id, size_t count) {
        const auto per_source = static_cast<size_t>(victim_->config().max_answered_sessions_per_source);
        std::vector<std::unique_ptr<zere::test::HostilePeer>> sockets;
        for (size_t k = 0; k < (count + per_source - 1) / per_source; ++k)
            sockets.push_back(std::make_unique<zere::test::HostilePeer>());
        const auto& peers = *victim_->peers()->peers;
        const auto& counters = zere::relay::routed_handler(*victim_)->counters();
        auto settled = [&] {
            return counters.handshakes_answered.load() + counters.handshakes_rate_limited.load() +
                   counters.handshakes_over_cap.load() + counters.handshakes_refused.load();
        };
        std::vector<uint64_t> pending;
        for (uint64_t k = 0; k < count; ++k) pending.push_back(first_id + k);
        const auto end = std::chrono::steady_clock::now() + kBound;
        while (!pending.empty() && std::chrono::steady_clock::now() < end) {
            const uint64_t before = settled();
            for (size_t k = 0; k < pending.size(); ++k) {
                const auto& from = *sockets[(pending[k] - first_id) / per_source];
                from.send(from.hello(pending[k], *victim_).frame, victim_->local_addr());
            }
            // Every message 1 sent is answered, refused or rationed before the next round.
            (void)qel::test::eventually([&] { return settled() - before >= pending.size(); }, kBound);
            std::erase_if(pending, [&](uint64_t id) { return peers.contains(id); });
            if (counters.handshakes_over_cap.load() > 0) break;
        }
        size_t held = 0;
        for (uint64_t k = 0; k < count; ++k) held += peers.contains(first_id + k) ? 1 : 0;
        return held;
    }

    // The channel opened on both of the real pair: its members are the pair, and one of them takes
    // an append.
    void expect_pair_acts(const std::shared_ptr<Redex>& on_victim, const std::shared_ptr<Redex>& on_peer,
                          const std::string& payload) {
        std::shared_ptr<RedexFile> files[2];
        const std::shared_ptr<Redex> managers[2] = {on_victim, on_peer};
        for (int i = 0; i < 2; ++i) {
            auto f = managers[i]->open_file(new_two(), standard_persistent(2));
            ASSERT_TRUE(f) << f.error().to_string();
            files[i] = *f;
            files_.push_back(*f);
            EXPECT_EQ(managers[i]->replication_placement(new_two()), ReplicationPlacement::Member);
        }
        const uint64_t before = files[0]->next_seq();
        std::string last;
        const bool appended = qel::test::eventually(
            [&] {
            for (auto& f : files) {
                auto r = f->append(test::bytes_of(payload));
                if (r) return true;
                last = r.error().to_string();
            }
            return false;
            },
            kBound);
        ASSERT_TRUE(appended) << last;
        EXPECT_TRUE(qel::test::eventually(
            [&] { return files[0]->next_seq() == before + 1 && files[1]->next_seq() == before + 1; }, kBound));
    }

    std::vector<uint64_t> known_of(const std::shared_ptr<Redex>& r) {
        auto k = r->replication_wiring()->known->snapshot();
        EXPECT_TRUE(k) << k.error().to_string();
        return k ? k->ids : std::vector<uint64_t>{};
    }

    std::shared_ptr<zere::node::ZereNode> victim_, peer_;
};

// 64 handshakes from one socket under ids 2..65 (all smaller than any real node's), and 1,000 from
// many: the victim holds them as peers, yet counts and places on the real pair only, before and
// after a restart of the managers from their folders.
TEST_F(ProvenNodesTest, MadeUpIdsNeverEnterTheKnownSetNorTheMembers) {
    struct Case {
        size_t handshakes;
        uint8_t seed;
    };
    for (const Case c : {Case{64, 0x71}, Case{1000, 0x81}}) {
        SCOPED_TRACE(fmt::format("{} handshakes", c.handshakes));
        ASSERT_TRUE(real_pair(c.seed));
        test::ScratchDir dirs[2];
        auto on_victim = manager(dirs[0].path(), victim_);
        auto on_peer = manager(dirs[1].path(), peer_);
        const size_t held = flood(2, c.handshakes);
        // The attack is real: the victim answered a great many of the made-up ids.
        EXPECT_GE(held, std::min<size_t>(c.handshakes, 64) / 2);
        const std::vector<uint64_t> pair = sorted({victim_->node_id(), peer_->node_id()});
        expect_pair_acts(on_victim, on_peer, "entry 0");
        EXPECT_EQ(known_of(on_victim), pair);
        EXPECT_EQ(parse_known_nodes(test::read_file(dirs[0].path() / kKnownNodesFile)), (KnownSet{pair, 0}));

        // Restarted from the folders, with the made-up peers still in the victim's table.
        for (auto& f : files_) (void)f->close();
        files_.clear();
        managers_.clear();
        on_victim = manager(dirs[0].path(), victim_);
        on_peer = manager(dirs[1].path(), peer_);
        EXPECT_EQ(known_of(on_victim), pair);
        expect_pair_acts(on_victim, on_peer, "entry 1");
        EXPECT_EQ(known_of(on_victim), pair);
        TearDown();
    }
}

// A file written when answered sessions counted, holding 64 made-up ids and none real: the ids no
// channel's agreed list names are dropped, the real nodes are learned as they prove themselves, and
// the pair agrees and acts. An id an agreed list names stays counted.
TEST_F(ProvenNodesTest, AFileOfMadeUpIdsHealsOnceTheRealNodesAreProven) {
    ASSERT_TRUE(real_pair(0x91));
    test::ScratchDir dirs[2];
    std::vector<uint64_t> made_up;
    for (uint64_t id = 2; id <= 65; ++id) made_up.push_back(id);
    test::write_file(dirs[0].path() / kKnownNodesFile, older_form(made_up));
    // A channel agreed before on this node and node 0x7 (gone now).
    auto kept_dir = disk::channel_dir(dirs[0].path(), "old/kept");
    ASSERT_TRUE(kept_dir);
    std::filesystem::create_directories(*kept_dir);
    ASSERT_TRUE(write_agreed_members(*kept_dir / kMembersFile, sorted({7, victim_->node_id()})));

    auto on_victim = manager(dirs[0].path(), victim_);
    auto on_peer = manager(dirs[1].path(), peer_);
    const std::vector<uint64_t> healed = sorted({7, victim_->node_id(), peer_->node_id()});
    EXPECT_EQ(known_of(on_victim), healed);
    expect_pair_acts(on_victim, on_peer, "entry 0");
    EXPECT_EQ(parse_known_nodes(test::read_file(dirs[0].path() / kKnownNodesFile)), (KnownSet{healed, 0}));
}

// The known set cannot be reset by accident. Deleted while the manager runs, the file is written
// again from the set held; missing at a start where the folder holds a channel agreed before, every
// new "standard" list is refused with a text naming the file and what to do, while the agreed channel
// still opens on its kept list. An empty file put there by the operator counts afresh.
TEST_F(ProvenNodesTest, AMissingKnownSetIsNeverCountedAfresh) {
    ASSERT_TRUE(real_pair(0xA1));
    test::ScratchDir dirs[2];
    const auto path = dirs[0].path() / kKnownNodesFile;
    auto on_victim = manager(dirs[0].path(), victim_);
    auto on_peer = manager(dirs[1].path(), peer_);
    expect_pair_acts(on_victim, on_peer, "entry 0");
    const auto written = test::read_file(path);
    ASSERT_EQ(parse_known_nodes(written).size(), 2u);

    // Deleted while running: the next open writes it again.
    std::filesystem::remove(path);
    auto other = on_victim->open_file(*zere::channel::ChannelName::make("other/log"), standard_persistent(2));
    ASSERT_TRUE(other) << other.error().to_string();
    files_.push_back(*other);
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(test::read_file(path), written);

    // Deleted while stopped.
    for (auto& f : files_) (void)f->close();
    files_.clear();
    managers_.clear();
    on_victim.reset();
    std::filesystem::remove(path);
    on_victim = manager(dirs[0].path(), victim_);
    auto refused = on_victim->open_file(*zere::channel::ChannelName::make("third/log"), standard_persistent(2));
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error().to_string(),
        fmt::format(
            "channel error: replication: placement standard for 'third/log' counts the nodes this node "
            "knew in the mesh, and they cannot be read: {}",
            ReplicationError::state_file(
                fmt::format("known nodes: {} is missing, and this node's folder holds channels whose members "
                            "agreed on a list: counting afresh would count only the nodes it sees now, and a side "
                            "of a cut could agree on a new list apart from the mesh it knew; put the file back, "
                            "or, once every node of the mesh is connected to this one, create it empty to count "
                            "afresh",
                            path.string()))
                .to_string()));
    EXPECT_FALSE(std::filesystem::exists(path));
    // The channel agreed before opens on its kept list.
    auto kept = on_victim->open_file(new_two(), standard_persistent(2));
    ASSERT_TRUE(kept) << kept.error().to_string();
    files_.push_back(*kept);
    EXPECT_EQ(on_victim->replication_placement(new_two()), ReplicationPlacement::Member);

    // The operator's empty file: counted afresh from the nodes seen now.
    for (auto& f : files_) (void)f->close();
    files_.clear();
    managers_.clear();
    on_victim.reset();
    test::write_file(path, {});
    on_victim = manager(dirs[0].path(), victim_);
    EXPECT_EQ(known_of(on_victim), sorted({victim_->node_id(), peer_->node_id()}));
}

}  // namespace proven_nodes
}  // namespace qel::redex::replication
