#pragma once
// Chain tags: how a node tells others which event chains it holds. For each origin it holds, the
// node's capability set carries one reserved tag
//   "causal:" + the origin as 16 lower-case hex digits + ":" + n
// (origin 0x1f, n 0 -> "causal:000000000000001f:0"). A chain tag of an origin is any reserved tag with
// the prefix "causal:" whose rest begins with the 16 digits followed by the end of the text, ":" or
// "["; tags of other origins are never touched.
//
// This is the one editor of "causal:" tags. Every edit reads the node's base capability set, changes
// it and announces the result under the node's tag-edit lock, which the heat tags share, so that two
// edits at once never start from the same set (the later announcement would drop the earlier edit).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/adapter_error.hpp"
#include "base/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "zere/capability/sets.hpp"

namespace qel::zere::node {
class ZereNode;
}
namespace qel::zere::announce {
struct AnnounceComponent;
}

namespace qel::zere::islands {

// "causal:<16 hex digits of origin>:<n>".
std::string causal_tag_text(uint64_t origin, uint64_t n);
// True when `tag` is a chain tag of `origin` (see above).
bool is_causal_tag_of(const capability::Tag& tag, uint64_t origin);
// Removes every chain tag of `origin` from `set`, then inserts the tag of (origin, *n) when given.
void edit_causal(capability::CapabilitySet& set, uint64_t origin, std::optional<uint64_t> n);
// The chain tag texts of `origin` in `set`, sorted (tests and diagnostics).
std::vector<std::string> causal_tags_of(const capability::CapabilitySet& set, uint64_t origin);

// What a holder of chains announces through: the mesh node implements it, tests use fakes.
class ChainTagSink {
public:
    virtual ~ChainTagSink() = default;
    // Marks this node as a holder of `origin`'s chain with "causal:<origin>:<n>" (replacing any
    // earlier tag of that origin) and announces.
    virtual rt::Task<Result<void, AdapterError>> announce_chain(uint64_t origin, uint64_t n) = 0;
    // Removes the node's chain tags of `origin` and announces.
    virtual rt::Task<Result<void, AdapterError>> retract_chain(uint64_t origin) = 0;
};

// The node's chain tags over its announce path. Holds the announce component and the tag-edit lock,
// not the node.
class NodeChainTags final : public ChainTagSink {
public:
    NodeChainTags(std::shared_ptr<announce::AnnounceComponent> announce, std::shared_ptr<rt::AsyncMutex> edit_lock)
        : announce_(std::move(announce)), edit_lock_(std::move(edit_lock)) {}

    rt::Task<Result<void, AdapterError>> announce_chain(uint64_t origin, uint64_t n) override;
    rt::Task<Result<void, AdapterError>> retract_chain(uint64_t origin) override;

private:
    rt::Task<Result<void, AdapterError>> update(uint64_t origin, std::optional<uint64_t> n);

    std::shared_ptr<announce::AnnounceComponent> announce_;
    std::shared_ptr<rt::AsyncMutex> edit_lock_;
};

std::shared_ptr<NodeChainTags> chain_tag_sink_for(const node::ZereNode& node);

}  // namespace qel::zere::islands
