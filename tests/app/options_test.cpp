// -n, -b, -v and the rule that an unchanged output is not rewritten, through
// the built program (and, for a failed step, through run() in process).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/cli.h"
#include "store/fileio.h"
#include "save/players.h"
#include "save/records.h"
#include "save/report.h"
#include "support.h"

namespace kaldoc {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::run_kaldoc;
using test::TempDir;
using test::Snapshot;

// A path as the program builds it: the folder as typed, the separator, the name.
std::string path(const TempDir& dir, const std::string& name)
{
    return dir.str() + separator + name;
}

std::string level_name(unsigned index)
{
    return kaldoc::level_file_name(index);
}

// An Amiga folder with a player block and a full set of level files.
void make_amiga(const TempDir& amiga, unsigned seed = 7)
{
    test::write_file(amiga.file("PHIL_03"), test::pattern(sizeof(player_info), seed));
    test::write_file(amiga.file("PHIL_02"), test::pattern(offset + sizeof(LevelList), seed + 1));
    for (unsigned i = 0; i < level_count; ++i)
        test::write_file(amiga.file(level_name(i)), test::pattern(sizeof(amiga_level), seed + 100 + i));
}

bool has_levels(const std::string& mode)
{
    return mode.size() >= 3 && mode[2] == 'l';
}

std::string set_of(const std::string& mode)
{
    return mode.size() == 4 || mode.size() == 5 ? mode.substr(mode.size() - 2) : "";
}

// Both folders as a real run of the mode's direction leaves them (the DOS
// files made from the Amiga ones, and for 'd' the Amiga ones made back from
// those), so that running it again changes nothing until a case disturbs a
// file.
void make_settled(const TempDir& amiga, const TempDir& dos, const std::string& mode)
{
    make_amiga(amiga);
    const std::string set = set_of(mode);
    ASSERT_EQ(run_kaldoc({"adl" + set, amiga.str(), dos.str()}).status, exit_ok);
    if (mode[0] == 'd') {
        ASSERT_EQ(run_kaldoc({"dal" + set, amiga.str(), dos.str()}).status, exit_ok);
    }
}

// File by file: the Windows build's std::filesystem refuses to copy a
// folder into one that exists.
void copy_folder(const TempDir& from, const TempDir& to)
{
    for (const auto& entry : fs::directory_iterator(from.path()))
        fs::copy(entry.path(), to.path() / entry.path().filename(),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// The names one step of a mode writes, in the order it writes them.
std::vector<std::string> player_outputs(const std::string& mode)
{
    const std::string set = set_of(mode);
    if (mode[0] == 'd')
        return {"PHIL_03"};
    return set.empty() ? std::vector<std::string>{"PLAYER.LST", "HALLFAME.LST"}
                       : std::vector<std::string>{"PLAYER.L" + set, "HALLFAME.L" + set};
}

std::vector<std::string> level_outputs(const std::string& mode)
{
    const std::string set = set_of(mode);
    if (mode[0] == 'a')
        return set.empty() ? std::vector<std::string>{"LEVEL.LST", "LEVELS.DAT"}
                           : std::vector<std::string>{"LEVEL.L" + set, "LEVELS.D" + set};
    std::vector<std::string> names;
    for (unsigned i = 0; i < level_count; ++i)
        names.push_back(level_name(i));
    names.emplace_back("PHIL_02"); // the largest, last
    return names;
}

// What -n says of each file: compared with what a real run left in a copy.
// The unchanged ones are counted in one line, unless `all` lists them too.
std::string dry_lines(const TempDir& dir, const std::vector<std::string>& names, const Snapshot& before,
                      const Snapshot& after_real, bool all = false)
{
    std::string out;
    std::size_t unchanged = 0;
    for (const auto& name : names) {
        const auto old = before.find(name);
        const char* what = old == before.end()                ? "would be created"
                           : old->second == after_real.at(name) ? "unchanged"
                                                                : "would be replaced";
        if (!all && std::string_view(what) == "unchanged")
            ++unchanged;
        else
            out += path(dir, name) + ": " + what + "\n";
    }
    if (unchanged > 0)
        out += dir.str() + ": " + std::to_string(unchanged) + (unchanged == 1 ? " file" : " files") + " unchanged\n";
    return out;
}

constexpr std::string_view nothing_written = "dry run: nothing was written\n";

// A file that must be there, or nothing (with a failure) when it is not.
Bytes kept(const TempDir& dir, const std::string& name)
{
    if (!fs::exists(test::path_of(dir.file(name)))) {
        ADD_FAILURE() << name << " is missing";
        return {};
    }
    return test::read_file(dir.file(name));
}

std::size_t count(const std::string& text, const std::string& word)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++n;
    return n;
}

// ---- -n --------------------------------------------------------------------------

// Each mode on settled folders with some files disturbed: nothing changes,
// nothing is added, the status and the report are a real run's, and before
// each step's report one line per file it would write.
TEST(DryRun, WritesNothingAndSaysWhatItWouldWrite)
{
    struct {
        std::string mode;
        std::function<void(const TempDir& amiga, const TempDir& dos)> disturb;
        std::vector<std::string> kinds; // each must show at least once
    } const cases[] = {
        {"ad",
         [](const TempDir&, const TempDir& dos) { fs::remove(dos.file("HALLFAME.LST")); },
         {"would be created", "unchanged"}},
        {"da",
         [](const TempDir& amiga, const TempDir&) {
             test::write_file(amiga.file("PHIL_03"), test::pattern(sizeof(player_info), 40));
         },
         {"would be replaced"}},
        {"adl",
         [](const TempDir& amiga, const TempDir& dos) {
             test::write_file(amiga.file("PHIL_03"), test::pattern(sizeof(player_info), 41));
             fs::remove(dos.file("LEVELS.DAT"));
         },
         {"would be replaced", "would be created", "unchanged"}},
        {"dal",
         [](const TempDir& amiga, const TempDir&) {
             fs::remove(amiga.file("PHIL_10"));
             test::write_file(amiga.file("PHIL_11"), test::pattern(sizeof(amiga_level), 42));
         },
         {"would be created", "would be replaced", "unchanged"}},
        {"adl07",
         [](const TempDir&, const TempDir& dos) {
             test::write_file(dos.file("LEVEL.L07"), test::pattern(sizeof(LevelList), 43));
         },
         {"would be replaced", "unchanged"}},
    };
    for (const auto& c : cases) {
        TempDir amiga, dos, real_amiga, real_dos;
        make_settled(amiga, dos, c.mode);
        c.disturb(amiga, dos);
        copy_folder(amiga, real_amiga);
        copy_folder(dos, real_dos);
        const Snapshot before_a = test::snapshot(amiga.path()), before_d = test::snapshot(dos.path());

        const auto real = run_kaldoc({c.mode, real_amiga.str(), real_dos.str()});
        for (const bool all : {false, true}) {
            const auto dry = all ? run_kaldoc({"-n", "-vv", c.mode, amiga.str(), dos.str()})
                                 : run_kaldoc({"-n", c.mode, amiga.str(), dos.str()});

            EXPECT_EQ(test::differing(test::snapshot(amiga.path()), before_a), "") << c.mode;
            EXPECT_EQ(test::differing(test::snapshot(dos.path()), before_d), "") << c.mode;
            EXPECT_EQ(dry.status, real.status) << c.mode;
            EXPECT_EQ(dry.err, "") << c.mode;

            const bool to_dos = c.mode[0] == 'a';
            const TempDir& target = to_dos ? dos : amiga;
            const Snapshot& before = to_dos ? before_d : before_a;
            const Snapshot after = test::snapshot(to_dos ? real_dos.path() : real_amiga.path());
            std::string expected = dry_lines(target, player_outputs(c.mode), before, after, all) + real.out;
            if (has_levels(c.mode))
                expected += dry_lines(target, level_outputs(c.mode), before, after, all);
            expected += nothing_written;
            EXPECT_EQ(dry.out, expected) << c.mode << (all ? " -vv" : "");
            for (const auto& kind : c.kinds)
                EXPECT_GT(count(dry.out, (all || kind != "unchanged" ? ": " : " file ") + kind + "\n") +
                              count(dry.out, " files " + kind + "\n"),
                          0u)
                    << c.mode << ": " << kind;
        }
    }
}

// A missing input under -n is the error a real run gives, and nothing is
// created or changed, by that step or the other, whose lines still come.
TEST(DryRun, MissingInputIsTheUsualError)
{
    struct {
        std::string mode;
        bool missing_in_amiga;
        std::string missing;
        std::string disturbed; // an output of the other step, to be replaced
        std::string lines;     // what that step says, as "<name>: <what>" lines
    } const cases[] = {
        {"ad", true, "PHIL_03", "", ""},
        {"da", false, "PLAYER.LST", "", ""},
        {"adl", true, "PHIL_7E", "PLAYER.LST", "PLAYER.LST: would be replaced\n: 1 file unchanged\n"},
        {"dal", false, "LEVELS.DAT", "PHIL_03", "PHIL_03: would be replaced\n"},
    };
    for (const auto& c : cases) {
        TempDir amiga, dos;
        make_settled(amiga, dos, c.mode);
        const TempDir& where = c.missing_in_amiga ? amiga : dos;
        const TempDir& target = c.mode[0] == 'a' ? dos : amiga;
        fs::remove(where.file(c.missing));
        if (!c.disturbed.empty())
            test::write_file(target.file(c.disturbed), test::pattern(fs::file_size(target.file(c.disturbed)), 44));
        const Snapshot before_a = test::snapshot(amiga.path()), before_d = test::snapshot(dos.path());

        const auto r = run_kaldoc({"-n", c.mode, amiga.str(), dos.str()});
        EXPECT_EQ(r.status, exit_failure) << c.mode;
        EXPECT_EQ(r.err, "kaldoc: " + path(where, c.missing) + ": No such file or directory\n") << c.mode;
        EXPECT_EQ(test::differing(test::snapshot(amiga.path()), before_a), "") << c.mode;
        EXPECT_EQ(test::differing(test::snapshot(dos.path()), before_d), "") << c.mode;

        std::string lines;
        for (const std::string& line : test::lines(c.lines))
            lines += target.str() + (line.starts_with(":") ? "" : std::string(1, separator)) + line + "\n";
        EXPECT_TRUE(r.out.starts_with(lines)) << c.mode << ": " << r.out.substr(0, 300);
        EXPECT_EQ(count(r.out, ": would be ") + count(r.out, " unchanged\n"), count(c.lines, "\n")) << c.mode;
        EXPECT_TRUE(r.out.ends_with(nothing_written)) << c.mode;
    }
}

// -t with -n: the table of the block read or built, and nothing written.
TEST(DryRun, TableInsteadOfTheReport)
{
    TempDir amiga, dos;
    make_amiga(amiga);
    player_info read{};
    ASSERT_TRUE(read_record(amiga.file("PHIL_03"), read));

    const auto to_dos = run_kaldoc({"-n", "-t", "ad", amiga.str(), dos.str()});
    EXPECT_EQ(to_dos.status, exit_ok) << to_dos.err;
    EXPECT_EQ(to_dos.out, path(dos, "PLAYER.LST") + ": would be created\n" + path(dos, "HALLFAME.LST") +
                              ": would be created\n" + table(read) + std::string(nothing_written));
    EXPECT_TRUE(fs::is_empty(dos.path()));

    PlayerList players{};
    HallFame fame{};
    amiga_to_dos(read, players, fame);
    test::write_record(dos.file("PLAYER.LST"), players);
    test::write_record(dos.file("HALLFAME.LST"), fame);
    player_info built{};
    dos_to_amiga(players, fame, built);
    const Snapshot before = test::snapshot(amiga.path());

    const auto to_amiga = run_kaldoc({"-nt", "da", amiga.str(), dos.str()});
    EXPECT_EQ(to_amiga.status, exit_ok) << to_amiga.err;
    EXPECT_EQ(to_amiga.out, path(amiga, "PHIL_03") + ": would be replaced\n" + table(built) + std::string(nothing_written));
    EXPECT_EQ(test::differing(test::snapshot(amiga.path()), before), "");
}

// ---- -b --------------------------------------------------------------------------

TEST(Backup, KeepsEachReplacedFileUnderTheNextNumber)
{
    TempDir amiga, dos;
    make_amiga(amiga, 7);
    const Bytes old_players = test::pattern(sizeof(PlayerList), 50);
    const Bytes old_fame = test::pattern(sizeof(HallFame), 51);
    test::write_file(dos.file("PLAYER.LST"), old_players);
    test::write_file(dos.file("HALLFAME.LST"), old_fame);

    ASSERT_EQ(run_kaldoc({"-b", "ad", amiga.str(), dos.str()}).status, exit_ok);
    const Bytes first_players = test::read_file(dos.file("PLAYER.LST"));
    const Bytes first_fame = test::read_file(dos.file("HALLFAME.LST"));
    EXPECT_EQ(kept(dos, "PLAYER.LST.~1~"), old_players);
    EXPECT_EQ(kept(dos, "HALLFAME.LST.~1~"), old_fame);
    EXPECT_EQ(test::snapshot(dos.path()).size(), 4u);

    // The same block again: nothing changes, so nothing is replaced or kept.
    const Snapshot settled = test::snapshot(dos.path());
    ASSERT_EQ(run_kaldoc({"--backup", "ad", amiga.str(), dos.str()}).status, exit_ok);
    EXPECT_EQ(test::differing(test::snapshot(dos.path()), settled), "");

    // Another block: the next number, counted for each name by itself.
    test::write_file(dos.file("PLAYER.LST.~7~"), test::pattern(10, 52));
    test::write_file(dos.file("PLAYER.LST.~x~"), test::pattern(10, 53));
    test::write_file(amiga.file("PHIL_03"), test::pattern(sizeof(player_info), 8));
    ASSERT_EQ(run_kaldoc({"ad", "-b", amiga.str(), dos.str()}).status, exit_ok);
    EXPECT_EQ(kept(dos, "PLAYER.LST.~8~"), first_players);
    EXPECT_EQ(kept(dos, "HALLFAME.LST.~2~"), first_fame);
    EXPECT_FALSE(fs::exists(dos.file("PLAYER.LST.~2~")));
    EXPECT_EQ(kept(dos, "PLAYER.LST.~1~"), old_players);
    EXPECT_EQ(test::snapshot(dos.path()).size(), 8u);

    // The other direction: a created file has nothing to keep.
    TempDir fresh;
    ASSERT_EQ(run_kaldoc({"-b", "da", fresh.str(), dos.str()}).status, exit_ok);
    EXPECT_EQ(test::snapshot(fresh.path()).size(), 1u);
    const Bytes built = test::read_file(fresh.file("PHIL_03"));
    test::write_file(fresh.file("PHIL_03"), test::pattern(sizeof(player_info), 9));
    ASSERT_EQ(run_kaldoc({"-b", "da", fresh.str(), dos.str()}).status, exit_ok);
    EXPECT_EQ(kept(fresh, "PHIL_03.~1~"), test::pattern(sizeof(player_info), 9));
    EXPECT_EQ(test::read_file(fresh.file("PHIL_03")), built);
}

// ---- -v --------------------------------------------------------------------------

TEST(Verbose, OneLinePerFileAfterEachStep)
{
    TempDir amiga, dos;
    make_amiga(amiga);
    test::write_file(dos.file("PLAYER.LST"), test::pattern(sizeof(PlayerList), 70));
    const std::string players = path(dos, "PLAYER.LST"), fame = path(dos, "HALLFAME.LST");
    const std::string list = path(dos, "LEVEL.LST"), levels = path(dos, "LEVELS.DAT");

    const auto first = run_kaldoc({"-v", "adl", amiga.str(), dos.str()});
    EXPECT_EQ(first.status, exit_ok);
    EXPECT_EQ(first.err, "kaldoc: " + players + ": replaced\n" + "kaldoc: " + fame + ": created\n" + "kaldoc: " +
                             list + ": created\n" + "kaldoc: " + levels + ": created\n");

    // Unchanged files in one line for each step and folder; -vv lists them.
    const auto again = run_kaldoc({"adl", amiga.str(), dos.str(), "--verbose"});
    const std::string two_unchanged = "kaldoc: " + dos.str() + ": 2 files unchanged\n";
    EXPECT_EQ(again.err, two_unchanged + two_unchanged);
    EXPECT_EQ(again.out, first.out) << "the report as without -v";
    for (const auto& args : {std::vector<std::string>{"-vv", "adl", amiga.str(), dos.str()},
                             std::vector<std::string>{"-v", "adl", "-v", amiga.str(), dos.str()}}) {
        const auto all = run_kaldoc(args);
        std::string want;
        for (const std::string* p : {&players, &fame, &list, &levels})
            want.append("kaldoc: ").append(*p).append(": unchanged\n");
        EXPECT_EQ(all.err, want);
    }

    test::write_file(amiga.file("PHIL_03"), test::pattern(sizeof(player_info), 71));
    test::write_file(dos.file("PLAYER.LST.~1~"), test::pattern(10, 72));
    const auto backed_up = run_kaldoc({"-bv", "ad", amiga.str(), dos.str()});
    EXPECT_EQ(backed_up.status, exit_ok);
    EXPECT_EQ(backed_up.err, "kaldoc: " + players + ": replaced, old kept as " + players + ".~2~\n" + "kaldoc: " + fame +
                            ": replaced, old kept as " + fame + ".~1~\n");

    // A failed step writes nothing and has no lines; the level step's
    // follow its error line.
    TempDir no_players, fresh;
    copy_folder(amiga, no_players);
    fs::remove(no_players.file("PHIL_03"));
    const auto failed = run_kaldoc({"-v", "adl", no_players.str(), fresh.str()});
    EXPECT_EQ(failed.status, exit_failure);
    EXPECT_EQ(failed.err, "kaldoc: " + path(no_players, "PHIL_03") + ": No such file or directory\n" + "kaldoc: " +
                              path(fresh, "LEVEL.LST") + ": created\n" + "kaldoc: " + path(fresh, "LEVELS.DAT") +
                              ": created\n");
}

// ---- Unchanged outputs -----------------------------------------------------------

TEST(UnchangedOutput, IsNotRewritten)
{
    TempDir amiga, dos;
    make_amiga(amiga);
    ASSERT_EQ(run_kaldoc({"ad", amiga.str(), dos.str()}).status, exit_ok);
    // The times as the file system keeps them: it may round what it is given.
    std::map<std::string, fs::file_time_type> old;
    for (const char* name : {"PLAYER.LST", "HALLFAME.LST"}) {
        fs::last_write_time(test::path_of(dos.file(name)), fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
        old[name] = fs::last_write_time(test::path_of(dos.file(name)));
    }
    const Snapshot before = test::snapshot(dos.path());

    const auto r = run_kaldoc({"ad", amiga.str(), dos.str()});
    EXPECT_EQ(r.status, exit_ok) << r.err;
    EXPECT_EQ(test::differing(test::snapshot(dos.path()), before), "");
    for (const char* name : {"PLAYER.LST", "HALLFAME.LST"})
        EXPECT_EQ(fs::last_write_time(test::path_of(dos.file(name))), old[name]) << name;
}

} // namespace
} // namespace kaldoc
