/*
 * Checks the command line of the converter from the outside: how a mode string becomes file names,
 * which steps it starts, and what the user gets back. One test calls make_paths directly; the rest
 * hand an argument list to the program and compare its exit status, standard output and standard
 * error, then look at the folders it worked on. Each run gets fresh temporary Amiga and DOS
 * folders or ones whose contents are checked to be unchanged, so cases cannot feed each other.
 * make_amiga supplies the complete input for the dispatch tests, which may then take a file away
 * to force a failure.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "fileio.h"
#include "records.h"
#include "support.h"

namespace kaldoc {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::run_kaldoc;
using test::TempDir;

// Compared as a whole with the program's output, so spacing and the final newline count.
constexpr std::string_view usage_lines =
    "kaldoc ad|da[l][nn] <Amiga_path> <DOS_path>\n"
    "   ad - Amiga->DOS conversion\n"
    "   da - DOS->Amiga conversion\n"
    "    l - levels transfered too\n"
    "   nn - number of the levelset\n";

// A mode of four or five characters gives its last two to the extensions: adl07 ends in 07, hence
// LEVEL.L07 and LEVELS.D07. In adl1 the last two are l1, so the l that asks for levels is also
// part of the set name and gives LEVEL.Ll1. Six characters, as in adl123, fall back to the default
// names.
TEST(Paths, DefaultAndNumberedNames)
{
    const std::string s(1, separator);
    struct {
        std::string mode, list, players, fame, levels;
    } const cases[] = {
        {"ad", "LEVEL.LST", "PLAYER.LST", "HALLFAME.LST", "LEVELS.DAT"},
        {"adl", "LEVEL.LST", "PLAYER.LST", "HALLFAME.LST", "LEVELS.DAT"},
        {"adl07", "LEVEL.L07", "PLAYER.L07", "HALLFAME.L07", "LEVELS.D07"},
        {"ad07", "LEVEL.L07", "PLAYER.L07", "HALLFAME.L07", "LEVELS.D07"},
        {"adl1", "LEVEL.Ll1", "PLAYER.Ll1", "HALLFAME.Ll1", "LEVELS.Dl1"},
        {"da_x9", "LEVEL.Lx9", "PLAYER.Lx9", "HALLFAME.Lx9", "LEVELS.Dx9"},
        {"adl123", "LEVEL.LST", "PLAYER.LST", "HALLFAME.LST", "LEVELS.DAT"},
    };
    const std::string dos_dir = "C:" + s + "GAME";
    const std::string dos_prefix = dos_dir + s;
    for (const auto& c : cases) {
        const Paths p = make_paths(c.mode, "A:", dos_dir);
        EXPECT_EQ(p.PHIL_, "A:" + s + "PHIL_") << c.mode;
        EXPECT_EQ(p.PHIL_02, "A:" + s + "PHIL_02");
        EXPECT_EQ(p.PHIL_03, "A:" + s + "PHIL_03");
        EXPECT_EQ(p.LEVEL_LST, dos_prefix + c.list) << c.mode;
        EXPECT_EQ(p.PLAYER_LST, dos_prefix + c.players) << c.mode;
        EXPECT_EQ(p.HALLFAME_LST, dos_prefix + c.fame) << c.mode;
        EXPECT_EQ(p.LEVELS_DAT, dos_prefix + c.levels) << c.mode;
    }
    // A trailing separator is kept, so it doubles; any length fits.
    const std::string long_dir(300, 'd');
    EXPECT_EQ(make_paths("ad", long_dir, "dos" + s).PLAYER_LST, "dos" + s + s + "PLAYER.LST");
    EXPECT_EQ(make_paths("ad", long_dir, "dos").PHIL_03, long_dir + s + "PHIL_03");
}

// Usage errors never touch a file.
TEST(CommandLine, UsageAndExitStatus)
{
    const std::string usage(usage_lines);
    TempDir amiga, dos;
    // A convertible player file is present, so a run that wrongly went ahead would leave output in
    // the DOS folder.
    test::write_file(amiga.file("PHIL_03"), test::pattern(sizeof(player_info), 1));
    const auto before_a = test::snapshot(amiga.path());

    struct {
        std::vector<std::string> args;
        int status;
        std::string out;
    } const cases[] = {
        {{}, exit_usage, usage},
        {{"ad", amiga.str()}, exit_usage, usage},
        {{"-h"}, exit_ok, usage},
        {{"--help", amiga.str(), dos.str()}, exit_ok, usage},
        {{"x", amiga.str(), dos.str()}, exit_usage, "Unknown option; usage:\n" + usage},
        {{"AD", amiga.str(), dos.str()}, exit_usage, "Unknown option; usage:\n" + usage},
        {{"", amiga.str(), dos.str()}, exit_usage, "Unknown option; usage:\n" + usage},
    };
    for (const auto& c : cases) {
        const auto r = run_kaldoc(c.args);
        // The first case has no arguments, and args[0] would be out of range there.
        const std::string what = c.args.empty() ? "(no arguments)" : c.args[0];
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.out, c.out) << what;
        // Usage text goes to standard output even when the status reports an error.
        EXPECT_EQ(r.err, "") << what;
        EXPECT_EQ(test::snapshot(amiga.path()), before_a) << what;
        EXPECT_TRUE(fs::is_empty(dos.path())) << what;
    }
}

TEST(CommandLine, Version)
{
    const auto r = run_kaldoc({"--version"});
    EXPECT_EQ(r.status, exit_ok);
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // version number open.
    EXPECT_EQ(r.out.rfind("kaldoc ", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST(CommandLine, RefusesASeparatorInTheSetName)
{
    TempDir amiga, dos;
    test::write_file(amiga.file("PHIL_03"), test::pattern(sizeof(player_info), 1));
    for (const std::string mode : {"ad/x", "adl\\", "da/1"}) {
        const auto r = run_kaldoc({mode, amiga.str(), dos.str()});
        EXPECT_EQ(r.status, exit_usage) << mode;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "kaldoc: " + mode + ": a level set name cannot contain a path separator\n");
        EXPECT_TRUE(fs::is_empty(dos.path()));
    }
}

#ifndef _WIN32
TEST(CommandLine, StandardOutputClosedByItsReader)
{
    TempDir amiga, dos;
    test::write_file(amiga.file("PHIL_03"), test::pattern(sizeof(player_info), 7));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    // The read end is already closed, so output written to this pipe fails with EPIPE. The program
    // has to survive SIGPIPE to report that through its own status.
    test::Running running({"ad", amiga.str(), dos.str()}, fds[1]);
    ::close(fds[1]);
    const test::Run r = running.wait();

    EXPECT_EQ(r.status, exit_failure) << "(-1: ended by a signal)";
    EXPECT_EQ(r.err, "kaldoc: standard output: Broken pipe\n");
    // The conversion itself is complete; only the report was lost, yet the status still says
    // failure.
    EXPECT_EQ(fs::file_size(dos.file("PLAYER.LST")), sizeof(PlayerList));
    EXPECT_EQ(fs::file_size(dos.file("HALLFAME.LST")), sizeof(HallFame));
}
#endif

// An Amiga folder with a player block and a full set of level files.
void make_amiga(const TempDir& amiga)
{
    test::write_file(amiga.file("PHIL_03"), test::pattern(sizeof(player_info), 7));
    test::write_file(amiga.file("PHIL_02"), test::pattern(offset + sizeof(LevelList), 8));
    for (unsigned i = 0; i < level_count; ++i) {
        // Five characters of prefix, two hex digits and the terminator fill the eight bytes
        // exactly. Numbering starts at 16, so level 0 is PHIL_10 and level 15 is PHIL_1F. A third
        // digit would make snprintf return 8 and stop the test.
        char name[8];
        ASSERT_EQ(std::snprintf(name, sizeof name, "PHIL_%02X", i + 16), 7);
        test::write_file(amiga.file(name), test::pattern(sizeof(amiga_level), 100 + i));
    }
}

// Which of the DOS files a mode writes: the first character picks the
// direction, the third asks for the levels, a length of 4 or 5 picks a set.
TEST(Dispatch, ModesPickDirectionLevelsAndSet)
{
    struct {
        std::string mode;
        std::vector<std::string> written;
    } const cases[] = {
        {"a", {"HALLFAME.LST", "PLAYER.LST"}},
        {"ad", {"HALLFAME.LST", "PLAYER.LST"}},
        {"aa", {"HALLFAME.LST", "PLAYER.LST"}},
        {"adx", {"HALLFAME.LST", "PLAYER.LST"}},
        {"adl", {"HALLFAME.LST", "LEVEL.LST", "LEVELS.DAT", "PLAYER.LST"}},
        {"ad07", {"HALLFAME.L07", "PLAYER.L07"}},
        {"adl07", {"HALLFAME.L07", "LEVEL.L07", "LEVELS.D07", "PLAYER.L07"}},
        {"adl1", {"HALLFAME.Ll1", "LEVEL.Ll1", "LEVELS.Dl1", "PLAYER.Ll1"}},
    };
    for (const auto& c : cases) {
        TempDir amiga, dos;
        make_amiga(amiga);
        const auto r = run_kaldoc({c.mode, amiga.str(), dos.str()});
        EXPECT_EQ(r.status, exit_ok) << c.mode << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.mode;
        std::vector<std::string> written;
        for (const auto& e : fs::directory_iterator(dos.path()))
            written.push_back(e.path().filename().string());
        // Directory order is unspecified, while the expected lists are sorted. Comparing the whole
        // listing also catches files that should not have been written.
        std::sort(written.begin(), written.end());
        EXPECT_EQ(written, c.written) << c.mode;
    }
}

TEST(Dispatch, DosToAmigaWithAnyChosenSecondLetter)
{
    // Neither mode has a third character, so the player files suffice and no level files are set
    // up.
    for (const std::string mode : {"da", "dd"}) {
        TempDir amiga, dos;
        test::write_file(dos.file("PLAYER.LST"), Bytes(sizeof(PlayerList)));
        test::write_file(dos.file("HALLFAME.LST"), Bytes(sizeof(HallFame)));
        const auto r = run_kaldoc({mode, amiga.str(), dos.str()});
        EXPECT_EQ(r.status, exit_ok) << mode << ": " << r.err;
        EXPECT_EQ(fs::file_size(amiga.file("PHIL_03")), sizeof(player_info)) << mode;
        EXPECT_EQ(r.out.rfind("KALDORIM Amiga - DOS converter 1.0\n", 0), 0u) << mode;
    }
}

// The level step does not depend on the player step, and the status tells
// that one of them failed.
TEST(Dispatch, LevelsMoveEvenWhenThePlayersFail)
{
    TempDir amiga, dos;
    make_amiga(amiga);
    fs::remove(amiga.file("PHIL_03"));
    const auto r = run_kaldoc({"adl", amiga.str(), dos.str()});
    EXPECT_EQ(r.status, exit_failure);
    // Even though the level step succeeds, nothing is printed on standard output.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kaldoc: " + amiga.file("PHIL_03") + ": No such file or directory\n");
    EXPECT_EQ(fs::file_size(dos.file("LEVELS.DAT")), level_count * sizeof(dos_level));
    EXPECT_FALSE(fs::exists(dos.file("PLAYER.LST")));
}

TEST(Dispatch, BothStepsFailingGiveOneLineEach)
{
    TempDir amiga, dos;
    // Both folders are empty. The player step reports first, and the level step stops at PHIL_02
    // instead of adding a line for each missing level file.
    const auto r = run_kaldoc({"adl", amiga.str(), dos.str()});
    EXPECT_EQ(r.status, exit_failure);
    EXPECT_EQ(r.err, "kaldoc: " + amiga.file("PHIL_03") + ": No such file or directory\n" + "kaldoc: " +
                         amiga.file("PHIL_02") + ": No such file or directory\n");
    EXPECT_TRUE(fs::is_empty(dos.path()));
}

} // namespace
} // namespace kaldoc
