#include "zere/rpc_wire/frame.hpp"

#include <cstring>

#include "base/le_bytes.hpp"
#include "zere/wire/protocol.hpp"

namespace qel::zere::rpc {

namespace {

uint64_t load_u64_le(const uint8_t* p) noexcept { return le::get64(p); }

uint32_t load_u32_be(const uint8_t* p) noexcept { return be::get32(p); }

void put_u32_be(std::vector<uint8_t>& out, uint32_t v) { be::put(out, v); }

std::vector<uint8_t> start_frame(RpcFrameKind kind, uint64_t origin, uint64_t call_id, size_t total) {
    std::vector<uint8_t> out;
    out.reserve(total);
    write_frame_header(out, kind, origin, call_id);
    return out;
}

std::vector<uint8_t> start_frame(RpcFrameKind kind, uint64_t origin, uint64_t call_id, uint64_t channel_hash,
                                 size_t body) {
    auto out = start_frame(kind, origin, call_id, kFramePrefixLen + body);
    put_u64_le(out, channel_hash);
    return out;
}

// A frame whose body is one envelope (request, response or request chunk).
template <class Envelope>
std::vector<uint8_t> envelope_frame(RpcFrameKind kind, uint64_t origin, uint64_t call_id, uint64_t channel_hash,
                                    const Envelope& envelope) {
    auto out = start_frame(kind, origin, call_id, channel_hash, envelope.encoded_size());
    envelope.encode(out);
    return out;
}

// The REQUEST_GRANT body: the call id again, then the credits.
void put_request_grant(std::vector<uint8_t>& out, uint64_t call_id, uint32_t credits) {
    put_u64_le(out, call_id);
    put_u32_be(out, credits);
}

}  // namespace

std::optional<FrameHeader> read_frame_header(std::span<const uint8_t> payload) noexcept {
    if (payload.size() < kFrameHeaderLen) return std::nullopt;
    return FrameHeader{payload[0], load_u64_le(payload.data() + 4), load_u64_le(payload.data() + 12)};
}

void put_u64_le(std::vector<uint8_t>& out, uint64_t v) { le::put(out, v); }

void write_frame_header(std::vector<uint8_t>& out, RpcFrameKind kind, uint64_t origin_hash, uint64_t call_id) {
    out.push_back(static_cast<uint8_t>(kind));
    out.push_back(0);  // flags
    out.push_back(0);  // reserved
    out.push_back(0);
    put_u64_le(out, origin_hash);
    put_u64_le(out, call_id);
    for (int i = 0; i < 4; ++i) out.push_back(0);  // checksum: never computed for RPC frames
}

void set_frame_channel_hash(std::span<uint8_t> frame, uint64_t channel_hash) noexcept {
    if (frame.size() < kFramePrefixLen) return;
    le::put_at(frame, kFrameHeaderLen, channel_hash);
}

std::vector<uint8_t> insert_frame_channel_hash(std::span<const uint8_t> frame, uint64_t channel_hash) {
    std::vector<uint8_t> out;
    out.reserve(frame.size() + 8);
    const size_t head = frame.size() < kFrameHeaderLen ? frame.size() : kFrameHeaderLen;
    out.insert(out.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(head));
    put_u64_le(out, channel_hash);
    out.insert(out.end(), frame.begin() + static_cast<std::ptrdiff_t>(head), frame.end());
    return out;
}

std::vector<uint8_t> build_request_frame(uint64_t origin_hash, uint64_t call_id, uint64_t channel_hash,
                                         const RpcRequest& request) {
    return envelope_frame(RpcFrameKind::Request, origin_hash, call_id, channel_hash, request);
}

std::vector<uint8_t> build_response_frame(uint64_t origin_hash, uint64_t call_id, uint64_t channel_hash,
                                          const RpcResponse& response) {
    return envelope_frame(RpcFrameKind::Response, origin_hash, call_id, channel_hash, response);
}

std::vector<uint8_t> build_cancel_frame(uint64_t origin_hash, uint64_t call_id, uint64_t channel_hash) {
    return start_frame(RpcFrameKind::Cancel, origin_hash, call_id, channel_hash, 0);
}

std::vector<uint8_t> build_stream_grant_frame(uint64_t origin_hash, uint64_t call_id, uint64_t channel_hash,
                                              uint32_t credits) {
    auto out = start_frame(RpcFrameKind::StreamGrant, origin_hash, call_id, channel_hash, 4);
    put_u32_be(out, credits);
    return out;
}

std::vector<uint8_t> build_chunk_frame(uint64_t origin_hash, uint64_t call_id, uint64_t channel_hash,
                                       const RequestChunk& chunk) {
    return envelope_frame(RpcFrameKind::RequestChunk, origin_hash, call_id, channel_hash, chunk);
}

std::vector<uint8_t> build_request_grant_frame(uint64_t origin_hash, uint64_t call_id, uint64_t channel_hash,
                                               uint32_t credits) {
    auto out = start_frame(RpcFrameKind::RequestGrant, origin_hash, call_id, channel_hash, 12);
    put_request_grant(out, call_id, credits);
    return out;
}

std::vector<uint8_t> build_response_frame_unhashed(uint64_t origin_hash, uint64_t call_id,
                                                   const RpcResponse& response) {
    // Room for the hash that goes in at publish time, so the insert does not regrow.
    auto out = start_frame(RpcFrameKind::Response, origin_hash, call_id, kFramePrefixLen + response.encoded_size());
    response.encode(out);
    return out;
}

std::vector<uint8_t> build_request_grant_frame_unhashed(uint64_t origin_hash, uint64_t call_id, uint32_t credits) {
    auto out = start_frame(RpcFrameKind::RequestGrant, origin_hash, call_id, kRequestGrantFrameLen);
    put_request_grant(out, call_id, credits);
    return out;
}

Bytes FrameParts::joined() const {
    if (tail.empty()) return head;
    std::vector<uint8_t> out;
    out.reserve(size());
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return Bytes(std::move(out));
}

FrameParts request_frame_parts(uint64_t origin_hash, uint64_t call_id, uint64_t channel_hash,
                               const RpcRequest& request) {
    if (kFramePrefixLen + request.encoded_size() <= kMaxEventLen)
        return Bytes(build_request_frame(origin_hash, call_id, channel_hash, request));
    auto head = start_frame(RpcFrameKind::Request, origin_hash, call_id, channel_hash,
                            request.encoded_size() - request.body.size());
    request.encode_head(head);
    return FrameParts(Bytes(std::move(head)), request.body);
}

FrameParts response_frame_parts_unhashed(uint64_t origin_hash, uint64_t call_id, const RpcResponse& response) {
    if (kFramePrefixLen + response.encoded_size() <= kMaxEventLen)
        return Bytes(build_response_frame_unhashed(origin_hash, call_id, response));
    auto head = start_frame(RpcFrameKind::Response, origin_hash, call_id,
                            kFrameHeaderLen + response.encoded_size() - response.body.size());
    response.encode_head(head);
    return FrameParts(Bytes(std::move(head)), response.body);
}

std::optional<uint32_t> read_stream_grant(std::span<const uint8_t> payload) noexcept {
    if (payload.size() != kStreamGrantFrameLen || payload[0] != static_cast<uint8_t>(RpcFrameKind::StreamGrant))
        return std::nullopt;
    const uint32_t credits = load_u32_be(payload.data() + kFramePrefixLen);
    if (credits == 0) return std::nullopt;
    return credits;
}

std::optional<uint32_t> read_request_grant(std::span<const uint8_t> payload) noexcept {
    if (payload.size() != kRequestGrantFrameLen || payload[0] != static_cast<uint8_t>(RpcFrameKind::RequestGrant))
        return std::nullopt;
    if (load_u64_le(payload.data() + kFramePrefixLen) != load_u64_le(payload.data() + 12)) return std::nullopt;
    const uint32_t credits = load_u32_be(payload.data() + kFramePrefixLen + 8);
    if (credits == 0) return std::nullopt;
    return credits;
}

namespace {
bool receiver_handles(FrameReceiver receiver, uint8_t kind) noexcept {
    switch (receiver) {
        case FrameReceiver::UnaryLanding: return kind == 0x10 || kind == 0x12;
        case FrameReceiver::StreamingLanding: return kind == 0x10 || kind == 0x12 || kind == 0x14;
        case FrameReceiver::ClientStreamLanding: return kind == 0x10 || kind == 0x12 || kind == 0x15;
        case FrameReceiver::ClientRouter: return kind == 0x11 || kind == 0x16;
    }
    return false;
}
}  // namespace

std::optional<DispatchedFrame> dispatch_frame(FrameReceiver receiver, const Bytes& payload) noexcept {
    const auto header = read_frame_header(payload.span());
    if (!header || !receiver_handles(receiver, header->kind)) return std::nullopt;
    DispatchedFrame f;
    f.kind = static_cast<RpcFrameKind>(header->kind);
    f.origin_hash = header->origin_hash;
    f.call_id = header->call_id;
    switch (f.kind) {
        case RpcFrameKind::Request:
        case RpcFrameKind::Response:
        case RpcFrameKind::RequestChunk:
            if (payload.size() < kFramePrefixLen) return std::nullopt;
            f.body = payload.slice(kFramePrefixLen);
            break;
        case RpcFrameKind::Cancel: break;
        case RpcFrameKind::StreamGrant: {
            const auto c = read_stream_grant(payload.span());
            if (!c) return std::nullopt;
            f.credits = *c;
            break;
        }
        case RpcFrameKind::RequestGrant: {
            const auto c = read_request_grant(payload.span());
            if (!c) return std::nullopt;
            f.credits = *c;
            break;
        }
    }
    return f;
}

}  // namespace qel::zere::rpc
