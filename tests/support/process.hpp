#pragma once
// Outside programs in tests: the oracles the tests compare against (Python, coreutils, b3sum, xxhsum),
// run through the shell for their output, and child processes a test drives and may kill (helpers
// that serve a node, writers killed in the middle of a write).

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qel::test {

// The exit status as pclose reports it goes to *status when given (-1 when the command could not start).
std::string run_capture(const std::string& cmd, int* status = nullptr);

// A child process started from `program` (a path, not looked up on PATH) with `args`, optionally with
// its standard input and output on pipes to the test. The object owns the child: going away, it kills
// it (SIGKILL) if it still runs and reaps it, so that no test leaves a process behind.
struct ChildPipes {
    bool input = false;   // the test writes the child's standard input (write_line)
    bool output = false;  // the test reads the child's standard output (read_line)
};

class ChildProcess {
public:
    using Pipes = ChildPipes;

    ChildProcess() = default;
    ChildProcess(const std::string& program, const std::vector<std::string>& args, Pipes pipes = {});
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The child's id while it runs (or has not been reaped); -1 once it is reaped or when it did not start.
    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }

    // One line of the child's output without its newline; nothing when `bound` passes first or the
    // output ends.
    std::optional<std::string> read_line(std::chrono::milliseconds bound = std::chrono::seconds(30));
    // Writes `line` and a newline to the child's input; false when it could not all be written.
    bool write_line(const std::string& line);
    // Ends the child's input (end of file on its side).
    void close_input();

    // Waits at most `bound` for the child to end and reaps it: its wait status (as waitpid gives it),
    // or nothing when it still runs at the bound or was never started.
    std::optional<int> wait_for(std::chrono::milliseconds bound);
    // SIGKILL, then reaps the child; nothing when it is not running.
    void kill();
    // How the child stands, without reaping it: "running", "exited with status <n>" or "killed by signal
    // <n> (<name>)" (for the failure text of a test whose helper stopped answering).
    std::string state() const;

private:
    void release() noexcept;

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buf_;
};

}  // namespace qel::test
