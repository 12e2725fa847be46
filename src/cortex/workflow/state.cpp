#include "cortex/workflow/state.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <type_traits>

namespace qel::cortex {

namespace {

uint32_t saturating_inc(uint32_t v) noexcept { return v == std::numeric_limits<uint32_t>::max() ? v : v + 1; }

}  // namespace

void WorkflowState::apply(const workflow::Event& e) {
    std::visit(
        [&](const auto& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, workflow::Submit>) {
            records.insert_or_assign(ev.id, WorkflowTaskState{});
            cancel_requested.erase(ev.id);
        } else if constexpr (std::is_same_v<T, workflow::Transition>) {
            if (auto it = records.find(ev.id); it != records.end() && !is_terminal(it->second.status)) {
                it->second.status = ev.status;
            }
        } else if constexpr (std::is_same_v<T, workflow::Advance>) {
            if (auto it = records.find(ev.id); it != records.end()) {
                it->second.step = saturating_inc(it->second.step);
                it->second.attempts = 0;
            }
        } else if constexpr (std::is_same_v<T, workflow::Retry>) {
            if (auto it = records.find(ev.id); it != records.end() && it->second.status != WorkflowStatus::Done) {
                it->second.attempts = saturating_inc(it->second.attempts);
                it->second.status = WorkflowStatus::Running;
            }
        } else if constexpr (std::is_same_v<T, workflow::Delete>) {
            const std::vector<uint64_t> doomed = subtree(ev.id);
            if (auto p = parent_of.find(ev.id); p != parent_of.end()) {
                if (auto list = children.find(p->second); list != children.end()) {
                    std::erase(list->second, ev.id);
                }
            }
            for (uint64_t id : doomed) {
                records.erase(id);
                cancel_requested.erase(id);
                children.erase(id);
                parent_of.erase(id);
            }
        } else if constexpr (std::is_same_v<T, workflow::RequestCancel>) {
            cancel_requested.insert(ev.id);
        } else {
            auto& list = children[ev.parent];
            if (std::find(list.begin(), list.end(), ev.child) == list.end()) list.push_back(ev.child);
            parent_of.insert_or_assign(ev.child, ev.parent);
        }
        },
        e);
}

std::optional<WorkflowTaskState> WorkflowState::get(uint64_t id) const {
    if (auto it = records.find(id); it != records.end()) return it->second;
    return std::nullopt;
}

std::vector<uint64_t> WorkflowState::subtree(uint64_t id) const {
    std::vector<uint64_t> out{id};
    std::deque<uint64_t> queue;
    if (auto it = children.find(id); it != children.end()) queue.assign(it->second.begin(), it->second.end());
    std::unordered_set<uint64_t> visited;
    while (!queue.empty()) {
        const uint64_t w = queue.front();
        queue.pop_front();
        if (!visited.insert(w).second) continue;
        out.push_back(w);
        if (auto it = children.find(w); it != children.end())
            queue.insert(queue.end(), it->second.begin(), it->second.end());
    }
    return out;
}

WorkflowStatusCounts WorkflowState::status_counts() const {
    WorkflowStatusCounts c;
    for (const auto& [id, r] : records) {
        switch (r.status) {
            case WorkflowStatus::Submitted: ++c.submitted; break;
            case WorkflowStatus::Running: ++c.running; break;
            case WorkflowStatus::Waiting: ++c.waiting; break;
            case WorkflowStatus::Blocked: ++c.blocked; break;
            case WorkflowStatus::Done: ++c.done; break;
            case WorkflowStatus::Failed: ++c.failed; break;
        }
    }
    return c;
}

Result<void, redex::RedexError> fold_workflow(WorkflowState& state, uint64_t redex_seq,
                                              std::span<const uint8_t> payload, Checksum checksum) {
    auto ev = read_workflow_record(redex_seq, payload, checksum);
    if (!ev) return std::unexpected(std::move(ev.error()));
    if (*ev) state.apply(**ev);
    return {};
}

}  // namespace qel::cortex
