#pragma once
// Helpers of the calling-side tests: a call-layer core over a recording wire instead of a node, so a
// test sees every frame a call sends and hands responses to the client frame router itself.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <atomic>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "support/wait.hpp"
#include "zere/channel/membership_client.hpp"
#include "zere/rpc/client/router.hpp"
#include "zere/rpc/client/zere_rpc.hpp"
#include "zere/rpc/metrics.hpp"
#include "zere/rpc/observer.hpp"
#include "zere/rpc_wire/frame.hpp"

namespace qel::zere::rpc::test {

inline constexpr uint64_t kTarget = 0x7777;
inline constexpr uint64_t kOwnNode = 0x1234;
inline constexpr uint64_t kOwnOrigin = 0xff;

inline Bytes bytes_of(std::string_view s) { return Bytes::copy_from(s); }
inline std::string str_of(const Bytes& b) { return std::string(b.as_string_view()); }

// One frame a call sent.
struct WireFrame {
    uint64_t target = 0;
    uint64_t channel_hash = 0;
    uint64_t stream_id = 0;
    Bytes frame;

    uint8_t kind() const { return frame.size() > 0 ? frame[0] : 0; }
    uint64_t call_id() const { return read_frame_header(frame.span())->call_id; }
    RpcRequest request() const { return *RpcRequest::decode(frame.slice(kFramePrefixLen)); }
    RequestChunk chunk() const { return *RequestChunk::decode(frame.slice(kFramePrefixLen)); }
};

// Records the frames; `fail` makes sends fail with the given error.
class RecordingWire {
public:
    rt::Task<Result<void, AdapterError>> send(uint64_t target, uint64_t hash, uint64_t stream, Bytes frame) {
        // A stalled REQUEST waits as one short of stream credit would (until released or abandoned).
        if (frame.size() > 0 && frame[0] == static_cast<uint8_t>(RpcFrameKind::Request) && stall_requests_.load()) {
            auto released = release_.notified();
            if (stall_requests_.load()) co_await released.wait();
        }
        std::optional<AdapterError> failure;
        {
            std::lock_guard lock(mu_);
            if (fail_) {
                failure = *fail_;
                if (fail_once_) fail_.reset();
            } else {
                frames_.push_back(WireFrame{target, hash, stream, std::move(frame)});
            }
        }
        cv_.notify_all();
        if (failure) co_return std::unexpected(*failure);
        co_return Result<void, AdapterError>{};
    }

    void stall_requests(bool on) {
        stall_requests_.store(on);
        if (!on) release_.notify_all();
    }

    void fail_with(AdapterError e, bool once = false) {
        std::lock_guard lock(mu_);
        fail_ = std::move(e);
        fail_once_ = once;
    }

    std::vector<WireFrame> frames() const {
        std::lock_guard lock(mu_);
        return frames_;
    }
    std::vector<WireFrame> of_kind(RpcFrameKind k) const {
        std::vector<WireFrame> out;
        for (auto& f : frames())
            if (f.kind() == static_cast<uint8_t>(k)) out.push_back(f);
        return out;
    }
    // Waits (bounded) until `n` frames of kind `k` were sent.
    bool wait_for(RpcFrameKind k, size_t n, std::chrono::milliseconds bound = std::chrono::seconds(5)) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, bound, [&] {
            size_t c = 0;
            for (auto& f : frames_)
                if (f.kind() == static_cast<uint8_t>(k)) ++c;
            return c >= n;
        });
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<WireFrame> frames_;
    std::optional<AdapterError> fail_;
    bool fail_once_ = false;
    std::atomic<bool> stall_requests_{false};
    rt::Notify release_;
};

inline rt::Task<Result<void, AdapterError>> wire_send(std::shared_ptr<RecordingWire> wire, uint64_t t, uint64_t h,
                                                      uint64_t s, Bytes f) {
    auto r = co_await wire->send(t, h, s, std::move(f));
    co_return r;
}

// Membership answers scripted per attempt (accepted when the script runs out).
struct ScriptedMembership {
    std::mutex mu;
    std::vector<Result<channel::MembershipReply, AdapterError>> script;
    size_t calls = 0;
    size_t reannounces = 0;
    uint64_t marker = 5;
    std::function<void()> after_exchange;  // runs after each exchange (e.g. to replace the session)

