// bench: times kaldoc's steps against floor (the least durable work with the
// same files), against `cp -r` on a memory file system, against itself with
// names to look up ignoring case, with a 100 MiB PHIL_02, and with either
// side in a disk image (an ADF, a partition of a 1 GB hard-disk file, FAT
// images). Prints one row a case, with the target beside each ratio, and
// never judges the times; it fails only when something cannot run. A case
// whose image kaldoc refuses is skipped with a line that says so.
//
//   bench --kaldoc K --floor F --demo D --work W [--shm DIR|--no-shm]
//         [--reps N] [--big-reps N] [--only disk,shm,lookup,big,image]
//
// POSIX only: fork, exec and wait4, whose rusage gives each run's peak
// memory on its own.
#include <fcntl.h>
#include <ftw.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adf_make.h"
#include "fat_make.h"
#include "rdb_make.h"
#include "store/fileio.h"
#include "save/records.h"
#include "sparse_copy.h"

namespace {

using kaldoc::error;
using kaldoc::join;

std::string reason()
{
    return std::strerror(errno);
}

// ---- Running one command ------------------------------------------------------

struct Sample {
    double ms = 0;
    long peak_kib = 0;
};

// Standard input and output of every run, open for the whole benchmark.
int dev_null()
{
    static const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    return fd;
}

// Standard error of every run, a file kept open and emptied before each
// run: a run that succeeds says nothing (kaldoc's warnings would repeat once
// a run), one that fails has its lines shown. -1 until bench_main opens it.
int& run_errors()
{
    static int fd = -1;
    return fd;
}

bool open_run_errors(const std::string& work)
{
    const std::string path = join(work, "run-errors");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 || ::unlink(path.c_str()) != 0) {
        error(path, reason());
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    run_errors() = fd;
    return true;
}

// What the failed run wrote on its standard error, onto ours.
void show_run_errors()
{
    const int fd = run_errors();
    if (fd < 0)
        return;
    char buf[4096];
    off_t at = 0;
    while (true) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0 || ::write(STDERR_FILENO, buf, static_cast<std::size_t>(n)) != n)
            return;
        at += n;
    }
}

std::string shown(const std::vector<std::string>& args)
{
    std::string line;
    for (const std::string& a : args)
        line += (line.empty() ? "" : " ") + a;
    return line;
}

// Runs `args` with standard input and output on /dev/null and standard
// error kept aside, shown only when the run fails. False unless it exits
// with 0.
bool spawn(const std::vector<std::string>& args, Sample& sample)
{
    // Appended to, so the child writes from the start of the emptied file.
    if (run_errors() >= 0 && ::ftruncate(run_errors(), 0) != 0) {
        error("standard error of the runs", reason());
        return false;
    }
    std::vector<std::string> words = args; // exec wants them writable
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) {
        error("fork", reason());
        return false;
    }
    if (pid == 0) {
        ::dup2(dev_null(), STDIN_FILENO);
        ::dup2(dev_null(), STDOUT_FILENO);
        if (run_errors() >= 0)
            ::dup2(run_errors(), STDERR_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            error(shown(args), reason());
            return false;
        }
    }
    sample.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
#ifdef __APPLE__
    sample.peak_kib = usage.ru_maxrss / 1024; // bytes there, KiB elsewhere
#else
    sample.peak_kib = usage.ru_maxrss; // NOLINT(cppcoreguidelines-pro-type-union-access): glibc's rusage layout
#endif
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    show_run_errors();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        error(shown(args), "could not be started");
    else if (WIFEXITED(status))
        error(shown(args), "exited with status " + std::to_string(WEXITSTATUS(status)));
    else
        error(shown(args), "ended by signal " + std::to_string(WTERMSIG(status)));
    return false;
}

// ---- Folders ------------------------------------------------------------------

bool make_dir(const std::string& path)
{
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST)
        return true;
    error(path, reason());
    return false;
}

bool sync_path(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::fsync(fd) == 0;
    if (!ok)
        error(path, reason());
    if (fd >= 0)
        ::close(fd);
    return ok;
}

bool remove_if_there(const std::string& path)
{
    if (::unlink(path.c_str()) == 0 || errno == ENOENT)
        return true;
    error(path, reason());
    return false;
}

// Copies `from` to a new file `to`, holes and all, and syncs it.
bool copy_file(const std::string& from, const std::string& to)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        error(from, reason());
        return false;
    }
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        error(to, reason());
        ::close(in);
        return false;
    }
    bool ok = bench::sparse_copy(in, out);
    if (!ok)
        error(from + " to " + to, reason());
    if (ok && ::fsync(out) != 0) {
        error(to, reason());
        ok = false;
    }
    ::close(in);
    ::close(out);
    return ok;
}

