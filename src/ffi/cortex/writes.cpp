// The model writes and listings: each write appends one event on the calling thread and returns its
// log sequence; a listing evaluates its filter under the model's read lock and writes the rows after.
// None of them uses the runtime, so any thread may call them.
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/record_codec.hpp"
#include "ffi/cortex/handles.hpp"
#include "ffi/cortex/records.hpp"
#include "qel.h"

using qel::ffi::admit_tagged;
using qel::ffi::guarded;
using qel::ffi::has_kind;
using qel::ffi::kHandleClosed;
using qel::ffi::kInternal;
using qel::ffi::kInvalidUtf8;
using qel::ffi::kNullPointer;
using qel::ffi::kOk;
namespace fc = qel::ffi::cortex;

namespace {

// Runs one write on an admitted handle; the sequence goes to *out_seq only on success.
template <class Handle, class Write>
int32_t write_event(Handle* handle, uint64_t* out_seq, Write&& write) {
    if (!has_kind(handle, Handle::kKind) || out_seq == nullptr) return kNullPointer;
    return guarded<int32_t>(kInternal, [&]() -> int32_t {
        auto call = admit_tagged(handle);
        if (!call) return kHandleClosed;
        auto seq = write(handle->state->adapter);
        if (!seq) return fc::kAdapter;
        *out_seq = *seq;
        return kOk;
    });
}

// A text argument already known to be non-NULL: -2 when it is not UTF-8.
bool utf8_text(const char* text) { return qel::utf8_valid(std::string_view(text)); }

int32_t hand_out(std::string text, char** out_json, size_t* out_len) {
    const int32_t rc = qel::ffi::write_c_string(std::move(text), out_json, out_len);
    if (rc != kOk) {
        *out_json = nullptr;
        *out_len = 0;
    }
    return rc;
}

template <class Handle, class ReadFilter, class Evaluate>
int32_t list_rows(Handle* handle, const char* filter_json, char** out_json, size_t* out_len, ReadFilter&& read_filter,
                  Evaluate&& evaluate) {
    if (!has_kind(handle, Handle::kKind) || out_json == nullptr || out_len == nullptr) return kNullPointer;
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
        return hand_out(evaluate(handle->state->adapter, *query), out_json, out_len);
    });
}

}  // namespace

extern "C" {

QEL_EXPORT int32_t qel_memories_store(MemoriesAdapterHandle* handle, const char* input_json, uint64_t* out_seq) {
    if (input_json == nullptr) return kNullPointer;
    int32_t refusal = 0;
    const int32_t rc =
        write_event(handle, out_seq, [&](const qel::cortex::MemoriesAdapter& a) -> qel::Result<uint64_t, int32_t> {
            auto in = fc::read_memory_store(std::string_view(input_json));
            if (!in) return std::unexpected(refusal = static_cast<int32_t>(in.error()));
            auto seq = a.store(in->id, in->content, std::move(in->tags), in->source, in->now_ns);
            if (!seq) return std::unexpected(fc::kAdapter);
            return *seq;
        });
    return refusal != 0 ? refusal : rc;
}

QEL_EXPORT int32_t qel_memories_retag(MemoriesAdapterHandle* handle, const char* input_json, uint64_t* out_seq) {
    if (input_json == nullptr) return kNullPointer;
    int32_t refusal = 0;
    const int32_t rc =
        write_event(handle, out_seq, [&](const qel::cortex::MemoriesAdapter& a) -> qel::Result<uint64_t, int32_t> {
            auto in = fc::read_memory_retag(std::string_view(input_json));
            if (!in) return std::unexpected(refusal = static_cast<int32_t>(in.error()));
            auto seq = a.retag(in->id, std::move(in->tags), in->now_ns);
            if (!seq) return std::unexpected(fc::kAdapter);
            return *seq;
        });
    return refusal != 0 ? refusal : rc;
}

QEL_EXPORT int32_t qel_memories_pin(MemoriesAdapterHandle* handle, uint64_t id, uint64_t now_ns, uint64_t* out_seq) {
    return write_event(handle, out_seq, [&](const qel::cortex::MemoriesAdapter& a) { return a.pin(id, now_ns); });
}

QEL_EXPORT int32_t qel_memories_unpin(MemoriesAdapterHandle* handle, uint64_t id, uint64_t now_ns, uint64_t* out_seq) {
    return write_event(handle, out_seq, [&](const qel::cortex::MemoriesAdapter& a) { return a.unpin(id, now_ns); });
}

QEL_EXPORT int32_t qel_memories_delete(MemoriesAdapterHandle* handle, uint64_t id, uint64_t* out_seq) {
    return write_event(handle, out_seq, [&](const qel::cortex::MemoriesAdapter& a) { return a.remove(id); });
}

QEL_EXPORT int32_t qel_memories_list(MemoriesAdapterHandle* handle, const char* filter_json, char** out_json,
                                     size_t* out_len) {
    return list_rows(handle, filter_json, out_json, out_len, fc::read_memories_filter,
                     [](const qel::cortex::MemoriesAdapter& a, const qel::cortex::MemoriesQuery& q) {
        return fc::memory_rows_json(a.list_memories(q));
    });
}

QEL_EXPORT int32_t qel_tasks_create(TasksAdapterHandle* handle, uint64_t id, const char* title, uint64_t now_ns,
                                    uint64_t* out_seq) {
    if (title == nullptr) return kNullPointer;
    bool bad_text = false;
    const int32_t rc =
        write_event(handle, out_seq, [&](const qel::cortex::TasksAdapter& a) -> qel::Result<uint64_t, int32_t> {
            if (!utf8_text(title)) return std::unexpected(bad_text = true);
            auto seq = a.create(id, title, now_ns);
            if (!seq) return std::unexpected(fc::kAdapter);
            return *seq;
        });
    return bad_text ? kInvalidUtf8 : rc;
}

QEL_EXPORT int32_t qel_tasks_rename(TasksAdapterHandle* handle, uint64_t id, const char* new_title, uint64_t now_ns,
                                    uint64_t* out_seq) {
    if (new_title == nullptr) return kNullPointer;
    bool bad_text = false;
    const int32_t rc =
        write_event(handle, out_seq, [&](const qel::cortex::TasksAdapter& a) -> qel::Result<uint64_t, int32_t> {
            if (!utf8_text(new_title)) return std::unexpected(bad_text = true);
            auto seq = a.rename(id, new_title, now_ns);
            if (!seq) return std::unexpected(fc::kAdapter);
            return *seq;
        });
    return bad_text ? kInvalidUtf8 : rc;
}

QEL_EXPORT int32_t qel_tasks_complete(TasksAdapterHandle* handle, uint64_t id, uint64_t now_ns, uint64_t* out_seq) {
    return write_event(handle, out_seq, [&](const qel::cortex::TasksAdapter& a) { return a.complete(id, now_ns); });
}

QEL_EXPORT int32_t qel_tasks_delete(TasksAdapterHandle* handle, uint64_t id, uint64_t* out_seq) {
    return write_event(handle, out_seq, [&](const qel::cortex::TasksAdapter& a) { return a.remove(id); });
}

QEL_EXPORT int32_t qel_tasks_list(TasksAdapterHandle* handle, const char* filter_json, char** out_json,
                                  size_t* out_len) {
    return list_rows(handle, filter_json, out_json, out_len, fc::read_tasks_filter,
                     [](const qel::cortex::TasksAdapter& a, const qel::cortex::TasksQuery& q) {
        return fc::task_rows_json(a.list_tasks(q));
    });
}

}  // extern "C"
