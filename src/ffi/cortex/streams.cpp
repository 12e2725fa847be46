// Watches and RedEX tails: one stream handle type for both. A next call takes the handle's stream
// lock (waiting as long as another next call holds it), then waits for the stream's next item until
// its deadline; a deadline that passes consumes nothing. An abandoned wait drops its lock with it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ffi/cortex/handles.hpp"
#include "ffi/cortex/records.hpp"
#include "ffi/redex/handles.hpp"
#include "ffi/redex/rows.hpp"
#include "qel.h"
#include "runtime/time.hpp"

using qel::ffi::admit_tagged;
using qel::ffi::guarded;
using qel::ffi::has_kind;
using qel::ffi::kHandleClosed;
using qel::ffi::kInternal;
using qel::ffi::kNullPointer;
using qel::ffi::kOk;
namespace fc = qel::ffi::cortex;

namespace {

using fc::StreamItem;

StreamItem item(std::string json) { return StreamItem{StreamItem::Kind::Item, std::move(json)}; }
StreamItem ended() { return StreamItem{StreamItem::Kind::End, {}}; }
StreamItem failed() { return StreamItem{StreamItem::Kind::Failed, {}}; }

class TasksWatch final : public fc::CortexStream {
public:
    explicit TasksWatch(qel::cortex::WatchStream<qel::cortex::Task> w) : watch_(std::move(w)) {}
    qel::rt::Task<StreamItem> next() override {
        auto list = co_await watch_.next();
        if (!list) co_return ended();
        co_return item(fc::task_rows_json(*list));
    }

private:
    qel::cortex::WatchStream<qel::cortex::Task> watch_;
};

class MemoriesWatch final : public fc::CortexStream {
public:
    explicit MemoriesWatch(qel::cortex::WatchStream<qel::cortex::MemoryRef> w) : watch_(std::move(w)) {}
    qel::rt::Task<StreamItem> next() override {
        auto list = co_await watch_.next();
        if (!list) co_return ended();
        co_return item(fc::memory_rows_json(*list));
    }

private:
    qel::cortex::WatchStream<qel::cortex::MemoryRef> watch_;
};

// A tail: entries, then the end. "file closed" ends it; a file that drops its tail while still open
// dropped it for falling behind, which is a failure like the lag error itself.
class RedexTail final : public fc::CortexStream {
public:
    RedexTail(qel::redex::TailReceiver rx, std::weak_ptr<qel::redex::RedexFile> file)
        : rx_(std::move(rx)), file_(std::move(file)) {}
    qel::rt::Task<StreamItem> next() override {
        auto got = co_await rx_.recv();
        if (!got) co_return gone();
        co_return render(std::move(*got));
    }

    // A ready backlog is read without a trip through the runtime.
    std::optional<StreamItem> try_next() override {
        auto got = rx_.try_recv();
        if (got) return render(std::move(*got));
        if (got.error().kind == qel::rt::mpsc::TryRecvError::Kind::Disconnected) return gone();
        return std::nullopt;
    }

private:
    static StreamItem render(qel::redex::TailItem got) {
        if (!got) return got.error().kind == qel::redex::RedexError::Kind::Closed ? ended() : failed();
        return item(qel::ffi::redex::redex_entry_to_json(*got));
    }
    StreamItem gone() const {
        auto file = file_.lock();
        return (!file || file->is_closed()) ? ended() : failed();
    }

