// The AmigaDOS volume behind amiga::open(): partitions of hard-disk files,
// single-partition files and long-name floppies, read and rewritten block
// by block, checked where a step reads and writes.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "adf_make.h"
#include "amiga/adf.h"
#include "amiga/rdb.h"
#include "amiga/volume.h"
#include "image_support.h"
#include "rdb_make.h"
#include "support.h"
#include "volume_make.h"

namespace kaldoc::amiga {
namespace {

using rdb::Made;
using test::Bytes;
using test::contents;

constexpr std::int64_t built_at = 1766448000;     // 2025-12-23 00:00:00 UTC
constexpr std::int64_t rewritten_at = 1766707200; // 2025-12-26 00:00:00 UTC
constexpr std::uint32_t pfs3 = 0x50465303u;       // "PFS\3"

class MadeDevice final : public Device {
public:
    explicit MadeDevice(const Made& m) : made_(m) {}
    [[nodiscard]] std::uint64_t size() const override { return made_.size(); }
    bool read(std::uint64_t offset, std::span<std::byte> out, std::string& why) override
    {
        EXPECT_TRUE(offset <= made_.size() && out.size() <= made_.size() - offset) << "read at " << offset;
        if (made_.read(offset, out))
            return true;
        why = "past the end";
        return false;
    }

private:
    const Made& made_;
};

void put_changes(Made& m, const std::vector<Change>& changes)
{
    for (const Change& c : changes)
        m.put(c.offset, c.bytes);
}

std::uint32_t load(const Made& m, std::uint64_t at)
{
    return m.long_at(at);
}

// Makes a block's checksum wrong.
void spoil(Made& m, std::uint64_t at)
{
    m.set_long(at + 20, load(m, at + 20) ^ 0x40U);
}

std::string long_name(unsigned variant)
{
    return variant >= 6 ? "Kaldorim saves of the long-name volume, level files of the second campaign PHIL_99"
                        : "PHIL_99";
}

// The files every test volume holds: in the root, in Kaldorim/DATA (one
// long enough for an extension block), and one elsewhere that the tests
// damage.
struct Volumes {
    Made disk;
    rdb::Disk found;
    std::map<std::string, std::uint64_t> headers; // "<drive>:<path>"
};

std::size_t big_size(std::uint32_t block_size, unsigned variant)
{
    const std::size_t payload = (variant & 1U) != 0 ? block_size : block_size - 24;
    // Past the header's table, up to blocks of 2048 bytes; a table of 32 KiB
    // blocks holds 8136, far beyond any save file.
    const std::size_t blocks = block_size <= 2048 ? block_size / 4 - 56 + 3 : 3;
    return blocks * payload + 17;
}

void fill(adf::VolumeMaker& v, std::uint32_t block_size, unsigned variant, const std::string& drive,
          std::map<std::string, std::uint64_t>& headers)
{
    std::string why;
    ASSERT_TRUE(v.file("", "PHIL_03", test::pattern(2048, variant), why)) << why;
    ASSERT_TRUE(v.folder("Kaldorim", why)) << why;
    ASSERT_TRUE(v.folder("Kaldorim/DATA", why)) << why;
    ASSERT_TRUE(v.file("Kaldorim/DATA", "PHIL_10", test::pattern(big_size(block_size, variant), 10), why)) << why;
    ASSERT_TRUE(v.file("Kaldorim/DATA", long_name(variant), test::pattern(700, 99), why)) << why;
    ASSERT_TRUE(v.folder("Other", why)) << why;
    ASSERT_TRUE(v.file("Other", "JUNK", test::pattern(3000, 5), why)) << why;
    ASSERT_TRUE(v.finish(why)) << why;
    for (const char* p : {"PHIL_03", "Kaldorim", "Kaldorim/DATA", "Kaldorim/DATA/PHIL_10", "Other", "Other/JUNK"})
        headers[drive + ":" + p] = v.block_of(p);
}

struct Part {
    std::string drive;
    unsigned variant;
    std::uint32_t block_size;
    std::string volume;
    std::uint32_t cylinders = 16;
};

// A disk of 4 x 64 sectors a cylinder (every block size divides a track),
// each partition built with the volume builder.
Volumes disk_of(const std::vector<Part>& parts)
{
    std::vector<rdb::PartitionPlan> plans;
    for (const Part& p : parts) {
        rdb::PartitionPlan plan;
        plan.drive = p.drive;
        plan.dos_type = rdb::dos_type_dos | p.variant;
        plan.block_size = p.block_size;
        plan.cylinders = p.cylinders;
        plans.push_back(plan);
    }
    Volumes v;
    std::string why;
    EXPECT_TRUE(rdb::make_rdb({4, 64, 0, 0}, plans, v.disk, why)) << why;
    EXPECT_TRUE(rdb::read_disk(v.disk.reader(), v.disk.size(), v.found, why)) << why;
    for (std::size_t i = 0; i < parts.size() && i < v.found.partitions.size(); ++i) {
        const rdb::Partition& p = v.found.partitions[i];
        adf::VolumeMaker maker(v.disk, p.offset, p.blocks(), p.block_size, parts[i].variant,
                               adf::date_of(built_at), parts[i].volume);
        fill(maker, p.block_size, parts[i].variant, p.drive, v.headers);
    }
    return v;
}

struct Opened {
    bool ok = false;
    std::unique_ptr<Volume> volume;
    std::string inner, why;
};

Opened opened(Device& d, std::string inner)
{
    Opened o;
    o.inner = std::move(inner);
    o.ok = open(d, o.inner, o.volume, o.why);
    return o;
}

// ---- Round trips ------------------------------------------------------------------

TEST(AmigaVolume, ReadsAndRewritesEveryDosTypeAndBlockSize)
{
    for (const std::uint32_t block_size : {512u, 2048u, 32768u}) {
        for (unsigned variant = 0; variant <= 7; ++variant) {
            SCOPED_TRACE("DOS\\" + std::to_string(variant) + " in blocks of " + std::to_string(block_size));
            Volumes v = disk_of({{"DH0", 3, 512, "System", 4}, {"DH1", variant, block_size, "Work"}});
            const rdb::Partition& p = v.found.partitions.at(1);
            MadeDevice device(v.disk);
            Opened o = opened(device, "work/Kaldorim/DATA");
            ASSERT_TRUE(o.ok) << o.why;
            EXPECT_EQ(o.inner, "Kaldorim/DATA");
            Volume& vol = *o.volume;

            VolumeFile f;
            bool found = false;
            std::string why;
            ASSERT_TRUE(vol.find(o.inner, "phil_10", f, found, why)) << why;
            ASSERT_TRUE(found);
            EXPECT_EQ(f.name, "PHIL_10");
            EXPECT_EQ(f.key, v.headers["DH1:Kaldorim/DATA/PHIL_10"]);
            const Bytes old = test::pattern(big_size(block_size, variant), 10);
            ASSERT_EQ(f.size, old.size());
            EXPECT_EQ(contents(vol, o.inner, "PHIL_10"), old);
            // Across blocks and into the extension block's part.
            Bytes part(block_size + 40);
            const std::uint64_t at = old.size() - part.size() - 5;
            ASSERT_TRUE(vol.read(f, at, part, why)) << why;
            EXPECT_TRUE(std::equal(part.begin(), part.end(), old.begin() + static_cast<std::ptrdiff_t>(at)));
            EXPECT_EQ(contents(vol, o.inner, long_name(variant)), test::pattern(700, 99));
            ASSERT_TRUE(vol.find(o.inner, "PHIL_11", f, found, why)) << why;
            EXPECT_FALSE(found);

            const Bytes now = test::pattern(old.size(), 77);
            ASSERT_TRUE(vol.write(o.inner, "PHIL_10", now, rewritten_at, why)) << why;
            ASSERT_TRUE(vol.write(o.inner, long_name(variant), test::pattern(700, 98), rewritten_at, why)) << why;
            EXPECT_EQ(contents(vol, o.inner, "PHIL_10"), now) << "a later read sees the new bytes";
            ASSERT_TRUE(vol.check(why)) << why;

            // The data blocks, the two headers and the root; and the folder's
            // cache block where the volume keeps one.
            const std::size_t payload = (variant & 1U) != 0 ? block_size : block_size - 24;
            const std::size_t data = (old.size() + payload - 1) / payload + (700 + payload - 1) / payload;
            const std::size_t cache = variant == 4 || variant == 5 ? 1 : 0;
            const std::vector<Change> changes = vol.changes();
            EXPECT_EQ(changes.size(), data + 3 + cache);
            for (std::size_t i = 0; i < changes.size(); ++i) {
                const Change& c = changes[i];
                EXPECT_EQ(c.bytes.size(), block_size);
                EXPECT_EQ((c.offset - p.offset) % block_size, 0u);
                EXPECT_TRUE(c.offset >= p.offset && c.offset + c.bytes.size() <= p.offset + p.length) << c.offset;
                if (i > 0) {
                    EXPECT_GT(c.offset, changes[i - 1].offset);
                }
            }
            // Nothing reached the device.
            EXPECT_EQ(contents(*opened(device, "DH1").volume, "Kaldorim/DATA", "PHIL_10"), old);

            put_changes(v.disk, changes);
            Opened again = opened(device, "DH1/Kaldorim/DATA");
            ASSERT_TRUE(again.ok) << again.why;
            EXPECT_EQ(contents(*again.volume, again.inner, "PHIL_10"), now);
            EXPECT_EQ(contents(*again.volume, again.inner, long_name(variant)), test::pattern(700, 98));
            EXPECT_EQ(contents(*again.volume, "", "PHIL_03"), test::pattern(2048, variant));
            EXPECT_TRUE(again.volume->check(why)) << why;
            EXPECT_EQ(contents(*opened(device, "DH0").volume, "Kaldorim/DATA", "PHIL_10"),
                      test::pattern(big_size(512, 3), 10))
                << "the other partition is untouched";
        }
    }
}

TEST(AmigaVolume, AFileThatIsOnePartitionAndALongNameFloppy)
{
    struct Case {
        const char* what;
        std::uint64_t blocks;
        unsigned variant;
    };
    for (const Case& c : {Case{"single partition, DOS\\3", 20000, 3}, Case{"single partition, DOS\\7", 5001, 7},
                          Case{"floppy, DOS\\6", 1760, 6}, Case{"floppy, DOS\\7", 3520, 7}}) {
        SCOPED_TRACE(c.what);
        Made m;
        adf::VolumeMaker maker(m, 0, c.blocks, 512, c.variant, adf::date_of(built_at), "Single");
        std::map<std::string, std::uint64_t> headers;
        fill(maker, 512, c.variant, "", headers);
        MadeDevice device(m);
        Opened o = opened(device, "Kaldorim/DATA");
        ASSERT_TRUE(o.ok) << o.why;
        EXPECT_EQ(o.inner, "Kaldorim/DATA") << "no partition to name";
        const std::string name = long_name(c.variant);
        // Case ignored in long names too, Latin-1 letters as well.
        std::string other_case = name;
        for (char& ch : other_case)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(contents(*o.volume, o.inner, other_case), test::pattern(700, 99));
        std::string why;
        ASSERT_TRUE(o.volume->write(o.inner, name, test::pattern(700, 1), rewritten_at, why)) << why;
        ASSERT_TRUE(o.volume->check(why)) << why;
        put_changes(m, o.volume->changes());
        EXPECT_EQ(contents(*opened(device, "").volume, "Kaldorim/DATA", name), test::pattern(700, 1));
    }
}

// ---- A long-name floppy made by hand ----------------------------------------------

// Every field of a DOS\7 floppy with one file, set by hand, so that the
// reader is held to the layout and not only to the project's own builder.
// Blocks of 512 bytes, long words big-endian; the long-name header keeps
// name and comment together where the old comment was (offset 328, from
// the end 184) and the date behind them (offset 452, from the end 60).
TEST(AmigaVolume, ReadsAndRewritesAHandMadeLongNameFloppy)
{
    Made m;
    m.resize(adf::dd_bytes);
    const auto put32 = [&m](std::uint64_t block, std::size_t at, std::uint32_t v) { m.set_long(block * 512 + at, v); };
    const auto seal_at = [&m](std::uint64_t block, std::size_t at) {
        m.set_long(block * 512 + at, 0);
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < 512; i += 4)
            sum += m.long_at(block * 512 + i);
        m.set_long(block * 512 + at, 0u - sum);
    };
    // The name holds a Latin-1 small e acute (0xE9): 39 bytes, past the old 30.
    const std::string name = std::string("A save file whose name is long: caf") + '\xE9' + " ok";
    ASSERT_EQ(name.size(), 39u);
    const std::size_t slot = adf::hash_name(name, true); // DOS\7 compares names internationally

