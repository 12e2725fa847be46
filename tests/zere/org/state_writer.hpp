#pragma once
// A writer of a node's revocation state file in another process, as another tool on the machine
// would write it.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qel::zere::org::test {

// A process that rewrites the state file the way another tool on the machine would: it takes the
// sidecar lock, writes a new file beside it and renames it into place, then holds the lock until the
// parent closes `release_fd`'s other end. Only async-signal-safe calls after the fork.
class StateFileWriter {
public:
    StateFileWriter(const std::filesystem::path& state, const std::string& content) {
        const std::string sidecar = state.string() + ".lock";
        const std::string tmp = state.string() + ".tmp";
        int locked[2];
        int release[2];
        if (::pipe(locked) != 0 || ::pipe(release) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(locked[0]);
            ::close(release[1]);
            const int lock = ::open(sidecar.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (lock < 0 || ::flock(lock, LOCK_EX) != 0) ::_exit(2);
            const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || ::write(fd, content.data(), content.size()) != ssize_t(content.size())) ::_exit(3);
            ::close(fd);
            if (::rename(tmp.c_str(), state.c_str()) != 0) ::_exit(4);
            char b = 1;
            if (::write(locked[1], &b, 1) != 1) ::_exit(5);
            (void)::read(release[0], &b, 1);  // until the parent lets go
            ::_exit(0);
        }
        ::close(locked[1]);
        ::close(release[0]);
        release_ = release[1];
        char b = 0;
        if (::read(locked[0], &b, 1) != 1) std::abort();
        ::close(locked[0]);
    }
    // Lets the child release the lock and exit; its exit status.
    int finish() {
        ::close(release_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

}  // namespace qel::zere::org::test
