#pragma once
// BlobAdapter: a storage back end that keeps content-addressed payloads under a BlobRef. Thirteen
// operations in a fixed order; an adapter provides `id`, `store`, `fetch`, `fetch_range` and `exists`
// and takes the defaults below for whatever else it does not override. Operations may be called from
// many tasks at once, so an adapter must be safe to share across threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "dataforts/blob_ref.hpp"
#include "dataforts/blob_stream.hpp"
#include "dataforts/errors.hpp"
#include "runtime/runtime.hpp"

namespace qel::dataforts {

// What the default store_stream gathers at most (and so what any adapter stores whole).
inline constexpr uint64_t kStoreStreamCapBytes = kMaxFlatBlobBytes;
// The largest size hint the default store_stream reserves up front; larger hints start empty.
inline constexpr uint64_t kStoreStreamMaxReserve = 16777216;

struct BlobStat {
    std::optional<uint64_t> modified_ms;  // ms since the Unix epoch
    uint64_t size = 0;
    std::optional<Encoding> encoding;
    friend bool operator==(const BlobStat&, const BlobStat&) = default;
};

// The record a reference alone gives: its declared size, and its encoding unless it is Small.
BlobStat stat_from_ref(const BlobRef& ref);

class BlobAdapter {
public:
    virtual ~BlobAdapter() = default;

    // 1: the id the registry keys this adapter by.
    virtual const std::string& id() const = 0;
    // 2: URI schemes served; empty serves every scheme.
    virtual std::vector<std::string> schemes() const { return {}; }
    // 3-6: what every adapter provides.
    virtual rt::Task<BlobResult<void>> store(BlobRef ref, Bytes data) = 0;
    virtual rt::Task<BlobResult<Bytes>> fetch(BlobRef ref) = 0;
    virtual rt::Task<BlobResult<Bytes>> fetch_range(BlobRef ref, uint64_t start, uint64_t end) = 0;
    virtual rt::Task<BlobResult<bool>> exists(BlobRef ref) = 0;
    // 7: default: `fetch`, then a stream of that one item.
    virtual rt::Task<BlobResult<std::unique_ptr<BlobStream>>> fetch_stream(BlobRef ref);
    // 8: default: gather the stream in memory (collect_stream), then `store`.
    virtual rt::Task<BlobResult<void>> store_stream(BlobRef ref, std::unique_ptr<BlobStream> stream,
                                                    std::optional<uint64_t> size_hint);
    // 9: removal (`delete` in the interface's own words); default: nothing to do.
    virtual rt::Task<BlobResult<void>> delete_blob(BlobRef ref);
    // 10: default: nothing to do.
    virtual rt::Task<BlobResult<void>> prefetch(BlobRef ref);
    // 11: default: stat_from_ref.
    virtual rt::Task<BlobResult<BlobStat>> stat(BlobRef ref);
    // 12: default: nothing listed.
    virtual rt::Task<BlobResult<std::vector<BlobRef>>> list();
    // 13: a query no caller of the system asks; every adapter answers no.
    virtual bool extension_query() const noexcept { return false; }
};

// The default store_stream's gathering step: items in order into one buffer, at most `cap` bytes. A
// hint of 1..kStoreStreamMaxReserve is reserved exactly; a hint never limits what is taken. An error
// item is returned as it is; an item that would take the total past `cap` fails with
// "store_stream: accumulated <before> bytes exceeds <cap> cap".
rt::Task<BlobResult<std::vector<uint8_t>>> collect_stream(BlobStream& stream, std::optional<uint64_t> size_hint,
                                                          uint64_t cap = kStoreStreamCapBytes);

}  // namespace qel::dataforts