    put32(0, 0, 0x444F5307u); // boot block: "DOS\7"
    put32(0, 8, 880);         // the root block; the boot checksum stays wrong, it only decides booting

    put32(880, 0, 2);                  // root: primary type, a header
    put32(880, 12, 72);                // hash table size: 128 longs - 56
    put32(880, 24 + 4 * slot, 882);    // the file, in its hash slot
    put32(880, 312, 0xFFFFFFFFu);      // the bitmap is valid
    put32(880, 316, 881);              // its only block
    m.put(std::uint64_t{880} * 512 + 432, std::as_bytes(std::span("\x04Hand", 5))); // volume name, length first
    put32(880, 508, 1);                // secondary type: the root
    seal_at(880, 20);

    // Bitmap: one bit a block from block 2, set when free; 880..884 in use.
    for (std::size_t word = 0; word < 127; ++word)
        put32(881, 4 + 4 * word, 0xFFFFFFFFu);
    const std::uint32_t base = 880 - 2;
    put32(881, 4 + base / 32 * 4, ~(0x1FU << (base % 32)));
    seal_at(881, 0);

    put32(882, 0, 2);              // file header: primary type
    put32(882, 4, 882);            // its own number
    put32(882, 8, 2);              // two data blocks in its table
    put32(882, 16, 883);           // the first data block
    put32(882, 24 + 4 * 71, 883);  // the table runs from its end: block 0 of the file
    put32(882, 24 + 4 * 70, 884);  // block 1
    put32(882, 324, 700);          // byte size
    Bytes nac(1 + name.size() + 1); // the name, length first, then an empty comment
    nac[0] = static_cast<std::byte>(name.size());
    std::memcpy(nac.data() + 1, name.data(), name.size());
    m.put(882 * 512 + 328, nac);
    put32(882, 452, 17523);        // date: days since 1978 (2025-12-23), minutes, ticks 0
    put32(882, 500, 880);          // parent: the root
    put32(882, 508, 0xFFFFFFFDu);  // secondary type: a file
    seal_at(882, 20);

