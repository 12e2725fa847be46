// The announcement repair: its wire form, and a relayed or greeted announcement lost on its way that
// still reaches every node within a few heartbeats, while an idle mesh sends no digest.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "support/wait.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/announce/repair_wire.hpp"
#include "zere/announce/state.hpp"
#include "zere/capability/announcement.hpp"
#include "zere/control/install.hpp"
#include "zere/control/tables.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/folds/folds.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/support/nodes.hpp"

namespace qel::zere::announce {
namespace {

using namespace std::chrono_literals;
using node::test::eventually;
using node::test::seeded_keypair;

// ---- the wire form ---------------------------------------------------------------------------------

TEST(RepairWire, EntriesGoBothWaysAndEveryOtherFormIsRefused) {
    const std::vector<RepairEntry> two{{0x0102030405060708ULL, 9}, {UINT64_MAX, 0x1122334455667788ULL}};
    for (RepairKind kind : {RepairKind::Digest, RepairKind::Want}) {
        const auto bytes = encode_repair(kind, two);
        ASSERT_EQ(bytes.size(), 2u + 16u * 2u);
        EXPECT_EQ(bytes[0], static_cast<uint8_t>(kind));
        EXPECT_EQ(bytes[1], 2u);
        EXPECT_EQ(bytes[2], 0x08u);  // little-endian
        const auto back = decode_repair(bytes);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->kind, kind);
        EXPECT_EQ(back->entries, two);
    }
    // Past the bound only the first kMaxRepairEntries are written.
    const std::vector<RepairEntry> many(kMaxRepairEntries + 5, RepairEntry{7, 7});
    EXPECT_EQ(decode_repair(encode_repair(RepairKind::Digest, many))->entries.size(), kMaxRepairEntries);
    EXPECT_TRUE(encode_repair(RepairKind::Want, {}).empty());

    const auto good = encode_repair(RepairKind::Digest, two);
    auto with = [&](const std::function<void(std::vector<uint8_t>&)>& change) {
        auto b = good;
        change(b);
        return b;
    };
    const std::vector<std::vector<uint8_t>> refused = {
        {},
        {1},
        with([](auto& b) { b[0] = 0; }),
        with([](auto& b) { b[0] = 3; }),
        with([](auto& b) { b[1] = 0; }),
        with([](auto& b) { b[1] = 3; }),        // more entries named than carried
        with([](auto& b) { b.pop_back(); }),    // short
        with([](auto& b) { b.push_back(0); }),  // trailing byte
        std::vector<uint8_t>(2 + 16 * (kMaxRepairEntries + 1), 0),
    };
    for (size_t i = 0; i < refused.size(); ++i) EXPECT_FALSE(decode_repair(refused[i])) << "case " << i;
    auto over = std::vector<uint8_t>(2 + 16 * (kMaxRepairEntries + 1), 0);
    over[0] = 1;
    over[1] = static_cast<uint8_t>(kMaxRepairEntries + 1);
    EXPECT_FALSE(decode_repair(over));
}

// ---- a lost announcement, repaired ----------------------------------------------------------------

// Passes every 0x0C00 event on to the node's own arm but drops each copy of `origin`'s announcement
// newer than `after` (as a socket that overflowed while its reader waited would) until `lifted` holds.
class DropNewer final : public node::SubprotocolHandler {
public:
    DropNewer(std::shared_ptr<node::SubprotocolHandler> inner, uint64_t origin, uint64_t after,
              std::function<bool()> lifted)
        : inner_(std::move(inner)), origin_(origin), after_(after), lifted_(std::move(lifted)) {}
    void handle(const node::InboundEvent& event) override {
        auto a = capability::CapabilityAnnouncement::from_json(
            std::string_view(reinterpret_cast<const char*>(event.bytes.data()), event.bytes.size()));
        if (a && a->node_id == origin_ && a->version > after_ && !lifted_()) {
            dropped_.fetch_add(1);
            return;
        }
        inner_->handle(event);
    }
    uint64_t dropped() const { return dropped_.load(); }

private:
    std::shared_ptr<node::SubprotocolHandler> inner_;
    uint64_t origin_;
    uint64_t after_;
    std::function<bool()> lifted_;
    std::atomic<uint64_t> dropped_{0};
};

class AnnouncementRepairTest : public ::testing::Test {
protected:
    using Node = std::shared_ptr<node::ZereNode>;
    static constexpr auto kBeat = 1s;

    std::shared_ptr<rt::Runtime> rt_ = node::test::make_runtime();
    std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
    std::vector<Node> nodes_;

