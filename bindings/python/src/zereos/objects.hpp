#pragma once
// What the ZereOS daemon-author classes share across their files (bridge.cpp: the error type, the
// conversions and the daemon adapter; blocking.cpp: ZereOsDaemonSdk and ZereOsDaemonHandle;
// awaitable.cpp: their awaitable twins; zereos.cpp: the waits and shutdowns they run, and the
// registration): the objects behind the four classes, the borrow of a handle, the cells of the twins
// and the argument tables.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "boundary/common.hpp"
#include "boundary/core_cell.hpp"
#include "boundary/registry.hpp"
#include "boundary/runtimes.hpp"
#include "runtime/sync.hpp"
#include "zereos/runtime.hpp"

namespace qel::py::zereos_faces {

namespace zo = qel::zereos;

constexpr const char* kSdkConsumed = "ZereOsDaemonSdk was already consumed by shutdown";
constexpr const char* kAsyncSdkConsumed = "ZereOsDaemonSdk was already consumed";
constexpr const char* kHandleConsumedBy = "daemon handle was already consumed by graceful_shutdown";
constexpr const char* kHandleConsumed = "daemon handle was already consumed";
constexpr uint64_t kDefaultGraceMs = 5000;
constexpr uint64_t kFarDeadlineMs = 946'080'000ULL * 1000ULL;  // 30 years

// ---- the error type and the conversions --------------------------------------------------------

// A ZereOsSdkError "<<meshos-sdk-kind:K>>M" with the attributes kind and message, not raised.
pyb::object meshos_sdk_error(const std::string& kind, const std::string& message);

// Raises that error.
[[noreturn]] void raise_sdk(const std::string& kind, const std::string& message);

// Inside a catch block: the exception being handled (a Python one, or a binding-layer one such as
// pybind11's type_error) rendered as "<type name>: <text>"; anything else is rethrown.
std::string render_current();

// A control event as the dict next_control returns.
pyb::dict control_event_dict(const zo::ControlEvent& e);

struct DaemonMetadata {
    std::string name;
    zo::LocalMaintenanceView maintenance;
    uint64_t node_id = 0;
    uint64_t daemon_id = 0;
    std::map<uint64_t, zo::PeerView> peers;
};

// The dict metadata() returns.
pyb::dict daemon_metadata_dict(const DaemonMetadata& m);

// A publish_log level ("trace" .. "error"), else ZereOsSdkError.
zo::LogLevel parse_log_level(const std::string& s);

// Milliseconds as nanoseconds, at most kFarDeadlineMs.
uint64_t ns_of_ms(uint64_t ms);

zo::ZereOsConfig parse_meshos_config(const pyb::object& cfg);

// ---- the blocking classes ------------------------------------------------------------------------

struct SdkObject {
    std::shared_ptr<RuntimeGuard> guard;
    std::unique_ptr<zo::ZereOsRuntime> core;  // changed with the interpreter lock and `lock` exclusive
    StateLock lock;

    ~SdkObject() {
        if (PyGILState_Check() && interpreter_alive() && !rt::in_runtime_context()) {
            ReleasedLock released;
            core.reset();
        } else {
            core.reset();
        }
        release_guard(guard);
    }
};

// The "borrow" of a handle: exclusive members hold it alone for their whole call; a call that finds
// it taken fails at once with the binding layer's borrow error instead of waiting.
class Borrow {
public:
    enum class Mode { shared, exclusive };
    Borrow(std::atomic<int64_t>& state, Mode mode) : state_(state), mode_(mode) {
        int64_t cur = state_.load();
        while (true) {
            if (mode == Mode::exclusive) {
                if (cur != 0) throw std::runtime_error("Already borrowed");
                if (state_.compare_exchange_weak(cur, -1)) return;
            } else {
                if (cur < 0) throw std::runtime_error("Already mutably borrowed");
                if (state_.compare_exchange_weak(cur, cur + 1)) return;
            }
        }
    }
    ~Borrow() {
        if (mode_ == Mode::exclusive)
            state_.store(0);
        else
            state_.fetch_sub(1);
    }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;

private:
    std::atomic<int64_t>& state_;
    Mode mode_;
};

struct HandleObject {
    std::string name;
    uint64_t daemon_id = 0;
    std::shared_ptr<RuntimeGuard> guard;
    std::shared_ptr<zo::ZereOsDaemonHandle> core;  // changed with the interpreter lock and the borrow exclusive
    std::shared_ptr<zo::SnapshotCell> snapshots;
    DaemonMetadata metadata;
    std::atomic<int64_t> borrow{0};