    const Bytes old = test::pattern(700, 4); // FFS data blocks are data only
    m.put(std::uint64_t{883} * 512, old);

    MadeDevice device(m);
    Opened o = opened(device, "");
    ASSERT_TRUE(o.ok) << o.why;
    // Found by its UTF-8 spelling in capitals: E acute is 0xC3 0x89.
    const std::string typed = "A SAVE FILE WHOSE NAME IS LONG: CAF\xC3\x89 OK";
    VolumeFile f;
    bool found = false;
    std::string why;
    ASSERT_TRUE(o.volume->find("", typed, f, found, why)) << why;
    ASSERT_TRUE(found);
    EXPECT_EQ(f.name, "A save file whose name is long: caf\xC3\xA9 ok");
    EXPECT_EQ(f.size, 700u);
    EXPECT_EQ(f.key, 882u);
    EXPECT_EQ(contents(*o.volume, "", typed), old);

    const Bytes now = test::pattern(700, 5);
    ASSERT_TRUE(o.volume->write("", typed, now, rewritten_at, why)) << why;
    ASSERT_TRUE(o.volume->check(why)) << why;
    const std::vector<Change> changes = o.volume->changes();
    std::vector<std::uint64_t> offsets;
    offsets.reserve(changes.size());
    for (const Change& c : changes)
        offsets.push_back(c.offset);
    // Blocks 880 (root), 882 (header), 883 and 884 (data), 512 bytes each.
    EXPECT_EQ(offsets, (std::vector<std::uint64_t>{450560, 451584, 452096, 452608}));
    put_changes(m, changes);
    EXPECT_EQ(m.long_at(882 * 512 + 452), adf::date_of(rewritten_at).days) << "the long-name date";
    EXPECT_EQ(m.long_at(882 * 512 + 420), 0u) << "the old date's place holds the name area";
    EXPECT_EQ(m.long_at(880 * 512 + 472), adf::date_of(rewritten_at).days) << "the disk's date in the root";
    for (const std::uint64_t block : {880, 882}) {
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < 512; i += 4)
            sum += m.long_at(block * 512 + i);
        EXPECT_EQ(sum, 0u) << block;
    }
    Bytes data(700);
    ASSERT_TRUE(m.read(std::uint64_t{883} * 512, data));
    EXPECT_EQ(data, now);
}

