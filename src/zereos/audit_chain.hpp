#pragma once
// Checking a ZereOS journal from outside the runtime that wrote it (zereos/store.hpp has the entry
// layout): every entry's link must follow from the one before, every link must carry the node's
// signature, sequence numbers must be contiguous (RedEX skips an entry whose checksum fails), and
// every body must decode. A journal whose tail was cut off is still a valid chain: only a head kept
// elsewhere (DeckClient::audit_head) shows the cut.
//
// Also here: rebuilding an operator verifier's memory (replay guard, ICE cooldowns) from the audit
// entries of a journal, so a restart does not reopen a window for replays.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "redex/file.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zereos/store.hpp"
#include "zereos/verifier.hpp"

namespace qel::zereos {

// The newest entry of a journal as a reader saw it.
struct ChainHead {
    uint64_t count = 0;              // entries in the journal
    std::optional<uint64_t> seq;     // the newest entry's sequence number (none while empty)
    std::array<uint8_t, 32> link{};  // the newest entry's link (zeros while empty)
    friend bool operator==(const ChainHead&, const ChainHead&) = default;
};

struct ChainFault {
    enum class Cause : uint8_t { Link, Signature, Gap, Undecodable, HeadMismatch, Unreadable };
    Cause cause = Cause::Link;
    uint64_t seq = 0;    // the first bad entry (for HeadMismatch: the kept head's)
    std::string detail;  // Unreadable: why the file could not be opened

    // "link", "signature", "gap", "undecodable", "head mismatch", "unreadable"
    const char* cause_text() const noexcept;
    std::string to_string() const;
};

// One entry against the link before it; the entry's own link when it holds.
Result<std::array<uint8_t, 32>, ChainFault::Cause> check_journal_entry(const std::array<uint8_t, 32>& previous,
                                                                       std::span<const uint8_t> entry,
                                                                       const zere::EntityId& node_key);

// Walks an open journal file.
Result<ChainHead, ChainFault> verify_journal(redex::RedexFile& file, const zere::EntityId& node_key,
                                             const std::optional<ChainHead>& expected_head = std::nullopt);
// Opens the node's journal in `persistent_dir` (as the runtime names it) and walks it. The runtime that
// writes it should be stopped.
Result<ChainHead, ChainFault> verify_journal(const std::filesystem::path& persistent_dir, uint64_t this_node,
                                             const zere::EntityId& node_key,
                                             const std::optional<ChainHead>& expected_head, rt::RuntimeHandle runtime,
                                             std::shared_ptr<rt::NodeClock> clock = rt::system_node_clock());

// Incremental forms: `verified` is a head the caller checked before (a verified checkpoint's count and
// link, or an earlier walk's result); only the entries after it are walked, starting from its link.
Result<ChainHead, ChainFault> verify_journal_from(redex::RedexFile& file, const zere::EntityId& node_key,
                                                  const ChainHead& verified,
                                                  const std::optional<ChainHead>& expected_head = std::nullopt);
Result<ChainHead, ChainFault> verify_journal_from(const std::filesystem::path& persistent_dir, uint64_t this_node,
                                                  const zere::EntityId& node_key, const ChainHead& verified,
                                                  const std::optional<ChainHead>& expected_head,
                                                  rt::RuntimeHandle runtime,
                                                  std::shared_ptr<rt::NodeClock> clock = rt::system_node_clock());

// Walks the journal a running runtime writes (entries appended meanwhile are left to a later walk).
Result<ChainHead, ChainFault> verify_journal(const Journal& journal,
                                             const std::optional<ChainHead>& expected_head = std::nullopt);

// The head of a live journal.
ChainHead journal_head(const Journal& journal);

// Feeds the verifier every command the journal says was let through (`now_ms`: the wall clock now).
void restore_verifier(AdminVerifier& verifier, const std::vector<JournalEntry>& entries, uint64_t now_ms);

}  // namespace qel::zereos
