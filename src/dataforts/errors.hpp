#pragma once
// The error of every blob-store operation, the text form of a content hash, and the erasure setting
// that references, stripes and statistics carry.

#include <array>
#include <cstdint>
#include <string>

#include "base/result.hpp"

namespace qel::dataforts {

using Hash = std::array<uint8_t, 32>;

// 64 lower-case hexadecimal digits, two per byte in stored order.
std::string hash_hex(const Hash& h);

struct Encoding {
    enum class Kind : uint8_t { Replicated = 0, ReedSolomon = 1 };
    Kind kind = Kind::Replicated;
    uint8_t k = 0;  // meaningful for ReedSolomon only
    uint8_t m = 0;

    static Encoding replicated() noexcept { return {}; }
    static Encoding reed_solomon(uint8_t k, uint8_t m) noexcept { return {Kind::ReedSolomon, k, m}; }
    // The production setting: stripes of 10 data and 4 parity chunks.
    static Encoding default_reed_solomon() noexcept { return reed_solomon(10, 4); }
    bool is_rs() const noexcept { return kind == Kind::ReedSolomon; }
    // "Replicated" or "ReedSolomon { k: 10, m: 4 }".
    std::string debug() const;

    friend bool operator==(const Encoding& a, const Encoding& b) noexcept {
        if (a.kind != b.kind) return false;
        return a.kind == Kind::Replicated || (a.k == b.k && a.m == b.m);
    }
};

struct BlobError {
    enum class Kind : uint8_t {
        HashMismatch = 0,
        UnsupportedScheme = 1,
        NotFound = 2,
        Backend = 3,
        Cancelled = 4,
        UnsupportedVersion = 5,
        Decode = 6,
        AdapterNotConfigured = 7,
        AdapterNotRegistered = 8,
        Unauthorized = 9,
        ChunkTooShort = 10,
    };
    Kind kind = Kind::Backend;
    std::string text;     // the text payload of the kinds that carry one
    Hash expected{};      // HashMismatch: expected; ChunkTooShort: the chunk's hash
    Hash actual{};        // HashMismatch: computed
    uint8_t version = 0;  // UnsupportedVersion
    uint64_t start = 0;   // ChunkTooShort
    uint64_t end = 0;
    uint64_t returned = 0;
    // Backend: a cause a caller tells apart (the text names it too).
    enum class Cause : uint8_t { Other, NoTransferEngine };
    Cause cause = Cause::Other;

    std::string to_string() const;

    static BlobError hash_mismatch(const Hash& expected, const Hash& actual);
    static BlobError unsupported_scheme(std::string uri) { return with_text(Kind::UnsupportedScheme, std::move(uri)); }
    static BlobError not_found(std::string t) { return with_text(Kind::NotFound, std::move(t)); }
    static BlobError backend(std::string t) { return with_text(Kind::Backend, std::move(t)); }
    // The node serves no blob transfer, so nothing can be fetched from peers.
    static BlobError no_transfer_engine(std::string t) {
        BlobError e = backend(std::move(t));
        e.cause = Cause::NoTransferEngine;
        return e;
    }
    static BlobError cancelled() { return with_text(Kind::Cancelled, {}); }
    static BlobError unsupported_version(uint8_t v);
    static BlobError decode(std::string t) { return with_text(Kind::Decode, std::move(t)); }
    static BlobError adapter_not_configured() { return with_text(Kind::AdapterNotConfigured, {}); }
    static BlobError adapter_not_registered(std::string id) {
        return with_text(Kind::AdapterNotRegistered, std::move(id));
    }
    static BlobError unauthorized(std::string t) { return with_text(Kind::Unauthorized, std::move(t)); }
    static BlobError chunk_too_short(const Hash& h, uint64_t start, uint64_t end, uint64_t returned);

    friend bool operator==(const BlobError&, const BlobError&) = default;

private:
    static BlobError with_text(Kind k, std::string t) {
        BlobError e;
        e.kind = k;
        e.text = std::move(t);
        return e;
    }
};

template <class T>
using BlobResult = Result<T, BlobError>;

inline std::unexpected<BlobError> fail(BlobError e) { return std::unexpected<BlobError>(std::move(e)); }

}  // namespace qel::dataforts