// Every field of an FFS volume in 2048-byte blocks with one file, set by
// hand: the tables grow to 512 - 56 = 456 entries and every field after
// them keeps its distance from the block's end.
TEST(AmigaVolume, ReadsAndRewritesAHandMadeVolumeOf2048ByteBlocks)
{
    constexpr std::size_t bs = 2048;
    constexpr std::size_t blocks = 256; // 4 cylinders of 4 x 64 sectors
    Bytes v(bs * blocks);
    const auto put32 = [&v](std::size_t block, std::size_t at, std::uint32_t x) {
        for (std::size_t i = 0; i < 4; ++i)
            v[block * bs + at + i] = static_cast<std::byte>(x >> (24 - 8 * i));
    };
    const auto get32 = [&v](std::size_t block, std::size_t at) {
        std::uint32_t x = 0;
        for (std::size_t i = 0; i < 4; ++i)
            x = x << 8 | std::to_integer<std::uint32_t>(v[block * bs + at + i]);
        return x;
    };
    const auto seal_at = [&](std::size_t block, std::size_t at) {
        put32(block, at, 0);
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < bs; i += 4)
            sum += get32(block, i);
        put32(block, at, 0u - sum);
    };
    // The hash: the length, then h * 13 + the capital of each letter, kept to
    // 11 bits, and the slot h mod 456.
    const std::string name = "PHIL_03";
    auto h = static_cast<std::uint32_t>(name.size());
    for (const char c : name)
        h = (h * 13 + static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(c)))) & 0x7FF;
    const std::size_t slot = h % 456;

    put32(0, 0, 0x444F5301u); // boot block: "DOS\1"
    put32(0, 8, 128);         // the root: (256 - 1 + 2) / 2

    put32(128, 0, 2);               // root: a header block
    put32(128, 12, 456);            // hash table entries
    put32(128, 24 + 4 * slot, 130); // the file
    put32(128, bs - 200, 0xFFFFFFFFu); // bitmap valid
    put32(128, bs - 196, 129);      // its only block: 511 x 32 bits cover 254 blocks
    v[128 * bs + bs - 80] = std::byte{4}; // volume name, length first
    std::memcpy(v.data() + 128 * bs + bs - 79, "Big2", 4);
    put32(128, bs - 4, 1);          // secondary type: root
    seal_at(128, 20);

    for (std::size_t word = 0; word < 511; ++word) // a set bit is a free block, from block 2
        put32(129, 4 + 4 * word, 0xFFFFFFFFu);
    put32(129, 4 + 3 * 4, 0x3FFFFFFFu); // blocks 128, 129: bits 126, 127, the top two of word 3
    put32(129, 4 + 4 * 4, 0xFFFFFFF8u); // blocks 130..132: bits 128..130, the low three of word 4
    seal_at(129, 0);

    put32(130, 0, 2);                  // file header
    put32(130, 4, 130);                // its own number
    put32(130, 8, 2);                  // two data blocks listed
    put32(130, 16, 131);               // the first
    put32(130, 24 + 4 * 455, 131);     // the table from its end: block 0 of the file
    put32(130, 24 + 4 * 454, 132);     // block 1
    put32(130, bs - 188, 2148);        // byte size
    v[130 * bs + bs - 80] = std::byte{7}; // the name, length first, 80 bytes from the end
    std::memcpy(v.data() + 130 * bs + bs - 79, name.data(), name.size());
    put32(130, bs - 12, 128);          // parent: the root
    put32(130, bs - 4, 0xFFFFFFFDu);   // secondary type: a file
    seal_at(130, 20);

    const Bytes old = test::pattern(2148, 3);
    std::memcpy(v.data() + 131 * bs, old.data(), old.size()); // FFS data: 2048 bytes, then 100

    rdb::PartitionPlan plan;
    plan.drive = "DH0";
    plan.dos_type = rdb::dos_type_dos | 1;
    plan.block_size = bs;
    plan.cylinders = 4;
    plan.contents = v;
    Made m;
    std::string why;
    ASSERT_TRUE(rdb::make_rdb({4, 64, 0, 0}, {plan}, m, why)) << why;
    rdb::Disk disk;
    ASSERT_TRUE(rdb::read_disk(m.reader(), m.size(), disk, why)) << why;
    const std::uint64_t at = disk.partitions.at(0).offset;

    MadeDevice device(m);
    Opened o = opened(device, "big2");
    ASSERT_TRUE(o.ok) << o.why;
    EXPECT_EQ(contents(*o.volume, "", "phil_03"), old);
    const Bytes now = test::pattern(2148, 4);
    ASSERT_TRUE(o.volume->write("", "PHIL_03", now, rewritten_at, why)) << why;
    ASSERT_TRUE(o.volume->check(why)) << why;
    std::vector<std::uint64_t> offsets;
    for (const Change& c : o.volume->changes())
        offsets.push_back((c.offset - at) / bs);
    EXPECT_EQ(offsets, (std::vector<std::uint64_t>{128, 130, 131, 132}));
    put_changes(m, o.volume->changes());
    Bytes data(2148);
    ASSERT_TRUE(m.read(at + 131 * bs, data));
    EXPECT_EQ(data, now);
    EXPECT_EQ(m.long_at(at + 130 * bs + bs - 92), adf::date_of(rewritten_at).days) << "the file's date";
}

