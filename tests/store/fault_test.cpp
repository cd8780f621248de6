// Whole runs under faults: every file operation in turn failing, a disk
// that fills up part-way, missing folders, folders where files belong,
// standard output that cannot be written, and two runs at once. Whatever
// happens, each step leaves its files as they were or completely converted,
// says what failed in one line, and leaves no temporary file behind.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cctype>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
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
using test::Snapshot;

// ---- Fixtures ------------------------------------------------------------------

using test::level_name;

// The fixtures are built anew for every run; their bytes are made once.
const Bytes& pattern(std::size_t size, unsigned seed)
{
    return test::shared_pattern(size, seed);
}

// The inputs of a mode and some of its outputs from an earlier run, so that
// both replacing a file and creating one are covered. `variant` changes
// every byte, for runs that must be told apart.
void fill_amiga(const TempDir& dir, const std::string& mode, unsigned variant)
{
    const unsigned v = variant * 1000;
    const bool levels = mode.size() >= 3 && mode[2] == 'l';
    test::write_file(dir.file("PHIL_03"), pattern(sizeof(player_info), v + 1));
    if (!levels)
        return;
    test::write_file(dir.file("PHIL_02"), pattern(offset + sizeof(LevelList) + 100, v + 2));
    // An Amiga to DOS run reads every level; a DOS to Amiga run finds some
    // of them, one under a lower-case name.
    const std::size_t present = mode[0] == 'a' ? level_count : 48;
    for (std::size_t i = 0; i < present; ++i)
        test::write_file(dir.file(level_name(i)), pattern(sizeof(amiga_level), v + 100 + static_cast<unsigned>(i)));
    if (mode[0] == 'd')
        test::write_file(dir.file("phil_7e"), pattern(sizeof(amiga_level), v + 3));
}

void fill_dos(const TempDir& dir, const std::string& mode, unsigned variant)
{
    const unsigned v = variant * 1000 + 500;
    const bool levels = mode.size() >= 3 && mode[2] == 'l';
    if (mode[0] == 'a') {
        // An old player file under a lower-case name; no hall-of-fame file.
        test::write_file(dir.file("player.lst"), pattern(sizeof(PlayerList), v + 1));
        if (levels)
            test::write_file(dir.file("LEVELS.DAT"), pattern(1000, v + 2));
        return;
    }
    test::write_file(dir.file("PLAYER.LST"), pattern(sizeof(PlayerList), v + 3));
    test::write_file(dir.file("HALLFAME.LST"), pattern(sizeof(HallFame), v + 4));
    if (levels) {
        test::write_file(dir.file("LEVEL.LST"), pattern(sizeof(LevelList), v + 5));
        test::write_file(dir.file("LEVELS.DAT"), pattern(level_count * sizeof(dos_level), v + 6));
    }
}

// Both folders, file by file.
struct State {
    Snapshot amiga, dos;
};

struct Fixture {
    std::string mode;
    TempDir amiga, dos;

    explicit Fixture(std::string m, unsigned amiga_variant = 0, unsigned dos_variant = 0) : mode(std::move(m))
    {
        fill_amiga(amiga, mode, amiga_variant);
        fill_dos(dos, mode, dos_variant);
    }
    [[nodiscard]] std::vector<std::string> args() const { return {"kaldoc", mode, amiga.str(), dos.str()}; }
    [[nodiscard]] State state() const { return {test::snapshot(amiga.path()), test::snapshot(dos.path())}; }
};

// ---- What the folders must hold ------------------------------------------------

