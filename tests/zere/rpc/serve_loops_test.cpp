// The unary, server-streaming and client-streaming serve loops on real nodes: registration and its
// refusals, the unary pipeline's queues and close, access modes, credit-paced streams and uploads.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rpc_fixture.hpp"
#include "zere/announce/completion.hpp"
#include "zere/announce/state.hpp"
#include "zere/channel/handler_table.hpp"
#include "zere/folds/capability_ingest.hpp"
#include "zere/folds/folds.hpp"
#include "zere/identity/node_id.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/rpc/client/zere_rpc.hpp"
#include "zere/rpc/metrics.hpp"
#include "zere/rpc/serve_loop/client_stream.hpp"
#include "zere/rpc/serve_loop/closed.hpp"
#include "zere/rpc/serve_loop/serve_loop.hpp"
#include "zere/rpc/serve_loop/streaming.hpp"
#include "zere/rpc/serve_loop/unary.hpp"
#include "zere/rpc_wire/frame.hpp"

namespace qel::zere::rpc::test {

namespace {

struct Gate {
    rt::Notify release;
    std::atomic<int> entered{0};
};

// Echoes; a request whose body is "slow" waits for the gate first.
rt::Task<UnaryOutcome> gated_echo(std::shared_ptr<Gate> gate, RpcCallContext ctx) {
    if (ctx.request.body.as_string_view() == "slow") {
        auto released = gate->release.notified();
        gate->entered.fetch_add(1);
        co_await released.wait();
    }
    RpcResponse r;
    r.body = ctx.request.body;
    co_return UnaryOutcome{std::move(r)};
}

class ServeLoopsTest : public RpcFixture {
protected:
    RawCaller caller(const Node& from, const Node& to, std::string service = "echo") {
        return RawCaller{*rt_, *clock, from, to, std::move(service)};
    }

    std::unique_ptr<serve::ServeHandle> keep(Result<serve::ServeHandle, serve::ServeError> r) {
        EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
        return r ? std::make_unique<serve::ServeHandle>(std::move(*r)) : nullptr;
    }

    // Hands `frame` to the service's forwarder as B's receive path would, delivered by `from` under
    // `origin`.
    void inject(const Node& on, uint64_t request_hash, const Node& from, uint64_t origin, std::vector<uint8_t> frame) {
        auto sink = on->rpc()->handlers->find(request_hash);
        ASSERT_TRUE(sink);
        Bytes bytes(std::move(frame));
        node::InboundEvent ev;
        ev.from_node = from->node_id();
        ev.bytes = bytes.span();
        ev.buffer = bytes;
        sink->on_frame(channel::ChannelFrame{ev, request_hash, from->identity().entity_id(), origin});
    }

    // Indexes an announcement of `on` that lets only `allowed` call it, at a version ahead of any the
    // node's own announcing makes meanwhile.
    static bool allow_only_ahead(const Node& on, std::vector<uint64_t> allowed) {
        capability::CapabilityAnnouncement own;
        own.node_id = on->node_id();
        own.entity_id = on->identity().entity_id();
        own.version = on->announce()->version->load() + 1'000'000;
        own.ttl_secs = 300;
        own.allowed_nodes = std::move(allowed);
        own.capabilities.add_tag(capability::Tag::parse("qrpc:echo").value());
        own.sign(on->identity());
        return capability::ingest_announcement(*on->folds()->capability_index, own).has_value();
    }

