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

#include <algorithm>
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
using test::lines;
using test::pattern;
using Fixture = test::SaveSet;
using State = test::SaveState;
using Reference = test::SaveResult;
using Outcome = test::InProcess;

// The save sets here hold what each mode reads and some of what it writes,
// in folders.
test::SaveSetup for_mode(const std::string& mode, unsigned amiga_variant = 0, unsigned dos_variant = 0)
{
    return {mode, test::Layout::for_mode, false, false, amiga_variant, dos_variant};
}

const Reference& reference(const std::string& mode, unsigned amiga_variant = 0, unsigned dos_variant = 0)
{
    return test::reference(for_mode(mode, amiga_variant, dos_variant));
}

// What a run leaves when the steps named failed failed and the others got
// through, against what it left; empty when they agree.
std::string differences(const Reference& ref, const State& got, bool players_failed, bool levels_failed)
{
    return test::differing(got, test::wanted(ref, !players_failed, !levels_failed));
}

// Whether `path` is a file of the step, in one of the save set's folders:
// one of its outputs or inputs, or a hidden file of the step's own; the
// image, or a file of the step inside it.
bool step_file(const Fixture& f, const std::string& path, bool players)
{
    for (const TempDir* dir : {&f.amiga, &f.dos}) {
        const std::string folder = dir->str() + separator;
        if (path.rfind(folder, 0) != 0)
            continue;
        std::string name = path.substr(folder.size());
        if (f.setup.image && dir == &f.amiga) {
            const std::string image = f.amiga_side();
            if (path == image || path.rfind(image + ".~", 0) == 0)
                return true;
            if (path.rfind(image + "/", 0) == 0)
                name = path.substr(image.size() + 1);
        }
        return name.empty() || name[0] == '.' || test::player_file(name) == players;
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

// ---- Every operation failing in turn -------------------------------------------

// One row of the sweep: a mode, with -b or not, the Amiga side in a folder
// or in an image, and what the save set holds.
struct Sweep {
    const char* mode;
    bool backup;
    bool image;
    test::Layout layout;
};

std::string name_of(const Sweep& s)
{
    return std::string(s.mode) + (s.backup ? "_b" : "") + (s.image ? "_image" : "_folder") +
           (s.layout == test::Layout::every_file ? "_every_file" : "");
}

void PrintTo(const Sweep& s, std::ostream* os)
{
    *os << name_of(s);
}

// Each mode with and without -b, in a folder holding what the mode reads
// and some of what it writes, and in an image holding every file; the
// player modes also in folders holding every file, all of them replaced.
std::vector<Sweep> sweeps()
{
    std::vector<Sweep> out;
    for (const char* mode : {"ad", "da", "adl", "dal"})
        for (const bool backup : {false, true}) {
            out.push_back({mode, backup, false, test::Layout::for_mode});
            out.push_back({mode, backup, true, test::Layout::every_file});
            if (!test::levels_mode(mode))
                out.push_back({mode, backup, false, test::Layout::every_file});
        }
    return out;
}

// With -b, every file a complete run replaced is kept by its name and
// ".~1~" as it was (an image as a whole), and none is kept where nothing
// was replaced.
void expect_kept(const Reference& ref, const std::string& what)
{
    const bool to_dos = ref.setup.mode[0] == 'a';
    const Snapshot& before = to_dos ? ref.before.dos : ref.before.amiga;
    const Snapshot& complete = to_dos ? ref.complete.dos : ref.complete.amiga;
    std::size_t replaced = 0;
    for (const auto& [name, bytes] : before) {
        const auto now = complete.find(name);
        if (now == complete.end() || now->second == bytes)
            continue;
        ++replaced;
        // On Windows the backup of a name found ignoring case may take the
        // letters asked for.
        const std::string backup = test::as_kept(name + ".~1~");
        const auto kept = std::find_if(complete.begin(), complete.end(),
                                       [&backup](const auto& e) { return test::as_kept(e.first) == backup; });
        EXPECT_TRUE(kept != complete.end() && kept->second == bytes) << what << ": " << name << " not kept";
    }
    EXPECT_GT(replaced, 0u) << what;
    const auto backups = std::count_if(complete.begin(), complete.end(),
                                       [](const auto& e) { return e.first.ends_with(".~1~"); });
    EXPECT_EQ(static_cast<std::size_t>(backups), replaced) << what;
}

// Hundreds of whole runs, each syncing up to 112 new files: in memory.
using EveryOperation = test::InMemoryWith<Sweep>;

// Fails operation 1, 2, ... of a whole run until a run gets through. The
// last operations of a run are the renames of its commit: failing the k-th
// of them shows that the k - 1 renames before it are put back. With -b, a
// failed step keeps no backup; into an image, the step that failed leaves
// its files inside as they were and the rest of the image as it was.
TEST_P(EveryOperation, FailingLeavesTheFilesOfItsStepAsTheyWere)
{
    const Sweep& row = GetParam();
    test::SaveSetup setup{row.mode, row.layout, row.backup, row.image, 0, 0};
    // Variant 1 of the Amiga side has every level file.
    setup.amiga_variant = row.image ? 1 : 0;
    const Reference& ref = test::reference(setup);
    ASSERT_GT(ref.operations, 0u);
    if (row.backup)
        expect_kept(ref, name_of(row));

    // Inside an image a step dates what it changes to the second, so a block
    // whose only change would be that date (the root's, dated by the step
    // before) drops out when two steps of one run fall in the same second:
    // a run there may take a few operations fewer or more than the reference.
    const unsigned long slack = row.image ? 8 : 0;
    unsigned long n = 1;
    for (; n <= ref.operations + 1 + slack; ++n) {
        const Fixture f(setup);
        fail_operation(static_cast<unsigned>(n));
        const Outcome o = test::run_in_process(f.args());
        fail_operation(0);
        const State after = f.state();
        const std::string what = name_of(row) + ", operation " + std::to_string(n);
        EXPECT_EQ(f.leftovers(), "") << what;
        if (o.status == exit_ok) {
            EXPECT_EQ(o.err, "") << what;
            EXPECT_EQ(test::differing(after, ref.complete), "") << what;
            break;
        }
        const bool players_failed = n <= ref.player_operations;
        EXPECT_EQ(o.status, exit_failure) << what;
        const auto errors = lines(o.err);
        ASSERT_EQ(errors.size(), 1u) << what << ": " << o.err;
        EXPECT_NE(named_path(f, errors[0], "Input/output error", players_failed), "") << what << ": " << o.err;
        EXPECT_EQ(o.out, players_failed ? "" : ref.out) << what;
        ASSERT_EQ(differences(ref, after, players_failed, !players_failed), "") << what << ": " << o.err;
    }
    EXPECT_LE(n, ref.operations + 1 + slack) << name_of(row) << ": the run must get through once no operation fails";
    EXPECT_GE(n + slack, ref.operations + 1) << name_of(row) << ": the run got through with operations left to fail";
}

INSTANTIATE_TEST_SUITE_P(Modes, EveryOperation, testing::ValuesIn(sweeps()),
                         [](const testing::TestParamInfo<Sweep>& p) { return name_of(p.param); });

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
        Reference ref = reference(c.mode);
        const Fixture f(for_mode(c.mode));
        const TempDir& side = c.amiga_side ? f.amiga : f.dos;
        Snapshot& side_before = c.amiga_side ? ref.before.amiga : ref.before.dos;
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
        after.amiga = fs::exists(f.amiga.path()) ? test::visible(f.amiga.path()) : Snapshot{};
        after.dos = fs::exists(f.dos.path()) ? test::visible(f.dos.path()) : Snapshot{};
        EXPECT_EQ(differences(ref, after, c.players_fail, c.levels_fail), "") << what;
        EXPECT_EQ(f.leftovers(), "") << what;
    }
}

