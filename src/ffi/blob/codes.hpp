#pragma once
// What every blob export shares: the map from a blob error's kind to its status code, the text
// argument rule (NULL and non-UTF-8 alike), and the hand-out of result bytes.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/record_codec.hpp"
#include "dataforts/errors.hpp"
#include "qel.h"

namespace qel::ffi::blob {

// Every blob export that reports a kind uses this one table.
inline int32_t blob_error_code(const dataforts::BlobError& e) noexcept {
    using K = dataforts::BlobError::Kind;
    switch (e.kind) {
        case K::HashMismatch: return QEL_BLOB_HASH_MISMATCH;
        case K::UnsupportedScheme: return QEL_BLOB_SCHEME;
        case K::NotFound: return QEL_BLOB_NOT_FOUND;
        case K::Backend:
        case K::Cancelled:
        case K::ChunkTooShort: return QEL_BLOB_BACKEND;
        case K::UnsupportedVersion:
        case K::Decode: return QEL_BLOB_DECODE;
        case K::AdapterNotConfigured: return QEL_BLOB_NOT_CONFIGURED;
        case K::AdapterNotRegistered: return QEL_BLOB_ADAPTER_NOT_REGISTERED;
        case K::Unauthorized: return QEL_BLOB_UNAUTHORIZED;
    }
    return QEL_BLOB_BACKEND;
}

// A NULL or non-UTF-8 text: nullopt (the blob family reports both as -2).
inline std::optional<std::string> blob_text(const char* s) {
    if (s == nullptr) return std::nullopt;
    const std::string_view text(s);
    if (!qel::utf8_valid(text)) return std::nullopt;
    return std::string(text);
}

// Lengths a caller may pass: at most the largest signed 64-bit value.
inline bool length_fits(size_t n) noexcept { return static_cast<uint64_t>(n) <= static_cast<uint64_t>(INT64_MAX); }

// Copies `bytes` into an exact-size heap block for qel_blob_free_buffer (NULL and 0 when empty).
// False when memory runs out (nothing written).
inline bool hand_out(std::span<const uint8_t> bytes, uint8_t** out_ptr, size_t* out_len) noexcept {
    if (bytes.empty()) return true;
    auto* buf = static_cast<uint8_t*>(std::malloc(bytes.size()));
    if (buf == nullptr) return false;
    std::memcpy(buf, bytes.data(), bytes.size());
    *out_ptr = buf;
    *out_len = bytes.size();
    return true;
}

}  // namespace qel::ffi::blob
