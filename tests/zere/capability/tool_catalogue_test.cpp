// The tool catalogue over a real capability index: grouping by (tool_id, version), distinct
// publisher counts, byte-order sorting, the metadata fields and the JSON form; and the tool watch:
// the changes it sends as publishers come and go, their order within one re-listing, the bounded
// channel, the optional timer and how a watch ends.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/wait.hpp"
#include "zere/folds/sweeper.hpp"
#include "zere/folds/tool_catalogue.hpp"
#include "zere/folds/tool_watch.hpp"

namespace qel::zere::capability {
namespace {

using namespace std::chrono_literals;
using Metadata = std::map<std::string, std::string>;

std::shared_ptr<folds::CapabilityFold> make_index(
    std::shared_ptr<rt::NodeClock> clock = std::make_shared<rt::ManualClock>()) {
    return folds::make_fold<folds::CapabilityState, folds::TagPostings>(nullptr, std::move(clock));
}

folds::CapabilityIndexEntry record(uint64_t node, uint64_t key, uint64_t seq, std::vector<std::string> tags,
                                   Metadata metadata = {}) {
    folds::CapabilityIndexEntry r;
    r.envelope.kind = folds::kCapabilityRecordKind;
    r.envelope.node_id = node;
    r.envelope.seq = seq;
    r.envelope.ttl_secs = 300;
    r.payload.key = key;
    r.payload.tags = std::move(tags);
    r.payload.metadata = std::move(metadata);
    return r;
}

void publish(const folds::CapabilityFold& fold, uint64_t node, uint64_t key, uint64_t seq,
             std::vector<std::string> tags, Metadata metadata = {}) {
    auto r = folds::CapabilityIndex::upsert(fold, record(node, key, seq, std::move(tags), std::move(metadata)));
    ASSERT_TRUE(r.has_value());
    ASSERT_NE(*r, folds::FoldApplyOutcome::Ignored);
}

// Tool tags for (tool_id, version) pairs at indexes 0, 1, ...
std::vector<std::string> tools(std::vector<std::pair<std::string, std::string>> id_versions) {
    std::vector<std::string> out;
    for (size_t i = 0; i < id_versions.size(); ++i) {
        out.push_back(fmt::format("software.tool.{}.tool_id={}", i, id_versions[i].first));
        out.push_back(fmt::format("software.tool.{}.version={}", i, id_versions[i].second));
    }
    return out;
}

std::vector<std::string> keys(const std::vector<ToolDescriptor>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(fmt::format("{}@{}x{}", d.tool_id, d.version, d.node_count));
    return out;
}

TEST(ToolCatalogue, ListingJsonGolden) {
    auto fold = make_index();
    const std::vector<std::string> search = {
        "software.tool.0.tool_id=search",    "software.tool.0.name=Search",           "software.tool.0.version=1.0.0",
        "software.tool.0.requires=net,disk", "software.tool.0.estimated_time_ms=250", "software.tool.0.stateless=false",
    };
    const Metadata search_meta = {
        {"tool::search::description", "Finds \"things\"\n\xc3\xa9"},
        {"tool::search::input_schema", R"({"type":"object"})"},
        {"tool::search::streaming", "1"},
        {"tool::search::tags", ",a, ,b ,,"},
        {"tool::search::pricing_terms", "0.01/call"},
    };
    std::vector<std::string> node1 = search;
    for (const char* t :
         {"software.tool.1.tool_id=calc", "software.tool.1.name=Calc", "software.tool.1.version=2.0.0",
          "software.tool.2.tool_id=calc", "software.tool.2.name=Calc", "software.tool.2.version=10.0.0", "gpu"})
        node1.push_back(t);
    Metadata meta1 = search_meta;
    meta1["tool::calc::streaming"] = "true";
    publish(*fold, 1, 1, 1, node1, meta1);
    publish(*fold, 2, 1, 1, search, search_meta);
    // No version and no stateless tag: the defaults; a non-numeric tool index is not a tool.
    publish(
        *fold, 3, 7, 1,
        {"hardware.gpu", "software.tool.0.tool_id=zeta", "software.tool.0.name=Zeta", "software.tool.x.tool_id=bad"});
    // A publisher without tools adds nothing.
    publish(*fold, 4, 1, 1, {"software.runtime=native"});

    auto listing = list_tools(*fold);
    ASSERT_TRUE(listing);
    const std::string expected =
        R"([{"tool_id":"calc","name":"Calc","version":"10.0.0","description":null,"input_schema":null,)"
        R"("output_schema":null,"requires":[],"estimated_time_ms":0,"stateless":true,"streaming":false,"tags":[],)"
        R"("node_count":1},)"
        R"({"tool_id":"calc","name":"Calc","version":"2.0.0","description":null,"input_schema":null,)"
        R"("output_schema":null,"requires":[],"estimated_time_ms":0,"stateless":true,"streaming":false,"tags":[],)"
        R"("node_count":1},)"
        R"({"tool_id":"search","name":"Search","version":"1.0.0","description":"Finds \"things\"\n)"
        "\xc3\xa9"
        R"(","input_schema":"{\"type\":\"object\"}","output_schema":null,"requires":["net","disk"],)"
        R"("estimated_time_ms":250,"stateless":false,"streaming":true,"tags":["a","b"],)"
        R"("pricing_terms":"0.01/call","node_count":2},)"
        R"({"tool_id":"zeta","name":"Zeta","version":"1.0.0","description":null,"input_schema":null,)"
        R"("output_schema":null,"requires":[],"estimated_time_ms":0,"stateless":true,"streaming":false,"tags":[],)"
        R"("node_count":1}])";
    EXPECT_EQ(tool_list_json(*listing), expected);
}

TEST(ToolCatalogue, GroupingCountsDistinctPublishers) {
    auto fold = make_index();
    EXPECT_TRUE(list_tools(*fold)->empty());
    publish(*fold, 9, 1, 1, {"gpu", "software.runtime=native"});
    EXPECT_TRUE(list_tools(*fold)->empty());

    // One node, one (tool_id, version) under two indexes: counted once, the later index listed.
    publish(*fold, 1, 1, 1,
            {"software.tool.0.tool_id=x", "software.tool.0.name=old", "software.tool.1.tool_id=x",
             "software.tool.1.name=new"});
    // Same node, a second index entry with the same tool: still one publisher.
    publish(*fold, 1, 2, 1, tools({{"x", "1.0.0"}, {"x", "2.0.0"}}));
    // Another node, and a tool whose publisher gave no id.
    publish(*fold, 2, 1, 1, {"software.tool.0.tool_id=x", "software.tool.3.name=anonymous"});
    auto listing = *list_tools(*fold);
    EXPECT_EQ(keys(listing), (std::vector<std::string>{"@1.0.0x1", "x@1.0.0x2", "x@2.0.0x1"}));
    EXPECT_EQ(listing[0].name, "anonymous");
    // Byte order: an upper-case id sorts before a lower-case one, a prefix before its extensions.
    publish(*fold, 3, 1, 1, tools({{"X", "1"}, {"xa", "1"}, {"x", "1.0.0-rc"}}));
    EXPECT_EQ(keys(*list_tools(*fold)),
              (std::vector<std::string>{"@1.0.0x1", "X@1x1", "x@1.0.0x2", "x@1.0.0-rcx1", "x@2.0.0x1", "xa@1x1"}));
}

TEST(ToolCatalogue, MetadataFields) {
    struct Case {
        std::optional<std::string> streaming;
        bool expected;
    };
    const Case streaming_cases[] = {{"1", true},   {"true", false}, {"yes", false},       {"01", false},
                                    {" 1", false}, {"", false},     {std::nullopt, false}};
    for (const auto& c : streaming_cases) {
        auto fold = make_index();
        Metadata m;
        if (c.streaming) m["tool::t::streaming"] = *c.streaming;
        publish(*fold, 1, 1, 1, tools({{"t", "1.0.0"}}), m);
        EXPECT_EQ(list_tools(*fold)->at(0).streaming, c.expected) << c.streaming.value_or("<absent>");
    }
    // Tags split at commas and trimmed of Unicode white space (no-break space, ideographic space,
    // line separator), empty parts dropped; metadata of another tool id does not apply.
    auto fold = make_index();
    publish(*fold, 1, 1, 1, tools({{"t", "1.0.0"}, {"u", "1.0.0"}}),
            {{"tool::t::tags",
              "\xc2\xa0"
              "a\xe3\x80\x80, b c ,\xe2\x80\xa8,\t,\xc3\xa9 "},
             {"tool::t::output_schema", "{}"},
             {"tool::u::description", "only u"}});
    auto listing = *list_tools(*fold);
    ASSERT_EQ(listing.size(), 2u);
    EXPECT_EQ(listing[0].tags, (std::vector<std::string>{"a", "b c", "\xc3\xa9"}));
    EXPECT_EQ(listing[0].output_schema, "{}");
    EXPECT_FALSE(listing[0].description);
    EXPECT_EQ(listing[1].description, "only u");
    EXPECT_TRUE(listing[1].tags.empty());
    EXPECT_FALSE(listing[1].to_json().contains("pricing_terms"));
}

TEST(ToolCatalogue, MatcherSelectsEntries) {
    auto fold = make_index();
    auto tags1 = tools({{"a", "1.0.0"}, {"shared", "1.0.0"}});
    tags1.push_back("software.runtime=2.1.0");
    auto tags2 = tools({{"b", "1.0.0"}, {"shared", "1.0.0"}});
    tags2.push_back("software.runtime=1.0.0");
    publish(*fold, 1, 1, 1, tags1);
    publish(*fold, 2, 1, 1, tags2);

    TagMatcher newer{TagMatcher::VersionRange{"software.runtime", "2.0.0", std::nullopt}};
    EXPECT_EQ(keys(*list_tools(*fold, newer)), (std::vector<std::string>{"a@1.0.0x1", "shared@1.0.0x1"}));
    EXPECT_EQ(keys(*list_tools(*fold, TagMatcher{TagMatcher::AxisKey{TagAxis::Software, "runtime"}})),
              (std::vector<std::string>{"a@1.0.0x1", "b@1.0.0x1", "shared@1.0.0x2"}));
    EXPECT_TRUE(list_tools(*fold, TagMatcher{TagMatcher::Exact{"nothing"}})->empty());

    auto refused = list_tools(*fold, TagMatcher{TagMatcher::Regex{"^software"}});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("TagMatcher::Regex"), std::string::npos);
}

