// The calling side against real serving nodes on 127.0.0.1: service discovery over three servers,
// flow-controlled response streams and uploads whose credit really comes back over the wire, and
// duplex calls whose directions end independently.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/capability/announcement.hpp"
#include "zere/capability/component.hpp"
#include "zere/capability/sets.hpp"
#include "zere/capability/tags.hpp"
#include "zere/folds/capability_ingest.hpp"
#include "zere/folds/folds.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/proximity_graph.hpp"
#include "zere/peers/entity_binding.hpp"
#include "zere/rpc/client/discovery.hpp"
#include "zere/rpc/client/response_stream.hpp"
#include "zere/rpc/client/upload.hpp"
#include "zere/rpc/client/zere_rpc.hpp"
#include "zere/rpc/node_parts.hpp"
#include "zere/rpc/serve_loop/serve_loop.hpp"
#include "zere/rpc/server/rpc_server.hpp"
#include "zere/support/nodes.hpp"

namespace qel::zere::rpc::test {
namespace {

using Node = std::shared_ptr<node::ZereNode>;

// ---- handlers (free coroutine functions; the handler callables only call them) ----

rt::Task<UnaryOutcome> name_handler(std::string name) {
    RpcResponse r;
    r.body = Bytes::copy_from(std::string_view(name));
    co_return UnaryOutcome{std::move(r)};
}

// Emits "<body>-1" .. "<body>-3".
rt::Task<StreamOutcome> three_chunks(RpcCallContext ctx, ResponseSink sink) {
    const std::string base(ctx.request.body.as_string_view());
    for (int i = 1; i <= 3; ++i) {
        const std::string chunk = fmt::format("{}-{}", base, i);
        Bytes bytes = Bytes::copy_from(std::string_view(chunk));
        const bool sent = co_await sink.send(std::move(bytes));
        if (!sent) co_return StreamOutcome{HandlerError{"sink closed"}};
    }
    co_return StreamOutcome{StreamSuccess{}};
}

// Joins the uploaded chunks with '+' and answers with the chunk count and the join.
rt::Task<UnaryOutcome> join_upload(StreamCallContext ctx, RequestStream requests) {
    (void)ctx;
    std::string joined;
    size_t n = 0;
    for (;;) {
        std::optional<Bytes> chunk = co_await requests.next();
        if (!chunk) break;
        if (n++ > 0) joined.push_back('+');
        joined.append(chunk->as_string_view());
    }
    RpcResponse r;
    const std::string body = fmt::format("{}:{}", n, joined);
    r.body = Bytes::copy_from(std::string_view(body));
    co_return UnaryOutcome{std::move(r)};
}

// Answers every uploaded chunk with "echo:<chunk>", then ends when the upload ends.
rt::Task<StreamOutcome> duplex_echo(StreamCallContext ctx, RequestStream requests, ResponseSink sink) {
    (void)ctx;
    for (;;) {
        std::optional<Bytes> chunk = co_await requests.next();
        if (!chunk) break;
        const std::string out = fmt::format("echo:{}", chunk->as_string_view());
        Bytes bytes = Bytes::copy_from(std::string_view(out));
        const bool sent = co_await sink.send(std::move(bytes));
        if (!sent) break;
    }
    co_return StreamOutcome{StreamSuccess{}};
}

// A caller (a) and three servers (b, c, d), each server connected to the caller, entity ids bound both
// ways. They run on the real clock: the tests never move a clock, and a datagram lost on a loaded
// machine is sent again only when the nodes' clock moves (on a manual clock left standing, a call's
// block_on would wait for it without end).
class ClientNodes : public ::testing::Test {
protected:
    void SetUp() override {
        a = make(0x11);
        for (uint8_t s : {0x22, 0x33, 0x44}) servers.push_back(make(s));
        ASSERT_TRUE(a);
        for (const Node& s : servers) {
            ASSERT_TRUE(s);
            ASSERT_TRUE(node::test::pair_nodes(*rt_, *s, *a));
        }
        node::start_arc(a);
        for (const Node& s : servers) node::start_arc(s);
        for (const Node& s : servers) {
            ASSERT_LE(peers::bind_peer_entity(*a->peers(), s->node_id(), s->identity().entity_id()),
                      peers::EntityBinding::AlreadyBound);
            ASSERT_LE(peers::bind_peer_entity(*s->peers(), a->node_id(), a->identity().entity_id()),
                      peers::EntityBinding::AlreadyBound);
        }
    }

