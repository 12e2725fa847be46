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

void MemoriesState::apply(const memories::Event& e) { apply(memories::Event(e)); }

void MemoriesState::apply(memories::Event&& e) {
    std::visit(
        [&](auto&& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, memories::Store>) {
            if (auto it = memories.find(ev.id); it != memories.end()) {
                // Everything but created_ns and pinned is replaced: the new record is built from
                // the event rather than from a copy of the old one.
                const Memory& old = *it->second;
                it->second =
                    std::make_shared<const Memory>(Memory{ev.id, std::move(ev.content), std::move(ev.tags),
                                                          std::move(ev.source), old.created_ns, ev.now_ns, old.pinned});
            } else {
                memories.emplace(
                    ev.id, std::make_shared<const Memory>(Memory{ev.id, std::move(ev.content), std::move(ev.tags),
                                                                 std::move(ev.source), ev.now_ns, ev.now_ns, false}));
            }
        } else if constexpr (std::is_same_v<T, memories::Retag>) {
            modify(memories, ev.id, [&](Memory& m) {
                m.tags = std::move(ev.tags);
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
        std::move(e));
}

Result<void, redex::RedexError> fold_memories(MemoriesState& state, uint64_t redex_seq,
                                              std::span<const uint8_t> payload, Checksum checksum) {
    auto ev = read_memories_record(redex_seq, payload, checksum);
    if (!ev) return std::unexpected(std::move(ev.error()));
    if (*ev) state.apply(std::move(**ev));
    return {};
}

}  // namespace qel::cortex
