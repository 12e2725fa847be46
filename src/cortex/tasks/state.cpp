#include "cortex/tasks/state.hpp"

#include <type_traits>

namespace qel::cortex {

void TasksState::apply(const tasks::Event& e) { apply(tasks::Event(e)); }

void TasksState::apply(tasks::Event&& e) {
    std::visit(
        [&](auto&& ev) {
            using T = std::decay_t<decltype(ev)>;
            if constexpr (std::is_same_v<T, tasks::Create>) {
                tasks.insert_or_assign(ev.id, Task{ev.id, std::move(ev.title), TaskStatus::Pending, ev.now_ns, ev.now_ns});
            } else if constexpr (std::is_same_v<T, tasks::Rename>) {
                if (auto it = tasks.find(ev.id); it != tasks.end()) {
                    it->second.title = std::move(ev.title);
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
        std::move(e));
}

Result<void, redex::RedexError> fold_tasks(TasksState& state, uint64_t redex_seq, std::span<const uint8_t> payload) {
    auto ev = read_tasks_record(redex_seq, payload);
    if (!ev) return std::unexpected(std::move(ev.error()));
    // The decoded fields move into the state: one allocation per stored string, no copies.
    if (*ev) state.apply(std::move(**ev));
    return {};
}

}  // namespace qel::cortex
