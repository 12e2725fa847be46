#include "dataforts/dispatch.hpp"

#include "crypto/blake3.hpp"
#include "dataforts/chunking.hpp"

namespace qel::dataforts {

BlobResult<void> check_scheme(const BlobAdapter& adapter, const std::string& uri) {
    const auto schemes = adapter.schemes();
    if (schemes.empty()) return {};
    const auto colon = uri.find(':');
    const std::string_view scheme =
        colon == std::string::npos ? std::string_view() : std::string_view(uri).substr(0, colon);
    for (const auto& s : schemes)
        if (s == scheme) return {};
    return fail(BlobError::unsupported_scheme(uri));
}

rt::Task<BlobResult<std::vector<uint8_t>>> BlobDispatch::publish(BlobAdapter& adapter, std::string uri,
                                                                 std::span<const uint8_t> data) {
    if (auto ok = check_scheme(adapter, uri); !ok) co_return fail(ok.error());
    const Hash hash = crypto::blake3_hash(data);
    BlobRef ref = BlobRef::small(std::move(uri), hash, data.size());
    // Named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
    Bytes bytes = Bytes::copy_from(data);
    auto stored = co_await adapter.store(ref, std::move(bytes));
    if (!stored) co_return fail(stored.error());
    co_return ref.to_bytes();
}

rt::Task<BlobResult<Bytes>> BlobDispatch::resolve(BlobAdapter& adapter, std::span<const uint8_t> payload) {
    auto decoded = BlobRef::from_bytes(payload);
    if (!decoded) co_return fail(decoded.error());
    if (!*decoded) co_return Bytes::copy_from(payload);
    BlobRef ref = std::move(**decoded);
    if (auto ok = check_scheme(adapter, ref.uri); !ok) co_return fail(ok.error());
    if (ref.is_tree()) {
        // The same refusal the whole-fetch check gives, before any fetch runs.
        auto refused = resolve_payload(ref, {});
        co_return fail(refused.error());
    }
    auto fetched = co_await adapter.fetch(ref);
    if (!fetched) co_return fail(fetched.error());
    if (ref.is_small()) {
        if (auto ok = ref.verify(fetched->span()); !ok) co_return fail(ok.error());
    } else if (auto ok = resolve_payload(ref, fetched->span()); !ok) {
        co_return fail(ok.error());
    }
    co_return std::move(*fetched);
}

}  // namespace qel::dataforts
