#include "zere/blob/protocol.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/random.hpp"

namespace qel::zere::blob {

uint64_t next_transfer_stream_id() noexcept {
    // From the system's random source, not a counter: a peer that could guess the id of another
    // fetch's stream could aim data or resets at it. 48 random bits, so two fetches in progress share
    // an id with negligible odds.
    return transfer_stream_id(random_u64());
}

std::string hex_digest(std::span<const uint8_t, 32> digest) { return hex_encode(digest); }

std::vector<uint8_t> encode_request(const TransferRequest& request) {
    RecordWriter w;
    w.put_variant(0);
    w.put_fixed(request.hash);
    return w.take();
}

std::optional<TransferRequest> decode_request(std::span<const uint8_t> event) noexcept {
    RecordReader r(event);
    auto variant = r.get_u32();
    if (!variant || *variant != 0) return std::nullopt;
    auto hash = r.get_fixed_array<32>();
    if (!hash) return std::nullopt;
    return TransferRequest{*hash};
}

std::vector<uint8_t> encode_header(const TransferHeader& header) {
    RecordWriter w;
    if (const auto* found = std::get_if<HeaderFound>(&header)) {
        w.put_variant(0);
        w.put_u64(found->total_len);
    } else {
        w.put_variant(1);
    }
    return w.take();
}

Result<TransferHeader, RecordError> decode_header(std::span<const uint8_t> event) {
    RecordReader r(event);
    auto variant = r.get_u32();
    if (!variant) return std::unexpected(variant.error());
    if (*variant == 1) return TransferHeader{HeaderNotFound{}};
    if (*variant != 0) return std::unexpected(RecordError{RecordError::Kind::InvalidValue});
    auto len = r.get_u64();
    if (!len) return std::unexpected(len.error());
    return TransferHeader{HeaderFound{*len}};
}

std::vector<Bytes> answer_frames(const std::optional<Bytes>& chunk, size_t frame_size) {
    std::vector<Bytes> frames;
    if (!chunk) {
        auto nf = encode_header(HeaderNotFound{});
        frames.push_back(Bytes::copy_from(nf));
        return frames;
    }
    const size_t len = chunk->size();
    const size_t step = std::clamp<size_t>(frame_size, 1, kFrameSize);
    frames.reserve(1 + (len + step - 1) / step);
    frames.push_back(Bytes::copy_from(encode_header(HeaderFound{len})));
    for (size_t off = 0; off < len; off += step) frames.push_back(chunk->slice(off, std::min(len - off, step)));
    return frames;
}

std::string TransferError::to_string() const {
    switch (kind) {
        case Kind::HashMismatch:
            return fmt::format("hash mismatch: expected {}, got {}", hex_digest(expected), hex_digest(actual));
        case Kind::NotFound: return fmt::format("not found: {}", message);
        case Kind::Transport:
        case Kind::NoEngine: break;
    }
    return fmt::format("transport: {}", message);
}

}  // namespace qel::zere::blob