// ---- Partitions by name ---------------------------------------------------------

TEST(AmigaVolume, NamesThePartitionByDriveOrVolumeIgnoringCase)
{
    Volumes v = disk_of({{"DH0", 3, 512, "Work", 4}, {"DH1", 1, 1024, "Games", 4}, {"DH2", 7, 512, "work", 4}});
    MadeDevice device(v.disk);
    const std::string all = "(partitions: DH0 Work, DH1 Games, DH2 work)";
    struct Case {
        const char* inner;
        int partition; // -1: refused
        const char* rest;
        std::string why;
    };
    const std::vector<Case> cases{
        {"DH1/Kaldorim/DATA", 1, "Kaldorim/DATA", ""},
        {"dh1/Kaldorim", 1, "Kaldorim", ""},
        {"games", 1, "", ""},
        {"GAMES/PHIL_03", 1, "PHIL_03", ""},
        {"Dh2/Other", 2, "Other", ""},
        {"WORK/Kaldorim", -1, "", "partition WORK is ambiguous " + all},
        {"DH9/Kaldorim", -1, "", "no partition DH9 " + all},
        {"", -1, "", "name a partition after the file " + all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inner);
        Opened o = opened(device, c.inner);
        EXPECT_EQ(o.ok, c.partition >= 0) << o.why;
        EXPECT_EQ(o.why, c.why);
        if (!o.ok)
            continue;
        EXPECT_EQ(o.inner, c.rest);
        VolumeFile f;
        bool found = false;
        std::string why;
        ASSERT_TRUE(o.volume->find("Kaldorim/DATA", "PHIL_10", f, found, why)) << why;
        EXPECT_EQ(f.key, v.headers[std::string(c.partition == 1 ? "DH1" : "DH2") + ":Kaldorim/DATA/PHIL_10"]);
    }
}

// ---- Refusals -------------------------------------------------------------------

