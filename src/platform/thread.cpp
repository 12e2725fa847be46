#include "platform/thread.hpp"

#include <sys/syscall.h>
#include <unistd.h>

namespace qel::platform {

uint64_t thread_id() noexcept {
    thread_local const uint64_t id = static_cast<uint64_t>(::syscall(SYS_gettid));
    return id;
}

}  // namespace qel::platform