    // Sends REQUESTs 1..calls from `raw`'s node, 100 frames to a packet, all inside the request stream's
    // starting window of 64 KiB (a peer may pack small frames so).
    void send_packed_calls(const RawCaller& raw, uint64_t calls) {
        constexpr size_t kPerPacket = 100;
        RpcRequest request;
        request.service = raw.service;
        std::vector<std::vector<Bytes>> packets;
        uint64_t credit = 0;
        for (uint64_t id = 1; id <= calls; ++id) {
            if ((id - 1) % kPerPacket == 0) packets.emplace_back();
            packets.back().push_back(Bytes(build_request_frame(raw.origin(), id, raw.request_hash(), request)));
        }
        for (const auto& p : packets) credit += channel::publish_frame_cost(p);
        ASSERT_LT(credit, 65536u);
        auto ctx = channel::PublishSendContext::from_node(*raw.from);
        for (const auto& p : packets) {
            auto sent = run(channel::send_to_subscriber(ctx, p, raw.to->node_id(), raw.request_hash(),
                                                        raw.request_hash() | kStreamBit, true));
            ASSERT_TRUE(sent) << sent.error().to_string();
        }
    }
};

uint64_t origin_of(const Node& n) { return derive_origin_hash(n->identity().entity_id()); }

// The node's response sender behind a gate: every send waits until the gate opens (a reply stream
// short of credit holds the response sender so, for up to its 30 s deadline).
class GatedSender final : public ResponseSender {
public:
    explicit GatedSender(std::shared_ptr<ResponseSender> inner) : inner_(std::move(inner)) {}
    rt::Task<Result<void, AdapterError>> send_response(ResponseSendRequest r) override {
        while (!open_.load(std::memory_order_acquire)) {
            auto opened = gate_.notified();
            entered_.store(true, std::memory_order_release);
            if (open_.load(std::memory_order_acquire)) break;
            co_await opened.wait();
        }
        auto sent = co_await inner_->send_response(std::move(r));
        co_return sent;
    }
    uint64_t own_origin_hash() const noexcept override { return inner_->own_origin_hash(); }
    std::optional<uint64_t> peer_origin_hash(uint64_t node_id) const override {
        return inner_->peer_origin_hash(node_id);
    }
    bool entered() const noexcept { return entered_.load(std::memory_order_acquire); }
    void open() {
        open_.store(true, std::memory_order_release);
        gate_.notify_all();
    }

private:
    std::shared_ptr<ResponseSender> inner_;
    std::atomic<bool> open_{false};
    std::atomic<bool> entered_{false};
    rt::Notify gate_;
};

// ---- unary ------------------------------------------------------------------------------------------

TEST_F(ServeLoopsTest, UnaryServeAnswersAndRefusesDuplicatesBadNamesAndStaleHandles) {
    auto first = keep(serve::serve_rpc(parts(b), "echo", unary_handler(echo_handler)));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->has_response_sender());
    const ZereRpc rpc = ZereRpc::for_node(*a);
    // Bounded: a call that does not end within 20 s of node time (the clock moving while it waits, so a
    // lost request is sent again) is aborted and fails the test.
    auto call = [&](std::string_view body) -> Result<UnaryReply, RpcError> {
        auto h = rt::spawn(rt_->handle(), rpc.call(b->node_id(), "echo", Bytes::copy_from(body), {}));
        if (!settles([&] { return h.is_finished(); })) {
            ADD_FAILURE() << "the call did not end";
            h.abort();
        }
        auto r = h.join_blocking();
        return r ? std::move(*r) : std::unexpected(RpcError::transport("join"));
    };
    auto reply = call("hello");
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(reply->body.as_string_view(), "hello");

    // A second serve of the name, of any shape, is refused; the first keeps answering.
    auto again = serve::serve_rpc(parts(b), "echo", unary_handler(echo_handler));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "already serving service `echo` on this node");
    auto streaming = serve::serve_rpc_streaming(parts(b), "echo", streaming_handler({}));
    ASSERT_FALSE(streaming);
    EXPECT_EQ(streaming.error().kind, serve::ServeError::Kind::AlreadyServing);
    EXPECT_TRUE(call("still"));

    // Invalid names leave nothing behind.
    auto upper = serve::serve_rpc(parts(b), "Echo", unary_handler(echo_handler));
    ASSERT_FALSE(upper);
    EXPECT_EQ(upper.error().kind, serve::ServeError::Kind::InvalidServiceName);
    EXPECT_FALSE(b->rpc()->handlers->find(channel::channel_hash("Echo.requests")));
    EXPECT_FALSE(b->rpc()->served->get("Echo"));
    const std::string long_name(231, 'x');
    auto too_long = serve::serve_rpc(parts(b), long_name, unary_handler(echo_handler));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().to_string(), "invalid service name: " + long_name);
    EXPECT_FALSE(b->rpc()->served->get(long_name));

    // Serve, close, serve again: a larger handler id; the old registration's stop steps, run late,
    // leave the new one in place.
    const auto old_served = first->served();
    const uint64_t old_id = first->handler_id();
    first->release();
    auto second = keep(serve::serve_rpc(parts(b), "echo", unary_handler(echo_handler)));
    ASSERT_TRUE(second);
    EXPECT_GT(second->handler_id(), old_id);
    serve::unregister_service(*b->rpc(), *old_served);
    ASSERT_TRUE(b->rpc()->served->get("echo"));
    EXPECT_EQ(b->rpc()->served->get("echo")->handler_id, second->handler_id());
    auto after = call("new");
    ASSERT_TRUE(after) << after.error().to_string();
    EXPECT_EQ(after->body.as_string_view(), "new");
}

TEST_F(ServeLoopsTest, UnaryCallersOutsideTheAllowListGetStatus8EachCounted) {
    auto handle = keep(serve::serve_rpc(parts(b), "echo", unary_handler(echo_handler)));
    ASSERT_TRUE(handle);
    ASSERT_TRUE(allow_only_ahead(b, {c->node_id()}));
    auto from_a = caller(a, b);
    auto from_c = caller(c, b);
    ASSERT_TRUE(from_a.subscribe());
    ASSERT_TRUE(from_c.subscribe());
    ASSERT_TRUE(from_a.call(1, "no"));
    ASSERT_TRUE(from_a.call(2, "no again"));
    ASSERT_TRUE(from_c.call(3, "yes"));
    ASSERT_TRUE(settles([&] { return from_a.inbox->count() == 2 && from_c.inbox->count() == 1; }));
    for (size_t i = 0; i < 2; ++i) {
        auto denied = from_a.inbox->response(i);
        EXPECT_EQ(denied.status.wire(), 8);
        EXPECT_EQ(denied.body.as_string_view(), "callee-side capability-auth gate denied qrpc:echo");
    }
    EXPECT_EQ(from_c.inbox->response(0).body.as_string_view(), "yes");
    EXPECT_EQ(handle->served()->metrics->capability_denied_total.load(), 2u);
}

