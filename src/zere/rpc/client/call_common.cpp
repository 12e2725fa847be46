#include "zere/rpc/client/call_common.hpp"

#include <atomic>
#include <limits>

#include <fmt/format.h>

#include "zere/connect/deadline.hpp"
#include "zere/rpc/client/observation.hpp"
#include "zere/rpc_wire/frame.hpp"

namespace qel::zere::rpc {

rt::Task<Result<OpenedCall, RpcError>> open_call(std::shared_ptr<const RpcClientCore> core, uint64_t target,
                                                 std::string service) {
    auto channels = core->tables->channels.get(core->origin_hash, target, service);
    if (!channels) co_return std::unexpected(std::move(channels.error()));
    std::shared_ptr<const ServiceChannels> ch = std::move(*channels);
    auto subscribed = co_await ensure_reply_subscription(core->tables, core->ports, core->clock, target, service,
                                                         ch->reply_name, ch->reply_hash);
    if (!subscribed) co_return std::unexpected(std::move(subscribed.error()));
    co_return OpenedCall{std::move(ch), next_call_id()};
}

AdapterError withdrawn_error(const CallBreak* broken, std::string_view fallback) {
    const auto why = broken ? broken->why() : nullptr;
    if (!why) return AdapterError::connection(std::string(fallback));
    if (auto failure = broken->failure()) return *failure;
    return AdapterError::connection(*why);
}

AdapterError broken_item_error(ResponseItem& item) {
    if (item.failure) return *item.failure;
    return AdapterError::connection(std::move(item.why));
}

RpcError withdrawn_text_error(const CallBreak* broken, std::string_view fallback) {
    AdapterError why = withdrawn_error(broken, fallback);
    RpcError e = RpcError::transport(std::move(why.message));
    e.peer_failure = std::move(why.peer_failure);
    return e;
}

rt::Task<Result<void, RpcError>> send_call_frame(std::shared_ptr<const RpcClientCore> core, CancelTarget at,
                                                 Bytes frame) {
    auto sent = co_await core->send(at.target, at.request_hash, at.request_stream_id, std::move(frame));
    if (!sent) co_return std::unexpected(RpcError::transport(std::move(sent.error())));
    co_return Result<void, RpcError>{};
}

rt::Task<Result<void, RpcError>> send_call_frame(std::shared_ptr<const RpcClientCore> core, CancelTarget at,
                                                 Bytes frame, std::optional<uint64_t> deadline_ns) {
    const uint64_t start = core->clock->monotonic_ns();
    if (!deadline_ns || *deadline_ns <= start || *deadline_ns == std::numeric_limits<uint64_t>::max()) {
        auto once = send_call_frame(core, at, std::move(frame));
        auto sent = co_await std::move(once);
        co_return sent;
    }
    auto clock = core->clock;
    auto op = core->send(at.target, at.request_hash, at.request_stream_id, std::move(frame));
    auto bounded = connect::until_deadline<Result<void, AdapterError>>(clock, *deadline_ns, std::move(op));
    auto sent = co_await std::move(bounded);
    if (!sent) {
        spawn_cancel_task(core, at);
        const uint64_t now = core->clock->monotonic_ns();
        co_return std::unexpected(RpcError::timeout(now > start ? (now - start) / 1'000'000 : 0));
    }
    if (!*sent) co_return std::unexpected(RpcError::transport(std::move(sent->error())));
    co_return Result<void, RpcError>{};
}

std::optional<RpcError> closed_service_answer(const RpcResponse& response, std::string_view service, uint64_t target) {
    // The wire status of the answer is fixed (peers speak it); only its exact body, naming the service
    // called, tells it from a handler's own Internal error.
    if (service.empty() || response.status.kind() != RpcStatus::Kind::Internal) return std::nullopt;
    std::string expected = fmt::format("the peer does not serve `{}`", service);
    if (response_body_message(response.body.span()) != expected) return std::nullopt;
    return RpcError::no_route(std::move(expected), target);
}

RpcError terminal_error(const RpcResponse& response, std::string& text, std::string_view service, uint64_t target) {
    if (auto closed = closed_service_answer(response, service, target)) {
        text = closed->to_string();
        return std::move(*closed);
    }
    std::string message = response_body_message(response.body.span());
    text = server_error_text(response.status.wire(), message);
    return RpcError::server_error(std::move(message), response.headers, response.status.wire());
}

namespace {
rt::Task<void> grant_task(std::shared_ptr<const RpcClientCore> core, CancelTarget at, Bytes frame) {
    auto sent = co_await core->send(at.target, at.request_hash, at.request_stream_id, std::move(frame));
    (void)sent;
}
}  // namespace

void spawn_stream_grant(const std::shared_ptr<const RpcClientCore>& core, const CancelTarget& at, uint32_t credits) {
    auto runtime = release_runtime();
    if (!runtime) runtime = core->runtime;
    Bytes frame(build_stream_grant_frame(at.origin_hash, at.call_id, at.request_hash, credits));
    rt::spawn(*runtime, grant_task(core, at, std::move(frame))).detach();
}

namespace {

struct Race {
    rt::Notify wake;
    std::atomic<bool> done{false};
};

rt::Task<void> race_branch(rt::Task<void> branch, std::shared_ptr<Race> race) {
    co_await std::move(branch);
    race->done.store(true, std::memory_order_release);
    race->wake.notify_one();  // stored when the waiter is not parked yet
}

// Aborts the branches still running when the wait ends, whatever the way out.
struct RaceTasks {
    std::vector<rt::JoinHandle<void>> handles;
    ~RaceTasks() {
        for (auto& h : handles) h.abort();
    }
};

}  // namespace

rt::Task<void> first_of(rt::RuntimeHandle runtime, std::vector<rt::Task<void>> branches) {
    auto race = std::make_shared<Race>();
    RaceTasks tasks;
    tasks.handles.reserve(branches.size());
    // Tasks of their own (not an Asio parallel group): an abort reaches a task even before it started.
    // They share this task's strand, so the race wakes no other worker.
    for (auto& b : branches) {
        rt::Task<void> branch = race_branch(std::move(b), race);  // named: see the g++ 12 note in runtime/runtime.hpp
        rt::JoinHandle<void> h = co_await rt::spawn_beside(runtime, std::move(branch));
        tasks.handles.push_back(std::move(h));
    }
    while (!race->done.load(std::memory_order_acquire)) co_await race->wake.wait();
}

rt::RuntimeHandle task_runtime_of(const RpcClientCore& core) {
    auto current = rt::RuntimeHandle::current();
    return current ? *current : core.runtime;
}

RpcHeader window_header(std::string_view name, uint32_t window) {
    return RpcHeader::text(name, std::to_string(window));
}

}  // namespace qel::zere::rpc
