#pragma once
// The handle blocks of the cortex exports: the tasks and memories adapter handles, the stream handle
// shared by watches and RedEX tails, and the combined-database handle. Each is a kind-tagged block
// (ffi/handle_kind.hpp): a block of another kind, live or freed, is refused as NULL is.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cortex/memories/adapter.hpp"
#include "cortex/qeldb.hpp"
#include "cortex/tasks/adapter.hpp"
#include "ffi/handle_kind.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace qel::ffi::cortex {

inline constexpr int32_t kTimedOut = QEL_CORTEX_TIMED_OUT;
inline constexpr int32_t kEnded = QEL_CORTEX_ENDED;
inline constexpr int32_t kAdapter = QEL_CORTEX_ADAPTER;
inline constexpr int32_t kDatabase = QEL_CORTEX_DATABASE;
inline constexpr int32_t kRedexTail = QEL_CORTEX_REDEX;
inline constexpr int32_t kOriginMismatch = QEL_CORTEX_ORIGIN_MISMATCH;
inline constexpr int32_t kQueueFull = QEL_CORTEX_QUEUE_FULL;
inline constexpr int32_t kFoldStopped = QEL_CORTEX_FOLD_STOPPED;
inline constexpr int32_t kWaitFailed = QEL_CORTEX_WAIT_FAILED;

// The read-your-writes counters of one model adapter, shared by every handle over it.
struct RywCounters {
    std::atomic<uint64_t> started{0};
    std::atomic<uint64_t> timed_out{0};
    std::atomic<uint64_t> refused{0};
    std::atomic<uint64_t> other_origin{0};
    std::atomic<uint64_t> wait_ns{0};
};

// What an adapter handle holds: a reference to the model adapter and its counters.
template <class Adapter>
struct AdapterSlot {
    Adapter adapter;
    std::shared_ptr<RywCounters> counters;
};

// One item of a stream handle's stream, rendered: a list or entry as JSON, the end of the stream, or
// a failure that ends it.
struct StreamItem {
    enum class Kind : uint8_t { Item, End, Failed };
    Kind kind = Kind::End;
    std::string json;
};

// The stream behind a watch or a tail handle. next() waits for the next item; cancelling it (the
// caller's deadline) consumes nothing.
class CortexStream {
public:
    virtual ~CortexStream() = default;
    virtual rt::Task<StreamItem> next() = 0;
    // The next item when one is ready now, without waiting; nullopt otherwise (nothing consumed).
    virtual std::optional<StreamItem> try_next() { return std::nullopt; }
};

struct StreamSlot {
    rt::AsyncMutex stream_lock;
    std::unique_ptr<CortexStream> stream;  // empty once the stream has ended
};

// The combined database: the manager reference and the models it was opened with.
struct DbSlot {
    std::shared_ptr<redex::Redex> manager;
    qel::cortex::QelDb db;
    std::shared_ptr<RywCounters> tasks_counters = std::make_shared<RywCounters>();
    std::shared_ptr<RywCounters> memories_counters = std::make_shared<RywCounters>();
};

// Runs a blocking step on the cortex runtime: the runtime-in-runtime guard first (the process ends
// with the family's FATAL line), then the calling thread parks until the task ends. A task that ends
// by an exception rethrows nothing here: the result is nullopt.
template <class T>
std::optional<T> block_on(rt::Task<T> task) {
    require_outside_runtime(Family::Cortex);
    auto r = rt::block_on_or_abort(family_runtime(Family::Cortex), std::move(task));
    if (!r) return std::nullopt;
    return std::move(*r);
}

}  // namespace qel::ffi::cortex

struct TasksAdapterHandle final : qel::ffi::TaggedHandle<qel::ffi::HandleKind::CortexTasks,
                                                         qel::ffi::cortex::AdapterSlot<qel::cortex::TasksAdapter>> {
    using TaggedHandle::TaggedHandle;
};

struct MemoriesAdapterHandle final
    : qel::ffi::TaggedHandle<qel::ffi::HandleKind::CortexMemories,
                             qel::ffi::cortex::AdapterSlot<qel::cortex::MemoriesAdapter>> {
    using TaggedHandle::TaggedHandle;
};

struct CortexStreamHandle final
    : qel::ffi::TaggedHandle<qel::ffi::HandleKind::CortexStream, qel::ffi::cortex::StreamSlot> {
    using TaggedHandle::TaggedHandle;
};

struct QelDbHandle final : qel::ffi::TaggedHandle<qel::ffi::HandleKind::QelDb, qel::ffi::cortex::DbSlot> {
    using TaggedHandle::TaggedHandle;
};
