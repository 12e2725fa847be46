// The event-bus family: qel_init, the ingest, poll, flush, shutdown and statistics exports and
// qel_num_shards.
//
// A bus handle owns the bus and the runtime its shard tasks run on. The blocking exports drive their
// operation on that runtime from the calling thread; called from a thread that itself drives a
// runtime, they end the process through the runtime's refusal, which cannot cross the C boundary.
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/record_codec.hpp"
#include "bus/config_reader.hpp"
#include "bus/event_bus.hpp"
#include "ffi/frame.hpp"
#include "ffi/handle_kind.hpp"
#include "ffi/poll_text.hpp"
#include "qel.h"
#include "runtime/runtime.hpp"

// The block behind a BusHandle pointer. 128-byte aligned like the bus's own per-thread lines; never
// freed: after qel_shutdown it stays behind closed, with the bus and runtime taken out.
struct alignas(128) BusHandle {
    // First, as in every handle block (ffi/handle_kind.hpp).
    const uint64_t kind = static_cast<uint64_t>(qel::ffi::HandleKind::Bus);
    std::shared_ptr<qel::bus::EventBus> bus;
    std::shared_ptr<qel::rt::Runtime> runtime;
    std::atomic<uint32_t> in_flight{0};
    std::atomic<bool> closed{false};
    std::atomic<bool> shutting_down{false};
    std::atomic<bool> shut_down{false};
};

namespace qel::ffi {
namespace {

using bus::EventBus;

constexpr int32_t kRefused = QEL_ERR_INGEST_REFUSED;
constexpr int32_t kPollFailed = QEL_ERR_POLL_FAILED;
constexpr int32_t kBufferTooSmall = QEL_ERR_BUFFER_TOO_SMALL;
constexpr int32_t kTooLarge = QEL_ERR_TOO_LARGE;
constexpr int32_t kCursorNul = QEL_ERR_CURSOR_NUL;
constexpr uint64_t kMaxPollExLimit = 192153584101141162ull;  // limit * sizeof(PollEvent) <= INT64_MAX

static_assert(sizeof(IngestResult) == 16 && offsetof(IngestResult, timestamp) == 8);
static_assert(sizeof(PollEvent) == 48 && offsetof(PollEvent, shard_id) == 40);
static_assert(offsetof(PollResult, count) == 8 && offsetof(PollResult, next_id) == 16 &&
              offsetof(PollResult, has_more) == 24);
static_assert(sizeof(Stats) == 24);

// A bus block: aligned as every bus block is, and tagged as one (a block of another kind, live or
// freed, is refused as NULL is).
bool handle_ok(const BusHandle* h) noexcept {
    return h != nullptr && reinterpret_cast<uintptr_t>(h) % alignof(BusHandle) == 0 && has_kind(h, HandleKind::Bus);
}

// The handle entry and exit around an export's work: a closed (or shutting down) handle is refused
// with -8 (`closed_result`), an escaping exception becomes -99 (`failure_result`).
template <class R, class F>
R with_bus(BusHandle* h, R closed_result, R failure_result, F&& body) noexcept {
    return guarded<R>(failure_result, [&]() -> R {
        auto call = admit(h->in_flight, h->closed, &h->shutting_down);
        if (!call) return closed_result;
        return body(*h->bus, *h);
    });
}

template <class F>
int32_t with_bus(BusHandle* h, F&& body) noexcept {
    return with_bus<int32_t>(h, kHandleClosed, kInternal, std::forward<F>(body));
}

// Runs a bus task on the handle's runtime with the calling thread blocked.
template <class T>
Result<T, rt::JoinError> run_blocking(BusHandle& h, rt::Task<T> task) {
    return rt::block_on_or_abort(h.runtime->handle(), std::move(task));
}

// The tasks hold their own reference to the bus for as long as they run.
rt::Task<Result<bus::ConsumeResponse, bus::ConsumerError>> poll_task(std::shared_ptr<const EventBus> b,
                                                                     bus::ConsumeRequest request) {
    co_return co_await b->poll(std::move(request));
}

rt::Task<bus::AdapterResult> flush_task(std::shared_ptr<const EventBus> b) { co_return co_await b->flush(); }

// A runtime whose bus could not be built is released on a thread of its own: stopping its workers
// must not hold up qel_init's caller.
void release_runtime_in_background(std::shared_ptr<rt::Runtime> runtime) noexcept {
    try {
        std::thread([r = std::move(runtime)]() mutable { r.reset(); }).detach();
    } catch (...) {
        // No thread to be had: the lambda never took the runtime; release it here instead.
        runtime.reset();
    }
}

int32_t fit_count(uint64_t n) noexcept {
    return n > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? kTooLarge : static_cast<int32_t>(n);
}

std::span<const uint8_t> byte_span(const uint8_t* data, int64_t len) { return {data, static_cast<size_t>(len)}; }

std::string_view text_of(const uint8_t* data, int64_t len) {
    return {reinterpret_cast<const char*>(data), static_cast<size_t>(len)};
}

// Checks shared by qel_ingest_raw and qel_ingest_raw_ex, then the ingest itself.
int32_t ingest_raw_checked(BusHandle* h, const uint8_t* data, int64_t len, IngestResult* out) {
    if (data == nullptr || !handle_ok(h)) return kNullPointer;
    return with_bus(h, [&](EventBus& b, BusHandle&) -> int32_t {
        if (len < 0) return kMalformed;
        if (!utf8_valid(text_of(data, len))) return kInvalidUtf8;
        auto r = b.ingest_raw(bus::RawEvent::make(Bytes::copy_from(byte_span(data, len))));
        if (!r) return kRefused;
        if (out != nullptr) {
            out->shard_id = r->shard_id;
            out->timestamp = r->timestamp;
        }
        return kOk;
    });
}

void free_events(PollEvent* events, uint64_t filled) noexcept {
    if (events == nullptr) return;
    for (uint64_t i = 0; i < filled; ++i) {
        if (events[i].id != nullptr && events[i].id_len != 0) std::free(events[i].id);
        if (events[i].raw != nullptr && events[i].raw_len != 0) std::free(events[i].raw);
    }
    std::free(events);
}

// A fresh heap copy of the bytes; zero-length fields carry no buffer.
bool copy_field(std::string_view from, uint8_t** ptr, uint64_t* len) noexcept {
    *ptr = nullptr;
    *len = from.size();
    if (from.empty()) return true;
    *ptr = static_cast<uint8_t*>(std::malloc(from.size()));
    if (*ptr == nullptr) return false;
    std::memcpy(*ptr, from.data(), from.size());
    return true;
}

}  // namespace
}  // namespace qel::ffi

