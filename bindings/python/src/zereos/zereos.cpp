// The ZereOS daemon-author face: ZereOsDaemonSdk (its own runtime and one ZereOS core), the adapter
// that makes a Python object a daemon of that core, ZereOsDaemonHandle (control events, log lines,
// metadata, graceful shutdown) and the awaitable twins AsyncZereOsDaemonSdk / AsyncZereOsDaemonHandle,
// which take the core out of a blocking object and guard it with an asynchronous lock.
//
// This file: the waits and shutdowns the classes run, the argument tables, what the Deck client reaches
// of an SDK, and the registration in the module's order.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "boundary/bridge.hpp"
#include "mesh/zere_caps.hpp"
#include "mesh/zere_frame.hpp"
#include "runtime/time.hpp"
#include "zereos/objects.hpp"
#include "zereos/zereos.hpp"

namespace qel::py {

namespace zo = qel::zereos;
using namespace zereos_faces;

namespace zereos_faces {

rt::Task<std::optional<zo::ControlEvent>> receive(std::shared_ptr<zo::ZereOsDaemonHandle> h,
                                                  std::optional<uint64_t> timeout_ms) {
    if (!timeout_ms) {
        auto wait = h->next_control();
        co_return co_await std::move(wait);
    }
    if (auto ready = h->try_next_control()) co_return ready;
    if (*timeout_ms == 0) co_return std::nullopt;
    auto wait = h->next_control();
    auto r = co_await rt::timeout(std::chrono::nanoseconds(ns_of_ms(*timeout_ms)), std::move(wait));
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
}

rt::Task<int> graceful(std::shared_ptr<zo::ZereOsDaemonHandle> h, uint64_t grace_ms) {
    auto job = h->graceful_shutdown(ns_of_ms(grace_ms));
    co_await std::move(job);
    h.reset();  // the last reference unregisters
    co_return 0;
}

rt::Task<Result<zo::ShutdownReport, zo::ShutdownError>> stop_core(std::unique_ptr<zo::ZereOsRuntime> core) {
    auto job = zo::ZereOsRuntime::shutdown(std::move(core));
    co_return co_await std::move(job);
}

void handle_graceful(HandleObject& self, uint64_t grace_ms) {
    std::shared_ptr<zo::ZereOsDaemonHandle> taken = std::exchange(self.core, nullptr);
    blocking_wait(self.guard, graceful(std::move(taken), grace_ms), "ZereOsDaemonHandle");
}

void sdk_shutdown(SdkObject& self) {
    std::unique_ptr<zo::ZereOsRuntime> core;
    {
        StateLock::Exclusive hold(self.lock);
        if (!self.core) raise_sdk("already_shutdown", kSdkConsumed);
        core = std::move(self.core);
    }
    auto r = blocking_wait(self.guard, stop_core(std::move(core)), "ZereOsDaemonSdk");
    if (!r) raise_sdk("shutdown_failed", r.error().message());
}

std::optional<uint64_t> opt_u64_arg(const char* name, const pyb::object& v) {
    return opt_arg<uint64_t>(name, v, [](pyb::handle h) { return to_u64(h); });
}

rt::Task<Outcome> async_sdk_shutdown(std::shared_ptr<SdkCell> cell, SdkCell::Turn turn) {
    auto taking = SdkCell::take(std::move(cell), std::move(turn));
    std::unique_ptr<zo::ZereOsRuntime> core = co_await std::move(taking);
    if (!core) co_return Outcome{"already_shutdown", kAsyncSdkConsumed};
    auto job = zo::ZereOsRuntime::shutdown(std::move(core));
    auto r = co_await std::move(job);
    if (!r) co_return Outcome{"shutdown_failed", r.error().message()};
    co_return Outcome{};
}

rt::Task<std::optional<zo::ControlEvent>> async_receive(std::shared_ptr<HandleCell> cell, HandleCell::Turn turn,
                                                        std::optional<uint64_t> timeout_ms) {
    auto locking = HandleCell::lock_in_turn(cell, std::move(turn));
    auto g = co_await std::move(locking);
    if (!cell->core) co_return std::nullopt;
    auto job = receive(cell->core, timeout_ms);
    co_return co_await std::move(job);
}

rt::Task<Outcome> async_graceful(std::shared_ptr<HandleCell> cell, HandleCell::Turn turn, uint64_t grace_ms) {
    auto taking = HandleCell::take(std::move(cell), std::move(turn));
    std::shared_ptr<zo::ZereOsDaemonHandle> core = co_await std::move(taking);
    if (!core) co_return Outcome{"already_shutdown", kHandleConsumed};
    auto job = graceful(std::move(core), grace_ms);
    co_await std::move(job);
    co_return Outcome{};
}

pyb::object outcome_to_py(const Outcome& o) {
    if (o.kind) {
        pyb::object exc = meshos_sdk_error(*o.kind, *o.message);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
        throw pyb::error_already_set();
    }
    return pyb::none();
}

void check_caps_arg(const pyb::object& caps) {
    if (is_none(caps)) return;
    if (!PyDict_Check(caps.ptr())) raise_downcast(caps, "PyDict");
}
void parse_caps(const pyb::object& caps) {
    if (is_none(caps)) return;
    try {
        (void)parse_capability_set(pyb::reinterpret_borrow<pyb::dict>(caps));
    } catch (...) {
        std::string text = render_current();
        raise_sdk("invalid_capabilities", text);
    }
}

const ArgSpec kStartSpec{"start()", {"config", "control_capacity"}, 0};
const ArgSpec kRegisterSpec{"register_daemon()", {"daemon", "identity"}, 2};
const ArgSpec kSdkExitSpec{"__exit__()", {"_exc_type", "_exc_value", "_exc_traceback"}, 0};
const ArgSpec kNextSpec{"next_control()", {"timeout_ms"}, 0};
const ArgSpec kLogSpec{"publish_log()", {"level", "message"}, 2};
const ArgSpec kCapsSpec{"publish_capabilities()", {"caps"}, 0};
const ArgSpec kGraceSpec{"graceful_shutdown()", {"grace_ms"}, 0};
const ArgSpec kFromSdkSpec{"from_sync()", {"sdk"}, 1};
const ArgSpec kFromHandleSpec{"from_sync()", {"handle"}, 1};

std::shared_ptr<zo::ZereOsDaemonHandle> register_on(zo::ZereOsRuntime& core,
                                                    std::unique_ptr<compute::ZereDaemon> bridge,
                                                    zere::EntityKeypair keypair) {
    Result<std::shared_ptr<zo::ZereOsDaemonHandle>, zo::SdkError> r = std::unexpected(zo::SdkError{});
    {
        ReleasedLock released;
        r = core.register_daemon(std::move(bridge), keypair);
    }
    if (!r) raise_sdk(r.error().kind, r.error().message);
    return std::move(*r);
}

std::string hex_id(uint64_t id) { return fmt::format("0x{:x}", id); }

}  // namespace zereos_faces

// For the Deck client: runs `use` with the SDK's runtime guard and its ZereOS runtime while the SDK is
// held shared. `not_sdk` when `sdk` is no ZereOsDaemonSdk, `shut_down` once its shutdown has run.
SdkAttach with_zereos_sdk(
    pyb::handle sdk, const std::function<void(const std::shared_ptr<RuntimeGuard>&, const zo::ZereOsRuntime&)>& use) {
    if (!pyb::isinstance<SdkObject>(sdk)) return SdkAttach::not_sdk;
    SdkObject& self = sdk.cast<SdkObject&>();
    StateLock::Shared hold(self.lock);
    if (!self.core) return SdkAttach::shut_down;
    use(self.guard, *self.core);
    return SdkAttach::ok;
}

void register_zereos(Registrar& r) {
    define_blocking_classes(r);
    define_awaitable_classes(r);
    r.add_exception("ZereOsSdkError");
}

}  // namespace qel::py
