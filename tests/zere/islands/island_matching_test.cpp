// Island matching over a capability index and an island-topology table: host clauses, island
// filters, the selection policies and the preferred capability.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/node_clock.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/folds/island_folds.hpp"
#include "zere/folds/island_topology.hpp"
#include "zere/islands/matching.hpp"

namespace qel::zere::islands {
namespace {

using folds::FoldEnvelope;
using folds::FoldRecord;

class IslandMatching : public ::testing::Test {
protected:
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<folds::CapabilityFold> index =
        folds::make_fold<folds::CapabilityState, folds::TagPostings>(nullptr, clock);
    std::shared_ptr<folds::TopologyFold> topology =
        folds::make_island_fold<folds::TopologyState64>(nullptr, clock, index->parts().watch);
    ExcludedHosts excluded;

    void host(uint64_t node, std::vector<std::string> tags, std::optional<std::string> region = std::nullopt) {
        FoldEnvelope e;
        e.kind = 1;
        e.node_id = node;
        e.seq = 1;
        folds::CapabilityRecord c;
        c.tags = std::move(tags);
        c.region = std::move(region);
        ASSERT_TRUE(folds::CapabilityIndex::upsert(*index, {e, std::move(c), std::vector<uint8_t>(64, 1)}).has_value());
    }
    void island(uint64_t id, uint64_t on, float load, size_t units = 1, std::vector<std::string> caps = {},
                uint32_t p50 = 0) {
        FoldEnvelope e;
        e.kind = 4;
        e.node_id = on;
        e.seq = 1;
        folds::IslandTopology t{id, std::vector<uint32_t>(units, 1), on, std::move(caps), load, p50};
        ASSERT_EQ(apply_topology_record(*topology, {e, std::move(t), std::vector<uint8_t>(64, 1)}).value(),
                  folds::FoldApplyOutcome::Inserted);
    }
    std::vector<uint64_t> match(const IslandCriteria& c) { return match_islands(*index, *topology, excluded, c); }
    static IslandCriteria with(IslandSelection s, float target = 0.5f) {
        IslandCriteria c;
        c.selection = s;
        c.load_band_target = target;
        return c;
    }
};

using Ids = std::vector<uint64_t>;

TEST_F(IslandMatching, SelectionPoliciesOrderByTheirKeyThenId) {
    host(10, {"gpu"});
    island(3, 10, 0.9f);
    island(1, 10, 0.1f);
    island(2, 10, 0.5f);
    EXPECT_EQ(match(with(IslandSelection::LeastLoaded)), (Ids{1, 2, 3}));
    EXPECT_EQ(match(with(IslandSelection::Pack)), (Ids{3, 2, 1}));
    EXPECT_EQ(match(with(IslandSelection::LoadBand, 0.45f)), (Ids{2, 1, 3}));
    EXPECT_EQ(match(with(IslandSelection::LowestId)), (Ids{1, 2, 3}));
    EXPECT_EQ(match(with(IslandSelection::LoadBand, std::nanf(""))), (Ids{1, 2, 3}));

    island(5, 10, 0.3f);
    island(4, 10, 0.3f);
    EXPECT_EQ(match(with(IslandSelection::LeastLoaded)), (Ids{1, 4, 5, 2, 3}));
    EXPECT_EQ(match(with(IslandSelection::Pack)), (Ids{3, 2, 4, 5, 1}));

    for (auto [name, s] : {std::pair{"least_loaded", IslandSelection::LeastLoaded},
                           {"pack", IslandSelection::Pack},
                           {"load_band", IslandSelection::LoadBand},
                           {"lowest_id", IslandSelection::LowestId}}) {
        EXPECT_EQ(parse_island_selection(name), s);
        EXPECT_STREQ(to_string(s), name);
    }
    EXPECT_EQ(parse_island_selection("Pack"), std::nullopt);
}

TEST_F(IslandMatching, APreferredCapabilityComesFirst) {
    host(10, {});
    island(1, 10, 0.1f, 1, {"llama"});
    island(2, 10, 0.8f, 1, {"mistral", "x"});
    island(3, 10, 0.4f, 1, {"mistral"});
    island(4, 10, 0.2f, 1, {""});
    IslandCriteria c;
    c.prefer_capability = "mistral";
    EXPECT_EQ(match(c), (Ids{3, 2, 1, 4}));
    c.prefer_capability = "";
    EXPECT_EQ(match(c), (Ids{4, 1, 3, 2}));
}

TEST_F(IslandMatching, IslandFilters) {
    host(10, {});
    island(1, 10, 0.5f, 3, {"gpu", "llama"}, 1000);
    island(2, 10, 0.2f, 2, {"gpu"}, 1001);
    struct Case {
        const char* name;
        std::function<void(IslandCriteria&)> set;
        Ids expected;
    };
    const std::vector<Case> cases =
        {
            {"min_units 3", [](IslandCriteria& c) { c.min_units = 3; }, {1}},
            {"max_load 0.5 keeps 0.5", [](IslandCriteria& c) { c.max_load = 0.5f; }, {2, 1}},
            {"max_load 0.3", [](IslandCriteria& c) { c.max_load = 0.3f; }, {2}},
            {"max_load NaN rejects nothing", [](IslandCriteria& c) { c.max_load = std::nanf(""); }, {2, 1}},
            {"p50 1000", [](IslandCriteria& c) { c.max_p50_latency_us = 1000; }, {1}},
            {"require_all exact",
             [](IslandCriteria& c) {
        c.require_all = {"gpu", "llama"};
             },
             {1}},
            {"require_all prefix only", [](IslandCriteria& c) { c.require_all = {"gp"}; }, {}},
            {"require_any",
             [](IslandCriteria& c) {
        c.require_any = {"nope", "llama"};
             },
             {1}},
                            };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        IslandCriteria c;
        k.set(c);
        EXPECT_EQ(match(c), k.expected);
    }
}

TEST_F(IslandMatching, HostClausesExclusionAndQueryCounters) {
    host(10, {"gpu", "cuda"}, "eu");
    host(20, {"gpu"}, "us");
    host(30, {"tpu"});
    island(1, 10, 0.1f);
    island(2, 20, 0.2f);
    island(3, 30, 0.3f);
    island(4, 40, 0.0f);  // a host without an index entry never matches
    struct Case {
        const char* name;
        std::function<void(IslandCriteria&)> set;
        Ids expected;
    };
    const std::vector<Case> cases =
        {
            {"no clause: every indexed host", [](IslandCriteria&) {}, {1, 2, 3}},
            {"tags_all both",
             [](IslandCriteria& c) {
        c.tags_all = {"gpu", "cuda"};
             },
             {1}},
            {"tags_all one", [](IslandCriteria& c) { c.tags_all = {"gpu"}; }, {1, 2}},
            {"tags_all unknown tag",
             [](IslandCriteria& c) {
        c.tags_all = {"gpu", "fpga"};
             },
             {}},
                            {"tags_any",
                             [](IslandCriteria& c) {
        c.tags_any = {"tpu", "cuda"};
                             },
                             {1, 3}},
        {"group and empty group",
         [](IslandCriteria& c) {
        c.tag_groups_all = {{"fpga", "tpu"}, {}};
         },
         {3}},
        {"two groups",
         [](IslandCriteria& c) {
        c.tag_groups_all = {{"gpu"}, {"cuda", "tpu"}};
         },
         {1}},
        {"region", [](IslandCriteria& c) { c.region = "us"; }, {2}},
        {"region and tags_all",
         [](IslandCriteria& c) {
        c.tags_all = {"gpu"};
        c.region = "eu";
         },
         {1}},
        {"unknown region", [](IslandCriteria& c) { c.region = "ap"; }, {}},
        };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        IslandCriteria c;
        k.set(c);
        EXPECT_EQ(match(c), k.expected);
    }
    const uint64_t index_queries = index->counters().queries.load();
    const uint64_t table_queries = topology->counters().queries.load();
    EXPECT_EQ(index_queries, cases.size());
    EXPECT_EQ(table_queries, cases.size() - 2);  // no host: the table is not read

    HostSet out;
    out.insert(10);
    out.insert(30);
    excluded.store(out);
    EXPECT_EQ(match({}), (Ids{2}));
    excluded.store({});
    EXPECT_EQ(match({}), (Ids{1, 2, 3}));
}

}  // namespace
}  // namespace qel::zere::islands
