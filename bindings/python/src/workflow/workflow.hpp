#pragma once
// The workflow faces of the module: WorkflowAdapter and its value classes, shard groups, the trigger
// engine bound to an adapter, and the write token.

#include <string>

#include "boundary/registry.hpp"
#include "cortex/workflow/adapter.hpp"
#include "runtime/runtime.hpp"

namespace qel::py {

// A WorkflowAdapter object: the model handle (shared by every copy: its fold, state and pending
// joins) and the runtime its opens and waits block on (the manager's).
struct WorkflowObject {
    cortex::WorkflowAdapter wf;
    rt::RuntimeHandle runtime;
};

[[noreturn]] void cortex_error(const std::string& message);

void register_write_token(Registrar& r);  // write_token.cpp: WriteToken
// workflow.cpp: WorkflowAdapter, WorkflowTaskState, WorkflowStatusCounts, ShardGroup, JoinResult,
// then TriggerEngine and TriggerAction (triggers.cpp).
void register_workflow(Registrar& r);
void register_triggers(Registrar& r);

}  // namespace qel::py
