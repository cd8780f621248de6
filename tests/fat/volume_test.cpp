// The FAT volume against images that Debian's mkfs.fat and mtools build,
// checked after every write by fsck.fat and by mtools reading every file
// back. Skipped where those tools are not installed.
#include "fat/volume.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <functional>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "image_support.h"
#include "support.h"
#include "sys/os.h"

namespace kaldoc {
namespace {

using test::Bytes;

using Memory = test::MemoryDevice;

std::uint32_t le(const Bytes& b, std::size_t at, int n)
{
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v |= std::to_integer<std::uint32_t>(b[at + static_cast<std::size_t>(i)]) << (8 * i);
    return v;
}

void set_le(Bytes& b, std::size_t at, int n, std::uint32_t v)
{
    for (int i = 0; i < n; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<std::byte>(v >> (8 * i));
}

enum class Form { floppy12, disk16, disk32, vhd16 };

// A test image on disk: the file, and where its volume starts in it.
struct Image {
    std::string file;
    std::uint64_t offset = 0;   // of the volume, bytes
    std::uint64_t length = 0;   // of the volume, bytes
    std::string inner;          // the drive prefix to give, if any
    [[nodiscard]] std::string mtools() const { return file + "@@" + std::to_string(offset); }
};

// Writes an MBR of our own with the given (type, first sector, sectors) entries.
void write_mbr(Bytes& disk, const std::vector<std::array<std::uint32_t, 3>>& entries, std::uint64_t at = 0)
{
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t e = static_cast<std::size_t>(at) + 446 + 16 * i;
        disk[e + 4] = static_cast<std::byte>(entries[i][0]);
        set_le(disk, e + 8, 4, entries[i][1]);
        set_le(disk, e + 12, 4, entries[i][2]);
    }
    disk[static_cast<std::size_t>(at) + 510] = std::byte{0x55};
    disk[static_cast<std::size_t>(at) + 511] = std::byte{0xAA};
}

class FatTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why_not;
        if (!test::have_fat_tools(why_not))
            GTEST_SKIP() << why_not;
    }

    // An empty FAT volume of the given form in `name`.
    Image make(Form form, const std::string& name, const std::vector<std::string>& extra = {})
    {
        Image img;
        img.file = dir_.file(name);
        std::vector<std::string> args = {"--invariant"};
        args.insert(args.end(), extra.begin(), extra.end());
        if (form == Form::floppy12) {
            args.insert(args.end(), {"-C", "-F", "12", img.file, "1440"});
            test::must_run_fat_tool("mkfs.fat", args);
            img.length = static_cast<std::uint64_t>(1440) * 1024;
            return img;
        }
        const std::uint32_t start = 2048;
        const std::uint32_t sectors = form == Form::disk32 ? 81920 : 65536;
        Bytes disk(static_cast<std::uint64_t>(start + sectors) * 512, std::byte{0});
        write_mbr(disk, {{form == Form::disk32 ? 0x0Cu : 0x06u, start, sectors}});
        test::write_file(img.file, disk);
        if (form == Form::disk32)
            args.insert(args.end(), {"-F", "32", "-s", "1"});
        else
            args.insert(args.end(), {"-F", "16"});
        args.insert(args.end(), {"-h", std::to_string(start), "--offset", std::to_string(start), img.file,
                                 std::to_string(sectors / 2)});
        test::must_run_fat_tool("mkfs.fat", args);
        img.offset = static_cast<std::uint64_t>(start) * 512;
        img.length = static_cast<std::uint64_t>(sectors) * 512;
        return img;
    }

    void put(const Image& img, const std::string& path, const Bytes& data)
    {
        const std::string local = dir_.file("put.tmp");
        test::write_file(local, data);
        test::must_run_fat_tool("mcopy", {"-o", "-i", img.mtools(), local, "::" + path});
        files_[img.mtools()][path] = data;
    }

    static void mkdir(const Image& img, const std::string& path)
    {
        test::must_run_fat_tool("mmd", {"-i", img.mtools(), "::" + path});
    }

