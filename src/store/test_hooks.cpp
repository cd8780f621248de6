// The tests' hooks into the file layer (test_hooks.h): compiled only into
// the tests' own core library.
#ifdef KALDOC_TEST_HOOKS

#include "store/test_hooks.h"

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "store/io_ops.h"

namespace kaldoc {

namespace detail {

// Callers do the real operation only when this returns false; on true, errno already holds the
// failure to report.
bool injected(std::string_view what, std::string_view path)
{
    Hook& h = hook();
    ++h.operations;
    if (h.trace != nullptr)
        h.trace->push_back(std::string(what) + " " + std::string(path));
    // Comes before the interrupt check, so a signal that is caught and noted fails this same
    // operation with EINTR.
    if (h.signal_countdown != 0 && --h.signal_countdown == 0)
        static_cast<void>(std::raise(h.signal));
    if (os::interrupt() != 0 && h.held == 0) {
        errno = EINTR;
        return true;
    }
    const auto it = std::find_if(h.failing.begin(), h.failing.end(),
                                 [&h](const auto& f) { return f.first == h.operations; });
    if (it == h.failing.end())
        return false;
    // The code is read before the erase, which invalidates the iterator; each entry fires once.
    errno = it->second;
    h.failing.erase(it);
    return true;
}

} // namespace detail

using detail::hook;

void fail_operation(unsigned n, int code)
{
    // With 40 operations done, n = 3 stores 43, matched by the third call since the count rises
    // before the comparison.
    if (n == 0)
        hook().failing.clear();
    else
        hook().failing.emplace_back(hook().operations + n, code);
}

void signal_at_operation(unsigned n, int sig)
{
    // One slot only: a second call replaces the first.
    hook().signal_countdown = n;
    hook().signal = sig;
}

unsigned long operations_done()
{
    return hook().operations;
}

void trace_operations(std::vector<std::string>* log)
{
    // The pointer is kept, so the log must outlive the tracing.
    hook().trace = log;
}

} // namespace kaldoc
#endif