// Removes a folder and all in it.
void remove_tree(const std::string& path)
{
    auto one = [](const char* name, const struct stat*, int, FTW*) { return ::remove(name) == 0 ? 0 : -1; };
    if (::nftw(path.c_str(), one, 16, FTW_DEPTH | FTW_PHYS) != 0)
        error(path, "not all removed: " + reason());
}

off_t size_of(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

long long blocks_of(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_blocks) : -1;
}

// ---- The files of a mode ------------------------------------------------------

std::string level_name(std::size_t index, bool lower)
{
    std::string name = kaldoc::level_file_name(index);
    if (lower)
        for (char& c : name)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
    return name;
}

// One file of a run folder, put back from its pristine copy before each run.
struct File {
    std::string dir;
    std::string name;
    std::string source;
    bool output = false; // written by the mode under test
    std::string other_name; // the same file under another case, removed
};

struct Folders {
    std::string amiga;
    std::string dos;
};

// Every file a mode touches, read or written; `src` holds the pristine set.
std::vector<File> files_of(std::string_view mode, const Folders& run, const Folders& src, bool lower_levels = false)
{
    const bool to_dos = mode[0] == 'a';
    const bool levels = mode.size() == 3;
    std::vector<File> files{
        {run.amiga, "PHIL_03", join(src.amiga, "PHIL_03"), !to_dos, {}},
        {run.dos, "PLAYER.LST", join(src.dos, "PLAYER.LST"), to_dos, {}},
        {run.dos, "HALLFAME.LST", join(src.dos, "HALLFAME.LST"), to_dos, {}},
    };
    if (levels) {
        files.push_back({run.amiga, "PHIL_02", join(src.amiga, "PHIL_02"), !to_dos, {}});
        files.push_back({run.dos, "LEVEL.LST", join(src.dos, "LEVEL.LST"), to_dos, {}});
        files.push_back({run.dos, "LEVELS.DAT", join(src.dos, "LEVELS.DAT"), to_dos, {}});
        for (std::size_t i = 0; i < kaldoc::level_count; ++i)
            files.push_back({run.amiga, level_name(i, lower_levels), join(src.amiga, level_name(i, false)), !to_dos,
                             level_name(i, !lower_levels)});
    }
    return files;
}

// An output that already holds what a run would write is left alone by
// kaldoc, so each output gets one byte changed where the run writes: the
// run then has the whole replacement to do.
bool make_stale(const File& f, const std::string& target)
{
    const off_t at = f.name == "PHIL_02" ? kaldoc::offset : 0;
    const int fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
    unsigned char byte = 0;
    bool ok = fd >= 0 && ::pread(fd, &byte, 1, at) == 1;
    byte ^= 0xFF;
    ok = ok && ::pwrite(fd, &byte, 1, at) == 1 && ::fsync(fd) == 0;
    if (!ok)
        error(target, reason());
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// Puts every file back as the pristine set has it (outputs made stale),
// each one a new file and on disk, so that each run finds the same folders
// and does the same work.
bool reset(const std::vector<File>& files)
{
    std::set<std::string> dirs;
    for (const File& f : files) {
        const std::string target = join(f.dir, f.name);
        if (!remove_if_there(target) || (!f.other_name.empty() && !remove_if_there(join(f.dir, f.other_name))) ||
            !copy_file(f.source, target) || (f.output && !make_stale(f, target)))
            return false;
        dirs.insert(f.dir);
    }
    return std::all_of(dirs.begin(), dirs.end(), sync_path);
}

// Before a warm-up run: the outputs get a time of 1970, which any write or
// replacement changes, so that a command that writes nothing is caught.
bool date_back(const std::vector<File>& files)
{
    const timespec epoch[2] = {{0, 0}, {0, 0}};
    return std::ranges::all_of(files, [&](const File& f) {
        const std::string target = join(f.dir, f.name);
        if (!f.output || ::utimensat(AT_FDCWD, target.c_str(), epoch, 0) == 0)
            return true;
        error(target, reason());
        return false;
    });
}

// After it: every output was written anew, at its full size.
bool outputs_written(const std::vector<File>& files, const std::string& who)
{
    return std::ranges::all_of(files, [&](const File& f) {
        if (!f.output)
            return true;
        const std::string target = join(f.dir, f.name);
        struct stat st {};
        const off_t want = size_of(f.source);
        const off_t have = ::stat(target.c_str(), &st) == 0 ? st.st_size : -1;
        if (have != want)
            error(target, who + " left " + (have < 0 ? "no file" : std::to_string(have) + " bytes") +
                              " instead of " + std::to_string(want));
        else if (st.st_mtime == 0)
            error(target, who + " did not write it");
        return have == want && st.st_mtime != 0;
    });
}

// ---- Measuring ----------------------------------------------------------------

struct Command {
    std::string who; // for messages
    std::vector<std::string> args;
    std::vector<File> files;
    std::vector<Sample> samples;
};

// One warm-up run of each, then `reps` rounds of A B ... in turn, each run
// after a reset of its folders.
bool measure(std::vector<Command>& commands, int reps, const std::function<void(const Command&)>& after_last = {})
{
    for (int round = -1; round < reps; ++round) {
        for (Command& c : commands) {
            Sample s;
            if (!reset(c.files) || (round < 0 && !date_back(c.files)) || !spawn(c.args, s))
                return false;
            if (round < 0 && !outputs_written(c.files, c.who))
                return false;
            if (round >= 0)
                c.samples.push_back(s);
            if (round == reps - 1 && after_last)
                after_last(c);
        }
    }
    return true;
}

double median_ms(std::vector<Sample> samples)
{
    std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.ms < b.ms; });
    const std::size_t n = samples.size();
    return n == 0 ? 0 : n % 2 == 1 ? samples[n / 2].ms : (samples[n / 2 - 1].ms + samples[n / 2].ms) / 2;
}

