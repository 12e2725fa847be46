#pragma once
// RPC frames: a 32-byte prefix and a body per kind. Integers little-endian except the credit counts of
// STREAM_GRANT and REQUEST_GRANT, which are big-endian u32.
//
//   0  u8   kind (0x10..0x16)           12 u64 call id
//   1  u8   flags (0, ignored)          20 u32 checksum (0, never checked)
//   2  u16  reserved (0, ignored)       24 u64 channel hash (XXH3-64 of the channel the frame travels
//   4  u64  sender's origin hash               on; receivers never read it)
//
// Bodies: REQUEST an RpcRequest, RESPONSE an RpcResponse, CANCEL none (exactly 32 bytes sent; any
// length from 24 accepted), STREAM_GRANT u32 BE credits (exactly 36), REQUEST_CHUNK a RequestChunk,
// REQUEST_GRANT u64 call id copy + u32 BE credits (exactly 44).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "zere/rpc_wire/envelope.hpp"

namespace qel::zere::rpc {

enum class RpcFrameKind : uint8_t {
    Request = 0x10,
    Response = 0x11,
    Cancel = 0x12,
    StreamGrant = 0x14,
    RequestChunk = 0x15,  // REQUEST_END when the chunk flags carry FLAG_RPC_REQUEST_END
    RequestGrant = 0x16,
};

inline constexpr size_t kFrameHeaderLen = 24;  // the record-header part of the prefix
inline constexpr size_t kFramePrefixLen = 32;  // with the channel hash
inline constexpr size_t kStreamGrantFrameLen = 36;
inline constexpr size_t kRequestGrantFrameLen = 44;

// The fields every receiver reads at fixed offsets.
struct FrameHeader {
    uint8_t kind = 0;
    uint64_t origin_hash = 0;
    uint64_t call_id = 0;
};

// Kind, origin and call id of a payload of at least 24 bytes; nothing for a shorter one.
std::optional<FrameHeader> read_frame_header(std::span<const uint8_t> payload) noexcept;

// Appends the 24-byte header (kind, flags 0, reserved 0, origin, call id, checksum 0).
void write_frame_header(std::vector<uint8_t>& out, RpcFrameKind kind, uint64_t origin_hash, uint64_t call_id);
void put_u64_le(std::vector<uint8_t>& out, uint64_t v);
// Writes the channel hash into bytes 24..32 of a frame that already has them.
void set_frame_channel_hash(std::span<uint8_t> frame, uint64_t channel_hash) noexcept;
// A frame built without its channel hash (24-byte header then body) with the hash put in at 24.
std::vector<uint8_t> insert_frame_channel_hash(std::span<const uint8_t> frame_without_hash, uint64_t channel_hash);

// Whole frames, each built in one buffer reserved up front.
std::vector<uint8_t> build_request_frame(uint64_t origin_hash, uint64_t call_id, uint64_t channel_hash,
                                         const RpcRequest& request);
std::vector<uint8_t> build_response_frame(uint64_t origin_hash, uint64_t call_id, uint64_t channel_hash,
                                          const RpcResponse& response);
std::vector<uint8_t> build_cancel_frame(uint64_t origin_hash, uint64_t call_id, uint64_t channel_hash);
std::vector<uint8_t> build_stream_grant_frame(uint64_t origin_hash, uint64_t call_id, uint64_t channel_hash,
                                              uint32_t credits);
std::vector<uint8_t> build_chunk_frame(uint64_t origin_hash, uint64_t call_id, uint64_t channel_hash,
                                       const RequestChunk& chunk);
std::vector<uint8_t> build_request_grant_frame(uint64_t origin_hash, uint64_t call_id, uint64_t channel_hash,
                                               uint32_t credits);
// RESPONSE and REQUEST_GRANT without the channel hash (24-byte header then body), for senders that
// learn the reply channel's hash only when they publish.
std::vector<uint8_t> build_response_frame_unhashed(uint64_t origin_hash, uint64_t call_id, const RpcResponse& response);
std::vector<uint8_t> build_request_grant_frame_unhashed(uint64_t origin_hash, uint64_t call_id, uint32_t credits);

// A frame held as two parts that follow each other: `head`, the frame up to its body, and `tail`, the
// body it ends with (empty when `head` is the whole frame). A frame that goes in pieces is cut from
// the two where they lie, so a large body is never first copied into a frame of its own.
struct FrameParts {
    Bytes head;
    Bytes tail;

    FrameParts() = default;
    // A frame in one part.
    FrameParts(Bytes whole) noexcept : head(std::move(whole)) {}  // NOLINT(google-explicit-constructor)
    FrameParts(Bytes head_part, Bytes tail_part) noexcept : head(std::move(head_part)), tail(std::move(tail_part)) {}

    size_t size() const noexcept { return head.size() + tail.size(); }
    // The frame in one buffer: the head itself when there is no tail, else one copy of both.
    Bytes joined() const;
};

// A REQUEST frame, whole when it fits one packet's event (kMaxEventLen), else its head and the
// request's body apart (the same bytes either way).
FrameParts request_frame_parts(uint64_t origin_hash, uint64_t call_id, uint64_t channel_hash,
                               const RpcRequest& request);
// A RESPONSE frame without its channel hash, the same way; the hash that goes in at publish time
// counts towards the fit.
FrameParts response_frame_parts_unhashed(uint64_t origin_hash, uint64_t call_id, const RpcResponse& response);

// The credits of a STREAM_GRANT: nothing unless exactly 36 bytes of that kind with credits > 0.
std::optional<uint32_t> read_stream_grant(std::span<const uint8_t> payload) noexcept;
// The credits of a REQUEST_GRANT: nothing unless exactly 44 bytes of that kind whose call id copy
// equals bytes 12..20, with credits > 0.
std::optional<uint32_t> read_request_grant(std::span<const uint8_t> payload) noexcept;

// The four kinds of RPC receiver and the frame kinds each of them handles.
enum class FrameReceiver : uint8_t {
    UnaryLanding,         // REQUEST, CANCEL
    StreamingLanding,     // REQUEST, CANCEL, STREAM_GRANT
    ClientStreamLanding,  // REQUEST, CANCEL, REQUEST_CHUNK (client-streaming and duplex)
    ClientRouter,         // RESPONSE, REQUEST_GRANT
};

// A frame that passed the prefix checks of its receiver.
struct DispatchedFrame {
    RpcFrameKind kind = RpcFrameKind::Request;
    uint64_t origin_hash = 0;
    uint64_t call_id = 0;
    Bytes body;            // REQUEST, RESPONSE, REQUEST_CHUNK: a view from byte 32 on; else empty
    uint32_t credits = 0;  // STREAM_GRANT, REQUEST_GRANT
};

// The prefix checks on receipt: under 24 bytes, a kind the receiver does not handle, a REQUEST,
// RESPONSE or REQUEST_CHUNK under 32 bytes, a mis-sized or zero grant, a REQUEST_GRANT with a
// different call id copy: nothing (the frame is dropped without a reply).
std::optional<DispatchedFrame> dispatch_frame(FrameReceiver receiver, const Bytes& payload) noexcept;

}  // namespace qel::zere::rpc
