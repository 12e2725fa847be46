#include "zere/rpc/wire/fragment.hpp"

#include <algorithm>
#include <atomic>

#include "base/le_bytes.hpp"
#include "zere/rpc/wire/frame.hpp"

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

uint64_t next_fragment_message_id() noexcept {
    uint64_t id = g_message_ids.fetch_add(1, std::memory_order_relaxed);
    return id == 0 ? g_message_ids.fetch_add(1, std::memory_order_relaxed) : id;
}

}  // namespace qel::zere::rpc
