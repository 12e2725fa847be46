#include "redex/replication/known_nodes.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/le_bytes.hpp"
#include "base/xxh3.hpp"
#include "platform/fs.hpp"
#include "redex/replication/members.hpp"

namespace qel::redex::replication {

namespace fs = std::filesystem;

namespace {

uint64_t record_sum(const uint8_t* id_bytes, uint64_t seed) {
    return xxh3_64(std::span<const uint8_t>(id_bytes, 8), seed);
}

}  // namespace

KnownSet parse_known_nodes(std::span<const uint8_t> bytes, std::span<const uint64_t> vouched) {
    KnownSet set;
    std::vector<uint64_t> ids;
    size_t at = 0;
    for (; bytes.size() - at >= kKnownRecordBytes; at += kKnownRecordBytes) {
        const uint8_t* p = bytes.data() + at;
        const uint64_t id = le::get64(p);
        const uint64_t sum = le::get64(p + 8);
        if (record_sum(p, kKnownRecordSeed) == sum) {
            ids.push_back(id);
        } else if (record_sum(p, 0) == sum) {
            // Written when answered sessions counted: the id may be made up. Kept only where a list
            // agreed on this node names it; a real node is learned again once it proves itself.
            if (std::ranges::find(vouched, id) != vouched.end()) ids.push_back(id);
        } else {
            ++set.lost;
        }
    }
    // A cut-short tail held a record too (the file is only ever replaced whole).
    if (at < bytes.size()) ++set.lost;
    set.lost = std::min(set.lost, kMaxKnownNodes);
    // Read back as learned, so that a lost record never stands beside the id it held.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    const size_t room = kMaxKnownNodes - set.lost;
    if (ids.size() > room) ids.resize(room);
    set.ids = std::move(ids);
    return set;
}

std::vector<uint8_t> encode_known_nodes(const KnownSet& set) {
    std::vector<uint8_t> out;
    out.reserve(set.size() * kKnownRecordBytes);
    for (uint64_t id : set.ids) {
        const size_t at = out.size();
        le::put(out, id);
        le::put(out, record_sum(out.data() + at, kKnownRecordSeed));
    }
    // A lost node stays an unreadable record, so the next open counts it again.
    out.resize(out.size() + set.lost * kKnownRecordBytes, 0xFF);
    return out;
}

bool add_known(KnownSet& set, std::span<const uint64_t> ids, std::optional<uint64_t> keep) {
    std::vector<uint64_t> fresh;
    for (uint64_t id : ids)
        if (!std::ranges::binary_search(set.ids, id)) fresh.push_back(id);
    std::sort(fresh.begin(), fresh.end());
    fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
    if (fresh.empty()) return false;
    // A new id takes the place of a lost record: the lost node may be it, and a node counted twice
    // would raise the majority past what the mesh can give.
    size_t lost = set.lost - std::min(set.lost, fresh.size());
    std::vector<uint64_t> merged = set.ids;
    merged.insert(merged.end(), fresh.begin(), fresh.end());
    std::sort(merged.begin(), merged.end());
    const size_t room = kMaxKnownNodes - std::min(lost, kMaxKnownNodes);
    if (merged.size() > room) {
        merged.resize(room);
        // This node never leaves its own set: it is in every list it could agree on.
        const bool offered =
            keep && (std::ranges::binary_search(set.ids, *keep) || std::ranges::binary_search(fresh, *keep));
        if (offered && !std::ranges::binary_search(merged, *keep)) {
            merged.back() = *keep;
            std::sort(merged.begin(), merged.end());
        }
    }
    if (merged == set.ids && lost == set.lost) return false;
    set.ids = std::move(merged);
    set.lost = lost;
    return true;
}

AgreedLists agreed_lists_under(const fs::path& dir) {
    AgreedLists found;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const auto& entry = *it;
        const std::string leaf = entry.path().filename().string();
        std::error_code type_ec;
        if (entry.is_directory(type_ec)) {
            // A generation's folder holds the log's files, never a channel.
            if (leaf.size() == 11 && leaf[0] == 'v') it.disable_recursion_pending();
            continue;
        }
        if (leaf == kCountedFile && entry.is_regular_file(type_ec)) {
            // Counted here: only where no `members` lies beside it (that one is counted below).
            std::error_code beside_ec;
            if (!fs::exists(entry.path().parent_path() / kMembersFile, beside_ec)) ++found.counted;
            continue;
        }
        if (leaf != kMembersFile || !entry.is_regular_file(type_ec)) continue;
        ++found.channels;
        if (auto ids = read_agreed_members(entry.path()))
            for (uint64_t id : *ids)
                if (std::ranges::find(found.ids, id) == found.ids.end()) found.ids.push_back(id);
    }
    return found;
}

Result<void, ReplicationError> mark_counted(const fs::path& channel_dir) {
    const fs::path path = channel_dir / kCountedFile;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) return {};
    auto done = platform::replace_file(path, std::span<const uint8_t>(),
                                       {.mode = 0600, .exact_mode = false, .dir_sync = platform::DirSync::BestEffort});
    if (!done)
        return std::unexpected(
            ReplicationError::state_file(fmt::format("counted: write {}: {}", path.string(), done.error().os.message)));
    return {};
}

KnownNodes::KnownNodes(std::optional<uint64_t> self) : self_(self) {}

std::shared_ptr<KnownNodes> KnownNodes::open(fs::path path, const AgreedLists& agreed, std::optional<uint64_t> self) {
    auto k = std::make_shared<KnownNodes>(self);
    k->path_ = path;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) {
        // Counting afresh beside channels agreed before would count only the nodes seen now.
        if (agreed.channels > 0)
            k->unreadable_ = fmt::format(
                "known nodes: {} is missing, and this node's folder holds channels whose members agreed on a list: "
                "counting afresh would count only the nodes it sees now, and a side of a cut could agree on a new "
                "list apart from the mesh it knew; put the file back, or, once every node of the mesh is connected "
                "to this one, create it empty to count afresh",
                path.string());
        else if (agreed.counted > 0)
            k->unreadable_ = fmt::format(
                "known nodes: {} is missing, and this node's folder holds channels placed \"standard\" that counted "
                "it: counting afresh would count only the nodes it sees now, and a side of a cut could agree on a new "
                "list apart from the mesh it knew; put the file back, or, once every node of the mesh is connected "
                "to this one, create it empty to count afresh",
                path.string());
        return k;
    }
    // Far above the bounded set's size, so a damaged file still loads and is normalised.
    auto bytes = platform::read_state_file(path, std::size_t{1} << 20);
    if (!bytes) {
        k->unreadable_ = fmt::format("known nodes: {}", bytes.error().message);
        return k;
    }
    k->set_ = parse_known_nodes(*bytes, agreed.ids);
    // Normalised (sorted, within the bound, damage kept as lost records, the older form rewritten)
    // when it differs.
    k->dirty_ = encode_known_nodes(k->set_) != *bytes;
    if (k->dirty_) (void)k->write_locked();
    return k;
}

Result<void, ReplicationError> KnownNodes::learn(std::span<const uint64_t> ids) {
    std::lock_guard g(lock_);
    if (unreadable_) return std::unexpected(ReplicationError::state_file(*unreadable_));
    if (add_known(set_, ids, self_)) dirty_ = true;
    // Deleted while the manager runs: written again from the set held.
    std::error_code ec;
    if (path_ && !fs::exists(fs::symlink_status(*path_, ec))) dirty_ = true;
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
