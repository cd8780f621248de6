#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/cli.h"
#include "store/fileio.h"
#include "save/levels.h"
#include "save/records.h"
#include "support.h"
#include "store/test_hooks.h"

namespace kaldoc {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::TempDir;

constexpr std::size_t list_size = 3108;
constexpr std::size_t level_size = 1536;
constexpr std::size_t amiga_size = 2048;
constexpr std::size_t list_at = 205240;
constexpr std::size_t phil02_size = list_at + list_size + 777; // the list is not at the end

// The Amiga file of level 1..111: two upper-case hex digits of level + 15.
std::string level_name(int level)
{
    return kaldoc::level_file_name(static_cast<std::size_t>(level - 1));
}

// Level content that tells its level, its position and its generation apart.
Bytes level_bytes(int level, int generation)
{
    Bytes b(level_size);
    for (std::size_t k = 0; k < b.size(); ++k)
        b[k] = static_cast<std::byte>((level ^ (k * 29) ^ (k >> 8) ^ (std::size_t{0x40} * generation)) & 0xFF);
    return b;
}

// All 111 levels back to back, level 1 first.
Bytes all_levels(int generation)
{
    Bytes out;
    for (int level = 1; level <= 111; ++level) {
        const Bytes b = level_bytes(level, generation);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

Bytes slice(const Bytes& b, std::size_t from, std::size_t size)
{
    return {b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + size)};
}

// An Amiga folder: PHIL_02 and all 111 level files, each with a tail that
// is not level data.
void write_amiga(const TempDir& dir, const Bytes& phil02, int generation)
{
    test::write_file(dir.file("PHIL_02"), phil02);
    for (int level = 1; level <= 111; ++level) {
        Bytes b = level_bytes(level, generation);
        b.resize(amiga_size, static_cast<std::byte>(0xA0 + level % 16));
        test::write_file(dir.file(level_name(level)), b);
    }
}

void write_dos(const TempDir& dir, const Bytes& list, int generation)
{
    test::write_file(dir.file("LEVEL.LST"), list);
    test::write_file(dir.file("LEVELS.DAT"), all_levels(generation));
}

std::set<std::string> names(const fs::path& dir)
{
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.insert(e.path().filename().string());
    return out;
}

std::set<std::string> names_as_kept(const fs::path& dir)
{
    std::set<std::string> out;
    for (const std::string& n : names(dir))
        out.insert(test::as_kept(n));
    return out;
}

bool to_dos(const TempDir& amiga, const TempDir& dos, const std::string& mode = "adl")
{
    const Paths p = make_paths(mode, amiga.str(), dos.str());
    return adl(p.PHIL_02, p.PHIL_, p.LEVEL_LST, p.LEVELS_DAT);
}

bool to_amiga(const TempDir& amiga, const TempDir& dos, const std::string& mode = "dal")
{
    const Paths p = make_paths(mode, amiga.str(), dos.str());
    return dal(p.PHIL_02, p.PHIL_, p.LEVEL_LST, p.LEVELS_DAT);
}

// The error lines that name a level file (the player step may fail on its own).
std::string level_errors(const std::string& err)
{
    std::string out;
    for (const std::string& line : test::lines(err))
        if (line.find("LEVEL") != std::string::npos ||
            (line.find("PHIL_") != std::string::npos && line.find("PHIL_03") == std::string::npos))
            out += line + "\n";
    return out;
}

// The names the program gives the level files it makes, where a digit turns.
TEST(LevelNames, RunFromPhil10ToPhil7E)
{
    TempDir amiga, dos;
    test::write_file(amiga.file("PHIL_02"), test::pattern(phil02_size, 1));
    write_dos(dos, test::pattern(list_size, 2), 3);
    testing::internal::CaptureStderr();
    const bool ok = to_amiga(amiga, dos);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(ok);

    std::set<std::string> made;
    for (const std::string& n : names(amiga.path()))
        if (!n.starts_with("."))
            made.insert(n);
    EXPECT_EQ(made.size(), 112u);
    struct {
        int level;
        std::string name;
    } const cases[] = {{1, "PHIL_10"}, {16, "PHIL_1F"}, {17, "PHIL_20"}, {22, "PHIL_25"}, {111, "PHIL_7E"}};
    for (const auto& c : cases) {
        ASSERT_TRUE(made.contains(c.name)) << c.name;
        const Bytes got = test::read_file(amiga.file(c.name));
        ASSERT_GE(got.size(), level_size) << c.name;
        EXPECT_EQ(slice(got, 0, level_size), level_bytes(c.level, 3)) << c.name;
    }
}

TEST(AmigaToDosLevels, CopiesTheListAndEveryLevelInItsPlace)
{
    TempDir amiga, dos;
    const Bytes phil02 = test::pattern(phil02_size, 1);
    write_amiga(amiga, phil02, 1);
    // Older and longer DOS files are replaced whole.
    test::write_file(dos.file("LEVELS.DAT"), test::pattern(200000, 2));
    test::write_file(dos.file("LEVEL.LST"), test::pattern(5000, 3));
    const auto amiga_before = test::snapshot(amiga.path());

    testing::internal::CaptureStderr();
    const bool ok = to_dos(amiga, dos);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(ok);

    const Bytes list = test::read_file(dos.file("LEVEL.LST"));
    const Bytes levels = test::read_file(dos.file("LEVELS.DAT"));
    ASSERT_EQ(list.size(), 3108u);
    ASSERT_EQ(levels.size(), 170496u);
    EXPECT_EQ(list, slice(phil02, list_at, list_size));
    for (int level = 1; level <= 111; ++level)
        ASSERT_EQ(slice(levels, (level - 1) * level_size, level_size), level_bytes(level, 1)) << level;
    EXPECT_EQ(names(dos.path()), (std::set<std::string>{"LEVEL.LST", "LEVELS.DAT"}));
    EXPECT_EQ(test::snapshot(amiga.path()), amiga_before);
}

TEST(DosToAmigaLevels, PatchesTheListAndWritesEveryLevelFile)
{
    TempDir amiga, dos;
    const Bytes phil02 = test::pattern(phil02_size, 4);
    const Bytes list = test::pattern(list_size, 5);
    test::write_file(amiga.file("PHIL_02"), phil02);
#ifndef _WIN32
    ASSERT_EQ(::chmod(amiga.file("PHIL_02").c_str(), 0640), 0);
#endif
    // Three level files exist already: one longer than a level file, one
    // with part of the tail, one without; the others are new.
    test::write_file(amiga.file("PHIL_10"), test::pattern(3000, 6));
    test::write_file(amiga.file("PHIL_11"), test::pattern(1800, 18));
    test::write_file(amiga.file("PHIL_12"), test::pattern(1000, 19));
    test::write_file(dos.file("LEVEL.LST"), list);
    // What follows the 111 levels in the DOS file is not a level.
    Bytes levels = all_levels(2);
    levels.resize(levels.size() + 100, std::byte{0x77});
    test::write_file(dos.file("LEVELS.DAT"), levels);
    const auto dos_before = test::snapshot(dos.path());

    testing::internal::CaptureStderr();
    const bool ok = to_amiga(amiga, dos);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(ok);

    std::set<std::string> expected_names{"PHIL_02"};
    for (int level = 1; level <= 111; ++level) {
        expected_names.insert(level_name(level));
        // The DOS edition has no tail: an existing file keeps its own, the
        // rest of it is zeros.
        Bytes expected = level_bytes(level, 2);
        expected.resize(amiga_size, std::byte{0});
        if (level == 1)
            std::copy_n(test::pattern(3000, 6).begin() + level_size, amiga_size - level_size, expected.begin() + level_size);
        if (level == 2)
            std::copy_n(test::pattern(1800, 18).begin() + level_size, 1800 - level_size, expected.begin() + level_size);
        ASSERT_EQ(test::read_file(amiga.file(level_name(level))), expected) << level;
    }
    EXPECT_EQ(names(amiga.path()), expected_names);

    const Bytes patched = test::read_file(amiga.file("PHIL_02"));
    ASSERT_EQ(patched.size(), phil02.size());
    Bytes expected = phil02;
    std::copy(list.begin(), list.end(), expected.begin() + list_at);
    EXPECT_EQ(patched, expected);
#ifndef _WIN32 // Windows keeps no permission bits
    struct stat st {};
    ASSERT_EQ(::stat(amiga.file("PHIL_02").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
#endif
    EXPECT_EQ(test::snapshot(dos.path()), dos_before);
}

// Every input is read and checked before anything is written: one error line
// naming the file, and both folders stay exactly as they were.
TEST(LevelTransfer, AnyMissingOrShortInputChangesNothing)
{
    using Spoil = std::function<void(const TempDir& amiga, const TempDir& dos)>;
    auto remove = [](bool amiga_side, const std::string& name) -> Spoil {
        return [=](const TempDir& amiga, const TempDir& dos) {
            fs::remove((amiga_side ? amiga : dos).file(name));
        };
    };
    auto cut = [](bool amiga_side, const std::string& name, std::size_t size) -> Spoil {
        return [=](const TempDir& amiga, const TempDir& dos) {
            const std::string path = (amiga_side ? amiga : dos).file(name);
            fs::resize_file(path, size);
        };
    };
    const std::string enoent = "No such file or directory";
    struct {
        bool to_dos;
        Spoil spoil;
        bool amiga_side; // where the file named in the error lies
        std::string name;
        std::string reason;
        std::string hint = {}; // a second line for the same file
    } const cases[] = {
        {true, cut(true, "PHIL_02", 208347), true, "PHIL_02", "file is 208347 bytes, needs at least 208348"},
        {true, remove(true, "PHIL_02"), true, "PHIL_02", enoent},
        {true, remove(true, "PHIL_25"), true, "PHIL_25", enoent},
        {true, remove(true, "PHIL_10"), true, "PHIL_10", enoent},
        {true, cut(true, "PHIL_7E", 1535), true, "PHIL_7E", "file is 1535 bytes, needs at least 1536"},
        {false, cut(false, "LEVEL.LST", 3107), false, "LEVEL.LST", "file is 3107 bytes, needs at least 3108"},
        {false, remove(false, "LEVEL.LST"), false, "LEVEL.LST", enoent},
        {false, cut(false, "LEVELS.DAT", 170495), false, "LEVELS.DAT", "file is 170495 bytes, needs at least 170496"},
        {false, remove(false, "LEVELS.DAT"), false, "LEVELS.DAT", enoent},
        {false, cut(true, "PHIL_02", 208347), true, "PHIL_02", "file is 208347 bytes, needs at least 208348"},
        {false, remove(true, "PHIL_02"), true, "PHIL_02", enoent,
         "is the game's own file, which holds much more than the level list: copy it from the game first"},
    };
    for (const auto& c : cases) {
        TempDir amiga, dos;
        write_amiga(amiga, test::pattern(phil02_size, 7), 1);
        write_dos(dos, test::pattern(list_size, 8), 2);
        if (!c.to_dos) // so that a level file written by mistake shows
            for (int level = 56; level <= 111; ++level)
                fs::remove(amiga.file(level_name(level)));
        if (c.spoil)
            c.spoil(amiga, dos);
        const auto amiga_before = test::snapshot(amiga.path());
        const auto dos_before = test::snapshot(dos.path());
        const std::string what = (c.to_dos ? "adl: " : "dal: ") + c.name + ": " + c.reason;

        testing::internal::CaptureStderr();
        const bool ok = c.to_dos ? to_dos(amiga, dos, "adl") : to_amiga(amiga, dos, "dal");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok) << what;
        const std::string file = "kaldoc: " + (c.amiga_side ? amiga : dos).file(c.name) + ": ";
        EXPECT_EQ(err, file + c.reason + "\n" + (c.hint.empty() ? "" : file + c.hint + "\n")) << what;
        EXPECT_EQ(test::snapshot(amiga.path()), amiga_before) << what;
        EXPECT_EQ(test::snapshot(dos.path()), dos_before) << what;
    }
}

// dal checks PHIL_02 with its other inputs, before anything is staged: each
// bad one is named.
TEST(LevelTransfer, DosToAmigaNamesEveryBadInput)
{
    TempDir amiga, dos;
    write_amiga(amiga, test::pattern(phil02_size, 7), 1);
    write_dos(dos, test::pattern(list_size, 8), 2);
    fs::resize_file(test::path_of(dos.file("LEVEL.LST")), 100);
    fs::resize_file(test::path_of(dos.file("LEVELS.DAT")), 1000);
    fs::resize_file(test::path_of(amiga.file("PHIL_02")), 5000);
    const auto amiga_before = test::snapshot(amiga.path());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(to_amiga(amiga, dos));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "kaldoc: " + dos.file("LEVEL.LST") + ": file is 100 bytes, needs at least 3108\n" + "kaldoc: " +
                       dos.file("LEVELS.DAT") + ": file is 1000 bytes, needs at least 170496\n" + "kaldoc: " +
                       amiga.file("PHIL_02") + ": file is 5000 bytes, needs at least 208348\n");
    EXPECT_EQ(test::snapshot(amiga.path()), amiga_before);
}

TEST(LevelTransfer, FindsNamesIgnoringCaseAndKeepsThem)
{
    TempDir amiga, dos;
    const Bytes phil02 = test::pattern(phil02_size, 11);
    write_amiga(amiga, phil02, 1);
    test::rename_case(amiga.file("PHIL_7E"), amiga.file("phil_7e"));
    test::rename_case(amiga.file("PHIL_02"), amiga.file("phil_02"));
    test::write_file(dos.file("level.lst"), test::pattern(10, 12));

    ASSERT_TRUE(to_dos(amiga, dos));
    EXPECT_EQ(names_as_kept(dos.path()), (std::set<std::string>{test::as_kept("level.lst"), test::as_kept("LEVELS.DAT")}));
    EXPECT_EQ(test::read_file(dos.file("level.lst")), slice(phil02, list_at, list_size));
    EXPECT_EQ(slice(test::read_file(dos.file("LEVELS.DAT")), 110 * level_size, level_size), level_bytes(111, 1));

    // Back again: the lower-case names are read and replaced, not doubled.
    test::write_file(dos.file("level.lst"), test::pattern(list_size, 13));
    ASSERT_TRUE(to_amiga(amiga, dos));
    EXPECT_EQ(names_as_kept(amiga.path()).count(test::as_kept("phil_7e")), 1u);
    EXPECT_EQ(names_as_kept(amiga.path()).count(test::as_kept("phil_02")), 1u);
    EXPECT_EQ(names(amiga.path()).size(), 112u);
    EXPECT_EQ(slice(test::read_file(amiga.file("phil_02")), list_at, list_size), test::pattern(list_size, 13));
    EXPECT_EQ(slice(test::read_file(amiga.file("phil_7e")), 0, level_size), level_bytes(111, 1));
}

// A folder is listed once a run, whatever the number of names looked up in
// it ignoring case and however many steps use it: a whole dal with
// lower-case level files among many other files lists each folder once.
TEST(LevelTransfer, ListsEachFolderOnceARun)
{
    TempDir amiga, dos;
    write_amiga(amiga, test::pattern(phil02_size, 21), 4);
    ASSERT_TRUE(to_dos(amiga, dos));
    for (int level = 1; level <= 111; ++level) {
        std::string lower = level_name(level);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        test::rename_case(amiga.file(level_name(level)), amiga.file(lower));
    }
    for (int i = 0; i < 200; ++i)
        test::write_file(amiga.file("other" + std::to_string(i)), test::pattern(3, 22));
    test::write_record(amiga.file("PHIL_03"), player_info{});
    test::write_file(dos.file("PLAYER.LST"), test::pattern(sizeof(PlayerList), 23));
    test::write_file(dos.file("HALLFAME.LST"), test::pattern(sizeof(HallFame), 24));

    std::vector<std::string> log;
    trace_operations(&log);
    testing::internal::CaptureStdout();
    const int status = run(std::vector<std::string>{"kaldoc", "dal", amiga.str(), dos.str()});
    testing::internal::GetCapturedStdout();
    trace_operations(nullptr);
    EXPECT_EQ(status, exit_ok);
    for (const TempDir* dir : {&amiga, &dos}) {
        const std::string listing = "list " + dir->str() + separator;
        EXPECT_EQ(std::count(log.begin(), log.end(), listing), 1) << listing;
    }
    // The lower-case files were found and replaced, none added beside them.
    EXPECT_EQ(names_as_kept(amiga.path()).count(test::as_kept("phil_7e")), 1u);
    EXPECT_EQ(names(amiga.path()).size(), 111u + 2 + 200);
}

TEST(LevelTransfer, AmigaToDosAndBackRestoresTheLevels)
{
    TempDir amiga, dos, back;
    const Bytes phil02 = test::pattern(phil02_size, 14);
    write_amiga(amiga, phil02, 3);
    ASSERT_TRUE(to_dos(amiga, dos));

    // Into a folder that holds a PHIL_02 with another list and no levels.
    Bytes other = phil02;
    std::fill(other.begin() + list_at, other.begin() + list_at + list_size, std::byte{0});
    test::write_file(back.file("PHIL_02"), other);
    ASSERT_TRUE(to_amiga(back, dos));

    EXPECT_EQ(test::read_file(back.file("PHIL_02")), phil02);
    for (int level = 1; level <= 111; ++level) {
        const Bytes original = test::read_file(amiga.file(level_name(level)));
        const Bytes restored = test::read_file(back.file(level_name(level)));
        ASSERT_EQ(restored.size(), amiga_size) << level;
        EXPECT_EQ(slice(restored, 0, level_size), slice(original, 0, level_size)) << level;
        EXPECT_EQ(slice(restored, level_size, amiga_size - level_size), Bytes(amiga_size - level_size)) << level;
    }
}

// The DOS files carry no tail, yet the way there and back loses none: every
// level file and PHIL_02 come back byte for byte.
TEST(LevelTransfer, AmigaToDosAndBackLeavesTheAmigaFilesUnchanged)
{
    TempDir amiga, dos;
    write_amiga(amiga, test::pattern(phil02_size, 20), 6);
    const auto before = test::snapshot(amiga.path());
    testing::internal::CaptureStderr();
    const bool there = to_dos(amiga, dos);
    const bool back = to_amiga(amiga, dos);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(there && back);
    const auto after = test::snapshot(amiga.path());
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [name, bytes] : before)
        EXPECT_TRUE(after.contains(name) && after.at(name) == bytes) << name << " changed";
}

// A numbered set uses its own DOS names and leaves the default set alone.
// Only the level files are checked: the player step has its own tests.
TEST(LevelTransfer, NumberedSetThroughTheProgram)
{
    TempDir amiga, dos, back;
    const Bytes phil02 = test::pattern(phil02_size, 15);
    write_amiga(amiga, phil02, 4);
    write_dos(dos, test::pattern(list_size, 16), 5);
    const Bytes default_list = test::read_file(dos.file("LEVEL.LST"));
    const Bytes default_levels = test::read_file(dos.file("LEVELS.DAT"));

    const auto r = test::run_kaldoc({"adl07", amiga.str(), dos.str()});
    EXPECT_EQ(level_errors(r.err), "");
    EXPECT_EQ(test::read_file(dos.file("LEVEL.L07")), slice(phil02, list_at, list_size));
    EXPECT_EQ(test::read_file(dos.file("LEVELS.D07")), all_levels(4));
    EXPECT_EQ(test::read_file(dos.file("LEVEL.LST")), default_list);
    EXPECT_EQ(test::read_file(dos.file("LEVELS.DAT")), default_levels);

    test::write_file(back.file("PHIL_02"), test::pattern(phil02_size, 17));
    const auto r2 = test::run_kaldoc({"dal07", back.str(), dos.str()});
    EXPECT_EQ(level_errors(r2.err), "");
    EXPECT_EQ(slice(test::read_file(back.file("PHIL_02")), list_at, list_size), slice(phil02, list_at, list_size));
    Bytes level_22 = level_bytes(22, 4);
    level_22.resize(amiga_size, std::byte{0});
    EXPECT_EQ(test::read_file(back.file("PHIL_25")), level_22);
}

} // namespace
} // namespace kaldoc