long peak_kib(const std::vector<Sample>& samples)
{
    long peak = 0;
    for (const Sample& s : samples)
        peak = std::max(peak, s.peak_kib);
    return peak;
}

// The middle half of the ratios of the runs of a round, a over b: how far
// one ratio can be trusted.
std::string middle_half(const std::vector<Sample>& a, const std::vector<Sample>& b)
{
    std::vector<double> ratios;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        ratios.push_back(a[i].ms / b[i].ms);
    if (ratios.empty())
        return "-";
    std::sort(ratios.begin(), ratios.end());
    const std::size_t n = ratios.size();
    char text[32];
    static_cast<void>(std::snprintf(text, sizeof text, "%.2f-%.2f", ratios[n / 4], ratios[n - 1 - n / 4]));
    return text;
}

void header()
{
    std::printf("%-28s %10s %10s %8s %11s %10s %10s %8s\n", "case", "kaldoc ms", "floor ms", "/floor", "mid half",
                "peak KiB", "cp ms", "/cp");
}

// kaldoc, floor and, when there, cp: commands[0], [1], [2].
void row(const std::string& name, const std::vector<Command>& commands)
{
    const double k = median_ms(commands[0].samples);
    const double f = median_ms(commands[1].samples);
    std::printf("%-28s %10.2f %10.2f %8.2f %11s %10ld", name.c_str(), k, f, k / f,
                middle_half(commands[0].samples, commands[1].samples).c_str(), peak_kib(commands[0].samples));
    if (commands.size() > 2) {
        const double c = median_ms(commands[2].samples);
        std::printf(" %10.2f %8.2f\n", c, k / c);
    } else {
        std::printf(" %10s %8s\n", "-", "-");
    }
}

// ---- The cases ----------------------------------------------------------------

struct Setup {
    std::string kaldoc;
    std::string floor;
    Folders pristine;
    int reps = 31;
    int big_reps = 0; // 0: a quarter of reps
};

constexpr std::string_view modes[] = {"ad", "da", "adl", "dal"};

bool make_folders(const Folders& f)
{
    return make_dir(f.amiga) && make_dir(f.dos);
}

std::vector<std::string> step(const std::string& program, std::string_view mode, const Folders& f)
{
    return {program, std::string(mode), f.amiga, f.dos};
}

bool durable_cases(const Setup& s, const std::string& root, std::string_view where)
{
    const Folders run{join(root, "amiga"), join(root, "dos")};
    if (!make_dir(root) || !make_folders(run))
        return false;
    for (const std::string_view mode : modes) {
        std::vector<Command> commands{
            {"kaldoc", step(s.kaldoc, mode, run), files_of(mode, run, s.pristine), {}},
            {"floor", step(s.floor, mode, run), files_of(mode, run, s.pristine), {}},
        };
        if (!measure(commands, s.reps))
            return false;
        row(std::string(where) + " " + std::string(mode), commands);
    }
    return true;
}

// On a memory file system, with `cp -r` of the files each mode writes too.
bool memory_cases(const Setup& s, const std::string& root)
{
    const Folders run{join(root, "amiga"), join(root, "dos")};
    if (!make_dir(root) || !make_folders(run))
        return false;
    for (const std::string_view mode : modes) {
        const std::vector<File> files = files_of(mode, run, s.pristine);
        // The outputs, laid out in a folder of their own for cp to copy.
        const std::string stage = join(root, "cp-" + std::string(mode));
        if (!make_dir(stage))
            return false;
        for (const File& f : files)
            if (f.output && !copy_file(f.source, join(stage, f.name)))
                return false;
        const std::string target = mode[0] == 'a' ? run.dos : run.amiga;
        std::vector<Command> commands{
            {"kaldoc", step(s.kaldoc, mode, run), files, {}},
            {"floor", step(s.floor, mode, run), files, {}},
            {"cp", {"cp", "-r", stage + "/.", target}, files, {}},
        };
        if (!measure(commands, s.reps))
            return false;
        row("memory " + std::string(mode), commands);
    }
    return true;
}

