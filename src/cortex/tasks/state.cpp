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

void TasksState::apply(const tasks::EventView& e) {
    switch (e.code) {
        case 1: {
            // A create replaces a task of the same id whole.
            Task& t = tasks[e.id];
            t.id = e.id;
            t.title.assign(e.title);
            t.status = TaskStatus::Pending;
            t.created_ns = t.updated_ns = e.now_ns;
            break;
        }
        case 2:
            if (auto it = tasks.find(e.id); it != tasks.end()) {
                it->second.title.assign(e.title);
                it->second.updated_ns = e.now_ns;
            }
            break;
        case 3:
            if (auto it = tasks.find(e.id); it != tasks.end()) {
                it->second.status = TaskStatus::Completed;
                it->second.updated_ns = e.now_ns;
            }
            break;
        case 4: tasks.erase(e.id); break;
        default: break;
    }
}

Result<void, redex::RedexError> fold_tasks(TasksState& state, uint64_t redex_seq, std::span<const uint8_t> payload,
                                           Checksum checksum) {
    // Read in place and applied in one step: every field is checked before the state changes, and
    // the only allocations are those of what the state keeps.
    auto checked = check_record(Model::Tasks, redex_seq, payload, checksum);
    if (!checked) return std::unexpected(std::move(checked.error()));
    if (!*checked) return {};  // a code the model does not know: skipped
    auto ev = decode_tasks_view((*checked)->dispatch, (*checked)->body);
    if (!ev) return std::unexpected(std::move(ev.error()));
    state.apply(*ev);
    return {};
}

}  // namespace qel::cortex
