// The serve loop on real nodes, driven by a caller that speaks the wire by hand: it subscribes its reply
// channel at the server (a membership exchange the origin-bound prefix checks), registers a frame
// handler for it and sends REQUEST frames on the service's request channel.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rpc_fixture.hpp"
#include "zere/announce/state.hpp"
#include "zere/channel/handler_table.hpp"
#include "zere/channel/membership_arm.hpp"
#include "zere/channel/membership_client.hpp"
#include "zere/channel/publish_frame.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/folds/capability_ingest.hpp"
#include "zere/folds/folds.hpp"
#include "zere/identity/node_id.hpp"
#include "zere/rpc/metrics.hpp"
#include "zere/rpc/serve_loop/closed.hpp"
#include "zere/rpc/serve_loop/org_admission.hpp"
#include "zere/rpc_wire/frame.hpp"

namespace qel::zere::rpc::test {

namespace {

class ServeLoopTest : public RpcFixture {
protected:
    RawCaller caller(const Node& from, const Node& to, std::string service = "echo") {
        return RawCaller{*rt_, *clock, from, to, std::move(service)};
    }
};

// B is adopted by an organisation: its node authority is installed when it is built.
class AdoptedServerTest : public ServeLoopTest {
protected:
    AdoptedServerTest() { adopt_b(authority_dir); }
    authority::test::AuthorityDir authority_dir;
};

TEST_F(ServeLoopTest, ServingRegistersListsAndSelfAnnounces) {
    const uint64_t version_before = b->announce()->version->load();
    auto* handle = serve_echo(b);
    ASSERT_TRUE(handle);
    const uint64_t hash = channel::channel_hash("echo.requests");
    EXPECT_EQ(handle->request_channel_hash(), hash);
    EXPECT_TRUE(b->rpc()->handlers->contains(hash));
    auto listed = b->rpc()->served->get("echo");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->handler_id, handle->handler_id());
    EXPECT_TRUE(b->channel()->registry->get_exact("echo.requests"));
    EXPECT_TRUE(b->channel()->registry->get_prefix("echo.replies."));

    // The own index entry carries the tag, the next version and a ttl of 300 s.
    auto entries = folds::CapabilityIndex::entries_of(*b->folds()->capability_index, b->node_id());
    ASSERT_EQ(entries.size(), 1u);
    const auto& tags = entries[0].content.tags;
    EXPECT_NE(std::find(tags.begin(), tags.end(), "qrpc:echo"), tags.end());
    EXPECT_EQ(b->announce()->version->load(), version_before + 1);
    EXPECT_EQ(entries[0].generation, version_before + 1);
    EXPECT_EQ(entries[0].expires_at_ns - entries[0].inserted_at_ns, 300'000'000'000ULL);
}

TEST_F(ServeLoopTest, SelfAnnouncementKeepsTheOwnAllowLists) {
    // The node restricted its announcement to A before serving.
    ASSERT_TRUE(allow_only(b, {a->node_id()}));

    ASSERT_TRUE(serve_echo(b));
    auto entries = folds::CapabilityIndex::entries_of(*b->folds()->capability_index, b->node_id());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].content.allowed_nodes, std::vector<uint64_t>{a->node_id()});
    const auto& tags = entries[0].content.tags;
    EXPECT_NE(std::find(tags.begin(), tags.end(), "qrpc:echo"), tags.end());
}

TEST_F(ServeLoopTest, ServingTwiceIsRefusedAndServingAgainAfterReleaseGetsANewId) {
    auto* first = serve_echo(b);
    ASSERT_TRUE(first);
    auto again = serve::serve_service(parts(b), "echo", unary_handler(echo_handler));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "already serving service `echo` on this node");

    // The first still answers.
    auto raw = caller(a, b);
    ASSERT_TRUE(raw.subscribe());
    ASSERT_TRUE(raw.call(1, "still here"));
    ASSERT_TRUE(settles([&] { return raw.inbox->count() == 1; }));
    EXPECT_EQ(raw.inbox->response(0).body.as_string_view(), "still here");

    const uint64_t old_id = first->handler_id();
    first->release();
    first->release();  // idempotent
    // The channel's handler is now the refusing sink of a closed service, not the service's.
    EXPECT_TRUE(b->rpc()->closed_services.load()->holds(first->request_channel_hash()));
    EXPECT_FALSE(b->rpc()->served->get("echo"));
    auto* second = serve_echo(b);
    ASSERT_TRUE(second);
    EXPECT_GT(second->handler_id(), old_id);
}

