/*
 * Supplies the tests with temporary folders, file and folder reading, runs of the program, and
 * save sets with known contents. A run happens in a child process, in a fork, or inside the test
 * process, and its output goes to files in a TempDir that are read back once it has ended. A
 * SaveSet fills an Amiga and a DOS side from seeded patterns, and reference() runs one setup
 * without faults and keeps the states before and after. From these, wanted() builds the state
 * expected when just one step, or neither, was finished, and differing() names what deviates.
 * Images are compared with their dates masked, since those vary between runs.
 */
#include "support.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __APPLE__
extern char** environ; // glibc's unistd.h declares it, macOS's does not
#endif
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>

#include "adf_make.h"
#include "amiga/adf.h"
#include "app/cli.h"
#include "store/fileio.h"
#include "save/records.h"
#include "store/test_hooks.h"
#include "sys/byte_order.h"

namespace kaldoc::test {

namespace fs = std::filesystem;

fs::path path_of(std::string_view utf8)
{
    // The detour through char8_t marks the bytes as UTF-8; from plain char, Windows would read
    // them in its current code page.
    return {std::u8string(utf8.begin(), utf8.end())};
}

// The inverse of path_of(): UTF-8 on every system, so names can be compared and printed alike.
std::string text_of(const fs::path& path)
{
    const std::u8string s = path.u8string();
    return {s.begin(), s.end()};
}

TempDir::TempDir()
{
#ifdef _WIN32
    std::random_device random;
    // create_directory() returns false for a folder that already exists, so path_ is set only to
    // one made here. After 100 failed tries, numbered 0 to 99, the loop gives up.
    for (int attempt = 0; path_.empty(); ++attempt) {
        if (attempt == 100)
            throw std::runtime_error("cannot make a temporary folder");
        const fs::path dir = fs::temp_directory_path() / ("kaldoc-test-" + std::to_string(random()));
        std::error_code ec;
        if (fs::create_directory(dir, ec))
            path_ = dir;
    }
#else
    // mkdtemp() writes the chosen name over the X's, so it needs a buffer of its own that can be
    // changed.
    std::string templ = (fs::temp_directory_path() / "kaldoc-test-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = templ;
#endif
}

TempDir::~TempDir()
{
    // Errors go into ec and are dropped, because a destructor must not throw. A test may have
    // taken rights away from the folder, and without them remove_all() could not list or empty it.
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::span<const std::byte> data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // A failed open or write leaves the stream in a failed state, so this one check after the
    // flush covers all three steps.
    if (!f.flush())
        throw std::runtime_error("cannot write " + text_of(path));
}

Bytes read_file(const fs::path& path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot read " + text_of(path));
    // In one block: the fault tests read whole folders after every run.
    Bytes out;
    char buf[65536];
    // The last, short block makes read() fail although it delivered bytes, hence the look at
    // gcount(). A file of 70000 bytes comes as 65536, then 4464 with a failed read, then 0, which
    // ends the loop.
    while (f.read(buf, sizeof buf) || f.gcount() > 0) {
        const auto* b = reinterpret_cast<const std::byte*>(buf);
        out.insert(out.end(), b, b + f.gcount());
    }
    // The loop ends with failbit set even on success; badbit is what tells a real read error from
    // the end of the file.
    if (f.bad())
        throw std::runtime_error("cannot read " + text_of(path));
    return out;
}

// Maps the paths below dir to contents. Folders get no entry, so an empty one goes unnoticed in a
// comparison; what is neither file nor folder is listed with empty contents.
Snapshot snapshot(const fs::path& dir)
{
    std::map<std::string, Bytes> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file())
            files[text_of(fs::relative(entry.path(), dir))] = read_file(entry.path());
        else if (!entry.is_directory())
            files[text_of(fs::relative(entry.path(), dir))] = {};
    }
    return files;
}

// An empty result means that both are equal. Names from want come first, as missing or changed,
// then those found only in got, as extra.
std::string differing(const Snapshot& got, const Snapshot& want)
{
    std::string out;
    for (const auto& [name, bytes] : want) {
        const auto it = got.find(name);
        out += it == got.end() ? " missing:" + name : it->second != bytes ? " changed:" + name : "";
    }
    for (const auto& [name, bytes] : got)
        if (!want.contains(name))
            out += " extra:" + name;
    return out;
}

