#include "dataforts/errors.hpp"

#include <fmt/format.h>

namespace qel::dataforts {

std::string hash_hex(const Hash& h) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(64, '0');
    for (size_t i = 0; i < h.size(); ++i) {
        out[2 * i] = kDigits[h[i] >> 4];
        out[2 * i + 1] = kDigits[h[i] & 0x0f];
    }
    return out;
}

std::string Encoding::debug() const {
    if (kind == Kind::Replicated) return "Replicated";
    return fmt::format("ReedSolomon {{ k: {}, m: {} }}", k, m);
}

BlobError BlobError::hash_mismatch(const Hash& expected, const Hash& actual) {
    BlobError e;
    e.kind = Kind::HashMismatch;
    e.expected = expected;
    e.actual = actual;
    return e;
}

BlobError BlobError::unsupported_version(uint8_t v) {
    BlobError e;
    e.kind = Kind::UnsupportedVersion;
    e.version = v;
    return e;
}

BlobError BlobError::chunk_too_short(const Hash& h, uint64_t start, uint64_t end, uint64_t returned) {
    BlobError e;
    e.kind = Kind::ChunkTooShort;
    e.expected = h;
    e.start = start;
    e.end = end;
    e.returned = returned;
    return e;
}

std::string BlobError::to_string() const {
    switch (kind) {
        case Kind::HashMismatch:
            return fmt::format("blob hash mismatch (expected {}, got {})", hash_hex(expected), hash_hex(actual));
        case Kind::UnsupportedScheme: return "blob scheme not supported: " + text;
        case Kind::NotFound: return "blob not found: " + text;
        case Kind::Backend: return "blob backend error: " + text;
        case Kind::Cancelled: return "blob fetch cancelled";
        case Kind::UnsupportedVersion: return fmt::format("blob ref version {} not supported", version);
        case Kind::Decode: return "blob ref decode failed: " + text;
        case Kind::AdapterNotConfigured:
            return "blob adapter not configured: channel's RedexFileConfig has no blob_adapter_id";
        case Kind::AdapterNotRegistered: return "blob adapter \"" + text + "\" not registered";
        case Kind::Unauthorized: return "blob op unauthorized: " + text;
        case Kind::ChunkTooShort:
            return fmt::format("blob chunk {} too short: requested bytes [{}, {}); backend returned {} bytes",
                               hash_hex(expected), start, end, returned);
    }
    return "blob backend error: " + text;
}

}  // namespace qel::dataforts
