// The POSIX side of adf_tool.h.
#include "amiga/adf_tool.h"

#include <fcntl.h>
#include <spawn.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "support.h"

#ifdef __APPLE__
extern char** environ; // glibc's unistd.h declares it, macOS's does not
#endif

namespace kaldoc::test {

namespace {

// The Debian package that brings a tool.
std::string package_of(const std::string& tool)
{
    if (tool == "mkfs.fat" || tool == "fsck.fat")
        return "dosfstools";
    if (tool == "mcopy" || tool == "mdir" || tool == "mmd" || tool == "mtype")
        return "mtools";
    if (tool == "env" || tool == "timeout")
        return "coreutils";
    return tool;
}

} // namespace

std::string find_tool(const std::string& name, std::string& why_not)
{
    const char* path = std::getenv("PATH"); // NOLINT(concurrency-mt-unsafe): read before any thread starts
    std::string_view dirs = path != nullptr ? path : "";
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        const std::string dir(dirs.substr(0, colon));
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        std::string full = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (access(full.c_str(), X_OK) == 0)
            return full;
    }
    // A user's PATH may lack sbin, where mkfs.fat and fsck.fat live.
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        std::string full = dir + name;
        if (access(full.c_str(), X_OK) == 0)
            return full;
    }
    why_not = name + " is not installed (Debian: apt-get install " + package_of(name) + ")";
    return {};
}

ToolRun run_tool(const std::string& program, const std::vector<std::string>& args)
{
    TempDir io;
    const std::string out = io.file("out");
    const std::string err = io.file("err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A tool starts with the signals as a shell leaves them, whatever this
    // process ignores: kaldoc run in process ignores SIGPIPE, and `cat` into
    // a closed pipe would then complain instead of ending quietly.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGXFSZ})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    Argv argv(program, args);
    pid_t pid = -1;
    ToolRun run;
    const int started = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (started != 0) {
        run.err = program + ": cannot be started";
        return run;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    const auto as_text = [](const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); };
    run.out = as_text(read_file(io.path() / "out"));
    run.err = as_text(read_file(io.path() / "err"));
    return run;
}

} // namespace kaldoc::test