    // The image's bytes as a device; the footer of a VHD added first.
    static std::unique_ptr<Memory> device(const Image& img, Form form)
    {
        Bytes b = test::read_file(img.file);
        if (form == Form::vhd16) {
            Bytes footer(512, std::byte{0});
            std::memcpy(footer.data(), "conectix", 8);
            footer[63] = std::byte{2};
            b.insert(b.end(), footer.begin(), footer.end());
        }
        return std::make_unique<Memory>(std::move(b));
    }

    // The changes written into the image file; then fsck.fat and mtools
    // must agree with what was written, and every other sector must be
    // as it was outside the areas a write may touch.
    void commit(const Image& img, const Volume& v, std::uint64_t data_sectors_allowed)
    {
        Bytes before = test::read_file(img.file);
        Bytes after = before;
        std::uint64_t last = 0;
        const std::uint32_t sector = le(before, static_cast<std::size_t>(img.offset) + 11, 2);
        const std::uint32_t reserved = le(before, static_cast<std::size_t>(img.offset) + 14, 2);
        const auto fats = std::to_integer<std::uint32_t>(before[static_cast<std::size_t>(img.offset) + 16]);
        const std::uint32_t roots = le(before, static_cast<std::size_t>(img.offset) + 17, 2);
        std::uint32_t fat_size = le(before, static_cast<std::size_t>(img.offset) + 22, 2);
        const bool fat32 = fat_size == 0;
        if (fat32)
            fat_size = le(before, static_cast<std::size_t>(img.offset) + 36, 4);
        const std::uint32_t fsinfo = fat32 ? le(before, static_cast<std::size_t>(img.offset) + 48, 2) : 0;
        const std::uint64_t data = reserved + static_cast<std::uint64_t>(fats) * fat_size + (roots * 32 + sector - 1) / sector;
        std::uint64_t data_changed = 0;
        for (const Change& c : v.changes()) {
            ASSERT_GE(c.offset, last) << "changes overlap or are out of order";
            ASSERT_EQ(c.offset % sector, img.offset % sector);
            ASSERT_EQ(c.bytes.size(), sector);
            ASSERT_LE(c.offset + c.bytes.size(), img.offset + img.length);
            const std::uint64_t n = (c.offset - img.offset) / sector;
            EXPECT_TRUE(n >= reserved || (fat32 && n == fsinfo)) << "reserved sector " << n << " changed";
            if (n >= data)
                ++data_changed;
            std::memcpy(after.data() + c.offset, c.bytes.data(), c.bytes.size());
            last = c.offset + c.bytes.size();
        }
        EXPECT_LE(data_changed, data_sectors_allowed);
        test::write_file(img.file, after);
        // fsck.fat reads a volume from its start: a copy of the partition.
        const std::string slice = dir_.file("slice.img");
        test::write_file(slice, std::span(after).subspan(static_cast<std::size_t>(img.offset),
                                                          static_cast<std::size_t>(img.length)));
        std::string out;
        EXPECT_EQ(test::run_fat_tool("fsck.fat", {"-n", slice}, out), 0) << out;
        for (const auto& [path, want] : files_[img.mtools()]) {
            const std::string got = dir_.file("got.tmp");
            std::filesystem::remove(got);
            ASSERT_EQ(test::run_fat_tool("mcopy", {"-n", "-i", img.mtools(), "::" + path, got}, out), 0)
                << path << ": " << out;
            EXPECT_TRUE(test::read_file(got) == want) << path << " differs as mtools reads it";
        }
    }

    void expect(const Image& img, const std::string& path, const Bytes& data) { files_[img.mtools()][path] = data; }

    [[nodiscard]] std::string scratch(const std::string& name) const { return dir_.file(name); }

private:
    test::TempDir dir_;
    std::map<std::string, std::map<std::string, Bytes>> files_;
};

Bytes bytes(std::size_t n, unsigned seed)
{
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        c = static_cast<std::byte>(x >> 16);
    }
    return b;
}

bool open_image(Memory& dev, std::string inner, std::unique_ptr<Volume>& v, std::string& why)
{
    return fat::open(dev, inner, v, why);
}