TEST(AmigaVolume, RefusesWhatItDoesNotRead)
{
    struct Case {
        const char* what;
        std::function<Made()> disk;
        const char* inner;
        std::string why;
    };
    const auto with_pfs = [] {
        rdb::PartitionPlan dos, pfs;
        dos.drive = "DH0";
        pfs.drive = "DH1";
        pfs.dos_type = pfs3;
        Made m;
        std::string why;
        EXPECT_TRUE(rdb::make_rdb({4, 64, 0, 0}, {dos, pfs}, m, why)) << why;
        return m;
    };
    // 4 cylinders of 128 KiB in blocks of 1024: the root is block 256.
    const std::uint64_t root = (512 - 1 + 2) / 2;
    const std::vector<Case> cases{
        {"a PFS partition", with_pfs, "DH1/Kaldorim", "file system PFS\\3 is not supported"},
        {"a PFS file of one partition",
         [] {
             Made m;
             m.resize(std::uint64_t{512} * 4000);
             m.set_long(0, pfs3);
             return m;
         },
         "Kaldorim", "file system PFS\\3 is not supported"},
        {"no Amiga disk at all",
         [] {
             Made m;
             m.put(0, test::pattern(70000, 3));
             return m;
         },
         "", "not an Amiga disk image, which is 901120 bytes (double density) or 1802240 bytes (high density)"},
        {"a floppy of no AmigaDOS",
         [] {
             Made m;
             m.resize(adf::dd_bytes);
             m.set_long(0, 0x4B49434Bu); // "KICK"
             return m;
         },
         "", "not an AmigaDOS disk"},
        {"a damaged root block",
         [root] {
             Volumes v = disk_of({{"DH0", 3, 1024, "Work", 4}});
             const rdb::Partition& p = v.found.partitions[0];
             EXPECT_EQ(rdb::root_block(p), root);
             spoil(v.disk, p.offset + root * 1024);
             return v.disk;
         },
         "DH0", "root block " + std::to_string(root) + " has a bad checksum"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Made m = c.disk();
        MadeDevice device(m);
        Opened o = opened(device, c.inner);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.why, c.why);
    }
}

// A name that is not in the root but hashes to the slot of "Kaldorim".
std::string collider()
{
    for (int i = 0;; ++i) {
        std::string name = "X" + std::to_string(i);
        if (adf::hash_name(name, false) == adf::hash_name("Kaldorim", false))
            return name;
    }
}

// ---- Checked where the step reads and writes ----------------------------------------

TEST(AmigaVolume, ADamagedBlockTheStepDoesNotTouchDoesNotStopIt)
{
    // The same volume as a floppy (checked whole) and as a partition.
    Made floppy;
    adf::VolumeMaker f(floppy, 0, 1760, 512, 3, adf::date_of(built_at));
    std::map<std::string, std::uint64_t> fh;
    fill(f, 512, 3, "", fh);
    Volumes v = disk_of({{"DH0", 3, 512, "Work", 8}});
    const std::uint64_t at = v.found.partitions[0].offset;
    spoil(floppy, fh[":Other/JUNK"] * 512);
    spoil(v.disk, at + v.headers["DH0:Other/JUNK"] * 512);

    const std::string reason = "Other: block " + std::to_string(fh[":Other/JUNK"]) + " has a bad checksum";
    for (Made* m : {&floppy, &v.disk}) {
        const bool whole = m == &floppy;
        SCOPED_TRACE(whole ? "floppy" : "partition");
        MadeDevice device(*m);
        Opened o = opened(device, whole ? "" : "DH0");
        ASSERT_TRUE(o.ok) << o.why;
        std::string why;
        ASSERT_TRUE(o.volume->write("Kaldorim/DATA", "PHIL_10", test::pattern(big_size(512, 3), 1), rewritten_at,
                                    why))
            << why;
        EXPECT_EQ(o.volume->check(why), !whole);
        EXPECT_EQ(why, whole ? reason : "");
    }
}

