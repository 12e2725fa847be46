#include "dataforts/blob_ref.hpp"

#include <cstring>

#include <fmt/format.h>

#include "base/le_bytes.hpp"
#include "base/record_codec.hpp"
#include "crypto/blake3.hpp"

namespace qel::dataforts {

namespace {

void put_encoding(RecordWriter& w, const Encoding& e) {
    w.put_variant(static_cast<uint32_t>(e.kind));
    if (e.is_rs()) {
        w.put_u8(e.k);
        w.put_u8(e.m);
    }
}

Result<Encoding, RecordError> get_encoding(RecordReader& r) {
    auto v = r.get_variant(2);
    if (!v) return std::unexpected(v.error());
    if (*v == 0) return Encoding::replicated();
    auto k = r.get_u8();
    if (!k) return std::unexpected(k.error());
    auto m = r.get_u8();
    if (!m) return std::unexpected(m.error());
    return Encoding::reed_solomon(*k, *m);
}

// The head both body forms share: body version, URI, encoding.
Result<void, RecordError> read_body_head(RecordReader& r, uint8_t& body_version, BlobRef& out) {
    auto bv = r.get_u8();
    if (!bv) return std::unexpected(bv.error());
    body_version = *bv;
    auto uri = r.get_string();
    if (!uri) return std::unexpected(uri.error());
    out.uri = std::move(*uri);
    auto enc = get_encoding(r);
    if (!enc) return std::unexpected(enc.error());
    out.encoding = *enc;
    return {};
}

BlobResult<void> check_tree_limits(uint64_t total_size, uint8_t depth) {
    if (total_size > kMaxTreeBytes)
        return fail(BlobError::decode(fmt::format("tree total_size {} exceeds cap {}", total_size, kMaxTreeBytes)));
    if (depth == 0 || depth > kMaxTreeDepth)
        return fail(BlobError::decode(fmt::format("tree depth {} out of range 1..={}", depth, kMaxTreeDepth)));
    return {};
}

BlobResult<void> check_manifest(const std::vector<ManifestChunk>& chunks, uint64_t total_size) {
    if (chunks.empty()) return fail(BlobError::decode("manifest must carry at least one chunk"));
    if (chunks.size() > kMaxManifestChunks)
        return fail(BlobError::decode(
            fmt::format("manifest chunk count {} exceeds cap {}", chunks.size(), kMaxManifestChunks)));
    if (auto ok = check_manifest_chunks(chunks); !ok) return ok;
    uint64_t sum = 0;
    for (const auto& c : chunks) sum += c.size;  // at most 8192 * 4 MiB: no overflow
    if (sum != total_size)
        return fail(
            BlobError::decode(fmt::format("manifest total_size mismatch: declared {}, iterated {}", total_size, sum)));
    if (total_size > kMaxFlatBlobBytes)
        return fail(
            BlobError::decode(fmt::format("manifest total_size {} exceeds cap {}", total_size, kMaxFlatBlobBytes)));
    return {};
}

uint64_t load_u64_le(const uint8_t* p) { return le::get64(p); }

}  // namespace

BlobResult<void> check_manifest_chunks(std::span<const ManifestChunk> chunks) {
    for (size_t i = 0; i < chunks.size(); ++i) {
        const uint32_t s = chunks[i].size;
        if (i + 1 < chunks.size()) {
            if (s != kBlobChunkSizeBytes)
                return fail(BlobError::decode(
                    fmt::format("manifest non-last chunk {} has size {} (expected {})", i, s, kBlobChunkSizeBytes)));
        } else if (s == 0 || s > kBlobChunkSizeBytes) {
            return fail(BlobError::decode(
                fmt::format("manifest last chunk {} has size {} (expected 1..={})", i, s, kBlobChunkSizeBytes)));
        }
    }
    return {};
}

BlobRef BlobRef::small(std::string uri, const Hash& hash, uint64_t size) {
    BlobRef r;
    r.kind = Kind::Small;
    r.version = 1;
    r.uri = std::move(uri);
    r.hash = hash;
    r.size = size;
    return r;
}

BlobResult<BlobRef> BlobRef::manifest(std::string uri, std::vector<ManifestChunk> chunks, uint64_t total_size) {
    if (auto ok = check_manifest(chunks, total_size); !ok) return fail(ok.error());
    BlobRef r;
    r.kind = Kind::Manifest;
    r.version = 2;
    r.uri = std::move(uri);
    r.chunks = std::move(chunks);
    r.size = total_size;
    return r;
}

BlobResult<BlobRef> BlobRef::tree(std::string uri, Encoding encoding, const Hash& root_hash, uint64_t total_size,
                                  uint8_t depth) {
    if (total_size == 0)
        return fail(BlobError::decode("tree total_size must be > 0; use BlobRef::Small for empty payloads"));
    if (auto ok = check_tree_limits(total_size, depth); !ok) return fail(ok.error());
    BlobRef r;
    r.kind = Kind::Tree;
    r.version = 3;
    r.uri = std::move(uri);
    r.encoding = encoding;
    r.hash = root_hash;
    r.size = total_size;
    r.depth = depth;
    return r;
}

std::vector<uint8_t> BlobRef::to_bytes() const {
    std::vector<uint8_t> out(kBlobRefMagic, kBlobRefMagic + 4);
    out.push_back(version);
    if (kind == Kind::Small) {
        out.insert(out.end(), hash.begin(), hash.end());
        le::put(out, size);
        out.insert(out.end(), uri.begin(), uri.end());
        return out;
    }
    RecordWriter w;
    w.put_u8(1);
    w.put_string(uri);
    put_encoding(w, encoding);
    if (kind == Kind::Manifest) {
        w.reserve(64 + uri.size() + chunks.size() * 36);
        w.put_len(chunks.size());
        for (const auto& c : chunks) {
            w.put_fixed(c.hash);
            w.put_u32(c.size);
        }
        w.put_u64(size);
    } else {
        w.put_fixed(hash);
        w.put_u64(size);
        w.put_u8(depth);
    }
    const auto& body = w.data();
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

BlobResult<std::optional<BlobRef>> BlobRef::from_bytes(std::span<const uint8_t> bytes) {
    if (bytes.size() < 4 || std::memcmp(bytes.data(), kBlobRefMagic, 4) != 0) return std::optional<BlobRef>();
    if (bytes.size() == 4)
        return fail(BlobError::decode(fmt::format("frame too short for version byte: {} bytes", bytes.size())));
    const uint8_t version = bytes[4];
    if (version == 1) {
        if (bytes.size() < 45)
            return fail(BlobError::decode(
                fmt::format("small frame too short: {} bytes after version, need at least 40", bytes.size() - 5)));
        const uint64_t size = load_u64_le(bytes.data() + 37);
        if (size > kMaxFlatBlobBytes)
            return fail(BlobError::decode(fmt::format("blob size {} exceeds cap {}", size, kMaxFlatBlobBytes)));
        std::string_view uri(reinterpret_cast<const char*>(bytes.data() + 45), bytes.size() - 45);
        if (!utf8_valid(uri)) return fail(BlobError::decode("URI not UTF-8: invalid UTF-8 sequence"));
        Hash h;
        std::memcpy(h.data(), bytes.data() + 5, 32);
        return std::optional<BlobRef>(small(std::string(uri), h, size));
    }
    if (version != 2 && version != 3) return fail(BlobError::unsupported_version(version));
    const auto body = bytes.subspan(5);
    if (version == 2) {
        if (body.size() > kMaxManifestBody)
            return fail(BlobError::decode(fmt::format("manifest body {} bytes exceeds legitimate upper bound {}",
                                                      body.size(), kMaxManifestBody)));
        RecordReader r(body);
        BlobRef out;
        out.kind = Kind::Manifest;
        out.version = 2;
        uint8_t body_version = 0;
        auto parse = [&]() -> Result<void, RecordError> {
            if (auto head = read_body_head(r, body_version, out); !head) return head;
            auto n = r.get_len();
            if (!n) return std::unexpected(n.error());
            // Each entry takes at least 33 bytes; a count past what remains is end of input.
            if (*n > r.remaining() / 33) return std::unexpected(RecordError{RecordError::Kind::EndOfInput});
            out.chunks.reserve(*n);
            for (uint64_t i = 0; i < *n; ++i) {
                auto h = r.get_fixed_array<32>();
                if (!h) return std::unexpected(h.error());
                auto s = r.get_u32();
                if (!s) return std::unexpected(s.error());
                out.chunks.push_back({*h, *s});
            }
            auto total = r.get_u64();
            if (!total) return std::unexpected(total.error());
            out.size = *total;
            return {};
        };
        if (auto ok = parse(); !ok)
            return fail(BlobError::decode("manifest body decode failed: " + ok.error().to_string()));
        if (body_version != 1) return fail(BlobError::unsupported_version(body_version));
        if (auto ok = check_manifest(out.chunks, out.size); !ok) return fail(ok.error());
        return std::optional<BlobRef>(std::move(out));
    }
    if (body.size() > kMaxTreeBody)
        return fail(BlobError::decode(fmt::format("tree body {} bytes exceeds cap {}", body.size(), kMaxTreeBody)));
    RecordReader r(body);
    BlobRef out;
    out.kind = Kind::Tree;
    out.version = 3;
    uint8_t body_version = 0;
    auto parse = [&]() -> Result<void, RecordError> {
        if (auto head = read_body_head(r, body_version, out); !head) return head;
        auto h = r.get_fixed_array<32>();
        if (!h) return std::unexpected(h.error());
        out.hash = *h;
        auto total = r.get_u64();
        if (!total) return std::unexpected(total.error());
        out.size = *total;
        auto d = r.get_u8();
        if (!d) return std::unexpected(d.error());
        out.depth = *d;
        return {};
    };
    if (auto ok = parse(); !ok) return fail(BlobError::decode("tree body decode failed: " + ok.error().to_string()));
    if (body_version != 1) return fail(BlobError::unsupported_version(body_version));
    if (out.size == 0) return fail(BlobError::decode("tree total_size must be > 0; empty payloads use BlobRef::Small"));
    if (auto ok = check_tree_limits(out.size, out.depth); !ok) return fail(ok.error());
    if (out.depth >= 2) {
        uint64_t min = 1;
        for (uint8_t i = 1; i < out.depth; ++i) min *= kTreeFanout;
        if (out.size < min)
            return fail(BlobError::decode(fmt::format(
                "tree depth {} requires total_size >= {} (TREE_FANOUT^(depth-1)); got {}", out.depth, min, out.size)));
    }
    return std::optional<BlobRef>(std::move(out));
}

BlobResult<void> BlobRef::verify(std::span<const uint8_t> data) const {
    if (kind == Kind::Manifest)
        return fail(BlobError::decode("verify is undefined on a Manifest variant; verify chunks individually"));
    if (kind == Kind::Tree)
        return fail(
            BlobError::decode("verify is undefined on a Tree variant; verify chunks individually via tree walk"));
    const Hash actual = crypto::blake3_hash(data);
    if (actual != hash) return fail(BlobError::hash_mismatch(hash, actual));
    return {};
}

}  // namespace qel::dataforts
