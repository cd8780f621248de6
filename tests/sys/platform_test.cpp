// What must not differ between platforms: folder names outside ASCII and
// long paths work, files are written byte for byte, an existing target is
// replaced, temporary files are unique and beside their target; only the
// line ends of standard output follow the platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "store/fileio.h"
#include "save/levels.h"
#include "save/players.h"
#include "save/records.h"
#include "save/report.h"
#include "support.h"

namespace kaldoc {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::path_of;
using test::run_kaldoc;
using test::TempDir;
using test::text_of;

// "Sauvegardé-ÄÖ-日本": no single ANSI code page holds all of it.
constexpr std::string_view foreign = "Sauvegard\u00e9-\u00c4\u00d6-\u65e5\u672c";

#ifdef _WIN32
constexpr std::string_view line_end = "\r\n";
#else
constexpr std::string_view line_end = "\n";
#endif

using test::level_name;

// Text as the platform's text-mode standard output writes it.
std::string with_line_ends(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += line_end;
        else
            out += c;
    }
    return out;
}

Bytes slice(const Bytes& b, std::size_t from, std::size_t size)
{
    return {b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + size)};
}

// Every byte that a text-mode stream would turn into something else: line
// ends, a lone CR, the DOS end-of-file mark, a zero; then every byte value.
Bytes awkward_bytes()
{
    const char special[] = "\n\r\n\r\x1a\0\n\n";
    Bytes b;
    for (char c : special)
        b.push_back(static_cast<std::byte>(c));
    for (int i = 0; i < 256; ++i)
        b.push_back(static_cast<std::byte>(i));
    const Bytes more = test::pattern(3000, 11);
    b.insert(b.end(), more.begin(), more.end());
    return b;
}

std::vector<std::string> names_in(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(text_of(e.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PlatformFiles, WritesAndReadsEveryByteUnchanged)
{
    TempDir dir;
    const Bytes data = awkward_bytes();
    // A longer file first: the replacement must not keep its tail.
    test::write_file(dir.file("f"), test::pattern(data.size() + 100, 12));
    Replacement r;
    ASSERT_TRUE(r.add(dir.file("f"), data));
    ASSERT_TRUE(r.commit());

    EXPECT_EQ(test::read_file(dir.file("f")), data);
    Bytes all;
    ASSERT_TRUE(read_all(dir.file("f"), all));
    EXPECT_EQ(all, data);
    Bytes part(20);
    ASSERT_TRUE(read_exact(dir.file("f"), part, 1));
    EXPECT_EQ(part, slice(data, 1, 20));
}

// Never a fixed name: the temporary file has a name of its own, in the
// target's folder, so that the rename stays on one volume; a second step
// after the first gets another one.
TEST(PlatformFiles, TemporaryFilesAreUniqueAndBesideTheirTarget)
{
    TempDir dir;
    fs::create_directory(dir.path() / "sub");
    const std::string target = dir.str() + separator + "sub" + separator + "PLAYER.LST";
    std::vector<std::string> seen;
    for (unsigned round = 1; round <= 2; ++round) {
        Replacement r;
        ASSERT_TRUE(r.add(target, test::pattern(10, round)));
        auto temps = names_in(dir.path() / "sub");
        std::erase(temps, "PLAYER.LST");
        ASSERT_EQ(temps.size(), 1u);
        EXPECT_EQ(temps[0].rfind(".PLAYER.LST.kaldoc-", 0), 0u) << temps[0];
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"sub"});
        seen.push_back(temps[0]);
        ASSERT_TRUE(r.commit());
    }
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_EQ(test::read_file(test::path_of(target)), test::pattern(10, 2));
EXPECT_EQ(names_in(dir.path() / "sub"), std::vector<std::string>{"PLAYER.LST"});
}