    void TearDown() override {
        for (const Node& n : nodes_) (void)rt::block_on(rt_->handle(), node::shutdown(*n));
    }

    Node make(uint8_t seed) {
        Node n =
            node::test::make_steady_node(seeded_keypair(seed), rt_->handle(), clock_, [](node::ZereNodeConfig& cfg) {
                cfg.auto_direct_upgrade = false;
                cfg.heartbeat_interval = Duration::from_secs(1);
            });
        if (n) nodes_.push_back(n);
        return n;
    }

    // A hub with members `a` and `b`, all started; nullopt when one could not be made or paired.
    struct Star {
        Node hub, a, b;
    };
    std::optional<Star> star() {
        Star s{make(1), make(2), make(3)};
        if (!s.hub || !s.a || !s.b) return std::nullopt;
        if (!node::test::pair_nodes(*rt_, *s.hub, *s.a) || !node::test::pair_nodes(*rt_, *s.hub, *s.b))
            return std::nullopt;
        for (const Node& n : {s.hub, s.a, s.b}) node::start_arc(n);
        return s;
    }

    static capability::CapabilitySet worker_set() {
        capability::CapabilitySet set;
        set.add_tag(*capability::Tag::parse("worker"));
        return set;
    }
    // The nodes of an earlier case shut down, a new star whose member `a` announced `worker_set()`,
    // held by the hub and by `b`; nullopt when that did not come about.
    std::optional<Star> fresh_star_with_worker() {
        TearDown();
        nodes_.clear();
        auto s = star();
        if (!s || !run(announce_capabilities(s->a->announce(), worker_set()))) return std::nullopt;
        const uint64_t first = version_of(s->a);
        if (!within_beats(3, [&] { return holds(s->b, s->a, first) && holds(s->hub, s->a, first); }))
            return std::nullopt;
        return s;
    }

    // Moves the clock a heartbeat at a time, at most `beats` times, until `pred` holds.
    bool within_beats(int beats, const std::function<bool()>& pred) {
        for (int i = 0; i < beats; ++i) {
            if (eventually(pred, 300ms)) return true;
            clock_->advance(kBeat);
        }
        return eventually(pred, qel::test::kEventuallyBound);
    }

    bool run(rt::Task<AnnounceResult> task) {
        auto r = rt::block_on(rt_->handle(), std::move(task));
        return r && *r;
    }

    // A new announcement of `n` at once: with `set` as its base set, or the stored one again.
    bool announce_now(const Node& n, std::optional<capability::CapabilitySet> set) {
        return run(announce_with_retry(n->announce(), AnnounceRequest{kDefaultAnnounceTtl, std::move(set), true}));
    }

    static uint64_t sightings(const Node& at, const Node& of) {
        auto entry = at->liveness()->peer_liveness->entries().get(of->node_id());
        return entry ? entry->sightings : 0;
    }
    // A beat passes and `of` is heard at `at` after it. The clock moves while the test waits: a jump of
    // a whole beat made before the heartbeat loop set its next timer would be lost to it.
    bool next_heartbeat(const Node& at, const Node& of) {
        const uint64_t seen = sightings(at, of);
        const uint64_t from = clock_->monotonic_ns();
        const auto beat_ns = static_cast<uint64_t>(std::chrono::nanoseconds(kBeat).count());
        return qel::test::eventually_advancing(
            *clock_, [&] { return clock_->monotonic_ns() - from >= beat_ns && sightings(at, of) > seen; }, 3 * kBeat);
    }
    static uint64_t digests_sent(const Node& n) {
        return control::installed_control(*n).state->counters.repair_digests_sent.load();
    }