TEST_F(ServeLoopsTest, ClosingAnswersWhatWasQueuedAndTheRunningCallThenNothingLands) {
    auto gate = std::make_shared<Gate>();
    serve::ServeOptions options;
    options.hold = std::make_shared<serve::LoopHold>();
    auto handle = keep(serve::serve_rpc(
        parts(b), "echo", unary_handler([gate](RpcCallContext ctx) { return gated_echo(gate, std::move(ctx)); }),
        serve::PublicAccess{}, options));
    ASSERT_TRUE(handle);
    auto raw = caller(a, b);
    ASSERT_TRUE(raw.subscribe());
    ASSERT_TRUE(raw.call(1, "slow"));
    ASSERT_TRUE(settles([&] { return gate->entered.load() == 1; }));

    // Held: the loop takes at most one more frame. Whether that is request 2 depends on whether the
    // loop was back at its hold check when the hold was set (it lands the running call on its own
    // task), so the frames go straight into the service's queue, in order, and every later check
    // holds for both: request 2 answered while held, or queued with the ten after it.
    options.hold->hold();
    RpcRequest request;
    request.service = "echo";
    request.body = Bytes::copy_from(std::string_view("before"));
    inject(b, handle->request_channel_hash(), a, origin_of(a),
           build_request_frame(origin_of(a), 2, handle->request_channel_hash(), request));
    for (uint64_t id = 10; id < 20; ++id) {
        request.body = Bytes::copy_from("queued " + std::to_string(id));
        inject(b, handle->request_channel_hash(), a, origin_of(a),
               build_request_frame(origin_of(a), id, handle->request_channel_hash(), request));
    }
    const auto served = handle->served();
    handle->release();
    // The channel's handler is now the refusing sink of a closed service, not the service's.
    EXPECT_TRUE(b->rpc()->closed_services.load()->holds(served->request_channel_hash));
    EXPECT_FALSE(b->rpc()->served->get("echo"));

    options.hold->release();
    gate->release.notify_all();
    ASSERT_TRUE(settles([&] { return raw.inbox->count() == 12; }));
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < 12; ++i) ids.push_back(raw.inbox->call_id(i));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids.front(), 1u);
    EXPECT_EQ(ids[1], 2u);
    EXPECT_EQ(ids.back(), 19u);

    // A request after the close reaches no handler.
    const uint64_t delivered = b->receive()->counters.events_delivered.load();
    ASSERT_TRUE(raw.call(30, "late"));
    ASSERT_TRUE(settles([&] { return b->receive()->counters.events_delivered.load() > delivered; }));
    EXPECT_EQ(served->metrics->handler_invocations_total.load(), 12u);
    // A response can land before its call task has left the in-flight table.
    EXPECT_TRUE(settles([&] { return served->server->in_flight() == 0; }));
}

TEST_F(ServeLoopsTest, TheRequestQueueDropsAndCountsPastItsCapacity) {
    serve::ServeOptions options;
    options.hold = std::make_shared<serve::LoopHold>();
    options.hold->hold();
    auto handle = keep(serve::serve_rpc(parts(b), "echo", unary_handler(echo_handler), serve::PublicAccess{}, options));
    ASSERT_TRUE(handle);
    RpcRequest request;
    request.service = "echo";
    for (uint64_t id = 1; id <= serve::kRequestQueueCapacity + 1; ++id)
        inject(b, handle->request_channel_hash(), a, origin_of(a),
               build_request_frame(origin_of(a), id, handle->request_channel_hash(), request));
    EXPECT_EQ(handle->served()->metrics->request_queue_dropped_total.load(), 1u);
    options.hold->release();
    // A thousand handler runs: a sanitized build on a loaded machine needs more than the default wait.
    ASSERT_TRUE(settles(
        [&] { return handle->served()->metrics->handler_invocations_total.load() == serve::kRequestQueueCapacity; },
        std::chrono::seconds(60)));
}