// dal in a folder of 10,000 other files, with the level files under their
// exact names and then in lower case.
bool lookup_case(const Setup& s, const std::string& root, std::string_view where)
{
    const Folders run{join(root, "amiga"), join(root, "dos")};
    if (!make_dir(root) || !make_folders(run))
        return false;
    for (int i = 0; i < 10000; ++i) {
        char name[32];
        static_cast<void>(std::snprintf(name, sizeof name, "SAVE%05d.BAK", i));
        const std::string path = join(run.amiga, name);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            error(path, reason());
            return false;
        }
        ::close(fd);
    }
    std::vector<Command> commands{
        {"kaldoc", step(s.kaldoc, "dal", run), files_of("dal", run, s.pristine, false), {}},
        {"kaldoc", step(s.kaldoc, "dal", run), files_of("dal", run, s.pristine, true), {}},
    };
    if (!measure(commands, s.reps))
        return false;
    const double exact = median_ms(commands[0].samples);
    const double lower = median_ms(commands[1].samples);
    std::printf("\nName lookup, dal, Amiga folder of 10,000 other files (%s)\n", std::string(where).c_str());
    std::printf("%-28s %10s %10s %8s %11s %10s\n", "case", "lower ms", "exact ms", "/exact", "mid half", "peak KiB");
    std::printf("%-28s %10.2f %10.2f %8.2f %11s %10ld\n", "lower-case level names", lower, exact, lower / exact,
                middle_half(commands[1].samples, commands[0].samples).c_str(), peak_kib(commands[1].samples));
    return true;
}

constexpr off_t big_size = off_t{100} << 20;
constexpr off_t big_tail = off_t{1} << 20;

