// What a gateway keeps between calls and what it must still see: the pin store read again only when
// its file changed (every change seen, also several within one tick of the file system's clock), a
// provider's describe answer kept until its announcement changes (a steady invoke makes no describe
// round trip; a republished schema is checked at once), a gateway on the node that publishes the
// tools finding, describing and invoking them, and a gateway call bounded by its own time limit rather
// than the node's default for calls without one.

#include "mcp/mesh_support.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "mcp/gateway/consent_gate.hpp"
#include "mcp/gateway/pin_cache.hpp"
#include "runtime/time.hpp"
#include "sdk/pins/store.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "zere/node/config.hpp"
#include "zere/rpc/metrics.hpp"

namespace qel::mcp::test {
namespace gateway_cache_tests {

using namespace std::chrono_literals;
using sdk::pins::PinState;
using sdk::pins::PinStore;
using zere::node::test::eventually;

class GatewayCache : public McpMesh {
protected:
    // Describe requests that `on`'s describe service has answered.
    static uint64_t describes_served(const Node& on) {
        for (const auto& s : zere::rpc::RpcNodeParts::of(*on).rpc->metrics->snapshot())
            if (s.service == kDescribeService) return s.handler_invocations_total;
        return 0;
    }
    CapabilityId id_on(const Node& provider, const std::string& tool_id) const {
        return CapabilityId::make(std::to_string(provider->node_id()), tool_id);
    }
    GatewayHandles open_handles(const Node& on, std::vector<CapabilityId> allowed) {
        auto consent = std::make_shared<ConsentSets>();
        consent->allowlist = {allowed.begin(), allowed.end()};
        return GatewayHandles{std::nullopt, gateway(on), consent, nullptr, nullptr, nullptr};
    }
    static json parsed(const std::string& text) { return json::parse(text); }
};

TEST_F(GatewayCache, PinCacheSeesEveryChange) {
    qel::test::TempDir dir("qel-pins");
    const auto path = dir.path / "mcp-pins.json";
    PinStore store(rt_->handle(), path);
    constexpr auto kSettle = 200ms;
    PinCache cache(path, kSettle);
    // The file has settled once its last change (modification or status change, on the system clock)
    // lies more than the cache's window back: then, and not before, its records are kept.
    auto wait_settled = [&] {
        return qel::test::wait_until(
            [&] {
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) return false;
            const auto ns = [](const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
            const int64_t changed = std::max(ns(st.st_mtim), ns(st.st_ctim));
            const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
            return now - changed > std::chrono::nanoseconds(kSettle + 5ms).count();
            },
            5s);
    };
    const auto one = *CapabilityId::parse("7/one"), two = *CapabilityId::parse("7/two");
    auto load = [&] { return run(cache.load(rt_->handle())); };
    auto approved = [&](const PinCache::Pins& p, const CapabilityId& id) {
        if (!p) return false;
        auto it = p->find(id.display());
        return it != p->end() && it->second == PinState::Approved;
    };

    // A missing file holds no records (and is no failure); its appearance is seen at once.
    auto none = load();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(approved(load(), one) == false);
    ASSERT_TRUE(run(store.approve(one)));
    EXPECT_TRUE(approved(load(), one));
    // Changes in quick succession, each seen by the read that follows it, though the file's time
    // stamps may not have moved between them.
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(run(store.approve(two)));
        EXPECT_TRUE(approved(load(), two)) << round;
        ASSERT_TRUE(run(store.reject(two)));
        EXPECT_FALSE(approved(load(), two)) << round;
    }
    // Once the file has settled its records are kept: reads stop, the answer stays.
    ASSERT_TRUE(wait_settled());
    (void)load();
    const uint64_t reads = cache.reads();
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(approved(load(), one));
    EXPECT_EQ(cache.reads(), reads);
    // A settled file that changes is read again, by a save of the store or a writer in place.
    ASSERT_TRUE(run(store.reject(one)));
    EXPECT_FALSE(approved(load(), one));
    ASSERT_TRUE(wait_settled());
    (void)load();
    { std::ofstream(path, std::ios::trunc) << R"({"pins":[{"cap_id":"7/one","state":"approved"}]})"; }
    EXPECT_TRUE(approved(load(), one));
    // A file that does not read approves nothing, and is read again until it does.
    { std::ofstream(path, std::ios::trunc) << "{"; }
    EXPECT_EQ(load(), nullptr);
    EXPECT_EQ(load(), nullptr);
    ASSERT_TRUE(run(store.save(sdk::pins::PinSet{path, {{one.display(), PinState::Approved}}})));
    EXPECT_TRUE(approved(load(), one));
}

TEST_F(GatewayCache, SteadyInvokeMakesNoDescribeRoundTrip) {
    auto first = publish_ok(a, {tool("t", "a tool", json{{"type", "object"}})}, open_config());
    ASSERT_TRUE(eventually([&] { return indexed_with(b, a, "t"); }));
    GatewayHandles h = open_handles(b, {id_on(a, "t")});
    const std::string ok =
        R"({"content":[{"text":"t:{\"n\":1}","type":"text"}],"is_error":false,"status":"ok","structured_content":{"n":1},"text":"t:{\"n\":1}"})";
    EXPECT_EQ(run(invoke_text(h, id_on(a, "t"), json{{"n", 1}})), ok);
    EXPECT_GE(describes_served(a), 1u);
    // On a slow machine an announcement of A sent before the publication can land after the first
    // invoke and be described once more; the invokes after that one are steady.
    int warm = 0;
    for (uint64_t before = describes_served(a); warm < 3;) {
        EXPECT_EQ(run(invoke_text(h, id_on(a, "t"), json{{"n", 1}})), ok);
        ++warm;
        const uint64_t after = describes_served(a);
        if (after == before) break;
        before = after;
    }
    const uint64_t described = describes_served(a);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(run(invoke_text(h, id_on(a, "t"), json{{"n", 1}})), ok);
    EXPECT_EQ(describes_served(a), described);
    EXPECT_EQ(invoker->calls.load(), 6 + warm);

    // The tool is published again with a required argument: once B holds the new announcement, the
    // next invoke describes afresh and checks the new schema.
    const auto before = announcement_stamp(*b, a->node_id());
    ASSERT_TRUE(run(ToolPublication::withdraw(std::move(first))));
    auto second = publish_ok(a, {tool("t", "a tool", json{{"type", "object"}, {"required", {"q"}}})}, open_config());
    ASSERT_TRUE(eventually([&] {
        auto now = announcement_stamp(*b, a->node_id());
        return now && now != before && indexed_with(b, a, "t");
    }));
    EXPECT_EQ(
        parsed(run(invoke_text(h, id_on(a, "t"), json{{"n", 1}}))),
        json::parse(R"({"error":"invalid argument `q`: missing required field `q`","status":"validation_error"})"));
    EXPECT_GT(describes_served(a), described);
    EXPECT_EQ(invoker->calls.load(), 6 + warm);
}