// ---- watch ------------------------------------------------------------------------------------------

std::shared_ptr<rt::Runtime> make_runtime() {
    rt::RuntimeOptions o;
    o.worker_threads = 2;
    o.thread_name = "qel-tools-test";
    return std::move(*rt::Runtime::create(std::move(o)));
}

// The next change, or nothing when the watch ended; a change that does not come within 5 s fails.
std::optional<ToolListChange> next_change(rt::Runtime& runtime, const ToolWatchReceiver& rx) {
    auto r = rt::block_on(runtime, rt::timeout(5s, rx.recv()));
    if (!r || !*r) {
        ADD_FAILURE() << "no change within 5 s";
        return std::nullopt;
    }
    return std::move(**r);
}

std::string describe(const std::optional<ToolListChange>& c) {
    if (!c) return "<end>";
    const char* kind = c->kind == ToolListChange::Kind::Added     ? "added"
                       : c->kind == ToolListChange::Kind::Removed ? "removed"
                                                                  : "count";
    std::string out =
        fmt::format("{} {}@{}x{}", kind, c->descriptor.tool_id, c->descriptor.version, c->descriptor.node_count);
    if (c->kind == ToolListChange::Kind::NodeCountChanged) out += fmt::format(" prev {}", c->prev_node_count);
    return out;
}