TEST(AmigaVolume, ChecksWhatItReadsAndWrites)
{
    // 60000 blocks of 512 bytes need 15 bitmap blocks; 120000 need 30, five
    // of them listed in a bitmap extension block.
    struct Case {
        const char* what;
        std::uint64_t blocks;
        unsigned variant;
        bool at_write; // else at check()
        // Damages the volume of the maker and gives the reason expected.
        std::function<std::string(Made&, const adf::VolumeMaker&)> damage;
        std::string folder = "Kaldorim/DATA", name = "PHIL_10"; // rewritten after the damage
    };
    const auto block_at = [](const Made& m, std::uint64_t header, std::size_t index) {
        return static_cast<std::uint64_t>(m.long_at(header * 512 + 24 + 4 * (71 - index)));
    };
    const std::vector<Case> cases{
        {"an OFS data block of the file", 60000, 0, true,
         [&](Made& m, const adf::VolumeMaker& v) {
             const std::uint64_t d = block_at(m, v.block_of("Kaldorim/DATA/PHIL_10"), 2);
             spoil(m, d * 512);
             return "Kaldorim/DATA/PHIL_10: block " + std::to_string(d) + " has a bad checksum";
         }},
        {"the folder on the path", 60000, 1, true,
         [](Made& m, const adf::VolumeMaker& v) {
             spoil(m, v.block_of("Kaldorim") * 512);
             return "Kaldorim: block " + std::to_string(v.block_of("Kaldorim")) + " has a bad checksum";
         }},
        {"the file's extension block", 60000, 1, true,
         [](Made& m, const adf::VolumeMaker& v) {
             const std::uint64_t x = m.long_at(v.block_of("Kaldorim/DATA/PHIL_10") * 512 + 512 - 8);
             spoil(m, x * 512);
             return "Kaldorim/DATA/PHIL_10: block " + std::to_string(x) + " has a bad checksum";
         }},
        {"the folder's cache block", 60000, 5, true,
         [](Made& m, const adf::VolumeMaker& v) {
             const std::uint64_t c = m.long_at(v.block_of("Kaldorim/DATA") * 512 + 512 - 8);
             spoil(m, c * 512);
             return "Kaldorim/DATA: block " + std::to_string(c) + " has a bad checksum";
         }},
        {"a bitmap block", 60000, 3, false,
         [](Made& m, const adf::VolumeMaker& v) {
             m.set_long(v.bitmap()[14] * 512 + 100, 1);
             return "bitmap block " + std::to_string(v.bitmap()[14]) + " is damaged";
         }},
        {"a bitmap block the extension lists", 120000, 3, false,
         [](Made& m, const adf::VolumeMaker& v) {
             m.set_long(v.bitmap()[27] * 512 + 100, 1);
             return "bitmap block " + std::to_string(v.bitmap()[27]) + " is damaged";
         }},
        {"the file's block marked free", 60000, 1, false,
         [&](Made& m, const adf::VolumeMaker& v) {
             const std::uint64_t d = block_at(m, v.block_of("Kaldorim/DATA/PHIL_10"), 5);
             const std::uint64_t bit = d - 2;
             const std::uint64_t map = v.bitmap()[bit / 4064] * 512;
             const std::uint64_t word = map + 4 + bit % 4064 / 32 * 4;
             m.set_long(word, m.long_at(word) | 1U << (bit % 32));
             m.set_long(map, 0);
             m.set_long(map, 0u - [&] {
                 std::uint32_t s = 0;
                 for (std::uint64_t i = 0; i < 512; i += 4)
                     s += m.long_at(map + i);
                 return s;
             }());
             return "bitmap marks block " + std::to_string(d) + " free, but it is in use";
         }},
        {"the root's hash chain loops", 60000, 3, true,
         [](Made& m, const adf::VolumeMaker& v) {
             const std::uint64_t h = v.block_of("Kaldorim");
             m.set_long(h * 512 + 512 - 16, static_cast<std::uint32_t>(h));
             m.set_long(h * 512 + 20, 0);
             std::uint32_t s = 0;
             for (std::uint64_t i = 0; i < 512; i += 4)
                 s += m.long_at(h * 512 + i);
             m.set_long(h * 512 + 20, 0u - s);
             return std::string("root folder: hash chain loops");
         },
         "", collider()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Made m;
        adf::VolumeMaker maker(m, 0, c.blocks, 512, c.variant, adf::date_of(built_at));
        std::map<std::string, std::uint64_t> headers;
        fill(maker, 512, c.variant, "", headers);
        MadeDevice device(m);
        {
            Opened o = opened(device, "");
            ASSERT_TRUE(o.ok) << o.why;
            std::string why;
            ASSERT_TRUE(o.volume->write("Kaldorim/DATA", "PHIL_10", test::pattern(big_size(512, c.variant), 1),
                                        rewritten_at, why))
                << why;
            ASSERT_TRUE(o.volume->check(why)) << "sound before the damage: " << why;
        }
        const std::string want = c.damage(m, maker);
        Opened o = opened(device, "");
        ASSERT_TRUE(o.ok) << o.why;
        std::string why;
        const std::size_t size = c.name == "PHIL_10" ? big_size(512, c.variant) : 10;
        const bool written = o.volume->write(c.folder, c.name, test::pattern(size, 1), rewritten_at, why);
        EXPECT_EQ(written, !c.at_write);
        if (written) {
            EXPECT_FALSE(o.volume->check(why));
        }
        EXPECT_EQ(why, want);
    }
}

// ---- The builder against the floppy checker, and against an independent reader ----

// A floppy of the volume builder's passes the whole check of the floppy
// reader: every block reached once, the bitmap exact, the caches right.
TEST(AmigaVolume, TheBuilderMakesFloppiesTheFloppyReaderFindsSound)
{
    for (unsigned variant = 0; variant <= 5; ++variant) {
        SCOPED_TRACE(variant);
        Made m;
        adf::VolumeMaker maker(m, 0, adf::hd_blocks, 512, variant, adf::date_of(built_at));
        std::map<std::string, std::uint64_t> headers;
        fill(maker, 512, variant, "", headers);
        adf::Image image;
        std::string why;
        ASSERT_TRUE(image.load(m.flat(), why)) << why;
        EXPECT_TRUE(image.check(why)) << why;
        adf::Entry e;
        ASSERT_TRUE(image.find("Kaldorim/DATA", "PHIL_10", e, why)) << why;
        Bytes b(e.size);
        ASSERT_TRUE(image.read(e, 0, b, why)) << why;
        EXPECT_EQ(b, test::pattern(big_size(512, variant), 10));
    }
}

class VolumeUnadf : public test::UnadfTest {
protected:
    Bytes extract(const std::string& image, std::size_t volume, const std::string& path)
    {
        const test::ToolRun run = unadf({"-v", std::to_string(volume), "-p", image, path});
        EXPECT_EQ(run.status, 0) << path << ": " << run.err;
        const auto* p = reinterpret_cast<const std::byte*>(run.out.data());
        return {p, p + run.out.size()};
    }

    std::string listing(const std::string& image, std::size_t volume)
    {
        const test::ToolRun run = unadf({"-lr", "-v", std::to_string(volume), image});
        EXPECT_EQ(run.status, 0) << run.err;
        return run.out;
    }
};

// Every partition of DOS\0..DOS\5 rewritten through the volume, then read
// by unadf: the new bytes where they were written, the old ones elsewhere.
TEST_F(VolumeUnadf, ExtractsWhatTheVolumeWroteInEveryPartition)
{
    std::vector<Part> parts;
    for (unsigned v = 0; v <= 5; ++v)
        parts.push_back({"DH" + std::to_string(v), v, 512, "Vol" + std::to_string(v), 8});
    Volumes v = disk_of(parts);
    MadeDevice device(v.disk);
    for (unsigned i = 0; i <= 5; ++i) {
        Opened o = opened(device, "vol" + std::to_string(i));
        ASSERT_TRUE(o.ok) << o.why;
        std::string why;
        ASSERT_TRUE(o.volume->write("Kaldorim/DATA", "PHIL_10", test::pattern(big_size(512, i), 50 + i), rewritten_at,
                                    why))
            << why;
        ASSERT_TRUE(o.volume->check(why)) << why;
        put_changes(v.disk, o.volume->changes());
    }
    const test::TempDir dir;
    test::write_file(dir.path() / "disk.hdf", v.disk.flat());
    const std::string image = dir.file("disk.hdf");
    for (unsigned i = 0; i <= 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(extract(image, i, "Kaldorim/DATA/PHIL_10"), test::pattern(big_size(512, i), 50 + i));
        EXPECT_EQ(extract(image, i, "PHIL_03"), test::pattern(2048, i));
        EXPECT_EQ(extract(image, i, "Other/JUNK"), test::pattern(3000, 5));
        const std::string list = listing(image, i);
        EXPECT_NE(list.find(std::to_string(big_size(512, i)) + "  2025/12/26   0:00:00  Kaldorim/DATA/PHIL_10"),
                  std::string::npos)
            << list;
        EXPECT_NE(list.find("2048  2025/12/23   0:00:00  PHIL_03"), std::string::npos) << list;
    }
}

// ---- Memory ---------------------------------------------------------------------

#ifndef _WIN32
class FileDevice final : public Device {
public:
    explicit FileDevice(const std::filesystem::path& path)
        : in_(path, std::ios::binary), size_(std::filesystem::file_size(path))
    {
    }
    [[nodiscard]] std::uint64_t size() const override { return size_; }
    bool read(std::uint64_t offset, std::span<std::byte> out, std::string& why) override
    {
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(offset));
        in_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
        if (static_cast<std::size_t>(in_.gcount()) == out.size())
            return true;
        why = "cannot be read";
        return false;
    }

private:
    std::ifstream in_;
    std::uint64_t size_;
};
#endif