// A caller that stays within its credit never loses a request to a full request queue: the frames
// beyond the queue's capacity wait with their credit held, so the sender stops at its window and not
// the queue, and every call is answered once the loop catches up. Small REQUEST frames packed many to
// a packet (a peer may send them so) put more than the queue's 1024 frames inside one 64 KiB window.
TEST_F(ServeLoopsTest, RequestsWithinTheCallersCreditOutlastAFullRequestQueue) {
    serve::ServeOptions options;
    options.hold = std::make_shared<serve::LoopHold>();
    options.hold->hold();
    auto handle = keep(serve::serve_service(parts(b), "echo", unary_handler(echo_handler), options));
    ASSERT_TRUE(handle);
    auto raw = caller(a, b);
    ASSERT_TRUE(raw.subscribe());

    constexpr uint64_t kCalls = serve::kRequestQueueCapacity + 76;
    const uint64_t delivered = b->receive()->counters.events_delivered.load();
    ASSERT_NO_FATAL_FAILURE(send_packed_calls(raw, kCalls));
    ASSERT_TRUE(settles([&] { return b->receive()->counters.events_delivered.load() >= delivered + kCalls; }));
    options.hold->release();
    EXPECT_TRUE(settles([&] { return raw.inbox->count() == kCalls; }))
        << raw.inbox->count() << " of " << kCalls << " calls answered";
    EXPECT_EQ(handle->served()->metrics->request_queue_dropped_total.load(), 0u);
}

// Calls without a deadline are all answered when the response sender is held up past the response
// queue's 1024 entries: answers that find the queue full wait for room (the service stops taking
// requests meanwhile, holding its callers' credit) instead of being dropped, which would leave such
// a call waiting for ever.
TEST_F(ServeLoopsTest, AnswersOutlastAResponseSenderHeldPastTheResponseQueue) {
    serve::ServeOptions options;
    auto gated = std::make_shared<GatedSender>(node_response_sender(parts(b)));
    options.sender = gated;
    auto handle = keep(serve::serve_rpc(parts(b), "echo", unary_handler(echo_handler), serve::PublicAccess{}, options));
    ASSERT_TRUE(handle);
    auto raw = caller(a, b);
    ASSERT_TRUE(raw.subscribe());

    constexpr uint64_t kCalls = serve::kResponseQueueCapacity + 76;
    ASSERT_NO_FATAL_FAILURE(send_packed_calls(raw, kCalls));
    // One answer held in the sender and a full queue behind it.
    const auto& metrics = handle->served()->metrics;
    ASSERT_TRUE(settles([&] {
        return gated->entered() && metrics->handler_invocations_total.load() >= serve::kResponseQueueCapacity + 1;
    }));
    gated->open();
    EXPECT_TRUE(settles([&] { return raw.inbox->count() == kCalls; }))
        << raw.inbox->count() << " of " << kCalls << " calls answered";
    EXPECT_EQ(metrics->response_queue_dropped_total.load(), 0u);
    EXPECT_EQ(metrics->handler_invocations_total.load(), kCalls);
}

// Records the requests the response sender task hands on.
class CapturingSender final : public ResponseSender {
public:
    rt::Task<Result<void, AdapterError>> send_response(ResponseSendRequest r) override {
        std::lock_guard lock(mu);
        sent.push_back(std::move(r));
        co_return Result<void, AdapterError>{};
    }
    uint64_t own_origin_hash() const noexcept override { return 0x5151; }
    std::optional<uint64_t> peer_origin_hash(uint64_t) const override { return std::nullopt; }
    std::mutex mu;
    std::vector<ResponseSendRequest> sent;
};

TEST(UnaryResponseSink, WaitsForRoomPastTheQueueAndUsesEachRouteOnce) {
    auto runtime = node::test::make_runtime(1);
    auto routes = std::make_shared<RecentCallTable>();
    auto reply_channels = std::make_shared<serve::ReplyChannelCache>();
    auto metrics = std::make_shared<ServiceMetrics>();
    auto backlog = std::make_shared<serve::ResponseBacklog>();
    auto queue = rt::mpsc::channel<ResponseSendRequest>(serve::kResponseQueueCapacity);
    serve::ResponseQueueReceiver rx = std::move(queue.second);
    auto sink = std::make_shared<serve::UnaryResponseSink>("echo", routes, reply_channels, std::move(queue.first),
                                                           0x5151, metrics, backlog);
    auto send = [&](uint64_t call_id) {
        RpcResponse response;
        response.body = Bytes::copy_from(std::string_view("r"));
        return sink->send(7, 0x2a, call_id, std::move(response));
    };
    routes->record(CallKey{7, 0x2a, 1}, 7);
    rt::block_on(runtime->handle(), send(1));
    EXPECT_EQ(routes->size(), 0u);  // the route goes with the response
    auto first = rx.try_recv();
    ASSERT_TRUE(first);
    backlog->taken();
    EXPECT_EQ(first->caller_node_id, std::optional<uint64_t>(7));
    EXPECT_EQ(first->reply_channel.str(), "echo.replies.000000000000002a");
    EXPECT_EQ(read_frame_header(first->frame.span())->origin_hash, 0x5151u);

    // Nobody takes the queue: 1024 are queued at once, the 1025th waits for room, nothing is dropped.
    for (uint64_t id = 1; id <= serve::kResponseQueueCapacity; ++id) rt::block_on(runtime->handle(), send(100 + id));
    EXPECT_TRUE(backlog->full());
    auto late = rt::spawn(runtime->handle(), send(100 + serve::kResponseQueueCapacity + 1));
    ASSERT_TRUE(node::test::eventually([&] { return backlog->pending() == serve::kResponseQueueCapacity + 1; }));
    EXPECT_FALSE(late.is_finished());
    EXPECT_EQ(reply_channels->size(), 1u);  // one caller origin, one cached reply channel

    // The sender task sends everything, in order, direct-only for a protected service; the waiting
    // response gets its room, and the task ends once the sink (the queue's only sender) is gone.
    auto capturing = std::make_shared<CapturingSender>();
    auto sender = rt::spawn(runtime->handle(), serve::response_sender_task(std::move(rx), capturing, true, backlog));
    late.join_blocking();
    sink.reset();
    sender.join_blocking();
    ASSERT_EQ(capturing->sent.size(), serve::kResponseQueueCapacity + 1);
    EXPECT_EQ(read_frame_header(capturing->sent.front().frame.span())->call_id, 101u);
    EXPECT_EQ(read_frame_header(capturing->sent.back().frame.span())->call_id, 101u + serve::kResponseQueueCapacity);
    for (const auto& r : capturing->sent) EXPECT_TRUE(r.direct_only);
    EXPECT_EQ(metrics->response_queue_dropped_total.load(), 0u);
    EXPECT_EQ(backlog->pending(), 0u);
}

