#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/random.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/authority/authority_fixture.hpp"
#include "zere/node/node.hpp"

#include "zere/capability/component.hpp"
#include "zere/channel/channel_component.hpp"
#include "zere/folds/folds.hpp"
#include "zere/islands/component.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/routing.hpp"
#include "zere/node/streams.hpp"
#include "zere/org/component.hpp"
#include "zere/peers/peers.hpp"
#include "zere/receive/dispatch_slots.hpp"
#include "zere/sensing/component.hpp"
#include "zere/subnet/component.hpp"
#include "zere/support/loopback_socket.hpp"
#include "zere/traversal/component.hpp"

namespace qel::zere::node {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::shared_ptr<rt::Runtime> make_runtime() {
    rt::RuntimeOptions o;
    o.worker_threads = 2;
    return *rt::Runtime::create(o);
}

// Open descriptors of this process, and those that are sockets.
// The process's open descriptors, each with what it refers to ("socket:[inode]", a path, ...). Tests
// compare snapshots by what was opened or is still open rather than by counts: a node an earlier test
// dropped may close its sockets while this test runs.
struct FdSnapshot {
    std::map<int, std::string> fds;

    // Descriptors of `later` that this snapshot does not hold (a reused number with a new target counts).
    std::vector<std::string> opened_in(const FdSnapshot& later, bool sockets_only = false) const {
        std::vector<std::string> out;
        for (const auto& [fd, target] : later.fds) {
            auto it = fds.find(fd);
            if (it != fds.end() && it->second == target) continue;
            if (!sockets_only || target.starts_with("socket:")) out.push_back(target);
        }
        return out;
    }
};
FdSnapshot snapshot_fds() {
    FdSnapshot snap;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return snap;
    const int own = ::dirfd(d);
    while (auto* e = ::readdir(d)) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0) snap.fds.emplace(std::atoi(e->d_name), target);
    }
    ::closedir(d);
    return snap;
}

std::array<uint8_t, 32> random_psk() {
    std::array<uint8_t, 32> p{};
    random_bytes(p);
    return p;
}

ZereNodeConfig loopback_config() { return ZereNodeConfig::defaults(SocketAddr::loopback_v4(0), random_psk()); }

// A UDP socket bound without address reuse: nobody else can bind its port.
using PortHolder = zere::test::LoopbackSocket;

// The three fold sweepers of a node, kept to see them end.
std::vector<rt::JoinHandle<void>> sweepers_of(const ZereNode& node) {
    return {node.folds()->capability_index->expiry_task(), node.folds()->reservation_fold->expiry_task(),
            node.folds()->topology_fold->expiry_task()};
}

void expect_sweepers_ended(const std::vector<rt::JoinHandle<void>>& tasks) {
    ASSERT_EQ(tasks.size(), 3u);
    for (const auto& t : tasks) {
        ASSERT_TRUE(t);
        // Ended either way: aborted by the fold's release, or, when its tick came at that moment,
        // returned on finding its fold gone. What must never happen is a sweeper that goes on.
        auto r = t.join_blocking();
        if (!r) {
            EXPECT_TRUE(r.error().is_cancelled()) << r.error().to_string();
        }
    }
}

class NodeBuild : public ::testing::Test {
protected:
    // The runtime's I/O reactor opens its own descriptors with the first socket it registers: one
    // node built and dropped first, so that the counts below see only what nodes hold.
    void SetUp() override {
        auto warm = ZereNode::create(EntityKeypair::generate(), loopback_config(), rt_->handle());
        ASSERT_TRUE(warm);
    }
    std::shared_ptr<rt::Runtime> rt_ = make_runtime();
};

