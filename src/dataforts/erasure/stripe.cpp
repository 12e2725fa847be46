#include "dataforts/erasure/stripe.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "crypto/blake3.hpp"

namespace qel::dataforts {

uint64_t StripeBlock::data_size() const noexcept {
    uint64_t s = 0;
    for (const auto& c : chunks)
        if (c.role.is_data()) s += c.size;
    return s;
}

size_t StripeBlock::data_count() const noexcept {
    return static_cast<size_t>(
        std::count_if(chunks.begin(), chunks.end(), [](const ChunkRef& c) { return c.role.is_data(); }));
}

BlobResult<void> StripeBlock::validate() const {
    const size_t d = data_count();
    const size_t p = chunks.size() - d;
    if (!encoding.is_rs()) {
        if (p > 0)
            return fail(BlobError::decode(fmt::format("StripeBlock(Replicated) has {} parity chunks; expected 0", p)));
        if (d == 0) return fail(BlobError::decode("StripeBlock(Replicated) has no data chunks"));
        return {};
    }
    const size_t k = encoding.k, m = encoding.m;
    if (d != k || p != m)
        return fail(BlobError::decode(
            fmt::format("StripeBlock(RS k={}, m={}) has {} data + {} parity; expected {} + {}", k, m, d, p, k, m)));
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (i < k && !chunks[i].role.is_data())
            return fail(
                BlobError::decode(fmt::format("StripeBlock(RS): chunk at position {} should be Data, got Parity", i)));
        if (i >= k && chunks[i].role.is_data())
            return fail(
                BlobError::decode(fmt::format("StripeBlock(RS): chunk at position {} should be Parity, got Data", i)));
    }
    return {};
}

RsStriper::RsStriper(uint8_t k, uint8_t m, std::shared_ptr<const RsCoder> coder)
    : k_(k), m_(m), coder_(std::move(coder)) {
    pending_.reserve(k);
}

BlobResult<std::optional<ClosedStripe>> RsStriper::push_chunk(Bytes bytes, const ChunkRef& ref) {
    if (!ref.role.is_data())
        return fail(
            BlobError::backend("RsStriper::push_chunk received a non-data chunk; striper only accepts Data role "
                               "chunks (parity is computed internally)"));
    pending_.emplace_back(std::move(bytes), ref);
    if (pending_.size() < k_) return std::optional<ClosedStripe>();
    auto s = close(k_, *coder_);
    if (!s) return fail(s.error());
    return std::optional<ClosedStripe>(std::move(*s));
}

BlobResult<std::optional<ClosedStripe>> RsStriper::finish() {
    if (pending_.empty()) return std::optional<ClosedStripe>();
    const auto d = static_cast<uint8_t>(pending_.size());
    auto coder = build_rs_coder(d, m_);
    if (!coder) return fail(coder.error());
    auto s = close(d, **coder);
    if (!s) return fail(s.error());
    return std::optional<ClosedStripe>(std::move(*s));
}

BlobResult<ClosedStripe> RsStriper::close(uint8_t k, const RsCoder& coder) {
    auto pending = std::move(pending_);
    pending_.clear();
    pending_.reserve(k_);
    if (pending.size() != k)
        return fail(BlobError::backend(
            fmt::format("RS striper: stripe close expected exactly {} data shards, got {}", k, pending.size())));
    size_t len = 1;
    for (const auto& [b, r] : pending) len = std::max(len, b.size());
    // Chunks of full length are coded in place; shorter ones are copied and zero-padded.
    std::vector<std::vector<uint8_t>> padded;
    padded.reserve(k);
    std::vector<std::span<const uint8_t>> shards;
    shards.reserve(k);
    for (const auto& [b, r] : pending) {
        if (b.size() == len) {
            shards.push_back(b.span());
        } else {
            padded.emplace_back(len, 0);
            std::copy(b.begin(), b.end(), padded.back().begin());
            shards.push_back(padded.back());
        }
    }
    auto parity = encode_stripe_parity(coder, shards);
    if (!parity) return fail(parity.error());
    ClosedStripe out;
    out.stripe.encoding = Encoding::reed_solomon(k, m_);
    out.stripe.chunks.reserve(k + m_);
    for (const auto& [b, r] : pending) out.stripe.chunks.push_back(r);
    for (size_t i = 0; i < parity->size(); ++i)
        out.stripe.chunks.push_back({crypto::blake3_hash((*parity)[i]), static_cast<uint32_t>(len),
                                     ChunkRole::parity(static_cast<uint8_t>(i))});
    if (auto ok = out.stripe.validate(); !ok) return fail(ok.error());
    out.parity = std::move(*parity);
    return out;
}

}  // namespace qel::dataforts