bool same_ignoring_case(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Whether a file (or a folder standing in for one) belongs to the player
// step; everything else belongs to the level step.
bool player_file(const std::string& relative)
{
    const std::string name = fs::path(relative).begin()->string();
    return same_ignoring_case(name, "PHIL_03") || same_ignoring_case(name, "PLAYER.LST") ||
           same_ignoring_case(name, "HALLFAME.LST");
}

// The files of a failed step as they were before the run, those of a step
// that succeeded as a complete run leaves them.
std::map<std::string, const Bytes*> expected(const Snapshot& before, const Snapshot& complete, bool players_failed,
                                             bool levels_failed)
{
    std::map<std::string, const Bytes*> want;
    auto take = [&want](const Snapshot& from, bool players) {
        for (const auto& [name, bytes] : from)
            if (player_file(name) == players)
                want[name] = &bytes;
    };
    take(players_failed ? before : complete, true);
    take(levels_failed ? before : complete, false);
    return want;
}

bool same_bytes(const Bytes& a, const Bytes& b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// The files that differ, by name: empty when the folder is as it should be.
std::string differences(const std::map<std::string, const Bytes*>& want, const Snapshot& got)
{
    std::string out;
    for (const auto& [name, bytes] : want) {
        const auto it = got.find(name);
        if (it == got.end())
            out += " missing:" + name;
        else if (!same_bytes(it->second, *bytes))
            out += " changed:" + name;
    }
    for (const auto& [name, bytes] : got)
        if (!want.contains(name))
            out += " extra:" + name;
    return out;
}

std::string differences(const State& before, const State& complete, const State& got, bool players_failed,
                        bool levels_failed)
{
    return differences(expected(before.amiga, complete.amiga, players_failed, levels_failed), got.amiga) +
           differences(expected(before.dos, complete.dos, players_failed, levels_failed), got.dos);
}

using test::lines;

// Whether `path` is a file of the step, in one of the fixture's folders:
// one of its outputs or inputs, or a hidden file of the step's own.
bool step_file(const Fixture& f, const std::string& path, bool players)
{
    for (const TempDir* dir : {&f.amiga, &f.dos}) {
        const std::string folder = dir->str() + separator;
        if (path.rfind(folder, 0) != 0)
            continue;
        const std::string name = path.substr(folder.size());
        return name.empty() || name[0] == '.' || player_file(name) == players;
    }
    return false;
}

// A line "kaldoc: <path>: <reason>" naming a file of the failed step, its
// folder (then "(needed for <file>)" may say which file), or one of the
// step's own hidden files (its journal). The path, or empty.
std::string named_path(const Fixture& f, const std::string& line, const std::string& reason, bool players)
{
    const std::string head = "kaldoc: ";
    const std::string middle = ": " + reason;
    if (line.rfind(head, 0) != 0)
        return {};
    const std::size_t at = line.rfind(middle);
    if (at == std::string::npos || at < head.size())
        return {};
    const std::string path = line.substr(head.size(), at - head.size());
    const std::string rest = line.substr(at + middle.size());
    std::string needed;
    if (rest.starts_with(" (needed for ") && rest.ends_with(")"))
        needed = rest.substr(13, rest.size() - 14);
    else if (!rest.empty())
        return {};
    if (path == f.amiga.str() || path == f.dos.str())
        return needed.empty() || step_file(f, needed, players) ? path : std::string{};
    return needed.empty() && step_file(f, path, players) ? path : std::string{};
}

// ---- Running the program -----------------------------------------------------

using Outcome = test::InProcess;

Outcome run_in_process(const Fixture& f)
{
    return test::run_in_process(f.args());
}

// What a run without faults leaves in the folders of a fixture like this one.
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
    const Outcome o = run_in_process(f);
    r.operations = operations_done() - start;
    EXPECT_EQ(o.status, exit_ok) << mode << ": " << o.err;
    EXPECT_EQ(o.err, "") << mode;
    r.complete = f.state();
    r.out = o.out;
    return r;
}

bool levels_mode(const std::string& mode)
{
    return mode.size() >= 3 && mode[2] == 'l';
}

// ---- Every operation failing in turn -------------------------------------------

// Hundreds of whole runs, each syncing up to 112 new files: in memory.
using EveryOperation = test::InMemoryWith<const char*>;

// Fails operation 1, 2, ... of a whole run until a run gets through. The
// last operations of a run are the renames of its commit: failing the k-th
// of them shows that the k - 1 renames before it are put back.
TEST_P(EveryOperation, FailingLeavesTheFilesOfItsStepAsTheyWere)
{
    const std::string mode = GetParam();
    const Reference ref = reference(mode);
    // The player step comes first; the level step's operations follow.
    const unsigned long player_operations =
        levels_mode(mode) ? reference(mode.substr(0, 2)).operations : ref.operations;
    ASSERT_GT(ref.operations, 0u);

    unsigned long n = 1;
    for (; n <= ref.operations + 1; ++n) {
        Fixture f(mode);
        fail_operation(static_cast<unsigned>(n));
        const Outcome o = run_in_process(f);
        fail_operation(0);
        const State after = f.state();
        const std::string what = mode + ", operation " + std::to_string(n);
        if (o.status == exit_ok) {
            EXPECT_EQ(o.err, "") << what;
            EXPECT_EQ(differences(ref.before, ref.complete, after, false, false), "") << what;
            break;
        }
        const bool players_failed = n <= player_operations;
        EXPECT_EQ(o.status, exit_failure) << what;
        const auto errors = lines(o.err);
        ASSERT_EQ(errors.size(), 1u) << what << ": " << o.err;
        EXPECT_NE(named_path(f, errors[0], "Input/output error", players_failed), "") << what << ": " << o.err;
        EXPECT_EQ(o.out, players_failed ? "" : ref.out) << what;
        const std::string diff = differences(ref.before, ref.complete, after, players_failed, !players_failed);
        ASSERT_EQ(diff, "") << what << ": " << o.err;
    }
    EXPECT_EQ(n, ref.operations + 1) << mode << ": the run must get through once no operation fails";
}

INSTANTIATE_TEST_SUITE_P(Modes, EveryOperation, testing::Values("ad", "da", "adl", "dal"),
                         [](const testing::TestParamInfo<const char*>& p) { return std::string(p.param); });

// ---- The built program -------------------------------------------------------

// A folder that is missing, a folder where an input is expected, a folder
// where a target would go: the step that meets it fails and changes nothing.
TEST(RealFaults, FoldersWhereFilesBelongOrNoFolderAtAll)
{
    struct {
        const char* mode;
        bool amiga_side;
        std::string_view name; // made a folder; empty: the whole folder is missing
        std::vector<std::string> named; // by the error lines, in order
        bool players_fail, levels_fail;
    } const cases[] = {
        {"ad", false, "", {"PLAYER.LST"}, true, false},
        {"da", true, "", {"PHIL_03"}, true, false},
        {"adl", false, "", {"PLAYER.LST", "LEVEL.LST"}, true, true},
        {"dal", true, "", {"PHIL_03", "PHIL_02"}, true, true},
        // Inputs.
        {"ad", true, "PHIL_03", {"PHIL_03"}, true, false},
        {"da", false, "HALLFAME.LST", {"HALLFAME.LST"}, true, false},
        {"adl", true, "PHIL_25", {"PHIL_25"}, false, true},
        {"dal", false, "LEVELS.DAT", {"LEVELS.DAT"}, false, true},
        // Targets: the other targets of the step stay as they were too.
        {"ad", false, "HALLFAME.LST", {"HALLFAME.LST"}, true, false},
        {"da", true, "PHIL_03", {"PHIL_03"}, true, false},
        {"adl", false, "LEVELS.DAT", {"LEVELS.DAT"}, false, true},
        {"dal", true, "PHIL_50", {"PHIL_50"}, false, true},
    };
    for (const auto& c : cases) {
        const std::string what = std::string(c.mode) + " with " + (c.amiga_side ? "Amiga " : "DOS ") +
                                 (c.name.empty() ? "folder missing" : std::string(c.name) + " a folder");
        const Reference ref = reference(c.mode);
        Fixture f(c.mode);
        const TempDir& side = c.amiga_side ? f.amiga : f.dos;
        State before = ref.before;
        Snapshot& side_before = c.amiga_side ? before.amiga : before.dos;
        if (c.name.empty()) {
            fs::remove_all(side.path());
            side_before.clear();
        } else {
            const std::string name(c.name);
            fs::remove(side.file(name));
            fs::create_directory(side.file(name));
            test::write_file(fs::path(side.file(name)) / "inside", pattern(10, 1));
            side_before.erase(name);
            side_before[(fs::path(name) / "inside").string()] = pattern(10, 1);
        }

        const test::Run o = test::run_kaldoc({f.mode, f.amiga.str(), f.dos.str()});
        EXPECT_EQ(o.status, exit_failure) << what;
        const auto errors = lines(o.err);
        ASSERT_EQ(errors.size(), c.named.size()) << what << ": " << o.err;
        for (std::size_t k = 0; k < errors.size(); ++k) {
            // A missing folder is named itself, with the file it was needed for.
            const std::string start = c.name.empty() ? "kaldoc: " + side.str() + ": " : "kaldoc: " + side.file(c.named[k]) + ": ";
            EXPECT_EQ(errors[k].rfind(start, 0), 0u) << what << ": " << o.err;
            if (c.name.empty()) {
                EXPECT_NE(errors[k].find("(needed for " + side.file(c.named[k]) + ")"), std::string::npos) << o.err;
            }
        }
        EXPECT_EQ(o.out, c.players_fail ? "" : ref.out) << what;
        State after;
        after.amiga = fs::exists(f.amiga.path()) ? test::snapshot(f.amiga.path()) : Snapshot{};
        after.dos = fs::exists(f.dos.path()) ? test::snapshot(f.dos.path()) : Snapshot{};
        EXPECT_EQ(differences(before, ref.complete, after, c.players_fail, c.levels_fail), "") << what;
    }
}

// The outcome of the built program in a child process, started with the
// fixture's arguments but the program name.
Outcome outcome(const test::Run& r)
{
    return {r.status, r.out, r.err};
}

std::vector<std::string> program_args(const std::vector<std::string>& args)
{
    return {args.begin() + 1, args.end()};
}

// A disk that fills up part-way through a write: the file size limit makes
// the write stop short, then fail with "File too large".
TEST(RealFaults, AWriteThatStopsPartWayChangesNothing)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no file size limit to stop a write part-way";
#else
    struct {
        const char* mode;
        std::uint64_t limit;
        bool players_fail, levels_fail;
    } const cases[] = {
        {"ad", 1000, true, false},      // PLAYER.LST is 2560 bytes
        {"da", 1000, true, false},      // PHIL_03 is 2048
        {"ad", 2559, true, false},      // one byte short
        {"adl", 100000, false, true},   // LEVELS.DAT is 170496
        {"dal", 100000, false, true},   // the copy of PHIL_02 is 208448
        {"adl", 2000, true, true},      // and LEVEL.LST is 3108
        {"dal", 1000, true, true},      // every level file is 2048
    };
    for (const auto& c : cases) {
        const std::string what = std::string(c.mode) + ", limit " + std::to_string(c.limit);
        const Reference ref = reference(c.mode);
        Fixture f(c.mode);
        test::ChildSetup limit;
        limit.file_size = c.limit;
        limit.file_size_fails = true;
        const Outcome o = outcome(test::run_kaldoc_as(program_args(f.args()), limit));
        EXPECT_EQ(o.status, exit_failure) << what << ": " << o.err;
        const auto errors = lines(o.err);
        ASSERT_EQ(errors.size(), std::size_t(c.players_fail) + std::size_t(c.levels_fail)) << what << ": " << o.err;
        EXPECT_NE(named_path(f, errors[0], "File too large", c.players_fail), "") << what << ": " << o.err;
        if (c.players_fail && c.levels_fail) {
            EXPECT_NE(named_path(f, errors[1], "File too large", false), "") << what << ": " << o.err;
        }
        EXPECT_EQ(o.out, c.players_fail ? "" : ref.out) << what;
        EXPECT_EQ(differences(ref.before, ref.complete, f.state(), c.players_fail, c.levels_fail), "") << what;
    }
#endif
}