// The outcome of the built program in a child process.
Outcome outcome(const test::Run& r)
{
    return {r.status, r.out, r.err};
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
        const Reference& ref = reference(c.mode);
        const Fixture f(for_mode(c.mode));
        test::ChildSetup limit;
        limit.file_size = c.limit;
        limit.file_size_fails = true;
        const Outcome o = outcome(test::run_kaldoc_as(f.program_args(), limit));
        EXPECT_EQ(o.status, exit_failure) << what << ": " << o.err;
        const auto errors = lines(o.err);
        ASSERT_EQ(errors.size(), std::size_t(c.players_fail) + std::size_t(c.levels_fail)) << what << ": " << o.err;
        EXPECT_NE(named_path(f, errors[0], "File too large", c.players_fail), "") << what << ": " << o.err;
        if (c.players_fail && c.levels_fail) {
            EXPECT_NE(named_path(f, errors[1], "File too large", false), "") << what << ": " << o.err;
        }
        EXPECT_EQ(o.out, c.players_fail ? "" : ref.out) << what;
        EXPECT_EQ(differences(ref, f.state(), c.players_fail, c.levels_fail), "") << what;
        EXPECT_EQ(f.leftovers(), "") << what;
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
        Reference ref = reference(c.mode);
        const Fixture f(for_mode(c.mode));
        const TempDir& side = c.amiga_side ? f.amiga : f.dos;
        fs::remove(side.file(c.name));
        ASSERT_EQ(::mkfifo(side.file(c.name).c_str(), 0600), 0) << what;
        (c.amiga_side ? ref.before.amiga : ref.before.dos)[c.name] = {};

        test::ChildSetup within;
        within.seconds = 10;
        const Outcome o = outcome(test::run_kaldoc_as(f.program_args(), within));
        EXPECT_EQ(o.status, exit_failure) << what << " (-1: still waiting after 10 s)";
        EXPECT_EQ(o.err, "kaldoc: " + side.file(c.name) + ": not a regular file\n") << what;
        EXPECT_EQ(o.out, c.players_fail ? "" : ref.out) << what;
        EXPECT_EQ(differences(ref, f.state(), c.players_fail, c.levels_fail), "") << what;
        EXPECT_EQ(f.leftovers(), "") << what;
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
        const Reference& ref = reference(mode);
        const Fixture f(for_mode(mode));
        const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full, 0) << mode;
        const Outcome o = outcome(test::Running(f.program_args(), full).wait());
        ::close(full);
        EXPECT_EQ(o.status, exit_failure) << mode;
        EXPECT_EQ(o.err, "kaldoc: standard output: No space left on device\n") << mode;
        EXPECT_EQ(differences(ref, f.state(), false, false), "") << mode;
        EXPECT_EQ(f.leftovers(), "") << mode;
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
        if (!(a != one.end() && a->second == bytes) && !(b != two.end() && b->second == bytes))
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
    const Reference& one = to_dos ? reference(mode, 1, 0) : reference(mode, 0, 1);
    const Reference& two = to_dos ? reference(mode, second_variant, 0) : reference(mode, 0, second_variant);
    const std::string what = mode + (same_source ? ", same source" : ", two sources") + ", round " +
                             std::to_string(round);

    const Fixture first(for_mode(mode, to_dos ? 1 : 0, to_dos ? 0 : 1));
    const Fixture second(for_mode(mode, to_dos ? second_variant : 0, to_dos ? 0 : second_variant));
    const TempDir& target = to_dos ? first.dos : first.amiga;
    std::vector<std::string> args2 = same_source ? first.args() : second.args();
    args2[to_dos ? 3 : 2] = target.str();

    test::Running a(first.program_args());
    test::Running b({args2.begin() + 1, args2.end()});
    const Outcome ra = outcome(a.wait());
    const Outcome rb = outcome(b.wait());
    EXPECT_EQ(ra.status, exit_ok) << what << ": " << ra.err;
    EXPECT_EQ(rb.status, exit_ok) << what << ": " << rb.err;
    EXPECT_EQ(ra.out, one.out) << what;
    EXPECT_EQ(rb.out, two.out) << what;
    const Snapshot& done1 = to_dos ? one.complete.dos : one.complete.amiga;
    const Snapshot& done2 = to_dos ? two.complete.dos : two.complete.amiga;
    EXPECT_EQ(neither(test::visible(target.path()), done1, done2), "") << what;
    EXPECT_EQ(test::leftovers(target.path()), "") << what;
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
