#include "dataforts/adapter.hpp"

#include <fmt/format.h>

#include "base/saturating.hpp"

namespace qel::dataforts {

BlobStat stat_from_ref(const BlobRef& ref) {
    BlobStat s;
    s.size = ref.size;
    if (!ref.is_small()) s.encoding = ref.encoding;
    return s;
}

rt::Task<BlobResult<std::unique_ptr<BlobStream>>> BlobAdapter::fetch_stream(BlobRef ref) {
    auto whole = co_await fetch(std::move(ref));
    if (!whole) co_return fail(whole.error());
    std::vector<StreamItem> items;
    items.push_back(std::move(*whole));
    co_return std::unique_ptr<BlobStream>(std::make_unique<ItemsStream>(std::move(items)));
}

rt::Task<BlobResult<void>> BlobAdapter::store_stream(BlobRef ref, std::unique_ptr<BlobStream> stream,
                                                     std::optional<uint64_t> size_hint) {
    auto gathered = co_await collect_stream(*stream, size_hint);
    stream.reset();
    if (!gathered) co_return fail(gathered.error());
    Bytes payload(std::move(*gathered));
    co_return co_await store(std::move(ref), std::move(payload));
}

rt::Task<BlobResult<void>> BlobAdapter::delete_blob(BlobRef) { co_return BlobResult<void>{}; }

rt::Task<BlobResult<void>> BlobAdapter::prefetch(BlobRef) { co_return BlobResult<void>{}; }

rt::Task<BlobResult<BlobStat>> BlobAdapter::stat(BlobRef ref) { co_return stat_from_ref(ref); }

rt::Task<BlobResult<std::vector<BlobRef>>> BlobAdapter::list() { co_return std::vector<BlobRef>{}; }

rt::Task<BlobResult<std::vector<uint8_t>>> collect_stream(BlobStream& stream, std::optional<uint64_t> size_hint,
                                                          uint64_t cap) {
    std::vector<uint8_t> buf;
    if (size_hint && *size_hint >= 1 && *size_hint <= kStoreStreamMaxReserve) buf.reserve(*size_hint);
    uint64_t total = 0;
    for (;;) {
        auto item = co_await stream.next();
        if (!item) break;
        if (!*item) co_return fail(item->error());
        const Bytes& b = **item;
        // Checked before a byte is copied, so an oversized item is refused without touching it.
        if (saturating_add(total, static_cast<uint64_t>(b.size())) > cap)
            co_return fail(
                BlobError::backend(fmt::format("store_stream: accumulated {} bytes exceeds {} cap", total, cap)));
        buf.insert(buf.end(), b.begin(), b.end());
        total += b.size();
    }
    co_return buf;
}

}  // namespace qel::dataforts