// A node that served a service and closed it (its channel answered by the refusing sink from then on)
// lets go of everything once shut down and released: nothing in its handler table holds it back.
TEST_F(ServeLoopTest, ANodeThatClosedAServiceIsFreedWithItsLastHandle) {
    Node n = make(0x5A);
    ASSERT_TRUE(n);
    node::start_arc(n);
    {
        auto served = serve::serve_service(parts(n), "echo", unary_handler(echo_handler));
        ASSERT_TRUE(served) << served.error().to_string();
        served->release();
        ASSERT_TRUE(n->rpc()->closed_services.load()->holds(served->request_channel_hash()));
    }
    ASSERT_TRUE(rt::block_on(rt_->handle(), node::shutdown(*n)));
    const std::vector<std::pair<std::string, std::weak_ptr<const void>>> watched{
        {"node", n}, {"peers", n->peers()}, {"channel", n->channel()}, {"rpc", n->rpc()}};
    n.reset();
    std::string kept;
    EXPECT_TRUE(qel::test::eventually_advancing(
        *clock,
        [&] {
        kept.clear();
        for (const auto& [name, w] : watched)
            if (!w.expired()) kept += name + " ";
        return kept.empty();
        },
        std::chrono::seconds(10)))
        << "kept after the node was released: " << kept;
}

TEST_F(ServeLoopTest, InvalidServiceNames) {
    auto upper = serve::serve_service(parts(b), "Echo", unary_handler(echo_handler));
    ASSERT_FALSE(upper);
    EXPECT_EQ(upper.error().kind, serve::ServeError::Kind::InvalidServiceName);
    EXPECT_TRUE(upper.error().to_string().starts_with("invalid service name: "));
    // The request channel fits, the reply channel form does not: the registration refuses it.
    auto long_name = serve::serve_service(parts(b), std::string(231, 'x'), unary_handler(echo_handler));
    ASSERT_FALSE(long_name);
    EXPECT_EQ(long_name.error().to_string(), "invalid service name: " + std::string(231, 'x'));
    EXPECT_EQ(b->rpc()->served->size(), 0u);
}

TEST_F(ServeLoopTest, AReplyChannelIsBoundToItsOwnersOrigin) {
    ASSERT_TRUE(serve_echo(b));
    auto raw = caller(a, b);
    EXPECT_TRUE(raw.subscribe());
    auto foreign = caller(a, b);
    auto refused = foreign.subscribe(derive_origin_hash(c->identity().entity_id()));  // C's origin
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("Unauthorized"), std::string::npos) << refused.error().to_string();
}

TEST_F(ServeLoopTest, RequestsAreAnsweredOnTheCallersReplyChannel) {
    ASSERT_TRUE(serve_echo(b));
    auto from_a = caller(a, b);
    auto from_c = caller(c, b);
    ASSERT_TRUE(from_a.subscribe());
    ASSERT_TRUE(from_c.subscribe());
    ASSERT_TRUE(from_a.call(11, "from a"));
    ASSERT_TRUE(from_c.call(12, "from c"));
    ASSERT_TRUE(settles([&] { return from_a.inbox->count() == 1 && from_c.inbox->count() == 1; }));
    auto ra = from_a.inbox->response(0);
    EXPECT_TRUE(ra.status.is_ok());
    EXPECT_EQ(ra.body.as_string_view(), "from a");
    EXPECT_EQ(from_a.inbox->call_id(0), 11u);
    EXPECT_EQ(from_c.inbox->response(0).body.as_string_view(), "from c");
    // The terminal responses took their recent-call entries with them.
    auto served = b->rpc()->served->get("echo");
    ASSERT_TRUE(served);
    EXPECT_TRUE(settles([&] { return handles[0]->served()->recent_calls->size() == 0; }));
    EXPECT_TRUE(settles([&] { return handles[0]->served()->server->in_flight() == 0; }));
}

// A handler that waits until the test lets it go.
struct Gate {
    rt::Notify release;
    std::atomic<int> entered{0};
};
rt::Task<UnaryOutcome> gated_echo(std::shared_ptr<Gate> gate, RpcCallContext ctx) {
    gate->entered.fetch_add(1);
    co_await gate->release.wait();
    RpcResponse r;
    r.body = ctx.request.body;
    co_return UnaryOutcome{std::move(r)};
}

