#pragma once
// A daemon's subscription ledger: the mesh channels it is subscribed to, keyed by (publisher, channel),
// and the block that carries it inside a snapshot's bindings_bytes.
//
// Block, little-endian: u32 entry count N, then N entries of
//   u64 publisher | u16 L | L bytes of channel name | u8 token flag (0 none, 1 token) | [u16 T | T bytes]
// An entry takes 11 + L bytes without a token, 13 + L + T with one; the empty ledger is 00 00 00 00.
// Snapshots write entries sorted by (publisher, channel) so that equal ledgers give equal bytes.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/sharded_map.hpp"
#include "zere/node/channel_name.hpp"

namespace qel::compute {

struct LedgerEntry {
    uint64_t publisher = 0;
    zere::channel::ChannelName channel;
    std::optional<std::vector<uint8_t>> token;

    friend bool operator==(const LedgerEntry&, const LedgerEntry&) = default;
};

// The block for `entries`, in the given order. Over 2^32 - 1 entries, or a name or token over 65,535
// bytes, is a broken invariant (names are capped by validation; tokens by their producers).
std::vector<uint8_t> encode_subscription_ledger(std::span<const LedgerEntry> entries);

// The block read back: nothing for any fault (1-3 bytes, a count that cannot fit, a short entry, a name
// that is not a valid channel name, a flag other than 0 or 1, bytes left over). An empty input is the
// empty ledger, as is the four-byte empty block.
std::optional<std::vector<LedgerEntry>> decode_subscription_ledger(std::span<const uint8_t> block);

// The live ledger: a sharded concurrent map keyed by (publisher, channel name), shared between a daemon's
// host and the compute runtime (which uses it without the host's mutex).
class SubscriptionLedger {
public:
    SubscriptionLedger() : entries_(8) {}
    SubscriptionLedger(const SubscriptionLedger&) = delete;
    SubscriptionLedger& operator=(const SubscriptionLedger&) = delete;

    // Inserts, replacing an entry with the same key.
    void insert(LedgerEntry entry);
    // True when an entry was removed.
    bool remove(uint64_t publisher, std::string_view channel);
    size_t size() const { return entries_.size(); }
    bool empty() const { return size() == 0; }
    // Copies of every entry, in no particular order.
    std::vector<LedgerEntry> entries() const;
    // Copies sorted by (publisher, channel name bytes).
    std::vector<LedgerEntry> sorted_entries() const;

private:
    using Key = std::pair<uint64_t, std::string>;
    ShardedMap<Key, LedgerEntry> entries_;
};

}  // namespace qel::compute