    ~HandleObject() {
        // Dropping the registration unregisters the daemon, which waits for the daemon table (a runtime
        // thread may hold it while it runs Python code), so the interpreter lock is let go meanwhile.
        if (core && PyGILState_Check() && interpreter_alive() && !rt::in_runtime_context()) {
            ReleasedLock released;
            core.reset();
        }
        core.reset();
        release_guard(guard);
    }
    const std::shared_ptr<zo::ZereOsDaemonHandle>& need() const {
        if (!core) raise_sdk("already_shutdown", kHandleConsumedBy);
        return core;
    }
};

rt::Task<std::optional<zo::ControlEvent>> receive(std::shared_ptr<zo::ZereOsDaemonHandle> h,
                                                  std::optional<uint64_t> timeout_ms);

rt::Task<int> graceful(std::shared_ptr<zo::ZereOsDaemonHandle> h, uint64_t grace_ms);

rt::Task<Result<zo::ShutdownReport, zo::ShutdownError>> stop_core(std::unique_ptr<zo::ZereOsRuntime> core);

void handle_graceful(HandleObject& self, uint64_t grace_ms);

void sdk_shutdown(SdkObject& self);

std::optional<uint64_t> opt_u64_arg(const char* name, const pyb::object& v);

// ---- the awaitable classes -----------------------------------------------------------------------

using SdkCell = AsyncCell<std::unique_ptr<zo::ZereOsRuntime>>;
using HandleCell = AsyncCell<std::shared_ptr<zo::ZereOsDaemonHandle>>;

struct AsyncSdkObject {
    std::shared_ptr<SdkCell> cell;
    // The runtime the core's tasks run on: kept while this object lives, so that the core moved out of
    // a blocking SDK does not lose its runtime when that object goes first.
    std::shared_ptr<RuntimeGuard> guard;
    ~AsyncSdkObject() {
        if (cell && cell.use_count() == 1 && PyGILState_Check() && interpreter_alive() && !rt::in_runtime_context()) {
            ReleasedLock released;
            cell.reset();
        }
        cell.reset();
        release_guard(guard);
    }
};
struct AsyncHandleObject {
    std::string name;
    uint64_t daemon_id = 0;
    std::shared_ptr<HandleCell> cell;
    std::shared_ptr<RuntimeGuard> guard;
    ~AsyncHandleObject() {
        if (cell && cell.use_count() == 1 && PyGILState_Check() && interpreter_alive() && !rt::in_runtime_context()) {
            ReleasedLock released;
            cell.reset();
        }
        cell.reset();
        release_guard(guard);
    }
};

template <class Cell>
rt::MutexGuard try_cell(const Cell& cell, const char* what) {
    auto g = cell.try_lock();
    if (!g) raise_sdk("busy", std::string("another async task holds the ") + what + "'s lock");
    return std::move(*g);
}

struct Outcome {
    std::optional<std::string> kind, message;
};

rt::Task<Outcome> async_sdk_shutdown(std::shared_ptr<SdkCell> cell, SdkCell::Turn turn);

rt::Task<std::optional<zo::ControlEvent>> async_receive(std::shared_ptr<HandleCell> cell, HandleCell::Turn turn,
                                                        std::optional<uint64_t> timeout_ms);

rt::Task<Outcome> async_graceful(std::shared_ptr<HandleCell> cell, HandleCell::Turn turn, uint64_t grace_ms);

pyb::object outcome_to_py(const Outcome& o);

void check_caps_arg(const pyb::object& caps);
void parse_caps(const pyb::object& caps);

// ---- argument tables -----------------------------------------------------------------------------

extern const ArgSpec kStartSpec;
extern const ArgSpec kRegisterSpec;
extern const ArgSpec kSdkExitSpec;
extern const ArgSpec kNextSpec;
extern const ArgSpec kLogSpec;
extern const ArgSpec kCapsSpec;
extern const ArgSpec kGraceSpec;
extern const ArgSpec kFromSdkSpec;
extern const ArgSpec kFromHandleSpec;

// Registration shared by both SDKs: the adapter, then the core under the released interpreter lock.
std::shared_ptr<zo::ZereOsDaemonHandle> register_on(zo::ZereOsRuntime& core,
                                                    std::unique_ptr<compute::ZereDaemon> bridge,
                                                    zere::EntityKeypair keypair);

std::string hex_id(uint64_t id);

// The classes, in the module's order: ZereOsDaemonSdk and ZereOsDaemonHandle, then the twins.
void define_blocking_classes(Registrar& r);
void define_awaitable_classes(Registrar& r);

}  // namespace qel::py::zereos_faces