// A partition past 4 GiB in a sparse file: a rewrite of one file in it,
// checked and written in place by a child process, peaks at a few MiB
// whatever the image's size.
TEST(AmigaVolumeMemory, ARewriteInAFourGiBSparseFileStaysSmall)
{
#ifdef _WIN32
    GTEST_SKIP() << "a file of Windows is not sparse unless asked to be; peak memory is read with wait4()";
#else
    constexpr std::uint64_t bound = 16 << 20;
    Volumes v = disk_of({{"DH0", 3, 512, "System", 4}, {"DH1", 1, 512, "Work", 33000}});
    ASSERT_GT(v.disk.size(), std::uint64_t{1} << 32);
    const test::TempDir dir;
    const auto path = dir.path() / "big.hdf";
    {
        std::ofstream out(path, std::ios::binary);
        for (const auto& [at, bytes] : v.disk.pieces()) {
            out.seekp(static_cast<std::streamoff>(at));
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        ASSERT_TRUE(out.flush());
    }
    std::filesystem::resize_file(path, v.disk.size());
    const test::ToolRun run = test::run_tool(KALDOC_PEAK, {dir.file("peak"), std::to_string(4 * bound / 1024),
                                                           KALDOC_VOLUME_CHILD, path.string(),
                                                           "DH1/Kaldorim/DATA", "PHIL_10"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::ifstream report(dir.path() / "peak");
    int status = -1;
    std::uint64_t kib = 0;
    ASSERT_TRUE(report >> status >> kib);
    EXPECT_EQ(status, 0) << "(-1: killed over the cap)";
    EXPECT_LT(kib * 1024, bound) << "peak " << kib << " KiB";
    RecordProperty("peak_kib", std::to_string(kib));

    EXPECT_EQ(std::filesystem::file_size(path), v.disk.size());
    FileDevice device(path);
    Opened o = opened(device, "DH1");
    ASSERT_TRUE(o.ok) << o.why;
    Bytes want(big_size(512, 1));
    for (std::size_t i = 0; i < want.size(); ++i)
        want[i] = static_cast<std::byte>((i * 7 + 3) % 251);
    EXPECT_EQ(contents(*o.volume, "Kaldorim/DATA", "PHIL_10"), want);
    EXPECT_EQ(contents(*o.volume, "", "PHIL_03"), test::pattern(2048, 1));
    std::string why;
    EXPECT_TRUE(o.volume->check(why)) << why;
#endif
}

} // namespace
} // namespace kaldoc::amiga