bool ends_within(rt::Runtime& runtime, const rt::JoinHandle<void>& task) {
    auto r = rt::block_on(runtime, rt::timeout(5s, task.join()));
    return r.has_value() && r->has_value();
}

TEST(ToolWatch, ChangesAsToolsComeAndGo) {
    auto runtime = make_runtime();
    auto fold = make_index();
    publish(*fold, 7, 1, 1, tools({{"base", "1.0.0"}}));  // in the baseline: never reported as added
    auto rx = watch_tools(runtime->handle(), fold, std::make_shared<rt::ManualClock>());
    ASSERT_TRUE(rx);

    publish(*fold, 1, 1, 1, tools({{"x", "1.0.0"}}), {{"tool::x::description", "first"}});
    EXPECT_EQ(describe(next_change(*runtime, *rx)), "added x@1.0.0x1");
    publish(*fold, 2, 1, 1, tools({{"x", "1.0.0"}}));
    auto count = next_change(*runtime, *rx);
    EXPECT_EQ(describe(count), "count x@1.0.0x2 prev 1");
    EXPECT_EQ(count->to_json().dump(),
              nlohmann::ordered_json(
                  {{"type", "node_count_changed"}, {"descriptor", count->descriptor.to_json()}, {"prev_node_count", 1}})
                  .dump());
    // Only the description changes: nothing is sent. A new version is one Added, the old one stays quiet.
    publish(*fold, 1, 1, 2, tools({{"x", "1.0.0"}}), {{"tool::x::description", "second"}});
    publish(*fold, 1, 1, 3, tools({{"x", "1.0.0"}, {"x", "2.0.0"}}), {{"tool::x::description", "second"}});
    EXPECT_EQ(describe(next_change(*runtime, *rx)), "added x@2.0.0x1");
    ASSERT_EQ(folds::CapabilityIndex::purge_publisher(*fold, 2), 1u);
    EXPECT_EQ(describe(next_change(*runtime, *rx)), "count x@1.0.0x1 prev 2");
    ASSERT_EQ(folds::CapabilityIndex::purge_publisher(*fold, 1), 1u);
    auto first = next_change(*runtime, *rx);
    auto second = next_change(*runtime, *rx);
    // One re-listing removed both; within a group the order is not fixed.
    std::vector<std::string> removed = {describe(first), describe(second)};
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{"removed x@1.0.0x1", "removed x@2.0.0x1"}));
    // The removed row is the one last listed, with its description.
    EXPECT_EQ(first->descriptor.description, "second");
    EXPECT_EQ(first->to_json().dump().find("prev_node_count"), std::string::npos);
    EXPECT_EQ(rx->buffered(), 0u);
}

