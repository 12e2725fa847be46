#pragma once
// What a gateway keeps of its providers' describe answers.
//
// DescribeAnswers: the last answer of each (provider, tool filter) as bytes and as read, so that an
// answer byte for byte the same as the last is not read again (a steady search describes the same
// providers over and over). Bounded in entries and in bytes; past either bound it starts afresh.
//
// DescribeCache: the record of one tool at one provider,
// kept while the provider's announcement in the local capability index is the one that was current
// when the record was asked for. A provider announces again whenever its publications change (and
// swaps its catalog in before it does), so an entry stamped with the announcement still in the index
// answers as the provider would; any newer announcement, an expired one or none at all asks again.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"

#include "mcp/describe.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::mcp {

// The index entry of a node's announcement as it stands: its version and when this node applied it
// (a provider that restarts counts its versions afresh; the time tells two such entries apart).
struct AnnouncementStamp {
    uint64_t version = 0;
    uint64_t applied_at_ns = 0;
    friend bool operator==(const AnnouncementStamp&, const AnnouncementStamp&) = default;
};

// The stamp of `provider`'s announcement in `node`'s capability index; none when it holds none.
std::optional<AnnouncementStamp> announcement_stamp(const zere::node::ZereNode& node, uint64_t provider);

// One describe answer as read; shared by every caller that got the same bytes.
class DescribedTools {
public:
    DescribedTools() : tools_(std::make_shared<const std::vector<BridgedToolInfo>>()) {}
    explicit DescribedTools(std::shared_ptr<const std::vector<BridgedToolInfo>> tools) : tools_(std::move(tools)) {}
    const std::vector<BridgedToolInfo>& list() const noexcept { return *tools_; }
    auto begin() const noexcept { return tools_->begin(); }
    auto end() const noexcept { return tools_->end(); }
    std::size_t size() const noexcept { return tools_->size(); }
    bool empty() const noexcept { return tools_->empty(); }
    const BridgedToolInfo& at(std::size_t i) const { return tools_->at(i); }
    const BridgedToolInfo& operator[](std::size_t i) const { return (*tools_)[i]; }

private:
    std::shared_ptr<const std::vector<BridgedToolInfo>> tools_;
};

class DescribeAnswers {
public:
    static constexpr std::size_t kMaxEntries = 256;
    static constexpr std::size_t kMaxBytes = 16u << 20;

    // The answer read from `body` the last time that `provider` sent exactly these bytes for `filter`.
    std::optional<DescribedTools> find(uint64_t provider, const std::optional<std::string>& filter,
                                       std::span<const uint8_t> body) const;
    void store(uint64_t provider, const std::optional<std::string>& filter, Bytes body, DescribedTools tools);

private:
    struct Entry {
        Bytes body;
        DescribedTools tools;
    };
    mutable std::mutex mu_;
    std::map<std::pair<uint64_t, std::optional<std::string>>, Entry> entries_;
    std::size_t bytes_ = 0;
};

class DescribeCache {
public:
    // Bounded: past the cap the whole table is dropped and fills again from the describes that follow.
    static constexpr std::size_t kMaxEntries = 4096;

    // The record itself, shared (a steady invoke looks it up on every call): none when absent or stale.
    std::shared_ptr<const BridgedToolInfo> find(uint64_t provider, const std::string& tool_id,
                                                const AnnouncementStamp& stamp) const;
    void store(uint64_t provider, const std::string& tool_id, const AnnouncementStamp& stamp,
               std::shared_ptr<const BridgedToolInfo> tool);
    void forget(uint64_t provider, const std::string& tool_id);
    std::size_t size() const;

private:
    struct Entry {
        AnnouncementStamp stamp;
        std::shared_ptr<const BridgedToolInfo> tool;
    };
    mutable std::mutex mu_;
    std::map<std::pair<uint64_t, std::string>, Entry, std::less<>> entries_;
};

}  // namespace qel::mcp
