#pragma once
// A trace of session events on standard error, for reading a churn run's lost pairs against both ends:
// which session each end installed, replaced, failed or evicted, and why. Off unless the process was
// started with QEL_SESSION_TRACE set; then one line per event, "qel-session <pid> <monotonic s> ...".

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace qel::zere::peers {

inline bool session_trace_on() {
    static const bool on = std::getenv("QEL_SESSION_TRACE") != nullptr;
    return on;
}

template <class... Args>
void session_trace(fmt::format_string<Args...> f, Args&&... args) {
    if (!session_trace_on()) return;
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    std::string line = fmt::format("qel-session {} {:.6f} ", static_cast<long>(::getpid()), t);
    line += fmt::format(f, std::forward<Args>(args)...);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace qel::zere::peers
