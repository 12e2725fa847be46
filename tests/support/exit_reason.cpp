#include "support/exit_reason.hpp"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qel::test {
namespace {

const char* g_name = "helper";
std::atomic<bool> g_ending{false};

// The handler may use only what is safe in a signal handler: write(2) and fixed buffers.
void put(const char* s) {
    size_t n = std::strlen(s);
    while (n > 0) {
        const ssize_t w = ::write(STDERR_FILENO, s, n);
        if (w <= 0) return;
        s += w;
        n -= static_cast<size_t>(w);
    }
}

void put_number(long v) {
    char buf[24];
    char* p = buf + sizeof buf;
    *--p = '\0';
    const bool negative = v < 0;
    unsigned long u = negative ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (negative) *--p = '-';
    put(p);
}

void put_head() {
    put(g_name);
    put(" [");
    put_number(::getpid());
    put("]: ");
}

struct Reported {
    int signo;
    const char* name;
    bool crash;  // raised by the program's own fault: left to AddressSanitizer when it is in
};

constexpr Reported kReported[] = {
    {SIGSEGV, "SIGSEGV", true},  {SIGBUS, "SIGBUS", true},    {SIGFPE, "SIGFPE", true},    {SIGILL, "SIGILL", true},
    {SIGABRT, "SIGABRT", false}, {SIGTRAP, "SIGTRAP", false}, {SIGSYS, "SIGSYS", false},   {SIGPIPE, "SIGPIPE", false},
    {SIGTERM, "SIGTERM", false}, {SIGHUP, "SIGHUP", false},   {SIGINT, "SIGINT", false},   {SIGQUIT, "SIGQUIT", false},
    {SIGXCPU, "SIGXCPU", false}, {SIGXFSZ, "SIGXFSZ", false}, {SIGALRM, "SIGALRM", false}, {SIGUSR1, "SIGUSR1", false},
    {SIGUSR2, "SIGUSR2", false},
};

void on_fatal(int signo, siginfo_t* info, void*) {
    put_head();
    put("ended by signal ");
    put_number(signo);
    for (const auto& r : kReported)
        if (r.signo == signo) {
            put(" (");
            put(r.name);
            put(")");
        }
    if (info != nullptr && info->si_code <= 0 && info->si_pid != 0) {
        put(" sent by process ");
        put_number(info->si_pid);
    }
    put("\n");
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
    // The action is back to the default (SA_RESETHAND): the signal raised again is taken as the handler
    // returns, and a fault's instruction runs again into the default action too.
    ::raise(signo);
}

void on_exit_call() {
    if (g_ending.load()) return;
    put_head();
    put("exiting with no reason given (exit() called, or main returned)\n");
}

}  // namespace

void report_exit_reasons(const char* name) {
    g_name = name;
    // The first backtrace loads the unwinder, which allocates: done here, not in the handler.
    void* frame[1];
    (void)::backtrace(frame, 1);
    // A stack overflow's handler runs on a stack of its own (the main thread's).
    static char alt_stack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    (void)::sigaltstack(&ss, nullptr);
    for (const auto& r : kReported) {
#if defined(__SANITIZE_ADDRESS__)
        if (r.crash) continue;
#endif
        struct sigaction before {};
        if (::sigaction(r.signo, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
        struct sigaction sa {};
        sa.sa_sigaction = on_fatal;
        sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        (void)::sigaction(r.signo, &sa, nullptr);
    }
    std::atexit(on_exit_call);
}

void ending(const char* why) {
    g_ending = true;
    std::fprintf(stderr, "%s [%d]: %s\n", g_name, static_cast<int>(::getpid()), why);
    std::fflush(stderr);
}

}  // namespace qel::test