// Windows refuses to replace a file that another program has open; another
// run reading its targets back, or a virus scanner, holds one only briefly.
// Elsewhere a reader may hold the target throughout, and must go on reading
// the old bytes whole: the new file takes the name, the old one is not
// rewritten in place.
TEST(PlatformFiles, ReplacesATargetThatIsOpenForAMoment)
{
    TempDir dir;
    const std::string target = dir.file("PLAYER.LST");
    test::write_file(path_of(target), test::pattern(40, 1));
    auto reader = std::make_unique<std::ifstream>(path_of(target), std::ios::binary);
    ASSERT_TRUE(*reader);
#ifndef _WIN32
    std::ifstream held(path_of(target), std::ios::binary);
    ASSERT_TRUE(held);
#endif

    Replacement r;
    ASSERT_TRUE(r.add(target, test::pattern(30, 2)));
    std::thread closer([&reader] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        reader.reset();
    });
    const bool committed = r.commit();
    closer.join();
    EXPECT_TRUE(committed);
    EXPECT_EQ(test::read_file(path_of(target)), test::pattern(30, 2));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"PLAYER.LST"});
#ifndef _WIN32
    Bytes old_bytes;
    for (auto it = std::istreambuf_iterator<char>(held); it != std::istreambuf_iterator<char>(); ++it)
        old_bytes.push_back(static_cast<std::byte>(*it));
    EXPECT_EQ(old_bytes, test::pattern(40, 1));
#endif
}

// The name in another case is the same file: it is replaced in place, and no
// second one appears.
TEST(PlatformFiles, AnotherCaseOfAnExistingNameIsTheSameFile)
{
    TempDir dir;
    test::write_file(dir.file("PLAYER.LST"), test::pattern(30, 1));
    Bytes read;
    ASSERT_TRUE(read_all(dir.file("player.lst"), read));
    EXPECT_EQ(read, test::pattern(30, 1));

    Replacement r;
    ASSERT_TRUE(r.add(dir.file("player.lst"), test::pattern(20, 2)));
    ASSERT_TRUE(r.commit());
    const auto names = names_in(dir.path());
    ASSERT_EQ(names.size(), 1u);
    std::string lower = names[0];
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
    EXPECT_EQ(lower, "player.lst");
    EXPECT_EQ(test::read_file(dir.path() / names[0]), test::pattern(20, 2));
}

TEST(PlatformFiles, FolderNamesOutsideAscii)
{
    TempDir dir;
    fs::create_directory(dir.path() / path_of(foreign));
    const std::string folder = dir.str() + separator + std::string(foreign);
    const Bytes data = test::pattern(100, 3);

    Replacement r;
    ASSERT_TRUE(r.add(join(folder, "PLAYER.LST"), data));
    ASSERT_TRUE(r.commit());
    EXPECT_EQ(test::read_file(dir.path() / path_of(foreign) / "PLAYER.LST"), data);
    Bytes read;
    ASSERT_TRUE(read_all(join(folder, "PLAYER.LST"), read));
    EXPECT_EQ(read, data);

    // The error line names the path as given.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(read_all(join(folder, "HALLFAME.LST"), read));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kaldoc: " + join(folder, "HALLFAME.LST") + ": No such file or directory\n");
}

// Far past the 260 characters that plain Windows paths were limited to.
TEST(PlatformFiles, LongPaths)
{
    TempDir dir;
    fs::path deep = dir.path();
#ifdef _WIN32
    deep = fs::path(L"\\\\?\\" + fs::absolute(deep).wstring()); // lets std::filesystem make it too
#endif
    std::string path = dir.str();
    for (int i = 0; i < 6; ++i) {
        const std::string name = std::string(60, static_cast<char>('a' + i));
        deep /= name;
        path += separator;
        path += name;
        fs::create_directory(deep);
    }
    path += separator;
    path += "PLAYER.LST";
    ASSERT_GT(path.size(), 380u);

    const Bytes data = test::pattern(50, 4);
    Replacement r;
    ASSERT_TRUE(r.add(path, data));
    ASSERT_TRUE(r.commit());
    EXPECT_EQ(test::read_file(deep / "PLAYER.LST"), data);
    Bytes read;
    ASSERT_TRUE(read_all(path, read));
    EXPECT_EQ(read, data);
}