TEST_F(ServeLoopTest, ReleasingWhileACallRunsStillAnswersItAndThenNothingLands) {
    auto gate = std::make_shared<Gate>();
    auto* handle = serve_unary(b, "echo", [gate](RpcCallContext ctx) { return gated_echo(gate, std::move(ctx)); });
    ASSERT_TRUE(handle);
    auto raw = caller(a, b);
    ASSERT_TRUE(raw.subscribe());
    ASSERT_TRUE(raw.call(21, "slow"));
    ASSERT_TRUE(settles([&] { return gate->entered.load() == 1; }));
    auto served = handle->served();
    handle->release();
    gate->release.notify_one();
    ASSERT_TRUE(settles([&] { return raw.inbox->count() == 1; }));
    EXPECT_EQ(raw.inbox->response(0).body.as_string_view(), "slow");

    const uint64_t delivered = b->receive()->counters.events_delivered.load();
    ASSERT_TRUE(raw.call(22, "late"));
    // The frame reaches no handler on B: it is queued on the inbound shards like any stream data.
    ASSERT_TRUE(settles([&] { return b->receive()->counters.events_delivered.load() > delivered; }));
    EXPECT_EQ(gate->entered.load(), 1);
    EXPECT_EQ(served->server->in_flight(), 0u);
}

TEST_F(ServeLoopTest, AFullFrameQueueDropsWhileTheDispatchTaskIsBusy) {
    auto* handle = serve_echo(b);
    ASSERT_TRUE(handle);
    auto served = handle->served();
    auto sink = b->rpc()->handlers->find(handle->request_channel_hash());
    ASSERT_TRUE(sink);
    RpcRequest request;
    request.service = "echo";
    const uint64_t origin = derive_origin_hash(a->identity().entity_id());
    node::InboundEvent ev;
    ev.from_node = a->node_id();
    uint64_t pushed = 0;
    {
        // The dispatch task blocks at the server lock on the first frame it takes.
        std::lock_guard hold(*served->server_lock);
        while (served->metrics->request_queue_dropped_total.load() == 0 && pushed < 2000) {
            Bytes frame(build_request_frame(origin, ++pushed, handle->request_channel_hash(), request));
            ev.bytes = frame.span();
            ev.buffer = frame;
            sink->on_frame(
                channel::ChannelFrame{ev, handle->request_channel_hash(), a->identity().entity_id(), origin});
        }
    }
    // 1024 queued, at most one taken by the task: the 1025th or the 1026th push is the first dropped.
    EXPECT_GE(pushed, 1025u);
    EXPECT_LE(pushed, 1026u);
    EXPECT_EQ(served->metrics->request_queue_dropped_total.load(), 1u);
}

TEST_F(ServeLoopTest, CallersOutsideTheAllowListGetStatus8) {
    // B's announcement lists only C.
    ASSERT_TRUE(allow_only(b, {c->node_id()}));
    auto* handle = serve_echo(b);
    ASSERT_TRUE(handle);

    auto from_a = caller(a, b);
    auto from_c = caller(c, b);
    ASSERT_TRUE(from_a.subscribe());
    ASSERT_TRUE(from_c.subscribe());
    ASSERT_TRUE(from_a.call(31, "no"));
    ASSERT_TRUE(from_c.call(32, "yes"));
    ASSERT_TRUE(settles([&] { return from_a.inbox->count() == 1 && from_c.inbox->count() == 1; }));
    auto denied = from_a.inbox->response(0);
    EXPECT_EQ(denied.status.wire(), 8);
    EXPECT_EQ(denied.body.as_string_view(), "callee-side capability-auth gate denied qrpc:echo");
    EXPECT_EQ(from_c.inbox->response(0).body.as_string_view(), "yes");
    EXPECT_EQ(handle->served()->metrics->capability_denied_total.load(), 1u);
}

// The channel hand-over of RPC-kind payloads (first byte 0x10-0x16): they name their channel in bytes
// 24-31 and reach only that channel's registration, never when short or naming another channel, and
// never from a sender without a bound entity id.
struct HandOverSink final : channel::ChannelFrameSink {
    void on_frame(const channel::ChannelFrame& f) override { hashes.push_back(f.channel_hash); }
    std::vector<uint64_t> hashes;
};