// ---- access -----------------------------------------------------------------------------------------

TEST_F(ServeLoopsTest, ProtectedServicesNeedAnInstalledAuthority) {
    for (const serve::AccessOption& access :
         {serve::AccessOption(serve::SameOrgAccess{}), serve::AccessOption(serve::GrantedAccess{}),
          serve::AccessOption(serve::SubnetExportedAccess{1, {}, nullptr})}) {
        auto r = serve::serve_rpc(parts(b), "org", unary_handler(echo_handler), access);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(),
                  "protected service `org` requires an installed node authority; adopt one before serving");
        EXPECT_FALSE(b->rpc()->handlers->find(channel::channel_hash("org.requests")));
        EXPECT_FALSE(b->rpc()->served->get("org"));
    }
}

class AdoptedServeLoopsTest : public ServeLoopsTest {
protected:
    AdoptedServeLoopsTest() { adopt_b(authority_dir); }
    authority::test::AuthorityDir authority_dir;
};

TEST_F(AdoptedServeLoopsTest, ProtectedServicesRegisterStayOutOfThePublicAnnouncementAndRefuseUntilAdmission) {
    auto org = keep(serve::serve_rpc(parts(b), "org", unary_handler(echo_handler), serve::SameOrgAccess{}));
    auto granted = keep(serve::serve_rpc(parts(b), "granted", unary_handler(echo_handler), serve::GrantedAccess{}));
    auto exported = keep(serve::serve_rpc(parts(b), "exported", unary_handler(echo_handler),
                                          serve::SubnetExportedAccess{2, {}, nullptr}));
    ASSERT_TRUE(org && granted && exported);
    EXPECT_EQ(b->rpc()->served->get("org")->mode, serve::AnnouncementMode::SameOrg);
    EXPECT_EQ(b->rpc()->served->get("granted")->mode, serve::AnnouncementMode::Granted);
    EXPECT_EQ(b->rpc()->served->get("exported")->mode, serve::AnnouncementMode::Public);
    const auto announced = announce::complete_capabilities(*b->announce(), capability::CapabilitySet{}).set;
    EXPECT_FALSE(announced.contains("qrpc:org"));
    EXPECT_FALSE(announced.contains("qrpc:granted"));
    EXPECT_TRUE(announced.contains("qrpc:exported"));

    // A REQUEST without an admission proof is refused with the Denied bucket.
    auto raw = caller(a, b, "org");
    ASSERT_TRUE(raw.subscribe());
    ASSERT_TRUE(raw.call(1, "x"));
    ASSERT_TRUE(raw.call(2, "y"));
    ASSERT_TRUE(settles([&] { return raw.inbox->count() == 2; }));
    for (size_t i = 0; i < 2; ++i) {
        auto refused = raw.inbox->response(i);
        EXPECT_EQ(refused.status.wire(), 9);
        EXPECT_EQ(refused.body.as_string_view(), std::string_view("\x00", 1));
    }
    EXPECT_EQ(org->served()->metrics->handler_invocations_total.load(), 0u);

    // A subnet export without an organisation admission mode is taken back whole.
    auto refused =
        serve::serve_rpc(parts(b), "open", unary_handler(echo_handler), serve::SubnetExportedAccess{0, {}, nullptr});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "invalid protected registration: protected registration requires an org-protected admission mode, not "
              "PublicAuthenticated");
    EXPECT_FALSE(b->rpc()->handlers->find(channel::channel_hash("open.requests")));
    EXPECT_FALSE(b->rpc()->served->get("open"));
}

