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
    ev.def_property_readonly("caller", [](const RpcCallEventObject& o) { return o.event.caller; });
    ev.def_property_readonly("callee", [](const RpcCallEventObject& o) { return o.event.callee; });
    ev.def_property_readonly("method", [](const RpcCallEventObject& o) { return o.event.method; });
    ev.def_property_readonly("latency_ms", [](const RpcCallEventObject& o) { return o.event.latency_ms; });
    ev.def_property_readonly("status_kind", [](const RpcCallEventObject& o) {
        return std::string(zr::RpcCallEvent::status_kind_text(o.event.status_kind));
    });
    ev.def_property_readonly("status_message", [](const RpcCallEventObject& o) -> pyb::object {
        if (o.event.status_kind != zr::RpcCallEvent::StatusKind::Error || !o.event.status_message) return pyb::none();
        return pyb::str(*o.event.status_message);
    });
    ev.def_property_readonly("request_bytes", [](const RpcCallEventObject& o) { return o.event.request_bytes; });
    ev.def_property_readonly("response_bytes", [](const RpcCallEventObject& o) { return o.event.response_bytes; });
    ev.def_property_readonly("direction",
                             [](const RpcCallEventObject&) { return std::string(zr::RpcCallEvent::direction()); });
    ev.def_property_readonly("ts_unix_ms", [](const RpcCallEventObject& o) { return o.event.ts_unix_ms; });

    pyb::class_<ServiceMetricsObject> sm(
        m, "ServiceMetrics",
        "Per-service caller- and server-side counters at a point in time; element of\n"
        "RpcMetricsSnapshot.services. Histograms are cumulative over the bounds 0.005, 0.01, 0.025, 0.05,\n"
        "0.1, 0.25, 0.5, 1, 2.5, 5, 10 s (inclusive) and +inf.",
        pyb::is_final());
#define QEL_METRIC(field) sm.def_property_readonly(#field, [](const ServiceMetricsObject& o) { return o.m.field; })
    QEL_METRIC(service);
    QEL_METRIC(calls_total);
    QEL_METRIC(errors_no_route);
    QEL_METRIC(errors_timeout);
    QEL_METRIC(errors_server);
    QEL_METRIC(errors_transport);
    sm.def_property_readonly("in_flight",
                             [](const ServiceMetricsObject& o) { return static_cast<int64_t>(o.m.in_flight); });
    QEL_METRIC(latency_sum_ns);
    QEL_METRIC(latency_count);
    sm.def_property_readonly("latency_buckets",
                             [](const ServiceMetricsObject& o) { return cumulative(o.m.latency_buckets); });
    QEL_METRIC(handler_invocations_total);
    QEL_METRIC(handler_panics_total);
    sm.def_property_readonly("handler_in_flight",
                             [](const ServiceMetricsObject& o) { return static_cast<int64_t>(o.m.handler_in_flight); });
    QEL_METRIC(handler_duration_sum_ns);
    QEL_METRIC(handler_duration_count);
    sm.def_property_readonly("handler_duration_buckets",
                             [](const ServiceMetricsObject& o) { return cumulative(o.m.handler_duration_buckets); });
    QEL_METRIC(streaming_chunks_emitted_total);
    QEL_METRIC(streaming_chunks_dropped_total);
    QEL_METRIC(capability_denied_total);
#undef QEL_METRIC

    pyb::class_<RpcMetricsSnapshotObject> snap(
        m, "RpcMetricsSnapshot",
        "Snapshot of the node's per-service RPC metrics registry, as ZereRpc.metrics_snapshot returns it.",
        pyb::is_final());
    snap.def_property_readonly("services", [](const RpcMetricsSnapshotObject& o) { return pyb::list(o.services); });
    snap.def_property_readonly("observer_dropped_total",
                               [](const RpcMetricsSnapshotObject& o) { return o.observer_dropped_total; });
}

}  // namespace qel::py
