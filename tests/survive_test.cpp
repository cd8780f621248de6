// Damage from outside the program: a kill or an interrupt at any file
// operation, other runs writing the same folder, a file size limit, a disk
// with no room to spare, targets that are links, FIFOs or read-only, and
// inputs far larger than their records. Each step still ends whole, old or
// new, with no hidden file left over, and every error gets its own line.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "fileio.h"
#include "records.h"
#include "support.h"

namespace kaldoc {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::TempDir;
using Snapshot = std::map<std::string, Bytes>;

// ---- Fixtures ------------------------------------------------------------------

std::string level_name(std::size_t index)
{
    constexpr std::string_view digits = "0123456789ABCDEF";
    const std::size_t n = index + 16;
    return std::string("PHIL_") + digits[n / 16] + digits[n % 16];
}

const Bytes& pattern(std::size_t size, unsigned seed)
{
    static std::map<std::pair<std::size_t, unsigned>, Bytes> made;
    auto [it, added] = made.try_emplace({size, seed});
    if (added)
        it->second = test::pattern(size, seed);
    return it->second;
}

bool levels_mode(const std::string& mode)
{
    return mode.size() >= 3 && mode[2] == 'l';
}

// Both folders hold every file any mode reads, so that a run in the other
// direction can follow any run. `variant` changes every byte of a side.
// The Amiga side has the first 60 level files only: a DOS to Amiga run
// replaces some and creates the others.
void fill_amiga(const fs::path& dir, unsigned variant)
{
    const unsigned v = variant * 1000;
    test::write_file(dir / "PHIL_03", pattern(sizeof(player_info), v + 1));
    test::write_file(dir / "PHIL_02", pattern(offset + sizeof(LevelList) + 100, v + 2));
    for (std::size_t i = 0; i < level_count; ++i)
        if (i < 60 || variant != 0)
            test::write_file(dir / level_name(i), pattern(sizeof(amiga_level), v + 100 + static_cast<unsigned>(i)));
}

void fill_dos(const fs::path& dir, unsigned variant)
{
    const unsigned v = variant * 1000 + 500;
    test::write_file(dir / "PLAYER.LST", pattern(sizeof(PlayerList), v + 1));
    test::write_file(dir / "HALLFAME.LST", pattern(sizeof(HallFame), v + 2));
    test::write_file(dir / "LEVEL.LST", pattern(sizeof(LevelList), v + 3));
    test::write_file(dir / "LEVELS.DAT", pattern(level_count * sizeof(dos_level), v + 4));
}

// The regular files of a folder but the hidden ones of a run.
Snapshot visible(const fs::path& dir)
{
    Snapshot s = test::snapshot(dir);
    std::erase_if(s, [](const auto& e) { return e.first.find(".kaldoc-") != std::string::npos; });
    return s;
}

struct State {
    Snapshot amiga, dos;
};

struct Fixture {
    std::string mode;
    TempDir amiga, dos;