TEST(ChannelHandOver, RpcFramesReachOnlyTheChannelTheyName) {
    auto table = std::make_shared<channel::ChannelHandlerTable>();
    auto entities = std::make_shared<peers::PeerEntityMap>();
    channel::ChannelFrameDelivery delivery(table, entities);
    auto sink = std::make_shared<HandOverSink>();
    const uint64_t hash = channel::channel_hash("echo.requests");
    const uint64_t other = channel::channel_hash("other.requests");
    ASSERT_TRUE(table->register_handler(hash, sink));
    peers::EntityId bound{};
    bound.fill(7);
    entities->insert_or_assign(42, bound);

    struct Row {
        const char* name;
        std::vector<uint8_t> payload;
        uint64_t stream_hash;
        bool handed_over;
    };
    auto cancel = [](uint64_t named) { return build_cancel_frame(1, 2, named); };
    std::vector<uint8_t> short_request = cancel(hash);
    short_request[0] = 0x10;
    short_request.resize(28);
    std::vector<uint8_t> cancel24 = cancel(hash);
    cancel24.resize(24);
    std::vector<Row> rows = {
        {"names its own channel", cancel(hash), hash, true},
        {"names another channel", cancel(other), hash, false},
        {"28-byte REQUEST", short_request, hash, false},
        {"24-byte CANCEL", cancel24, hash, false},
    };
    for (const Row& row : rows) {
        sink->hashes.clear();
        Bytes frame{std::vector<uint8_t>(row.payload)};
        node::InboundEvent ev;
        ev.from_node = 42;
        ev.bytes = frame.span();
        ev.buffer = frame;
        (void)delivery.deliver(ev, row.stream_hash);
        EXPECT_EQ(sink->hashes.size(), row.handed_over ? 1u : 0u) << row.name;
    }
    EXPECT_EQ(delivery.unmatched_rpc_dropped(), 3u);

    // A frame from a node whose entity id is not bound is not handed over.
    Bytes frame(cancel(hash));
    node::InboundEvent unresolved;
    unresolved.from_node = 43;
    unresolved.bytes = frame.span();
    unresolved.buffer = frame;
    sink->hashes.clear();
    (void)delivery.deliver(unresolved, hash);
    EXPECT_TRUE(sink->hashes.empty());
    EXPECT_EQ(delivery.unbound_dropped(), 1u);
}

// Admits the node `admitted` and refuses everybody else with `refusal`.
struct TestAdmission final : serve::OrgAdmission {
    uint64_t admitted = 0;
    serve::AdmissionBucket refusal = serve::AdmissionBucket::Denied;
    serve::AdmittedCaller caller;
    serve::AdmissionDecision admit(const serve::AdmissionRequest& r) override {
        if (r.frame.sender_node_id == admitted) return caller;
        return refusal;
    }
};

struct SeenByHandler {
    std::mutex mu;
    std::vector<std::string> header_names;
    std::optional<serve::AdmittedCaller> admitted;
};
rt::Task<UnaryOutcome> record_admitted(std::shared_ptr<SeenByHandler> seen, RpcCallContext ctx) {
    {
        std::lock_guard lock(seen->mu);
        for (const auto& h : ctx.request.headers) seen->header_names.push_back(h.name);
        seen->admitted = ctx.admitted_caller;
    }
    RpcResponse r;
    r.body = ctx.request.body;
    co_return UnaryOutcome{std::move(r)};
}