// An input that is a FIFO is refused at once as not a regular file: opening
// it must not wait for a writer that never comes.
TEST(RealFaults, InputThatIsAFifo)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no FIFO in its file system";
#else
    struct {
        const char* mode;
        bool amiga_side;
        std::string name;
        bool players_fail, levels_fail;
    } const cases[] = {
        {"ad", true, "PHIL_03", true, false},
        {"da", false, "HALLFAME.LST", true, false},
        {"dal", false, "LEVELS.DAT", false, true},
        {"adl", true, "PHIL_7E", false, true},
    };
    for (const auto& c : cases) {
        const std::string what = std::string(c.mode) + " with " + c.name + " a FIFO";
        const Reference ref = reference(c.mode);
        Fixture f(c.mode);
        const TempDir& side = c.amiga_side ? f.amiga : f.dos;
        fs::remove(side.file(c.name));
        ASSERT_EQ(::mkfifo(side.file(c.name).c_str(), 0600), 0) << what;
        State before = ref.before;
        (c.amiga_side ? before.amiga : before.dos)[c.name] = {};

        const Outcome o = outcome(test::run_kaldoc_within(program_args(f.args()), 10));
        EXPECT_EQ(o.status, exit_failure) << what << " (-1: still waiting after 10 s)";
        EXPECT_EQ(o.err, "kaldoc: " + side.file(c.name) + ": not a regular file\n") << what;
        EXPECT_EQ(o.out, c.players_fail ? "" : ref.out) << what;
        EXPECT_EQ(differences(before, ref.complete, f.state(), c.players_fail, c.levels_fail), "") << what;
    }
