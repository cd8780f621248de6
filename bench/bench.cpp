// bench: times kaldoc's steps against floor (the least durable work with the
// same files), against `cp -r` on a memory file system, against itself with
// names to look up ignoring case, and with a 100 MiB PHIL_02. Prints one row a
// case and never judges the times; it fails only when something cannot run.
//
//   bench --kaldoc K --floor F --demo D --work W [--shm DIR|--no-shm]
//         [--reps N] [--big-reps N] [--only disk,shm,lookup,big]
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
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

std::string shown(const std::vector<std::string>& args)
{
    std::string line;
    for (const std::string& a : args)
        line += (line.empty() ? "" : " ") + a;
    return line;
}

// Runs `args` with standard input and output on /dev/null (standard error
// stays, so that a failing run says why). False unless it exits with 0.
bool spawn(const std::vector<std::string>& args, Sample& sample)
{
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
                                 "             [--reps N] [--big-reps N] [--only disk,shm,lookup,big]\n",
                                 stderr));
    return 2;
}

struct Options {
    Setup setup;
    std::string demo, work, shm = "/dev/shm", only = ",disk,shm,lookup,big,";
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
    if (!make_dir(work) || !make_pristine(s, o.demo))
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