// ---- server-streaming -------------------------------------------------------------------------------

struct StreamProbe {
    std::atomic<int> finished{0};
};

// Emits as many chunks as the request body names ("5": five), all at once, then ends.
rt::Task<StreamOutcome> count_out(std::shared_ptr<StreamProbe> probe, RpcCallContext ctx, ResponseSink sink) {
    const int n = std::stoi(std::string(ctx.request.body.as_string_view()));
    for (int i = 0; i < n; ++i) EXPECT_TRUE(sink.try_send(Bytes::copy_from("chunk " + std::to_string(i))));
    probe->finished.fetch_add(1);
    co_return StreamOutcome{StreamSuccess{}};
}

bool is_end(const RpcResponse& r) {
    const RpcHeader* h = find_header_ignore_case(r.headers, kHeaderStreaming);
    return h && std::string_view(reinterpret_cast<const char*>(h->value.data()), h->value.size()) == "end";
}

TEST_F(ServeLoopsTest, StreamingChunksWaitForCreditAtThePumpAndEndAfterTheLast) {
    auto probe = std::make_shared<StreamProbe>();
    auto handle = keep(
        serve::serve_rpc_streaming(parts(b), "count", streaming_handler([probe](RpcCallContext ctx, ResponseSink sink) {
                                       return count_out(probe, std::move(ctx), std::move(sink));
                                   })));
    ASSERT_TRUE(handle);
    EXPECT_FALSE(handle->has_response_sender());
    const auto served = handle->served();
    auto raw = caller(a, b, "count");
    ASSERT_TRUE(raw.subscribe());

    RpcRequest request;
    request.service = "count";
    request.flags = FLAG_RPC_STREAMING_RESPONSE;
    request.headers = {RpcHeader::text(std::string(kHeaderStreamWindowInitial), "2")};
    request.body = Bytes::copy_from(std::string_view("5"));
    ASSERT_TRUE(raw.send_frame(build_request_frame(raw.origin(), 1, raw.request_hash(), request)));
    ASSERT_TRUE(settles([&] {
        return probe->finished.load() == 1 && served->metrics->streaming_chunks_emitted_total.load() == 2 &&
               raw.inbox->count() == 2;
    }));
    EXPECT_EQ(served->metrics->streaming_chunks_dropped_total.load(), 0u);
    EXPECT_EQ(served->recent_calls->size(), 1u);  // the call's route lives until its terminal response
    for (size_t granted = 3; granted <= 5; ++granted) {
        ASSERT_TRUE(raw.send_frame(build_stream_grant_frame(raw.origin(), 1, raw.request_hash(), 1)));
        ASSERT_TRUE(settles([&] { return raw.inbox->count() >= granted; }));
    }
    ASSERT_TRUE(settles([&] { return raw.inbox->count() == 6; }));
    for (size_t i = 0; i < 5; ++i) {
        auto chunk = raw.inbox->response(i);
        EXPECT_TRUE(chunk.status.is_ok());
        EXPECT_FALSE(is_end(chunk));
        EXPECT_EQ(chunk.body.as_string_view(), "chunk " + std::to_string(i));
    }
    EXPECT_TRUE(is_end(raw.inbox->response(5)));
    EXPECT_TRUE(raw.inbox->response(5).body.empty());
    ASSERT_TRUE(settles([&] { return served->recent_calls->size() == 0; }));

    // No chunk: only the end.
    request.headers.clear();
    request.body = Bytes::copy_from(std::string_view("0"));
    ASSERT_TRUE(raw.send_frame(build_request_frame(raw.origin(), 2, raw.request_hash(), request)));
    ASSERT_TRUE(settles([&] { return raw.inbox->count() == 7; }));
    EXPECT_EQ(raw.inbox->call_id(6), 2u);
    EXPECT_TRUE(is_end(raw.inbox->response(6)));
    EXPECT_EQ(served->metrics->streaming_chunks_emitted_total.load(), 5u);
}

// ---- client-streaming -------------------------------------------------------------------------------

struct UploadProbe {
    std::atomic<int> entered{0};
};

// Answers "<chunks>:<chunk,chunk,...>" once the upload ends.
rt::Task<UnaryOutcome> collect(std::shared_ptr<UploadProbe> probe, StreamCallContext, RequestStream requests) {
    probe->entered.fetch_add(1);
    std::vector<std::string> chunks;
    for (;;) {
        std::optional<Bytes> chunk = co_await requests.next();
        if (!chunk) break;
        chunks.emplace_back(chunk->as_string_view());
    }
    std::string out = std::to_string(chunks.size()) + ":";
    for (size_t i = 0; i < chunks.size(); ++i) out += (i ? "," : "") + chunks[i];
    RpcResponse r;
    r.body = Bytes::copy_from(out);
    co_return UnaryOutcome{std::move(r)};
}

