// The caller-side observer (set_observer) and the per-service metrics snapshot of ZereRpc.
//
// The observer is the core's queued observer: the call path offers each event to a queue of 1024
// without waiting (overflow is counted in the process-wide observer_dropped_total), and one task on the
// mesh's runtime hands the events, in order, to the Python callable with the interpreter lock taken.
// The callable's exceptions are discarded.

#include "rpc/zere_rpc.hpp"
#include "zere/node/node.hpp"
#include "zere/rpc/metrics.hpp"
#include "zere/rpc/node_parts.hpp"
#include "zere/rpc/observer.hpp"
#include "zere/rpc/rpc_component.hpp"

namespace qel::py {

namespace {

struct RpcCallEventObject {
    zr::RpcCallEvent event;
};

struct ServiceMetricsObject {
    zr::ServiceMetricsSnapshot m;
};

struct RpcMetricsSnapshotObject {
    pyb::list services;  // ServiceMetrics objects, shared by every read
    uint64_t observer_dropped_total = 0;
};

// The snapshot's histograms are cumulative already: element i counts every value up to bound i,
// element 11 the total.
pyb::list cumulative(const std::array<uint64_t, zr::kLatencyBucketCount>& b) {
    pyb::list out;
    for (uint64_t v : b) out.append(pyb::int_(v));
    return out;
}

}  // namespace

pyb::object set_observer(RpcObject& self, const pyb::object& callback) {
    auto& slot = *self.node->rpc()->observer;
    if (is_none(callback)) {
        slot.clear();
        return pyb::none();
    }
    if (!PyCallable_Check(callback.ptr())) throw pyb::type_error("observer must be a callable or None");
    auto fn = std::make_shared<PyRef>(callback);
    zr::ObserverCallback deliver = [fn](const zr::RpcCallEvent& ev) {
        InterpreterEntry entry;
        if (!entry) return;
        try {
            fn->get()(pyb::cast(RpcCallEventObject{ev}));
        } catch (pyb::error_already_set& e) {
            e.restore();
            PyErr_Clear();
        } catch (...) {
        }
    };
    auto started = zr::start_queued_observer(zr::RpcNodeParts::of(*self.node).runtime, std::move(deliver));
    started.task.detach();
    slot.set(started.observer);
    return pyb::none();
}

pyb::object metrics_snapshot(RpcObject& self) {
    zr::RpcMetricsSnapshot snap = self.node->rpc()->metrics->full_snapshot();
    RpcMetricsSnapshotObject out;
    for (auto& s : snap.services) out.services.append(pyb::cast(ServiceMetricsObject{std::move(s)}));
    out.observer_dropped_total = snap.observer_dropped_total;
    return pyb::cast(std::move(out));
}

void register_metrics_types(pyb::module_& m) {
    pyb::class_<RpcCallEventObject> ev(m, "RpcCallEvent", "One completed outbound RPC call, as the observer sees it.",
                                       pyb::is_final());
    ev.def_property_readonly(
        "caller", [](const RpcCallEventObject& o) { return o.event.caller; }, "The calling node's id (this node).");
    ev.def_property_readonly(
        "callee", [](const RpcCallEventObject& o) { return o.event.callee; }, "The id of the node the call targeted.");
    ev.def_property_readonly(
        "method", [](const RpcCallEventObject& o) { return o.event.method; }, "The service name called.");
    ev.def_property_readonly(
        "latency_ms", [](const RpcCallEventObject& o) { return o.event.latency_ms; },
        "The call's duration in ms, from its start to its outcome.");
    ev.def_property_readonly(
        "status_kind",
        [](const RpcCallEventObject& o) {
        return std::string(zr::RpcCallEvent::status_kind_text(o.event.status_kind));
        },
        "`ok`, `error`, `timeout` or `canceled`.");
    ev.def_property_readonly(
        "status_message",
        [](const RpcCallEventObject& o) -> pyb::object {
            if (o.event.status_kind != zr::RpcCallEvent::StatusKind::Error || !o.event.status_message)
                return pyb::none();
            return pyb::str(*o.event.status_message);
        },
        "The call's error text when `status_kind` is `error`, else None.");
    ev.def_property_readonly(
        "request_bytes", [](const RpcCallEventObject& o) { return o.event.request_bytes; },
        "The size of the request body in bytes.");
    ev.def_property_readonly(
        "response_bytes", [](const RpcCallEventObject& o) { return o.event.response_bytes; },
        "The size of the response body in bytes (0 without one).");
    ev.def_property_readonly(
        "direction", [](const RpcCallEventObject&) { return std::string(zr::RpcCallEvent::direction()); },
        "Always `outbound`: only the calling side reports calls.");
    ev.def_property_readonly(
        "ts_unix_ms", [](const RpcCallEventObject& o) { return o.event.ts_unix_ms; },
        "When the call finished, in ms since the Unix epoch (the node's wall clock).");

    pyb::class_<ServiceMetricsObject> sm(
        m, "ServiceMetrics",
        "Per-service caller- and server-side counters at a point in time; element of\n"
        "RpcMetricsSnapshot.services. Histograms are cumulative over the bounds 0.005, 0.01, 0.025, 0.05,\n"
        "0.1, 0.25, 0.5, 1, 2.5, 5, 10 s (inclusive) and +inf.",
        pyb::is_final());
#define QEL_METRIC(field, doc) \
    sm.def_property_readonly(  \
        #field, [](const ServiceMetricsObject& o) { return o.m.field; }, doc)
    QEL_METRIC(service, "The service name (`__overflow__` for the names past the registry's 4096).");
    QEL_METRIC(calls_total, "Caller side: calls to the service that finished, whatever their outcome.");
    QEL_METRIC(errors_no_route, "Caller side: calls that found no route to a serving node.");
    QEL_METRIC(errors_timeout, "Caller side: calls that ran past their deadline.");
    QEL_METRIC(errors_server, "Caller side: calls the serving node answered with an error.");
    QEL_METRIC(errors_transport,
               "Caller side: calls that ended without an answer: the send failed, the call was cancelled or its stream "
               "gave up.");
    sm.def_property_readonly(
        "in_flight", [](const ServiceMetricsObject& o) { return static_cast<int64_t>(o.m.in_flight); },
        "Caller side: calls to the service running now.");
    QEL_METRIC(latency_sum_ns, "Caller side: the summed duration of the finished calls, in ns.");
    QEL_METRIC(latency_count, "Caller side: the number of durations in `latency_sum_ns`.");
    sm.def_property_readonly(
        "latency_buckets", [](const ServiceMetricsObject& o) { return cumulative(o.m.latency_buckets); },
        "Caller side: 12 cumulative counts of call durations over the class's bounds (the last is the total).");
    QEL_METRIC(handler_invocations_total, "Server side: handler runs started.");
    QEL_METRIC(handler_panics_total,
               "Server side: handler runs that ended in a fault the server caught instead of an answer.");
    sm.def_property_readonly(
        "handler_in_flight", [](const ServiceMetricsObject& o) { return static_cast<int64_t>(o.m.handler_in_flight); },
        "Server side: handler runs in progress now.");
    QEL_METRIC(handler_duration_sum_ns, "Server side: the summed duration of the finished handler runs, in ns.");
    QEL_METRIC(handler_duration_count, "Server side: the number of durations in `handler_duration_sum_ns`.");
    sm.def_property_readonly(
        "handler_duration_buckets",
        [](const ServiceMetricsObject& o) { return cumulative(o.m.handler_duration_buckets); },
        "Server side: 12 cumulative counts of handler durations over the class's bounds (the last is the total).");
    QEL_METRIC(streaming_chunks_emitted_total, "Server side: response chunks sent by streaming handlers.");
    QEL_METRIC(streaming_chunks_dropped_total,
               "Server side: response chunks dropped (sent after the call's response side ended).");
    QEL_METRIC(capability_denied_total, "Server side: requests refused by the capability or admission gate.");
#undef QEL_METRIC

    pyb::class_<RpcMetricsSnapshotObject> snap(
        m, "RpcMetricsSnapshot",
        "Snapshot of the node's per-service RPC metrics registry, as ZereRpc.metrics_snapshot returns it.",
        pyb::is_final());
    snap.def_property_readonly(
        "services", [](const RpcMetricsSnapshotObject& o) { return pyb::list(o.services); },
        "One `ServiceMetrics` per service name the node has counted, ordered by name (a new list each read).");
    snap.def_property_readonly(
        "observer_dropped_total", [](const RpcMetricsSnapshotObject& o) { return o.observer_dropped_total; },
        "Call events the observers of this process dropped because their queue of 1024 was full (never reset).");
}

}  // namespace qel::py
