// Helpers shared by the tests: scratch folders, whole-file reads and writes,
// and running the built program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kaldoc::test {

using Bytes = std::vector<std::byte>;

// Paths to and from UTF-8 text, the program's encoding. A plain std::string
// given to std::filesystem means the ANSI code page on Windows.
std::filesystem::path path_of(std::string_view utf8);
std::string text_of(const std::filesystem::path& path);

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::string str() const { return text_of(path_); }
    [[nodiscard]] std::string file(const std::string& name) const { return text_of(path_ / path_of(name)); }

private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::span<const std::byte> data);
Bytes read_file(const std::filesystem::path& path);

template <class Record>
void write_record(const std::filesystem::path& path, const Record& record)
{
    write_file(path, std::as_bytes(std::span{&record, 1}));
}

template <class Record>
Bytes bytes_of(const Record& record)
{
    auto b = std::as_bytes(std::span{&record, 1});
    return {b.begin(), b.end()};
}

// Every regular file below a folder with its content, by relative name: two
// snapshots compare equal when nothing was added, removed or changed.
using Snapshot = std::map<std::string, Bytes>;
Snapshot snapshot(const std::filesystem::path& dir);

// The names in which a snapshot differs from the one wanted: " missing:",
// " changed:" or " extra:" and the name each; empty when they are the same.
std::string differing(const Snapshot& got, const Snapshot& want);

// Gives a file a name in other letters through a third name: where the file
// system ignores case, a direct rename may keep the old letters.
void rename_case(const std::filesystem::path& from, const std::filesystem::path& to);

// A file name as the platform promises to keep it when a file found under
// another case is replaced: exactly on POSIX; ignoring case on Windows, whose
// file systems match names themselves and may take the letters asked for.
std::string as_kept(std::string name);

// This process's standard output from construction to finish(), byte for
// byte with line ends as '\n' (GoogleTest's capture reads text mode, which
// on Windows ends at a 0x1A byte).
class CapturedStdout {
public:
    CapturedStdout();
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;
    ~CapturedStdout();

    std::string finish();

private:
    bool restore();

    TempDir dir_;
    int saved_ = -1;
};

#ifndef _WIN32
// A program and its arguments as exec and posix_spawn take them.
class Argv {
public:
    Argv(const std::string& program, const std::vector<std::string>& args);
    Argv(const Argv&) = delete; // the pointers point into this object
    Argv& operator=(const Argv&) = delete;
    ~Argv() = default;

    [[nodiscard]] char** data() { return pointers_.data(); }

private:
    std::vector<std::string> all_;
    std::vector<char*> pointers_;
};
#endif

struct Run {
    int status = -1; // exit status, or -1 when the program did not exit normally
    std::string out; // line ends as '\n' on every platform
    std::string err;
    std::string raw_out; // exactly as written: CR LF line ends on Windows
    std::string raw_err;
};

// The built kaldoc started with these arguments (the program name is added),
// its standard output and error going to files; several may run at once.
class Running {
public:
    explicit Running(const std::vector<std::string>& args);
#ifndef _WIN32
    // Standard output to this descriptor instead of a file.
    Running(const std::vector<std::string>& args, int stdout_fd);
#endif
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running();

    Run wait();

    // What the program has written to standard error so far.
    [[nodiscard]] std::string err_so_far() const;

private:
    TempDir io_;
    std::intptr_t process_ = -1; // a process id, or a handle on Windows
};

// Runs the built kaldoc with these arguments and waits for it.
Run run_kaldoc(const std::vector<std::string>& args);

// The entries of a folder (not below it) that a run leaves behind when it
// does not finish: every name with ".kaldoc-" in it but the lock file
// ".kaldoc-lock", which may stay. Empty when the folder is clean.
std::string leftovers(const std::filesystem::path& dir);

#ifndef _WIN32
// The built kaldoc with a limit on the size of any file it writes, and
// SIGXFSZ left as the system sets it: a write past the limit raises it.
Run run_kaldoc_limited(const std::vector<std::string>& args, std::uint64_t file_size_limit);

// The built kaldoc, killed if it has not ended within `seconds` (its status
// is then -1): for runs that a fault could leave waiting forever.
Run run_kaldoc_within(const std::vector<std::string>& args, int seconds);

// The built kaldoc and the most memory it held at once (its peak resident
// size, from wait4 in a small process between). A run that goes over `cap`
// is killed at once, so that a fault does not take the machine's memory;
// its status is then -1 and its peak at least cap.
struct Measured {
    Run run;
    std::uint64_t peak_bytes = 0;
};
Measured run_kaldoc_measured(const std::vector<std::string>& args, std::uint64_t cap);

// What a child run is given besides its arguments: limits on open files,
// address space and the size of a file it writes (0: as this process has
// them), a user and group to run as (-1: this process's), another program
// than the built kaldoc. With `file_size_fails` a write past the size limit
// fails with "File too large" instead of raising SIGXFSZ.
struct ChildSetup {
    unsigned long open_files = 0;
    std::uint64_t address_space = 0;
    std::uint64_t file_size = 0;
    bool file_size_fails = false;
    long long user = -1;
    long long group = -1;
    std::string program;
};
Run run_kaldoc_as(const std::vector<std::string>& args, const ChildSetup& setup);

// The built kaldoc without sanitizers (the sanitized one reserves far more
// address space than any limit of a test allows); the built kaldoc itself
// where it has none.
std::string plain_kaldoc();
#endif

// Deterministic filler for test data; in the sizes of the player files,
// values that both editions hold (see support.cpp).
Bytes pattern(std::size_t size, unsigned seed);

// The same bytes, made once for each size and seed: for fixtures built anew
// for every one of hundreds of runs.
const Bytes& shared_pattern(std::size_t size, unsigned seed);

// The Amiga level file of level index + 1: PHIL_10 for index 0, PHIL_7E
// for index 110.
std::string level_name(std::size_t index);

// The lines of a text, each without its '\n'.
std::vector<std::string> lines(const std::string& text);

// kaldoc::run() in this process, with its standard output and error.
struct InProcess {
    int status = -1;
    std::string out;
    std::string err;
};
InProcess run_in_process(const std::vector<std::string>& args);

// `body` in this process (a step, say), with its standard output and error.
InProcess in_process(const std::function<int()>& body);

#ifndef _WIN32
// `body` in a forked copy of this process that raises signal `sig` at its
// file operation `at` (0: none), in the working folder `cwd` if one is
// given, standard output and error kept: for a whole run or a mechanism
// below it, killed at one operation.
struct Forked {
    bool exited = false; // by exit, not by a signal
    int status = -1;     // the exit status, or the signal that ended it
    std::string out, err;
};
Forked fork_call(const std::function<int()>& body, unsigned at = 0, int sig = 0, const std::string& cwd = {});
#endif

// Scratch folders in memory where there is such a folder (/dev/shm; under
// Wine Z:\dev\shm), for the loops that make thousands of runs, each
// syncing its files: minutes on a disk, seconds in memory, the same work.
class InMemory : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

private:
    std::optional<std::string> saved_;
};

template <class Param>
class InMemoryWith : public InMemory, public testing::WithParamInterface<Param> {};

} // namespace kaldoc::test
