#include "cortex/memories/state.hpp"

#include <type_traits>

namespace qel::cortex {

namespace {

// Changes the memory of `id`, if any, through a copy that then replaces the map's record.
template <class F>
void modify(std::unordered_map<uint64_t, MemoryRef>& map, uint64_t id, F&& change) {
    auto it = map.find(id);
    if (it == map.end()) return;
    auto copy = std::make_shared<Memory>(*it->second);
    change(*copy);
    it->second = std::move(copy);
}

}  // namespace

void MemoriesState::apply(const memories::Event& e) {
    std::visit(
        [&](const auto& ev) {
            using T = std::decay_t<decltype(ev)>;
            if constexpr (std::is_same_v<T, memories::Store>) {
                if (memories.contains(ev.id)) {
                    modify(memories, ev.id, [&](Memory& m) {
                        m.content = ev.content;
                        m.tags = ev.tags;
                        m.source = ev.source;
                        m.updated_ns = ev.now_ns;
                    });
                } else {
                    memories.emplace(ev.id, std::make_shared<const Memory>(
                                                Memory{ev.id, ev.content, ev.tags, ev.source, ev.now_ns, ev.now_ns, false}));
                }
            } else if constexpr (std::is_same_v<T, memories::Retag>) {
                modify(memories, ev.id, [&](Memory& m) {
                    m.tags = ev.tags;
                    m.updated_ns = ev.now_ns;
                });
            } else if constexpr (std::is_same_v<T, memories::Pin> || std::is_same_v<T, memories::Unpin>) {
                modify(memories, ev.id, [&](Memory& m) {
                    m.pinned = std::is_same_v<T, memories::Pin>;
                    m.updated_ns = ev.now_ns;
                });
            } else {
                memories.erase(ev.id);
            }
        },
        e);
}

Result<void, redex::RedexError> fold_memories(MemoriesState& state, uint64_t redex_seq,
                                              std::span<const uint8_t> payload) {
    auto ev = read_memories_record(redex_seq, payload);
    if (!ev) return std::unexpected(std::move(ev.error()));
    if (*ev) state.apply(**ev);
    return {};
}

}  // namespace qel::cortex