// A 100 MiB PHIL_02: the demo's at its start, a hole, 1 MiB of data at its end.
bool make_big(const std::string& from, const std::string& to)
{
    if (!copy_file(from, to))
        return false;
    const int fd = ::open(to.c_str(), O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0 && ::ftruncate(fd, big_size) == 0;
    std::vector<std::byte> tail(static_cast<std::size_t>(big_tail), std::byte{0x5A});
    ok = ok && bench::write_all(fd, tail.data(), tail.size(), big_size - big_tail) && ::fsync(fd) == 0;
    if (!ok)
        error(to, reason());
    if (fd >= 0)
        ::close(fd);
    return ok;
}

std::string hole_note(long long in, long long out)
{
    return std::to_string(out) + (out <= in + 64 ? " (hole kept)" : " (hole filled)");
}

bool big_case(const Setup& s, const std::string& root)
{
    const Folders run{join(root, "amiga"), join(root, "dos")};
    const std::string big = join(root, "PHIL_02.100M");
    if (!make_dir(root) || !make_folders(run) || !make_big(join(s.pristine.amiga, "PHIL_02"), big))
        return false;
    std::vector<File> files = files_of("dal", run, s.pristine);
    for (File& f : files)
        if (f.name == "PHIL_02")
            f.source = big;
    std::vector<Command> commands{
        {"kaldoc", step(s.kaldoc, "dal", run), files, {}},
        {"floor", step(s.floor, "dal", run), files, {}},
    };
    std::vector<long long> blocks;
    const std::string target = join(run.amiga, "PHIL_02");
    if (!measure(commands, s.big_reps, [&](const Command&) { blocks.push_back(blocks_of(target)); }))
        return false;
    const long long in = blocks_of(big);
    std::printf("\n100 MiB PHIL_02, dal, on disk (%d repetitions)\n", s.big_reps);
    std::printf("%-28s %10s %10s %8s %11s %10s %10s\n", "case", "kaldoc ms", "floor ms", "/floor", "mid half",
                "peak KiB", "floor KiB");
    const double k = median_ms(commands[0].samples);
    const double f = median_ms(commands[1].samples);
    std::printf("%-28s %10.2f %10.2f %8.2f %11s %10ld %10ld\n", "dal, 100 MiB PHIL_02", k, f, k / f,
                middle_half(commands[0].samples, commands[1].samples).c_str(), peak_kib(commands[0].samples),
                peak_kib(commands[1].samples));
    if (in * 512 >= big_size)
        std::printf("PHIL_02 blocks: the file system made no hole (%lld blocks of 512 B)\n", in);
    else
        std::printf("PHIL_02 blocks of 512 B: input %lld, kaldoc's output %s, floor's %s\n", in,
                    hole_note(in, blocks[0]).c_str(), hole_note(in, blocks[1]).c_str());
    return true;
}

// ---- Disk images --------------------------------------------------------------

constexpr long image_peak_kib = 16384; // the bound for every image run, 16 MiB

// A new file of the Made disk's size: its pieces written, holes between.
bool save_made(const kaldoc::rdb::Made& m, const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(m.size())) == 0;
    for (const auto& [at, bytes] : m.pieces())
        ok = ok && bench::write_all(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
    ok = ok && ::fsync(fd) == 0;
    if (!ok)
        error(path, reason());
    if (fd >= 0)
        ::close(fd);
    return ok;
}

bool save_sparse(const kaldoc::fat_make::Sparse& image, const std::string& path)
{
    std::string why;
    if (image.save(path, why))
        return true;
    error(path, why);
    return false;
}

// The 512-byte blocks in which `now` differs from `was`, as floor's list of
// changes: offset (8 bytes) and the new block, one after another. Both
// files are read whole; holes read fast.
bool changed_blocks(const std::string& was, const std::string& now, const std::string& list, std::size_t& count)
{
    const int a = ::open(was.c_str(), O_RDONLY | O_CLOEXEC);
    const int b = ::open(now.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(list.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = a >= 0 && b >= 0 && out >= 0 && size_of(was) == size_of(now);
    constexpr std::size_t chunk = std::size_t{1} << 16;
    std::vector<std::byte> x(chunk);
    std::vector<std::byte> y(chunk);
    off_t at = 0;
    off_t written = 0;
    count = 0;
    while (ok) {
        const ssize_t n = ::pread(a, x.data(), chunk, at);
        ok = n >= 0 && ::pread(b, y.data(), static_cast<std::size_t>(n), at) == n;
        if (!ok || n == 0)
            break;
        for (ssize_t k = 0; ok && k < n; k += 512) {
            const auto len = static_cast<std::size_t>(std::min<ssize_t>(512, n - k));
            if (std::memcmp(x.data() + k, y.data() + k, len) == 0)
                continue;
            std::byte offset[8];
            for (int i = 0; i < 8; ++i)
                offset[i] = static_cast<std::byte>((static_cast<std::uint64_t>(at + k) >> (8 * i)) & 0xFF);
            ok = bench::write_all(out, offset, sizeof offset, written) &&
                 bench::write_all(out, y.data() + k, 512, written + 8);
            written += 8 + 512;
            ++count;
        }
        at += n;
    }
    if (!ok)
        error(was + " and " + now, "cannot compare: " + (errno != 0 ? reason() : "sizes differ"));
    for (const int fd : {a, b, out})
        if (fd >= 0)
            ::close(fd);
    return ok;
}

// One run of `c` after a reset, to see whether kaldoc takes the image at
// all; false (with a line that says the case is skipped) when it does not.
bool takes_image(const Command& c, const std::string& name, bool& failed)
{
    Sample ignored;
    if (!reset(c.files)) {
        failed = true;
        return false;
    }
    if (spawn(c.args, ignored))
        return true;
    std::printf("%-34s skipped: kaldoc refuses the image (its line above)\n", name.c_str());
    return false;
}

void image_header()
{
    std::printf("\nDisk images: medians of %s\n", "the same rounds, commands taking turns");
    std::printf("%-34s %10s %10s %8s %7s %11s %10s %9s\n", "case", "ms", "vs ms", "ratio", "target", "mid half",
                "peak KiB", "peak max");
}

void image_row(const std::string& name, const Command& a, const Command& b, double target)
{
    const double x = median_ms(a.samples);
    const double y = median_ms(b.samples);
    const long peak = peak_kib(a.samples);
    std::printf("%-34s %10.2f %10.2f %8.2f %7s %11s %10ld %9ld%s\n", name.c_str(), x, y, x / y,
                ("<=" + std::to_string(target).substr(0, 4)).c_str(), middle_half(a.samples, b.samples).c_str(), peak,
                image_peak_kib, peak < image_peak_kib ? "" : " OVER");
}

// The demo's Amiga set, blanked as `kaldoc_demo blank` leaves it, packed
// into a DD floppy: the image `dal` writes into.
bool make_blank_adf(const Setup& s, const std::string& demo, const std::string& root, const std::string& adf)
{
    const std::string blank = join(root, "blank-amiga");
    if (!make_dir(blank))
        return false;
    for (const File& f : files_of("dal", {blank, s.pristine.dos}, s.pristine))
        if (f.dir == blank && !copy_file(f.source, join(blank, f.name)))
            return false;
    Sample ignored;
    return spawn({demo, "blank", blank}, ignored) && spawn({demo, "pack", blank, adf}, ignored);
}

// A 1 GB hard-disk file, sparse: a Rigid Disk Block, DH0 holding the ADF's
// volume as its 80 cylinders of 2 x 11 blocks, DH1 the rest, formatted empty.
bool make_hdf(const std::string& adf, const std::string& hdf)
{
    std::vector<std::byte> floppy;
    if (!kaldoc::read_all(adf, floppy))
        return false;
    using namespace kaldoc::rdb;
    PartitionPlan dh0;
    dh0.drive = "DH0";
    dh0.dos_type = dos_type_dos | 1;
    dh0.cylinders = 80;
    dh0.contents = std::move(floppy);
    PartitionPlan dh1;
    dh1.drive = "DH1";
    dh1.dos_type = dos_type_dos | 1;
    dh1.volume = "WORK";
    const Geometry g; // 2 heads, 11 blocks a track
    constexpr std::uint64_t disk = std::uint64_t{1} << 30;
    dh1.cylinders = static_cast<std::uint32_t>(disk / (std::uint64_t{g.heads} * g.sectors * 512) - 80 - 2);
    Made m;
    std::string why;
    if (!make_rdb(g, {dh0, dh1}, m, why)) {
        error(hdf, why);
        return false;
    }
    return save_made(m, hdf);
}

// A DOS set in a FAT volume as a player would have it: `folder` ("" the
// root) holding the four DOS files, each with one byte changed so that adl
// has them all to rewrite, in their own clusters.
bool fill_fat(kaldoc::fat_make::Builder& b, const Setup& s, const std::string& folder, const std::string& where)
{
    std::string why;
    if (!folder.empty() && !b.folder(folder, why)) {
        error(where, why);
        return false;
    }
    for (const char* name : {"PLAYER.LST", "HALLFAME.LST", "LEVEL.LST", "LEVELS.DAT"}) {
        std::vector<std::byte> data;
        if (!kaldoc::read_all(join(s.pristine.dos, name), data))
            return false;
        if (!data.empty())
            data[0] ^= std::byte{0xFF};
        if (!b.file(folder, name, data, why)) {
            error(where, why);
            return false;
        }
    }
    return true;
}

// dal into the ADF against its floor (the same blocks, journalled and
// written in place), against the floor of its two steps and against dal
// into DH0 of the 1 GB hard-disk file; da against its floor and against
// that floor reading the image whole first. Like-for-like floors go to
// `notes`.
bool amiga_image_cases(const Setup& s, const std::string& demo, const std::string& root, const Folders& run,
                       std::vector<std::string>& notes)
{
    const std::string adf = join(root, "pristine.adf");
    const std::string hdf = join(root, "pristine.hdf");
    if (!make_blank_adf(s, demo, root, adf) || !make_hdf(adf, hdf))
        return false;
    // dal reads the pristine DOS set where it is.
    const std::string& dos = s.pristine.dos;
    const std::string adf_run = join(run.amiga, "kaldorim.adf");
    const std::string hdf_run = join(run.amiga, "games.hdf");
    const std::string changes = join(root, "adf.changes");
    const std::string da_changes = join(root, "adf-da.changes");
    const std::string level_changes = join(root, "adf-levels.changes");
    const std::string after_da = join(root, "after-da.adf");
    const std::vector<File> adf_files{{run.amiga, "kaldorim.adf", adf, false, {}}};
    const std::vector<File> hdf_files{{run.amiga, "games.hdf", hdf, false, {}}};
    // da first: what it leaves is where the level step of dal starts, and
    // its blocks are those of dal's player step.
    std::vector<Command> one{
        {"kaldoc", {s.kaldoc, "da", adf_run, dos}, adf_files, {}},
        {"floor", {s.floor, "image", "da", adf_run, dos, da_changes}, adf_files, {}},
        {"floor", {s.floor, "image-read", "da", adf_run, dos, da_changes}, adf_files, {}},
    };
    bool failed = false;
    if (!takes_image(one[0], "da into an ADF", failed))
        return !failed;
    std::size_t da_blocks = 0;
    if (!changed_blocks(adf, adf_run, da_changes, da_blocks) || !copy_file(adf_run, after_da))
        return false;
    std::vector<Command> amiga{
        {"kaldoc", {s.kaldoc, "dal", adf_run, dos}, adf_files, {}},
        {"floor", {s.floor, "image", "dal", adf_run, dos, changes}, adf_files, {}},
        {"floor", {s.floor, "image-steps", "dal", adf_run, dos, da_changes, level_changes}, adf_files, {}},
        {"kaldoc", {s.kaldoc, "dal", hdf_run + "/DH0", dos}, hdf_files, {}},
    };
    if (!takes_image(amiga[0], "dal into an ADF", failed))
        return !failed;
    // The level step's blocks: from what da left to what dal leaves. The
    // root block's date may differ between the two runs or not; either way
    // it is a block the level step may write.
    std::size_t blocks = 0;
    std::size_t level_blocks = 0;
    if (!changed_blocks(adf, adf_run, changes, blocks) ||
        !changed_blocks(after_da, adf_run, level_changes, level_blocks))
        return false;
    if (blocks == 0) {
        error(adf_run, "dal changed nothing in the image");
        return false;
    }
    if (!takes_image(amiga[3], "dal into DH0 of a 1 GB disk", failed))
        amiga.pop_back();
    if (failed || !measure(amiga, s.reps))
        return false;
    image_row("dal ADF / its floor (" + std::to_string(blocks) + " blocks)", amiga[0], amiga[1], 1.2);
    image_row("dal ADF / floor of two steps", amiga[0], amiga[2], 1.2);
    if (amiga.size() > 3)
        image_row("dal 1 GB disk DH0 / dal ADF", amiga[3], amiga[0], 1.3);
    // da is one step, against the floor of the same blocks in one commit.
    if (!measure(one, s.reps))
        return false;
    image_row("da ADF / its floor (" + std::to_string(da_blocks) + " blocks)", one[0], one[1], 1.2);
    image_row("da ADF / floor reading the image", one[0], one[2], 1.2);
    notes.emplace_back("floor reading the image: its floor, after one pread of the whole image into memory");
    notes.emplace_back("floor of two steps: players (" + std::to_string(da_blocks) + " blocks), then levels (" +
                       std::to_string(level_blocks) +
                       "), each reading its DOS files and the whole image and committed under its own journal");
    return true;
}

// Against adl into a folder on the same disk.
bool dos_image_cases(const Setup& s, const std::string& root, const Folders& run)
{
    using namespace kaldoc::fat_make;
    constexpr std::int64_t when = 1766448000;
    Format fat16;
    fat16.type = Type::fat16;
    fat16.sectors = 512 * 1024 - 2048; // a 256 MiB disk with its first partition at 1 MiB
    Builder hd(fat16, when);
    Builder fd(floppy_144(), when);
    Sparse hd_disk;
    std::string why;
    const std::string hd_image = join(root, "pristine-hd.img");
    const std::string fd_image = join(root, "pristine-floppy.img");
    if (!fill_fat(hd, s, "GAME", hd_image) || !fill_fat(fd, s, "", fd_image))
        return false;
    if (!mbr_disk({{&hd, 0}}, 0, hd_disk, why)) {
        error(hd_image, why);
        return false;
    }
    if (!save_sparse(hd_disk, hd_image) || !save_sparse(fd.image(), fd_image))
        return false;
    std::vector<File> inputs;
    for (const File& f : files_of("adl", run, s.pristine))
        if (!f.output)
            inputs.push_back(f);
    const auto with = [&](const File& image) {
        std::vector<File> files = inputs;
        files.push_back(image);
        return files;
    };
    const Command folder{"kaldoc", step(s.kaldoc, "adl", run), files_of("adl", run, s.pristine), {}};
    struct Fat {
        const char* name;
        std::string image;
        std::string pristine;
        std::string inner;
    };
    for (const Fat& f : {Fat{"adl into a FAT16 hard-disk image", "dos-hd.img", hd_image, "/GAME"},
                         Fat{"adl into a FAT12 floppy image", "dos-floppy.img", fd_image, ""}}) {
        std::vector<Command> dos{
            {"kaldoc", {s.kaldoc, "adl", run.amiga, join(run.dos, f.image) + f.inner},
             with({run.dos, f.image, f.pristine, false, {}}), {}},
            folder,
        };
        bool failed = false;
        if (!takes_image(dos[0], f.name, failed)) {
            if (failed)
                return false;
            continue;
        }
        if (!measure(dos, s.reps))
            return false;
        image_row(std::string(f.name).substr(4) + " / folder", dos[0], dos[1], 1.3);
    }
    return true;
}

bool image_cases(const Setup& s, const std::string& demo, const std::string& root)
{
    const Folders run{join(root, "amiga"), join(root, "dos")};
    if (!make_dir(root) || !make_folders(run))
        return false;
    image_header();
    std::vector<std::string> notes;
    if (!amiga_image_cases(s, demo, root, run, notes) || !dos_image_cases(s, root, run))
        return false;
    if (!notes.empty())
        std::printf("Like-for-like floors, over the literal one (\"its floor\"):\n");
    for (const std::string& n : notes)
        std::printf("  %s\n", n.c_str());
    return true;
}

// ---- Setup --------------------------------------------------------------------

// The demo's Amiga set and the DOS set kaldoc makes of it.
bool make_pristine(const Setup& s, const std::string& demo)
{
    if (!make_folders(s.pristine))
        return false;
    Sample ignored;
    return spawn({demo, "write", s.pristine.amiga}, ignored) &&
           spawn({s.kaldoc, "adl", s.pristine.amiga, s.pristine.dos}, ignored);
}

bool absolute(std::string& path)
{
    if (path.empty() || path[0] == '/')
        return true;
    char here[4096];
    if (::getcwd(here, sizeof here) == nullptr) {
        error("current folder", reason());
        return false;
    }
    path = join(here, path);
    return true;
}

int print_usage()
{
    static_cast<void>(std::fputs("usage: bench --kaldoc K --floor F --demo D --work W [--shm DIR|--no-shm]\n"
                                 "             [--reps N] [--big-reps N] [--only disk,shm,lookup,big,image]\n",
                                 stderr));
    return 2;
}

struct Options {
    Setup setup;
    std::string demo, work, shm = "/dev/shm", only = ",disk,shm,lookup,big,image,";
};

bool count(const std::string& text, int& n)
{
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, n);
    return ec == std::errc() && ptr == end && n >= 1;
}

bool parse(const std::vector<std::string>& args, Options& o)
{
    Setup& s = o.setup;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--no-shm") {
            o.shm.clear();
            continue;
        }
        if (i + 1 >= args.size())
            return false;
        const std::string& v = args[++i];
        if (a == "--kaldoc")
            s.kaldoc = v;
        else if (a == "--floor")
            s.floor = v;
        else if (a == "--demo")
            o.demo = v;
        else if (a == "--work")
            o.work = v;
        else if (a == "--shm")
            o.shm = v;
        else if (a == "--only")
            o.only = "," + v + ",";
        else if ((a != "--reps" || !count(v, s.reps)) && (a != "--big-reps" || !count(v, s.big_reps)))
            return false;
    }
    if (s.big_reps == 0)
        s.big_reps = std::max(1, (s.reps + 3) / 4); // each of those runs moves 100 MiB
    return !s.kaldoc.empty() && !s.floor.empty() && !o.demo.empty() && !o.work.empty() && absolute(s.kaldoc) &&
           absolute(s.floor) && absolute(o.demo) && absolute(o.work);
}

