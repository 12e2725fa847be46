#include "zere/rpc/server/call.hpp"

#include <string_view>

#include "base/record_codec.hpp"

namespace qel::zere::rpc {

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

rt::Task<void> RpcCancelSignal::cancelled() const {
    // Registered before the flag is read, so a cancel between the two is not missed.
    rt::Notified waiter = notify_.notified();
    if (is_cancelled()) co_return;
    co_await waiter.wait();
}

rt::Task<bool> RpcCancelSignal::cancelled_unless_abandoned() const {
    rt::Notified waiter = notify_.notified();
    if (is_cancelled()) co_return true;
    const bool woken = co_await waiter.wait_unless_cancelled();
    co_return woken;
}

std::optional<TraceContext> extract_trace_context(std::span<const RpcHeader> headers) {
    std::optional<std::string> traceparent;
    std::optional<std::string> tracestate;
    for (const RpcHeader& h : headers) {
        const bool parent = ascii_iequals(h.name, kHeaderTraceparent);
        if (!parent && !ascii_iequals(h.name, kHeaderTracestate)) continue;
        if (!utf8_valid(h.value_text())) continue;
        (parent ? traceparent : tracestate) = std::string(h.value_text());
    }
    if (!traceparent) return std::nullopt;
    return TraceContext{std::move(*traceparent), tracestate.value_or(std::string())};
}

}  // namespace qel::zere::rpc