class Forms : public FatTest, public ::testing::WithParamInterface<Form> {};

// Each write in turn on one image, committed and checked from outside
// before the next: same length, longer, shorter, empty, created in a
// subfolder and in the root, and read back through the overlay first.
TEST_P(Forms, WritesAgreeWithFsckAndMtools)
{
    const Form form = GetParam();
    const Image img = make(form, "v.img");
    mkdir(img, "GAME");
    put(img, "GAME/PLAYER.LST", bytes(3000, 1));
    put(img, "GAME/LEVEL.DAT", bytes(9000, 2));
    put(img, "README.TXT", bytes(100, 3));
    put(img, "GAME/OTHER.BIN", bytes(20000, 4));

    struct Step {
        const char* folder;
        const char* name;
        std::size_t size;
        bool exists;
    };
    const Step steps[] = {
        {"GAME", "player.lst", 3000, true},   // same length, in place, found ignoring case
        {"GAME", "PLAYER.LST", 11000, true},  // grows
        {"GAME", "LEVEL.DAT", 700, true},     // shrinks
        {"game", "LEVEL.DAT", 0, true},       // to nothing
        {"GAME", "PLAYER.L07", 5000, false},  // created
        {"", "NEW.TXT", 1500, false},         // created in the root
        {"GAME", "LEVEL.DAT", 2048, true},    // from nothing
        {"GAME", "BIG.DAT", 200000, false},   // FAT12 entries across a sector's end
        {"GAME", "BIG.DAT", 100, true},       // and freed again
    };
    unsigned seed = 10;
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.folder) + "/" + s.name + " " + std::to_string(s.size));
        auto dev = device(img, form);
        std::unique_ptr<Volume> v;
        std::string why;
        ASSERT_TRUE(open_image(*dev, "", v, why)) << why;
        VolumeFile f;
        bool found = false;
        ASSERT_TRUE(v->find(s.folder, s.name, f, found, why)) << why;
        EXPECT_EQ(found, s.exists);
        const Bytes data = bytes(s.size, seed++);
        ASSERT_TRUE(v->write(s.folder, s.name, data, 1700000000, why)) << why;
        EXPECT_EQ(test::contents(*v, s.folder, s.name), data);
        ASSERT_TRUE(v->check(why)) << why;
        std::string upper = std::string(s.folder) + (std::string(s.folder).empty() ? "" : "/") + s.name;
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        expect(img, upper, data);
        // The file's own sectors, its entry's and one spare for a FAT12 entry across a sector.
        commit(img, *v, (s.size + 511) / 512 + 1);
    }
}

// The same length with the same bytes changes nothing but the entry's date.
TEST_P(Forms, SameBytesTouchOnlyTheEntry)
{
    const Form form = GetParam();
    const Image img = make(form, "v.img");
    put(img, "PLAYER.LST", bytes(4000, 1));
    auto dev = device(img, form);
    std::unique_ptr<Volume> v;
    std::string why;
    ASSERT_TRUE(open_image(*dev, "", v, why)) << why;
    ASSERT_TRUE(v->write("", "PLAYER.LST", bytes(4000, 1), 1700000000, why)) << why;
    const std::vector<Change> changes = v->changes();
    ASSERT_EQ(changes.size(), 1U);
    // The entry: modified date and time as DOS keeps them, in local time.
    const std::uint64_t at = changes[0].offset - img.offset;
    EXPECT_GE(at, 512U);
    std::tm local{};
    ASSERT_TRUE(os::local_time(1700000000, local));
    const auto date = static_cast<std::uint32_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    const auto time = static_cast<std::uint32_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    bool seen = false;
    for (std::size_t e = 0; e < changes[0].bytes.size(); e += 32)
        if (std::memcmp(changes[0].bytes.data() + e, "PLAYER  LST", 11) == 0) {
            seen = true;
            Bytes entry(changes[0].bytes.begin() + static_cast<std::ptrdiff_t>(e),
                        changes[0].bytes.begin() + static_cast<std::ptrdiff_t>(e + 32));
            EXPECT_EQ(le(entry, 22, 2), time);
            EXPECT_EQ(le(entry, 24, 2), date);
            EXPECT_EQ(le(entry, 28, 4), 4000U);
        }
    EXPECT_TRUE(seen);
    expect(img, "PLAYER.LST", bytes(4000, 1));
    commit(img, *v, 1);
}