TEST(PlatformCommandLine, StandardStreamsUseThePlatformLineEnds)
{
    const auto help = run_kaldoc({"--help"});
    EXPECT_EQ(help.status, 0);
    // usage, six options, images, nn, two examples, the manual
    EXPECT_EQ(std::count(help.out.begin(), help.out.end(), '\n'), 16);
    EXPECT_EQ(help.raw_out, with_line_ends(help.out));

    const auto unknown = run_kaldoc({"--foo"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.raw_err, "kaldoc: unrecognized option '--foo'" + std::string(line_end));
    EXPECT_EQ(unknown.raw_out, with_line_ends(unknown.out));

    const auto refused = run_kaldoc({"ad/x", "a", "d"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.raw_err, "kaldoc: ad/x: a level set name cannot contain a path separator" + std::string(line_end));
}

// A player block whose DOS records hold every byte a text-mode write would
// change: times of 10, 13 and 26 and such characters in a name.
player_info awkward_players()
{
    player_info info{};
    const Bytes random = test::pattern(sizeof info, 21);
    std::memcpy(&info, random.data(), sizeof info);
    info.player_status[0].minutes = '\n';
    info.player_status[0].seconds = '\r';
    info.player_status[1].minutes = 0x1a;
    info.player_status[1].hours.set(10);
    std::memcpy(info.player_list[2].name, "A\r\nB\x1a\n\r", name_size);
    return info;
}

// Folders outside ASCII, one with a space, given on the command line: both
// directions of players and levels write exactly what the conversions make.
TEST(PlatformCommandLine, ConvertsInFoldersOutsideAscii)
{
    TempDir dir;
    const std::string amiga = dir.str() + separator + std::string(foreign);
    const std::string dos = dir.str() + separator + std::string(foreign) + " DOS";
    const fs::path amiga_path = path_of(amiga), dos_path = path_of(dos);
    fs::create_directory(amiga_path);
    fs::create_directory(dos_path);

    const player_info info = awkward_players();
    test::write_record(amiga_path / "PHIL_03", info);
    const Bytes phil_02 = test::pattern(offset + sizeof(LevelList) + 77, 22);
    test::write_file(amiga_path / "PHIL_02", phil_02);
    Bytes levels;
    for (unsigned i = 0; i < level_count; ++i) {
        const Bytes level = test::pattern(sizeof(amiga_level), 300 + i);
        test::write_file(amiga_path / level_name(i), level);
        levels.insert(levels.end(), level.begin(), level.begin() + sizeof(dos_level));
    }

    const auto ad = run_kaldoc({"adl", amiga, dos});
    ASSERT_EQ(ad.status, 0) << ad.err;
    EXPECT_EQ(ad.raw_err, "");
    EXPECT_EQ(ad.raw_out, with_line_ends(report(info)));
    PlayerList players{};
    HallFame fame{};
    amiga_to_dos(info, players, fame);
    EXPECT_EQ(test::read_file(dos_path / "PLAYER.LST"), test::bytes_of(players));
    EXPECT_EQ(test::read_file(dos_path / "HALLFAME.LST"), test::bytes_of(fame));
    EXPECT_EQ(test::read_file(dos_path / "LEVEL.LST"), slice(phil_02, offset, sizeof(LevelList)));
    EXPECT_EQ(test::read_file(dos_path / "LEVELS.DAT"), levels);

    // And back, into a fresh Amiga folder.
    fs::remove_all(amiga_path);
    fs::create_directory(amiga_path);
    test::write_file(amiga_path / "PHIL_02", phil_02);
    const auto da = run_kaldoc({"dal", amiga, dos});
    ASSERT_EQ(da.status, 0) << da.err;
    player_info back{};
    dos_to_amiga(players, fame, back);
    EXPECT_EQ(test::read_file(amiga_path / "PHIL_03"), test::bytes_of(back));
    EXPECT_EQ(da.raw_out, with_line_ends(report(back)));
    EXPECT_EQ(test::read_file(amiga_path / "PHIL_02"), phil_02);
    const Bytes zeros(sizeof(amiga_level) - sizeof(dos_level));
    for (unsigned i = 0; i < level_count; ++i) {
        Bytes expected = slice(levels, i * sizeof(dos_level), sizeof(dos_level));
        expected.insert(expected.end(), zeros.begin(), zeros.end());
        EXPECT_EQ(test::read_file(amiga_path / level_name(i)), expected) << level_name(i);
    }
}

} // namespace
} // namespace kaldoc
