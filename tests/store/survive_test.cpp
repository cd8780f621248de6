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
#ifdef __linux__
#include <sys/xattr.h>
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
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/cli.h"
#include "store/fileio.h"
#include "save/records.h"
#include "support.h"
#include "store/test_hooks.h"

namespace kaldoc {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::TempDir;
using test::differing;
using test::Snapshot;

// ---- Fixtures ------------------------------------------------------------------

using test::level_name;
using test::levels_mode;
using test::visible;

// The fixtures are built anew for every run; their bytes are made once.
[[maybe_unused]] const Bytes& pattern(std::size_t size, unsigned seed)
{
    return test::shared_pattern(size, seed);
}

// Both folders hold every file any mode reads (test::Layout::every_file),
// so that a run in the other direction can follow any run.
using Fixture = test::SaveSet;
using State = test::SaveState;

// ---- Steps, whole or not ---------------------------------------------------------

using test::of_step;
using test::player_file;

enum class Whole { old, fresh, mixed };

// Whether one step's files in a folder are all as before or all as a
// complete run leaves them (a step that changes nothing there is old).
[[maybe_unused]] Whole whole(const Snapshot& got, const Snapshot& before, const Snapshot& complete, bool players)
{
    const Snapshot now = of_step(got, players);
    if (now == of_step(before, players))
        return Whole::old;
    return now == of_step(complete, players) ? Whole::fresh : Whole::mixed;
}

// Whether a step's files are as `want` says; where the step changes
// nothing in a folder, old and new are the same.
bool is(Whole want, const Snapshot& got, const Snapshot& before, const Snapshot& complete, bool players)
{
    return of_step(got, players) == of_step(want == Whole::old ? before : complete, players);
}

[[maybe_unused]] const char* text(Whole w)
{
    return w == Whole::old ? "old" : w == Whole::fresh ? "new" : "a mix of old and new";
}

using test::lines;

[[maybe_unused]] std::string completed_line(const std::string& folder)
{
    return "kaldoc: " + folder + ": completed the unfinished commit of an earlier run";
}

[[maybe_unused]] bool has_line(const std::string& err, const std::string& line)
{
    const auto all = lines(err);
    return std::find(all.begin(), all.end(), line) != all.end();
}

// ---- Runs in this process --------------------------------------------------------

using Outcome = test::InProcess;
using test::run_in_process;

// What a run without faults does to a fixture like this one.
using Reference = test::SaveResult;
using test::reference;

using test::InMemory;
using test::InMemoryWith;

#ifndef _WIN32

// ---- A whole run in a child process, stopped by a signal at one operation ---------

using Ended = test::Forked;

// run() in a forked copy of this process, which raises `sig` at its
// operation `at` (0: none), in the working folder `cwd` if one is given.
Ended run_forked(const std::vector<std::string>& args, unsigned at = 0, int sig = 0, const std::string& cwd = {})
{
    return test::fork_call([&args] { return run(args); }, at, sig, cwd);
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

#ifndef _WIN32

// The side a run writes, before, after a complete run and now.
struct Side {
    const TempDir& dir;
    const Snapshot& before;
    const Snapshot& complete;
};

Side written_side(const Fixture& f, const Reference& ref)
{
    if (f.mode[0] == 'a')
        return {f.dos, ref.before.dos, ref.complete.dos};
    return {f.amiga, ref.before.amiga, ref.complete.amiga};
}

const char* step_name(bool players)
{
    return players ? "the player step" : "the level step";
}

// What a kill left: a step may be a mix only with a commit record beside
// it, and the folder only read is untouched. Whether a step was mixed.
bool check_killed(const Fixture& f, const Reference& ref, bool record, const std::string& what)
{
    const Side side = written_side(f, ref);
    const Snapshot got = visible(side.dir.path());
    bool mixed = false;
    for (const bool players : {true, false}) {
        const Whole w = whole(got, side.before, side.complete, players);
        mixed = mixed || w == Whole::mixed;
        EXPECT_TRUE(w != Whole::mixed || record)
            << what << ": " << step_name(players) << " is " << text(w) << " and no commit record says so";
    }
    const State after = f.state();
    EXPECT_TRUE(f.mode[0] == 'a' ? after.amiga == ref.before.amiga : after.dos == ref.before.dos)
        << what << ": the folder read was changed";
    return mixed;
}

// With a commit record pending, a dry run says so and changes nothing, not
// even its own hidden files.
void check_dry_run(const Fixture& f, const Reference& ref, const std::string& what)
{
    const Side side = written_side(f, ref);
    const auto names = [](const fs::path& dir) {
        std::vector<std::string> all;
        for (const auto& entry : fs::directory_iterator(dir))
            all.push_back(test::text_of(entry.path().filename()));
        std::sort(all.begin(), all.end());
        return all;
    };
    const State before = f.state();
    const auto hidden = names(side.dir.path());
    std::vector<std::string> args = f.args();
    args.insert(args.begin() + 1, "-n");
    const Ended dry = run_forked(args);
    EXPECT_TRUE(dry.exited) << what;
    EXPECT_TRUE(has_line(dry.out, side.dir.str() + ": unfinished commit of an earlier run; a conversion would complete it"))
        << what << ": " << dry.out;
    const State after = f.state();
    EXPECT_TRUE(after.amiga == before.amiga && after.dos == before.dos) << what << ": the dry run changed files";
    EXPECT_EQ(names(side.dir.path()), hidden) << what << ": the dry run changed the hidden files";
}

// The same run again ends as a complete run, with nothing left over.
void check_same_again(const Fixture& f, const Reference& ref, const std::string& what)
{
    const Ended again = run_forked(f.args());
    EXPECT_TRUE(again.exited && again.status == exit_ok) << what << ": " << again.err;
    for (const std::string& line : lines(again.err))
        EXPECT_EQ(line, completed_line(written_side(f, ref).dir.str())) << what;
    EXPECT_TRUE(again.out == ref.out) << what << ": the report";
    const State now = f.state();
    EXPECT_EQ(differing(now.amiga, ref.complete.amiga) + differing(now.dos, ref.complete.dos), "") << what;
    EXPECT_EQ(f.leftovers(), "") << what;
}

// A run that only reads the folder completes a pending commit first and
// says so; every step is whole after it, and no hidden file is left.
void check_reader(const Fixture& f, const Reference& ref, bool record, bool mixed, const Snapshot& killed,
                  const std::string& what)
{
    const Side side = written_side(f, ref);
    const TempDir elsewhere;
    const Ended other = run_forked(reader_of(f, elsewhere));
    EXPECT_TRUE(other.exited && other.status == exit_ok) << what << ": " << other.err;
    const bool completed = has_line(other.err, completed_line(side.dir.str()));
    EXPECT_TRUE(!completed || record) << what << ": completed a commit that had no record";
    EXPECT_TRUE(completed || !mixed) << what << ": did not say it completed the earlier commit";
    const Snapshot now = visible(side.dir.path());
    for (const bool players : {true, false}) {
        const Whole w = whole(now, side.before, side.complete, players);
        const Whole was = whole(killed, side.before, side.complete, players);
        EXPECT_NE(w, Whole::mixed) << what << ": " << step_name(players);
        EXPECT_TRUE(was != Whole::mixed || w == Whole::fresh) << what << ": the interrupted commit was not completed";
    }
    EXPECT_EQ(f.leftovers() + test::leftovers(elsewhere.path()), "") << what;
}

#endif

#ifndef _WIN32

// After a kill each step is whole, or a commit record says what is left to
// do: the same run again finishes the job cleanly, and so does any other
// run that only reads the folder, which first completes the commit.
void check_after_kill(const Fixture& f, const Reference& ref, const Ended& killed, bool same_again,
                      const std::string& what)
{
    ASSERT_FALSE(killed.exited) << what << ": the run got through before its last operation";
    const bool record = has_commit_record(written_side(f, ref).dir.path());
    const bool mixed = check_killed(f, ref, record, what);
    if (record)
        check_dry_run(f, ref, what + ", then a dry run");
    if (same_again)
        check_same_again(f, ref, what + ", then again");
    else
        check_reader(f, ref, record, mixed, visible(written_side(f, ref).dir.path()),
                     what + ", then " + (f.mode[0] == 'a' ? "da" : "ad") + " from that folder");
}

#endif

#ifndef _WIN32

// A DOS folder whose PLAYER.LST is a link into another folder: the player
// step writes in two folders. All three lie in one root, so that a run can
// name them relative to it.
struct Spread {
    TempDir root;
    Spread()
    {
        for (const char* name : {"A", "D", "O"})
            fs::create_directory(root.path() / name);
        test::fill_amiga(root.path() / "A", {});
        test::fill_dos(root.path() / "D", {});
        fs::rename(root.path() / "D" / "PLAYER.LST", root.path() / "O" / "PLAYER.LST");
        fs::create_symlink("../O/PLAYER.LST", root.path() / "D" / "PLAYER.LST");
    }
    [[nodiscard]] std::string in(const char* name) const { return root.file(name); }
    [[nodiscard]] std::pair<Bytes, Bytes> pair() const
    {
        return {test::read_file(root.path() / "O" / "PLAYER.LST"), test::read_file(root.path() / "D" / "HALLFAME.LST")};
    }
    [[nodiscard]] std::string leftovers() const
    {
        return test::leftovers(root.path() / "A") + test::leftovers(root.path() / "D") +
               test::leftovers(root.path() / "O");
    }
};

// The PHIL_03 a reading run makes of the spread's DOS folder.
Bytes read_pair(const Spread& s, const std::string& cwd, Ended& e)
{
    const TempDir out;
    e = run_forked({"kaldoc", "da", out.str(), s.in("D")}, 0, 0, cwd);
    std::error_code ec;
    return fs::exists(out.path() / "PHIL_03", ec) ? test::read_file(out.path() / "PHIL_03") : Bytes{};
}

#endif

using KilledAcrossFolders = InMemory;

// A step that writes in two folders, killed at any operation of its run
// (named relative to their common folder): the next run from another
// working folder leaves the pair whole, old or new, with no record or
// temporary file left; a run that only reads the pair reads a whole one.
TEST_F(KilledAcrossFolders, TheNextRunFromElsewhereCompletesTheWholeStep)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs fork() to kill a run at one operation";
#else
    const TempDir elsewhere;
    std::pair<Bytes, Bytes> old_pair, new_pair;
    Bytes old_read, new_read;
    unsigned long total = 0;
    {
        const Spread s;
        old_pair = s.pair();
        Ended e;
        old_read = read_pair(s, elsewhere.str(), e);
        ASSERT_TRUE(e.exited && e.status == exit_ok) << e.err;
        const unsigned long start = operations_done();
        const Outcome o = run_in_process({"kaldoc", "ad", s.in("A"), s.in("D")});
        total = operations_done() - start;
        ASSERT_EQ(o.status, exit_ok) << o.err;
        new_pair = s.pair();
        ASSERT_NE(new_pair.first, old_pair.first);
        ASSERT_NE(new_pair.second, old_pair.second);
        new_read = read_pair(s, elsewhere.str(), e);
        ASSERT_TRUE(e.exited && e.status == exit_ok) << e.err;
        ASSERT_NE(new_read, old_read);
    }
    unsigned mixed = 0;
    for (unsigned n = 1; n <= total; ++n) {
        for (const bool again : {true, false}) {
            const std::string what = "killed at operation " + std::to_string(n) + (again ? ", run again" : ", read");
            const Spread s;
            const Ended killed = run_forked({"kaldoc", "ad", "A", "D"}, n, SIGKILL, s.root.str());
            ASSERT_FALSE(killed.exited) << what << ": " << killed.err;
            const auto left = s.pair();
            mixed += left != old_pair && left != new_pair ? 1 : 0;
            Ended next;
            if (again) {
                next = run_forked({"kaldoc", "ad", s.in("A"), s.in("D")}, 0, 0, elsewhere.str());
            } else {
                const Bytes got = read_pair(s, elsewhere.str(), next);
                EXPECT_TRUE(got == old_read || got == new_read) << what << ": read a mixed pair";
            }
            EXPECT_TRUE(next.exited && next.status == exit_ok) << what << ": " << next.err;
            const auto now = s.pair();
            EXPECT_TRUE(now == old_pair || now == new_pair) << what << ": the pair is mixed";
            EXPECT_TRUE(!again || now == new_pair) << what << ": not completed";
            EXPECT_EQ(s.leftovers(), "") << what;
        }
    }
    EXPECT_GT(mixed, 0u) << "no kill fell between the two renames";
#endif
}

// ---- 2. Interrupted at any operation -----------------------------------------------

#ifndef _WIN32

// An interrupted run: 128 + the signal, one line that says so, every step
// whole, and no step after the one interrupted.
void check_interrupted(const Fixture& f, const Reference& ref, const Ended& e, int sig, const std::string& what)
{
    EXPECT_EQ(f.leftovers(), "") << what;
    ASSERT_TRUE(e.exited) << what << ": ended by the signal itself";
    EXPECT_EQ(e.status, 128 + sig) << what;
    const auto errors = lines(e.err);
    EXPECT_TRUE(errors.size() == 1 && errors[0].rfind("kaldoc: ", 0) == 0 &&
                errors[0].find("interrupted") != std::string::npos)
        << what << ": " << e.err;
    // The report follows the player step; without it the level step must
    // not have run.
    EXPECT_TRUE(e.out.empty() || e.out == ref.out) << what << ": the report";
    const State after = f.state();
    for (const bool amiga_side : {true, false}) {
        const Snapshot& got = amiga_side ? after.amiga : after.dos;
        const Snapshot& before = amiga_side ? ref.before.amiga : ref.before.dos;
        const Snapshot& complete = amiga_side ? ref.complete.amiga : ref.complete.dos;
        for (const bool players : {true, false})
            EXPECT_NE(whole(got, before, complete, players), Whole::mixed) << what << ": " << step_name(players);
        EXPECT_TRUE(!e.out.empty() || is(Whole::old, got, before, complete, false))
            << what << ": the level step ran after the interrupted one";
        // The line says which steps were written, and the files agree.
        const std::string line = errors.empty() ? "" : errors[0];
        const bool players_said = line.ends_with(": the players were written") ||
                                  line.ends_with(": the players were written, the levels were not") ||
                                  line.ends_with(": the players and the levels were written");
        const bool levels_said = line.ends_with(": the levels were written, the players were not") ||
                                 line.ends_with(": the players and the levels were written");
        EXPECT_TRUE(is(players_said ? Whole::fresh : Whole::old, got, before, complete, true)) << what << ": " << line;
        EXPECT_TRUE(is(levels_said ? Whole::fresh : Whole::old, got, before, complete, false)) << what << ": " << line;
    }
}

#endif

// ---- 1 and 2: the sweep -----------------------------------------------------------

// One row of the sweep: a mode, killed or interrupted.
struct Stop {
    const char* mode;
    bool kill;
};

std::string name_of(const Stop& s)
{
    return std::string(s.mode) + (s.kill ? "_killed" : "_interrupted");
}

void PrintTo(const Stop& s, std::ostream* os)
{
    *os << name_of(s);
}

using StoppedAtAnyOperation = InMemoryWith<Stop>;

// Killed: each step whole or a commit record beside it, then the same run
// again or a run that only reads the folder. Interrupted by SIGINT, SIGTERM
// or SIGHUP: a step interrupted while staging is undone, one interrupted
// while renaming is finished or undone first; nothing after it runs, and no
// hidden file stays. Every choice at every point of a small run; dal writes
// 112 files: one choice in turn.
TEST_P(StoppedAtAnyOperation, EachStepEndsWhole)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs fork() to stop a run at one operation";
#else
    const Stop& row = GetParam();
    const std::string mode = row.mode;
    const Reference& ref = reference(mode);
    ASSERT_GT(ref.operations, 0u);
    const std::vector<int> signals{SIGINT, SIGTERM, SIGHUP};
    // After a kill: the same run again, or a reader.
    const std::size_t choices = row.kill ? 2 : signals.size();
    for (const unsigned n : stop_points(mode, ref, row.kill ? 40 : 8)) {
        for (std::size_t c = 0; c < choices; ++c) {
            if (levels_mode(mode) && c != n % choices)
                continue;
            const int sig = row.kill ? SIGKILL : signals[c];
            const std::string what = mode + ", signal " + std::to_string(sig) + " at operation " + std::to_string(n);
            const Fixture f(mode);
            const Ended e = run_forked(f.args(), n, sig);
            if (n == ref.operations + 1) {
                EXPECT_TRUE(e.exited && e.status == exit_ok) << what << ": " << e.err;
                EXPECT_EQ(test::differing(f.state(), ref.complete), "") << what;
                EXPECT_EQ(f.leftovers(), "") << what;
                break;
            }
            if (row.kill)
                check_after_kill(f, ref, e, c == 0, what);
            else
                check_interrupted(f, ref, e, sig, what);
            if (HasFatalFailure())
                return;
        }
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(Modes, StoppedAtAnyOperation,
                         testing::Values(Stop{"ad", true}, Stop{"dal", true}, Stop{"ad", false}, Stop{"dal", false}),
                         [](const testing::TestParamInfo<Stop>& p) { return name_of(p.param); });

// ---- 3. Runs at once into one folder ---------------------------------------------

// Ten runs from ten sources into one DOS folder, round after round: every
// run gets through, and the folder ends as one source's whole output, not
// whole files from different runs.
TEST(RunsAtOnce, TenSourcesIntoOneFolderLeaveOneSourcesOutput)
{
    constexpr unsigned sources = 10;
    constexpr int rounds = 40;
    for (const std::string mode : {"ad", "adl"}) {
        std::vector<std::unique_ptr<Fixture>> from;
        std::vector<Snapshot> outputs;
        for (unsigned v = 1; v <= sources; ++v) {
            from.push_back(std::make_unique<Fixture>(mode, v, 0));
            outputs.push_back(reference(mode, v, 0).complete.dos);
        }
        int mixed = 0;
        for (int round = 0; round < rounds; ++round) {
            const TempDir dos;
            test::fill_dos(dos.path(), {});
            std::vector<std::unique_ptr<test::Running>> running;
            running.reserve(from.size());
            for (const auto& f : from)
                running.push_back(std::make_unique<test::Running>(std::vector<std::string>{mode, f->amiga.str(), dos.str()}));
            for (std::size_t i = 0; i < running.size(); ++i) {
                const test::Run r = running[i]->wait();
                EXPECT_EQ(r.status, exit_ok) << mode << ", round " << round << ", run " << i << ": " << r.err;
            }
            const Snapshot got = visible(dos.path());
            mixed += std::find(outputs.begin(), outputs.end(), got) == outputs.end() ? 1 : 0;
            EXPECT_EQ(test::leftovers(dos.path()), "") << mode << ", round " << round;
        }
        EXPECT_EQ(mixed, 0) << mode << ": rounds of " << rounds << " whose folder mixes the files of several runs";
    }
}

#ifndef _WIN32

// Another run holding the DOS folder: kaldoc says it waits and goes on once
// the folder is free; after ten seconds it gives up and writes nothing.
class HeldFolder {
public:
    explicit HeldFolder(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0)
            throw std::runtime_error("cannot lock " + dir.string());
    }
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    ~HeldFolder() { release(); }
    void release()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

bool err_within(const test::Running& r, const std::string& line, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
        if (has_line(r.err_so_far(), line))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

#endif

TEST(RunsAtOnce, WaitsForTheFolderAnotherRunHolds)
{
#ifdef _WIN32
    GTEST_SKIP() << "the test takes the folder lock with flock(), which Windows lacks";
#else
    const Reference ref = reference("ad");
    Fixture f("ad");
    HeldFolder held(f.dos.path());
    test::Running r({"ad", f.amiga.str(), f.dos.str()});
    EXPECT_TRUE(err_within(r, "kaldoc: " + f.dos.str() + ": locked by another process; waiting for it to finish",
                           std::chrono::seconds(1)))
        << r.err_so_far();
    EXPECT_EQ(differing(visible(f.dos.path()), ref.before.dos), "") << "written while the folder was held";
    held.release();
    const test::Run done = r.wait();
    EXPECT_EQ(done.status, exit_ok) << done.err;
    EXPECT_TRUE(done.out == (ref.out)) << "the report";
    EXPECT_EQ(differing(visible(f.dos.path()), ref.complete.dos), "");
    EXPECT_EQ(f.leftovers(), "");
#endif
}

TEST(RunsAtOnce, GivesUpOnAFolderHeldTooLong)
{
#ifdef _WIN32
    GTEST_SKIP() << "the test takes the folder lock with flock(), which Windows lacks";
#else
    const Reference ref = reference("ad");
    Fixture f("ad");
    const HeldFolder held(f.dos.path());
    const auto start = std::chrono::steady_clock::now();
    test::ChildSetup within;
    within.seconds = 30;
    const test::Run r = test::run_kaldoc_as({"ad", f.amiga.str(), f.dos.str()}, within);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "gave up too soon";
    EXPECT_EQ(r.status, exit_failure) << "(-1: still waiting after 30 s)";
    EXPECT_TRUE(has_line(r.err, "kaldoc: " + f.dos.str() + ": locked by another process")) << r.err;
    EXPECT_TRUE(r.out.empty()) << "the report";
    EXPECT_EQ(differing(visible(f.dos.path()), ref.before.dos), "");
    EXPECT_EQ(f.leftovers(), "");
#endif
}

// A file size limit below an output: SIGXFSZ must not end the run
// silently; the write fails, the step is undone and the file is named.
TEST(SizeLimit, AWriteOverTheLimitFailsTheStepWithALine)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows sets no file size limit on a process";
#else
    struct {
        const char* mode;
        std::uint64_t limit;
        bool amiga_side;
        const char* named;
        bool players_fail, levels_fail;
    } const cases[] = {
        {"ad", 1000, false, "PLAYER.LST", true, false}, // 2560 bytes
        {"da", 1000, true, "PHIL_03", true, false},     // 2048
        {"dal", 100000, true, "PHIL_02", false, true},  // 208448; the level files fit
    };
    for (const auto& c : cases) {
        const std::string what = std::string(c.mode) + ", limit " + std::to_string(c.limit);
        const Reference ref = reference(c.mode);
        Fixture f(c.mode);
        test::ChildSetup limit;
        limit.file_size = c.limit;
        const test::Run r = test::run_kaldoc_as({c.mode, f.amiga.str(), f.dos.str()}, limit);
        EXPECT_EQ(r.status, exit_failure) << what << " (-1: ended by a signal): " << r.err;
        const auto errors = lines(r.err);
        const std::string start = "kaldoc: " + (c.amiga_side ? f.amiga : f.dos).file(c.named) + ": ";
        EXPECT_TRUE(errors.size() == 1 && errors[0].rfind(start, 0) == 0) << what << ": " << r.err;
        EXPECT_TRUE(r.out == (c.players_fail ? "" : ref.out)) << "the report" << what;
        const State after = f.state();
        for (const bool players : {true, false}) {
            const Whole want = (players ? c.players_fail : c.levels_fail) ? Whole::old : Whole::fresh;
            EXPECT_TRUE(is(want, after.amiga, ref.before.amiga, ref.complete.amiga, players)) << what;
            EXPECT_TRUE(is(want, after.dos, ref.before.dos, ref.complete.dos, players)) << what;
        }
        EXPECT_EQ(f.leftovers(), "") << what;
    }
#endif
}

// ---- 6. Targets of unusual kinds ----------------------------------------------------

#ifndef _WIN32

std::string link_text(const std::string& path)
{
    std::error_code ec;
    return fs::is_symlink(path, ec) ? fs::read_symlink(path, ec).string() : std::string("(not a link)");
}

// What a step's failure must leave: the step as before, the other step
// complete, one line, no hidden file.
void expect_step_refused(const Fixture& f, const State& before, const Reference& ref, const test::Run& r,
                         const std::string& line, bool players, const std::string& what)
{
    EXPECT_EQ(r.status, exit_failure) << what;
    EXPECT_EQ(r.err, line + "\n") << what;
    EXPECT_TRUE(r.out == (players ? "" : ref.out)) << "the report" << what;
    const State after = f.state();
    for (const bool step : {true, false}) {
        const Whole want = step == players ? Whole::old : Whole::fresh;
        EXPECT_TRUE(is(want, after.amiga, before.amiga, ref.complete.amiga, step)) << what << (step ? ": players" : ": levels");
        EXPECT_TRUE(is(want, after.dos, before.dos, ref.complete.dos, step)) << what << (step ? ": players" : ": levels");
    }
    EXPECT_EQ(f.leftovers(), "") << what;
}

#endif

// A target with no write bit is refused, even for root, and the step
// writes nothing; the first and the last target of a step.
TEST(UnusualTargets, ReadOnlyIsRefused)
{
#ifdef _WIN32
    GTEST_SKIP() << "permission bits are POSIX";
#else
    struct {
        const char* mode;
        bool amiga_side;
        const char* name;
    } const cases[] = {{"ad", false, "PLAYER.LST"}, {"ad", false, "HALLFAME.LST"}, {"dal", true, "PHIL_02"}};
    for (const auto& c : cases) {
        const std::string what = std::string(c.mode) + " with " + c.name + " read-only";
        const Reference ref = reference(c.mode);
        Fixture f(c.mode);
        const std::string target = (c.amiga_side ? f.amiga : f.dos).file(c.name);
        ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
        const State before = f.state();
        const test::Run r = test::run_kaldoc({c.mode, f.amiga.str(), f.dos.str()});
        expect_step_refused(f, before, ref, r, "kaldoc: " + target + ": Permission denied", player_file(c.name),
                            what);
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0444u) << what;
    }
#endif
}

// A FIFO, a folder, or a link to a device where a target belongs: refused,
// whether it comes first or last among the step's targets.
TEST(UnusualTargets, NotARegularFileIsRefused)
{
#ifdef _WIN32
    GTEST_SKIP() << "FIFOs and links to devices are POSIX";
#else
    enum Kind { fifo, folder, device_link };
    struct {
        const char* mode;
        bool amiga_side;
        const char* name;
    } const places[] = {
        {"ad", false, "PLAYER.LST"}, {"ad", false, "HALLFAME.LST"}, {"dal", true, "PHIL_10"}, {"dal", true, "PHIL_02"}};
    for (const auto& p : places) {
        const Reference ref = reference(p.mode);
        for (const Kind kind : {fifo, folder, device_link}) {
            const char* kind_name[] = {"a FIFO", "a folder", "a link to /dev/null"};
            const std::string what = std::string(p.mode) + " with " + p.name + " " + kind_name[kind];
            Fixture f(p.mode);
            const std::string target = (p.amiga_side ? f.amiga : f.dos).file(p.name);
            fs::remove(target);
            if (kind == fifo)
                ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0) << what;
            else if (kind == folder) {
                fs::create_directory(target);
                test::write_file(fs::path(target) / "inside", pattern(10, 1));
            } else
                fs::create_symlink("/dev/null", target);
            const State before = f.state();
            // A FIFO must not make the run wait for a reader.
            test::ChildSetup within;
            within.seconds = 10;
            const test::Run r = test::run_kaldoc_as({p.mode, f.amiga.str(), f.dos.str()}, within);
            expect_step_refused(f, before, ref, r,
                                "kaldoc: " + target + ": " + (kind == folder ? "Is a directory" : "not a regular file"),
                                player_file(p.name), what);
            struct stat st {};
            ASSERT_EQ(::lstat(target.c_str(), &st), 0) << what;
            EXPECT_TRUE(kind == fifo ? S_ISFIFO(st.st_mode) : kind == folder ? S_ISDIR(st.st_mode) : S_ISLNK(st.st_mode))
                << what << ": no longer " << kind_name[kind];
        }
    }
#endif
}