int bench_main(const std::vector<std::string>& args)
{
    Options o;
    if (!parse(args, o))
        return print_usage();
    Setup& s = o.setup;
    const std::string& work = o.work;
    const std::string& shm = o.shm;
    const std::string& only = o.only;
    auto wanted = [&](std::string_view c) { return only.find("," + std::string(c) + ",") != std::string::npos; };
    // Rows as they come, and in order with the error lines of standard error.
    static_cast<void>(std::setvbuf(stdout, nullptr, _IOLBF, 0));
    if (dev_null() < 0) {
        error("/dev/null", reason());
        return 1;
    }
    s.pristine = {join(work, "pristine-amiga"), join(work, "pristine-dos")};
    if (!make_dir(work) || !open_run_errors(work) || !make_pristine(s, o.demo))
        return 1;

    std::string memory;
    if (!shm.empty() && ::access(shm.c_str(), W_OK) == 0) {
        memory = join(shm, "kaldoc-bench-" + std::to_string(::getpid()));
        if (!make_dir(memory))
            return 1;
    }

    Sample empty;
    if (!spawn({"true"}, empty))
        return 1;
    std::printf("kaldoc bench: medians of %d runs after a warm-up, commands taking turns\n", s.reps);
    std::printf("disk folder:   %s\n", work.c_str());
    std::printf("memory folder: %s\n", memory.empty() ? "none, memory cases skipped" : memory.c_str());
    std::printf("peak KiB of `true` started the same way: %ld\n\n", empty.peak_kib);
    header();

    bool ok = true;
    if (wanted("disk"))
        ok = durable_cases(s, join(work, "disk"), "disk");
    if (ok && wanted("shm") && !memory.empty())
        ok = memory_cases(s, join(memory, "memory"));
    if (ok && wanted("lookup"))
        ok = memory.empty() ? lookup_case(s, join(work, "lookup"), "disk") : lookup_case(s, join(memory, "lookup"), "memory");
    if (ok && wanted("big"))
        ok = big_case(s, join(work, "big"));
    if (ok && wanted("image"))
        ok = image_cases(s, o.demo, join(work, "image"));

    if (!memory.empty())
        remove_tree(memory);
    static_cast<void>(std::fflush(stdout));
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    return bench_main(std::vector<std::string>(argv, argv + argc));
}