    explicit Fixture(std::string m, unsigned amiga_variant = 0, unsigned dos_variant = 0) : mode(std::move(m))
    {
        fill_amiga(amiga.path(), amiga_variant);
        fill_dos(dos.path(), dos_variant);
    }
    [[nodiscard]] std::vector<std::string> args() const { return {"kaldoc", mode, amiga.str(), dos.str()}; }
    [[nodiscard]] State state() const { return {visible(amiga.path()), visible(dos.path())}; }
    [[nodiscard]] std::string leftovers() const
    {
        return test::leftovers(amiga.path()) + test::leftovers(dos.path());
    }
};

// ---- Steps, whole or not ---------------------------------------------------------

bool player_file(const std::string& name)
{
    std::string upper = fs::path(name).begin()->string();
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper == "PHIL_03" || upper == "PLAYER.LST" || upper == "HALLFAME.LST";
}

Snapshot of_step(const Snapshot& s, bool players)
{
    Snapshot out;
    for (const auto& [name, bytes] : s)
        if (player_file(name) == players)
            out[name] = bytes;
    return out;
}

enum class Whole { old, fresh, mixed };

// Whether one step's files in a folder are all as before or all as a
// complete run leaves them (a step that changes nothing there is old).
Whole whole(const Snapshot& got, const Snapshot& before, const Snapshot& complete, bool players)
{
    const Snapshot now = of_step(got, players);
    if (now == of_step(before, players))
        return Whole::old;
    return now == of_step(complete, players) ? Whole::fresh : Whole::mixed;
}

const char* text(Whole w)
{
    return w == Whole::old ? "old" : w == Whole::fresh ? "new" : "a mix of old and new";
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

std::string completed_line(const std::string& folder)
{
    return "kaldoc: " + folder + ": completed the unfinished commit of an earlier run";
}

bool has_line(const std::string& err, const std::string& line)
{
    const auto all = lines(err);
    return std::find(all.begin(), all.end(), line) != all.end();
}

// ---- Runs in this process --------------------------------------------------------

struct Outcome {
    int status = -1;
    std::string out, err;
};

Outcome run_in_process(const std::vector<std::string>& args)
{
    test::CapturedStdout out;
    testing::internal::CaptureStderr();
    Outcome o;
    o.status = run(args);
    o.out = out.finish();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

// What a run without faults does to a fixture like this one.
struct Reference {
    State before, complete;
    std::string out;
    unsigned long operations = 0;
};

Reference reference(const std::string& mode, unsigned amiga_variant = 0, unsigned dos_variant = 0)
{
    Fixture f(mode, amiga_variant, dos_variant);
    Reference r;
    r.before = f.state();
    const unsigned long start = operations_done();
    const Outcome o = run_in_process(f.args());
    r.operations = operations_done() - start;
    EXPECT_EQ(o.status, exit_ok) << mode << ": " << o.err;
    EXPECT_EQ(o.err, "") << mode;
    r.complete = f.state();
    r.out = o.out;
    return r;
}

// Scratch folders in memory where there is such a folder: the loops below
// make thousands of runs, each syncing its files.
class InMemory : public testing::Test {
protected:
#ifdef _WIN32
    void SetUp() override
    {
        if (const char* old = std::getenv("TMP"))
            saved_ = old;
        std::error_code ec;
        if (fs::is_directory("Z:\\dev\\shm", ec))
            _putenv_s("TMP", "Z:\\dev\\shm");
    }
    void TearDown() override { _putenv_s("TMP", saved_ ? saved_->c_str() : ""); }
#else
    void SetUp() override
    {
        if (const char* old = std::getenv("TMPDIR"))
            saved_ = old;
        std::error_code ec;
        if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0)
            ::setenv("TMPDIR", "/dev/shm", 1);
    }
    void TearDown() override
    {
        if (saved_)
            ::setenv("TMPDIR", saved_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
#endif

private:
    std::optional<std::string> saved_;
};

template <class Param>
class InMemoryWith : public InMemory, public testing::WithParamInterface<Param> {};

#ifndef _WIN32

// ---- A whole run in a child process, stopped by a signal at one operation ---------

struct Ended {
    bool exited = false; // by exit, not by a signal
    int status = -1;     // the exit status, or the signal that ended it
    std::string out, err;
};

std::string slurp(const fs::path& path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// run() in a forked copy of this process, which raises `sig` at its
// operation `at` (0: none).
Ended run_forked(const std::vector<std::string>& args, unsigned at = 0, int sig = 0)
{
    const TempDir io;
    const std::string out = io.file("out"), err = io.file("err");
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0)
            ::_exit(125);
        signal_at_operation(at, sig);
        ::_exit(run(args));
    }
    if (pid < 0)
        throw std::runtime_error("fork failed");
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    Ended e;
    e.exited = WIFEXITED(wstatus);
    e.status = e.exited ? WEXITSTATUS(wstatus) : WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : -1;
    e.out = slurp(out);
    e.err = slurp(err);
    return e;
}

bool has_commit_record(const fs::path& dir)
{
    std::error_code ec;
    return fs::exists(dir / ".kaldoc-commit", ec);
}

// Where a step's renames lie: a kill at an operation before the first
// leaves the step old, one after the last leaves it new. Found by halving,
// since a run only moves forward: the first operation in [lo, hi] at which
// `pred` holds, `pred(hi)` being true.
template <class Pred>
unsigned first_where(unsigned lo, unsigned hi, Pred pred)
{
    while (lo < hi) {
        const unsigned mid = lo + (hi - lo) / 2;
        if (pred(mid))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// The operations to stop a run at: all of them for a short run; for a long
// one every operation around each step's renames, and a stride through the
// staging between. Always the one after the last, where the run gets through.
std::vector<unsigned> stop_points(const std::string& mode, const Reference& ref, unsigned stride)
{
    const auto total = static_cast<unsigned>(ref.operations);
    std::set<unsigned> at;
    for (unsigned n = 1; n <= total + 1; n += total <= 60 ? 1 : stride)
        at.insert(n);
    at.insert(total + 1);
    if (total > 60) {
        const bool to_dos = mode[0] == 'a';
        auto step_after_kill = [&](unsigned n, bool players) {
            Fixture f(mode);
            run_forked(f.args(), n, SIGKILL);
            return to_dos ? whole(visible(f.dos.path()), ref.before.dos, ref.complete.dos, players)
                          : whole(visible(f.amiga.path()), ref.before.amiga, ref.complete.amiga, players);
        };
        for (const bool players : {true, false}) {
            const unsigned first = first_where(1, total + 1, [&](unsigned n) { return step_after_kill(n, players) != Whole::old; });
            const unsigned done = first_where(first, total + 1, [&](unsigned n) { return step_after_kill(n, players) == Whole::fresh; });
            for (unsigned n = first > 4 ? first - 4 : 1; n <= std::min(done + 4, total + 1); ++n)
                at.insert(n);
        }
    }
    return {at.begin(), at.end()};
}

// The other run that only uses the folder a killed run wrote: it reads
// there and writes a fresh folder of the other edition.
std::vector<std::string> reader_of(const Fixture& f, const TempDir& elsewhere)
{
    if (f.mode[0] == 'a') // wrote the DOS folder
        return {"kaldoc", "da", elsewhere.str(), f.dos.str()};
    return {"kaldoc", "ad", f.amiga.str(), elsewhere.str()};
}

#endif

// ---- 1. Killed at any operation --------------------------------------------------

using KilledAtAnyOperation = InMemoryWith<const char*>;

// After a kill each step is whole, or a commit record says what is left to
// do: the same run again finishes the job cleanly, and so does any other
// run that only reads the folder, which first completes the commit.
TEST_P(KilledAtAnyOperation, TheNextRunCompletesOrUndoesTheStep)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs fork() to kill a run at one operation";
#else
    const std::string mode = GetParam();
    const Reference ref = reference(mode);
    const bool to_dos = mode[0] == 'a';
    ASSERT_GT(ref.operations, 0u);
    // dal writes 112 files: it alternates between the two runs that follow.
    const std::vector<unsigned> points = stop_points(mode, ref, 40);
    bool finished = false;
    for (const unsigned n : points) {
        const std::string what = mode + ", killed at operation " + std::to_string(n);
        for (const bool same_again : {true, false}) {
            if (levels_mode(mode) && same_again != (n % 2 == 0))
                continue;
            Fixture f(mode);
            const Ended killed = run_forked(f.args(), n, SIGKILL);
            if (killed.exited) {
                EXPECT_EQ(n, ref.operations + 1) << what << ": the run ended by itself";
                EXPECT_EQ(killed.status, exit_ok) << what << ": " << killed.err;
                EXPECT_EQ(f.state().amiga, ref.complete.amiga) << what;
                EXPECT_EQ(f.state().dos, ref.complete.dos) << what;
                EXPECT_EQ(f.leftovers(), "") << what;
                finished = true;
                break;
            }
            ASSERT_EQ(killed.status, SIGKILL) << what;

            // Until the next run, a step may be a mix only with a commit
            // record beside it.
            const State after = f.state();
            const fs::path& written = to_dos ? f.dos.path() : f.amiga.path();
            const Snapshot& got = to_dos ? after.dos : after.amiga;
            const Snapshot& before = to_dos ? ref.before.dos : ref.before.amiga;
            const Snapshot& complete = to_dos ? ref.complete.dos : ref.complete.amiga;
            const bool record = has_commit_record(written);
            bool mixed = false;
            for (const bool players : {true, false}) {
                const Whole w = whole(got, before, complete, players);
                mixed = mixed || w == Whole::mixed;
                EXPECT_TRUE(w != Whole::mixed || record)
                    << what << ": the " << (players ? "player" : "level") << " step is " << text(w)
                    << " and no commit record says so";
            }
            EXPECT_TRUE((to_dos ? after.amiga == ref.before.amiga : after.dos == ref.before.dos))
                << what << ": the folder read was changed";

            if (same_again) {
                const Ended again = run_forked(f.args());
                EXPECT_TRUE(again.exited && again.status == exit_ok) << what << ", then again: " << again.err;
                for (const std::string& line : lines(again.err))
                    EXPECT_EQ(line, completed_line(to_dos ? f.dos.str() : f.amiga.str())) << what << ", then again";
                EXPECT_EQ(again.out, ref.out) << what << ", then again";
                EXPECT_TRUE(f.state().amiga == ref.complete.amiga && f.state().dos == ref.complete.dos)
                    << what << ", then again: not the complete output";
                EXPECT_EQ(f.leftovers(), "") << what << ", then again";
                continue;
            }
            const TempDir elsewhere;
            const Ended other = run_forked(reader_of(f, elsewhere));
            const std::string then = what + ", then " + (to_dos ? "da" : "ad") + " from that folder";
            EXPECT_TRUE(other.exited && other.status == exit_ok) << then << ": " << other.err;
            const bool completed = has_line(other.err, completed_line(to_dos ? f.dos.str() : f.amiga.str()));
            EXPECT_TRUE(!completed || record) << then << ": completed a commit that had no record";
            EXPECT_TRUE(completed || !mixed) << then << ": did not say it completed the earlier commit";
            const Snapshot now = visible(written);
            for (const bool players : {true, false}) {
                const Whole w = whole(now, before, complete, players);
                EXPECT_NE(w, Whole::mixed) << then << ": the " << (players ? "player" : "level") << " step";
                if (mixed) {
                    EXPECT_EQ(w == Whole::fresh || whole(got, before, complete, players) == Whole::old, true)
                        << then << ": the interrupted commit was not completed";
                }
            }
            EXPECT_EQ(f.leftovers() + test::leftovers(elsewhere.path()), "") << then;
        }
        if (finished)
            break;
    }
    EXPECT_TRUE(finished) << mode << ": no run got through";
#endif
}

INSTANTIATE_TEST_SUITE_P(Modes, KilledAtAnyOperation, testing::Values("ad", "dal"),
                         [](const testing::TestParamInfo<const char*>& p) { return std::string(p.param); });

// ---- 2. Interrupted at any operation -----------------------------------------------

using InterruptedAtAnyOperation = InMemoryWith<const char*>;

// SIGINT, SIGTERM and SIGHUP in turn: the run stops with 128 + the signal
// and one line that says so; a step interrupted while staging is undone, one
// interrupted while renaming is finished or undone first; nothing after it
// runs, and no hidden file stays.
TEST_P(InterruptedAtAnyOperation, EndsWithOneLineAndWholeSteps)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs fork() to interrupt a run at one operation";
#else
    const std::string mode = GetParam();
    const Reference ref = reference(mode);
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    const std::vector<unsigned> points = stop_points(mode, ref, 8);
    for (const unsigned n : points) {
        // Every signal at every point of a small run; one in turn for dal.
        for (std::size_t k = 0; k < 3; ++k) {
            const int sig = levels_mode(mode) ? signals[n % 3] : signals[k];
            const std::string what = mode + ", signal " + std::to_string(sig) + " at operation " + std::to_string(n);
            Fixture f(mode);
            const Ended e = run_forked(f.args(), n, sig);
            const State after = f.state();
            EXPECT_EQ(f.leftovers(), "") << what;
            if (n == ref.operations + 1) {
                EXPECT_TRUE(e.exited && e.status == exit_ok) << what << ": " << e.err;
                EXPECT_TRUE(after.amiga == ref.complete.amiga && after.dos == ref.complete.dos) << what;
                break;
            }
            ASSERT_TRUE(e.exited) << what << ": ended by the signal itself";
            EXPECT_EQ(e.status, 128 + sig) << what;
            const auto errors = lines(e.err);
            EXPECT_TRUE(errors.size() == 1 && errors[0].rfind("kaldoc: ", 0) == 0 &&
                        errors[0].find("interrupted") != std::string::npos)
                << what << ": " << e.err;
            // The report follows the player step; without it the level step
            // must not have run.
            EXPECT_TRUE(e.out.empty() || e.out == ref.out) << what;
            for (const bool amiga_side : {true, false}) {
                const Snapshot& got = amiga_side ? after.amiga : after.dos;
                const Snapshot& before = amiga_side ? ref.before.amiga : ref.before.dos;
                const Snapshot& complete = amiga_side ? ref.complete.amiga : ref.complete.dos;
                for (const bool players : {true, false}) {
                    const Whole w = whole(got, before, complete, players);
                    EXPECT_NE(w, Whole::mixed) << what << ": the " << (players ? "player" : "level") << " step";
                    if (!players && e.out.empty()) {
                        EXPECT_EQ(w, Whole::old) << what << ": the level step ran after the interrupted one";
                    }
                }
            }
            if (levels_mode(mode))
                break;
        }
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(Modes, InterruptedAtAnyOperation, testing::Values("ad", "dal"),
                         [](const testing::TestParamInfo<const char*>& p) { return std::string(p.param); });

} // namespace
} // namespace kaldoc