    void TearDown() override {
        handles.clear();
        if (a) (void)rt::block_on(rt_->handle(), node::shutdown(*a));
        for (const Node& s : servers)
            if (s) (void)rt::block_on(rt_->handle(), node::shutdown(*s));
    }

    Node make(uint8_t seed_byte) {
        return node::test::make_steady_node(node::test::seeded_keypair(seed_byte), rt_->handle(), clock);
    }

    serve::RpcServiceHandle* serve(const Node& on, const std::string& service, RpcServer::Handler handler) {
        auto served = serve::serve_service(RpcNodeParts::of(*on), service, std::move(handler));
        EXPECT_TRUE(served) << (served ? "" : served.error().to_string());
        if (!served) return nullptr;
        handles.push_back(std::make_unique<serve::RpcServiceHandle>(std::move(*served)));
        return handles.back().get();
    }

    // What the caller's index learns from a server's signed announcement carrying `tag`.
    void announce_to_caller(const Node& server, const std::string& tag) {
        capability::CapabilityAnnouncement ann;
        ann.node_id = server->node_id();
        ann.entity_id = server->identity().entity_id();
        // Above every version the server's own announcements (its greeting's) used or will use here.
        ann.version =
            server->capabilities()->announcement_version->load() + (uint64_t{1} << 32) + ++versions[server->node_id()];
        ann.ttl_secs = 300;
        ann.capabilities.add_tag(*capability::Tag::parse(tag));
        ann.sign(server->identity());
        ASSERT_TRUE(capability::ingest_announcement(*a->folds()->capability_index, ann));
    }

    // The proximity seam: what the caller's graph says of a server (health, latency).
    void set_proximity(const Node& server, uint8_t health, uint64_t latency_us) {
        proximity::ProximityNode n;
        n.origin = proximity::node_key(server->node_id());
        n.kind = health;
        n.latency_us = latency_us;
        a->peers()->proximity_graph->nodes().insert_or_assign(n.origin, n);
    }