class UploadLoopTest : public ServeLoopsTest {
protected:
    void SetUp() override {
        ServeLoopsTest::SetUp();
        handle = keep(serve::serve_rpc_client_stream(
            parts(b), "up", client_stream_handler([p = probe](StreamCallContext ctx, RequestStream s) {
                return collect(p, std::move(ctx), std::move(s));
            })));
        ASSERT_TRUE(handle);
        raw.emplace(RawCaller{*rt_, *clock, a, b, "up"});
        ASSERT_TRUE(raw->subscribe());
    }

    std::vector<uint8_t> open(uint64_t id, std::string_view body, bool end, std::vector<RpcHeader> headers = {},
                              uint64_t origin = 0) {
        RpcRequest request;
        request.service = "up";
        request.flags = FLAG_RPC_CLIENT_STREAMING_REQUEST | (end ? FLAG_RPC_REQUEST_END : 0);
        request.headers = std::move(headers);
        request.body = Bytes::copy_from(body);
        return build_request_frame(origin ? origin : raw->origin(), id, raw->request_hash(), request);
    }
    std::vector<uint8_t> chunk(uint64_t id, std::string_view body, bool end) {
        RequestChunk c;
        c.call_id = id;
        c.flags = end ? FLAG_RPC_REQUEST_END : 0;
        c.body = Bytes::copy_from(body);
        return build_chunk_frame(raw->origin(), id, raw->request_hash(), c);
    }
    // The response to `id` among the frames A received (grants skipped).
    std::optional<RpcResponse> response_to(uint64_t id) {
        std::lock_guard lock(raw->inbox->mu);
        for (const Bytes& f : raw->inbox->frames) {
            auto h = read_frame_header(f.span());
            if (h && h->kind == static_cast<uint8_t>(RpcFrameKind::Response) && h->call_id == id)
                return RpcResponse::decode(f.slice(32)).value();
        }
        return std::nullopt;
    }
    uint64_t granted_to(uint64_t id) {
        std::lock_guard lock(raw->inbox->mu);
        uint64_t sum = 0;
        for (const Bytes& f : raw->inbox->frames) {
            auto h = read_frame_header(f.span());
            if (h && h->call_id == id) sum += read_request_grant(f.span()).value_or(0);
        }
        return sum;
    }

    std::shared_ptr<UploadProbe> probe = std::make_shared<UploadProbe>();
    std::unique_ptr<serve::ServeHandle> handle;
    std::optional<RawCaller> raw;
};

TEST_F(UploadLoopTest, UploadsArriveInOrderAndMeteredOnesAreGrantedWhatTheHandlerTook) {
    EXPECT_FALSE(handle->has_response_sender());
    // The REQUEST body first, then the chunks; an empty END adds nothing.
    ASSERT_TRUE(raw->send_frame(open(1, "a", false)));
    ASSERT_TRUE(raw->send_frame(chunk(1, "b", false)));
    ASSERT_TRUE(raw->send_frame(chunk(1, "c", false)));
    ASSERT_TRUE(raw->send_frame(chunk(1, "", true)));
    // END on the REQUEST itself, with an empty body: an empty stream.
    ASSERT_TRUE(raw->send_frame(open(2, "", true)));
    // Metered: five chunks taken, five granted.
    std::vector<RpcHeader> window = {RpcHeader::text(std::string(kHeaderRequestWindowInitial), "8")};
    ASSERT_TRUE(raw->send_frame(open(3, "1", false, window)));
    for (int i = 2; i <= 5; ++i) ASSERT_TRUE(raw->send_frame(chunk(3, std::to_string(i), i == 5)));

    ASSERT_TRUE(settles([&] { return response_to(1) && response_to(2) && response_to(3); }));
    EXPECT_EQ(response_to(1)->body.as_string_view(), "3:a,b,c");
    EXPECT_EQ(response_to(2)->body.as_string_view(), "0:");
    EXPECT_EQ(response_to(3)->body.as_string_view(), "5:1,2,3,4,5");
    ASSERT_TRUE(settles([&] { return granted_to(3) == 5; }));
    EXPECT_EQ(granted_to(1), 0u);
    ASSERT_TRUE(settles([&] { return handle->served()->recent_calls->size() == 0; }));
}

TEST_F(UploadLoopTest, AMeteredRequestFromAnotherOriginIsDroppedAndCounted) {
    const auto served = handle->served();
    std::vector<RpcHeader> window = {RpcHeader::text(std::string(kHeaderRequestWindowInitial), "4")};
    // Delivered by A but claiming C's origin, consistently in the frame and the delivery.
    inject(b, served->request_channel_hash, a, origin_of(c), open(1, "x", true, window, origin_of(c)));
    ASSERT_TRUE(settles([&] { return served->metrics->credit_origin_rejected_total.load() == 1; }));
    // The same without the window header passes.
    inject(b, served->request_channel_hash, a, origin_of(c), open(2, "x", true, {}, origin_of(c)));
    ASSERT_TRUE(settles([&] { return served->metrics->handler_invocations_total.load() == 1; }));
    EXPECT_EQ(served->metrics->credit_origin_rejected_total.load(), 1u);
    // The invocation is counted before the handler's body runs: wait for the body too.
    EXPECT_TRUE(settles([&] { return probe->entered.load() == 1; }));
}