namespace {

// Unlike read_file(), gives an empty string when the file cannot be opened. finished() relies on
// this when no "out" file was made.
std::string slurp(const fs::path& path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

#ifdef _WIN32

// One argument as the Windows command line parser reads it back: quoted when
// needed, backslashes doubled only where they precede a quote.
std::wstring quote(const std::wstring& arg)
{
    // An empty argument has to be quoted too, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return arg;
    std::wstring out = L"\"";
    for (auto it = arg.begin();; ++it) {
        std::size_t backslashes = 0;
        for (; it != arg.end() && *it == L'\\'; ++it)
            ++backslashes;
        if (it == arg.end()) {
            // The closing quote follows these backslashes, so they are doubled; otherwise the last
            // one would escape it.
            out.append(backslashes * 2, L'\\');
            break;
        }
        // Before a quote, the backslashes are doubled and one more escapes the quote itself: one
        // backslash and a quote become three backslashes and a quote. Before any other character
        // they stay as they are.
        out.append(*it == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        out += *it;
    }
    out += L'"';
    return out;
}

// The program sits beside the test executable.
fs::path program()
{
    std::wstring self(MAX_PATH, L'\0');
    for (;;) {
        // A result equal to the buffer size means the path was cut off, so the buffer is doubled
        // and the call repeated. A smaller result is the length without the terminating null.
        const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
        if (n == 0)
            throw std::runtime_error("cannot find the test executable");
        if (n < self.size()) {
            self.resize(n);
            break;
        }
        self.resize(self.size() * 2);
    }
    // The folder comes from the running test and only the file name from KALDOC_BINARY, so the
    // build folder can be moved or seen under another path.
    return fs::path(self).parent_path() / fs::path(KALDOC_BINARY).filename();
}

#endif

// Text-mode output with its line ends as '\n' again.
std::string without_cr(const std::string& text)
{
#ifdef _WIN32
    std::string out;
    // Drops a '\r' only directly before a '\n'; a lone one is part of the output and stays.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            out += text[i];
    return out;
#else
    return text;
#endif
}

} // namespace

void rename_case(const fs::path& from, const fs::path& to)
{
    // Where the file system ignores case, both names mean the same file and a direct rename may
    // change nothing, so the file passes through a third name. It lies in the same folder, which
    // keeps both steps plain renames.
    const fs::path between = from.parent_path() / "kaldoc-test-renaming";
    fs::rename(from, between);
    fs::rename(between, to);
}

std::string as_kept(std::string name)
{
#ifdef _WIN32
    // The cast to unsigned char is needed because tolower() is undefined for negative values,
    // which bytes of UTF-8 names can be.
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
#endif
    return name;
}

namespace {

// The descriptor calls, under their names on each system.
#ifdef _WIN32
int open_stream_file(const fs::path& file)
{
    // Text mode, as the program's own standard output has.
    return _wopen(file.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_TEXT, _S_IREAD | _S_IWRITE);
}
int stdout_fd() { return _fileno(stdout); }
int fd_dup(int fd) { return _dup(fd); }
int fd_dup2(int from, int to) { return _dup2(from, to); }
void fd_close(int fd) { _close(fd); }
#else
int open_stream_file(const fs::path& file)
{
    // Close-on-exec keeps this descriptor out of programs started meanwhile. The copy that dup2()
    // puts on standard output does not take the flag over.
    return ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}
int stdout_fd() { return STDOUT_FILENO; }
int fd_dup(int fd) { return ::dup(fd); }
int fd_dup2(int from, int to) { return ::dup2(from, to); }
void fd_close(int fd) { ::close(fd); }
#endif

} // namespace

// Redirects the descriptor and not just the stdio stream, so output written past stdio is caught
// as well. saved_ holds the old target until restore() puts it back.
CapturedStdout::CapturedStdout() : saved_(fd_dup(stdout_fd()))
{
    const int fd = open_stream_file(dir_.path() / "stdout");
    // The flush must precede fd_dup2(): text still buffered belongs to the old target and would
    // otherwise end up in the captured file.
    if (fd < 0 || saved_ < 0 || std::fflush(stdout) != 0 || fd_dup2(fd, stdout_fd()) < 0)
        throw std::runtime_error("cannot capture standard output");
    fd_close(fd);
}

CapturedStdout::~CapturedStdout()
{
    // saved_ is -1 once finish() has run; otherwise, for instance after an exception, standard
    // output is put back here.
    if (saved_ >= 0)
        restore();
}

bool CapturedStdout::restore()
{
    // Flushed while the descriptor still points at the file, so the last buffered text is captured
    // and does not reach the real standard output.
    const bool flushed = std::fflush(stdout) == 0;
    const bool back = fd_dup2(saved_, stdout_fd()) >= 0;
    fd_close(saved_);
    saved_ = -1;
    return flushed && back;
}

// To be called once, since restore() gives the saved descriptor up. The file is read only after
// the flush in restore() has completed it.
std::string CapturedStdout::finish()
{
    if (!restore())
        throw std::runtime_error("cannot restore standard output");
    return without_cr(slurp(dir_.path() / "stdout"));
}

namespace {

// Collects a run that has ended, from the files "out" and "err" that the launchers below agree on.
// The raw texts keep the line ends as written, while out and err have them as '\n'.
Run finished(int status, const TempDir& io)
{
    Run r;
    r.status = status;
    r.raw_out = slurp(io.path() / "out");
    r.raw_err = slurp(io.path() / "err");
    r.out = without_cr(r.raw_out);
    r.err = without_cr(r.raw_err);
    return r;
}

} // namespace

#ifdef _WIN32

Running::Running(const std::vector<std::string>& args)
{
    // The TRUE makes the handles inheritable; without it the child could not use them as its
    // standard streams.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    auto open = [&](const wchar_t* path, DWORD access, DWORD disposition) {
        HANDLE h = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            throw std::runtime_error("cannot open a standard stream for the program");
        return h;
    };
    HANDLE in = open(L"NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE out = open((io_.path() / "out").c_str(), GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE err = open((io_.path() / "err").c_str(), GENERIC_WRITE, CREATE_ALWAYS);

    const fs::path exe = program();
    // A Windows file name cannot contain a quote, so plain quotes are enough for the program; the
    // arguments need quote().
    std::wstring command = L"\"" + exe.wstring() + L"\"";
    for (const std::string& a : args)
        command += L" " + quote(path_of(a).wstring());

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    // CreateProcessW() may write into the command line, so it gets the string's own buffer. The
    // fifth argument, TRUE, lets the child inherit the three stream handles.
    const BOOL started = CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &process);
    // The child has its own copies by now. These are closed before the check, so that a failed
    // start does not leak them.
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    if (!started)
        throw std::runtime_error("cannot start " + text_of(exe));
    CloseHandle(process.hThread);
    // The process handle stays open until wait(), which needs it for the exit code. -1 stands for
    // no process.
    process_ = reinterpret_cast<std::intptr_t>(process.hProcess);
}

Run Running::wait()
{
    HANDLE process = reinterpret_cast<HANDLE>(process_);
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    const BOOL exited = GetExitCodeProcess(process, &code);
    CloseHandle(process);
    process_ = -1;
    // Codes from 0xC0000000 up are unhandled exceptions, not exit statuses.
    return finished(exited && code < 0xC0000000 ? static_cast<int>(code) : -1, io_);
}

#else

// The pointers lead into the strings of all_, so all_ must be complete before the first is taken:
// a later insertion could move the strings. The null pointer at the end is what exec and spawn
// require.
Argv::Argv(const std::string& program, const std::vector<std::string>& args) : all_{program}
{
    all_.insert(all_.end(), args.begin(), args.end());
    pointers_.reserve(all_.size() + 1);
    for (std::string& a : all_)
        pointers_.push_back(a.data());
    pointers_.push_back(nullptr);
}

// -1 means that no descriptor is given and standard output goes to the file "out".
Running::Running(const std::vector<std::string>& args) : Running(args, -1) {}

Running::Running(const std::vector<std::string>& args, int stdout_fd)
{
    const std::string out = io_.file("out");
    const std::string err = io_.file("err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries these actions out in the order they are added, before the program starts;
    // the test's own descriptors stay as they are.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // With a descriptor from the caller no "out" file is made, so the Run's output is empty and
    // the caller reads the other end.
    if (stdout_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    Argv argv(KALDOC_BINARY, args);

    pid_t pid = 0;
    // posix_spawn() takes the path as it is, without a search through PATH, and returns the error
    // number instead of setting errno.
    const int rc = posix_spawn(&pid, KALDOC_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " KALDOC_BINARY);
    process_ = pid;
}

Run Running::wait()
{
    int wstatus = 0;
    // A signal can interrupt the wait; without the retry the child would stay uncollected and
    // wstatus would be meaningless.
    while (waitpid(static_cast<pid_t>(process_), &wstatus, 0) < 0 && errno == EINTR) {
    }
    process_ = -1;
    // An exit with status 3 gives 3, and death by a signal gives -1, which no exit status can be.
    return finished(WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, io_);
}

#endif

// Can be called while the program runs, so the text may end in the middle of a line.
std::string Running::err_so_far() const
{
    return without_cr(slurp(io_.path() / "err"));
}

Running::~Running()
{
    // Waits for a child nobody waited for, so that it is collected and has stopped writing before
    // io_ removes its folder. This blocks until the program ends by itself.
    if (process_ != -1)
        static_cast<void>(wait());
}

Run run_kaldoc(const std::vector<std::string>& args)
{
    return Running(args).wait();
}

// Names temporary files that a run left directly in dir, without looking into subfolders. The lock
// file may stay, and a folder that cannot be opened yields an empty result.
std::string leftovers(const fs::path& dir)
{
    std::string out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = text_of(entry.path().filename());
        if (name.find(".kaldoc-") != std::string::npos && name != ".kaldoc-lock")
            out += " " + name;
    }
    return out;
}

#ifndef _WIN32

namespace {

// Starts a program with standard output and error to files in `io`
// and an optional file size limit; only async-signal-safe calls between
// fork and exec.
pid_t fork_exec(const char* program, const std::vector<std::string>& args, const TempDir& io, rlim_t file_limit,
                const ChildSetup& setup = {})
{
    const std::string out = io.file("out");
    const std::string err = io.file("err");
    // Built before the fork because it allocates memory, which the child may not do between fork
    // and exec.
    Argv argv(program, args);

    static_cast<void>(std::fflush(stdout));
    static_cast<void>(std::fflush(stderr));
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit limit{file_limit, file_limit};
        const int in_fd = ::open("/dev/null", O_RDONLY);
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // An ignored SIGXFSZ stays ignored across exec, so a write beyond the limit fails with
        // EFBIG; with the default action it would kill the program.
        if (in_fd < 0 || out_fd < 0 || err_fd < 0 || ::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 ||
            ::dup2(err_fd, 2) < 0 || ::signal(SIGXFSZ, setup.file_size_fails ? SIG_IGN : SIG_DFL) == SIG_ERR ||
            (file_limit != RLIM_INFINITY && ::setrlimit(RLIMIT_FSIZE, &limit) != 0))
            ::_exit(127);
        // Zero means that the limit is left as it was. Soft and hard limit are set alike, so an
        // unprivileged program cannot raise them again.
        const rlimit files{setup.open_files, setup.open_files};
        const rlimit space{setup.address_space, setup.address_space};
        if ((setup.open_files != 0 && ::setrlimit(RLIMIT_NOFILE, &files) != 0) ||
            (setup.address_space != 0 && ::setrlimit(RLIMIT_AS, &space) != 0))
            ::_exit(127);
        if (setup.user >= 0) {
            const auto gid = static_cast<gid_t>(setup.group >= 0 ? setup.group : setup.user);
            const auto uid = static_cast<uid_t>(setup.user);
            // The order matters: once the user is changed, the right to change groups is gone.
            // Status 126 is kept for a failure here, and run_kaldoc_as() turns it into an
            // exception; other setup failures end with 127.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
                ::_exit(126);
        }
        ::execv(argv.data()[0], argv.data());
        ::_exit(127);
    }
    if (pid < 0)
        throw std::runtime_error("fork failed");
    return pid;
}

} // namespace

// Runs the program under the limits and the user in setup. With seconds above 0 the child is
// polled every 5 ms and killed when the time is up; with 0 the wait has no limit.
Run run_kaldoc_as(const std::vector<std::string>& args, const ChildSetup& setup)
{
    const TempDir io;
    const std::string program = setup.program.empty() ? std::string(KALDOC_BINARY) : setup.program;
    const rlim_t file_limit = setup.file_size != 0 ? static_cast<rlim_t>(setup.file_size) : RLIM_INFINITY;
    const pid_t pid = fork_exec(program.c_str(), args, io, file_limit, setup);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(setup.seconds);
    int wstatus = 0;
    bool killed = false;
    for (;;) {
        const pid_t done = ::waitpid(pid, &wstatus, setup.seconds > 0 ? WNOHANG : 0);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            throw std::runtime_error("waitpid failed");
        // After the kill the loop goes on until waitpid() has collected the child; killed prevents
        // a second signal.
        if (setup.seconds > 0 && !killed && std::chrono::steady_clock::now() > end)
            killed = ::kill(pid, SIGKILL) == 0;
        if (setup.seconds > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 126)
        throw std::runtime_error("cannot run the program as user " + std::to_string(setup.user));
    // A run out of time counts as -1 even if the program managed to exit just before the signal
    // took effect.
    return finished(!killed && WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, io);
}

std::string plain_kaldoc()
{
    return KALDOC_PLAIN_BINARY;
}

// Runs the program through KALDOC_PEAK, which gets the report file, the cap in KiB, the program
// and then its arguments. A cap of 67108864 bytes is passed as 65536.
Measured run_kaldoc_measured(const std::vector<std::string>& args, std::uint64_t cap)
{
    const TempDir io;
    std::vector<std::string> all{io.file("peak"), std::to_string(cap / 1024), KALDOC_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    const pid_t pid = fork_exec(KALDOC_PEAK, all, io, RLIM_INFINITY);
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    std::ifstream report(io.path() / "peak");
    int status = -1;
    std::uint64_t kib = 0;
    // The exit status seen here is that of KALDOC_PEAK and must be 0. The program's own status is
    // the first number in the report, followed by the peak in KiB.
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0 || !(report >> status >> kib))
        throw std::runtime_error("cannot measure the program's memory");
    Measured m;
    m.run = finished(status, io);
    m.peak_bytes = kib * 1024;
    return m;
}

#endif

namespace {

// Random player files would make the conversions warn about values the other
// edition cannot hold, on every run: in the sizes of the player files (a
// level file shares the block's), the bytes are bent so that each value fits
// both editions. Hours below 256, skipped levels up to 113, at most three
// skips, hall-of-fame times with hours below 100 and minutes and seconds
// below 100.
void make_holdable(Bytes& b)
{
    // Gives the bytes as unsigned char, so the remainders below are never negative.
    auto at = [&b](std::size_t i) -> unsigned char& { return reinterpret_cast<unsigned char&>(b[i]); };
    if (b.size() == sizeof(player_info)) {
        for (std::size_t i = 0; i < player_count; ++i) {
            // The fields touched here are big-endian words: clearing the high byte leaves values
            // up to 255, and the low byte modulo 114 leaves 0 to 113. A random 200 becomes 86.
            const std::size_t st = 640 + 22 * i;
            at(st + 16) = 0;
            for (std::size_t k = 0; k < 3; ++k) {
                at(st + 2 + 2 * k) = 0;
                at(st + 3 + 2 * k) = static_cast<unsigned char>(at(st + 3 + 2 * k) % 114);
            }
        }
        for (std::size_t d = 0; d < 3; ++d)
            at(1080 + 18 * d + 9) = '0';
    } else if (b.size() == sizeof(PlayerList)) {
        for (std::size_t i = 0; i < player_count; ++i) {
            // Counted anew for each player: the first three skipped levels stay, and from the
            // fourth on they become solved.
            unsigned skips = 0;
            for (std::size_t l = 0; l < level_count; ++l)
                if (at(128 * i + 12 + l) == state_skipped && ++skips > 3)
                    at(128 * i + 12 + l) = state_solved;
        }
    } else if (b.size() == sizeof(HallFame)) {
        for (std::size_t d = 0; d < 3; ++d) {
            at(12 * d + 10) = static_cast<unsigned char>(at(12 * d + 10) % 100);
            at(12 * d + 11) = static_cast<unsigned char>(at(12 * d + 11) % 100);
        }
    }
}

} // namespace

// mt19937 gives the same numbers for a seed on every system, so size and seed determine the bytes.
// Each byte is the low eight bits of one number, and make_holdable() then adjusts the result.
Bytes pattern(std::size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    Bytes out(size);
    for (auto& b : out)
        b = static_cast<std::byte>(gen());
    make_holdable(out);
    return out;
}

const Bytes& shared_pattern(std::size_t size, unsigned seed)
{
    // Entries of a std::map stay where they are when others are added, so references and pointers
    // to the patterns remain valid until the process ends. The Files lists and the key in
    // image_of() depend on it.
    static std::map<std::pair<std::size_t, unsigned>, Bytes> made;
    auto [it, added] = made.try_emplace({size, seed});
    if (added)
        it->second = pattern(size, seed);
    return it->second;
}

std::string level_name(std::size_t index)
{
    return kaldoc::level_file_name(index);
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        // Without a final '\n', end is npos and the length is far too large; substr() cuts it at
        // the end of the text. "a\n\nb" gives "a", "" and "b", and a final '\n' adds no empty
        // line.
        out.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// Empty output gives false, so a failure without a message does not pass.
bool all_error_lines(const std::string& err)
{
    const auto all = lines(err);
    return !all.empty() &&
           std::all_of(all.begin(), all.end(), [](const std::string& l) { return l.starts_with("kaldoc: "); });
}

// args must begin with the program's name, as SaveSet::args() does; Running and run_kaldoc()
// expect it left out.
InProcess run_in_process(const std::vector<std::string>& args)
{
    return in_process([&args] { return run(args); });
}

// If body throws, the destructor of out still puts standard output back.
InProcess in_process(const std::function<int()>& body)
{
    CapturedStdout out;
    testing::internal::CaptureStderr();
    InProcess o;
    o.status = body();
    o.out = out.finish();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

#ifndef _WIN32
// Runs body in a forked copy of the test, so its changes to memory are lost and only output,
// status and files remain. The child leaves through _exit(), which runs no exit handlers and drops
// text still buffered in stdio.
Forked fork_call(const std::function<int()>& body, unsigned at, int sig, const std::string& cwd)
{
    const TempDir io;
    const std::string out = io.file("out"), err = io.file("err");
    // The child inherits the stdio buffers, so text pending here could be written a second time,
    // into the child's captured output.
    static_cast<void>(std::fflush(stdout));
    static_cast<void>(std::fflush(stderr));
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Setup failures in the child show up as exit status 125.
        if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0)
            ::_exit(125);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
            ::_exit(125);
        signal_at_operation(at, sig);
        ::_exit(body());
    }
    if (pid < 0)
        throw std::runtime_error("fork failed");
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    Forked f;
    f.exited = WIFEXITED(wstatus);
    // The meaning depends on exited: exit status 2 gives true and 2, while death by SIGKILL gives
    // false and 9.
    f.status = f.exited ? WEXITSTATUS(wstatus) : WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : -1;
    std::ifstream in_out(out, std::ios::binary);
    f.out.assign(std::istreambuf_iterator<char>(in_out), std::istreambuf_iterator<char>());
    std::ifstream in_err(err, std::ios::binary);
    f.err.assign(std::istreambuf_iterator<char>(in_err), std::istreambuf_iterator<char>());
    return f;
}
#endif

#ifdef _WIN32
// Under Wine, drive Z: is the Linux root, and TMP names the folder.
void InMemory::SetUp()
{
    // The old value is remembered so that TearDown() can tell a variable that was set from one
    // that was not.
    if (const char* old = std::getenv("TMP"))
        saved_ = old;
    std::error_code ec;
    if (fs::is_directory("Z:\\dev\\shm", ec))
        _putenv_s("TMP", "Z:\\dev\\shm");
}

void InMemory::TearDown()
{
    _putenv_s("TMP", saved_ ? saved_->c_str() : ""); // "" removes it
}
#else
// temp_directory_path() looks at TMPDIR, so each TempDir made from now on lies in memory. Where
// /dev/shm is absent or not writable, the variable is left alone.
void InMemory::SetUp()
{
    if (const char* old = std::getenv("TMPDIR"))
        saved_ = old;
    std::error_code ec;
    if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0)
        ::setenv("TMPDIR", "/dev/shm", 1);
}

void InMemory::TearDown()
{
    if (saved_)
        ::setenv("TMPDIR", saved_->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}
#endif

// ---- The save set ---------------------------------------------------------------

Snapshot visible(const fs::path& dir)
{
    // In contrast to snapshot(), leaves out paths with ".kaldoc-" anywhere in them, including
    // files inside such a folder, and lists a link to a folder, with empty contents.
    Snapshot s;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        // Worked out from the text alone, so a link keeps its own name; fs::relative() would
        // resolve it to its target.
        const std::string name = text_of(entry.path().lexically_relative(dir));
        if (name.find(".kaldoc-") != std::string::npos || (entry.is_directory() && !entry.is_symlink()))
            continue;
        s[name] = entry.is_regular_file() ? read_file(entry.path()) : Bytes{};
    }
    return s;
}

// A third letter 'l' adds the levels step. The first letter tells the source side, 'a' or 'd', and
// the first two letters alone are the same mode without levels.
bool levels_mode(const std::string& mode)
{
    return mode.size() >= 3 && mode[2] == 'l';
}

namespace {

using Files = std::vector<std::pair<std::string, const Bytes*>>;

// The name of the image in the Amiga folder of a save set.
const char* const image_name = "save.adf";

void add(Files& out, std::string name, std::size_t size, unsigned seed)
{
    out.emplace_back(std::move(name), &shared_pattern(size, seed));
}

} // namespace

Files amiga_files(const SaveSetup& setup)
{
    // Steps of 1000 give the variants different seeds: PHIL_03 has seed 1 in variant 0 and 1001 in
    // variant 1.
    const unsigned v = setup.amiga_variant * 1000;
    const bool levels = levels_mode(setup.mode);
    Files out;
    add(out, "PHIL_03", sizeof(player_info), v + 1);
    if (setup.layout == Layout::every_file) {
        add(out, "PHIL_02", offset + sizeof(LevelList) + 100, v + 2);
        // Variant 0 has just the first 60 levels and the other variants have them all, so the
        // variants also differ in which files exist.
        for (std::size_t i = 0; i < level_count; ++i)
            if (i < 60 || setup.amiga_variant != 0)
                add(out, level_name(i), sizeof(amiga_level), v + 100 + static_cast<unsigned>(i));
        return out;
    }
    if (!levels)
        return out;
    add(out, "PHIL_02", offset + sizeof(LevelList) + 100, v + 2);
    // An Amiga to DOS run reads every level; a DOS to Amiga run finds some
    // of them, one under a lower-case name.
    const std::size_t present = setup.mode[0] == 'a' ? level_count : 48;
    for (std::size_t i = 0; i < present; ++i)
        add(out, level_name(i), sizeof(amiga_level), v + 100 + static_cast<unsigned>(i));
    if (setup.mode[0] == 'd')
        add(out, "phil_7e", sizeof(amiga_level), v + 3);
    return out;
}

Files dos_files(const SaveSetup& setup)
{
    // The 500 keeps these seeds apart from the low Amiga ones: PLAYER.LST has 501 in variant 0
    // where PHIL_03 has 1.
    const unsigned v = setup.dos_variant * 1000 + 500;
    const bool levels = levels_mode(setup.mode);
    Files out;
    if (setup.layout == Layout::every_file) {
        add(out, "PLAYER.LST", sizeof(PlayerList), v + 1);
        add(out, "HALLFAME.LST", sizeof(HallFame), v + 2);
        add(out, "LEVEL.LST", sizeof(LevelList), v + 3);
        add(out, "LEVELS.DAT", level_count * sizeof(dos_level), v + 4);
        return out;
    }
    if (setup.mode[0] == 'a') {
        // An old player file under a lower-case name; no hall-of-fame file.
        add(out, "player.lst", sizeof(PlayerList), v + 1);
        if (levels)
            add(out, "LEVELS.DAT", 1000, v + 2);
        return out;
    }
    add(out, "PLAYER.LST", sizeof(PlayerList), v + 3);
    add(out, "HALLFAME.LST", sizeof(HallFame), v + 4);
    if (levels) {
        add(out, "LEVEL.LST", sizeof(LevelList), v + 5);
        add(out, "LEVELS.DAT", level_count * sizeof(dos_level), v + 6);
    }
    return out;
}

namespace {

// 2025-12-23 00:00:00 UTC.
constexpr std::int64_t built_at = 1766448000;

// The Amiga files of a save set in an FFS image with directory caches;
// building one takes a while, so each is made once.
const Bytes& image_of(const SaveSetup& setup)
{
    static std::map<std::string, Bytes> made;
    const Files files = amiga_files(setup);
    std::string key;
    // The address can stand for the contents, because shared_pattern() keeps one object for each
    // size and seed and never moves it. Setups with the same Amiga files thus share an image.
    for (const auto& [name, bytes] : files)
        key += name + "/" + std::to_string(reinterpret_cast<std::uintptr_t>(bytes)) + "/";
    auto [it, added] = made.try_emplace(key);
    if (!added)
        return it->second;
    adf::Builder b(adf::Density::dd, 5, adf::date_of(built_at));
    std::string why;
    // A file outside the save set. Its blocks are compared with the rest of the image, so a change
    // to them would show.
    EXPECT_TRUE(b.file("", "NOTES", shared_pattern(1000, 7), why)) << why;
    for (const auto& [name, bytes] : files)
        EXPECT_TRUE(b.file("", name, *bytes, why)) << name << ": " << why;
    it->second = b.image();
    EXPECT_FALSE(it->second.empty());
    return it->second;
}

} // namespace

void fill_amiga(const fs::path& dir, const SaveSetup& setup)
{
    if (setup.image) {
        write_file(dir / image_name, image_of(setup));
        return;
    }
    for (const auto& [name, bytes] : amiga_files(setup))
        write_file(dir / path_of(name), *bytes);
}

void fill_dos(const fs::path& dir, const SaveSetup& setup)
{
    for (const auto& [name, bytes] : dos_files(setup))
        write_file(dir / path_of(name), *bytes);
}

// mode is taken from the member, since s has been moved from by then. setup must therefore be
// declared before mode in the class.
SaveSet::SaveSet(SaveSetup s) : setup(std::move(s)), mode(setup.mode)
{
    fill_amiga(amiga.path(), setup);
    fill_dos(dos.path(), setup);
}

SaveSet::SaveSet(std::string m, unsigned amiga_variant, unsigned dos_variant)
    : SaveSet(SaveSetup{std::move(m), Layout::every_file, false, false, amiga_variant, dos_variant})
{
}

// With an image the program is given the image file itself, not the folder around it.
std::string SaveSet::amiga_side() const
{
    return setup.image ? text_of(amiga.path() / image_name) : amiga.str();
}

std::vector<std::string> SaveSet::args() const
{
    std::vector<std::string> out{"kaldoc"};
    if (setup.backup)
        out.emplace_back("-b");
    out.insert(out.end(), {mode, amiga_side(), dos.str()});
    return out;
}

std::vector<std::string> SaveSet::program_args() const
{
    // Drops the leading "kaldoc", because a started process gets its program name from the
    // launcher.
    const std::vector<std::string> all = args();
    return {all.begin() + 1, all.end()};
}

SaveState SaveSet::state() const
{
    return {visible(amiga.path()), visible(dos.path())};
}

std::string SaveSet::leftovers() const
{
    // The test:: is needed, as the member function hides the free one of the same name.
    return test::leftovers(amiga.path()) + test::leftovers(dos.path());
}

namespace {

// Each field that affects a run has to be part of the key, or reference() would return the result
// of a different setup.
std::string key_of(const SaveSetup& s)
{
    return s.mode + "/" + std::to_string(static_cast<int>(s.layout)) + "/" + std::to_string(int(s.backup)) + "/" +
           std::to_string(int(s.image)) + "/" + std::to_string(s.amiga_variant) + "/" + std::to_string(s.dos_variant);
}

} // namespace

namespace {

// A run without faults on a fresh save set.
SaveResult measured(const SaveSetup& setup)
{
    SaveResult r;
    r.setup = setup;
    const SaveSet f(setup);
    r.before = f.state();
    // The counter runs on through the whole process, so only the difference belongs to this run.
    // It is read again before the final state is collected.
    const unsigned long start = operations_done();
    const InProcess o = run_in_process(f.args());
    r.operations = operations_done() - start;
    EXPECT_EQ(o.status, exit_ok) << key_of(setup) << ": " << o.err;
    EXPECT_EQ(o.err, "") << key_of(setup);
    r.complete = f.state();
    r.out = o.out;
    // Right for a run without levels; reference() replaces it when there is a levels step.
    r.player_operations = r.operations;
    return r;
}

} // namespace

// Keeps one result for each setup, and the returned reference stays valid as the map grows.
const SaveResult& reference(const SaveSetup& setup)
{
    static std::map<std::string, SaveResult> made;
    const std::string key = key_of(setup);
    if (const auto it = made.find(key); it != made.end())
        return it->second;
    SaveResult r = measured(setup);
    // The same setup is run again without the 'l' to learn how many operations the player step
    // takes. This lets a test tell in which step an operation number falls.
    if (levels_mode(setup.mode)) {
        SaveSetup players = setup;
        players.mode = setup.mode.substr(0, 2);
        r.player_operations = measured(players).operations;
    }
    return made.emplace(key, std::move(r)).first->second;
}

const SaveResult& reference(const std::string& mode, unsigned amiga_variant, unsigned dos_variant)
{
    return reference(SaveSetup{mode, Layout::every_file, false, false, amiga_variant, dos_variant});
}

// Tells the files of the player step from those of the levels step. The first part of the path
// decides, in any case: "phil_03.~1~" loses its backup suffix, is put in capitals and matches
// PHIL_03.
bool player_file(const std::string& relative)
{
    std::string name = text_of(*path_of(relative).begin());
    // A backup, NAME.~N~, belongs where its file does.
    if (const std::size_t at = name.rfind(".~"); at != std::string::npos && name.ends_with("~"))
        name.resize(at);
    for (char& c : name)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name == "PHIL_03" || name == "PLAYER.LST" || name == "HALLFAME.LST";
}

Snapshot of_step(const Snapshot& s, bool players)
{
    Snapshot out;
    for (const auto& [name, bytes] : s)
        if (player_file(name) == players)
            out[name] = bytes;
    return out;
}

namespace {

bool image_entry(const std::string& name)
{
    // Comparing just the beginning includes the backup, "save.adf.~1~".
    return name.starts_with(image_name);
}

Snapshot masked_images(Snapshot s)
{
    for (auto& [name, bytes] : s)
        if (image_entry(name))
            bytes = masked(std::move(bytes));
    return s;
}

} // namespace

namespace {

// The image of an Amiga side, and with -b its backup, as wanted() wants them.
void wanted_image(const SaveResult& ref, bool players_done, bool levels_done, Snapshot& out)
{
    const Bytes& before = ref.before.amiga.at(image_name);
    const Bytes& complete = ref.complete.amiga.at(image_name);
    std::vector<std::string> done;
    // Sorts the files inside the image by step, as wanted() does for loose files, and collects
    // those whose step is done.
    for (const auto& [name, bytes] : amiga_files(ref.setup))
        if (player_file(name) ? players_done : levels_done)
            done.push_back(name);
    Bytes& image = out[image_name];
    // With one step open, the result starts from the old image and takes over the data of the
    // finished files. It comes back masked, which does no harm as differing() masks both sides.
    image = players_done && levels_done ? complete : with_files_of(before, complete, done);
    // The image is kept once, by the first step that changes it.
    const std::string backup = std::string(image_name) + ".~1~";
    const auto kept = ref.complete.amiga.find(backup);
    // A backup is expected only if the image has changed. When no step is done, both masked images
    // are equal and none is added.
    if (kept != ref.complete.amiga.end() && masked(image) != masked(before))
        out[backup] = kept->second;
}

} // namespace

SaveState wanted(const SaveResult& ref, bool players_done, bool levels_done)
{
    SaveState w;
    // Each step takes its files from the finished state if it is done, otherwise from the old one.
    // With only the players done, PLAYER.LST is the new one and LEVELS.DAT the old one, and files
    // a step would create are absent until it is done.
    const auto side = [&](const Snapshot& before, const Snapshot& complete, Snapshot& out) {
        for (const bool players : {true, false})
            for (const auto& [name, bytes] : (players ? players_done : levels_done) ? complete : before)
                if (!image_entry(name) && player_file(name) == players)
                    out[name] = bytes;
    };
    side(ref.before.amiga, ref.complete.amiga, w.amiga);
    side(ref.before.dos, ref.complete.dos, w.dos);
    if (ref.setup.image)
        wanted_image(ref, players_done, levels_done, w.amiga);
    return w;
}

std::string differing(const SaveState& got, const SaveState& want)
{
    return differing(masked_images(got.amiga), masked_images(want.amiga)) + differing(got.dos, want.dos);
}

// ---- AmigaDOS images, seen block by block ------------------------------------------

std::uint32_t get32(const Bytes& b, std::size_t at)
{
    long_word w{};
    // Copied because the position need not be aligned for a long_word.
    std::memcpy(&w, b.data() + at, sizeof w);
    return w.get();
}

std::size_t at_block(std::uint32_t n)
{
    return std::size_t{n} * adf::block_size;
}

std::vector<std::uint32_t> data_blocks(const Bytes& b, std::uint32_t header)
{
    std::vector<std::uint32_t> out;
    int guard = 0;
    // Follows the file header and its extension blocks, linked through the long word at 504, until
    // a zero. The guard ends the walk after 100 blocks in case a damaged image links in a circle.
    for (std::uint32_t n = header; n != 0 && guard++ < 100; n = get32(b, at_block(n) + 504)) {
        // Limited to the table's size, since a larger count would make the index below wrap
        // around.
        const std::uint32_t count = std::min<std::uint32_t>(get32(b, at_block(n) + 8), adf::table_entries);
        // The table is filled from its end: with 72 entries, the first data block is at 24 + 4 *
        // 71 = 308 and the second at 304.
        for (std::uint32_t i = 0; i < count; ++i)
            out.push_back(get32(b, at_block(n) + 24 + 4 * (adf::table_entries - 1 - i)));
    }
    return out;
}

// Each record is 24 bytes, the name, the comment's length and the comment,
// padded to an even length.
std::vector<std::size_t> records_in(const Bytes& b, std::uint32_t n)
{
    std::vector<std::size_t> out;
    // Positions count from the start of the block, and the records begin after its 24-byte head.
    std::size_t pos = 24;
    const std::uint32_t records = get32(b, at_block(n) + 12);
    for (std::uint32_t i = 0; i < records && pos + 25 <= adf::block_size; ++i) {
        out.push_back(pos);
        const auto name = std::to_integer<std::size_t>(b[at_block(n) + pos + 23]);
        // The comment's length byte would lie beyond the block, so the record is broken and the
        // walk stops.
        if (pos + 24 + name >= adf::block_size)
            break;
        // At 24, a name of 8 letters without a comment leads to 24 + 24 + 8 + 1 = 57, which is
        // padded to 58.
        pos += 24 + name + 1 + std::to_integer<std::size_t>(b[at_block(n) + pos + 24 + name]);
        pos += pos % 2;
    }
    return out;
}

// The file headers' change dates, the root block's disk date and the
// directory cache records' dates.
Bytes masked(Bytes b)
{
    const auto zero = [&b](std::size_t from, std::size_t to) {
        std::fill(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to),
                  std::byte{});
    };
    // Blocks 0 and 1 are the boot blocks and have no dates.
    for (std::uint32_t n = 2; n < b.size() / adf::block_size; ++n) {
        const std::size_t at = at_block(n);
        const std::uint32_t type = get32(b, at);
        const std::uint32_t sub = get32(b, at + 508);
        if (type == adf::type_header && sub == adf::sub_file) {
            // The checksum covers the dates, so it differs whenever they do and has to be cleared
            // with them. The same holds for the other two kinds of block.
            zero(at + 20, at + 24);
            zero(at + 420, at + 432);
        } else if (type == adf::type_header && sub == adf::sub_root) {
            zero(at + 20, at + 24);
            zero(at + 472, at + 484);
        } else if (type == adf::type_dircache) {
            zero(at + 20, at + 24);
            for (const std::size_t pos : records_in(b, n))
                zero(at + pos + 16, at + pos + 22);
        }
    }
    return b;
}

// Gives the old image with the data of the named files taken from the finished one. This presumes
// that a run rewrites files in place, with unchanged sizes and blocks, because the block numbers
// come from the old image and are used in both.
Bytes with_files_of(const Bytes& before, const Bytes& complete, const std::vector<std::string>& names)
{
    Bytes out = before;
    adf::Image img;
    std::string why;
    EXPECT_TRUE(img.load(before, why)) << why;
    for (const std::string& name : names) {
        adf::Entry e;
        EXPECT_TRUE(img.find("", name, e, why)) << name << ": " << why;
        for (const std::uint32_t d : data_blocks(before, e.header))
            std::copy_n(complete.begin() + static_cast<std::ptrdiff_t>(at_block(d)), adf::block_size,
                        out.begin() + static_cast<std::ptrdiff_t>(at_block(d)));
    }
    // Only data blocks were copied, so headers and directory cache still carry the old dates;
    // masking removes that difference.
    return masked(out);
}

} // namespace kaldoc::test