// A target that is a link: the file it names is replaced or created, in its
// own folder, and the link stays; a failed step touches neither.
TEST(UnusualTargets, ALinkIsFollowedAndKept)
{
#ifdef _WIN32
    GTEST_SKIP() << "symbolic links need privileges on Windows";
#else
    const Reference ref = reference("ad");
    const Bytes& new_players = ref.complete.dos.at("PLAYER.LST");
    const Bytes& new_fame = ref.complete.dos.at("HALLFAME.LST");
    {
        // Relative to the link's folder, not to where the program runs.
        Fixture f("ad");
        const TempDir other;
        test::write_file(other.path() / "real.lst", pattern(100, 7));
        const std::string link = "../" + other.path().filename().string() + "/real.lst";
        fs::remove(f.dos.file("PLAYER.LST"));
        fs::create_symlink(link, f.dos.file("PLAYER.LST"));
        const test::Run r = test::run_kaldoc({"ad", f.amiga.str(), f.dos.str()});
        EXPECT_EQ(r.status, exit_ok) << r.err;
        EXPECT_EQ(link_text(f.dos.file("PLAYER.LST")), link);
        EXPECT_TRUE(test::read_file(other.path() / "real.lst") == new_players) << "the file linked to is not replaced";
        EXPECT_TRUE(test::read_file(f.dos.file("HALLFAME.LST")) == new_fame);
        EXPECT_EQ(f.leftovers() + test::leftovers(other.path()), "");
    }
    {
        // A dangling link: the file it names is made.
        Fixture f("ad");
        const TempDir other;
        const std::string link = other.file("missing.lst");
        fs::remove(f.dos.file("HALLFAME.LST"));
        fs::create_symlink(link, f.dos.file("HALLFAME.LST"));
        const test::Run r = test::run_kaldoc({"ad", f.amiga.str(), f.dos.str()});
        EXPECT_EQ(r.status, exit_ok) << r.err;
        EXPECT_EQ(link_text(f.dos.file("HALLFAME.LST")), link);
        ASSERT_TRUE(fs::exists(link)) << "the file the dangling link names was not made";
        EXPECT_TRUE(test::read_file(link) == new_fame);
        EXPECT_EQ(f.leftovers() + test::leftovers(other.path()), "");
    }
    {
        // The step fails on a missing input: link and file stay.
        Fixture f("ad");
        const TempDir other;
        test::write_file(other.path() / "real.lst", pattern(100, 7));
        fs::remove(f.dos.file("PLAYER.LST"));
        fs::create_symlink(other.file("real.lst"), f.dos.file("PLAYER.LST"));
        fs::remove(f.amiga.file("PHIL_03"));
        const test::Run r = test::run_kaldoc({"ad", f.amiga.str(), f.dos.str()});
        EXPECT_EQ(r.status, exit_failure);
        EXPECT_EQ(link_text(f.dos.file("PLAYER.LST")), other.file("real.lst"));
        EXPECT_TRUE(test::read_file(other.path() / "real.lst") == pattern(100, 7));
        EXPECT_EQ(f.leftovers() + test::leftovers(other.path()), "");
    }
#endif
}