TEST_F(UploadLoopTest, StoppingMidUploadAnswersTheOpenCall) {
    ASSERT_TRUE(raw->send_frame(open(1, "a", false)));
    ASSERT_TRUE(settles([&] { return probe->entered.load() == 1; }));
    const auto served = handle->served();
    ASSERT_EQ(served->server->open_request_streams(), 1u);
    handle->release();
    ASSERT_TRUE(settles([&] { return response_to(1).has_value(); }));
    auto stopped = *response_to(1);
    EXPECT_EQ(stopped.status.wire(), 5);
    EXPECT_EQ(stopped.body.as_string_view(), "service stopped before the upload ended");
    EXPECT_EQ(served->server->open_request_streams(), 0u);
    ASSERT_TRUE(settles([&] { return served->server->in_flight() == 0; }));
}

rt::Task<StreamOutcome> drain_then_end(std::shared_ptr<UploadProbe> probe, StreamCallContext, RequestStream requests,
                                       ResponseSink) {
    probe->entered.fetch_add(1);
    for (;;) {
        std::optional<Bytes> chunk = co_await requests.next();
        if (!chunk) break;
    }
    co_return StreamOutcome{StreamSuccess{}};
}

TEST_F(ServeLoopsTest, StoppingADuplexServiceMidUploadAnswersTheOpenCall) {
    auto probe = std::make_shared<UploadProbe>();
    auto handle = keep(serve::serve_rpc_duplex(
        parts(b), "chat", duplex_handler([probe](StreamCallContext ctx, RequestStream s, ResponseSink out) {
            return drain_then_end(probe, std::move(ctx), std::move(s), std::move(out));
        })));
    ASSERT_TRUE(handle);
    auto raw = caller(a, b, "chat");
    ASSERT_TRUE(raw.subscribe());
    RpcRequest request;
    request.service = "chat";
    request.flags = FLAG_RPC_CLIENT_STREAMING_REQUEST | FLAG_RPC_STREAMING_RESPONSE;
    request.body = Bytes::copy_from(std::string_view("hi"));
    ASSERT_TRUE(raw.send_frame(build_request_frame(raw.origin(), 1, raw.request_hash(), request)));
    ASSERT_TRUE(settles([&] { return probe->entered.load() == 1; }));
    handle->release();
    ASSERT_TRUE(settles([&] { return raw.inbox->count() == 1; }));
    EXPECT_EQ(raw.inbox->response(0).status.wire(), 5);
    EXPECT_EQ(raw.inbox->response(0).body.as_string_view(), "service stopped before the upload ended");
}

// Loses the first data packet of one stream before the node's own bookkeeping sees it, as if it never
// arrived.
struct LoseFirstPacket final : receive::StreamBookkeeping {
    uint64_t stream_id = 0;
    std::shared_ptr<receive::StreamBookkeeping> inner;
    std::atomic<int> lost{0};
    bool admit(const receive::StreamDataPacket& p) override {
        if (p.header->stream_id() == stream_id && lost.exchange(1) == 0) return false;
        return inner ? inner->admit(p) : true;
    }
};

TEST_F(ServeLoopsTest, ALostRequestFrameIsSentAgainAndTheStreamGoesOn) {
    auto handle = keep(serve::serve_rpc(parts(b), "echo", unary_handler(echo_handler)));
    ASSERT_TRUE(handle);
    auto raw = caller(a, b);
    ASSERT_TRUE(raw.subscribe());
    auto loss = std::make_shared<LoseFirstPacket>();
    loss->stream_id = raw.request_hash() | kStreamBit;
    loss->inner = b->receive()->stream_bookkeeping.get();
    b->receive()->stream_bookkeeping.install(loss);

    ASSERT_TRUE(raw.call(1, "lost once"));
    ASSERT_TRUE(raw.call(2, "behind it"));
    // The retransmit loop runs on the node clock: the wait moves it until both are answered.
    ASSERT_TRUE(settles([&] { return raw.inbox->count() == 2; }));
    EXPECT_EQ(loss->lost.load(), 1);
    std::vector<std::string> bodies = {std::string(raw.inbox->response(0).body.as_string_view()),
                                       std::string(raw.inbox->response(1).body.as_string_view())};
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(bodies, (std::vector<std::string>{"behind it", "lost once"}));

    // Acknowledged: nothing of the request stream stays in flight at A.
    auto stream = a->peers()->peers->get(b->node_id())->session->streams().get(raw.request_hash() | kStreamBit);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(settles([&] {
        std::lock_guard lock(stream->mutex);
        return !stream->reliability->has_in_flight();
    }));
}

}  // namespace
}  // namespace qel::zere::rpc::test
