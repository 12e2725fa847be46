#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "support/wait.hpp"

extern char** environ;

namespace qel::test {

std::string run_capture(const std::string& cmd, int* status) {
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

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args, Pipes pipes) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (pipes.input && ::pipe2(in, O_CLOEXEC) != 0) return;
    if (pipes.output && ::pipe2(out, O_CLOEXEC) != 0) {
        if (in[0] >= 0) {
            ::close(in[0]);
            ::close(in[1]);
        }
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (pipes.input) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    if (pipes.output) posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pipes.input) {
        ::close(in[0]);
        to_ = in[1];
    }
    if (pipes.output) {
        ::close(out[1]);
        from_ = out[0];
    }
}

ChildProcess::~ChildProcess() { release(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      to_(std::exchange(other.to_, -1)),
      from_(std::exchange(other.from_, -1)),
      buf_(std::move(other.buf_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        to_ = std::exchange(other.to_, -1);
        from_ = std::exchange(other.from_, -1);
        buf_ = std::move(other.buf_);
    }
    return *this;
}

void ChildProcess::release() noexcept {
    kill();
    close_input();
    if (from_ >= 0) ::close(from_);
    from_ = -1;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds bound) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + bound;
    for (;;) {
        if (auto nl = buf_.find('\n'); nl != std::string::npos) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            return line;
        }
        if (from_ < 0) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{from_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
        char tmp[512];
        const ssize_t n = ::read(from_, tmp, sizeof tmp);
        if (n <= 0) return std::nullopt;
        buf_.append(tmp, static_cast<size_t>(n));
    }
}

bool ChildProcess::write_line(const std::string& line) {
    if (to_ < 0) return false;
    const std::string l = line + "\n";
    // A child that has died (a helper killed by the test, or one that crashed) leaves a pipe without a
    // reader: the write must fail here, not end the whole test program with SIGPIPE. The signal is
    // blocked for this thread during the write, and one the write raised is taken before it is
    // unblocked.
    sigset_t pipe_only, before;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
    const ssize_t n = ::write(to_, l.data(), l.size());
    if (n < 0 && errno == EPIPE) {
        const timespec none{0, 0};
        while (::sigtimedwait(&pipe_only, nullptr, &none) == -1 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return n == static_cast<ssize_t>(l.size());
}

void ChildProcess::close_input() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds bound) {
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    // An error (no such child any more) ends the wait too: there is nothing left to reap.
    const bool ended = wait_until(
        [&] {
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        return r == pid_ || r < 0;
        },
        bound, std::chrono::milliseconds(5));
    if (!ended) return std::nullopt;
    pid_ = -1;
    return status;
}

void ChildProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
}

std::string ChildProcess::state() const {
    if (pid_ <= 0) return "not running";
    siginfo_t info{};
    // WNOWAIT leaves the child to be reaped by kill() or wait_for() as before.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return std::string("unknown (") + std::strerror(errno) + ")";
    if (info.si_pid == 0) return "running";
    if (info.si_code == CLD_EXITED) return "exited with status " + std::to_string(info.si_status);
    const char* name = ::sigabbrev_np(info.si_status);
    return "killed by signal " + std::to_string(info.si_status) + " (SIG" + (name ? name : "?") + ")" +
           (info.si_code == CLD_DUMPED ? ", core dumped" : "");
}

}  // namespace qel::test
