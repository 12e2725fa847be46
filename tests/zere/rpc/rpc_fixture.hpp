#pragma once
// Three started nodes on 127.0.0.1 for the RPC tests: A (the caller), B (the server) and C (a second
// caller or server), connected pairwise, each side's entity id bound on the other as a signed
// announcement binds it, all on one manual clock. Heartbeats, session and eviction time-outs are long,
// so advancing the clock by what a test needs (deadlines, credit waits) loses no peer.
//
// The nodes' resend timers run on that manual clock too, so a datagram lost on a loaded machine is
// sent again only when the clock moves. A step the test waits for (`run`, `drive_until_finished`)
// therefore moves the clock with real time once it has waited 50 ms, and fails the test instead of
// hanging when it has not ended within its bound.
//
// Services are served on the serve loop (serve_loop/serve_loop.hpp): RpcServer's landing for the handler's
// call shape, the awaited respond step, the capability-auth gate.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/announce/state.hpp"
#include "zere/channel/handler_table.hpp"
#include "zere/channel/membership_arm.hpp"
#include "zere/channel/membership_client.hpp"
#include "zere/channel/publish_frame.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/folds/capability_ingest.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/identity/node_id.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/peers/entity_binding.hpp"
#include "zere/rpc/node_parts.hpp"
#include "zere/rpc/rpc_component.hpp"
#include "zere/rpc/serve_loop/serve_loop.hpp"
#include "zere/rpc/server/response_send.hpp"
#include "zere/rpc/server/rpc_server.hpp"
#include "zere/rpc_wire/frame.hpp"

#include "support/wait.hpp"

#include "zere/authority/authority_fixture.hpp"
#include "zere/folds/folds.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/support/nodes.hpp"

namespace qel::zere::rpc::test {

using Node = std::shared_ptr<node::ZereNode>;

// Answers every request with its own body and headers.
inline rt::Task<UnaryOutcome> echo_handler(RpcCallContext ctx) {
    RpcResponse response;
    response.body = ctx.request.body;
    co_return UnaryOutcome{std::move(response)};
}

inline constexpr uint64_t kStreamBit = 1ULL << 48;

// How a step's wait treats the manual clock: moved with real time once the step has waited 50 ms
// (a lost datagram is sent again), or left where the test put it (for steps whose outcome the test
// reads off the clock to the millisecond, such as a cache entry's age; a lost datagram then fails the
// step at its bound).
enum class ClockDrive { WithRealTime, Still };

inline constexpr std::chrono::seconds kStepBound{120};

// Waits for `task` to finish, moving `clock` as `drive` says; false when it had not finished within
// `bound` of real time.
template <class T>
bool drive_until_finished(const rt::JoinHandle<T>& task, rt::ManualClock& clock,
                          ClockDrive drive = ClockDrive::WithRealTime, std::chrono::milliseconds bound = kStepBound) {
    using std::chrono::steady_clock;
    constexpr auto kPoll = std::chrono::milliseconds(5);
    constexpr auto kStill = std::chrono::milliseconds(50);
    const auto started = steady_clock::now();
    auto moved_to = started + kStill;
    while (!task.is_finished()) {
        const auto now = steady_clock::now();
        if (now - started >= bound) return task.is_finished();
        if (drive == ClockDrive::WithRealTime && now > moved_to) {
            clock.advance(now - moved_to);
            moved_to = now;
        }
        std::this_thread::sleep_for(kPoll);  // the poll step of this wait, which moves the clock with real time
    }
    return true;
}

// Runs `task` on `runtime` to its end (see drive_until_finished). A task that does not finish within
// `bound` is aborted and the step throws, which fails the test with that text.
template <class T>
T run_step(rt::Runtime& runtime, rt::ManualClock& clock, rt::Task<T> task, ClockDrive drive = ClockDrive::WithRealTime,
           std::chrono::milliseconds bound = kStepBound) {
    auto handle = rt::spawn(runtime.handle(), std::move(task));
    if (!drive_until_finished(handle, clock, drive, bound)) {
        handle.abort();
        throw std::runtime_error("a test step did not end within " +
                                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) +
                                 " s");
    }
    auto r = handle.join_blocking();
    if (!r) throw std::runtime_error("a test step's task ended without its value: " + r.error().message);
    return std::move(*r);
}