TEST(UnusualTargets, OwnerAndGroupAreKept)
{
#ifdef _WIN32
    GTEST_SKIP() << "owners are POSIX";
#else
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another owner needs root";
    Fixture f("ad");
    ASSERT_EQ(::chown(f.dos.file("PLAYER.LST").c_str(), 1234, 1234), 0);
    const test::Run r = test::run_kaldoc({"ad", f.amiga.str(), f.dos.str()});
    EXPECT_EQ(r.status, exit_ok) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(f.dos.file("PLAYER.LST").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 1234u);
#endif
}

#ifdef __linux__

// The bytes of one extended attribute of a file; nullopt when it has none.
std::optional<std::string> attribute(const std::string& path, const char* name)
{
    std::string value(4096, '\0');
    const ssize_t n = ::getxattr(path.c_str(), name, value.data(), value.size());
    if (n < 0)
        return std::nullopt;
    value.resize(static_cast<std::size_t>(n));
    return value;
}

#endif

// A replaced file keeps its extended attributes, and with them its ACL;
// a created one has none of another file's.
TEST(UnusualTargets, ExtendedAttributesAndTheAclAreKept)
{
#ifndef __linux__
    GTEST_SKIP() << "the attribute calls of Linux";
#else
    Fixture f("ad");
    const std::string players = f.dos.file("PLAYER.LST");
    std::string value = "kept across a replacement";
    value[4] = '\0'; // attribute values are bytes, not text
    if (::setxattr(players.c_str(), "user.kaldoc-test", value.data(), value.size(), 0) != 0)
        GTEST_SKIP() << "no user attributes on this file system: " << std::strerror(errno);
    // An ACL as the kernel stores it: owner rw, user 1234 rw, group r, mask rw, others r.
    const unsigned char acl_bytes[] = {2,  0, 0, 0,                             // version
                                       1,  0, 6, 0, 255, 255, 255, 255,         // owner
                                       2,  0, 6, 0, 0xD2, 4, 0, 0,              // user 1234
                                       4,  0, 4, 0, 255, 255, 255, 255,         // group
                                       16, 0, 6, 0, 255, 255, 255, 255,         // mask
                                       32, 0, 4, 0, 255, 255, 255, 255};        // others
    const bool acl = ::setxattr(players.c_str(), "system.posix_acl_access", acl_bytes, sizeof acl_bytes, 0) == 0;
    const std::optional<std::string> acl_before = attribute(players, "system.posix_acl_access");
    ASSERT_EQ(acl_before.has_value(), acl);
    fs::remove(f.dos.file("HALLFAME.LST"));
    const test::Run r = test::run_kaldoc({"ad", f.amiga.str(), f.dos.str()});
    ASSERT_EQ(r.status, exit_ok) << r.err;
    EXPECT_TRUE(test::read_file(players) != pattern(sizeof(PlayerList), 501)) << "PLAYER.LST was not replaced";
    EXPECT_EQ(attribute(players, "user.kaldoc-test"), value);
    if (acl)
        EXPECT_EQ(attribute(players, "system.posix_acl_access"), acl_before) << "the ACL is lost";
    else
        std::cout << "no ACLs on this file system: only the attribute was tried\n";
    EXPECT_EQ(attribute(f.dos.file("HALLFAME.LST"), "user.kaldoc-test"), std::nullopt);
#endif
}