TEST_F(GatewayCache, GatewayOnThePublishingNode) {
    auto pub = publish_ok(a, {tool("mine", "my own tool")}, open_config());
    ASSERT_TRUE(eventually([&] { return indexed_with(b, a, "mine"); }));
    GatewayHandles h = open_handles(a, {id_on(a, "mine")});
    const json found = parsed(run(search_text(h, "")));
    EXPECT_EQ(found["status"], "ok");
    EXPECT_FALSE(found.contains("skipped")) << found.dump();
    ASSERT_EQ(found["capabilities"].size(), 1u) << found.dump();
    EXPECT_EQ(found["capabilities"][0]["cap_id"], id_on(a, "mine").display());
    EXPECT_EQ(found["capabilities"][0]["providers"], json::array({a->node_id()}));

    const json described = parsed(run(describe_text(h, id_on(a, "mine"))));
    EXPECT_EQ(described["status"], "ok") << described.dump();
    EXPECT_EQ(described["description"], "my own tool");
    const json invoked = parsed(run(invoke_text(h, id_on(a, "mine"), json{{"k", 2}})));
    EXPECT_EQ(invoked["status"], "ok") << invoked.dump();
    EXPECT_EQ(invoked["structured_content"], (json{{"k", 2}}));
}

// B's calls without a deadline of their own end after 300 ms; a gateway call has its own.
class ShortNodeDeadline : public GatewayCache {
protected:
    ShortNodeDeadline() {
        b_config = [](zere::node::ZereNodeConfig& c) { c.call_deadline = zere::node::Duration::from_millis(300); };
    }
};

// "slow" answers after 800 ms: the gateway's own time limit (2 s here) bounds the call, not the node's
// shorter default for calls that name none.
class SlowInvoker final : public ToolInvoker {
public:
    rt::Task<InvokeOutcome> invoke(std::string, json arguments) override {
        co_await rt::sleep(800ms);  // a slow handler
        CallToolResult r = text_result("late", false);
        r.structured_content = std::move(arguments);
        co_return r;
    }
};

TEST_F(ShortNodeDeadline, GatewayCallsKeepTheirOwnTimeLimit) {
    auto pub = run(
        ServerPublisher::for_node(a).publish_tools({tool("slow")}, std::make_shared<SlowInvoker>(), open_config(), {}));
    ASSERT_TRUE(pub) << pub.error().to_string();
    ASSERT_TRUE(eventually([&] { return indexed_with(b, a, "slow"); }));
    GatewaySettings settings;
    settings.call_timeout = 2s;
    auto r = invoke(gateway(b, settings), a, "slow", json{{"n", 1}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->structured_content, (json{{"n", 1}}));
}

}  // namespace gateway_cache_tests
}  // namespace qel::mcp::test