std::string form_name(const ::testing::TestParamInfo<Form>& i)
{
    const std::array<const char*, 4> names = {"Floppy12", "Disk16", "Disk32", "Vhd16"};
    return names.at(static_cast<std::size_t>(i.param));
}

INSTANTIATE_TEST_SUITE_P(Fat, Forms, ::testing::Values(Form::floppy12, Form::disk16, Form::disk32, Form::vhd16),
                         form_name);

// A subfolder whose clusters are full grows by one; the FAT12/16 root
// cannot grow and says so, changing nothing.
TEST_F(FatTest, FullFolders)
{
    // 16 root entries, one-sector clusters: 16 entries a cluster.
    const Image img = make(Form::floppy12, "f.img", {"-r", "16", "-s", "1"});
    mkdir(img, "GAME");
    for (int i = 0; i < 14; ++i)
        put(img, "GAME/F" + std::to_string(i) + ".DAT", bytes(10, static_cast<unsigned>(i)));
    for (int i = 0; i < 15; ++i)
        put(img, "R" + std::to_string(i) + ".DAT", bytes(10, static_cast<unsigned>(i)));

    auto dev = device(img, Form::floppy12);
    std::unique_ptr<Volume> v;
    std::string why;
    ASSERT_TRUE(open_image(*dev, "", v, why)) << why;
    EXPECT_FALSE(v->write("", "PLAYER.LST", bytes(10, 99), 1700000000, why));
    EXPECT_EQ(why, "PLAYER.LST: the root folder is full (16 entries), so the file cannot be created");
    EXPECT_TRUE(v->changes().empty());

    ASSERT_TRUE(v->write("GAME", "PLAYER.LST", bytes(700, 5), 1700000000, why)) << why;
    ASSERT_TRUE(v->write("GAME", "PLAYER.L01", bytes(10, 6), 1700000000, why)) << why;
    EXPECT_EQ(test::contents(*v, "GAME", "PLAYER.LST"), bytes(700, 5));
    ASSERT_TRUE(v->check(why)) << why;
    expect(img, "GAME/PLAYER.LST", bytes(700, 5));
    expect(img, "GAME/PLAYER.L01", bytes(10, 6));
    commit(img, *v, 2 + 1 + 1);
    std::string out;
    ASSERT_EQ(test::run_fat_tool("mdir", {"-b", "-i", img.mtools(), "::GAME"}, out), 0) << out;
    EXPECT_NE(out.find("PLAYER.L01"), std::string::npos) << out;
}

// FAT32's root folder is a chain like any subfolder's, and grows the same.
TEST_F(FatTest, Fat32RootGrows)
{
    const Image img = make(Form::disk32, "r.img");
    // One-sector clusters: 16 entries fill the root's first cluster.
    for (int i = 0; i < 16; ++i)
        put(img, "R" + std::to_string(i) + ".DAT", bytes(10, static_cast<unsigned>(i)));
    // The root's FAT entry: an end mark while it has one cluster.
    const auto root_next = [&] {
        const Bytes b = test::read_file(img.file);
        const auto at = static_cast<std::size_t>(img.offset);
        const std::uint32_t root = le(b, at + 44, 4);
        const std::size_t fat = at + static_cast<std::size_t>(le(b, at + 14, 2)) * 512;
        return le(b, fat + static_cast<std::size_t>(root) * 4, 4) & 0x0FFFFFFFU;
    };
    ASSERT_GE(root_next(), 0x0FFFFFF8U);
    auto dev = device(img, Form::disk32);
    std::unique_ptr<Volume> v;
    std::string why;
    ASSERT_TRUE(open_image(*dev, "", v, why)) << why;
    ASSERT_TRUE(v->write("", "PLAYER.LST", bytes(1000, 5), 1700000000, why)) << why;
    ASSERT_TRUE(v->check(why)) << why;
    expect(img, "PLAYER.LST", bytes(1000, 5));
    commit(img, *v, 2 + 1);
    EXPECT_LT(root_next(), 0x0FFFFFF8U);
}

