#pragma once
// A helper process's last word. The helpers a test drives (tests/helpers/*) are ended by the test with
// SIGKILL; one that ends any other way (a crash, an abort, a pipe with no reader, a termination request,
// an exit() deep in a library, the end of its input) says why on its standard error before it goes, so
// that a test that finds its helper gone can tell a crash from an exit. Core files are often off on the
// machines the suite runs on: without this a crashed helper leaves only a zombie behind.

namespace qel::test {

// Installs the reporting for this process, `name` heading each line. A fatal signal prints
// "<name> [<pid>]: ended by signal <n> (<SIGNAME>)" (with the sending process for a signal sent by
// one) and a backtrace, then ends the process by that signal as it would have ended without the
// handler; a signal ignored when this is called stays ignored. An exit (exit() anywhere, or a return
// from main) with no `ending` before it says it had no reason given. Under AddressSanitizer the crash signals are left
// to its own report.
void report_exit_reasons(const char* name);

// Says why the helper returns from main now (printed as "<name> [<pid>]: <why>").
void ending(const char* why);

}  // namespace qel::test
