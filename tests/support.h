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
#include <utility>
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
// than the built kaldoc. A write past the size limit raises SIGXFSZ as the
// system sets it, or with `file_size_fails` fails with "File too large".
// A run not ended within `seconds` (0: no limit) is killed, its status then
// -1: for runs that a fault could leave waiting forever.
struct ChildSetup {
    unsigned long open_files = 0;
    std::uint64_t address_space = 0;
    std::uint64_t file_size = 0;
    bool file_size_fails = false;
    long long user = -1;
    long long group = -1;
    std::string program;
    int seconds = 0;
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

// What `call` writes to standard error in this process.
template <class Call>
std::string stderr_of(Call call)
{
    testing::internal::CaptureStderr();
    call();
    return testing::internal::GetCapturedStderr();
}

// Whether a text is one line or more, each an error line of the program.
bool all_error_lines(const std::string& err);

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

// ---- The save set ---------------------------------------------------------------

// Every entry below a folder but the hidden ones of a run, by its own name
// (a link is not resolved for it), with its content when it is or links to
// a regular file.
Snapshot visible(const std::filesystem::path& dir);

// Which files a save set holds.
enum class Layout {
    // Every file any mode reads, so that a run in the other direction can
    // follow any run. Variant 0 of the Amiga side has the first 60 level
    // files only, so that a DOS to Amiga run replaces some and creates the
    // others; the other variants have all 111.
    every_file,
    // The inputs of the mode and some of its outputs from an earlier run,
    // some under lower-case names, so that both replacing a file and
    // creating one are covered.
    for_mode,
};

struct SaveSetup {
    std::string mode = "ad"; // ad, da, adl or dal
    Layout layout = Layout::every_file;
    bool backup = false; // run with -b
    // The Amiga side in a disk image, save.adf in its folder, with its
    // files in the root beside a file NOTES that no run may change.
    bool image = false;
    unsigned amiga_variant = 0; // changes every byte of a side
    unsigned dos_variant = 0;
};

[[nodiscard]] bool levels_mode(const std::string& mode);

// The Amiga files of a save set by name, and the DOS files.
std::vector<std::pair<std::string, const Bytes*>> amiga_files(const SaveSetup& setup);
std::vector<std::pair<std::string, const Bytes*>> dos_files(const SaveSetup& setup);

// Writes them into a folder (for the Amiga side: or its image).
void fill_amiga(const std::filesystem::path& dir, const SaveSetup& setup);
void fill_dos(const std::filesystem::path& dir, const SaveSetup& setup);

// Both sides, entry by entry as visible() shows them (an image as one file).
struct SaveState {
    Snapshot amiga, dos;
};

// A save set in two fresh folders, built anew each time from bytes made once.
class SaveSet {
public:
    explicit SaveSet(SaveSetup setup);
    // An every_file set in folders, without -b.
    explicit SaveSet(std::string mode, unsigned amiga_variant = 0, unsigned dos_variant = 0);

    SaveSetup setup;
    std::string mode; // setup.mode
    TempDir amiga, dos;

    // The Amiga side as the command line names it: its folder or its image.
    [[nodiscard]] std::string amiga_side() const;
    // The arguments of a run of the mode, "kaldoc" first as run() takes them.
    [[nodiscard]] std::vector<std::string> args() const;
    // The same without the program name, for the built program.
    [[nodiscard]] std::vector<std::string> program_args() const;
    [[nodiscard]] SaveState state() const;
    [[nodiscard]] std::string leftovers() const;
};

// What a run without faults does to a save set like this one, found once
// for each setup in a process.
struct SaveResult {
    SaveSetup setup;
    SaveState before, complete;
    std::string out;
    unsigned long operations = 0;
    // Of them, the player step's, which comes first.
    unsigned long player_operations = 0;
};
const SaveResult& reference(const SaveSetup& setup);
const SaveResult& reference(const std::string& mode, unsigned amiga_variant = 0, unsigned dos_variant = 0);

// Whether a file (or a folder standing in for one, or a backup of one)
// belongs to the player step; everything else belongs to the level step.
[[nodiscard]] bool player_file(const std::string& relative);

// The entries of a snapshot that belong to one step.
Snapshot of_step(const Snapshot& s, bool players);

// The state a run leaves when only the steps named done got through: the
// files of a failed step as before, those of the others as a complete run
// leaves them; inside an image, their data blocks.
SaveState wanted(const SaveResult& ref, bool players_done, bool levels_done);

// The names in which two states differ, as differing() says it for each
// side; images compared with their dates masked.
std::string differing(const SaveState& got, const SaveState& want);

// ---- AmigaDOS images, seen block by block ------------------------------------------

std::uint32_t get32(const Bytes& b, std::size_t at);
std::size_t at_block(std::uint32_t n);

// A file's data blocks, from its header's table and its extension blocks.
std::vector<std::uint32_t> data_blocks(const Bytes& b, std::uint32_t header);

// Where a directory cache block's records start in it.
std::vector<std::size_t> records_in(const Bytes& b, std::uint32_t n);

// An image with the dates and the checksums over them zeroed, which differ
// between two runs a second apart.
Bytes masked(Bytes b);

// The image `before` with the data blocks of the root's files `names`
// taken from `complete`, masked.
Bytes with_files_of(const Bytes& before, const Bytes& complete, const std::vector<std::string>& names);

} // namespace kaldoc::test