TEST(ToolWatch, OneRelistingSendsAddedThenRemovedThenCountChanges) {
    auto runtime = make_runtime();
    auto fold = make_index();
    publish(*fold, 1, 1, 1, tools({{"keep", "1.0.0"}}));
    publish(*fold, 2, 1, 1, tools({{"gone", "1.0.0"}}));
    auto rx = watch_tools(runtime->handle(), fold, std::make_shared<rt::ManualClock>());
    ASSERT_TRUE(rx);
    // One update of node 2 adds a tool, removes one and raises the count of a third.
    publish(*fold, 2, 1, 2, tools({{"keep", "1.0.0"}, {"fresh", "1.0.0"}}));
    EXPECT_EQ(describe(next_change(*runtime, *rx)), "added fresh@1.0.0x1");
    EXPECT_EQ(describe(next_change(*runtime, *rx)), "removed gone@1.0.0x1");
    EXPECT_EQ(describe(next_change(*runtime, *rx)), "count keep@1.0.0x2 prev 1");
}

TEST(ToolWatch, FullChannelHoldsTheTaskAndLaterChangesFollow) {
    auto runtime = make_runtime();
    auto fold = make_index();
    auto rx = watch_tools(runtime->handle(), fold, std::make_shared<rt::ManualClock>());
    ASSERT_TRUE(rx);
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 0; i < 300; ++i) many.emplace_back(fmt::format("t{:03}", i), "1.0.0");
    publish(*fold, 1, 1, 1, tools(many));

    // The task fills the channel and waits in its send.
    (void)qel::test::eventually([&] { return rx->buffered() >= kToolWatchCapacity; });
    ASSERT_EQ(rx->buffered(), kToolWatchCapacity);
    // A change while it waits is reported by the re-listing after the backlog.
    publish(*fold, 2, 1, 1, tools({{"late", "1.0.0"}}));
    for (int i = 0; i < 300; ++i) {
        auto c = next_change(*runtime, *rx);
        ASSERT_EQ(describe(c), fmt::format("added t{:03}@1.0.0x1", i));
    }
    EXPECT_EQ(describe(next_change(*runtime, *rx)), "added late@1.0.0x1");
}

