// Hooks for the tests into the file layer: every file operation is counted
// and can be made to fail, raise a signal or be logged. They exist only in a
// build with KALDOC_TEST_HOOKS (the tests' own core library); the installed
// program has none of them.
#pragma once

#ifdef KALDOC_TEST_HOOKS

#include <cerrno>
#include <string>
#include <vector>

namespace kaldoc {

// The n-th file operation from now on fails with errno `code` (EIO: an I/O
// error); called again, another one fails too; 0 turns them all off.
// Opens, reads, writes, syncs, closes, renames, links, removes, folder
// listings, locks and folder syncs all count.
void fail_operation(unsigned n, int code = EIO);

// The n-th file operation from now on raises signal `sig` in this process
// instead of running (0 turns it off), to stand for a kill or an interrupt
// at exactly that point.
void signal_at_operation(unsigned n, int sig);

// File operations done since the program started.
unsigned long operations_done();

// Each counted operation from now on is appended to `log` as "<what> <path>"
// (nullptr stops it), for tests that look at the order of the work.
void trace_operations(std::vector<std::string>* log);

} // namespace kaldoc

#endif
