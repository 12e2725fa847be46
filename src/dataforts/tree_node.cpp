#include "dataforts/tree_node.hpp"

#include <fmt/format.h>

#include "base/record_codec.hpp"
#include "base/saturating.hpp"

namespace qel::dataforts {

namespace {

void put_chunk_ref(RecordWriter& w, const ChunkRef& c) {
    w.put_fixed(c.hash);
    w.put_u32(c.size);
    w.put_variant(static_cast<uint32_t>(c.role.kind));
    if (!c.role.is_data()) w.put_u8(c.role.index);
}

Result<ChunkRef, RecordError> get_chunk_ref(RecordReader& r) {
    auto h = r.get_fixed_array<32>();
    if (!h) return std::unexpected(h.error());
    auto s = r.get_u32();
    if (!s) return std::unexpected(s.error());
    auto role = r.get_variant(2);
    if (!role) return std::unexpected(role.error());
    ChunkRef c{*h, *s, ChunkRole::data()};
    if (*role == 1) {
        auto i = r.get_u8();
        if (!i) return std::unexpected(i.error());
        c.role = ChunkRole::parity(*i);
    }
    return c;
}

Result<TreeNode, RecordError> get_node(RecordReader& r) {
    auto v = r.get_variant(3);
    if (!v) return std::unexpected(v.error());
    TreeNode n;
    n.kind = static_cast<TreeNode::Kind>(*v);
    if (n.kind == TreeNode::Kind::Internal) {
        auto children = r.get_list([](RecordReader& rr) -> Result<ChildRef, RecordError> {
            auto h = rr.get_fixed_array<32>();
            if (!h) return std::unexpected(h.error());
            auto s = rr.get_u64();
            if (!s) return std::unexpected(s.error());
            return ChildRef{*h, *s};
        });
        if (!children) return std::unexpected(children.error());
        n.children = std::move(*children);
    } else if (n.kind == TreeNode::Kind::Leaf) {
        auto chunks = r.get_list(get_chunk_ref);
        if (!chunks) return std::unexpected(chunks.error());
        n.chunks = std::move(*chunks);
    } else {
        auto stripes = r.get_list([](RecordReader& rr) -> Result<StripeBlock, RecordError> {
            StripeBlock s;
            auto e = rr.get_variant(2);
            if (!e) return std::unexpected(e.error());
            if (*e == 1) {
                auto k = rr.get_u8();
                if (!k) return std::unexpected(k.error());
                auto m = rr.get_u8();
                if (!m) return std::unexpected(m.error());
                s.encoding = Encoding::reed_solomon(*k, *m);
            }
            auto chunks = rr.get_list(get_chunk_ref);
            if (!chunks) return std::unexpected(chunks.error());
            s.chunks = std::move(*chunks);
            return s;
        });
        if (!stripes) return std::unexpected(stripes.error());
        n.stripes = std::move(*stripes);
    }
    return n;
}

}  // namespace

BlobResult<void> TreeNode::validate() const {
    switch (kind) {
        case Kind::Internal: {
            if (children.empty()) return fail(BlobError::decode("TreeNode::Internal must have at least one child"));
            if (children.size() > kTreeFanoutEntries)
                return fail(BlobError::decode(fmt::format("TreeNode::Internal child count {} exceeds fanout cap {}",
                                                          children.size(), kTreeFanoutEntries)));
            uint64_t sum = 0;
            for (size_t i = 0; i < children.size(); ++i) {
                if (children[i].subtree_size == 0)
                    return fail(BlobError::decode(fmt::format("TreeNode::Internal child {} has zero subtree_size", i)));
                if (__builtin_add_overflow(sum, children[i].subtree_size, &sum))
                    return fail(BlobError::decode("TreeNode::Internal subtree_size sum overflowed u64"));
            }
            return {};
        }
        case Kind::Leaf: {
            if (chunks.empty()) return fail(BlobError::decode("TreeNode::Leaf must have at least one chunk"));
            if (chunks.size() > kTreeFanoutEntries)
                return fail(BlobError::decode(fmt::format("TreeNode::Leaf chunk count {} exceeds fanout cap {}",
                                                          chunks.size(), kTreeFanoutEntries)));
            for (size_t i = 0; i < chunks.size(); ++i) {
                if (chunks[i].size == 0)
                    return fail(BlobError::decode(fmt::format("TreeNode::Leaf chunk {} has zero size", i)));
                if (chunks[i].size > kMaxTreeChunkBytes)
                    return fail(BlobError::decode(fmt::format("TreeNode::Leaf chunk {} size {} exceeds cap {}", i,
                                                              chunks[i].size, kMaxTreeChunkBytes)));
            }
            return {};
        }
        case Kind::ErasureLeaf: {
            if (stripes.empty()) return fail(BlobError::decode("TreeNode::ErasureLeaf must have at least one stripe"));
            uint64_t total = 0;
            for (size_t s = 0; s < stripes.size(); ++s) {
                if (auto ok = stripes[s].validate(); !ok)
                    return fail(BlobError::decode(fmt::format("stripe {}: {}", s, ok.error().to_string())));
                total = saturating_add(total, stripes[s].chunks.size());
                for (size_t c = 0; c < stripes[s].chunks.size(); ++c) {
                    const uint32_t size = stripes[s].chunks[c].size;
                    if (size == 0)
                        return fail(BlobError::decode(
                            fmt::format("TreeNode::ErasureLeaf stripe {} chunk {} has zero size", s, c)));
                    if (size > kMaxTreeChunkBytes)
                        return fail(BlobError::decode(
                            fmt::format("TreeNode::ErasureLeaf stripe {} chunk {} size {} exceeds cap {}", s, c, size,
                                        kMaxTreeChunkBytes)));
                }
            }
            if (total > kTreeFanoutEntries)
                return fail(BlobError::decode(fmt::format(
                    "TreeNode::ErasureLeaf total chunk count {} exceeds fanout cap {}", total, kTreeFanoutEntries)));
            return {};
        }
    }
    return {};
}

BlobResult<std::vector<uint8_t>> TreeNode::encode() const {
    if (auto ok = validate(); !ok) return fail(ok.error());
    RecordWriter w;
    w.put_variant(static_cast<uint32_t>(kind));
    switch (kind) {
        case Kind::Internal:
            w.reserve(3 + children.size() * 42);
            w.put_len(children.size());
            for (const auto& c : children) {
                w.put_fixed(c.hash);
                w.put_u64(c.subtree_size);
            }
            break;
        case Kind::Leaf:
            w.reserve(3 + chunks.size() * 40);
            w.put_len(chunks.size());
            for (const auto& c : chunks) put_chunk_ref(w, c);
            break;
        case Kind::ErasureLeaf:
            w.put_len(stripes.size());
            for (const auto& s : stripes) {
                w.put_variant(static_cast<uint32_t>(s.encoding.kind));
                if (s.encoding.is_rs()) {
                    w.put_u8(s.encoding.k);
                    w.put_u8(s.encoding.m);
                }
                w.put_len(s.chunks.size());
                for (const auto& c : s.chunks) put_chunk_ref(w, c);
            }
            break;
    }
    if (w.size() > kMaxTreeNodeBytes)
        return fail(
            BlobError::decode(fmt::format("TreeNode encoded length {} exceeds cap {}", w.size(), kMaxTreeNodeBytes)));
    return w.take();
}

BlobResult<TreeNode> TreeNode::decode(std::span<const uint8_t> bytes) {
    if (bytes.size() > kMaxTreeNodeBytes)
        return fail(
            BlobError::decode(fmt::format("TreeNode wire length {} exceeds cap {}", bytes.size(), kMaxTreeNodeBytes)));
    RecordReader r(bytes);
    auto n = get_node(r);
    if (!n) return fail(BlobError::decode("TreeNode decode failed: " + n.error().to_string()));
    if (auto ok = n->validate(); !ok) return fail(ok.error());
    return std::move(*n);
}

uint64_t TreeNode::covered_size() const noexcept {
    uint64_t s = 0;
    switch (kind) {
        case Kind::Internal:
            for (const auto& c : children) s += c.subtree_size;
            break;
        case Kind::Leaf:
            for (const auto& c : chunks) s += c.size;
            break;
        case Kind::ErasureLeaf:
            for (const auto& st : stripes) s += st.data_size();
            break;
    }
    return s;
}

}  // namespace qel::dataforts
