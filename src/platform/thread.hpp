#pragma once
// A stable 64-bit id of the calling OS thread (the kernel thread id, read once per thread). Ids are
// distinct among live threads; the kernel may reuse one after its thread has ended.

#include <cstdint>

namespace qel::platform {

uint64_t thread_id() noexcept;

}  // namespace qel::platform
