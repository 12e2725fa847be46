#pragma once
// Which process a runtime belongs to. A forked child inherits every runtime block of its parent but
// none of their threads: a task spawned there never runs. Callers that may run in a child (the Python
// module) check before they wait.

#include "runtime/runtime.hpp"

namespace qel::rt {

// True when the runtime was made in the calling process (false for an empty handle).
bool made_in_this_process(const RuntimeHandle& h) noexcept;

}  // namespace qel::rt
