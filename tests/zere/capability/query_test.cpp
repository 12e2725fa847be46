// Queries over the capability index: find_nodes, the scoped query and best-node selection equal a scan
// that tests every entry (random entries, filters and scopes, also after updates, expiry and publisher
// removal); the scoring rule's edges; the node-level forms on a real node.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "runtime/node_clock.hpp"
#include "zere/channel/publish.hpp"
#include "zere/folds/capability_ingest.hpp"
#include "zere/folds/capability_queries.hpp"
#include "zere/folds/folds.hpp"
#include "zere/folds/sweeper.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/subnet_policy.hpp"

namespace qel::zere::capability {
namespace {

using namespace std::chrono_literals;

TagSet parse_all(const std::vector<std::string>& texts) {
    TagSet s;
    for (const auto& t : texts)
        if (auto tag = Tag::parse(t)) s.insert(*tag);
    return s;
}

// ---- the reference scan ----

struct Reference {
    const folds::CapabilityFold& fold;

    std::vector<const folds::IndexedEntry*> all() const {
        std::vector<const folds::IndexedEntry*> out;
        for (const auto& [k, e] : fold.state().entries) out.push_back(&e);
        return out;
    }
    static bool scoped(const folds::IndexedEntry& e, const ScopeFilter* scope, const SubnetScope& subnet) {
        if (!scope) return true;
        if (scope->kind != ScopeFilter::Kind::SameSubnet) return scope->matches(e.content.tags);
        if (e.publisher == subnet.own_node_id) return true;
        return subnet.assign && subnet.assign(e.content.tags) == subnet.own_subnet;
    }
    std::vector<uint64_t> find(const CapabilityFilter& f, const ScopeFilter* scope, const SubnetScope& subnet) const {
        std::set<uint64_t> ids;
        for (const auto* e : all())
            if (f.matches_tags(parse_all(e->content.tags)) && scoped(*e, scope, subnet)) ids.insert(e->publisher);
        return {ids.begin(), ids.end()};
    }
    std::optional<uint64_t> best(const CapabilityRequirement& r, const ScopeFilter* scope,
                                 const SubnetScope& subnet) const {
        std::optional<uint64_t> id;
        float score = 0;
        for (const auto* e : all()) {
            if (!scoped(*e, scope, subnet)) continue;
            CapabilitySet set;
            set.tags = parse_all(e->content.tags);
            const float s = score_capability_match(r, set);
            if (s <= 0) continue;
            if (!id || s > score || (s == score && e->publisher < *id)) {
                id = e->publisher;
                score = s;
            }
        }
        return id;
    }
};

// ---- random material ----

const std::vector<std::string> kTagPool = {"plain",
                                           "other",
                                           "",
                                           "hardware.gpu",
                                           "hardware.gpu.vendor=nvidia",
                                           "hardware.gpu.vendor=amd",
                                           "hardware.gpu.vendor:nvidia",
                                           "hardware.memory_gb=16",
                                           "hardware.memory_gb=300",
                                           "hardware.memory_gb=lots",
                                           "hardware.gpu.vram_gb=24",
                                           "hardware.gpu.vram_gb=80",
                                           "software.model.0.id=llama",
                                           "software.model.1.id=qwen",
                                           "software.model.x.id=mistral",
                                           "software.model.0.id",
                                           "hardware.model.0.id=llama",
                                           "software.model.0.context_length=8192",
                                           "software.model.1.context_length=128000",
                                           "software.model.0.tokens_per_sec=400",
                                           "software.model.1.tokens_per_sec=2000",
                                           "software.model.0.loaded=true",
                                           "software.model.0.modalities=text,image",
                                           "software.tool.0.tool_id=search",
                                           "software.tool.1.tool_id=fetch",
                                           "software.tool.a.b.tool_id=search",
                                           "scope:tenant:acme",
                                           "scope:tenant:beta",
                                           "scope:tenant:",
                                           "scope:region:eu",
                                           "scope:region:us",
                                           "scope:subnet-local",
                                           "subnet:1"};

struct Gen {
    std::mt19937_64 rng{20261217};

