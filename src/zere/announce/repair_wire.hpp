#pragma once
// The announcement repair messages, subprotocol 0x0C05: how two neighbours find a signed announcement
// one of them missed (a relay or a greeting lost on the way) and bring it over, within a few heartbeats
// rather than at its origin's next periodic re-announce.
//
// Wire form (all integers little-endian), one message per event:
//   byte 0        kind: 1 = digest ("these versions I took lately"), 2 = want ("send me these")
//   byte 1        n, the number of entries, 1 to kMaxRepairEntries
//   n x 16 bytes  origin node id (u64), announcement version (u64)
// The length is exactly 2 + 16 n; anything else (another kind, n = 0 or above the bound, a short or long
// event) is refused whole. A digest names signed announcements only. A want is answered with the
// announcements themselves, on 0x0C00 as every other copy, so they pass the same intake.
//
// A node that does not know the subprotocol drops the events unread: such a peer sends no digest and
// answers no want, and its neighbours reach it as before (relays, hand-overs, re-announces).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qel::zere::announce {

inline constexpr uint16_t kRepairSubprotocol = 0x0C05;
inline constexpr size_t kMaxRepairEntries = 48;

enum class RepairKind : uint8_t { Digest = 1, Want = 2 };

struct RepairEntry {
    uint64_t origin = 0;
    uint64_t version = 0;
    friend bool operator==(const RepairEntry&, const RepairEntry&) = default;
};

struct RepairMessage {
    RepairKind kind = RepairKind::Digest;
    std::vector<RepairEntry> entries;
};

// The event bytes; at most kMaxRepairEntries of `entries` are written (the first ones). Empty entries
// write nothing (an empty vector).
std::vector<uint8_t> encode_repair(RepairKind kind, std::span<const RepairEntry> entries);
std::optional<RepairMessage> decode_repair(std::span<const uint8_t> bytes);

}  // namespace qel::zere::announce
