#pragma once
// Runs an outside program (the oracles the tests compare against: Python, coreutils, b3sum, xxhsum)
// through the shell and returns its standard output.

#include <cstdio>
#include <string>

namespace qel::test {

// The exit status as pclose reports it goes to *status when given (-1 when the command could not start).
inline std::string run_capture(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = ::pclose(p);
    if (status) *status = rc;
    return out;
}

}  // namespace qel::test
