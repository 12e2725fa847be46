#include "cortex/tasks/state.hpp"

#include <type_traits>

namespace qel::cortex {

void TasksState::apply(const tasks::Event& e) {
    std::visit(
        [&](const auto& ev) {
            using T = std::decay_t<decltype(ev)>;
            if constexpr (std::is_same_v<T, tasks::Create>) {
                tasks.insert_or_assign(ev.id, Task{ev.id, ev.title, TaskStatus::Pending, ev.now_ns, ev.now_ns});
            } else if constexpr (std::is_same_v<T, tasks::Rename>) {
                if (auto it = tasks.find(ev.id); it != tasks.end()) {
                    it->second.title = ev.title;
                    it->second.updated_ns = ev.now_ns;
                }
            } else if constexpr (std::is_same_v<T, tasks::Complete>) {
                if (auto it = tasks.find(ev.id); it != tasks.end()) {
                    it->second.status = TaskStatus::Completed;
                    it->second.updated_ns = ev.now_ns;
                }
            } else {
                tasks.erase(ev.id);
            }
        },
        e);
}

Result<void, redex::RedexError> fold_tasks(TasksState& state, uint64_t redex_seq, std::span<const uint8_t> payload) {
    auto ev = read_tasks_record(redex_seq, payload);
    if (!ev) return std::unexpected(std::move(ev.error()));
    if (*ev) state.apply(**ev);
    return {};
}

}  // namespace qel::cortex