#ifndef _WIN32

// Everything below a folder given to `owner`, links themselves included, and
// the folders opened to everyone, so that a run as that user can work there.
void give_to(const fs::path& dir, uid_t owner)
{
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    ASSERT_EQ(::lchown(dir.c_str(), owner, owner), 0);
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        ASSERT_EQ(::lchown(entry.path().c_str(), owner, owner), 0) << entry.path();
}

#endif

#ifndef _WIN32

constexpr long long runner = -1; // the user running the program
constexpr long long nobody_there = -2; // nothing has the name

struct LinkCase {
    bool input;      // the link is an input (PHIL_03) rather than a target (PLAYER.LST)
    long long link;  // owner of the link
    long long named; // owner of what it names
    bool followed;
};

// One `ad` run with a link in a save folder, as `user`: followed, or
// refused with its line and nothing written.
void check_link(const LinkCase& c, uid_t user, const Reference& ref)
{
    const auto uid = [&](long long who) { return static_cast<uid_t>(who == runner ? user : who); };
    const std::string what = std::string(c.input ? "input" : "target") + " link of " + std::to_string(uid(c.link)) +
                             " to " + (c.named == nobody_there ? std::string("nothing") : std::to_string(uid(c.named))) +
                             ", run by " + std::to_string(user);
    Fixture f("ad");
    const TempDir other_dir;
    const std::string name = c.input ? "PHIL_03" : "PLAYER.LST";
    const TempDir& side = c.input ? f.amiga : f.dos;
    const fs::path real = other_dir.path() / "real";
    if (c.named != nobody_there)
        fs::rename(side.file(name), real);
    else
        fs::remove(side.file(name));
    fs::create_symlink(real, side.file(name));
    for (const fs::path& dir : {f.amiga.path(), f.dos.path(), other_dir.path()})
        give_to(dir, user);
    ASSERT_EQ(::lchown(side.file(name).c_str(), uid(c.link), uid(c.link)), 0);
    if (c.named != nobody_there) {
        ASSERT_EQ(::chown(real.c_str(), uid(c.named), uid(c.named)), 0);
        ASSERT_EQ(::chmod(real.c_str(), 0666), 0);
    }
    const Snapshot before = test::snapshot(other_dir.path());
    const State state_before = f.state();
    test::ChildSetup as;
    as.user = user;
    const test::Run r = test::run_kaldoc_as({"ad", f.amiga.str(), f.dos.str()}, as);
    EXPECT_EQ(link_text(side.file(name)), real.string()) << what;
    EXPECT_EQ(f.leftovers() + test::leftovers(other_dir.path()), "") << what;
    if (!c.followed) {
        const std::string why = c.named == nobody_there ? "a link of another user to a file that does not exist"
                                                        : "a link of another user to a file of another owner";
        EXPECT_EQ(r.status, exit_failure) << what;
        EXPECT_EQ(r.err, "kaldoc: " + side.file(name) + ": " + why + "; not followed\n") << what;
        EXPECT_TRUE(test::snapshot(other_dir.path()) == before) << what << ": the file named was written";
        EXPECT_TRUE(f.state().dos == state_before.dos) << what << ": the step wrote";
        return;
    }
    EXPECT_EQ(r.status, exit_ok) << what << ": " << r.err;
    EXPECT_EQ(r.err, "") << what;
    const Bytes& players = ref.complete.dos.at("PLAYER.LST");
    EXPECT_TRUE(c.input || (fs::exists(real) && test::read_file(real) == players)) << what;
    EXPECT_TRUE(test::read_file(f.dos.file("HALLFAME.LST")) == ref.complete.dos.at("HALLFAME.LST")) << what;
}