// A long name belongs to its short entry: the short name is found and
// written; the long name stays, and mtools still knows the file by it.
TEST_F(FatTest, LongNamesKept)
{
    const Image img = make(Form::disk16, "l.img");
    put(img, "Player List.dat", bytes(500, 1));
    auto dev = device(img, Form::disk16);
    std::unique_ptr<Volume> v;
    std::string why;
    ASSERT_TRUE(open_image(*dev, "", v, why)) << why;
    VolumeFile f;
    bool found = false;
    ASSERT_TRUE(v->find("", "Player List.dat", f, found, why)) << why;
    EXPECT_FALSE(found); // no 8.3 name
    ASSERT_TRUE(v->find("", "player~1.dat", f, found, why)) << why;
    ASSERT_TRUE(found);
    EXPECT_EQ(f.name, "PLAYER~1.DAT");
    ASSERT_TRUE(v->write("", "PLAYER~1.DAT", bytes(1500, 2), 1700000000, why)) << why;
    // A created file gets a short entry only, upper case.
    ASSERT_TRUE(v->write("", "new.lst", bytes(10, 3), 1700000000, why)) << why;
    EXPECT_FALSE(v->write("", "Long Name.txt", bytes(10, 3), 1700000000, why));
    EXPECT_EQ(why, "Long Name.txt: is no DOS name (8.3, no spaces)");
    expect(img, "Player List.dat", bytes(1500, 2));
    expect(img, "NEW.LST", bytes(10, 3));
    commit(img, *v, 3 + 1 + 1 + 1);
    std::string out;
    ASSERT_EQ(test::run_fat_tool("mdir", {"-i", img.mtools(), "::"}, out), 0) << out;
    EXPECT_NE(out.find("Player List.dat"), std::string::npos) << out;
    EXPECT_NE(out.find("NEW      LST"), std::string::npos) << out;
    EXPECT_EQ(out.find("new"), std::string::npos) << out;
}

