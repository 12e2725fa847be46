#include "redex/replication/members.hpp"

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "base/le_bytes.hpp"
#include "base/xxh3.hpp"
#include "platform/fs.hpp"

namespace qel::redex::replication {

namespace fs = std::filesystem;

std::optional<std::vector<uint64_t>> read_agreed_members(const fs::path& path) {
    // Unreadable (or not a small regular file) reads as no agreed set, as a damaged one does.
    auto read = platform::read_state_file(path, 4096);
    if (!read) return std::nullopt;
    const std::vector<uint8_t>& b = *read;
    if (b.empty()) return std::nullopt;
    const size_t count = b[0];
    if (count == 0 || count > kMaxMembers || b.size() != 1 + 8 * count + 8) return std::nullopt;
    if (xxh3_64(std::span<const uint8_t>(b.data(), 1 + 8 * count)) != le::get64(b.data() + 1 + 8 * count))
        return std::nullopt;
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < count; ++i) ids.push_back(le::get64(b.data() + 1 + 8 * i));
    return ids;
}

Result<void, ReplicationError> write_agreed_members(const fs::path& path, const std::vector<uint64_t>& ids) {
    if (ids.empty() || ids.size() > kMaxMembers)
        return std::unexpected(
            ReplicationError::state_file(fmt::format("members: {} ids cannot be stored", ids.size())));
    std::vector<uint8_t> b;
    b.push_back(static_cast<uint8_t>(ids.size()));
    for (uint64_t id : ids) le::put(b, id);
    le::put(b, xxh3_64(std::span<const uint8_t>(b.data(), b.size())));
    auto done =
        platform::replace_file(path, b, {.mode = 0600, .exact_mode = false, .dir_sync = platform::DirSync::BestEffort});
    if (!done)
        return std::unexpected(
            ReplicationError::state_file(fmt::format("members: write {}: {}", path.string(), done.error().os.message)));
    return {};
}

bool wins_over(const Proposal& a, const Proposal& b) noexcept {
    if (a.agreed != b.agreed) return a.agreed;
    // Between agreed lists the proposer does not count: the members of one list may have taken it up
    // from different proposers.
    if (!a.agreed && a.proposer != b.proposer) {
        const uint64_t pa = a.proposer == 0 ? UINT64_MAX : a.proposer;
        const uint64_t pb = b.proposer == 0 ? UINT64_MAX : b.proposer;
        if (pa != pb) return pa < pb;
    }
    return a.members < b.members;
}

std::string members_text(const std::vector<uint64_t>& ids) {
    std::string out = "[";
    for (size_t i = 0; i < ids.size(); ++i) out += fmt::format("{}{:#x}", i == 0 ? "" : ", ", ids[i]);
    return out + "]";
}

}  // namespace qel::redex::replication