    std::shared_ptr<rt::Runtime> rt_ = node::test::make_runtime(4);
    std::shared_ptr<rt::NodeClock> clock = rt::system_node_clock();
    Node a;
    std::vector<Node> servers;
    std::vector<std::unique_ptr<serve::RpcServiceHandle>> handles;
    std::map<uint64_t, uint64_t> versions;
};

TEST_F(ClientNodes, DiscoveryOverThreeServers) {
    for (const Node& s : servers) {
        const std::string name = fmt::format("{:#x}", s->node_id());
        ASSERT_TRUE(serve(s, "who", unary_handler([name](RpcCallContext) { return name_handler(name); })));
        announce_to_caller(s, "qrpc:who");
    }
    std::vector<uint64_t> ids;
    for (const Node& s : servers) ids.push_back(s->node_id());
    std::sort(ids.begin(), ids.end());

    const ZereRpc rpc = ZereRpc::for_node(*a);
    ASSERT_EQ(rpc.find_service_nodes("who"), ids);
    auto who = [&](CallOptions o) -> uint64_t {
        auto r = rt::block_on(rt_->handle(), rpc.call_service("who", Bytes::copy_from(std::string_view("?")), o));
        EXPECT_TRUE(r && *r) << (r && !*r ? r->error().to_string() : "");
        return r && *r ? std::stoull(std::string((*r)->body.as_string_view()), nullptr, 16) : 0;
    };

    // RoundRobin: ascending and cyclic from wherever the node's counter stands.
    const uint64_t start = a->rpc()->routing_counter->load();
    for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ(who({}), ids[(start + i) % 3]) << i;

    // KeyHash: the same key, the same server, every time.
    CallOptions keyed;
    keyed.routing = RoutingPolicy::KeyHash;
    keyed.routing_key = 0xfeed;
    const uint64_t first = who(keyed);
    EXPECT_NE(std::find(ids.begin(), ids.end(), first), ids.end());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(who(keyed), first);

    // LowestLatency: a tie goes to the lowest node id; health 2 is skipped, health 1 kept.
    CallOptions lowest;
    lowest.routing = RoutingPolicy::LowestLatency;
    const Node& low =
        *std::find_if(servers.begin(), servers.end(), [&](const Node& s) { return s->node_id() == ids[0]; });
    const Node& mid =
        *std::find_if(servers.begin(), servers.end(), [&](const Node& s) { return s->node_id() == ids[1]; });
    const Node& high =
        *std::find_if(servers.begin(), servers.end(), [&](const Node& s) { return s->node_id() == ids[2]; });
    set_proximity(low, 0, 500);
    set_proximity(mid, 1, 200);
    set_proximity(high, 0, 200);
    EXPECT_EQ(who(lowest), ids[1]);  // tie at 200 us: the lower id, health 1 counts as healthy
    set_proximity(mid, 2, 200);
    EXPECT_EQ(who(lowest), ids[2]);  // health 2 skipped
    lowest.skip_unhealthy = false;
    EXPECT_EQ(who(lowest), ids[1]);

    // Nobody advertising: NoRoute naming no target, nothing sent.
    auto none = rt::block_on(rt_->handle(), rpc.call_service("nobody", Bytes(), {}));
    ASSERT_TRUE(none);
    ASSERT_FALSE(*none);
    EXPECT_EQ(none->error().kind, RpcError::Kind::NoRoute);
    EXPECT_EQ(none->error().target, 0u);
}

TEST_F(ClientNodes, ResponseStreamWindowTwoNeedsTheCallersGrant) {
    const Node& b = servers[0];
    auto* served = serve(b, "feed", streaming_handler(three_chunks));
    ASSERT_TRUE(served);
    const ZereRpc rpc = ZereRpc::for_node(*a);
    CallOptions o;
    o.stream_window_initial = 2;
    auto opened = rt::block_on(rt_->handle(),
                               rpc.call_streaming(b->node_id(), "feed", Bytes::copy_from(std::string_view("n")), o));
    ASSERT_TRUE(opened && *opened) << (opened && !*opened ? opened->error().to_string() : "");
    ResponseStream stream = std::move(**opened);
    EXPECT_TRUE(stream.flow_controlled());
    // The third chunk leaves the server only after the grant the stream sends for the first two taken.
    std::vector<std::string> got;
    for (;;) {
        auto pulled = rt::block_on(rt_->handle(), stream.poll_next_chunk());
        ASSERT_TRUE(pulled && *pulled) << (pulled && !*pulled ? pulled->error().to_string() : "");
        if (!**pulled) break;
        got.emplace_back((**pulled)->as_string_view());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"n-1", "n-2", "n-3"}));
    stream.close();  // after the end: a CANCEL the server ignores
    EXPECT_TRUE(node::test::eventually([&] { return served->served()->server->in_flight() == 0; }));

    // The same stream found through discovery.
    announce_to_caller(b, "qrpc:feed");
    auto found =
        rt::block_on(rt_->handle(), rpc.call_service_streaming("feed", Bytes::copy_from(std::string_view("m")), o));
    ASSERT_TRUE(found && *found) << (found && !*found ? found->error().to_string() : "");
    ResponseStream second = std::move(**found);
    got.clear();
    for (;;) {
        auto pulled = rt::block_on(rt_->handle(), second.poll_next_chunk());
        ASSERT_TRUE(pulled && *pulled);
        if (!**pulled) break;
        got.emplace_back((**pulled)->as_string_view());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"m-1", "m-2", "m-3"}));
}

