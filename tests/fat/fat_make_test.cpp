// The FAT image builder of tools/fat, held to the outside tools: fsck.fat
// finds nothing to repair, mtools lists and reads back every file, and the
// floppy's layout is the one mkfs.fat makes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "amiga/adf_tool.h"
#include "fat_make.h"
#include "support.h"

namespace kaldoc::fat_make {
namespace {

using test::Bytes;

constexpr std::int64_t built_at = 1766448000; // 2025-12-23 00:00:00 UTC

struct File {
    std::string path; // inside the volume, '/'-separated
    Bytes data;
    std::string long_name;
};

// What every volume of the tests holds: files in the root, an empty one, one
// of many clusters, a folder with a long name that outgrows its first
// cluster, and a folder inside it.
std::vector<File> contents(unsigned seed)
{
    std::vector<File> files{
        {"PLAYER.LST", test::pattern(3000, seed), {}},
        {"EMPTY", {}, {}},
        {"HALLFAME.LST", test::pattern(700, seed + 1), "Hall of Fame.lst"},
        {"GAME/LEVELS.DAT", test::pattern(70000, seed + 2), {}},
        {"GAME/SAVES/PLAYER.L07", test::pattern(512, seed + 3), {}},
    };
    for (int i = 0; i < 40; ++i) {
        char name[16];
        static_cast<void>(std::snprintf(name, sizeof name, "GAME/F%02d.BIN", i));
        files.push_back({name, test::pattern(100 + 37 * static_cast<std::size_t>(i), seed + 4 + i),
                         i % 10 == 3 ? "a long name for file " + std::to_string(i) : std::string()});
    }
    return files;
}

void fill(Builder& b, const std::vector<File>& files)
{
    std::string why;
    ASSERT_TRUE(b.folder("GAME", why, "Kaldorim Game")) << why;
    ASSERT_TRUE(b.folder("GAME/SAVES", why)) << why;
    for (const File& f : files) {
        const auto slash = f.path.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : f.path.substr(0, slash);
        const std::string name = f.path.substr(slash == std::string::npos ? 0 : slash + 1);
        ASSERT_TRUE(b.file(dir, name, f.data, why, f.long_name)) << why;
    }
}

Format sized(Type t, std::uint64_t sectors)
{
    Format f;
    f.type = t;
    f.sectors = sectors;
    return f;
}

// One image of a case: its bytes and where each volume in it starts.
struct Made {
    Sparse image;
    std::vector<std::uint64_t> starts; // in sectors
    std::vector<std::vector<File>> files;
};

struct Case {
    // cppcheck-suppress unusedStructMember ; read as GoogleTest names the cases
    const char* name;
    std::function<void(Made&)> make;
};

void one_volume(Made& m, const Format& f)
{
    Builder b(f, built_at);
    std::string why;
    ASSERT_TRUE(b.valid(why)) << why;
    m.files.push_back(contents(1));
    fill(b, m.files.back());
    m.image = b.image();
    m.starts.push_back(0);
}

void on_disk(Made& m, const std::vector<Format>& formats, bool vhd)
{
    std::vector<Builder> volumes;
    volumes.reserve(formats.size());
    std::vector<Partition> parts;
    for (std::size_t i = 0; i < formats.size(); ++i) {
        volumes.emplace_back(formats[i], built_at);
        m.files.push_back(contents(static_cast<unsigned>(10 * i + 5)));
        fill(volumes.back(), m.files.back());
    }
    parts.reserve(volumes.size());
    for (const Builder& v : volumes)
        parts.push_back({&v, 0});
    std::string why;
    ASSERT_TRUE(mbr_disk(parts, 0, m.image, why, &m.starts)) << why;
    if (vhd)
        add_vhd_footer(m.image, built_at);
}

std::vector<Case> cases()
{
    return {
    {"floppy", [](Made& m) { one_volume(m, floppy_144()); }},
    {"fat16", [](Made& m) { one_volume(m, sized(Type::fat16, 65536)); }},
    {"fat32", [](Made& m) { one_volume(m, sized(Type::fat32, 140000)); }},
    {"mbr_two", [](Made& m) { on_disk(m, {sized(Type::fat16, 40960), sized(Type::fat32, 100000)}, false); }},
        {"vhd", [](Made& m) { on_disk(m, {sized(Type::fat16, 20480)}, true); }},
    };
}

class FatMake : public ::testing::TestWithParam<Case> {};

// fsck.fat finds nothing to repair in every volume, and mtools lists every
// file, long names included, and reads back every byte.
TEST_P(FatMake, OutsideToolsReadWhatItBuilds)
{
    std::string why_not;
    const std::string fsck = test::find_tool("fsck.fat", why_not);
    const std::string mdir = fsck.empty() ? "" : test::find_tool("mdir", why_not);
    const std::string mtype = mdir.empty() ? "" : test::find_tool("mtype", why_not);
    if (mtype.empty())
        GTEST_SKIP() << why_not;

    Made m;
    GetParam().make(m);
    if (HasFatalFailure())
        return;
    test::TempDir dir;
    std::string why;
    const std::string image = dir.file("disk.img");
    ASSERT_TRUE(m.image.save(image, why)) << why;
    ASSERT_EQ(std::filesystem::file_size(test::path_of(image)), m.image.size());

    for (std::size_t v = 0; v < m.starts.size(); ++v) {
        SCOPED_TRACE("volume " + std::to_string(v));
        // fsck.fat reads a volume from its first byte: each on its own.
        const std::string alone = dir.file("volume" + std::to_string(v));
        if (m.starts[v] == 0 && m.starts.size() == 1 && std::string(GetParam().name) != "vhd") {
            std::filesystem::copy_file(test::path_of(image), test::path_of(alone));
        } else {
            const std::uint64_t end = v + 1 < m.starts.size() ? m.starts[v + 1] : m.image.sectors();
            Bytes bytes(static_cast<std::size_t>((end - m.starts[v]) * sector_size));
            ASSERT_TRUE(m.image.read(m.starts[v] * sector_size, bytes));
            test::write_file(test::path_of(alone), bytes);
        }
        const test::ToolRun checked = test::run_tool(fsck, {"-n", "-V", alone});
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
        EXPECT_EQ(checked.out.find("Free cluster summary"), std::string::npos) << checked.out;

        const std::string at = image + "@@" + std::to_string(m.starts[v] * sector_size);
        const test::ToolRun listed = test::run_tool(mdir, {"-i", at, "-/", "-a", "::"});
        ASSERT_EQ(listed.status, 0) << listed.err;
        EXPECT_NE(listed.out.find("Kaldorim Game"), std::string::npos) << listed.out;
        EXPECT_NE(listed.out.find("Hall of Fame.lst"), std::string::npos) << listed.out;
        const test::ToolRun bare = test::run_tool(mdir, {"-i", at, "-/", "-b", "::"});
        ASSERT_EQ(bare.status, 0) << bare.err;
        std::size_t listed_files = 0;
        for (const std::string& line : test::lines(bare.out))
            listed_files += line.back() != '/' ? 1 : 0;
        EXPECT_EQ(listed_files, m.files[v].size()) << bare.out;
        for (const File& f : m.files[v]) {
            const test::ToolRun typed = test::run_tool(mtype, {"-i", at, "::/" + f.path});
            ASSERT_EQ(typed.status, 0) << f.path << ": " << typed.err;
            EXPECT_TRUE(typed.out.size() == f.data.size() &&
                        (f.data.empty() || std::memcmp(typed.out.data(), f.data.data(), f.data.size()) == 0))
                << f.path << ": " << typed.out.size() << " bytes back of " << f.data.size();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, FatMake, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The floppy's boot sector describes the layout mkfs.fat gives a 1.44 MB
// floppy: sector size, cluster size, reserved sectors, FAT count, root
// entries, total sectors, media byte, FAT size, geometry.
TEST(FatMakeLayout, FloppyAsMkfsFatMakesIt)
{
    std::string why_not;
    const std::string mkfs = test::find_tool("mkfs.fat", why_not);
    if (mkfs.empty())
        GTEST_SKIP() << why_not;
    test::TempDir dir;
    const std::string theirs = dir.file("theirs.img");
    const test::ToolRun made = test::run_tool(mkfs, {"-C", theirs, "1440"});
    ASSERT_EQ(made.status, 0) << made.err;
    const Bytes want = test::read_file(test::path_of(theirs));
    const Sparse ours = Builder(floppy_144(), built_at).image();
    ASSERT_EQ(ours.size(), want.size());
    Bytes boot(sector_size);
    ASSERT_TRUE(ours.read(0, boot));
    for (std::size_t i = 11; i < 28; ++i)
        EXPECT_EQ(boot[i], want[i]) << "boot sector byte " << i;
    EXPECT_EQ(boot[510], std::byte{0x55});
    EXPECT_EQ(boot[511], std::byte{0xAA});
}

// The places the builder reports are where the bytes are.
TEST(FatMakeLayout, ReportsWhereEntriesAndClustersLie)
{
    for (const Format& f : {floppy_144(), sized(Type::fat32, 140000)}) {
        Builder b(f, built_at);
        std::string why;
        const Bytes data = test::pattern(1500, 3);
        ASSERT_TRUE(b.folder("GAME", why)) << why;
        ASSERT_TRUE(b.file("GAME", "PLAYER.LST", data, why)) << why;
        const Sparse image = b.image();
        Bytes name(11);
        ASSERT_TRUE(image.read(b.entry_offset("GAME/PLAYER.LST"), name));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.data()), 11), "PLAYER  LST");
        Bytes first(data.size());
        ASSERT_TRUE(image.read(b.offset_of_cluster(b.cluster_of("GAME/PLAYER.LST")), first));
        EXPECT_EQ(first, data); // 1500 bytes are 3 clusters of the floppy, laid one after another
        EXPECT_EQ(b.cluster_of("NOPE"), 0U);
    }
}

// DOS dates count years from 1980 and seconds in twos.
TEST(FatMakeLayout, DosTimes)
{
    struct Want {
        std::int64_t when;
        unsigned year, month, day, hour, minute, second;
    };
    for (const Want& w : {Want{built_at, 2025, 12, 23, 0, 0, 0}, Want{951831958, 2000, 2, 29, 13, 45, 58},
                          Want{315532800, 1980, 1, 1, 0, 0, 0}, Want{1704067199, 2023, 12, 31, 23, 59, 58}}) {
        const DosTime t = dos_time(w.when);
        EXPECT_EQ(t.date, ((w.year - 1980) << 9) | (w.month << 5) | w.day) << w.when;
        EXPECT_EQ(t.time, (w.hour << 11) | (w.minute << 5) | (w.second / 2)) << w.when;
    }
}

// What the builder refuses, with the entry's name in the reason, and the
// volume left as it was.
TEST(FatMakeLayout, Refusals)
{
    struct Bad {
        const char* folder;
        const char* name;
        std::size_t size;
        const char* long_name;
        const char* reason;
    };
    const Bad bad[] = {
        {"", "player.lst", 1, "", "not an upper-case 8.3 name"},
        {"", "TOOLONGNM.LST", 1, "", "not an upper-case 8.3 name"},
        {"", "A.B.C", 1, "", "not an upper-case 8.3 name"},
        {"", "A.LONG", 1, "", "not an upper-case 8.3 name"},
        {"", "A B", 1, "", "not an upper-case 8.3 name"},
        {"", "NOEXT.", 1, "", "not an upper-case 8.3 name"},
        {"", "", 1, "", "not an upper-case 8.3 name"},
        {"", "PLAYER.LST", 1, "", "PLAYER.LST: already there"},
        {"", "OTHER", 1, "a/b", "not a long name"},
        {"NOPE", "X", 1, "", "NOPE: no such folder"},
        {"", "HUGE.BIN", 1500000, "", "HUGE.BIN: the volume is full"},
    };
    for (const Bad& c : bad) {
        Builder b(floppy_144(), built_at);
        std::string why;
        ASSERT_TRUE(b.file("", "PLAYER.LST", test::pattern(10, 1), why)) << why;
        const std::uint32_t free = b.free_clusters();
        const Bytes before = b.image().flat();
        EXPECT_FALSE(b.file(c.folder, c.name, Bytes(c.size), why, c.long_name)) << c.name;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
        EXPECT_EQ(b.free_clusters(), free) << c.name;
        EXPECT_TRUE(b.image().flat() == before) << c.name;
    }
}

// The fixed root of FAT12/16 holds its 224 entries, the label one of them;
// a folder grows instead.
TEST(FatMakeLayout, FullRootIsRefusedFoldersGrow)
{
    Builder b(floppy_144(), built_at);
    std::string why;
    ASSERT_TRUE(b.folder("SUB", why)) << why;
    for (int i = 0; i < 222; ++i)
        ASSERT_TRUE(b.file("", "R" + std::to_string(i), {}, why)) << i << ": " << why;
    EXPECT_FALSE(b.file("", "ONEMORE", {}, why));
    EXPECT_NE(why.find("ONEMORE: the root folder is full (224 entries)"), std::string::npos) << why;
    const std::uint32_t free = b.free_clusters();
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(b.file("SUB", "S" + std::to_string(i), {}, why)) << i << ": " << why;
    // 302 entries with . and .., 16 to a cluster: 19 clusters, 18 of them new.
    EXPECT_EQ(free - b.free_clusters(), 18U);
}

TEST(FatMakeLayout, FormatsOutsideTheirTypeAreInvalid)
{
    struct Bad {
        Type type;
        std::uint64_t sectors;
    };
    for (const Bad& c : {Bad{Type::fat16, 2880}, Bad{Type::fat32, 65536}, Bad{Type::fat12, 262144}}) {
        Format f = sized(c.type, c.sectors);
        if (c.type == Type::fat12)
            f.sectors_per_cluster = 1;
        Builder b(f, built_at);
        std::string why;
        EXPECT_FALSE(b.valid(why)) << c.sectors;
        EXPECT_NE(why.find("clusters do not make a FAT"), std::string::npos) << why;
        EXPECT_FALSE(b.file("", "X", {}, why));
    }
}

} // namespace
} // namespace kaldoc::fat_make
