// kaldoc_test_peak <report> <cap_kib> <program> [args...]: runs the program
// and writes "<exit status or -1> <peak resident KiB>" to <report>. The
// tests measure the program through this small process rather than
// directly: a child forked from the large test process would count the
// test process's memory as its own until exec.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

namespace {

// Resident KiB of a running process, 0 when /proc cannot tell.
long resident_kib(pid_t pid)
{
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    long size = 0, pages = 0;
    if (!(statm >> size >> pages))
        return 0;
    return pages * (::sysconf(_SC_PAGESIZE) / 1024);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    const long cap = std::strtol(argv[2], nullptr, 10);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(argv[3], argv + 3);
        ::_exit(127);
    }
    if (pid < 0)
        return 1;
    int wstatus = 0;
    rusage usage{};
    long seen = 0;
    for (;;) {
        const pid_t done = ::wait4(pid, &wstatus, WNOHANG, &usage);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            return 1;
        // Killed over the cap, so that a fault cannot take the machine's memory.
        seen = std::max(seen, resident_kib(pid));
        if (seen >= cap)
            ::kill(pid, SIGKILL);
        const timespec tick{0, 2000000};
        ::nanosleep(&tick, nullptr);
    }
    // glibc declares the field inside a union with a padding word.
    long peak = usage.ru_maxrss; // NOLINT(cppcoreguidelines-pro-type-union-access)
#ifdef __APPLE__
    peak /= 1024; // bytes there
#endif
    std::ofstream out(argv[1]);
    out << (WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1) << ' ' << std::max(seen, peak) << '\n';
    return out.flush() ? 0 : 1;
}
