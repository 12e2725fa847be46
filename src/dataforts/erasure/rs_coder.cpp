#include "dataforts/erasure/rs_coder.hpp"

#include <isa-l/erasure_code.h>

#include <algorithm>

#include <fmt/format.h>

namespace qel::dataforts {

const char* rs_failure_name(RsFailure f) noexcept {
    switch (f) {
        case RsFailure::TooFewShards: return "TooFewShards";
        case RsFailure::TooManyShards: return "TooManyShards";
        case RsFailure::TooFewDataShards: return "TooFewDataShards";
        case RsFailure::TooManyDataShards: return "TooManyDataShards";
        case RsFailure::TooFewParityShards: return "TooFewParityShards";
        case RsFailure::TooManyParityShards: return "TooManyParityShards";
        case RsFailure::TooFewBufferShards: return "TooFewBufferShards";
        case RsFailure::TooManyBufferShards: return "TooManyBufferShards";
        case RsFailure::IncorrectShardSize: return "IncorrectShardSize";
        case RsFailure::TooFewShardsPresent: return "TooFewShardsPresent";
        case RsFailure::EmptyShard: return "EmptyShard";
        case RsFailure::InvalidShardFlags: return "InvalidShardFlags";
        case RsFailure::InvalidIndex: return "InvalidIndex";
    }
    return "InvalidIndex";
}

RsCoder::RsCoder(size_t k, size_t m) : k_(k), m_(m), e_(gf256::rs_encoding_matrix(k, m)) {
    encode_tables_.resize(32 * k * m);
    ec_init_tables(static_cast<int>(k), static_cast<int>(m), e_.v.data() + k * k, encode_tables_.data());
}

Result<std::shared_ptr<const RsCoder>, RsFailure> RsCoder::create(size_t k, size_t m) {
    if (k == 0) return std::unexpected(RsFailure::TooFewDataShards);
    if (m == 0) return std::unexpected(RsFailure::TooFewParityShards);
    if (k + m > 256) return std::unexpected(RsFailure::TooManyShards);
    return std::make_shared<const RsCoder>(k, m);
}

Result<void, RsFailure> RsCoder::encode(std::span<const std::span<const uint8_t>> data,
                                        std::span<const std::span<uint8_t>> parity) const {
    if (data.size() < k_) return std::unexpected(RsFailure::TooFewDataShards);
    if (data.size() > k_) return std::unexpected(RsFailure::TooManyDataShards);
    if (parity.size() < m_) return std::unexpected(RsFailure::TooFewParityShards);
    if (parity.size() > m_) return std::unexpected(RsFailure::TooManyParityShards);
    const size_t len = data[0].size();
    if (len == 0) return std::unexpected(RsFailure::EmptyShard);
    for (auto d : data)
        if (d.size() != len) return std::unexpected(RsFailure::IncorrectShardSize);
    for (auto p : parity)
        if (p.size() != len) return std::unexpected(RsFailure::IncorrectShardSize);
    std::vector<unsigned char*> in(k_), out(m_);
    for (size_t i = 0; i < k_; ++i) in[i] = const_cast<unsigned char*>(data[i].data());  // read only
    for (size_t i = 0; i < m_; ++i) out[i] = parity[i].data();
    ec_encode_data(static_cast<int>(len), static_cast<int>(k_), static_cast<int>(m_),
                   const_cast<unsigned char*>(encode_tables_.data()), in.data(), out.data());
    return {};
}

Result<void, RsFailure> RsCoder::reconstruct_data(std::vector<ShardSlot>& slots) const {
    if (slots.size() < k_ + m_) return std::unexpected(RsFailure::TooFewShards);
    if (slots.size() > k_ + m_) return std::unexpected(RsFailure::TooManyShards);
    std::vector<size_t> present, missing;
    size_t len = 0;
    for (size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i]) {
            if (i < k_) missing.push_back(i);
            continue;
        }
        if (slots[i]->empty()) return std::unexpected(RsFailure::EmptyShard);
        if (len == 0) len = slots[i]->size();
        if (slots[i]->size() != len) return std::unexpected(RsFailure::IncorrectShardSize);
        present.push_back(i);
    }
    if (present.size() < k_) return std::unexpected(RsFailure::TooFewShardsPresent);
    if (missing.empty()) return {};
    present.resize(k_);
    // The k surviving rows of E map data to those shards; their inverse maps them back to data.
    auto inverse = e_.select_rows(present).inverse();
    if (!inverse) return std::unexpected(RsFailure::InvalidIndex);  // cannot happen for this E
    gf256::Matrix rows = inverse->select_rows(missing);
    std::vector<uint8_t> tables(32 * k_ * missing.size());
    ec_init_tables(static_cast<int>(k_), static_cast<int>(missing.size()), rows.v.data(), tables.data());
    std::vector<unsigned char*> in(k_), out(missing.size());
    for (size_t i = 0; i < k_; ++i) in[i] = slots[present[i]]->data();
    for (size_t i = 0; i < missing.size(); ++i) {
        slots[missing[i]].emplace(len, 0);
        out[i] = slots[missing[i]]->data();
    }
    ec_encode_data(static_cast<int>(len), static_cast<int>(k_), static_cast<int>(missing.size()), tables.data(),
                   in.data(), out.data());
    return {};
}

