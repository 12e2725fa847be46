// ZereOsDaemonSdk (its own runtime and one ZereOS core: start, register a daemon, shut down) and
// ZereOsDaemonHandle (control events, log lines, capabilities, metadata, graceful shutdown), the
// blocking classes of the ZereOS daemon-author face.

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "boundary/bridge.hpp"
#include "identity/identity.hpp"
#include "mesh/zere_caps.hpp"
#include "mesh/zere_frame.hpp"
#include "platform/fs.hpp"
#include "zereos/objects.hpp"
#include "zereos/zereos.hpp"

namespace qel::py::zereos_faces {

void define_blocking_classes(Registrar& r) {
    pyb::module_& m = r.module();

    // ---- ZereOsDaemonSdk ----
    pyb::class_<SdkObject> sdk(m, "ZereOsDaemonSdk",
                               "ZereOS daemon-author SDK. Construct with `ZereOsDaemonSdk.start(config=None)`,\n"
                               "register daemons with `sdk.register_daemon(daemon, identity)` and tear down with\n"
                               "`sdk.shutdown()`. Dispatched actions go to a LoggingDispatcher, which records them\n"
                               "in memory.",
                               pyb::is_final());
    sdk.def_static(
        "start",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kStartSpec, a, k);
        if (!is_none(args[0]) && !PyDict_Check(args[0].ptr()))
            convert_arg("config", [&] { raise_downcast(args[0], "PyDict"); });
        std::optional<uint64_t> cap = opt_u64_arg("control_capacity", args[1]);
        zo::ZereOsConfig config = parse_meshos_config(args[0]);
        if (cap) config.control_capacity = *cap == 0 ? 1 : static_cast<size_t>(*cap);
        std::shared_ptr<RuntimeGuard> guard;
        try {
            guard = RuntimeGuard::create();
        } catch (const std::exception& e) {
            raise_sdk("runtime_start_failed", std::string("building the runtime failed: ") + e.what());
        }
        auto started =
            zo::ZereOsRuntime::start(guard->handle(), std::move(config), std::make_shared<zo::LoggingDispatcher>());
        if (!started) {
            release_guard(guard);
            raise_sdk(started.error().kind, started.error().message);
        }
        if (cap) (*started)->sdk()->control_capacity = *cap == 0 ? 1 : static_cast<size_t>(*cap);
        auto obj = std::make_unique<SdkObject>();
        obj->guard = std::move(guard);
        obj->core = std::move(*started);
        return obj;
        },
        "start(config=None, control_capacity=None)\n--\n\n"
        "Start a ZereOS runtime on a runtime of its own. `config` keys: this_node, tick_interval_ms (500),\n"
        "event_queue_capacity (1024), action_queue_capacity (1024), freshness_window_ms (300000) and\n"
        "future_skew_ms (30000): signed commands and ICE commits stamped outside these windows are refused,\n"
        "and one already applied is refused as \"replayed\". `control_capacity` (8) sizes each daemon's\n"
        "control channel; 0 means 1.");
    sdk.def(
        "register_daemon",
        [](SdkObject& self, pyb::args a, pyb::kwargs k) -> pyb::object {
            Args args = match_args(kRegisterSpec, a, k);
            IdentityObject& id = convert_arg("identity", [&]() -> IdentityObject& { return identity_arg(args[1]); });
            StateLock::Shared hold(self.lock);
            if (!self.core) raise_sdk("already_shutdown", kSdkConsumed);
            auto bridge = zereos_daemon_bridge(args[0]);
            zere::EntityKeypair keypair = id.id.keypair();
            auto h = register_on(*self.core, std::move(bridge), keypair);
            auto obj = std::make_unique<HandleObject>();
            obj->name = h->name();
            obj->daemon_id = h->id();
            obj->guard = self.guard;
            obj->snapshots = self.core->snapshot_cell();
            obj->metadata.name = obj->name;
            obj->metadata.node_id = self.core->this_node();
            obj->metadata.daemon_id = obj->daemon_id;
            if (auto snap = obj->snapshots->load()) obj->metadata.peers = snap->peers;
            obj->core = std::move(h);
            return pyb::cast(std::move(obj));
        },
        "register_daemon(self, /, daemon, identity)\n--\n\n"
        "Register `daemon` (an object with `name` and `process`) under `identity`; returns its\n"
        "ZereOsDaemonHandle.");
    sdk.def(
        "dropped_control_events",
        [](SdkObject& self) {
        StateLock::Shared hold(self.lock);
        if (!self.core) raise_sdk("already_shutdown", kSdkConsumed);
        return self.core->control_router()->dropped_control_events();
        },
        "dropped_control_events(self, /)\n--\n\n"
        "Control events dropped because a daemon's control channel was full.");
    sdk.def(
        "shutdown", [](SdkObject& self) { sdk_shutdown(self); },
        "shutdown(self, /)\n--\n\nStop the ZereOS core. Consumes the SDK.");
    sdk.def(
        "__enter__", [](pyb::object self) { return self; }, "__enter__(self, /)\n--\n\n");
    sdk.def(
        "__exit__",
        [](SdkObject& self, pyb::args a, pyb::kwargs k) {
        match_args(kSdkExitSpec, a, k);
        if (self.core) sdk_shutdown(self);
        return false;
        },
        "__exit__(self, /, _exc_type=None, _exc_value=None, _exc_traceback=None)\n--\n\n");
    sdk.def("__repr__", [](SdkObject& self) {
        uint64_t dropped = self.core ? self.core->control_router()->dropped_control_events() : 0;
        return fmt::format("ZereOsDaemonSdk(active={}, dropped_control_events={})", self.core ? "true" : "false",
                           dropped);
    });
    r.add_class("ZereOsDaemonSdk", sdk);

    // ---- ZereOsDaemonHandle ----
    pyb::class_<HandleObject> handle(m, "ZereOsDaemonHandle",
                                     "Handle to a registered daemon: owns the daemon's control-event channel, the\n"
                                     "surface for publishing logs, and graceful shutdown.",
                                     pyb::is_final());
    handle.def_property_readonly(
        "daemon_id", [](HandleObject& self) { return self.daemon_id; },
        "The daemon id (origin hash of its identity); stable for the handle's whole lifetime, shutdown included.");
    handle.def_property_readonly(
        "daemon_name", [](HandleObject& self) { return self.name; },
        "The daemon's name; stable for the handle's whole lifetime, shutdown included.");
    handle.def(
        "metadata",
        [](HandleObject& self) {
        Borrow b(self.borrow, Borrow::Mode::shared);
        self.need();
        return daemon_metadata_dict(self.metadata);
        },
        "metadata(self, /)\n--\n\nThe cached metadata view; `refresh_metadata()` for fresh peers and maintenance. A "
        "dict\n"
        "with the keys `node_id`, `daemon_id`, `daemon_name`, `maintenance_state` (a dict: `kind`, one of\n"
        "\"Active\", \"EnteringMaintenance\", \"DrainFailed\", ..., with `since_ms` beside any other kind,\n"
        "`deadline_remaining_ms` while entering maintenance and `reason` for a failed drain) and `peers`\n"
        "(peer node id -> a dict of `rtt_ms`, `health`, `maintenance`, `cpu_load_1m`, `mem_used_bytes`,\n"
        "`mem_total_bytes`, `disk_used_bytes`, `disk_total_bytes`, `saturation_trend`, `capability_set`,\n"
        "`software_version` and `forked_from`, None where unknown).");
    handle.def(
        "refresh_metadata",
        [](HandleObject& self) {
        Borrow b(self.borrow, Borrow::Mode::exclusive);
        self.need();
        if (auto snap = self.snapshots->load()) {
            self.metadata.maintenance = snap->local_maintenance;
            self.metadata.peers = snap->peers;
        }
        self.metadata.name = self.core->name();
        return daemon_metadata_dict(self.metadata);
        },
        "refresh_metadata(self, /)\n--\n\nRead the runtime's latest snapshot into the view and return it (the dict of\n"
        "metadata(): `node_id`, `daemon_id`, `daemon_name`, `maintenance_state` and `peers`).");
    handle.def(
        "next_control",
        [](HandleObject& self, pyb::args a, pyb::kwargs k) -> pyb::object {
            Args args = match_args(kNextSpec, a, k);
            std::optional<uint64_t> t = opt_u64_arg("timeout_ms", args[0]);
            Borrow b(self.borrow, Borrow::Mode::exclusive);
            auto h = self.need();
            auto e = blocking_wait(self.guard, receive(std::move(h), t), "ZereOsDaemonHandle");
            if (!e) return pyb::none();
            return control_event_dict(*e);
        },
        "next_control(self, /, timeout_ms=None)\n--\n\n"
        "Wait for the next control event; None on timeout or once the channel is closed. The event is a\n"
        "dict whose `kind` is \"Shutdown\" or \"DrainStart\" (with `grace_period_ms`), \"DrainFinish\",\n"
        "\"BackpressureOn\" (with `level`, a float) or \"BackpressureOff\".");
    handle.def(
        "try_next_control",
        [](HandleObject& self) -> pyb::object {
            Borrow b(self.borrow, Borrow::Mode::exclusive);
            auto e = self.need()->try_next_control();
            if (!e) return pyb::none();
            return control_event_dict(*e);
        },
        "try_next_control(self, /)\n--\n\nThe next queued control event, or None without waiting (a dict of `kind`,\n"
        "with `grace_period_ms` or `level` as next_control describes).");
    handle.def(
        "publish_log",
        [](HandleObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kLogSpec, a, k);
        std::string level = convert_arg("level", [&] { return to_str(args[0]); });
        std::string message = convert_arg("message", [&] { return to_str(args[1]); });
        Borrow b(self.borrow, Borrow::Mode::shared);
        zo::LogLevel l = parse_log_level(level);
        auto r = self.need()->publish_log(l, message);
        if (!r) raise_sdk(r.error().kind, r.error().message);
        },
        "publish_log(self, /, level, message)\n--\n\n"
        "Queue a log line (trace|debug|info|warn|error) tagged with the daemon id; never waits.");
    handle.def(
        "publish_capabilities",
        [](HandleObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kCapsSpec, a, k);
        check_caps_arg(args[0]);
        Borrow b(self.borrow, Borrow::Mode::shared);
        self.need();
        parse_caps(args[0]);
        },
        "publish_capabilities(self, /, caps=None)\n--\n\n"
        "Check a capability dict (hardware, software, models, tools, tags, limits, metadata).");
    handle.def(
        "graceful_shutdown",
        [](HandleObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kGraceSpec, a, k);
        std::optional<uint64_t> g = opt_u64_arg("grace_ms", args[0]);
        Borrow b(self.borrow, Borrow::Mode::exclusive);
        self.need();
        handle_graceful(self, g.value_or(kDefaultGraceMs));
        },
        "graceful_shutdown(self, /, grace_ms=None)\n--\n\n"
        "Send Shutdown, wait for the daemon to leave or the grace period (5 s) to end, then unregister.");
    handle.def(
        "__enter__", [](pyb::object self) { return self; }, "__enter__(self, /)\n--\n\n");
    handle.def(
        "__exit__",
        [](HandleObject& self, pyb::args a, pyb::kwargs k) {
        match_args(kSdkExitSpec, a, k);
        if (!self.core) return false;
        Borrow b(self.borrow, Borrow::Mode::exclusive);
        if (self.core) handle_graceful(self, kDefaultGraceMs);
        return false;
        },
        "__exit__(self, /, _exc_type=None, _exc_value=None, _exc_traceback=None)\n--\n\n");
    handle.def("__repr__", [](HandleObject& self) {
        return fmt::format("ZereOsDaemonHandle(daemon_id={}, name={}, active={})", hex_id(self.daemon_id),
                           quoted_escaped(self.name), self.core ? "true" : "false");
    });
    r.add_class("ZereOsDaemonHandle", handle);
}

}  // namespace qel::py::zereos_faces