// Whether this process can run a child as `user`.
bool can_run_as(uid_t user)
{
    test::ChildSetup as;
    as.user = user;
    try {
        return test::run_kaldoc_as({"--version"}, as).status == exit_ok;
    } catch (const std::runtime_error&) {
        return false;
    }
}

#endif

// A link in a save folder is followed when the user running the program
// owns it, or its owner owns what it names too; otherwise the step is
// refused, naming the link, and nothing is written. Root is no exception.
TEST(LinkOwners, FollowedOnlyForTheUserOrWhereLinkAndFileHaveOneOwner)
{
#ifdef _WIN32
    GTEST_SKIP() << "owners of links are POSIX";
#else
    if (::geteuid() != 0)
        GTEST_SKIP() << "links of other users are made by root";
    constexpr long long other = 1234, third = 4321;
    const LinkCase cases[] = {
        {false, runner, runner, true},      {false, runner, other, true}, {false, other, other, true},
        {false, other, third, false},       {false, other, runner, false}, {false, runner, nobody_there, true},
        {false, other, nobody_there, false}, {true, other, other, true},   {true, other, third, false},
    };
    const Reference ref = reference("ad");
    // Root first: without a way to run as another user, its cases still count.
    for (const uid_t user : {uid_t{0}, uid_t{65534}}) {
        if (user != 0 && !can_run_as(user))
            GTEST_SKIP() << "the program cannot be run as user " << user << " here; only root's cases ran";
        for (const LinkCase& c : cases)
            check_link(c, user, ref);
    }
#endif
}