    size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
    bool coin(int percent) { return below(100) < static_cast<size_t>(percent); }
    const std::string& pick(const std::vector<std::string>& v) { return v[below(v.size())]; }

    folds::CapabilityIndexEntry entry(uint64_t node, uint64_t key, uint64_t seq) {
        folds::CapabilityIndexEntry r;
        r.envelope.kind = 1;
        r.envelope.node_id = node;
        r.envelope.seq = seq;
        r.envelope.ttl_secs = static_cast<uint32_t>(10 + below(100));
        r.payload.key = key;
        std::set<std::string> tags;
        for (size_t n = below(9); n > 0; --n) tags.insert(pick(kTagPool));
        r.payload.tags.assign(tags.begin(), tags.end());
        // A summary that need not agree with the tags, as a record from a peer may carry.
        if (coin(40)) r.payload.hardware = folds::HardwareSummary{pick({"nvidia", "amd"}), 1, 32, 24};
        if (coin(30)) r.payload.region = pick({"eu", "us"});
        return r;
    }
    CapabilityFilter filter() {
        CapabilityFilter f;
        if (coin(40)) f.require_tags.push_back(pick(kTagPool));
        if (coin(15)) f.require_tags.push_back(pick(kTagPool));
        if (coin(30)) f.require_models = {pick({"llama", "qwen", "mistral", ""})};
        if (coin(10)) f.require_models.push_back("qwen");
        if (coin(20)) f.require_tools = {pick({"search", "fetch"})};
        if (coin(20)) f.require_gpu = true;
        if (coin(20)) f.gpu_vendor = coin(50) ? GpuVendor::Nvidia : GpuVendor::Amd;
        if (coin(20)) f.min_memory_gb = static_cast<uint32_t>(below(3) * 100);
        if (coin(15)) f.min_vram_gb = static_cast<uint32_t>(below(3) * 30);
        if (coin(15)) f.min_context_length = static_cast<uint32_t>(below(3) * 60000);
        if (coin(10)) f.require_modalities = {Modality::Image};
        return f;
    }
    ScopeFilter scope() {
        switch (below(7)) {
            case 0: return ScopeFilter::any();
            case 1: return ScopeFilter::global_only();
            case 2: return ScopeFilter::same_subnet();
            case 3: return ScopeFilter::tenant(pick({"acme", "beta"}));
            case 4: return ScopeFilter::tenants({"acme", "zz"});
            case 5: return ScopeFilter::region(pick({"eu", "us"}));
            default: return ScopeFilter::regions({"us", "zz"});
        }
    }
    CapabilityRequirement requirement() {
        auto w = [&] { return coin(50) ? 0.0f : static_cast<float>(below(5)) / 2.0f - 0.5f; };
        return CapabilityRequirement::make(filter(), w(), w(), w(), w());
    }
};

TEST(CapabilityQueryProperty, IndexAnswersEqualAScanThroughUpdatesExpiryAndRemoval) {
    auto clock = std::make_shared<rt::ManualClock>();
    auto fold = folds::make_fold<folds::CapabilityState, folds::TagPostings>(nullptr, clock);
    Gen gen;
    Reference ref{*fold};
    SubnetScope subnet;
    subnet.own_node_id = 3;
    subnet.own_subnet = 1;
    subnet.assign = [](std::span<const std::string> tags) -> std::optional<uint32_t> {
        return std::find(tags.begin(), tags.end(), "subnet:1") != tags.end() ? 1u : 2u;
    };
    SubnetScope no_policy = subnet;
    no_policy.assign = nullptr;

    std::map<std::pair<uint64_t, uint64_t>, uint64_t> seqs;
    auto apply_some = [&](size_t n) {
        for (size_t i = 0; i < n; ++i) {
            const uint64_t node = 1 + gen.below(40), key = gen.below(3);
            uint64_t& seq = seqs[{node, key}];
            // Now and then a stale or repeated generation, which must change nothing.
            const uint64_t use = gen.coin(15) && seq > 0 ? seq - gen.below(2) : ++seq;
            (void)folds::CapabilityIndex::upsert(*fold, gen.entry(node, key, use == 0 ? 1 : use));
        }
    };
    size_t compared = 0, nonempty = 0;
    auto compare = [&](const char* phase) {
        for (int round = 0; round < 60; ++round) {
            const CapabilityFilter f = gen.filter();
            const auto expected = ref.find(f, nullptr, subnet);
            ASSERT_EQ(query(*fold, f), expected) << phase << " round " << round;
            const ScopeFilter s = gen.scope();
            const SubnetScope& sub = gen.coin(50) ? subnet : no_policy;
            ASSERT_EQ(find_nodes_scoped(*fold, f, s, sub), ref.find(f, &s, sub)) << phase << " scoped " << round;
            const CapabilityRequirement r = gen.requirement();
            ASSERT_EQ(find_best_node(*fold, r), ref.best(r, nullptr, sub)) << phase << " best " << round;
            ASSERT_EQ(find_best_node_scoped(*fold, r, s, sub), ref.best(r, &s, sub)) << phase << " best scoped";
            ++compared;
            nonempty += expected.empty() ? 0 : 1;
        }
    };

    apply_some(150);
    compare("inserted");
    apply_some(150);
    compare("updated");
    clock->advance(60s);
    (void)folds::sweep_expired(fold->state(), fold->aux(), fold->counters(), nullptr, nullptr, clock->monotonic_ns());
    compare("expired");
    for (uint64_t node = 1; node <= 40; node += 3) folds::CapabilityIndex::purge_publisher(*fold, node);
    compare("purged");
    apply_some(100);
    compare("refilled");
    // The random filters must also find something, or the comparison proves little.
    EXPECT_GT(nonempty, compared / 4);
    // Every index answer but the empty filter's counted one query.
    EXPECT_GE(fold->counters().queries.load(), compared * 3);
}

// The answers the index keeps between queries (the empty filter's, and a single tag's or GPU clause's)
// must follow every change: each filter of the table is asked twice (the second answer comes from what
// the first kept), then the index changes in one of the ways a node sees, and the answers are compared
// with the scan again.
TEST(CapabilityQueryProperty, KeptAnswersFollowEveryChangeOfTheIndex) {
    auto clock = std::make_shared<rt::ManualClock>();
    auto fold = folds::make_fold<folds::CapabilityState, folds::TagPostings>(nullptr, clock);
    Gen gen;
    Reference ref{*fold};
    const SubnetScope subnet;

    std::vector<std::pair<std::string, CapabilityFilter>> table;
    table.emplace_back("empty", CapabilityFilter{});
    for (const char* tag : {"plain", "scope:region:eu", "hardware.gpu.vendor=amd", "absent"}) {
        CapabilityFilter f;
        f.require_tags = {tag};
        table.emplace_back(tag, f);
    }
    CapabilityFilter gpu;
    gpu.require_gpu = true;
    table.emplace_back("gpu", gpu);
    for (GpuVendor v : {GpuVendor::Nvidia, GpuVendor::Amd}) {
        CapabilityFilter f;
        f.gpu_vendor = v;
        table.emplace_back(std::string("vendor ") + std::string(gpu_vendor_name(v)), f);
    }

    // The latest record of each (node, key), to refresh it unchanged.
    std::map<std::pair<uint64_t, uint64_t>, folds::CapabilityIndexEntry> latest;
    auto upsert = [&](folds::CapabilityIndexEntry r) {
        const std::pair<uint64_t, uint64_t> id{r.envelope.node_id, r.payload.key};
        if (auto it = latest.find(id); it != latest.end() && r.envelope.seq <= it->second.envelope.seq) return;
        latest[id] = r;
        (void)folds::CapabilityIndex::upsert(*fold, std::move(r));
    };
    auto fresh = [&] {
        const uint64_t node = 1 + gen.below(30), key = gen.below(2);
        auto it = latest.find({node, key});
        return gen.entry(node, key, it == latest.end() ? 1 : it->second.envelope.seq + 1);
    };
    for (int i = 0; i < 80; ++i) upsert(fresh());

    size_t nonempty = 0;
    for (int step = 0; step < 120; ++step) {
        for (const auto& [name, f] : table) {
            const auto expected = ref.find(f, nullptr, subnet);
            ASSERT_EQ(query(*fold, f), expected) << name << " at step " << step;
            ASSERT_EQ(query(*fold, f), expected) << name << " asked again at step " << step;
            nonempty += expected.empty() ? 0 : 1;
        }
        switch (gen.below(6)) {
            case 0:  // a new node or a new version with other tags
            case 1: upsert(fresh()); break;
            case 2: {  // a refresh that keeps the tags
                if (latest.empty()) break;
                auto it = std::next(latest.begin(), static_cast<long>(gen.below(latest.size())));
                folds::CapabilityIndexEntry again = it->second;
                ++again.envelope.seq;
                upsert(std::move(again));
                break;
            }
            case 3: {  // a stale record, ignored
                if (latest.empty()) break;
                auto it = std::next(latest.begin(), static_cast<long>(gen.below(latest.size())));
                folds::CapabilityIndexEntry stale = gen.entry(it->first.first, it->first.second, 1);
                (void)folds::CapabilityIndex::upsert(*fold, std::move(stale));
                break;
            }
            case 4: {  // time passes and the sweeper retires what expired
                clock->advance(std::chrono::seconds(2 + gen.below(8)));
                (void)folds::sweep_expired(fold->state(), fold->aux(), fold->counters(), nullptr, nullptr,
                                           clock->monotonic_ns());
                std::erase_if(latest, [&](const auto& kv) {
                    return !fold->state().entries.contains(folds::FoldKey{kv.first.second, kv.first.first});
                });
                break;
            }
            default: {  // a failed peer's entries go
                const uint64_t node = 1 + gen.below(30);
                folds::CapabilityIndex::purge_publisher(*fold, node);
                std::erase_if(latest, [&](const auto& kv) { return kv.first.first == node; });
                break;
            }
        }
    }
    // Most answers must hold something, or the comparison proves little.
    EXPECT_GT(nonempty, table.size() * 120 / 3);
}

// ---- examples of the scoring and selection rules ----

folds::CapabilityIndexEntry entry_with(uint64_t node, std::vector<std::string> tags) {
    folds::CapabilityIndexEntry r;
    r.envelope.kind = 1;
    r.envelope.node_id = node;
    r.envelope.seq = 1;
    r.payload.tags = std::move(tags);
    return r;
}

TEST(CapabilityBestNode, ScoresTiesAndWeights) {
    auto score = [](std::vector<std::string> tags, float mem, float vram, float speed, float loaded) {
        CapabilitySet set;
        set.tags = parse_all(tags);
        return score_capability_match(CapabilityRequirement::make({}, mem, vram, speed, loaded), set);
    };
    EXPECT_FLOAT_EQ(score({"hardware.memory_gb=512"}, 1, 0, 0, 0), 2.0f);
    EXPECT_FLOAT_EQ(score({"hardware.memory_gb=256"}, 1, 0, 0, 0), 2.0f);
    EXPECT_FLOAT_EQ(score({"hardware.memory_gb=64"}, 1, 0, 0, 0), 1.25f);
    EXPECT_FLOAT_EQ(score({"hardware.gpu", "hardware.gpu.vram_gb=40"}, 0, 1, 0, 0), 1.5f);
    EXPECT_FLOAT_EQ(
        score({"software.model.0.id=a", "software.model.0.loaded=true", "software.model.1.id=b"}, 0, 0, 0, 1), 1.5f);
    EXPECT_FLOAT_EQ(score({"plain"}, 0, 0, 1, 1), 1.0f);  // no models: no speed or loaded term
    EXPECT_FLOAT_EQ(score({"software.model.0.id=a", "software.model.0.tokens_per_sec=500"}, 0, 0, 1, 0), 1.5f);
    EXPECT_FLOAT_EQ(score({"hardware.memory_gb=256"}, 7.5f, 0, 0, 0), 2.0f);  // a weight above 1 acts as 1
    EXPECT_FLOAT_EQ(score({"hardware.memory_gb=256"}, -2, 0, 0, 0), 1.0f);
    EXPECT_FLOAT_EQ(score({"hardware.memory_gb=256"}, std::nanf(""), 0, 0, 0), 1.0f);
    EXPECT_FLOAT_EQ(score({"hardware.memory_gb=512", "hardware.gpu", "hardware.gpu.vram_gb=80", "software.model.0.id=a",
                           "software.model.0.tokens_per_sec=1000", "software.model.0.loaded=true"},
                          1, 1, 1, 1),
                    5.0f);

    auto clock = std::make_shared<rt::ManualClock>();
    auto fold = folds::make_fold<folds::CapabilityState, folds::TagPostings>(nullptr, clock);
    for (uint64_t id : {7u, 3u, 12u}) (void)folds::CapabilityIndex::upsert(*fold, entry_with(id, {"x"}));
    (void)folds::CapabilityIndex::upsert(*fold, entry_with(20, {"x", "hardware.memory_gb=512"}));
    (void)folds::CapabilityIndex::upsert(*fold, entry_with(15, {"x", "hardware.memory_gb=256"}));
    (void)folds::CapabilityIndex::upsert(*fold, entry_with(9, {"x", "scope:subnet-local", "hardware.memory_gb=600"}));

    CapabilityFilter x;
    x.require_tags = {"x"};
    EXPECT_EQ(find_best_node(*fold, CapabilityRequirement::make(x, 0, 0, 0, 0)), 3u);
    // Memory capped at 256 GB: 9, 15 and 20 tie at 2.0 and the lowest id wins; under Any the
    // subnet-local 9 is out of scope.
    EXPECT_EQ(find_best_node(*fold, CapabilityRequirement::make(x, 1, 0, 0, 0)), 9u);
    SubnetScope subnet{1, 0, nullptr};
    EXPECT_EQ(find_best_node_scoped(*fold, CapabilityRequirement::make(x, 1, 0, 0, 0), ScopeFilter::any(), subnet),
              15u);
    CapabilityFilter ctx = x;
    ctx.min_context_length = 1;
    EXPECT_EQ(find_best_node(*fold, CapabilityRequirement::make(ctx, 0, 0, 0, 0)), std::nullopt);
    // SameSubnet without a policy: only the node itself (none of the entries is node 1).
    EXPECT_EQ(
        find_best_node_scoped(*fold, CapabilityRequirement::make(x, 0, 0, 0, 0), ScopeFilter::same_subnet(), subnet),
        std::nullopt);
    // The empty filter lists every publisher, ascending.
    EXPECT_EQ(query(*fold, {}), (std::vector<uint64_t>{3, 7, 9, 12, 15, 20}));
    EXPECT_EQ(find_nodes_scoped(*fold, {}, ScopeFilter::any(), subnet), (std::vector<uint64_t>{3, 7, 12, 15, 20}));
}

TEST(CapabilityNodeQueries, ANodeFindsItselfAndItsPeersFromItsIndex) {
    auto runtime = node::test::make_runtime();
    auto made = node::ZereNode::create(EntityKeypair::generate(), node::test::loopback_config(), runtime->handle());
    ASSERT_TRUE(made) << made.error().to_string();
    auto& n = **made;
    const auto& fold = *n.folds()->capability_index;

    CapabilityAnnouncement own;
    own.node_id = n.node_id();
    own.version = 1;
    own.ttl_secs = 300;
    own.capabilities.add_model(ModelCapability{.model_id = "llama", .context_length = 8192});
    own.capabilities.add_tag(*Tag::parse("scope:subnet-local"));
    ASSERT_TRUE(ingest_announcement(fold, own));
    CapabilityAnnouncement peer = own;
    peer.node_id = n.node_id() ^ 1;
    ASSERT_TRUE(ingest_announcement(fold, peer));

    CapabilityFilter f;
    f.require_models = {"llama"};
    f.min_context_length = 4096;
    std::vector<uint64_t> both = {std::min(own.node_id, peer.node_id), std::max(own.node_id, peer.node_id)};
    EXPECT_EQ(find_nodes(n, f), both);
    EXPECT_TRUE(find_nodes_scoped(n, f, ScopeFilter::any()).empty());
    EXPECT_EQ(find_nodes_scoped(n, f, ScopeFilter::same_subnet()), std::vector<uint64_t>{n.node_id()});
    EXPECT_EQ(find_best_node(n, CapabilityRequirement::make(f, 0, 0, 0, 0)), both.front());
    EXPECT_EQ(find_best_node_scoped(n, CapabilityRequirement::make(f, 0, 0, 0, 0), ScopeFilter::same_subnet()),
              n.node_id());
}

TEST(CapabilityNodeQueries, SameSubnetAdmitsThePeersTheSubnetPolicyPlacesInTheNodesSubnet) {
    auto runtime = node::test::make_runtime();
    auto cfg = node::test::loopback_config();
    SubnetRule region{.tag_prefix = "region:", .level = 0, .values = {{"eu", 1}, {"us", 2}}};
    cfg.subnet_policy = std::make_shared<const SubnetPolicy>(SubnetPolicy{{region}});
    cfg.subnet = 0x01000000;  // eu
    auto made = node::ZereNode::create(EntityKeypair::generate(), cfg, runtime->handle());
    ASSERT_TRUE(made) << made.error().to_string();
    auto& n = **made;
    const auto& fold = *n.folds()->capability_index;

    // Peers in the node's subnet, in another, and placed nowhere by the policy (the root subnet);
    // the subnet-local one is visible only to SameSubnet.
    struct Peer {
        uint64_t id;
        std::vector<std::string> tags;
    };
    const uint64_t base = n.node_id() ^ 0x100;
    std::vector<Peer> peers = {{base + 1, {"region:eu"}},
                               {base + 2, {"region:us"}},
                               {base + 3, {}},
                               {base + 4, {"region:eu", "scope:subnet-local"}}};
    for (const Peer& p : peers) {
        CapabilityAnnouncement a;
        a.node_id = p.id;
        a.version = 1;
        a.ttl_secs = 300;
        a.capabilities.add_tag(*Tag::parse("x"));
        for (const std::string& t : p.tags) a.capabilities.add_tag(*Tag::parse(t));
        ASSERT_TRUE(ingest_announcement(fold, a));
    }
    CapabilityFilter f;
    f.require_tags = {"x"};
    EXPECT_EQ(find_nodes_scoped(n, f, ScopeFilter::same_subnet()), (std::vector<uint64_t>{base + 1, base + 4}));
    EXPECT_EQ(find_nodes_scoped(n, f, ScopeFilter::any()), (std::vector<uint64_t>{base + 1, base + 2, base + 3}));
    EXPECT_EQ(find_best_node_scoped(n, CapabilityRequirement::make(f, 0, 0, 0, 0), ScopeFilter::same_subnet()),
              base + 1);
}

TEST(CapabilityChannelCaps, PublishCapsTestTheNodesOwnAnnouncedTags) {
    auto clock = std::make_shared<rt::ManualClock>();
    channel::ChannelPublishState state;
    state.capabilities = folds::make_fold<folds::CapabilityState, folds::TagPostings>(nullptr, clock);
    state.own_node_id = 77;
    state.clock = clock;
    channel::ChannelConfig config(*channel::ChannelId::parse("gpu/jobs"));
    CapabilityFilter gpu;
    gpu.require_gpu = true;
    config.publish_caps = std::make_shared<const CapabilityFilter>(gpu);
    const uint64_t hash = config.id.hash();

    // Not announced yet: the empty tag set does not satisfy the filter.
    EXPECT_FALSE(channel::publisher_allowed(state, config, hash));
    // Another node's GPU does not count.
    ASSERT_TRUE(folds::CapabilityIndex::upsert(*state.capabilities, entry_with(78, {"hardware.gpu"})));
    EXPECT_FALSE(channel::publisher_allowed(state, config, hash));
    ASSERT_TRUE(folds::CapabilityIndex::upsert(*state.capabilities, entry_with(77, {"hardware.gpu"})));
    EXPECT_TRUE(channel::publisher_allowed(state, config, hash));
    // A filter the empty set satisfies admits a node that has not announced.
    state.own_node_id = 5;
    config.publish_caps = std::make_shared<const CapabilityFilter>();
    EXPECT_TRUE(channel::publisher_allowed(state, config, hash));
}

}  // namespace
}  // namespace qel::zere::capability