TEST_F(ClientNodes, UploadWindowTwoIsToppedUpByTheServer) {
    const Node& b = servers[0];
    ASSERT_TRUE(serve(b, "join", client_stream_handler(join_upload)));
    const ZereRpc rpc = ZereRpc::for_node(*a);
    CallOptions o;
    o.request_window_initial = 2;
    auto opened = rt::block_on(rt_->handle(), rpc.call_client_stream(b->node_id(), "join", o));
    ASSERT_TRUE(opened && *opened) << (opened && !*opened ? opened->error().to_string() : "");
    ClientStreamUpload up = std::move(**opened);
    EXPECT_TRUE(up.flow_controlled());
    // Five sends through a window of two: sends three to five wait for REQUEST_GRANTs from b.
    for (int i = 1; i <= 5; ++i) {
        auto sent = rt::block_on(rt_->handle(), up.send(Bytes::copy_from(std::string_view(std::to_string(i)))));
        ASSERT_TRUE(sent && *sent) << i << (sent && !*sent ? sent->error().to_string() : "");
    }
    auto done = rt::block_on(rt_->handle(), std::move(up).finish());
    ASSERT_TRUE(done && *done) << (done && !*done ? done->error().to_string() : "");
    EXPECT_EQ((*done)->first.body.as_string_view(), "5:1+2+3+4+5");

    // Finishing without any chunk: one REQUEST that already carries the end.
    auto empty = rt::block_on(rt_->handle(), rpc.call_client_stream(b->node_id(), "join", {}));
    ASSERT_TRUE(empty && *empty);
    auto finished = rt::block_on(rt_->handle(), std::move(**empty).finish());
    ASSERT_TRUE(finished && *finished) << (finished && !*finished ? finished->error().to_string() : "");
    EXPECT_EQ((*finished)->first.body.as_string_view(), "0:");
}

