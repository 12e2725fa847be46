// AsyncZereOsDaemonSdk and AsyncZereOsDaemonHandle, the awaitable twins of the ZereOS daemon-author
// classes: each takes the core out of a blocking object and guards it with an asynchronous lock, so
// that its members wait on the awaitable runtime.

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

void define_awaitable_classes(Registrar& r) {
    pyb::module_& m = r.module();

    // ---- AsyncZereOsDaemonSdk ----
    pyb::class_<AsyncSdkObject> asdk(m, "AsyncZereOsDaemonSdk",
                                     "Async sibling of `ZereOsDaemonSdk`. Constructed via\n"
                                     "`from_sync(sdk)`; consumes the sync SDK's inner.\n\n"
                                     "Sync equivalent: :class:`ZereOsDaemonSdk`.",
                                     pyb::is_final());
    asdk.def_static(
        "from_sync",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kFromSdkSpec, a, k);
        if (!pyb::isinstance<SdkObject>(args[0]))
            convert_arg("sdk", [&] { raise_downcast(args[0], "ZereOsDaemonSdk"); });
        SdkObject& s = args[0].cast<SdkObject&>();
        std::unique_ptr<zo::ZereOsRuntime> core;
        {
            StateLock::Exclusive hold(s.lock);
            if (!s.core) raise_sdk("already_shutdown", kAsyncSdkConsumed);
            core = std::move(s.core);
        }
        auto obj = std::make_unique<AsyncSdkObject>();
        obj->cell = std::make_shared<SdkCell>();
        obj->cell->core = std::move(core);
        obj->guard = s.guard;
        return obj;
        },
        "from_sync(sdk)\n--\n\n"
        "Consume a sync `ZereOsDaemonSdk`, transferring its\nunderlying SDK. The sync SDK becomes `already_shutdown`\n"
        "afterward.");
    asdk.def(
        "register_daemon",
        [](AsyncSdkObject& self, pyb::args a, pyb::kwargs k) -> pyb::object {
            Args args = match_args(kRegisterSpec, a, k);
            IdentityObject& id = convert_arg("identity", [&]() -> IdentityObject& { return identity_arg(args[1]); });
            auto bridge = zereos_daemon_bridge(args[0]);
            zere::EntityKeypair keypair = id.id.keypair();
            auto cell = self.cell;
            rt::MutexGuard g = try_cell(*cell, "SDK");
            if (!cell->core) raise_sdk("already_shutdown", kAsyncSdkConsumed);
            auto h = register_on(*cell->core, std::move(bridge), keypair);
            g.unlock();
            auto obj = std::make_unique<AsyncHandleObject>();
            obj->name = h->name();
            obj->daemon_id = h->id();
            obj->guard = self.guard;
            obj->cell = std::make_shared<HandleCell>();
            obj->cell->core = std::move(h);
            return pyb::cast(std::move(obj));
        },
        "register_daemon(self, /, daemon, identity)\n--\n\n"
        "Register a daemon. Synchronous: returns an `AsyncZereOsDaemonHandle` directly, so async callers\n"
        "stay in the async lane without conversion.");
    asdk.def(
        "dropped_control_events",
        [](AsyncSdkObject& self) {
        rt::MutexGuard g = try_cell(*self.cell, "SDK");
        if (!self.cell->core) raise_sdk("already_shutdown", kAsyncSdkConsumed);
        return self.cell->core->control_router()->dropped_control_events();
        },
        "dropped_control_events(self, /)\n--\n\n"
        "Control events dropped because a daemon's control channel was full. Sync.");
    asdk.def(
        "shutdown",
        [](AsyncSdkObject& self) {
        return make_awaitable(async_sdk_shutdown(self.cell, self.cell->take_turn()), outcome_to_py);
        },
        "shutdown(self, /)\n--\n\nAwaitable runtime shutdown. Consumes the SDK.");
    asdk.def("__repr__", [](AsyncSdkObject& self) {
        return fmt::format("AsyncZereOsDaemonSdk(active={})", self.cell->active() ? "true" : "false");
    });
    r.add_class("AsyncZereOsDaemonSdk", asdk);

    // ---- AsyncZereOsDaemonHandle ----
    pyb::class_<AsyncHandleObject> ah(m, "AsyncZereOsDaemonHandle",
                                      "Async sibling of `ZereOsDaemonHandle`. Constructed via\n"
                                      "`from_sync(handle)`; consumes the sync handle's inner.\n\n"
                                      "Sync equivalent: :class:`ZereOsDaemonHandle`.",
                                      pyb::is_final());
    ah.def_static(
        "from_sync",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kFromHandleSpec, a, k);
        if (!pyb::isinstance<HandleObject>(args[0]))
            convert_arg("handle", [&] { raise_downcast(args[0], "ZereOsDaemonHandle"); });
        HandleObject& h = args[0].cast<HandleObject&>();
        Borrow b(h.borrow, Borrow::Mode::exclusive);
        if (!h.core) raise_sdk("already_shutdown", kHandleConsumed);
        auto obj = std::make_unique<AsyncHandleObject>();
        obj->name = h.name;
        obj->daemon_id = h.daemon_id;
        obj->guard = h.guard;
        obj->cell = std::make_shared<HandleCell>();
        obj->cell->core = std::exchange(h.core, nullptr);
        return obj;
        },
        "from_sync(handle)\n--\n\n"
        "Consume a sync `ZereOsDaemonHandle`, transferring its\nunderlying core handle. The sync handle becomes\n"
        "`already_shutdown` afterward (calling any of its methods\nraises that error).");
    ah.def_property_readonly(
        "daemon_id", [](AsyncHandleObject& self) { return self.daemon_id; },
        "The daemon id (origin hash of its identity); stable for the handle's whole lifetime, shutdown included.");
    ah.def_property_readonly(
        "daemon_name", [](AsyncHandleObject& self) { return self.name; },
        "The daemon's name; stable for the handle's whole lifetime, shutdown included.");
    ah.def(
        "try_next_control",
        [](AsyncHandleObject& self) -> pyb::object {
            rt::MutexGuard g = try_cell(*self.cell, "handle");
            if (!self.cell->core) return pyb::none();
            auto e = self.cell->core->try_next_control();
            if (!e) return pyb::none();
            return control_event_dict(*e);
        },
        "try_next_control(self, /)\n--\n\n"
        "Non-blocking control-event receive. Sync — no awaiting.\nReturns the next event as a dict or `None` if the "
        "channel\nis empty / closed / the handle was already shut down. The dict has\n`kind`, and "
        "`grace_period_ms` or `level` as ZereOsDaemonHandle.next_control\ndescribes.");
    ah.def(
        "next_control",
        [](AsyncHandleObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kNextSpec, a, k);
        std::optional<uint64_t> t = opt_u64_arg("timeout_ms", args[0]);
        return make_awaitable(async_receive(self.cell, self.cell->take_turn(), t),
                              [](const std::optional<zo::ControlEvent>& e) {
            return e ? pyb::object(control_event_dict(*e)) : pyb::object(pyb::none());
        });
        },
        "next_control(self, /, timeout_ms=None)\n--\n\n"
        "Awaitable control-event receive. Returns the event as a\ndict on success, or `None` on `timeout_ms` elapse / "
        "runtime\nshutdown. The dict has `kind`, and `grace_period_ms` or `level`\nas "
        "ZereOsDaemonHandle.next_control describes.");
    ah.def(
        "publish_log",
        [](AsyncHandleObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kLogSpec, a, k);
        std::string level = convert_arg("level", [&] { return to_str(args[0]); });
        std::string message = convert_arg("message", [&] { return to_str(args[1]); });
        zo::LogLevel l = parse_log_level(level);
        rt::MutexGuard g = try_cell(*self.cell, "handle");
        if (!self.cell->core) raise_sdk("already_shutdown", kHandleConsumed);
        auto r = self.cell->core->publish_log(l, message);
        if (!r) raise_sdk(r.error().kind, r.error().message);
        },
        "publish_log(self, /, level, message)\n--\n\n"
        "Publish a log line. Sync — non-blocking enqueue on the\nsubstrate's log ring.");
    ah.def(
        "publish_capabilities",
        [](AsyncHandleObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kCapsSpec, a, k);
        check_caps_arg(args[0]);
        rt::MutexGuard g = try_cell(*self.cell, "handle");
        if (!self.cell->core) raise_sdk("already_shutdown", kHandleConsumed);
        parse_caps(args[0]);
        },
        "publish_capabilities(self, /, caps=None)\n--\n\nPublish capabilities. Sync.");
    ah.def(
        "graceful_shutdown",
        [](AsyncHandleObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kGraceSpec, a, k);
        std::optional<uint64_t> g = opt_u64_arg("grace_ms", args[0]);
        return make_awaitable(async_graceful(self.cell, self.cell->take_turn(), g.value_or(kDefaultGraceMs)),
                              outcome_to_py);
        },
        "graceful_shutdown(self, /, grace_ms=None)\n--\n\n"
        "Awaitable graceful shutdown. Consumes the inner — subsequent\ncalls raise `already_shutdown`.");
    ah.def("__repr__", [](AsyncHandleObject& self) {
        return fmt::format("AsyncZereOsDaemonHandle(daemon_id={}, name={}, active={})", hex_id(self.daemon_id),
                           quoted_escaped(self.name), self.cell->active() ? "true" : "false");
    });
    r.add_class("AsyncZereOsDaemonHandle", ah);
}

}  // namespace qel::py::zereos_faces