struct ReplyInbox final : channel::ChannelFrameSink {
    void on_frame(const channel::ChannelFrame& f) override {
        std::lock_guard lock(mu);
        frames.push_back(f.event.buffer);
    }
    size_t count() const {
        std::lock_guard lock(mu);
        return frames.size();
    }
    // The i-th frame's response envelope.
    RpcResponse response(size_t i) const {
        std::lock_guard lock(mu);
        auto r = RpcResponse::decode(frames.at(i).slice(32));
        EXPECT_TRUE(r);
        return r ? *r : RpcResponse{};
    }
    uint64_t call_id(size_t i) const {
        std::lock_guard lock(mu);
        return read_frame_header(frames.at(i).span())->call_id;
    }
    mutable std::mutex mu;
    std::vector<Bytes> frames;
};

// A caller on `from` of `service` on `to`, on the fixture's runtime and clock.
struct RawCaller {
    rt::Runtime& runtime;
    rt::ManualClock& clock;
    Node from, to;
    std::string service;
    std::shared_ptr<ReplyInbox> inbox = std::make_shared<ReplyInbox>();

    uint64_t origin() const { return derive_origin_hash(from->identity().entity_id()); }
    uint64_t request_hash() const { return channel::channel_hash(serve::request_channel_name(service)); }

    // Registers the reply handler and subscribes the reply channel named after `as_origin` at `to`.
    Result<void, AdapterError> subscribe(std::optional<uint64_t> as_origin = std::nullopt) {
        const std::string reply = serve::reply_channel_name(service, as_origin.value_or(origin()));
        (void)from->rpc()->handlers->register_handler(channel::channel_hash(reply), inbox);
        auto ctx = channel::membership_client_context(*from, *from->channel());
        return run_step(
            runtime, clock,
            channel::request_membership_async(
                ctx, to->node_id(), channel::SubscribeRequest{channel::ChannelName::make(reply).value(), {}, {}}));
    }

    Result<void, AdapterError> send_frame(std::vector<uint8_t> frame) {
        auto ctx = channel::PublishSendContext::from_node(*from);
        std::vector<Bytes> events{Bytes(std::move(frame))};
        return run_step(
            runtime, clock,
            channel::send_to_subscriber(ctx, events, to->node_id(), request_hash(), request_hash() | kStreamBit, true));
    }

    Result<void, AdapterError> call(uint64_t call_id, std::string_view body, std::vector<RpcHeader> headers = {},
                                    uint64_t deadline_ns = 0) {
        RpcRequest request;
        request.service = service;
        request.headers = std::move(headers);
        request.body = Bytes::copy_from(body);
        request.deadline_ns = deadline_ns;
        return send_frame(build_request_frame(origin(), call_id, request_hash(), request));
    }
};

// Records every frame a serve loop hands to the node's response sender, then sends it on.
class RecordingSender final : public ResponseSender {
public:
    explicit RecordingSender(std::shared_ptr<ResponseSender> inner) : inner_(std::move(inner)) {}
    rt::Task<Result<void, AdapterError>> send_response(ResponseSendRequest r) override {
        {
            std::lock_guard lock(mu_);
            frames_.push_back(r.whole_frame());
        }
        auto sent = co_await inner_->send_response(std::move(r));
        co_return sent;
    }
    uint64_t own_origin_hash() const noexcept override { return inner_->own_origin_hash(); }
    std::optional<uint64_t> peer_origin_hash(uint64_t node_id) const override {
        return inner_->peer_origin_hash(node_id);
    }

    // The responses sent so far for `call_id` (frames without the channel hash: the envelope at 24).
    std::vector<RpcResponse> responses(uint64_t call_id) const {
        std::lock_guard lock(mu_);
        std::vector<RpcResponse> out;
        for (const Bytes& f : frames_) {
            auto h = read_frame_header(f.span());
            if (!h || h->kind != static_cast<uint8_t>(RpcFrameKind::Response) || h->call_id != call_id) continue;
            if (auto r = RpcResponse::decode(f.slice(kFrameHeaderLen))) out.push_back(std::move(*r));
        }
        return out;
    }

private:
    std::shared_ptr<ResponseSender> inner_;
    mutable std::mutex mu_;
    std::vector<Bytes> frames_;
};

class RpcFixture : public ::testing::Test {
protected:
    void SetUp() override {
        a = make(0xA1);
        b = make(kBSeed, b_config);
        c = make(0xC3);
        ASSERT_TRUE(a && b && c);
        pair(b, a);
        pair(c, a);
        pair(c, b);
        for (const Node& n : {a, b, c}) node::start_arc(n);
        for (const Node& on : {a, b, c}) {
            for (const Node& of : {a, b, c}) {
                if (on == of) continue;
                // Bound here, or already by the greeting of the handshake.
                ASSERT_LE(peers::bind_peer_entity(*on->peers(), of->node_id(), of->identity().entity_id()),
                          peers::EntityBinding::AlreadyBound);
            }
        }
    }

