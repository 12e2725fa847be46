#include "redex/replication/known_nodes.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/le_bytes.hpp"
#include "base/xxh3.hpp"
#include "platform/fs.hpp"
#include "redex/replication/members.hpp"

namespace qel::redex::replication {

namespace fs = std::filesystem;

KnownSet parse_known_nodes(std::span<const uint8_t> bytes) {
    KnownSet set;
    std::vector<uint64_t> ids;
    size_t at = 0;
    for (; bytes.size() - at >= kKnownRecordBytes; at += kKnownRecordBytes) {
        const uint8_t* p = bytes.data() + at;
        if (xxh3_64(std::span<const uint8_t>(p, 8)) == le::get64(p + 8))
            ids.push_back(le::get64(p));
        else
            ++set.lost;
    }
    // A cut-short tail held a record too (the file is only ever replaced whole).
    if (at < bytes.size()) ++set.lost;
    set.lost = std::min(set.lost, kMaxKnownNodes);
    (void)add_known(set, ids);
    return set;
}

std::vector<uint8_t> encode_known_nodes(const KnownSet& set) {
    std::vector<uint8_t> out;
    out.reserve(set.size() * kKnownRecordBytes);
    for (uint64_t id : set.ids) {
        const size_t at = out.size();
        le::put(out, id);
        le::put(out, xxh3_64(std::span<const uint8_t>(out.data() + at, 8)));
    }
    // A lost node stays an unreadable record, so the next open counts it again.
    out.resize(out.size() + set.lost * kKnownRecordBytes, 0xFF);
    return out;
}

bool add_known(KnownSet& set, std::span<const uint64_t> ids) {
    std::vector<uint64_t> merged = set.ids;
    merged.insert(merged.end(), ids.begin(), ids.end());
    std::sort(merged.begin(), merged.end());
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    const size_t room = kMaxKnownNodes - std::min(set.lost, kMaxKnownNodes);
    if (merged.size() > room) merged.resize(room);
    if (merged == set.ids) return false;
    set.ids = std::move(merged);
    return true;
}

std::shared_ptr<KnownNodes> KnownNodes::open(fs::path path) {
    auto k = std::make_shared<KnownNodes>();
    k->path_ = path;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return k;
    // Far above the bounded set's size, so a damaged file still loads and is normalised.
    auto bytes = platform::read_state_file(path, std::size_t{1} << 20);
    if (!bytes) {
        k->unreadable_ = fmt::format("known nodes: {}", bytes.error().message);
        return k;
    }
    k->set_ = parse_known_nodes(*bytes);
    // Normalised (sorted, within the bound, damage kept as lost records) when it differs.
    k->dirty_ = encode_known_nodes(k->set_) != *bytes;
    if (k->dirty_) (void)k->write_locked();
    return k;
}

Result<void, ReplicationError> KnownNodes::learn(std::span<const uint64_t> ids) {
    std::lock_guard g(lock_);
    if (unreadable_) return std::unexpected(ReplicationError::state_file(*unreadable_));
    if (add_known(set_, ids)) dirty_ = true;
    if (!dirty_) return {};
    return write_locked();
}

Result<KnownSet, ReplicationError> KnownNodes::snapshot() const {
    std::lock_guard g(lock_);
    if (unreadable_) return std::unexpected(ReplicationError::state_file(*unreadable_));
    return set_;
}

Result<void, ReplicationError> KnownNodes::write_locked() {
    if (!path_) {
        dirty_ = false;
        return {};
    }
    auto done = platform::replace_file(*path_, encode_known_nodes(set_),
                                       {.mode = 0600, .exact_mode = false, .dir_sync = platform::DirSync::BestEffort});
    if (!done)
        return std::unexpected(ReplicationError::state_file(
            fmt::format("known nodes: write {}: {}", path_->string(), done.error().os.message)));
    dirty_ = false;
    return {};
}

}  // namespace qel::redex::replication