TEST_F(AdoptedServerTest, OrganisationServicesGoThroughTheAdmissionSlot) {
    auto seen = std::make_shared<SeenByHandler>();
    serve::ServeOptions options;
    options.access = serve::SameOrgAccess{};
    auto* handle =
        serve(b, "org", unary_handler([seen](RpcCallContext ctx) { return record_admitted(seen, std::move(ctx)); }),
              std::move(options));
    ASSERT_TRUE(handle);
    auto from_a = caller(a, b, "org");
    auto from_c = caller(c, b, "org");
    ASSERT_TRUE(from_a.subscribe());
    ASSERT_TRUE(from_c.subscribe());

    // The node's own admission: a REQUEST without a proof is refused with the Denied bucket.
    ASSERT_TRUE(from_a.call(41, "x"));
    ASSERT_TRUE(settles([&] { return from_a.inbox->count() == 1; }));
    auto unproven = from_a.inbox->response(0);
    EXPECT_EQ(unproven.status.wire(), 9);
    ASSERT_EQ(unproven.body.size(), 1u);
    EXPECT_EQ(unproven.body.span()[0], 0);

    auto admission = std::make_shared<TestAdmission>();
    admission->admitted = a->node_id();
    admission->caller.entity.fill(0xAA);
    admission->caller.acting_org.fill(1);
    admission->caller.provider_org.fill(1);
    b->rpc()->org_admission->install(admission);

    // Admitted: the handler sees the admitted caller and none of the proof headers.
    std::vector<RpcHeader> headers = {RpcHeader::text("qel-org-admission", "proof"), RpcHeader::text("x", "1"),
                                      RpcHeader::text("qel-org-admission", "again")};
    ASSERT_TRUE(from_a.call(42, "admitted", headers));
    ASSERT_TRUE(settles([&] { return from_a.inbox->count() == 2; }));
    EXPECT_TRUE(from_a.inbox->response(1).status.is_ok());
    EXPECT_EQ(from_a.inbox->response(1).body.as_string_view(), "admitted");
    {
        std::lock_guard lock(seen->mu);
        EXPECT_EQ(seen->header_names, std::vector<std::string>{"x"});
        ASSERT_TRUE(seen->admitted);
        EXPECT_EQ(seen->admitted->entity, admission->caller.entity);
        EXPECT_TRUE(seen->admitted->is_same_org());
    }

    // Refused: status 9 with the one bucket byte, on the caller's own reply channel.
    ASSERT_TRUE(from_c.call(43, "refused"));
    ASSERT_TRUE(settles([&] { return from_c.inbox->count() == 1; }));
    auto denied = from_c.inbox->response(0);
    EXPECT_EQ(from_c.inbox->call_id(0), 43u);
    EXPECT_EQ(denied.status.wire(), 9);
    ASSERT_EQ(denied.body.size(), 1u);
    EXPECT_EQ(denied.body.span()[0], 0);
    EXPECT_EQ(handle->served()->server->in_flight(), 0u);
}

TEST_F(ServeLoopTest, MeteredUploadsAreLandedOnlyFromTheirOwnOrigin) {
    const uint64_t origin_a = derive_origin_hash(a->identity().entity_id());
    const uint64_t origin_c = derive_origin_hash(c->identity().entity_id());
    const std::vector<RpcHeader> metered = {RpcHeader::text("QRPC-Request-Window-Initial", "+4")};
    const std::vector<RpcHeader> bad_window = {RpcHeader::text("qrpc-request-window-initial", "4 ")};
    auto frame = [](uint64_t header_origin, std::vector<RpcHeader> headers, uint64_t node, uint64_t session_origin) {
        RpcRequest r;
        r.service = "up";
        r.flags = FLAG_RPC_CLIENT_STREAMING_REQUEST;
        r.headers = std::move(headers);
        return InboundFrame{Bytes(build_request_frame(header_origin, 9, 1, r)), node, session_origin};
    };
    struct Row {
        const char* name;
        InboundFrame f;
        bool pass;
    };
    std::vector<Row> rows = {
        {"metered, own origin", frame(origin_a, metered, a->node_id(), origin_a), true},
        {"not metered", frame(origin_c, {}, a->node_id(), origin_a), true},
        {"window value does not parse", frame(origin_c, bad_window, a->node_id(), origin_a), true},
        {"not a REQUEST", InboundFrame{Bytes(build_cancel_frame(origin_c, 9, 1)), a->node_id(), origin_a}, true},
        {"metered, another caller's origin", frame(origin_c, metered, a->node_id(), origin_a), false},
        {"metered, no sending node", frame(origin_a, metered, 0, origin_a), false},
        {"metered, unknown sending node", frame(origin_a, metered, 0x9999, origin_a), false},
    };
    ServiceMetrics metrics;
    for (const Row& row : rows)
        EXPECT_EQ(serve::verify_upload_origin(*b->peers(), row.f, &metrics), row.pass) << row.name;
    EXPECT_EQ(metrics.credit_origin_rejected_total.load(), 3u);
}

}  // namespace
}  // namespace qel::zere::rpc::test
