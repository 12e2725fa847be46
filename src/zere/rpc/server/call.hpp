#pragma once
// The serving side's per-call pieces shared by every call shape: the call key, the cancel signal, the
// organisation-admitted caller, the contexts handed to handlers and the handlers' outcomes.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "zere/rpc/client/call_options.hpp"
#include "zere/rpc/serve_loop/org_admission.hpp"
#include "zere/rpc_wire/envelope.hpp"
#include "zere/rpc_wire/headers.hpp"

namespace qel::zere::rpc {

// A call as the server knows it: the delivering node, the caller's origin hash (frame offset 4) and the
// call id (frame offset 12). Two callers, or one caller with two origins, never collide.
struct CallKey {
    uint64_t sender_node_id = 0;
    uint64_t origin_hash = 0;
    uint64_t call_id = 0;
    friend bool operator==(const CallKey&, const CallKey&) = default;
};

// The cancel state of one call, shared by the landing, the handler task and the handler.
// `cancel` is what an inbound CANCEL does; `cancel_locally` is what the server itself does when it
// gives up on a call (its deadline, a pump starved of credit): both wake the handler, but only the
// first makes the call answer "cancelled".
// What a cancel of the call breaks off besides its waiters: a task's wait armed on the signal while it
// runs (server_state.hpp's until_cancelled); called once, from the thread that cancels.
class CancelHook {
public:
    virtual ~CancelHook() = default;
    virtual void interrupt() = 0;
};

class RpcCancelSignal {
public:
    void cancel() {
        by_peer_.store(true, std::memory_order_release);
        cancel_locally();
    }
    void cancel_locally() {
        cancelled_.store(true, std::memory_order_release);
        notify_.notify_all();
        std::vector<std::shared_ptr<CancelHook>> hooks;
        {
            std::lock_guard lock(hooks_mu_);
            hooks.swap(hooks_);
        }
        for (const auto& h : hooks) h->interrupt();
    }
    // The hook is interrupted by the first cancel (at once when the call already is cancelled) unless
    // disarmed before. The flag is written before the hooks are taken, and read here under their lock:
    // a hook armed while a cancel runs is either taken by it or sees the flag.
    void arm(const std::shared_ptr<CancelHook>& hook) {
        {
            std::lock_guard lock(hooks_mu_);
            if (!is_cancelled()) {
                hooks_.push_back(hook);
                return;
            }
        }
        hook->interrupt();
    }
    void disarm(const CancelHook* hook) {
        std::lock_guard lock(hooks_mu_);
        std::erase_if(hooks_, [hook](const std::shared_ptr<CancelHook>& h) { return h.get() == hook; });
    }
    // The service stopped while the call's upload was still open: no further chunk can arrive.
    void stop_by_service() {
        stopped_.store(true, std::memory_order_release);
        cancel_locally();
    }
    bool is_cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
    // Raised by an inbound CANCEL.
    bool cancelled_by_peer() const noexcept { return by_peer_.load(std::memory_order_acquire); }
    bool stopped_by_service() const noexcept { return stopped_.load(std::memory_order_acquire); }
    // Completes once the call is cancelled (at once when it already is).
    rt::Task<void> cancelled() const;
    // The same wait for racing: true once the call is cancelled, false when the wait itself was
    // cancelled first (nothing thrown, so the loser of a race ends without unwinding).
    rt::Task<bool> cancelled_unless_abandoned() const;

private:
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> by_peer_{false};
    std::atomic<bool> stopped_{false};
    rt::Notify notify_;
    std::mutex hooks_mu_;
    std::vector<std::shared_ptr<CancelHook>> hooks_;
};

// The verified caller of an organisation call (filled by organisation admission).
using AdmittedCaller = serve::AdmittedCaller;

// What a unary or server-streaming handler receives.
struct RpcCallContext {
    RpcRequest request;
    std::optional<TraceContext> trace_context;
    std::shared_ptr<RpcCancelSignal> cancel;
    uint64_t caller_node_id = 0;
    uint64_t caller_origin_hash = 0;
    uint64_t call_id = 0;
    std::optional<AdmittedCaller> admitted_caller;
};

// What a client-streaming or duplex handler receives; the body is the request stream's first chunk and
// the sending node travels in the RequestStream.
struct StreamCallContext {
    std::vector<RpcHeader> headers;
    std::optional<TraceContext> trace_context;
    std::shared_ptr<RpcCancelSignal> cancel;
    uint64_t caller_origin_hash = 0;
    uint64_t call_id = 0;
    uint64_t deadline_ns = 0;  // Unix ns; 0 = none
};

// Handler outcomes. A handler that throws instead of returning "panics": the call answers status 6
// "handler panicked: {}" with the exception's what(), or "<non-string panic>" for anything else.
struct HandlerError {
    std::string message;
};
struct ApplicationStatus {
    uint16_t code = 0;
    Bytes body;
};
struct StreamSuccess {};
// Unary and client-streaming: a whole response, an error text or an application status.
using UnaryOutcome = std::variant<RpcResponse, HandlerError, ApplicationStatus>;
// Server-streaming and duplex: the chunks went through the sink; the end is success, an error text or
// an application status.
using StreamOutcome = std::variant<StreamSuccess, HandlerError, ApplicationStatus>;

// The trace context of a request's headers: the last "traceparent" and "tracestate" (names ignoring
// ASCII case, values that are not UTF-8 skipped); none without a traceparent.
std::optional<TraceContext> extract_trace_context(std::span<const RpcHeader> headers);

}  // namespace qel::zere::rpc