TEST_F(NodeBuild, LoopbackNodesFromDefaultsAndJsonReportTheirPortsAndHoldTwoSockets) {
    const FdSnapshot before = snapshot_fds();
    auto a = ZereNode::create(EntityKeypair::generate(), loopback_config(), rt_->handle());
    ASSERT_TRUE(a) << a.error().to_string();
    auto json = ZereNodeConfig::from_json(R"({"bind_addr":"127.0.0.1:0","psk_hex":")" + std::string(64, '1') +
                                          R"(","identity_seed_hex":")" + std::string(64, '2') + "\"}");
    ASSERT_TRUE(json) << json.error().message;
    auto b = ZereNode::create(EntityKeypair::from_seed(*json->identity_seed), std::move(json->config), rt_->handle());
    ASSERT_TRUE(b) << b.error().to_string();
    auto& na = **a;
    auto& nb = **b;

    EXPECT_NE(na.local_addr().port(), 0);
    EXPECT_NE(nb.local_addr().port(), 0);
    EXPECT_NE(na.local_addr().port(), nb.local_addr().port());
    EXPECT_TRUE(na.local_addr().is_loopback());
    EXPECT_TRUE(nb.config().identity_from_seed);
    EXPECT_EQ(nb.node_id(),
              EntityKeypair::from_seed(*ZereNodeConfig::from_json(R"({"bind_addr":"127.0.0.1:0","psk_hex":")" +
                                                                  std::string(64, '1') + R"(","identity_seed_hex":")" +
                                                                  std::string(64, '2') + "\"}")
                                            ->identity_seed)
                  .node_id());
    // The router's loopback sockets are on ports of their own.
    EXPECT_TRUE(na.routing()->router_socket->local.is_loopback());
    EXPECT_NE(na.routing()->router_socket->local.port(), 0);
    EXPECT_NE(na.routing()->router_socket->local.port(), nb.routing()->router_socket->local.port());
    EXPECT_EQ(na.routing()->router_config.local_id, na.node_id());
    EXPECT_EQ(na.routing()->router_config.timeout_ns, 30'000'000'000ULL);
    EXPECT_EQ(na.routing()->route_max_age_ns, 90'000'000'000ULL);
    EXPECT_EQ(na.routing()->routing_table->route_max_age(), 90s);
    EXPECT_FALSE(na.routing()->router->running());

    // Two UDP sockets per node.
    const FdSnapshot built = snapshot_fds();
    EXPECT_EQ(before.opened_in(built, true).size(), 4u) << ::testing::PrintToString(before.opened_in(built));

    // Every table of a node has hasher keys of its own, and so do the two nodes.
    auto keys_of = [](const ZereNode& n) {
        return std::vector<HasherKeys>{
            n.peers()->peers->hash_function().keys(),
            n.peers()->peer_addrs->hash_function().keys(),
            n.peers()->session_index->hash_function().keys(),
            n.channel()->penalties->hash_function().keys(),
            n.sensing()->lost_peer_entries->hash_function().keys(),
            n.liveness()->heartbeat_map->hash_function().keys(),
            n.receive()->pending_reflex_probes->hash_function().keys(),
            n.streams()->peer_flag_cache->hash_function().keys(),
            n.capabilities()->announcements_seen->hash_function().keys(),
            n.islands()->fold_record_sequences->hash_function().keys(),
        };
    };
    std::vector<HasherKeys> all = keys_of(na);
    auto kb = keys_of(nb);
    all.insert(all.end(), kb.begin(), kb.end());
    for (size_t i = 0; i < all.size(); ++i)
        for (size_t j = i + 1; j < all.size(); ++j) EXPECT_FALSE(all[i] == all[j]) << i << " " << j;

    // A fresh fold record registry answers kinds 1, 3 and 4, all at zero.
    auto stats = na.folds()->records->stats();
    std::set<uint16_t> kinds;
    for (const auto& s : stats) {
        kinds.insert(s.kind);
        EXPECT_EQ(s.live, 0u);
        EXPECT_EQ(s.processed, 0u);
        EXPECT_EQ(s.inserted + s.updated + s.ignored + s.expired + s.purged, 0u);
    }
    EXPECT_EQ(kinds, (std::set<uint16_t>{1, 3, 4}));
    EXPECT_FALSE(na.fold_record_slot()->empty());

    auto sweepers = sweepers_of(na);
    auto sweepers_b = sweepers_of(nb);
    for (const auto& t : sweepers) EXPECT_FALSE(t.is_finished());
    a->reset();
    b->reset();
    expect_sweepers_ended(sweepers);
    expect_sweepers_ended(sweepers_b);
    // Everything the two nodes opened is closed again.
    EXPECT_TRUE(before.opened_in(snapshot_fds()).empty());
}

TEST_F(NodeBuild, FreshNodeStateIsEmptyAndNotStarted) {
    auto cfg = loopback_config();
    cfg.reflex_override = SocketAddr::v4({203, 0, 113, 9}, 4000);
    std::array<uint8_t, 32> override_id{};
    override_id.fill(0x42);
    cfg.entity_id_override = override_id;
    cfg.sensing_admission_flag = true;
    cfg.sensing_admission_cap = 7;
    cfg.sensing_admission_interval = Duration{};
    cfg.sensing_admission_window = Duration::from_millis(20);
    cfg.subnet = 0x01020000;
    cfg.num_shards = 0;
    auto made = ZereNode::create(EntityKeypair::generate(), std::move(cfg), rt_->handle());
    ASSERT_TRUE(made) << made.error().to_string();
    const ZereNode& n = **made;

    EXPECT_TRUE(n.peers()->peers->empty());
    EXPECT_TRUE(n.peers()->addr_index->empty());
    EXPECT_EQ(n.peers()->proximity_graph->node_count(), 0u);
    EXPECT_EQ(n.channel()->roster->channel_entries(), 0u);
    EXPECT_EQ(n.sensing()->local_entity_id, override_id);
    ASSERT_TRUE(n.sensing()->sensing_admission->settings);
    EXPECT_EQ(n.sensing()->sensing_admission->settings->cap, 7u);
    EXPECT_EQ(n.sensing()->sensing_admission->settings->interval, Duration::from_millis(20));
    EXPECT_EQ(n.subnet()->local_subnet, 0x01020000u);
    EXPECT_EQ(n.subnet()->attached_subnet, 0x01020000u);
    EXPECT_FALSE(n.subnet()->subnet_control_channel_id);
    EXPECT_EQ(n.streams()->inbound_shards->size(), 1u);

    // Traversal: the reflex override makes the NAT "open" with that address.
    EXPECT_EQ(traversal::nat_class_name(n.traversal()->nat_class->load()), "open");
    ASSERT_TRUE(n.traversal()->reflex_addr->load());
    EXPECT_EQ(n.traversal()->reflex_addr->load()->to_string(), "203.0.113.9:4000");
    EXPECT_TRUE(n.traversal()->reflex_override_active->load());
    EXPECT_EQ(n.traversal()->take_request_id(), 1u);
    EXPECT_EQ(n.traversal()->take_punch_id(), 1u);
    n.traversal()->next_punch_id->store(UINT32_MAX);
    EXPECT_EQ(n.traversal()->take_punch_id(), UINT32_MAX);
    EXPECT_EQ(n.traversal()->take_punch_id(), 1u);  // 0 is never handed out
    auto stats = n.traversal()->traversal_stats->snapshot();
    EXPECT_EQ(stats.dump(),
              R"({"punches_attempted":0,"punches_succeeded":0,"relay_fallbacks":0,"punch_timeouts":0,)"
              R"("punch_rejections":0,"rendezvous_no_relay":0,"upgrades_attempted":0,"upgrades_succeeded":0,)"
              R"("upgrades_deferred_busy":0,"port_mapping_active":false,"port_mapping_external":null,)"
              R"("port_mapping_renewals":0,"punches_failed":0})");
    EXPECT_EQ(n.traversal()->timings.punch_lead_time, Duration::from_millis(500));
    EXPECT_EQ(n.traversal()->timings.rendezvous_rate_limit, 4u);

    // Organisation: nothing installed, the view's stamp is [0, 1, 0, 0, 0, 0].
    EXPECT_FALSE(n.org()->state().installed_authority->load());
    EXPECT_EQ(n.org()->state().org_routing_component->view->resolve({}).stamp(),
              (std::vector<uint64_t>{0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(n.org()->admission_rate_limiter->tracked_callers(), 0u);
    EXPECT_EQ(n.org()->admission_replay_set->external_pool(), 49152u);
    EXPECT_FALSE(n.capabilities()->reannounce_flag->load());
    EXPECT_EQ(n.capabilities()->announce_generation->load(), 0u);

    // The route lookup has both of its lookups; liveness starts empty.
    EXPECT_TRUE(n.peers()->route_lookup->address_lookup());
    EXPECT_TRUE(n.peers()->route_lookup->liveness_lookup());
    EXPECT_EQ(n.liveness()->peer_liveness->settings().failure_timeout, Duration::from_secs(30));
    EXPECT_TRUE(n.liveness()->peer_liveness->entries().empty());

    // Built, not started.
    EXPECT_FALSE(n.lifecycle()->started->load());
    EXPECT_FALSE(n.lifecycle()->shutdown_flag->load());
    EXPECT_EQ(n.lifecycle()->pending_accepts->load(), 0u);
    EXPECT_EQ(*n.lifecycle()->run_state->load(), 2u);
    EXPECT_FALSE(n.lifecycle()->self_handle->get());
    EXPECT_EQ(n.lifecycle()->self_handle, n.org()->authority->self_handle);
    EXPECT_EQ(n.lifecycle()->shutdown_flag, n.org()->authority->shutdown_flag);
    EXPECT_TRUE(n.dispatch()->replication_handler_slot->empty());
    EXPECT_FALSE(n.dispatch()->migration_handler_slot->load());
}

TEST_F(NodeBuild, ReleaseRaisesShutdownAndStopsWhatRuns) {
    auto made = ZereNode::create(EntityKeypair::generate(), loopback_config(), rt_->handle());
    ASSERT_TRUE(made);
    auto lifecycle = (*made)->lifecycle();
    auto router = (*made)->routing()->router;
    // A waiter registered before the release is woken by it.
    auto notified = lifecycle->shutdown_notify->notified();
    made->reset();
    EXPECT_TRUE(lifecycle->shutdown_flag->load());
    notified.wait_blocking();
    EXPECT_FALSE(router->running());
    EXPECT_EQ(*lifecycle->run_state->load(), 2u);
}

TEST_F(NodeBuild, NodeNeedsARunningRuntime) {
    auto other = make_runtime();
    auto handle = other->handle();
    other->shutdown();
    auto made = ZereNode::create(EntityKeypair::generate(), loopback_config(), handle);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().to_string(), "fatal error: the node's runtime is shut down");
}

TEST_F(NodeBuild, FailureHookReachesTheTablesOfEveryComponent) {
    auto made = ZereNode::create(EntityKeypair::generate(), loopback_config(), rt_->handle());
    ASSERT_TRUE(made);
    const ZereNode& n = **made;
    constexpr uint64_t kPeer = 0x77, kOther = 0x88;
    const auto kChannel = *channel::ChannelId::parse("sensors/temp");
    for (uint64_t node : {kPeer, kOther}) {
        n.liveness()->heartbeat_map->insert_or_assign(node, 1);
        n.liveness()->receive_peer_map->insert_or_assign(node, 1);
        n.sensing()->lost_peer_entries->insert_or_assign(node, 1);
        n.sensing()->channel_auth_map->insert_or_assign(node, 1);
        n.sensing()->peer_buffers->insert_or_assign(node, 1);
        n.sensing()->peer_handlers->insert_or_assign(node, 1);
        n.channel()->roster->add(kChannel, node);
        n.peers()->peer_entity_ids->insert_or_assign(node, EntityId{uint8_t(node)});
        folds::CapabilityIndexEntry record;
        record.envelope.kind = folds::CapabilityRecord::kKind;
        record.envelope.node_id = node;
        record.envelope.seq = 1;
        record.payload.key = 5;
        ASSERT_TRUE(folds::CapabilityIndex::upsert(*n.folds()->capability_index, std::move(record)));
    }
    ASSERT_EQ(n.folds()->capability_index->counters().live.load(), 2u);

    peers::PeerLivenessEvent event;
    event.node_id = kPeer;
    (*n.liveness()->failure_hook)(event);

    for (auto* map :
         {n.liveness()->heartbeat_map.get(), n.liveness()->receive_peer_map.get(), n.sensing()->lost_peer_entries.get(),
          n.sensing()->channel_auth_map.get(), n.sensing()->peer_buffers.get(), n.sensing()->peer_handlers.get()}) {
        EXPECT_FALSE(map->contains(kPeer));
        EXPECT_TRUE(map->contains(kOther));
    }
    // The loss is recorded with the peer's departure generation (the first one drawn), the sensing
    // plane being off.
    EXPECT_EQ(n.sensing()->departure_generations->get(kPeer), 1u);
    EXPECT_EQ(n.sensing()->departure_generations->size(), 1u);
    EXPECT_EQ(n.channel()->roster->members(kChannel), (std::vector<uint64_t>{kOther}));
    EXPECT_FALSE(n.peers()->peer_entity_ids->contains(kPeer));
    EXPECT_TRUE(n.peers()->peer_entity_ids->contains(kOther));
    EXPECT_EQ(n.folds()->capability_index->counters().live.load(), 1u);
    EXPECT_EQ(n.folds()->capability_index->counters().purged.load(), 1u);
}

// ---- failures ------------------------------------------------------------------------------------

struct Row {
    std::string name;
    std::string text;  // the whole error text, or its beginning when `prefix_only`
    bool prefix_only = false;
    std::vector<std::string> order;  // the release entries expected, in order (each secret entry follows its part)
    bool sweepers = false;           // the failure came after the folds were built
};

std::vector<std::string> without_secrets(const std::vector<std::string>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        if (e.find(": secret") == std::string::npos) out.push_back(e);
    return out;
}

class NodeFailure : public NodeBuild {
protected:
    void check(const Row& row, const Result<std::shared_ptr<ZereNode>, NodeError>& result,
               const std::shared_ptr<ReleaseTrace>& trace, const FdSnapshot& before,
               const std::vector<rt::JoinHandle<void>>& sweepers) {
        SCOPED_TRACE(row.name);
        ASSERT_FALSE(result);
        const std::string text = result.error().to_string();
        if (row.prefix_only) {
            EXPECT_TRUE(text.starts_with(row.text)) << text;
        } else {
            EXPECT_EQ(text, row.text);
        }
        const auto entries = trace->entries();
        // The named parts were released in this order (the node's own fields may lie between them).
        auto plain = without_secrets(entries);
        std::vector<std::string> named;
        for (const auto& e : plain)
            if (std::find(row.order.begin(), row.order.end(), e) != row.order.end()) named.push_back(e);
        EXPECT_EQ(named, row.order) << ::testing::PrintToString(entries);
        // Every secret that was held was wiped.
        for (const std::string part : {"identity", "config", "static_keypair"}) {
            const bool held = std::find(entries.begin(), entries.end(), part) != entries.end();
            if (held) {
                EXPECT_NE(std::find(entries.begin(), entries.end(), part + ": secret wiped"), entries.end()) << part;
            }
            EXPECT_EQ(std::find(entries.begin(), entries.end(), part + ": secret left in memory"), entries.end());
        }
        EXPECT_TRUE(before.opened_in(snapshot_fds()).empty())
            << ::testing::PrintToString(before.opened_in(snapshot_fds()));
        if (row.sweepers) expect_sweepers_ended(sweepers);
    }
};

TEST_F(NodeFailure, ConfigurationAndSocketFailures) {
    authority::test::AuthorityDir dir;  // a valid authority, loaded by the rows that name it
    auto clock = std::make_shared<rt::ManualClock>();
    PortHolder holder;

    struct Case {
        Row row;
        std::function<void(ZereNodeConfig&, BuildHooks&)> setup;
    };
    const std::vector<std::string> inputs = {"export_map", "config", "identity"};
    std::vector<Case> cases =
        {
            {{"empty export", "fatal error: subnet:empty_export_name", false, {"config", "identity"}},
             [](ZereNodeConfig& c, BuildHooks&) {
        c.subnet_exports = {SubnetExport{"a"}, SubnetExport{""}};
             }},
            {{"duplicate export", "fatal error: subnet:duplicate_export_name", false, {"config", "identity"}},
             [](ZereNodeConfig& c, BuildHooks&) {
        c.subnet_exports = {SubnetExport{"b"}, SubnetExport{"a"}, SubnetExport{"b"}};
             }},
                      {{"owner cert without directory",
                        "fatal error: emit_owner_cert requires node_authority_dir: emission is sourced only from an "
                        "adopted authority",
                        false, inputs},
                       [](ZereNodeConfig& c, BuildHooks&) { c.emit_owner_cert = true; }},
                      {{"authority refusal", "fatal error: node authority startup refusal: ", true, inputs},
                       [&](ZereNodeConfig& c, BuildHooks&) { c.node_authority_dir = dir.tmp.path() / "missing"; }},
                      {{"node bind",
                        "connection error: bind failed: Address already in use (os error 98)",
                        false,
                        {"static_keypair", "authority_state", "export_map", "config", "identity"}},
                       [&](ZereNodeConfig& c, BuildHooks&) {
        c.bind_addr = holder.addr;
        c.node_authority_dir = dir.dir;
                       }},
        {{"router bind",
          "connection error: router bind failed: Address already in use (os error 98)",
          false,
          {"transport", "static_keypair", "authority_state", "export_map", "config", "identity"}},
         [&](ZereNodeConfig& c, BuildHooks& h) {
        c.node_authority_dir = dir.dir;
        h.router_bind_addr = holder.addr;
         }},
        };
    for (auto& c : cases) {
        const FdSnapshot before = snapshot_fds();
        auto trace = std::make_shared<ReleaseTrace>();
        auto cfg = loopback_config();
        BuildHooks hooks;
        hooks.release_trace = trace;
        c.setup(cfg, hooks);
        auto result = ZereNode::create(dir.node, std::move(cfg), rt_->handle(), clock, std::move(hooks));
        check(c.row, result, trace, before, {});
    }
    // What the refused load did to the directory stays: it was made, owner-only.
    EXPECT_TRUE(fs::is_directory(dir.tmp.path() / "missing"));
    EXPECT_EQ(authority::test::mode_of(dir.tmp.path() / "missing"), 0700u);
}

TEST_F(NodeFailure, AuthorityInstallationFailuresReleaseTheAssembledNode) {
    authority::test::AuthorityDir dir;
    auto clock = std::make_shared<rt::ManualClock>();
    const std::vector<std::string> node_order = {"node_release",  "identity",   "config",        "transport",
                                                 "router_socket", "export_map", "static_keypair"};
    struct Case {
        Row row;
        bool emit;
        bool collide;  // an explicit sensing root equal to the organisation's canonical commitment
        std::function<void(ZereNode&)> before_emission;
    };
    std::vector<Case> cases = {
        {{"install refused",
          "fatal error: node authority install: explicit sensing fleet root collides with the canonical sensing "
          "commitment for org ",
          true, node_order, true},
         false,
         true,
         {}},
        {{"emission refused",
          "fatal error: owner-cert emission: owner-cert emission requires an installed node authority; provision the "
          "authority directory (README, \"Organisations\") and install it with install_org_authority first",
          false, node_order, true},
         true,
         false,
         [](ZereNode& n) { n.org()->state().installed_authority->store(nullptr); }},
    };
    for (auto& c : cases) {
        const FdSnapshot before = snapshot_fds();
        auto trace = std::make_shared<ReleaseTrace>();
        auto cfg = loopback_config();
        cfg.node_authority_dir = dir.dir;
        cfg.emit_owner_cert = c.emit;
        BuildHooks hooks;
        hooks.release_trace = trace;
        std::vector<rt::JoinHandle<void>> sweepers;
        const authority::Id32 org = dir.org.entity_id();
        hooks.before_authority_install = [&](ZereNode& n) {
            sweepers = sweepers_of(n);
            if (c.collide) {
                auto& a = *n.org()->authority;
                a.sensing_root_explicit = true;
                a.sensing_owner_root = authority::canonical_sensing_commitment(org);
            }
        };
        hooks.before_owner_cert_emission = c.before_emission;
        auto result = ZereNode::create(dir.node, std::move(cfg), rt_->handle(), clock, std::move(hooks));
        check(c.row, result, trace, before, sweepers);
        // The node's own release ran before any of its fields went; the loaded authority state went
        // earlier, with the installation that had taken it over.
        auto entries = trace->entries();
        auto release = std::find(entries.begin(), entries.end(), "node_release");
        auto first_field =
            std::find_if(entries.begin(), entries.end(), [](const std::string& e) { return e.starts_with("node."); });
        EXPECT_LT(release - entries.begin(), first_field - entries.begin());
        auto auth = std::find(entries.begin(), entries.end(), "authority_state");
        EXPECT_LT(auth - entries.begin(), release - entries.begin());
    }
}

TEST_F(NodeFailure, LoadedAuthorityIsInstalledAndFlaggedForEmission) {
    authority::test::AuthorityDir dir;
    auto clock = std::make_shared<rt::ManualClock>();
    for (bool emit : {false, true}) {
        auto cfg = loopback_config();
        cfg.node_authority_dir = dir.dir;
        cfg.emit_owner_cert = emit;
        auto made = ZereNode::create(dir.node, std::move(cfg), rt_->handle(), clock);
        ASSERT_TRUE(made) << made.error().to_string();
        const auto& org = (*made)->org();
        auto installed = org->state().installed_authority->load();
        ASSERT_TRUE(installed);
        EXPECT_EQ(installed->owner_org(), dir.org.entity_id());
        EXPECT_EQ((*made)->capabilities()->reannounce_flag->load(), emit);
        EXPECT_EQ((*made)->capabilities()->announce_generation->load(), emit ? 1u : 0u);
    }
}

}  // namespace
}  // namespace qel::zere::node
