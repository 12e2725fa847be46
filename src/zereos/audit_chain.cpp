#include "zereos/audit_chain.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qel::zereos {

namespace {
constexpr size_t kLinkLen = 32;
constexpr size_t kSigLen = 64;
}  // namespace

const char* ChainFault::cause_text() const noexcept {
    switch (cause) {
        case Cause::Link: return "link";
        case Cause::Signature: return "signature";
        case Cause::Gap: return "gap";
        case Cause::Undecodable: return "undecodable";
        case Cause::HeadMismatch: return "head mismatch";
        case Cause::Unreadable: return "unreadable";
    }
    return "";
}

std::string ChainFault::to_string() const {
    if (cause == Cause::Unreadable) return "journal unreadable: " + detail;
    return fmt::format("journal entry {}: {}", seq, cause_text());
}

Result<std::array<uint8_t, 32>, ChainFault::Cause> check_journal_entry(const std::array<uint8_t, 32>& previous,
                                                                       std::span<const uint8_t> p,
                                                                       const zere::EntityId& node_key) {
    using C = ChainFault::Cause;
    if (p.size() < 1 + kLinkLen + kSigLen) return std::unexpected(C::Undecodable);
    const uint8_t kind = p[0];
    const auto body = p.subspan(1, p.size() - 1 - kLinkLen - kSigLen);
    const auto link = p.subspan(p.size() - kLinkLen - kSigLen, kLinkLen);
    const auto sig = p.subspan(p.size() - kSigLen);
    const auto want = journal_link(previous, kind, body);
    if (!std::equal(want.begin(), want.end(), link.begin())) return std::unexpected(C::Link);
    if (!zere::verify_ed25519(node_key, link, sig)) return std::unexpected(C::Signature);
    if (!decode_journal_body(kind, body)) return std::unexpected(C::Undecodable);
    return want;
}

Result<ChainHead, ChainFault> verify_journal(redex::RedexFile& file, const zere::EntityId& node_key,
                                             const std::optional<ChainHead>& expected) {
    return verify_journal_from(file, node_key, ChainHead{}, expected);
}

Result<ChainHead, ChainFault> verify_journal_from(redex::RedexFile& file, const zere::EntityId& node_key,
                                                  const ChainHead& verified, const std::optional<ChainHead>& expected) {
    using C = ChainFault::Cause;
    const uint64_t end = file.next_seq();
    const uint64_t first = std::max(file.first_retained_seq(), verified.count);
    if (verified.count > end) return std::unexpected(ChainFault{C::HeadMismatch, verified.count - 1, {}});
    ChainHead head = verified;
    uint64_t expect = first;
    auto check_kept = [&](uint64_t seq, const std::array<uint8_t, 32>& link) -> bool {
        return !(expected && expected->seq && *expected->seq == seq && expected->link != link);
    };
    // In slices, so a long journal is never held in memory whole.
    constexpr uint64_t kSlice = 4096;
    for (uint64_t from = first; from < end; from = std::min(end, from + kSlice)) {
        const auto events = file.read_range(from, std::min(end, from + kSlice));
        for (const auto& e : events) {
            if (e.seq() != expect) return std::unexpected(ChainFault{C::Gap, expect, {}});
            auto link = check_journal_entry(head.link, e.payload, node_key);
            if (!link) return std::unexpected(ChainFault{link.error(), e.seq(), {}});
            if (!check_kept(e.seq(), *link)) return std::unexpected(ChainFault{C::HeadMismatch, e.seq(), {}});
            head.link = *link;
            head.seq = e.seq();
            ++head.count;
            ++expect;
        }
        if (expect != std::min(end, from + kSlice)) return std::unexpected(ChainFault{C::Gap, expect, {}});
    }
    // The kept head must be in the file: a journal that ends before it was cut short.
    if (expected && expected->seq && (!head.seq || *head.seq < *expected->seq))
        return std::unexpected(ChainFault{C::HeadMismatch, *expected->seq, {}});
    return head;
}

Result<ChainHead, ChainFault> verify_journal(const std::filesystem::path& persistent_dir, uint64_t this_node,
                                             const zere::EntityId& node_key, const std::optional<ChainHead>& expected,
                                             rt::RuntimeHandle runtime, std::shared_ptr<rt::NodeClock> clock) {
    redex::RedexFileConfig fc;
    fc.persistent = true;
    auto file = redex::RedexFile::open_persistent(persistent_dir, Journal::file_name(this_node), fc,
                                                  redex::FileContext{std::move(runtime), std::move(clock)});
    if (!file) return std::unexpected(ChainFault{ChainFault::Cause::Unreadable, 0, file.error().to_string()});
    auto r = verify_journal(**file, node_key, expected);
    (void)(*file)->close();
    return r;
}

Result<ChainHead, ChainFault> verify_journal_from(const std::filesystem::path& persistent_dir, uint64_t this_node,
                                                  const zere::EntityId& node_key, const ChainHead& verified,
                                                  const std::optional<ChainHead>& expected, rt::RuntimeHandle runtime,
                                                  std::shared_ptr<rt::NodeClock> clock) {
    redex::RedexFileConfig fc;
    fc.persistent = true;
    auto file = redex::RedexFile::open_persistent(persistent_dir, Journal::file_name(this_node), fc,
                                                  redex::FileContext{std::move(runtime), std::move(clock)});
    if (!file) return std::unexpected(ChainFault{ChainFault::Cause::Unreadable, 0, file.error().to_string()});
    auto r = verify_journal_from(**file, node_key, verified, expected);
    (void)(*file)->close();
    return r;
}

Result<ChainHead, ChainFault> verify_journal(const Journal& journal, const std::optional<ChainHead>& expected) {
    return verify_journal(*journal.file(), journal.node_key(), expected);
}

ChainHead journal_head(const Journal& journal) {
    const auto [count, link] = journal.tip();
    ChainHead h;
    h.count = count;
    if (count > 0) h.seq = count - 1;
    h.link = link;
    return h;
}

void restore_verifier(AdminVerifier& verifier, const std::vector<JournalEntry>& entries, uint64_t now_ms) {
    for (const auto& e : entries)
        if (e.kind == JournalEntry::Kind::Audit) verifier.restore(e.audit, e.provenance, now_ms);
}

}  // namespace qel::zereos