using namespace qel::ffi;
using qel::bus::EventBus;

extern "C" {

QEL_EXPORT BusHandle* qel_init(const char* config_json) {
    return guarded<BusHandle*>(nullptr, [&]() -> BusHandle* {
        // NULL, like the empty text, means every default.
        auto config = qel::bus::read_bus_config_text(config_json == nullptr ? "" : config_json);
        if (!config) return nullptr;

        qel::rt::RuntimeOptions options;
        options.thread_name = "qel-bus";
        auto created = qel::rt::Runtime::create(std::move(options));
        if (!created) return nullptr;
        std::shared_ptr<qel::rt::Runtime> runtime = std::move(*created);

        auto built = qel::rt::block_on_or_abort(runtime->handle(), EventBus::create(std::move(*config)));
        if (!built || !*built) {
            release_runtime_in_background(std::move(runtime));
            return nullptr;
        }
        auto* h = new BusHandle();
        h->bus = std::move(**built);
        h->runtime = std::move(runtime);
        keep_tombstone(h);
        return h;
    });
}

QEL_EXPORT uint16_t qel_num_shards(BusHandle* handle) {
    if (!handle_ok(handle)) return 0;
    return with_bus<uint16_t>(handle, 0, 0, [](EventBus& b, BusHandle&) { return b.num_shards(); });
}

QEL_EXPORT int32_t qel_ingest(BusHandle* handle, const uint8_t* data, int64_t len) {
    if (data == nullptr || !handle_ok(handle)) return kNullPointer;
    return with_bus(handle, [&](EventBus& b, BusHandle&) -> int32_t {
        if (len < 0) return kMalformed;
        const std::string_view text = text_of(data, len);
        if (!qel::utf8_valid(text)) return kInvalidUtf8;
        auto value = qel::json_parse_strict(text);
        if (!value) return kMalformed;
        return b.ingest(*value) ? kOk : kRefused;
    });
}

QEL_EXPORT int32_t qel_ingest_batch(BusHandle* handle, const char* json_array) {
    if (json_array == nullptr || !handle_ok(handle)) return kNullPointer;
    return with_bus(handle, [&](EventBus& b, BusHandle&) -> int32_t {
        const std::string_view text(json_array);
        if (!qel::utf8_valid(text)) return kInvalidUtf8;
        auto value = qel::json_parse_strict(text);
        if (!value || !value->is_array()) return kMalformed;
        std::vector<qel::bus::RawEvent> events;
        events.reserve(value->size());
        for (const auto& element : *value)
            events.push_back(qel::bus::RawEvent::make(qel::Bytes::from_string(qel::json_write_compact(element))));
        return fit_count(b.ingest_batch(std::move(events)));
    });
}

QEL_EXPORT int32_t qel_ingest_raw(BusHandle* handle, const uint8_t* data, int64_t len) {
    return guarded<int32_t>(kInternal, [&] { return ingest_raw_checked(handle, data, len, nullptr); });
}

QEL_EXPORT int32_t qel_ingest_raw_ex(BusHandle* handle, const uint8_t* data, int64_t len, IngestResult* result) {
    return guarded<int32_t>(kInternal, [&] { return ingest_raw_checked(handle, data, len, result); });
}

QEL_EXPORT int32_t qel_ingest_raw_batch(BusHandle* handle, const uint8_t* const* data, const int64_t* lens,
                                        uint64_t n) {
    if (lens == nullptr || data == nullptr || !handle_ok(handle)) return kNullPointer;
    if (n == 0) return 0;
    return with_bus(handle, [&](EventBus& b, BusHandle&) -> int32_t {
        std::vector<qel::bus::RawEvent> events;
        events.reserve(n);
        for (uint64_t i = 0; i < n; ++i) {
            if (data[i] == nullptr || lens[i] < 0) continue;
            if (!qel::utf8_valid(text_of(data[i], lens[i]))) continue;
            events.push_back(qel::bus::RawEvent::make(qel::Bytes::copy_from(byte_span(data[i], lens[i]))));
        }
        return fit_count(b.ingest_batch(std::move(events)));
    });
}

QEL_EXPORT int32_t qel_poll(BusHandle* handle, const char* request_json, char* out, uint64_t capacity) {
    if (out == nullptr || !handle_ok(handle)) return kNullPointer;
    return with_bus(handle, [&](EventBus&, BusHandle& h) -> int32_t {
        auto request = parse_poll_request(request_json);
        if (!request) return request.error();
        if (capacity < QEL_POLL_MIN_CAPACITY) return kBufferTooSmall;
        const std::optional<std::string> cursor = request->cursor;

        auto page = run_blocking(h, poll_task(h.bus, std::move(*request)));
        if (!page || !*page) return kPollFailed;

        const std::string text = render_poll_response(**page);
        if (!copy_into_buffer(text, out, capacity)) {
            copy_into_buffer(render_poll_diagnostic((*page)->events.size(), cursor), out, capacity);
            return kBufferTooSmall;
        }
        return fit_count(text.size());
    });
}

QEL_EXPORT int32_t qel_poll_ex(BusHandle* handle, uint64_t limit, const char* cursor, PollResult* result) {
    if (!handle_ok(handle) || result == nullptr) return kNullPointer;
    if (limit > kMaxPollExLimit) return kTooLarge;
    return with_bus(handle, [&](EventBus&, BusHandle& h) -> int32_t {
        qel::bus::ConsumeRequest request;
        request.limit = limit;
        request.ordering = qel::bus::EventOrdering::None;
        // A cursor that is not UTF-8 cannot be one of ours: poll from the start.
        if (cursor != nullptr && qel::utf8_valid(cursor)) request.cursor = std::string(cursor);

        auto polled = run_blocking(h, poll_task(h.bus, std::move(request)));
        if (!polled || !*polled) return kPollFailed;
        const qel::bus::ConsumeResponse& page = **polled;

        PollEvent* events = nullptr;
        const uint64_t count = page.events.size();
        if (count != 0) {
            events = static_cast<PollEvent*>(std::calloc(count, sizeof(PollEvent)));
            if (events == nullptr) return kInternal;
            for (uint64_t i = 0; i < count; ++i) {
                const auto& e = page.events[i];
                if (!copy_field(e.id, &events[i].id, &events[i].id_len) ||
                    !copy_field(e.raw.as_string_view(), &events[i].raw, &events[i].raw_len)) {
                    free_events(events, i + 1);
                    return kInternal;
                }
                events[i].insertion_ts = e.insertion_ts;
                events[i].shard_id = e.shard_id;
            }
        }
        char* next_id = nullptr;
        if (page.next_id) {
            if (page.next_id->find('\0') != std::string::npos) {
                free_events(events, count);
                return kCursorNul;
            }
            next_id = heap_c_string(*page.next_id);
            if (next_id == nullptr) {
                free_events(events, count);
                return kInternal;
            }
        }
        result->events = events;
        result->count = count;
        result->next_id = next_id;
        result->has_more = page.has_more ? 1u : 0u;
        return kOk;
    });
}

QEL_EXPORT int32_t qel_flush(BusHandle* handle) {
    if (!handle_ok(handle)) return kNullPointer;
    return with_bus(handle, [&](EventBus&, BusHandle& h) -> int32_t {
        auto r = run_blocking(h, flush_task(h.bus));
        return r && *r ? kOk : kInternal;
    });
}

QEL_EXPORT int32_t qel_shutdown(BusHandle* handle) {
    if (!handle_ok(handle)) return kNullPointer;
    return guarded<int32_t>(kInternal, [&]() -> int32_t {
        BusHandle& h = *handle;
        // From here on no new call is admitted; wait for the ones already inside.
        h.closed.exchange(true, std::memory_order_seq_cst);
        if (!wait_up_to_5s(std::chrono::steady_clock::now(),
                           [&h] { return h.in_flight.load(std::memory_order_seq_cst) == 0; }))
            return kInternal;

        if (h.shutting_down.exchange(true, std::memory_order_seq_cst)) {
            // Another caller performs the shutdown; its outcome is its own to report.
            const bool done = wait_up_to_5s(std::chrono::steady_clock::now(),
                                            [&h] { return h.shut_down.load(std::memory_order_seq_cst); });
            return done ? kOk : kInternal;
        }

        std::shared_ptr<EventBus> b = std::move(h.bus);
        std::shared_ptr<qel::rt::Runtime> runtime = std::move(h.runtime);
        // Whatever happens below, waiting callers are released.
        struct MarkShutDown {
            BusHandle& h;
            ~MarkShutDown() { h.shut_down.store(true, std::memory_order_seq_cst); }
        };
        bool ok = false;
        {
            MarkShutDown mark{h};
            if (b && runtime) {
                auto r = qel::rt::block_on_or_abort(runtime->handle(), EventBus::shutdown(std::move(b)));
                ok = r && *r;
            }
        }
        runtime.reset();  // stops the runtime's threads
        return ok ? kOk : kInternal;
    });
}

QEL_EXPORT int32_t qel_stats(BusHandle* handle, char* out, uint64_t capacity) {
    if (out == nullptr || !handle_ok(handle)) return kNullPointer;
    return with_bus(handle, [&](EventBus& b, BusHandle&) -> int32_t {
        const qel::bus::BusStatsSnapshot s = b.stats();
        nlohmann::json o = nlohmann::json::object();
        o["batches_dispatched"] = s.batches_dispatched;
        o["events_dropped"] = s.events_dropped;
        o["events_ingested"] = s.events_ingested;
        o["shard_batches_dispatched"] = s.shard_batches_dispatched;
        o["shard_events_dropped"] = s.shard_events_dropped;
        o["shard_events_ingested"] = s.shard_events_ingested;
        const std::string text = qel::json_write_compact(o);
        if (!copy_into_buffer(text, out, capacity)) return kBufferTooSmall;
        return fit_count(text.size());
    });
}

QEL_EXPORT int32_t qel_stats_ex(BusHandle* handle, Stats* stats) {
    if (stats == nullptr || !handle_ok(handle)) return kNullPointer;
    return with_bus(handle, [&](EventBus& b, BusHandle&) -> int32_t {
        const qel::bus::BusStatsSnapshot s = b.stats();
        stats->events_ingested = s.events_ingested;
        stats->events_dropped = s.events_dropped;
        stats->batches_dispatched = s.batches_dispatched;
        return kOk;
    });
}

}  // extern "C"