// ---- 7. Error lines ------------------------------------------------------------------

// A line end or another control byte in a name would break the one-line
// rule: it is shown escaped.
TEST(ErrorLines, ControlBytesAreEscaped)
{
    const TempDir top, dos;
#ifndef _WIN32 // Windows allows no control byte in a file name
    const std::string odd = "k\n\r\t\x1b\x7f";
    fs::create_directory(top.path() / test::path_of(odd));
    const test::Run r = test::run_kaldoc({"ad", top.file(odd), dos.str()});
    EXPECT_EQ(r.status, exit_failure);
    EXPECT_EQ(r.err, "kaldoc: " + top.str() + separator + "k\\n\\r\\t\\x1b\\x7f" + separator +
                         "PHIL_03: No such file or directory\n");
#endif

    const test::Run m = test::run_kaldoc({"ad\n/", top.str(), dos.str()});
    EXPECT_EQ(m.status, exit_usage);
    EXPECT_EQ(m.err.rfind("kaldoc: ad\\n/: ", 0), 0u) << m.err;
    EXPECT_EQ(lines(m.err).size(), 1u) << m.err;
}

TEST(ErrorLines, AMissingFolderIsNamedWithTheFileItHolds)
{
    const TempDir top, amiga;
    test::fill_amiga(amiga.path(), {});
    const auto before = visible(amiga.path());
    const std::string dos = top.file("dos");
    const test::Run r = test::run_kaldoc({"da", amiga.str(), dos});
    EXPECT_EQ(r.status, exit_failure);
    ASSERT_FALSE(lines(r.err).empty());
    EXPECT_EQ(lines(r.err)[0], "kaldoc: " + dos + ": No such file or directory (needed for " + dos + separator +
                                   "PLAYER.LST)");
    EXPECT_EQ(differing(visible(amiga.path()), before), "");
}

TEST(ErrorLines, SeveralNamesMatchingIgnoringCaseAreListed)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows file systems match names ignoring case themselves";
#else
    Fixture f("da");
    fs::remove(f.dos.file("PLAYER.LST"));
    test::write_file(f.dos.file("player.lst"), pattern(sizeof(PlayerList), 1));
    test::write_file(f.dos.file("Player.Lst"), pattern(sizeof(PlayerList), 2));
    const State before = f.state();
    const test::Run r = test::run_kaldoc({"da", f.amiga.str(), f.dos.str()});
    EXPECT_EQ(r.status, exit_failure);
    EXPECT_EQ(r.err, "kaldoc: " + f.dos.file("PLAYER.LST") +
                         ": several files match when case is ignored: Player.Lst, player.lst\n");
    EXPECT_EQ(differing(f.state().amiga, before.amiga), "");
#endif
}

// Every bad input of a step has its line, before the step writes nothing.
TEST(ErrorLines, EveryBadInputOfAStepIsReported)
{
    struct {
        const char* mode;
        const char* missing;
        const char* cut;
        std::size_t cut_to;
        std::string cut_reason;
        bool players;
    } const cases[] = {
        {"da", "PLAYER.LST", "HALLFAME.LST", 10, "file is 10 bytes, needs at least 36", true},
        {"dal", "LEVELS.DAT", "LEVEL.LST", 100, "file is 100 bytes, needs at least 3108", false},
    };
    for (const auto& c : cases) {
        const Reference ref = reference(c.mode);
        Fixture f(c.mode);
        fs::remove(f.dos.file(c.missing));
        fs::resize_file(test::path_of(f.dos.file(c.cut)), c.cut_to);
        const State before = f.state();
        const test::Run r = test::run_kaldoc({c.mode, f.amiga.str(), f.dos.str()});
        EXPECT_EQ(r.status, exit_failure) << c.mode;
        auto got = lines(r.err);
        std::sort(got.begin(), got.end());
        std::vector<std::string> want{"kaldoc: " + f.dos.file(c.missing) + ": No such file or directory",
                                      "kaldoc: " + f.dos.file(c.cut) + ": " + c.cut_reason};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << c.mode;
        EXPECT_TRUE(r.out == (c.players ? "" : ref.out)) << "the report" << c.mode;
        const State after = f.state();
        for (const bool step : {true, false}) {
            EXPECT_TRUE(is(step == c.players ? Whole::old : Whole::fresh, after.amiga, before.amiga,
                           ref.complete.amiga, step))
                << c.mode << (step ? ": the player step" : ": the level step");
        }
        EXPECT_EQ(f.leftovers(), "") << c.mode;
    }
}