    void TearDown() override {
        handles.clear();
        for (const Node& n : {a, b, c})
            if (n) (void)rt::block_on(rt_->handle(), node::shutdown(*n));
    }

    Node make(uint8_t seed_byte, const std::function<void(node::ZereNodeConfig&)>& tweak = {}) {
        return node::test::make_steady_node(node::test::seeded_keypair(seed_byte), rt_->handle(), clock, tweak);
    }

    // `acceptor` (not started) accepts the handshake that `initiator` sends.
    void pair(const Node& acceptor, const Node& initiator) {
        ASSERT_TRUE(node::test::pair_nodes(*rt_, *acceptor, *initiator));
    }

    static RpcNodeParts parts(const Node& n) { return RpcNodeParts::of(*n); }

    // Runs a step of the test to its end, the clock moving while it waits as `step_drive` says (see
    // run_step).
    template <class T>
    T run(rt::Task<T> task) {
        return run_step(*rt_, *clock, std::move(task), step_drive);
    }

    // Waits for `pred`, which the nodes make true over the network: the clock moves with real time
    // while it waits (a datagram lost on a loaded machine is sent again when its resend timer comes
    // due), by at most `node_bound`. Keep that below every deadline the test has not crossed yet; the
    // default is far below the nodes' own time-outs (an hour and more).
    bool settles(const std::function<bool()>& pred, std::chrono::nanoseconds node_bound = kSettleNodeBound) {
        return qel::test::eventually_advancing(*clock, pred, node_bound);
    }
    static constexpr std::chrono::seconds kSettleNodeBound{20};

    // Serves `service` on `on` with `handler`; the handle is kept until the test ends (or released by
    // the test through the returned pointer).
    serve::RpcServiceHandle* serve(const Node& on, const std::string& service, RpcServer::Handler handler,
                                   serve::ServeOptions options = {}) {
        auto served = serve::serve_service(parts(on), service, std::move(handler), std::move(options));
        EXPECT_TRUE(served) << (served ? "" : served.error().to_string());
        if (!served) return nullptr;
        handles.push_back(std::make_unique<serve::RpcServiceHandle>(std::move(*served)));
        return handles.back().get();
    }
    serve::RpcServiceHandle* serve_unary(const Node& on, const std::string& service,
                                         std::function<rt::Task<UnaryOutcome>(RpcCallContext)> fn) {
        return serve(on, service, unary_handler(std::move(fn)));
    }
    serve::RpcServiceHandle* serve_echo(const Node& on, const std::string& service = "echo") {
        return serve_unary(on, service, echo_handler);
    }

    // Indexes a signed announcement of `on` itself (its next version, ttl 300 s) that lets only the
    // nodes in `allowed` call it.
    static bool allow_only(const Node& on, std::vector<uint64_t> allowed) {
        capability::CapabilityAnnouncement own;
        own.node_id = on->node_id();
        own.entity_id = on->identity().entity_id();
        own.version = on->announce()->version->fetch_add(1) + 1;
        own.ttl_secs = 300;
        own.allowed_nodes = std::move(allowed);
        own.sign(on->identity());
        return capability::ingest_announcement(*on->folds()->capability_index, own).has_value();
    }

    // The seed byte B's identity is made from (an authority directory for B signs this identity).
    static constexpr uint8_t kBSeed = 0xB2;

    // B is built adopted by the organisation of `dir` (call from a derived fixture's constructor; `dir`
    // must outlive the test).
    void adopt_b(authority::test::AuthorityDir& dir) {
        dir.node = node::test::seeded_keypair(kBSeed);
        dir.write_membership();
        b_config = [&dir](node::ZereNodeConfig& c) { c.node_authority_dir = dir.dir; };
    }

    // Applied to B's configuration before it is built (set it in a derived fixture's constructor).
    std::function<void(node::ZereNodeConfig&)> b_config;
    std::shared_ptr<rt::Runtime> rt_ = node::test::make_runtime(4);
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    // How `run` treats the clock; a test that reads ages off the clock to the millisecond sets Still.
    ClockDrive step_drive = ClockDrive::WithRealTime;
    Node a, b, c;
    std::vector<std::unique_ptr<serve::RpcServiceHandle>> handles;
};

}  // namespace qel::zere::rpc::test
