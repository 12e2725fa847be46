#pragma once
// FRAGMENT frames: an RPC frame too large for one packet travels as a sequence of pieces.
//
// A frame travels as one channel event, and an event must fit one packet: at most kMaxFrameInPacket
// (8104) bytes. Every frame that fits is sent as it always was, unchanged, so a peer that knows
// nothing of fragments never sees one unless it is sent a frame it could not have received at all.
// A larger frame (a REQUEST, RESPONSE or REQUEST_CHUNK whose body runs up to 4 MiB) is cut into
// pieces, each sent as one FRAGMENT frame on the same channel and stream as the frame itself, one
// after another, under the stream's credit like any other frame:
//
//    0  u8   kind 0x17                    24 u64 channel hash (as the carried frame's)
//    1  u8   flags 0                      32 u64 message id
//    2  u16  reserved 0                   40 u32 total length of the carried frame, LE
//    4  u64  origin hash (as the carried  44 u32 offset of this piece in it, LE
//            frame's), LE                 48 ..  the piece: bytes [offset, offset + n) of the frame
//   12  u64  call id (as the carried
//            frame's), LE
//   20  u32  checksum 0
//
// The message id is the sender's number for the carried frame, unique among the frames it sends for
// one call, so that pieces of two frames of one call never mix. The carried frame is the whole frame
// as it would have been sent in one packet (its own 32-byte prefix included); the receiver puts the
// pieces together and handles the result as if it had arrived in one piece.
//
// Receivers refuse (drop, counted, and forget everything gathered for the message): a FRAGMENT under
// 49 bytes, a total below 33 or above kMaxFragmentedFrame, a piece that runs past the total or overlaps
// one already received, a total that differs from the message's first piece, and a carried frame
// whose kind is not REQUEST, RESPONSE or REQUEST_CHUNK or whose origin hash or call id differ from
// the fragments'. See reassembly.hpp for the bounds on what a peer may leave half-sent.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "zere/rpc_wire/headers.hpp"
#include "zere/wire/protocol.hpp"

namespace qel::zere::rpc {

inline constexpr uint8_t kFragmentKind = 0x17;
inline constexpr size_t kFragmentHeaderLen = 48;
// The largest frame one channel event can carry: a packet's payload (8108 bytes) less the event's
// 4-byte length.
inline constexpr size_t kMaxFrameInPacket = kMaxEventLen;
inline constexpr size_t kMaxFragmentPiece = kMaxFrameInPacket - kFragmentHeaderLen;
// The largest header block: 32 headers of the longest name and value.
inline constexpr size_t kMaxRpcHeaderBlock = 1 + kMaxRpcHeaders * (1 + kMaxRpcHeaderName + 2 + kMaxRpcHeaderValue);
// The largest frame a receiver puts together: the largest REQUEST (the longest envelope of any kind).
inline constexpr size_t kMaxFragmentedFrame = 32 + 1 + 255 + 8 + 2 + kMaxRpcHeaderBlock + 4 + kMaxRpcBody;

struct FragmentHeader {
    uint64_t origin_hash = 0;
    uint64_t call_id = 0;
    uint64_t message_id = 0;
    uint32_t total = 0;
    uint32_t offset = 0;
};

// A FRAGMENT frame's fields, and its piece (a view of `payload`); nothing for a payload that is not a
// FRAGMENT of at least 49 bytes.
struct ParsedFragment {
    FragmentHeader header;
    Bytes piece;
};
std::optional<ParsedFragment> parse_fragment(const Bytes& payload);

bool is_fragment(std::span<const uint8_t> payload) noexcept;

// One FRAGMENT frame (kind, origin and call id from `header`, `channel_hash` at 24).
std::vector<uint8_t> build_fragment_frame(const FragmentHeader& header, uint64_t channel_hash,
                                          std::span<const uint8_t> piece);

// What goes on the wire for `frame` (a whole frame, channel hash included): the frame itself when it
// fits one packet (`max_event` bytes), otherwise its pieces as FRAGMENT frames of at most `max_event`
// bytes each, in order, numbered `message_id`.
std::vector<Bytes> split_frame(const Bytes& frame, uint64_t message_id, size_t max_event = kMaxFrameInPacket);

// The same pieces, each already framed as the one event of its packet (u32 length LE, then the
// FRAGMENT frame), so that they are sealed without being framed again. The carried frame is given as
// its 24-byte header `head`, the channel hash, the rest (`rest`, what follows the channel hash), and
// `tail`, the bytes that end it when they are kept apart (a large body): a frame built without its
// hash, or without its body, is cut without being copied whole first. Each piece's bytes from before
// the tail are copied into its framed run (all of them views of one buffer); its part of the tail
// stays where it lies, as the piece's `tail`, a view of `tail`. A frame that fits one event comes back
// as that one event, framed.
std::vector<FramedPayload> split_frame_framed(std::span<const uint8_t> head, uint64_t channel_hash,
                                              std::span<const uint8_t> rest, uint64_t message_id,
                                              size_t max_event = kMaxFrameInPacket, const Bytes& tail = Bytes());

// A message id for a frame about to be split: process-wide, never 0.
uint64_t next_fragment_message_id() noexcept;

}  // namespace qel::zere::rpc
