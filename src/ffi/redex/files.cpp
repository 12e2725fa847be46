// The RedEX manager and file exports. They run on the caller's thread without the runtime guard: each
// checks its arguments and handle and calls the RedEX operation directly. Every RedEX error is -103,
// and its text (the refused name or configuration, the open's or append's error) is kept for the
// calling thread (qel_last_error_detail).
#include <cstdint>
#include <string>
#include <string_view>

#include "base/record_codec.hpp"
#include "ffi/last_error.hpp"
#include "ffi/redex/handles.hpp"
#include "qel.h"
#include "redex/config_reader.hpp"
#include "zere/node/channel_name.hpp"

using qel::ffi::admit_tagged;
using qel::ffi::fail;
using qel::ffi::guarded;
using qel::ffi::kHandleClosed;
using qel::ffi::kInternal;
using qel::ffi::kInvalidUtf8;
using qel::ffi::kMalformed;
using qel::ffi::kNullPointer;
using qel::ffi::kOk;
using qel::ffi::LastErrorCall;
using qel::ffi::redex::kRedex;

extern "C" {

QEL_EXPORT RedexHandle* qel_redex_new(const char* persistent_dir) {
    // Only running out of memory can fail here, and that ends the process: the result is never NULL.
    std::shared_ptr<qel::redex::Redex> manager;
    if (persistent_dir != nullptr && qel::utf8_valid(persistent_dir)) {
        manager = qel::redex::Redex::with_persistent_dir(std::filesystem::path(persistent_dir));
    } else {
        manager = qel::redex::Redex::create();
    }
    return qel::ffi::new_tagged<RedexHandle>(std::move(manager));
}

QEL_EXPORT void qel_redex_free(RedexHandle* redex) { qel::ffi::release_tagged(redex); }

QEL_EXPORT int32_t qel_redex_open_file(RedexHandle* redex, const char* name, const char* config_json,
                                       RedexFileHandle** out) {
    const LastErrorCall last_error;
    if (redex == nullptr || name == nullptr || out == nullptr) return last_error.finish(kNullPointer);
    return last_error.finish(guarded<int32_t>(kInternal, [&]() -> int32_t {
        if (!qel::ffi::has_kind(redex, RedexHandle::kKind)) return kNullPointer;
        *out = nullptr;
        auto call = admit_tagged(redex);
        if (!call) return kHandleClosed;
        const std::string_view name_text(name);
        if (!qel::utf8_valid(name_text)) return fail(kInvalidUtf8, "redex: the channel name is not UTF-8");
        // The name is judged before the configuration is read.
        auto channel = qel::zere::channel::ChannelName::make(name_text);
        if (!channel) return fail(kRedex, "redex: channel name refused: " + channel.error().to_string());
        qel::redex::RedexFileConfig config;
        if (config_json != nullptr) {
            const std::string_view text(config_json);
            if (!qel::utf8_valid(text)) return fail(kInvalidUtf8, "redex config: the configuration is not UTF-8");
            std::string why;
            auto c = qel::redex::file_config_from_json(text, &why);
            if (!c) return fail(c.error() == qel::redex::ConfigRefusal::Unreadable ? kMalformed : kRedex, why);
            config = std::move(*c);
        }
        auto file = (*redex->state)->open_file(*channel, std::move(config));
        if (!file) return fail(kRedex, file.error().to_string());
        *out = qel::ffi::new_tagged<RedexFileHandle>(std::move(*file));
        return kOk;
    }));
}

QEL_EXPORT int32_t qel_redex_file_append(RedexFileHandle* file, const uint8_t* payload, size_t len, uint64_t* out_seq) {
    const LastErrorCall last_error;
    if (file == nullptr || payload == nullptr || out_seq == nullptr) return last_error.finish(kNullPointer);
    return last_error.finish(guarded<int32_t>(kInternal, [&]() -> int32_t {
        if (!qel::ffi::has_kind(file, RedexFileHandle::kKind)) return kNullPointer;
        auto call = admit_tagged(file);
        if (!call) return kHandleClosed;
        if (len > static_cast<size_t>(INT64_MAX)) return fail(kMalformed, "redex: payload length above 2^63-1");
        auto seq = (*file->state)->append(std::span<const uint8_t>(payload, len));
        if (!seq) return fail(kRedex, seq.error().to_string());
        *out_seq = *seq;
        return kOk;
    }));
}

QEL_EXPORT int32_t qel_redex_file_close(RedexFileHandle* file) {
    const LastErrorCall last_error;
    if (!qel::ffi::has_kind(file, RedexFileHandle::kKind)) return last_error.finish(kNullPointer);
    return last_error.finish(guarded<int32_t>(kInternal, [&]() -> int32_t {
        auto call = admit_tagged(file);
        if (!call) return kHandleClosed;
        auto closed = (*file->state)->close();
        return closed ? kOk : fail(kRedex, closed.error().to_string());
    }));
}

QEL_EXPORT int32_t qel_redex_file_sync(RedexFileHandle* file) {
    const LastErrorCall last_error;
    if (!qel::ffi::has_kind(file, RedexFileHandle::kKind)) return last_error.finish(kNullPointer);
    return last_error.finish(guarded<int32_t>(kInternal, [&]() -> int32_t {
        auto call = admit_tagged(file);
        if (!call) return kHandleClosed;
        auto synced = (*file->state)->sync();
        return synced ? kOk : fail(kRedex, synced.error().to_string());
    }));
}

QEL_EXPORT uint64_t qel_redex_file_len(RedexFileHandle* file) {
    return guarded<uint64_t>(0, [&]() -> uint64_t {
        auto call = admit_tagged(file);
        if (!call) return 0;
        return static_cast<uint64_t>((*file->state)->len());
    });
}

QEL_EXPORT void qel_redex_file_free(RedexFileHandle* file) { qel::ffi::release_tagged(file); }

}  // extern "C"
