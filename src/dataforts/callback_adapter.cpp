#include "dataforts/callback_adapter.hpp"

#include "dataforts/blocking_job.hpp"

#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/asio/error.hpp>

namespace qel::dataforts {

namespace {

constexpr const char* kCallbackNotSmall =
    "CallbackBlobAdapter operates on Small blobs only; chunked blobs are dispatched at the substrate above";

// What every C call is given about its blob: the URI as a C string, the hash and the size.
struct CallTarget {
    std::string uri;
    Hash hash{};
    uint64_t size = 0;
};

BlobResult<CallTarget> call_target(const BlobRef& ref) {
    if (!ref.is_small()) return fail(BlobError::backend(kCallbackNotSmall));
    if (auto nul = ref.uri.find('\0'); nul != std::string::npos)
        return fail(BlobError::backend(fmt::format("uri NUL: nul byte found in provided data at position: {}", nul)));
    return CallTarget{ref.uri, ref.hash, ref.size};
}

// A buffer handed back by fetch or fetch_range: copied, then returned to its owner on this thread.
// The buffer goes back through free_buffer on every path, also when it is refused or the copy fails,
// so a misbehaving callback costs an error, never the caller's memory. A length above what was asked
// (the reference's size, or end - start of a range) is refused before a byte is read: the library
// cannot see how long the buffer really is, and copying a stated length beyond the content would read
// past the caller's buffer.
BlobResult<Bytes> take_buffer(const char* op, const BlobCallbackTable& t, void* user_data, uint8_t* ptr, size_t len,
                              uint64_t asked) {
    if (!ptr) {
        if (len == 0) return Bytes();
        return fail(BlobError::backend(fmt::format("{}: caller returned null pointer with non-zero len", op)));
    }
    struct GiveBack {
        const BlobCallbackTable& t;
        void* user_data;
        uint8_t* ptr;
        size_t len;
        ~GiveBack() { t.free_buffer(user_data, ptr, len); }
    } give_back{t, user_data, ptr, len};
    if (len > asked)
        return fail(BlobError::backend(
            fmt::format("{}: caller returned {} bytes where at most {} were asked for", op, len, asked)));
    try {
        return Bytes::copy_from(std::span<const uint8_t>(ptr, len));
    } catch (const std::exception& e) {
        return fail(BlobError::backend(
            fmt::format("{}: the returned buffer of {} bytes could not be copied: {}", op, len, e.what())));
    }
}

template <class T, class F>
rt::Task<BlobResult<T>> run_call(F job) {
    return detail::run_blocking_job<T>(std::move(job), "spawn_blocking join: ");
}

}  // namespace

BlobError callback_status_error(const char* op, int32_t status) {
    switch (status) {
        case -116: return BlobError::unsupported_scheme(op);
        case -113: return BlobError::not_found(op);
        case -110: return BlobError::decode(op);
        case -114:
            return BlobError::backend(fmt::format("{}: substrate hash mismatch (caller returned wrong bytes)", op));
        default: return BlobError::backend(fmt::format("{}: code {}", op, status));
    }
}

bool CallbackBlobAdapter::table_complete(const BlobCallbackTable& t) noexcept {
    return t.store && t.fetch && t.fetch_range && t.exists && t.free_buffer;
}

CallbackBlobAdapter::CallbackBlobAdapter(std::string id, const BlobCallbackTable& table, void* user_data)
    : id_(std::move(id)), table_(table), user_data_(std::make_shared<const UserData>(UserData{user_data})) {}

// Each operation copies what its call needs into the job (never `this`), so a job outlives an adapter that is dropped
// while it runs. Jobs and their tasks are named locals (see the g++ 12 note in runtime/runtime.hpp).

rt::Task<BlobResult<void>> CallbackBlobAdapter::store(BlobRef ref, Bytes data) {
    auto target = call_target(ref);
    if (!target) co_return fail(target.error());
    Bytes payload = std::move(data);
    auto job = [t = table_, ud = user_data_, target = std::move(*target), payload = std::move(payload)]() {
        const int32_t status =
            t.store(ud->ptr, target.uri.c_str(), target.hash.data(), target.size, payload.data(), payload.size());
        if (status != 0) return BlobResult<void>(fail(callback_status_error("store", status)));
        return BlobResult<void>{};
    };
    auto task = run_call<void>(std::move(job));
    co_return co_await std::move(task);
}

rt::Task<BlobResult<Bytes>> CallbackBlobAdapter::fetch(BlobRef ref) {
    auto target = call_target(ref);
    if (!target) co_return fail(target.error());
    auto job = [t = table_, ud = user_data_, target = std::move(*target)]() -> BlobResult<Bytes> {
        uint8_t* ptr = nullptr;
        size_t len = 0;
        const int32_t status = t.fetch(ud->ptr, target.uri.c_str(), target.hash.data(), target.size, &ptr, &len);
        if (status != 0) return fail(callback_status_error("fetch", status));
        return take_buffer("fetch", t, ud->ptr, ptr, len, target.size);
    };
    auto task = run_call<Bytes>(std::move(job));
    co_return co_await std::move(task);
}

rt::Task<BlobResult<Bytes>> CallbackBlobAdapter::fetch_range(BlobRef ref, uint64_t start, uint64_t end) {
    auto target = call_target(ref);
    if (!target) co_return fail(target.error());
    const uint64_t from = start, to = end;
    auto job = [t = table_, ud = user_data_, target = std::move(*target), from, to]() -> BlobResult<Bytes> {
        uint8_t* ptr = nullptr;
        size_t len = 0;
        const int32_t status =
            t.fetch_range(ud->ptr, target.uri.c_str(), target.hash.data(), target.size, from, to, &ptr, &len);
        if (status != 0) return fail(callback_status_error("fetch_range", status));
        return take_buffer("fetch_range", t, ud->ptr, ptr, len, to > from ? to - from : 0);
    };
    auto task = run_call<Bytes>(std::move(job));
    co_return co_await std::move(task);
}

rt::Task<BlobResult<bool>> CallbackBlobAdapter::exists(BlobRef ref) {
    auto target = call_target(ref);
    if (!target) co_return fail(target.error());
    auto job = [t = table_, ud = user_data_, target = std::move(*target)]() -> BlobResult<bool> {
        int32_t present = 0;
        const int32_t status = t.exists(ud->ptr, target.uri.c_str(), target.hash.data(), target.size, &present);
        if (status != 0) return fail(callback_status_error("exists", status));
        return present != 0;
    };
    auto task = run_call<bool>(std::move(job));
    co_return co_await std::move(task);
}

}  // namespace qel::dataforts