// ---- 5. Memory bounded by the records -------------------------------------------------

#ifndef _WIN32
constexpr std::uint64_t mib = std::uint64_t{1024} * 1024;
constexpr std::uint64_t memory_bound = 64 * mib;

std::string in_mib(std::uint64_t bytes)
{
    return std::to_string(bytes / mib) + " MiB";
}
#endif

// Existing targets far larger than their records: what the program holds
// must stay near the size of the records, not of the files.
TEST(Memory, HugeLevelFilesAreNotHeldInMemory)
{
#ifdef _WIN32
    GTEST_SKIP() << "peak memory of a child is read with wait4()";
#else
    Fixture f("dal");
    for (std::size_t i = 0; i < level_count; ++i) {
        const fs::path file = f.amiga.path() / level_name(i);
        test::write_file(file, pattern(sizeof(amiga_level), 100 + static_cast<unsigned>(i)));
        fs::resize_file(file, 30 * mib); // sparse: no disk space taken
    }
    const test::Measured m = test::run_kaldoc_measured({"dal", f.amiga.str(), f.dos.str()}, 4 * memory_bound);
    EXPECT_EQ(m.run.status, exit_ok) << "(-1: killed over " << in_mib(4 * memory_bound) << ") " << m.run.err;
    EXPECT_LT(m.peak_bytes, memory_bound) << "peak " << in_mib(m.peak_bytes);
    const Bytes levels = test::read_file(f.dos.file("LEVELS.DAT"));
    const Bytes last = test::read_file(f.amiga.file(level_name(level_count - 1)));
    ASSERT_GE(last.size(), sizeof(dos_level));
    EXPECT_TRUE(std::equal(last.begin(), last.begin() + sizeof(dos_level), levels.end() - sizeof(dos_level)));
#endif
}

TEST(Memory, AHugePhil02IsNotHeldInMemory)
{
#ifdef _WIN32
    GTEST_SKIP() << "peak memory of a child is read with wait4()";
#else
    Fixture f("dal");
    const fs::path phil02 = f.amiga.path() / "PHIL_02";
    fs::resize_file(phil02, 100 * mib);
    const test::Measured m = test::run_kaldoc_measured({"dal", f.amiga.str(), f.dos.str()}, 4 * memory_bound);
    EXPECT_EQ(m.run.status, exit_ok) << "(-1: killed over " << in_mib(4 * memory_bound) << ") " << m.run.err;
    EXPECT_LT(m.peak_bytes, memory_bound) << "peak " << in_mib(m.peak_bytes);
    EXPECT_EQ(fs::file_size(phil02), 100 * mib);
    std::ifstream in(phil02, std::ios::binary);
    in.seekg(offset);
    Bytes list(sizeof(LevelList));
    in.read(reinterpret_cast<char*>(list.data()), static_cast<std::streamsize>(list.size()));
    EXPECT_TRUE(in && list == test::read_file(f.dos.file("LEVEL.LST"))) << "the level list was not written";
#endif
}

// What a small run takes, for scale: the bound above is far over it.
TEST(Memory, ASmallRunStaysFarBelowTheBound)
{
#ifdef _WIN32
    GTEST_SKIP() << "peak memory of a child is read with wait4()";
#else
    Fixture f("ad");
    const test::Measured m = test::run_kaldoc_measured({"ad", f.amiga.str(), f.dos.str()}, 4 * memory_bound);
    EXPECT_EQ(m.run.status, exit_ok) << m.run.err;
    EXPECT_LT(m.peak_bytes, memory_bound / 2) << "peak " << in_mib(m.peak_bytes);
#endif
}

// Unrelated files in a folder cost nothing: the run keeps only the names
// it can use.
TEST(Memory, UnrelatedFilesInAFolderAreNotHeld)
{
#ifdef _WIN32
    GTEST_SKIP() << "peak memory of a child is read with wait4()";
#else
    Fixture small("ad"), large("ad");
    for (int i = 0; i < 300000; ++i) {
        const std::string name = large.dos.file("unrelated-save-file-" + std::to_string(i));
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << name;
        ::close(fd);
    }
    // A name that differs from a target's in case only must still be found.
    fs::rename(large.dos.file("HALLFAME.LST"), large.dos.file("HallFame.lst"));
    const test::Measured base = test::run_kaldoc_measured({"ad", small.amiga.str(), small.dos.str()}, 4 * memory_bound);
    const test::Measured m = test::run_kaldoc_measured({"ad", large.amiga.str(), large.dos.str()}, 4 * memory_bound);
    EXPECT_EQ(base.run.status, exit_ok) << base.run.err;
    EXPECT_EQ(m.run.status, exit_ok) << "(-1: killed over " << in_mib(4 * memory_bound) << ") " << m.run.err;
    EXPECT_LT(m.peak_bytes, base.peak_bytes + mib)
        << "peak " << m.peak_bytes / 1024 << " KiB against " << base.peak_bytes / 1024 << " KiB";
    EXPECT_TRUE(test::read_file(large.dos.file("HallFame.lst")) == test::read_file(small.dos.file("HALLFAME.LST")));
    EXPECT_FALSE(fs::exists(large.dos.file("HALLFAME.LST")));
#endif
}

// ---- 8. Bounded handles, and memory that runs out ---------------------------------

// A level step (111 level files and PHIL_02) under a small limit on open
// files: its staged files are synced in batches.
TEST(Limits, ALevelStepRunsWithThirtyTwoOpenFiles)
{
#ifdef _WIN32
    GTEST_SKIP() << "limits on open files are POSIX";
#else
    for (const char* mode : {"dal"}) {
        const Reference ref = reference(mode);
        Fixture f(mode);
        test::ChildSetup limits;
        limits.open_files = 32;
        const test::Run r = test::run_kaldoc_as({mode, f.amiga.str(), f.dos.str()}, limits);
        EXPECT_EQ(r.status, exit_ok) << mode << ": " << r.err;
        EXPECT_EQ(r.err, "") << mode;
        const State after = f.state();
        EXPECT_TRUE(after.amiga == ref.complete.amiga) << mode;
        EXPECT_TRUE(after.dos == ref.complete.dos) << mode;
        EXPECT_EQ(f.leftovers(), "") << mode;
    }
#endif
}