// "C:", "D:" name the FAT partitions in table order, logical drives after
// the primary ones, and are taken off the path.
TEST_F(FatTest, DriveLetters)
{
    const std::string file = scratch("two.img");
    // C: primary at 2048, a non-FAT primary, an extended partition holding D:.
    Bytes disk(static_cast<std::uint64_t>(2048 + 8192 + 2048 + 2048 + 8192) * 512, std::byte{0});
    write_mbr(disk, {{0x06, 2048, 8192}, {0x83, 10240, 2048}, {0x05, 12288, 10240}});
    write_mbr(disk, {{0x01, 2048, 8192}}, static_cast<std::uint64_t>(12288) * 512);
    test::write_file(file, disk);
    test::must_run_fat_tool("mkfs.fat", {"--invariant", "-F", "16", "-s", "1", "--offset", "2048", file, "4096"});
    test::must_run_fat_tool("mkfs.fat", {"--invariant", "-F", "12", "--offset", "14336", file, "4096"});
    Image c{file, static_cast<std::uint64_t>(2048) * 512, static_cast<std::uint64_t>(8192) * 512, ""};
    Image d{file, static_cast<std::uint64_t>(14336) * 512, static_cast<std::uint64_t>(8192) * 512, ""};
    put(c, "ON_C.TXT", bytes(10, 1));
    put(d, "ON_D.TXT", bytes(20, 2));

    struct Case {
        const char* inner;
        const char* rest;
        const char* file; // found there, or nullptr when open() refuses
        const char* why;
    };
    const Case cases[] = {
        {"", "", "ON_C.TXT", ""},
        {"C:", "", "ON_C.TXT", ""},
        {"d:/GAME", "GAME", "ON_D.TXT", ""},
        {"E:/GAME", "", nullptr, "has no drive E: (its 2 FAT partitions are C: to D:)"},
        {"A:", "", nullptr, "has no drive A: (its 2 FAT partitions are C: to D:)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.inner);
        Memory dev(test::read_file(file));
        std::string inner = k.inner;
        std::unique_ptr<Volume> v;
        std::string why;
        if (k.file == nullptr) {
            EXPECT_FALSE(fat::open(dev, inner, v, why));
            EXPECT_EQ(why, k.why);
            continue;
        }
        ASSERT_TRUE(fat::open(dev, inner, v, why)) << why;
        EXPECT_EQ(inner, k.rest);
        VolumeFile f;
        bool found = false;
        ASSERT_TRUE(v->find("", k.file, f, found, why)) << why;
        EXPECT_TRUE(found);
    }
    // Changes are offsets in the whole disk: D: written and checked there.
    Memory dev(test::read_file(file));
    std::string inner = "D:";
    std::unique_ptr<Volume> v;
    std::string why;
    ASSERT_TRUE(fat::open(dev, inner, v, why)) << why;
    ASSERT_TRUE(v->write("", "ON_D.TXT", bytes(3000, 3), 1700000000, why)) << why;
    expect(d, "ON_D.TXT", bytes(3000, 3));
    commit(d, *v, 7);
    // A floppy has no letters.
    const Image fl = make(Form::floppy12, "fl.img");
    Memory fdev(test::read_file(fl.file));
    inner = "C:/GAME";
    EXPECT_FALSE(fat::open(fdev, inner, v, why));
    EXPECT_EQ(why, "holds one FAT volume and no partition table, so no drive C:");
}

// Damage is refused with the file and the fault named, before anything
// changes.
TEST_F(FatTest, DamageRefused)
{
    const Image img = make(Form::floppy12, "d.img");
    mkdir(img, "GAME");
    put(img, "GAME/PLAYER.LST", bytes(2000, 1)); // 4 clusters
    put(img, "GAME/LEVEL.DAT", bytes(2000, 2));
    const Bytes clean = test::read_file(img.file);
    const std::uint32_t fat_sectors = le(clean, 22, 2);
    const std::size_t fat1 = 512;
    const std::size_t fat2 = fat1 + static_cast<std::size_t>(fat_sectors) * 512;

    std::uint64_t player_at = 0;
    std::uint64_t level_at = 0;
    {
        Memory dev(clean);
        std::unique_ptr<Volume> v;
        std::string why;
        ASSERT_TRUE(open_image(dev, "", v, why)) << why;
        VolumeFile f;
        bool found = false;
        ASSERT_TRUE(v->find("GAME", "PLAYER.LST", f, found, why) && found) << why;
        player_at = f.key;
        ASSERT_TRUE(v->find("GAME", "LEVEL.DAT", f, found, why) && found) << why;
        level_at = f.key;
    }
    const std::uint32_t first = le(clean, static_cast<std::size_t>(player_at) + 26, 2);
    const auto fat12 = [](Bytes& b, std::size_t fat, std::uint32_t c, std::uint32_t v) {
        const std::size_t at = fat + c + c / 2;
        std::uint32_t w = le(b, at, 2);
        w = (c & 1) != 0 ? (w & 0x000F) | (v << 4) : (w & 0xF000) | v;
        set_le(b, at, 2, w);
    };
    const std::string c0 = std::to_string(first);
    const std::string c3 = std::to_string(first + 3);

    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        std::string why; // from open() when `at_open`, else from find() or write()
        bool at_open;
    };
    const std::vector<Case> cases = {
        {"no boot sector", [](Bytes& b) { b[0] = std::byte{0}; },
         "holds no FAT volume: its first sector is no FAT boot sector, nor a partition table with a FAT partition", true},
        {"sector size", [](Bytes& b) { set_le(b, 11, 2, 300); },
         "holds no FAT volume: the boot sector gives a sector size of 300, nor a partition table with a FAT "
         "partition", true},
        {"larger than the image", [](Bytes& b) { set_le(b, 19, 2, 5000); },
         "holds no FAT volume: the boot sector gives 2560000 bytes, more than the 1474560 the image holds, nor a "
         "partition table with a FAT partition",
         true},
        {"copies disagree", [&](Bytes& b) { fat12(b, fat2, first + 1, first + 3); },
         "GAME/PLAYER.LST: the FAT copies disagree on cluster " + std::to_string(first + 1) + " (" +
             std::to_string(first + 2) + " in the first, " + c3 + " in copy 2)",
         false},
        {"loop", [&](Bytes& b) { fat12(b, fat1, first + 2, first); fat12(b, fat2, first + 2, first); },
         "GAME/PLAYER.LST: its cluster chain loops (back to cluster " + c0 + ")", false},
        {"leaves the volume", [&](Bytes& b) { fat12(b, fat1, first + 1, 0xFF0); fat12(b, fat2, first + 1, 0xFF0); },
         "GAME/PLAYER.LST: its cluster chain leaves the volume (cluster 4080)", false},
        {"runs into a free cluster", [&](Bytes& b) { fat12(b, fat1, first + 1, 0); fat12(b, fat2, first + 1, 0); },
         "GAME/PLAYER.LST: its cluster chain runs into a free cluster after " + std::to_string(first + 1),
         false},
        {"size too large", [&](Bytes& b) { set_le(b, static_cast<std::size_t>(player_at) + 28, 4, 2100); },
         "GAME/PLAYER.LST: its size is 2100 bytes but its cluster chain holds only 2048", false},
        {"size too small", [&](Bytes& b) { set_le(b, static_cast<std::size_t>(player_at) + 28, 4, 1000); },
         "GAME/PLAYER.LST: its size is 1000 bytes but its cluster chain is longer than 2 clusters", false},
        {"shared", [&](Bytes& b) {
             set_le(b, static_cast<std::size_t>(level_at) + 26, 2, first);
         },
         "GAME/PLAYER.LST: its cluster " + c0 + " is also in the chain of GAME/LEVEL.DAT", false},
        {"dynamic VHD", [](Bytes& b) {
             Bytes footer(512, std::byte{0});
             std::memcpy(footer.data(), "conectix", 8);
             footer[63] = std::byte{3};
             b.insert(b.end(), footer.begin(), footer.end());
         },
         "is a dynamic or differencing VHD; only fixed-size VHDs are read", true},
        {"GPT", [](Bytes& b) { b[0] = std::byte{0}; b[446 + 4] = std::byte{0xEE}; },
         "is a GPT disk; only MBR partition tables are read", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Bytes b = clean;
        k.damage(b);
        Memory dev(b);
        std::unique_ptr<Volume> v;
        std::string why;
        if (k.at_open) {
            EXPECT_FALSE(open_image(dev, "", v, why));
            EXPECT_EQ(why, k.why);
            continue;
        }
        ASSERT_TRUE(open_image(dev, "", v, why)) << why;
        VolumeFile f;
        bool found = false;
        // The other file is touched first, so that a shared chain shows.
        ASSERT_TRUE(v->find("GAME", "LEVEL.DAT", f, found, why)) << why;
        EXPECT_FALSE(v->find("GAME", "PLAYER.LST", f, found, why));
        EXPECT_EQ(why, k.why);
        why.clear();
        EXPECT_FALSE(v->write("GAME", "PLAYER.LST", bytes(5000, 3), 1700000000, why));
        EXPECT_EQ(why, k.why);
        EXPECT_TRUE(v->changes().empty());
    }

    // A cluster free in the first FAT but taken in the second is not given
    // to a growing file.
    Bytes b = clean;
    const std::uint32_t after = le(clean, static_cast<std::size_t>(level_at) + 26, 2) + 4;
    fat12(b, fat2, after, 0xFFF);
    Memory dev(b);
    std::unique_ptr<Volume> v;
    std::string why;
    ASSERT_TRUE(open_image(dev, "", v, why)) << why;
    EXPECT_FALSE(v->write("GAME", "PLAYER.LST", bytes(5000, 3), 1700000000, why));
    EXPECT_EQ(why, "GAME/PLAYER.LST: the FAT copies disagree on cluster " + std::to_string(after) +
                       " (0 in the first, 4095 in copy 2)");
    EXPECT_TRUE(v->changes().empty());
}

} // namespace
} // namespace kaldoc
