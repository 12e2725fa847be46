// Reading a RedEX file's retained entries as JSON rows.
#include <cstdint>
#include <string>

#include "ffi/last_error.hpp"
#include "ffi/redex/handles.hpp"
#include "ffi/redex/rows.hpp"
#include "qel.h"

namespace qel::ffi::redex {

void append_entry_json(std::string& out, const qel::redex::RedexEvent& event) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "{\"seq\":";
    out += std::to_string(event.seq());
    out += ",\"payload_hex\":\"";
    const auto payload = event.payload.span();
    const size_t at = out.size();
    out.resize(at + payload.size() * 2);
    char* p = out.data() + at;
    for (uint8_t b : payload) {
        *p++ = kDigits[b >> 4];
        *p++ = kDigits[b & 0x0F];
    }
    out += "\",\"checksum\":";
    out += std::to_string(event.checksum());
    out += event.is_inline() ? ",\"is_inline\":true}" : ",\"is_inline\":false}";
}

std::string redex_entry_to_json(const qel::redex::RedexEvent& event) {
    std::string out;
    append_entry_json(out, event);
    return out;
}

}  // namespace qel::ffi::redex

extern "C" {

QEL_EXPORT int32_t qel_redex_file_read_range(RedexFileHandle* file, uint64_t start, uint64_t end, char** out_json,
                                             size_t* out_len) {
    const qel::ffi::LastErrorCall last_error;
    if (file == nullptr || out_json == nullptr || out_len == nullptr) return last_error.finish(qel::ffi::kNullPointer);
    return last_error.finish(qel::ffi::guarded<int32_t>(qel::ffi::kInternal, [&]() -> int32_t {
        if (!qel::ffi::has_kind(file, RedexFileHandle::kKind)) return qel::ffi::kNullPointer;
        auto call = qel::ffi::admit_tagged(file);
        if (!call) return qel::ffi::kHandleClosed;
        // A replicated channel's outside reader whose copy differs from its members' log: that copy is
        // not the channel's log, and a short read would pass for one.
        if (auto stale = (*file->state)->stale_copy_error()) {
            *out_json = nullptr;
            *out_len = 0;
            return qel::ffi::fail(qel::ffi::redex::kRedex, stale->to_string());
        }
        std::string text;
        text.reserve(128);
        text += '[';
        bool first = true;
        // And an outside reader returns only the prefix of its copy checked against its members' log.
        for (const auto& event : (*file->state)->read_range(start, (*file->state)->checked_read_end(end))) {
            if (!first) text += ',';
            first = false;
            qel::ffi::redex::append_entry_json(text, event);
        }
        text += ']';
        const int32_t rc = qel::ffi::write_c_string(std::move(text), out_json, out_len);
        if (rc != qel::ffi::kOk) {
            *out_json = nullptr;
            *out_len = 0;
        }
        return rc;
    }));
}

}  // extern "C"
