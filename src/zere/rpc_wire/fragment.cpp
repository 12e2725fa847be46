#include "zere/rpc_wire/fragment.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>

#include "base/le_bytes.hpp"
#include "zere/rpc_wire/frame.hpp"
#include "zere/wire/large_blocks.hpp"

namespace qel::zere::rpc {

namespace {

uint64_t fragment_u64_at(const uint8_t* p) noexcept { return le::get64(p); }

uint32_t fragment_u32_at(const uint8_t* p) noexcept { return le::get32(p); }

void put_fragment_u32(std::vector<uint8_t>& out, uint32_t v) { le::put(out, v); }

std::atomic<uint64_t> g_message_ids{1};

}  // namespace

bool is_fragment(std::span<const uint8_t> payload) noexcept { return !payload.empty() && payload[0] == kFragmentKind; }

std::optional<ParsedFragment> parse_fragment(const Bytes& payload) {
    if (payload.size() <= kFragmentHeaderLen || payload[0] != kFragmentKind) return std::nullopt;
    const uint8_t* p = payload.data();
    ParsedFragment f;
    f.header.origin_hash = fragment_u64_at(p + 4);
    f.header.call_id = fragment_u64_at(p + 12);
    f.header.message_id = fragment_u64_at(p + 32);
    f.header.total = fragment_u32_at(p + 40);
    f.header.offset = fragment_u32_at(p + 44);
    f.piece = payload.slice(kFragmentHeaderLen);
    return f;
}

std::vector<uint8_t> build_fragment_frame(const FragmentHeader& header, uint64_t channel_hash,
                                          std::span<const uint8_t> piece) {
    std::vector<uint8_t> out;
    out.reserve(kFragmentHeaderLen + piece.size());
    out.push_back(kFragmentKind);
    out.push_back(0);  // flags
    out.push_back(0);  // reserved
    out.push_back(0);
    put_u64_le(out, header.origin_hash);
    put_u64_le(out, header.call_id);
    put_fragment_u32(out, 0);  // checksum, as in every RPC frame
    put_u64_le(out, channel_hash);
    put_u64_le(out, header.message_id);
    put_fragment_u32(out, header.total);
    put_fragment_u32(out, header.offset);
    out.insert(out.end(), piece.begin(), piece.end());
    return out;
}

std::vector<Bytes> split_frame(const Bytes& frame, uint64_t message_id, size_t max_event) {
    std::vector<Bytes> out;
    if (frame.size() <= max_event || frame.size() < kFramePrefixLen || max_event <= kFragmentHeaderLen) {
        out.push_back(frame);
        return out;
    }
    const size_t piece_len = max_event - kFragmentHeaderLen;
    FragmentHeader header;
    header.origin_hash = fragment_u64_at(frame.data() + 4);
    header.call_id = fragment_u64_at(frame.data() + 12);
    header.message_id = message_id;
    header.total = static_cast<uint32_t>(frame.size());
    const uint64_t channel_hash = fragment_u64_at(frame.data() + kFrameHeaderLen);
    out.reserve((frame.size() + piece_len - 1) / piece_len);
    for (size_t offset = 0; offset < frame.size(); offset += piece_len) {
        const size_t n = std::min(piece_len, frame.size() - offset);
        header.offset = static_cast<uint32_t>(offset);
        out.emplace_back(build_fragment_frame(header, channel_hash, frame.span().subspan(offset, n)));
    }
    return out;
}

std::vector<FramedPayload> split_frame_framed(std::span<const uint8_t> head, uint64_t channel_hash,
                                              std::span<const uint8_t> rest, uint64_t message_id, size_t max_event,
                                              const Bytes& tail) {
    // The carried frame: the header, the hash, the rest (these three are copied into the pieces'
    // framed runs), then the tail (each piece keeps a view of its part of it).
    const size_t copied = kFramePrefixLen + rest.size();
    const size_t total = copied + tail.size();
    std::vector<FramedPayload> out;
    if (head.size() != kFrameHeaderLen || total > UINT32_MAX) return out;
    std::array<uint8_t, kFramePrefixLen> prefix{};
    std::memcpy(prefix.data(), head.data(), kFrameHeaderLen);
    le::put_at(prefix.data() + kFrameHeaderLen, channel_hash);
    // Copies bytes [at, at + n) of the carried frame that lie before the tail.
    auto copy_range = [&](uint8_t* dst, size_t at, size_t n) {
        if (at < kFramePrefixLen) {
            const size_t k = std::min(n, kFramePrefixLen - at);
            std::memcpy(dst, prefix.data() + at, k);
            dst += k;
            at += k;
            n -= k;
        }
        if (n > 0) std::memcpy(dst, rest.data() + (at - kFramePrefixLen), n);
    };
    // The piece [offset, offset + n): its copied bytes written at `p`, its tail part as a view.
    auto piece_tail = [&](size_t offset, size_t n) {
        const size_t end = offset + n;
        if (end <= copied) return Bytes();
        const size_t from = std::max(offset, copied) - copied;
        return tail.slice(from, end - copied - from);
    };
    if (total <= max_event || max_event <= kFragmentHeaderLen) {
        std::shared_ptr<uint8_t[]> block = std::make_shared_for_overwrite<uint8_t[]>(4 + copied);
        le::put_at(block.get(), static_cast<uint32_t>(total));
        copy_range(block.get() + 4, 0, copied);
        out.push_back(FramedPayload{Bytes::share(block, block.get(), 4 + copied), tail});
        return out;
    }
    const size_t piece_len = max_event - kFragmentHeaderLen;
    const size_t count = (total + piece_len - 1) / piece_len;
    // One buffer for every piece's framed run: its length prefix, the FRAGMENT header, and the bytes
    // it carries from before the tail.
    const size_t framed_len = count * (4 + kFragmentHeaderLen) + copied;
    // Large messages are cut into storage kept for reuse (wire/large_blocks.hpp).
    std::shared_ptr<uint8_t[]> block = LargeBlocks::shared().take(framed_len);
    uint8_t* p = block.get();
    const uint64_t origin = fragment_u64_at(prefix.data() + 4);
    const uint64_t call = fragment_u64_at(prefix.data() + 12);
    out.reserve(count);
    for (size_t offset = 0; offset < total; offset += piece_len) {
        const size_t n = std::min(piece_len, total - offset);
        uint8_t* const start = p;
        le::put_at(p, static_cast<uint32_t>(kFragmentHeaderLen + n));
        p += 4;
        p[0] = kFragmentKind;
        p[1] = 0;  // flags
        p[2] = 0;  // reserved
        p[3] = 0;
        le::put_at(p + 4, origin);
        le::put_at(p + 12, call);
        le::put_at(p + 20, uint32_t{0});  // checksum, as in every RPC frame
        le::put_at(p + 24, channel_hash);
        le::put_at(p + 32, message_id);
        le::put_at(p + 40, static_cast<uint32_t>(total));
        le::put_at(p + 44, static_cast<uint32_t>(offset));
        p += kFragmentHeaderLen;
        const size_t before_tail = offset < copied ? std::min(n, copied - offset) : 0;
        copy_range(p, offset, before_tail);
        p += before_tail;
        out.push_back(FramedPayload{Bytes::share(block, start, static_cast<size_t>(p - start)), piece_tail(offset, n)});
    }
    return out;
}

uint64_t next_fragment_message_id() noexcept {
    uint64_t id = g_message_ids.fetch_add(1, std::memory_order_relaxed);
    return id == 0 ? g_message_ids.fetch_add(1, std::memory_order_relaxed) : id;
}

}  // namespace qel::zere::rpc