Result<void, RsFailure> RsCoder::reconstruct_range(std::span<const ShardView> shards, size_t wanted, uint64_t start,
                                                   std::span<uint8_t> out) const {
    if (shards.size() < k_ + m_) return std::unexpected(RsFailure::TooFewShards);
    if (shards.size() > k_ + m_) return std::unexpected(RsFailure::TooManyShards);
    if (wanted >= k_) return std::unexpected(RsFailure::InvalidIndex);
    std::vector<size_t> present;
    for (size_t i = 0; i < shards.size() && present.size() < k_; ++i)
        if (shards[i]) present.push_back(i);
    if (present.size() < k_) return std::unexpected(RsFailure::TooFewShardsPresent);
    if (out.empty()) return {};
    auto inverse = e_.select_rows(present).inverse();
    if (!inverse) return std::unexpected(RsFailure::InvalidIndex);  // cannot happen for this E
    const size_t one[1] = {wanted};
    gf256::Matrix row = inverse->select_rows(std::vector<size_t>(one, one + 1));
    std::vector<uint8_t> tables(32 * k_);
    ec_init_tables(static_cast<int>(k_), 1, row.v.data(), tables.data());
    // Views that end before a block read one shared block of zeros; only a view ending inside a
    // block gets a buffer of its own, for that block.
    constexpr uint64_t kBlock = 16384;
    std::vector<std::vector<uint8_t>> scratch(k_);
    std::vector<uint8_t> zeros;
    std::vector<unsigned char*> in(k_);
    for (uint64_t off = 0; off < out.size(); off += kBlock) {
        const uint64_t n = std::min<uint64_t>(kBlock, out.size() - off);
        const uint64_t col = start + off;
        for (size_t i = 0; i < k_; ++i) {
            const std::span<const uint8_t> v = *shards[present[i]];
            if (col <= v.size() && n <= v.size() - col) {
                in[i] = const_cast<unsigned char*>(v.data() + col);  // read only
                continue;
            }
            if (col >= v.size()) {
                if (zeros.size() < n) zeros.assign(static_cast<size_t>(kBlock), 0);
                in[i] = zeros.data();
                continue;
            }
            auto& buf = scratch[i];
            buf.assign(static_cast<size_t>(n), 0);
            if (col < v.size()) std::copy(v.begin() + static_cast<std::ptrdiff_t>(col), v.end(), buf.begin());
            in[i] = buf.data();
        }
        unsigned char* dst = out.data() + off;
        ec_encode_data(static_cast<int>(n), static_cast<int>(k_), 1, tables.data(), in.data(), &dst);
    }
    return {};
}

BlobResult<void> check_rs_params(uint8_t k, uint8_t m) {
    if (k == 0) return fail(BlobError::backend("RS params: k must be >= 1; zero-data stripe is invalid"));
    if (m == 0)
        return fail(BlobError::backend("RS params: m must be >= 1; zero-parity stripe cannot reconstruct losses"));
    const unsigned sum = unsigned{k} + unsigned{m};
    if (sum > 255)
        return fail(
            BlobError::backend(fmt::format("RS params: k + m = {} exceeds the wire-format maximum {}", sum, 255)));
    return {};
}

BlobResult<std::shared_ptr<const RsCoder>> build_rs_coder(uint8_t k, uint8_t m) {
    if (auto ok = check_rs_params(k, m); !ok) return fail(ok.error());
    auto c = RsCoder::create(k, m);
    if (!c)
        return fail(BlobError::backend(
            fmt::format("RS encoder construction failed for (k={}, m={}): {}", k, m, rs_failure_name(c.error()))));
    return std::move(*c);
}

BlobResult<std::vector<std::vector<uint8_t>>> encode_stripe_parity(const RsCoder& coder,
                                                                   std::span<const std::span<const uint8_t>> data) {
    if (data.size() != coder.k())
        return fail(
            BlobError::backend(fmt::format("RS encode: expected {} data shards, got {}", coder.k(), data.size())));
    if (data.empty() || data[0].empty()) return fail(BlobError::backend("RS encode: data shards must be non-empty"));
    for (auto d : data)
        if (d.size() != data[0].size())
            return fail(
                BlobError::backend("RS encode: all data shards must be the same length (caller is responsible "
                                   "for zero-padding short chunks)"));
    std::vector<std::vector<uint8_t>> parity(coder.m(), std::vector<uint8_t>(data[0].size(), 0));
    std::vector<std::span<uint8_t>> views(parity.begin(), parity.end());
    if (auto ok = coder.encode(data, views); !ok)
        return fail(BlobError::backend(fmt::format("RS encode_sep failed: {}", rs_failure_name(ok.error()))));
    return parity;
}

BlobResult<void> reconstruct_stripe_data(const RsCoder& coder, std::vector<ShardSlot>& slots) {
    const size_t n = coder.k() + coder.m();
    if (slots.size() != n)
        return fail(BlobError::backend(fmt::format("RS reconstruct_data: expected {} shard slots (k={} + m={}), got {}",
                                                   n, coder.k(), coder.m(), slots.size())));
    if (auto ok = coder.reconstruct_data(slots); !ok)
        return fail(BlobError::backend(fmt::format("RS reconstruct_data failed: {}", rs_failure_name(ok.error()))));
    return {};
}

}  // namespace qel::dataforts
