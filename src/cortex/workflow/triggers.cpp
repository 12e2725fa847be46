#include "cortex/workflow/triggers.hpp"

#include <shared_mutex>

namespace qel::cortex {

void TriggerEngine::arm(Trigger t) {
    std::lock_guard lock(engine_mutex_);
    waiting_[t.task].push_back(std::move(t));
}

void TriggerEngine::arm_after_task(uint64_t task, TriggerActionKind kind, uint64_t action_id) {
    arm(Trigger{task, AfterTask{}, TriggerAction{kind, action_id}});
}

void TriggerEngine::arm_if_result(uint64_t task, std::string key, std::string value, TriggerActionKind kind,
                                  uint64_t action_id) {
    arm(Trigger{task, IfResult{std::move(key), std::move(value)}, TriggerAction{kind, action_id}});
}

void TriggerEngine::arm_after_terminal(uint64_t task, TriggerActionKind kind, uint64_t action_id) {
    arm(Trigger{task, AfterTerminal{}, TriggerAction{kind, action_id}});
}

void TriggerEngine::arm_at_tick(uint64_t tick, TriggerActionKind kind, uint64_t action_id) {
    std::lock_guard lock(engine_mutex_);
    by_tick_[tick].push_back(TriggerAction{kind, action_id});
}

void TriggerEngine::record_result(uint64_t task, std::string key, std::string value) {
    std::lock_guard lock(results_mutex_);
    results_[task].insert_or_assign(std::move(key), std::move(value));
}

std::vector<TriggerAction> TriggerEngine::on_task_change(uint64_t task, uint64_t tick) {
    (void)tick;  // only tick triggers read it, and none of them watches a task
    std::vector<TriggerAction> fired;
    std::shared_lock state_lock(wf_.adapter()->state_lock());
    std::lock_guard results_lock(results_mutex_);
    std::lock_guard engine_lock(engine_mutex_);
    auto node = waiting_.extract(task);
    if (node.empty()) return fired;
    std::vector<Trigger> list = std::move(node.mapped());

    const WorkflowState& state = wf_.adapter()->state_under_read_lock();
    const auto record = state.get(task);
    const bool done = record && record->status == WorkflowStatus::Done;
    const bool finished = record && is_terminal(record->status);
    auto result_is = [&](const IfResult& c) {
        auto r = results_.find(task);
        if (r == results_.end()) return false;
        auto v = r->second.find(c.key);
        return v != r->second.end() && v->second == c.value;
    };

    std::vector<Trigger> kept;
    for (auto& t : list) {
        bool fires = false;
        bool can_fire_later = true;
        if (std::holds_alternative<AfterTask>(t.condition)) {
            fires = done;
            can_fire_later = !finished;
        } else if (const auto* c = std::get_if<IfResult>(&t.condition)) {
            fires = done && result_is(*c);
            can_fire_later = !finished;
        } else {
            fires = finished;
        }
        if (fires) {
            fired.push_back(t.action);
        } else if (can_fire_later) {
            kept.push_back(std::move(t));
        }
    }
    if (!kept.empty()) waiting_.emplace(task, std::move(kept));
    return fired;
}

std::vector<TriggerAction> TriggerEngine::on_tick(uint64_t now) {
    std::vector<TriggerAction> fired;
    std::shared_lock state_lock(wf_.adapter()->state_lock());
    std::lock_guard results_lock(results_mutex_);
    std::lock_guard engine_lock(engine_mutex_);
    auto end = by_tick_.upper_bound(now);
    for (auto it = by_tick_.begin(); it != end; ++it) {
        fired.insert(fired.end(), it->second.begin(), it->second.end());
    }
    by_tick_.erase(by_tick_.begin(), end);
    return fired;
}

uint64_t TriggerEngine::armed_count() const {
    std::lock_guard lock(engine_mutex_);
    uint64_t n = 0;
    for (const auto& [task, list] : waiting_) n += list.size();
    for (const auto& [tick, list] : by_tick_) n += list.size();
    return n;
}

}  // namespace qel::cortex