// Under a limit on address space from too small to start to enough, every
// run either completes or ends with one line and status 1, its steps
// whole and no hidden file left: never an abort.
TEST(Limits, RunningOutOfMemoryEndsWithOneLine)
{
#ifdef _WIN32
    GTEST_SKIP() << "limits on address space are POSIX";
#else
    for (const char* mode : {"dal", "ad"}) {
        const Reference ref = reference(mode);
        bool out_of_memory = false, completed = false, started = false;
        // Coarse steps up to where it starts, then fine ones to where it completes.
        for (std::uint64_t limit = 2 * mib; limit <= 64 * mib && !completed; limit += started ? std::uint64_t{16} * 1024 : mib / 4) {
            const std::string what = std::string(mode) + " in " + std::to_string(limit / 1024) + " KiB";
            Fixture f(mode);
            const State before = f.state();
            test::ChildSetup setup;
            setup.address_space = limit;
            setup.program = test::plain_kaldoc();
            const test::Run r = test::run_kaldoc_as({mode, f.amiga.str(), f.dos.str()}, setup);
            if (r.status == 127)
                continue; // the system could not even start it
            if (!started) {
                started = true;
                limit -= mib / 4; // the stretch just passed, finely
                continue;
            }
            const State after = f.state();
            EXPECT_EQ(f.leftovers(), "") << what;
            if (r.status == exit_ok) {
                completed = true;
                EXPECT_TRUE(after.amiga == ref.complete.amiga && after.dos == ref.complete.dos) << what;
                continue;
            }
            // One line for each step that failed: the player step, then the level step.
            ASSERT_EQ(r.status, exit_failure) << what << ": " << r.err;
            const std::vector<std::string> said = lines(r.err);
            ASSERT_GE(said.size(), 1u) << what;
            ASSERT_LE(said.size(), levels_mode(mode) ? 2u : 1u) << what << ": " << r.err;
            for (const std::string& line : said)
                EXPECT_TRUE(line.starts_with("kaldoc: ") && line.size() > 8) << what << ": " << r.err;
            out_of_memory = out_of_memory || said.back() == "kaldoc: out of memory";
            for (const bool step : {true, false}) {
                EXPECT_NE(whole(after.amiga, before.amiga, ref.complete.amiga, step), Whole::mixed) << what;
                EXPECT_NE(whole(after.dos, before.dos, ref.complete.dos, step), Whole::mixed) << what;
            }
        }
        EXPECT_TRUE(out_of_memory) << mode << ": no run ran out of memory";
        EXPECT_TRUE(completed) << mode << ": no run completed";
    }
#endif
}

// ---- 4. An undo that needs no new space ------------------------------------------------

#ifndef _WIN32

constexpr std::size_t page = 4096;

std::size_t pages(std::size_t bytes)
{
    return (bytes + page - 1) / page;
}

// The operation at which dal's k-th rename of a level file happens in a
// folder where all 111 exist: a kill after it leaves k level files new.
unsigned level_rename(const Reference& ref, std::size_t k)
{
    auto renamed = [&](unsigned n) {
        Fixture f("dal", 1, 0);
        run_forked(f.args(), n, SIGKILL);
        const Snapshot got = visible(f.amiga.path());
        std::size_t fresh = 0;
        for (std::size_t i = 0; i < level_count; ++i) {
            const auto it = got.find(level_name(i));
            fresh += it != got.end() && it->second == ref.complete.amiga.at(level_name(i)) ? 1 : 0;
        }
        return fresh >= k;
    };
    return first_where(1, static_cast<unsigned>(ref.operations) + 1, renamed) - 1;
}

// A dal into `root` whose operation `fail_at` fails, with `room` bytes free
// for it beyond what the folders hold (0: no limit); what went wrong, or "".
// `remount` gives the file system under `root` its size.
template <class Remount>
std::string failed_dal(const fs::path& root, const Reference& ref, unsigned fail_at, std::size_t room, Remount remount)
{
    const fs::path amiga = root / "amiga", dos = root / "dos";
    fs::create_directory(amiga);
    fs::create_directory(dos);
    test::SaveSetup all_levels;
    all_levels.amiga_variant = 1;
    test::fill_amiga(amiga, all_levels);
    test::fill_dos(dos, {});
    const Snapshot before = visible(amiga);
    if (room != 0) {
        struct statvfs vfs {};
        if (::statvfs(root.c_str(), &vfs) != 0)
            return "statvfs failed";
        const std::size_t used = (vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize;
        if (!remount(used + room))
            return std::string("cannot resize the file system: ") + std::strerror(errno);
    }
    fail_operation(fail_at);
    const Outcome o = run_in_process({"kaldoc", "dal", amiga.string(), dos.string()});
    fail_operation(0);

    std::string problems;
    if (o.status != exit_failure)
        problems += " status " + std::to_string(o.status) + ";";
    const auto errors = lines(o.err);
    if (errors.size() != 1 || errors[0].find("Input/output error") == std::string::npos)
        problems += " errors: " + o.err + ";";
    const Snapshot after = visible(amiga);
    if (!is(Whole::old, after, before, ref.complete.amiga, false))
        problems += " level files not put back:" + differing(of_step(after, false), of_step(before, false)) + ";";
    if (!is(Whole::fresh, after, before, ref.complete.amiga, true))
        problems += " the player step is not complete;";
    const std::string left = test::leftovers(amiga) + test::leftovers(dos);
    if (!left.empty())
        problems += " left:" + left + ";";
    return problems;
}

#endif

// The k-th level rename fails on a disk that has room for the step's
// temporary files and no more: putting back the files already replaced
// must not need room for copies of them.
TEST_F(InMemory, UndoOfAFailedCommitNeedsNoSpaceOnAFullDisk)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs a private mount namespace to size a file system";
#else
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs of a given size needs root";
    const Reference ref = reference("dal", 1, 0);
    // Room for the step's temporary files: the level files, the copy of
    // PHIL_02, PHIL_03, and a few pages for a commit record: far less than
    // copies of the 110 level files an undo might want to write.
    const std::size_t room =
        (level_count * pages(sizeof(amiga_level)) + pages(offset + sizeof(LevelList) + 100) + 1 + 32) * page;
    for (const std::size_t k : {std::size_t{56}, level_count}) {
        const unsigned at = level_rename(ref, k);
        const TempDir root;
        // In a child with a mount namespace of its own, which says what went
        // wrong on its standard output.
        const test::Forked child = test::fork_call([&] {
            const std::string dir = root.str();
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64m") != 0)
                return 77;
            auto remount = [&](std::size_t size) {
                const std::string options = "size=" + std::to_string(size);
                return ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT, options.c_str()) == 0;
            };
            const std::string problems = failed_dal(root.path(), ref, at, room, remount);
            return std::fputs(problems.c_str(), stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
        });
        if (child.exited && child.status == 77)
            GTEST_SKIP() << "not permitted to mount a tmpfs in a private mount namespace here";
        EXPECT_TRUE(child.exited && child.status == 0) << "the measuring process failed: " << child.err;
        const std::string& problems = child.out;
        EXPECT_EQ(problems, "") << "level rename " << k << " failing at operation " << at;
    }
#endif
}

// The same failure with space to spare: every replaced file comes back.
TEST_F(InMemory, UndoOfAFailedCommitPutsEveryFileBack)
{
#ifdef _WIN32
    GTEST_SKIP() << "finds the rename by killing runs, which needs fork()";
#else
    const Reference ref = reference("dal", 1, 0);
    for (const std::size_t k : {std::size_t{1}, std::size_t{56}, level_count}) {
        const unsigned at = level_rename(ref, k);
        const TempDir root;
        EXPECT_EQ(failed_dal(root.path(), ref, at, 0, [](std::size_t) { return true; }), "")
            << "level rename " << k << " failing at operation " << at;
    }
#endif
}

} // namespace
} // namespace kaldoc