    static uint64_t version_of(const Node& n) { return n->announce()->local->load()->announcement.version; }
    static bool holds(const Node& at, const Node& of, uint64_t version) {
        const auto entries = folds::CapabilityIndex::entries_of(*at->folds()->capability_index, of->node_id());
        return entries.size() == 1 && entries[0].generation == version;
    }
};

// A member's new version dropped at one place on its way through the hub: the relay to the other
// member, or the member's own copy to the hub (which then relays nothing). Nobody re-announces (the
// periodic pass is minutes away); the digests at the next heartbeats bring it all the same.
TEST_F(AnnouncementRepairTest, AnAnnouncementLostOnItsWayReachesEveryNodeWithinAFewHeartbeats) {
    struct Case {
        const char* name;
        bool drop_at_hub;     // the origin's own copy to the hub; else the hub's relay to the other member
        uint64_t lost_wants;  // the answers to this many wants are lost too (each change is offered once)
    };
    for (const Case& c : {Case{"relay to a member", false, 0}, Case{"greeting to the hub", true, 0},
                          Case{"relay to a member and the first answer", false, 1},
                          Case{"greeting to the hub and the first answer", true, 1}}) {
        SCOPED_TRACE(c.name);
        auto s = fresh_star_with_worker();
        ASSERT_TRUE(s);
        const Node hub = s->hub, a = s->a, b = s->b;
        const capability::CapabilitySet set = worker_set();
        const uint64_t first = version_of(a);

        // Every copy that reaches the node before it asks for what it missed is lost.
        const Node& at = c.drop_at_hub ? hub : b;
        const auto state = control::installed_control(*at).state;
        ASSERT_TRUE(state);
        auto& slot = at->receive()->capability[0];
        auto drop = std::make_shared<DropNewer>(slot.get(), a->node_id(), first, [state, lost = c.lost_wants] {
            return state->counters.repair_wants_sent.load() > lost;
        });
        (void)slot.install(drop);

        capability::CapabilitySet changed = set;
        changed.add_tag(*capability::Tag::parse("worker-2"));
        ASSERT_TRUE(announce_now(a, changed));
        const uint64_t second = version_of(a);
        ASSERT_GT(second, first);
        ASSERT_TRUE(eventually([&] { return drop->dropped() > 0; }));
        EXPECT_TRUE(within_beats(3, [&] { return holds(hub, a, second) && holds(b, a, second); }))
            << "hub holds it: " << holds(hub, a, second) << ", b holds it: " << holds(b, a, second);
    }
}

// Once what was taken lately is past the window, heartbeats carry no digest.
TEST_F(AnnouncementRepairTest, AnIdleMeshSendsNoDigest) {
    auto s = star();
    ASSERT_TRUE(s);
    const Node hub = s->hub, a = s->a, b = s->b;
    ASSERT_TRUE(run(announce_capabilities(a->announce(), capability::CapabilitySet{})));
    ASSERT_TRUE(within_beats(3, [&] { return holds(b, a, version_of(a)); }));

    auto digests = [&] { return digests_sent(hub) + digests_sent(a) + digests_sent(b); };
    const auto next_heartbeat = [&] { return this->next_heartbeat(hub, b); };
    // Past the window (four heartbeats) and the first heartbeats of every session.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(next_heartbeat());
    const uint64_t before = digests();
    EXPECT_GT(before, 0u);  // the changes above were told
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(next_heartbeat());
    EXPECT_EQ(digests(), before);
}

// A change is offered to each neighbour in one digest, however many heartbeats of the window pass; a
// re-announce that changed nothing (the periodic pass) is offered to nobody. An idle fleet re-announces
// all the time, so anything more is a digest a neighbour a heartbeat for ever.
TEST_F(AnnouncementRepairTest, AChangeIsOfferedToEachNeighbourOnceAndARefreshToNone) {
    struct Case {
        const char* name;
        bool changed;
        uint64_t from_hub;  // to b (a's own change is not told back to a)
        uint64_t from_a;    // a's own version, to the hub
    };
    for (const Case& c : {Case{"a changed set", true, 1, 1}, Case{"the same set again", false, 0, 0}}) {
        SCOPED_TRACE(c.name);
        auto s = fresh_star_with_worker();
        ASSERT_TRUE(s);
        const Node hub = s->hub, a = s->a, b = s->b;
        capability::CapabilitySet set = worker_set();
        // Past the window and the first heartbeats of every session.
        for (int i = 0; i < 8; ++i) ASSERT_TRUE(next_heartbeat(hub, b));
        const uint64_t hub0 = digests_sent(hub), a0 = digests_sent(a), b0 = digests_sent(b);

        if (c.changed) set.add_tag(*capability::Tag::parse("worker-2"));
        ASSERT_TRUE(announce_now(a, set));
        const uint64_t next = version_of(a);
        ASSERT_TRUE(eventually([&] { return holds(b, a, next) && holds(hub, a, next); }));
        // Past the window.
        for (int i = 0; i < 6; ++i) ASSERT_TRUE(next_heartbeat(hub, b));
        EXPECT_EQ(digests_sent(hub) - hub0, c.from_hub);
        EXPECT_EQ(digests_sent(a) - a0, c.from_a);
        EXPECT_EQ(digests_sent(b) - b0, 0u);
    }
}

}  // namespace
}  // namespace qel::zere::announce