TEST(ToolWatch, EndsWithItsConsumerOrItsIndex) {
    auto runtime = make_runtime();
    auto fold = make_index();
    rt::JoinHandle<void> idle, blocked, closed, orphaned;
    {
        // Dropped while the task waits for a change.
        auto rx = watch_tools(runtime->handle(), fold, std::make_shared<rt::ManualClock>());
        ASSERT_TRUE(rx);
        idle = rx->task();
    }
    EXPECT_TRUE(ends_within(*runtime, idle));
    {
        // Dropped while the task waits for room in a full channel.
        auto rx = watch_tools(runtime->handle(), fold, std::make_shared<rt::ManualClock>());
        ASSERT_TRUE(rx);
        blocked = rx->task();
        std::vector<std::pair<std::string, std::string>> many;
        for (int i = 0; i < 300; ++i) many.emplace_back(fmt::format("t{}", i), "1.0.0");
        publish(*fold, 1, 1, 1, tools(many));
        (void)qel::test::eventually([&] { return rx->buffered() >= kToolWatchCapacity; });
        ASSERT_EQ(rx->buffered(), kToolWatchCapacity);
    }
    EXPECT_TRUE(ends_within(*runtime, blocked));
    {
        // Closed explicitly: the task ends and what was buffered can still be taken.
        auto rx = watch_tools(runtime->handle(), fold, std::make_shared<rt::ManualClock>());
        ASSERT_TRUE(rx);
        closed = rx->task();
        publish(*fold, 2, 1, 1, tools({{"solo", "1.0.0"}}));
        EXPECT_EQ(describe(next_change(*runtime, *rx)), "added solo@1.0.0x1");
        rx->close();
        EXPECT_TRUE(ends_within(*runtime, closed));
        auto end = rt::block_on(*runtime, rt::timeout(5s, rx->recv()));
        ASSERT_TRUE(end && *end);
        EXPECT_FALSE(**end);
    }
    {
        // The index goes away (the node released): the watch ends and its receiver drains to the end.
        auto rx = watch_tools(runtime->handle(), fold, std::make_shared<rt::ManualClock>());
        ASSERT_TRUE(rx);
        orphaned = rx->task();
        fold.reset();
        EXPECT_TRUE(ends_within(*runtime, orphaned));
        auto end = rt::block_on(*runtime, rt::timeout(5s, rx->recv()));
        ASSERT_TRUE(end && *end);
        EXPECT_FALSE(**end);
    }
    EXPECT_FALSE(watch_tools(runtime->handle(), make_index(), std::make_shared<rt::ManualClock>(),
                             TagMatcher{TagMatcher::Regex{"x"}}));
}

TEST(ToolWatch, IntervalRelistsWithoutAChangeSignal) {
    auto runtime = make_runtime();
    auto clock = std::make_shared<rt::ManualClock>();
    auto fold = make_index(clock);
    publish(*fold, 1, 1, 1, tools({{"x", "1.0.0"}}));
    auto rx = watch_tools(runtime->handle(), fold, clock, std::nullopt, 1000ms);
    ASSERT_TRUE(rx);
    // An entry leaves without the index signalling it: only the periodic re-listing can see it.
    {
        std::unique_lock lock(fold->state().mu);
        fold->state().entries.clear();
        fold->state().groups.clear();
    }
    ASSERT_TRUE(clock->wait_for_sleepers(1, qel::test::kEventuallyBound));
    clock->advance(999ms);
    EXPECT_FALSE(rx->try_recv());
    clock->advance(1ms);
    EXPECT_EQ(describe(next_change(*runtime, *rx)), "removed x@1.0.0x1");
    // The next tick is armed a full interval after the one taken.
    ASSERT_TRUE(clock->wait_for_sleepers(1, qel::test::kEventuallyBound));
}

}  // namespace
}  // namespace qel::zere::capability
