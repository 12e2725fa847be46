#pragma once
// Heat tags: how a node tells others how much the data of each origin is read on it. For each
// origin key it reports, the node's capability set carries one reserved tag
//   "heat:" + the key as 16 lower-case hex digits + "=" + the rate clamped to [0, 1], two decimals
// (key 0x1234, rate 0.5 -> "heat:0000000000001234=0.50"). A heat tag of key k is any reserved tag
// with the prefix "heat:" whose rest is longer than the key text, begins with it and has '=' right
// after it; other tags (other keys, "heat:<key>x", other prefixes) are never touched.
//
// Each operation edits a copy of the node's current capability set (an empty set when it has none)
// and announces the copy; the announcement's result is the operation's result. With an edit lock
// (the node's publisher has the node's tag-edit lock, shared with its chain tags) the copy, the edit
// and the announcement run under it, so two edits at once never start from the same set.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/adapter_error.hpp"
#include "base/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "zere/capability/sets.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::zere::islands {

struct HeatError {
    enum class Kind : uint8_t { NonFiniteRate, Announce };
    Kind kind = Kind::NonFiniteRate;
    AdapterError announce;  // Announce: the announcement's error, unchanged

    std::string to_string() const {
        return kind == Kind::NonFiniteRate ? "heat rate must be finite" : announce.to_string();
    }
};

// The tag text for `key` and `rate` (finite; clamped into [0, 1]).
std::string heat_tag_text(uint64_t key, double rate);

// Removes every heat tag of `key` from `set`, then inserts `tag` when given.
void edit_heat(capability::CapabilitySet& set, uint64_t key, std::optional<capability::Tag> tag);

// The heat tag texts of `key` in `set` (tests and diagnostics).
std::vector<std::string> heat_tags_of(const capability::CapabilitySet& set, uint64_t key);

class HeatPublisher {
public:
    // A copy of the node's current capability set.
    using ReadSet = std::function<capability::CapabilitySet()>;
    // Announces `set` as the node's capability set.
    using Announce = std::function<rt::Task<Result<void, AdapterError>>(capability::CapabilitySet)>;

    HeatPublisher(ReadSet read, Announce announce, std::shared_ptr<rt::AsyncMutex> edit_lock = nullptr)
        : read_(std::move(read)), announce_(std::move(announce)), edit_lock_(std::move(edit_lock)) {}

    // A NaN or infinite rate fails at once ("heat rate must be finite") and announces nothing.
    rt::Task<Result<void, HeatError>> set_heat(uint64_t key, double rate) const;
    // Announces the set without the key's heat tags (also when it had none).
    rt::Task<Result<void, HeatError>> clear_heat(uint64_t key) const;
    // One copy, edited entry by entry in order (a present finite rate sets, an absent one clears, a
    // NaN or infinite one is skipped and leaves the key's tags), announced once; an empty batch
    // announces nothing.
    rt::Task<Result<void, HeatError>> apply_heat_batch(
        std::vector<std::pair<uint64_t, std::optional<double>>> entries) const;

private:
    rt::Task<Result<void, HeatError>> announce(capability::CapabilitySet set) const;
    rt::Task<rt::MutexGuard> lock_edits() const;

    ReadSet read_;
    Announce announce_;
    std::shared_ptr<rt::AsyncMutex> edit_lock_;
};

// The node's heat publisher: reads the node's base capability set and announces through the node's
// announce path, under the node's tag-edit lock. Holds the announce component and the lock, not the
// node.
HeatPublisher heat_publisher_for(const node::ZereNode& node);

}  // namespace qel::zere::islands