TEST_F(ClientNodes, DuplexDirectionsEndIndependently) {
    const Node& b = servers[0];
    auto* served = serve(b, "chat", duplex_handler(duplex_echo));
    ASSERT_TRUE(served);
    const ZereRpc rpc = ZereRpc::for_node(*a);
    CallOptions o;
    o.request_window_initial = 1;
    o.stream_window_initial = 1;
    auto opened = rt::block_on(rt_->handle(), rpc.call_duplex(b->node_id(), "chat", o));
    ASSERT_TRUE(opened && *opened) << (opened && !*opened ? opened->error().to_string() : "");
    DuplexUpload up = std::move((**opened).first);
    DuplexResponse down = std::move((**opened).second);

    auto pull = [&]() -> std::optional<std::string> {
        auto r = rt::block_on(rt_->handle(), down.poll_next_chunk());
        EXPECT_TRUE(r && *r) << (r && !*r ? r->error().to_string() : "");
        if (!r || !*r || !**r) return std::nullopt;
        return std::string((**r)->as_string_view());
    };
    for (const char* word : {"hi", "there"}) {
        auto sent = rt::block_on(rt_->handle(), up.send(Bytes::copy_from(std::string_view(word))));
        ASSERT_TRUE(sent && *sent) << (sent && !*sent ? sent->error().to_string() : "");
        EXPECT_EQ(pull(), fmt::format("echo:{}", word));
    }
    // The upload ends; the response stream is still open until the server ends it.
    auto fin = rt::block_on(rt_->handle(), up.finish());
    ASSERT_TRUE(fin && *fin) << (fin && !*fin ? fin->error().to_string() : "");
    auto again = rt::block_on(rt_->handle(), up.finish());
    ASSERT_TRUE(again);
    ASSERT_FALSE(*again);
    EXPECT_EQ(again->error().to_string(), "codec (Encode): finish_sending() called twice");
    EXPECT_EQ(pull(), std::nullopt);  // the server's end after the upload's end
    EXPECT_EQ(pull(), std::nullopt);  // and end from then on
    EXPECT_TRUE(node::test::eventually([&] { return served->served()->server->in_flight() == 0; }));
}

}  // namespace
// A node that serves a name and calls it: a call to its own id never reaches a session (none leads
// to itself), so its own handlers answer it, whichever shape the call has and however large.
TEST_F(ClientNodes, ANodeAnswersItsOwnCalls) {
    const Node& b = servers[0];
    ASSERT_TRUE(serve(a, "lookup", unary_handler([](RpcCallContext ctx) {
                          return name_handler(
                              ctx.request.body.size() > 100 ? fmt::format("self:{}", ctx.request.body.size()) : "self");
                      })));
    ASSERT_TRUE(serve(b, "lookup", unary_handler([](RpcCallContext) { return name_handler("b"); })));
    announce_to_caller(a, "qrpc:lookup");
    announce_to_caller(b, "qrpc:lookup");
    const ZereRpc rpc = ZereRpc::for_node(*a);
    ASSERT_EQ(rpc.find_service_nodes("lookup").size(), 2u);

    // Discovery picks this node every other time: all 100 calls are answered, half of them here.
    std::map<std::string, int> answers;
    for (int i = 0; i < 100; ++i) {
        auto r = rt::block_on(rt_->handle(), rpc.call_service("lookup", Bytes::copy_from(std::string_view("?")), {}));
        ASSERT_TRUE(r && *r) << i << ": " << (r && !*r ? r->error().to_string() : "no result");
        ++answers[std::string((*r)->body.as_string_view())];
    }
    EXPECT_EQ(answers, (std::map<std::string, int>{{"b", 50}, {"self", 50}}));

    // By id, with a body of several packets.
    const std::string big(40'000, 'x');
    auto own =
        rt::block_on(rt_->handle(), rpc.call(a->node_id(), "lookup", Bytes::copy_from(std::string_view(big)), {}));
    ASSERT_TRUE(own && *own) << (own && !*own ? own->error().to_string() : "");
    EXPECT_EQ((*own)->body.as_string_view(), "self:40000");

    // A response stream through a window of one, and an upload through a window of two: the grants
    // come back from this node's own serve loops.
    ASSERT_TRUE(serve(a, "feed", streaming_handler(three_chunks)));
    announce_to_caller(a, "qrpc:feed");
    CallOptions o;
    o.stream_window_initial = 1;
    auto opened = rt::block_on(rt_->handle(),
                               rpc.call_streaming(a->node_id(), "feed", Bytes::copy_from(std::string_view("s")), o));
    ASSERT_TRUE(opened && *opened) << (opened && !*opened ? opened->error().to_string() : "");
    std::vector<std::string> got;
    for (;;) {
        auto pulled = rt::block_on(rt_->handle(), (**opened).poll_next_chunk());
        ASSERT_TRUE(pulled && *pulled) << (pulled && !*pulled ? pulled->error().to_string() : "");
        if (!**pulled) break;
        got.emplace_back((**pulled)->as_string_view());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"s-1", "s-2", "s-3"}));
    ASSERT_TRUE(serve(a, "join", client_stream_handler(join_upload)));
    announce_to_caller(a, "qrpc:join");
    CallOptions w;
    w.request_window_initial = 2;
    auto up = rt::block_on(rt_->handle(), rpc.call_client_stream(a->node_id(), "join", w));
    ASSERT_TRUE(up && *up) << (up && !*up ? up->error().to_string() : "");
    for (int i = 1; i <= 5; ++i) {
        auto sent = rt::block_on(rt_->handle(), (**up).send(Bytes::copy_from(std::string_view(std::to_string(i)))));
        ASSERT_TRUE(sent && *sent) << i << (sent && !*sent ? sent->error().to_string() : "");
    }
    auto done = rt::block_on(rt_->handle(), std::move(**up).finish());
    ASSERT_TRUE(done && *done) << (done && !*done ? done->error().to_string() : "");
    EXPECT_EQ((*done)->first.body.as_string_view(), "5:1+2+3+4+5");

    // A service this node does not serve fails at once, not at a deadline.
    CallOptions bounded;
    bounded.deadline_ns = rt::NodeClock::deadline_after(clock->monotonic_ns(), std::chrono::seconds(20));
    auto none = rt::block_on(rt_->handle(), rpc.call(a->node_id(), "nobody", Bytes(), bounded));
    ASSERT_TRUE(none);
    ASSERT_FALSE(*none);
    EXPECT_EQ(none->error().kind, RpcError::Kind::NoRoute) << none->error().to_string();
}

}  // namespace qel::zere::rpc::test