    qel::redex::TailReceiver rx_;
    std::weak_ptr<qel::redex::RedexFile> file_;
};

int32_t take(fc::StreamSlot* slot, StreamItem got, std::string* out) {
    switch (got.kind) {
        case StreamItem::Kind::Item: *out = std::move(got.json); return kOk;
        case StreamItem::Kind::End: slot->stream.reset(); return fc::kEnded;
        case StreamItem::Kind::Failed: slot->stream.reset(); return fc::kRedexTail;
    }
    return fc::kEnded;
}

// Without waiting: the lock free and an item ready (or the stream ended). nullopt leaves the call to
// the waiting step.
std::optional<int32_t> ready_step(fc::StreamSlot* slot, std::string* out) {
    auto guard = slot->stream_lock.try_lock();
    if (!guard) return std::nullopt;
    if (!slot->stream) return fc::kEnded;
    auto got = slot->stream->try_next();
    if (!got) return std::nullopt;
    return take(slot, std::move(*got), out);
}

qel::rt::Task<int32_t> next_step(fc::StreamSlot* slot, uint32_t timeout_ms, std::string* out) {
    auto guard = co_await slot->stream_lock.lock();
    if (!slot->stream) co_return fc::kEnded;
    StreamItem got;
    if (timeout_ms == 0) {
        got = co_await slot->stream->next();
    } else {
        auto r = co_await qel::rt::timeout(std::chrono::milliseconds(timeout_ms), slot->stream->next());
        if (!r) co_return fc::kTimedOut;
        got = std::move(*r);
    }
    co_return take(slot, std::move(got), out);
}

int32_t stream_next(CortexStreamHandle* h, uint32_t timeout_ms, char** out_json, size_t* out_len) {
    if (!has_kind(h, CortexStreamHandle::kKind) || out_json == nullptr || out_len == nullptr) return kNullPointer;
    *out_json = nullptr;
    *out_len = 0;
    return guarded<int32_t>(kInternal, [&]() -> int32_t {
        auto call = admit_tagged(h);
        if (!call) return kHandleClosed;
        std::string text;
        qel::ffi::require_outside_runtime(qel::ffi::Family::Cortex);
        std::optional<int32_t> rc = ready_step(&*h->state, &text);
        if (!rc) rc = fc::block_on(next_step(&*h->state, timeout_ms, &text));
        if (!rc) return kInternal;
        if (*rc != kOk) return *rc;
        const int32_t w = qel::ffi::write_c_string(std::move(text), out_json, out_len);
        if (w != kOk) {
            *out_json = nullptr;
            *out_len = 0;
        }
        return w;
    });
}

CortexStreamHandle* new_stream_handle(std::unique_ptr<fc::CortexStream> stream) {
    auto* h = qel::ffi::new_tagged<CortexStreamHandle>();
    h->state->stream = std::move(stream);
    return h;
}

// Snapshot and watch: the filter (an absent order is "id_asc"), then the snapshot and the watch on the
// cortex runtime (the model's watch subscribes to changes before the snapshot is read).
template <class Handle, class ReadFilter, class Start>
int32_t snapshot_and_watch(Handle* handle, const char* filter_json, char** out_json, size_t* out_len,
                           CortexStreamHandle** out_watch, ReadFilter&& read_filter, Start&& start) {
    if (!has_kind(handle, Handle::kKind) || out_json == nullptr || out_len == nullptr || out_watch == nullptr)
        return kNullPointer;
    *out_json = nullptr;
    *out_len = 0;
    return guarded<int32_t>(kInternal, [&]() -> int32_t {
        auto call = admit_tagged(handle);
        if (!call) return kHandleClosed;
        decltype(read_filter(std::string_view{})) query;
        if (filter_json != nullptr) {
            query = read_filter(std::string_view(filter_json));
            if (!query) return static_cast<int32_t>(query.error());
        }
        if (!query->order_by) query->order_by = qel::cortex::OrderBy::IdAsc;
        qel::ffi::require_outside_runtime(qel::ffi::Family::Cortex);
        auto [text, stream] = start(handle->state->adapter, std::move(*query));
        const int32_t w = qel::ffi::write_c_string(std::move(text), out_json, out_len);
        if (w != kOk) {
            *out_json = nullptr;
            *out_len = 0;
            return w;
        }
        *out_watch = new_stream_handle(std::move(stream));
        return kOk;
    });
}

}  // namespace

extern "C" {

QEL_EXPORT int32_t qel_tasks_snapshot_and_watch(TasksAdapterHandle* handle, const char* filter_json, char** out_json,
                                                size_t* out_len, CortexStreamHandle** out_watch) {
    return snapshot_and_watch(handle, filter_json, out_json, out_len, out_watch, fc::read_tasks_filter,
                              [](const qel::cortex::TasksAdapter& a, qel::cortex::TasksQuery q) {
        auto [list, watch] = a.snapshot_and_watch_tasks(std::move(q));
        std::unique_ptr<fc::CortexStream> s = std::make_unique<TasksWatch>(std::move(watch));
        return std::pair<std::string, std::unique_ptr<fc::CortexStream>>(fc::task_rows_json(list), std::move(s));
    });
}

QEL_EXPORT int32_t qel_memories_snapshot_and_watch(MemoriesAdapterHandle* handle, const char* filter_json,
                                                   char** out_json, size_t* out_len, CortexStreamHandle** out_watch) {
    return snapshot_and_watch(handle, filter_json, out_json, out_len, out_watch, fc::read_memories_filter,
                              [](const qel::cortex::MemoriesAdapter& a, qel::cortex::MemoriesQuery q) {
        auto [list, watch] = a.snapshot_and_watch_memories(std::move(q));
        std::unique_ptr<fc::CortexStream> s = std::make_unique<MemoriesWatch>(std::move(watch));
        return std::pair<std::string, std::unique_ptr<fc::CortexStream>>(fc::memory_rows_json(list), std::move(s));
    });
}

QEL_EXPORT int32_t qel_tasks_watch_next(CortexStreamHandle* watch, uint32_t timeout_ms, char** out_json,
                                        size_t* out_len) {
    return stream_next(watch, timeout_ms, out_json, out_len);
}

QEL_EXPORT int32_t qel_memories_watch_next(CortexStreamHandle* watch, uint32_t timeout_ms, char** out_json,
                                           size_t* out_len) {
    return stream_next(watch, timeout_ms, out_json, out_len);
}

QEL_EXPORT int32_t qel_redex_file_tail(RedexFileHandle* file, uint64_t from_seq, CortexStreamHandle** out) {
    if (!has_kind(file, RedexFileHandle::kKind) || out == nullptr) return kNullPointer;
    *out = nullptr;
    return guarded<int32_t>(kInternal, [&]() -> int32_t {
        auto call = admit_tagged(file);
        if (!call) return kHandleClosed;
        const std::shared_ptr<qel::redex::RedexFile>& f = *file->state;
        *out = new_stream_handle(std::make_unique<RedexTail>(f->tail(from_seq), f));
        return kOk;
    });
}

QEL_EXPORT int32_t qel_redex_tail_next(CortexStreamHandle* tail, uint32_t timeout_ms, char** out_json,
                                       size_t* out_len) {
    return stream_next(tail, timeout_ms, out_json, out_len);
}

QEL_EXPORT void qel_tasks_watch_free(CortexStreamHandle* handle) { qel::ffi::release_tagged(handle); }

QEL_EXPORT void qel_memories_watch_free(CortexStreamHandle* handle) { qel::ffi::release_tagged(handle); }

QEL_EXPORT void qel_redex_tail_free(CortexStreamHandle* handle) { qel::ffi::release_tagged(handle); }

}  // extern "C"
