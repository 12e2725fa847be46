#pragma once
// TriggerEngine: declared dependencies between workflow tasks (after a task is done, after it ends
// either way, after it is done with a recorded result, at a tick). Pure bookkeeping: the engine reads
// the bound workflow's state and returns the actions that fired; the caller applies them.
//
// Lock order: the workflow state's read side, then the results mutex, then the engine mutex.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "cortex/workflow/adapter.hpp"

namespace qel::cortex {

enum class TriggerActionKind : uint8_t { Submit = 0, Start = 1 };

struct TriggerAction {
    TriggerActionKind kind = TriggerActionKind::Submit;
    uint64_t id = 0;
    friend bool operator==(const TriggerAction&, const TriggerAction&) = default;
};

class TriggerEngine {
public:
    explicit TriggerEngine(WorkflowAdapter wf) : wf_(std::move(wf)) {}

    // Arming evaluates nothing: a trigger on a task that is already done fires at the next
    // on_task_change for that task.
    void arm_after_task(uint64_t task, TriggerActionKind kind, uint64_t action_id);
    void arm_if_result(uint64_t task, std::string key, std::string value, TriggerActionKind kind, uint64_t action_id);
    void arm_after_terminal(uint64_t task, TriggerActionKind kind, uint64_t action_id);
    void arm_at_tick(uint64_t tick, TriggerActionKind kind, uint64_t action_id);
    void record_result(uint64_t task, std::string key, std::string value);

    // Evaluates the triggers watching `task`: returns the fired actions in arming order; drops the
    // AfterTask and IfResult triggers whose task has finished without firing them. A task without a
    // record fires and drops nothing.
    std::vector<TriggerAction> on_task_change(uint64_t task, uint64_t tick = 0);
    // The actions of every tick at most `now`, in ascending tick order, arming order within a tick.
    std::vector<TriggerAction> on_tick(uint64_t now);
    uint64_t armed_count() const;

private:
    struct AfterTask {};
    struct IfResult {
        std::string key;
        std::string value;
    };
    struct AfterTerminal {};
    struct Trigger {
        uint64_t task = 0;
        std::variant<AfterTask, IfResult, AfterTerminal> condition;
        TriggerAction action;
    };

    void arm(Trigger t);

    WorkflowAdapter wf_;
    mutable std::mutex results_mutex_;
    std::unordered_map<uint64_t, std::unordered_map<std::string, std::string>> results_;
    mutable std::mutex engine_mutex_;
    std::unordered_map<uint64_t, std::vector<Trigger>> waiting_;
    std::map<uint64_t, std::vector<TriggerAction>> by_tick_;
};

}  // namespace qel::cortex