    Result<channel::MembershipReply, AdapterError> next() {
        std::lock_guard lock(mu);
        size_t i = calls++;
        if (i < script.size()) return script[i];
        return channel::MembershipReply{true, std::nullopt};
    }
};

inline rt::Task<Result<channel::MembershipReply, AdapterError>> scripted_exchange(
    std::shared_ptr<ScriptedMembership> m) {
    auto r = m->next();
    if (m->after_exchange) m->after_exchange();
    co_return r;
}

inline rt::Task<Result<void, AdapterError>> scripted_reannounce(std::shared_ptr<ScriptedMembership> m) {
    {
        std::lock_guard lock(m->mu);
        ++m->reannounces;
    }
    co_return Result<void, AdapterError>{};
}

inline channel::MembershipReply rejected(std::optional<channel::AckReason> reason) {
    return channel::MembershipReply{false, reason};
}

// A call-layer core without a node: the recording wire, scripted membership, a router for the reply
// channel, metrics and an observer slot.
struct ClientHarness {
    std::shared_ptr<rt::Runtime> runtime;
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<RecordingWire> wire = std::make_shared<RecordingWire>();
    std::shared_ptr<ScriptedMembership> membership = std::make_shared<ScriptedMembership>();
    std::shared_ptr<ClientTables> tables;
    std::shared_ptr<RpcMetricsRegistry> metrics = std::make_shared<RpcMetricsRegistry>();
    std::shared_ptr<ObserverSlot> observer = std::make_shared<ObserverSlot>();
    std::shared_ptr<RpcClientCore> core;
    std::unique_ptr<RpcClient> router;
    std::vector<uint64_t> installed_handlers;

    ClientHarness() {
        rt::RuntimeOptions o;
        o.worker_threads = 2;
        runtime = *rt::Runtime::create(o);
        tables = std::make_shared<ClientTables>(clock);
        core = std::make_shared<RpcClientCore>();
        core->node_id = kOwnNode;
        core->origin_hash = kOwnOrigin;
        core->runtime = runtime->handle();
        core->clock = clock;
        core->tables = tables;
        core->metrics = metrics;
        core->observer = observer;
        core->send = [w = wire](uint64_t t, uint64_t h, uint64_t s, FrameParts f) {
            return wire_send(w, t, h, s, f.joined());
        };
        auto ports = std::make_shared<SubscriptionPorts>();
        ports->request_membership = [m = membership](uint64_t, channel::ChannelName, std::optional<uint64_t>) {
            return scripted_exchange(m);
        };
        ports->reannounce = [m = membership] { return scripted_reannounce(m); };
        ports->session_marker = [m = membership](uint64_t) {
            std::lock_guard lock(m->mu);
            return m->marker;
        };
        ports->install_handler = [this](uint64_t h) { installed_handlers.push_back(h); };
        core->ports = ports;
        router = std::make_unique<RpcClient>(tables->pending);
    }
    ~ClientHarness() { runtime->shutdown(); }

    ZereRpc rpc() const { return ZereRpc(core); }

    // A RESPONSE for `call_id` as the server would send it, routed as if from `from`.
    void respond(uint64_t call_id, RpcResponse response, uint64_t from = kTarget) {
        Bytes frame(build_response_frame(0xabc, call_id, 0x99, response));
        router->on_inbound_frame(frame, from);
    }
    void respond_status(uint64_t call_id, uint16_t status, std::string_view body, uint64_t from = kTarget,
                        std::vector<RpcHeader> headers = {}) {
        RpcResponse r;
        r.status = RpcStatus::from_wire(status);
        r.body = bytes_of(body);
        r.headers = std::move(headers);
        respond(call_id, std::move(r), from);
    }
    void grant_upload(uint64_t call_id, uint32_t credits, uint64_t from = kTarget) {
        Bytes frame(build_request_grant_frame(0xabc, call_id, 0x99, credits));
        router->on_inbound_frame(frame, from);
    }
};

// Keeps every event it is given.
class CapturingObserver final : public RpcObserver {
public:
    void observe(RpcCallEvent event) override {
        std::lock_guard lock(mu_);
        events_.push_back(std::move(event));
    }
    std::vector<RpcCallEvent> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }

private:
    mutable std::mutex mu_;
    std::vector<RpcCallEvent> events_;
};

// Bounded wait for a condition made true by other threads.
using qel::test::eventually;

}  // namespace qel::zere::rpc::test