#endif
}

// The report cannot be written: the run fails, but the files it converted
// are complete.
TEST(RealFaults, StandardOutputThatCannotBeWritten)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no device that is always full";
#else
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full here";
    for (const char* mode : {"ad", "da", "adl", "dal"}) {
        const Reference ref = reference(mode);
        Fixture f(mode);
        const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full, 0) << mode;
        const Outcome o = outcome(test::Running(program_args(f.args()), full).wait());
        ::close(full);
        EXPECT_EQ(o.status, exit_failure) << mode;
        EXPECT_EQ(o.err, "kaldoc: standard output: No space left on device\n") << mode;
        EXPECT_EQ(differences(ref.before, ref.complete, f.state(), false, false), "") << mode;
    }
#endif
}

// The files of `got` that are neither the first nor the second run's
// version, by name, and any that either run would have and `got` lacks.
std::string neither(const Snapshot& got, const Snapshot& one, const Snapshot& two)
{
    std::string out;
    for (const auto& [name, bytes] : got) {
        const auto a = one.find(name);
        const auto b = two.find(name);
        if (!(a != one.end() && same_bytes(a->second, bytes)) && !(b != two.end() && same_bytes(b->second, bytes)))
            out += " " + name;
    }
    for (const auto& [name, bytes] : one)
        if (!got.contains(name))
            out += " missing:" + name;
    return out;
}

