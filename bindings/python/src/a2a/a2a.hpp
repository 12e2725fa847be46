#pragma once
// Agent-to-agent tasks from Python: the QelZere members (serve_a2a, submit_task, task_status,
// cancel_task) and A2aServeHandle.

#include "boundary/registry.hpp"
#include "mesh/zere_frame.hpp"

namespace qel::py {

void add_zere_a2a_members(ZereClass& cls);
void register_a2a(Registrar& r);

}  // namespace qel::py