// Two runs of `mode` at once, writing into the same folder: from the same
// source folder, or from two sources with different content (variants 1
// and 2; the shared target starts as variant 0).
void two_runs_at_once(const std::string& mode, bool same_source, int round)
{
    const bool to_dos = mode[0] == 'a';
    const unsigned second_variant = same_source ? 1 : 2;
    const Reference one = to_dos ? reference(mode, 1, 0) : reference(mode, 0, 1);
    const Reference two = to_dos ? reference(mode, second_variant, 0) : reference(mode, 0, second_variant);
    const std::string what = mode + (same_source ? ", same source" : ", two sources") + ", round " +
                             std::to_string(round);

    Fixture first(mode, to_dos ? 1 : 0, to_dos ? 0 : 1);
    Fixture second(mode, to_dos ? second_variant : 0, to_dos ? 0 : second_variant);
    const TempDir& target = to_dos ? first.dos : first.amiga;
    std::vector<std::string> args2 = same_source ? first.args() : second.args();
    args2[to_dos ? 3 : 2] = target.str();

    test::Running a(program_args(first.args()));
    test::Running b(program_args(args2));
    const Outcome ra = outcome(a.wait());
    const Outcome rb = outcome(b.wait());
    EXPECT_EQ(ra.status, exit_ok) << what << ": " << ra.err;
    EXPECT_EQ(rb.status, exit_ok) << what << ": " << rb.err;
    EXPECT_EQ(ra.out, one.out) << what;
    EXPECT_EQ(rb.out, two.out) << what;
    const Snapshot& done1 = to_dos ? one.complete.dos : one.complete.amiga;
    const Snapshot& done2 = to_dos ? two.complete.dos : two.complete.amiga;
    EXPECT_EQ(neither(test::snapshot(target.path()), done1, done2), "") << what;
}

// Each target ends as the complete output of one of the runs, never a mix,
// and neither run trips over the other's temporary files.
TEST(RealFaults, TwoRunsAtOnce)
{
    for (const char* mode : {"adl", "dal"})
        for (const bool same_source : {true, false})
            for (int round = 0; round < 4; ++round)
                two_runs_at_once(mode, same_source, round);
}

} // namespace
} // namespace kaldoc
