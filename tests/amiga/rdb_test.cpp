/*
 * Tests the reader of hard disk images laid out with a Rigid Disk Block, and of files that are a
 * single volume. Most cases turn PartitionPlans into an in-memory Made, pass it through read_disk
 * and then name_volumes, and compare the resulting Disk or the reason for refusal with a table.
 * One disk is written byte by byte, so that the reader's idea of the format does not rest on the
 * builder's. The damage cases change a sound disk and reseal it, so that a check behind the
 * checksum has to catch them. The last tests compare the reader's results with what unadf prints
 * for the same bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "amiga/adf.h"
#include "adf_make.h"
#include "amiga/rdb.h"
#include "image_support.h"
#include "rdb_make.h"
#include "support.h"

namespace kaldoc::rdb {
namespace {

using test::Bytes;

// Stamped on the floppies built here. The unadf listing test looks for the same day as text,
// "2025/12/23   0:00:00", so the two must change together.
constexpr std::int64_t built_at = 1766448000; // 2025-12-23 00:00:00 UTC
constexpr std::uint32_t pfs3 = 0x50465303u;   // "PFS\3"

// The variant goes into the low byte of the type: dos(7) is 0x444F5307, which dos_type_text writes
// as DOS\7.
constexpr std::uint32_t dos(unsigned variant)
{
    return dos_type_dos | variant;
}

// Only the fields these tests vary are set; the rest of the plan keeps its defaults. Callers that
// go on to make_single pass 0 cylinders, because there the block count is given separately.
PartitionPlan plan(std::string drive, std::uint32_t dos_type, std::uint32_t cylinders, const char* volume,
                   std::uint32_t block_size = 512)
{
    PartitionPlan p;
    p.drive = std::move(drive);
    p.dos_type = dos_type;
    p.cylinders = cylinders;
    p.volume = volume;
    p.block_size = block_size;
    return p;
}

// A floppy of the builder's as the whole of an 80-cylinder partition of
// 2 x 11 blocks, with one file in it.
PartitionPlan floppy(const char* drive, unsigned variant, const char* volume)
{
    // The image must fill its partition exactly: 80 cylinders x 22 blocks x 512 bytes is 901120
    // bytes, the size of a DD floppy.
    adf::Builder b(adf::Density::dd, variant, adf::date_of(built_at), volume);
    std::string why;
    EXPECT_TRUE(b.file("", "PHIL_03", test::pattern(2048, variant), why)) << why;
    // The plan's own volume name stays empty because the image brings its root block with it. The
    // name a test expects, such as "Workbench", is the one given to the Builder above.
    PartitionPlan p = plan(drive, dos(variant), 80, "");
    p.contents = b.image();
    return p;
}

// EXPECT rather than ASSERT, since gtest's ASSERT can only return from a function without a
// result. After a failure the test goes on with whatever make_rdb left in m.
Made built(const Geometry& g, const std::vector<PartitionPlan>& parts)
{
    Made m;
    std::string why;
    EXPECT_TRUE(make_rdb(g, parts, m, why)) << why;
    return m;
}

// A reader that fails the test on any read outside the file.
Reader bounded(const Made& m)
{
    // The reader holds m by reference, so m must outlive it. The offset is tested first: only when
    // it is within the size can the subtraction not wrap, and a sum of offset and length could
    // overflow for offsets near 2^64.
    return [&m](std::uint64_t offset, std::span<std::byte> out) {
        EXPECT_TRUE(offset <= m.size() && out.size() <= m.size() - offset) << "read at " << offset;
        return m.read(offset, out);
    };
}

// What one reading gave. `why` explains a false `ok`; the partitions are meant to be looked at
// only after `ok` has been checked.
struct Found {
    bool ok = false;
    Disk disk;
    std::string why;
};

// Reads the partition list and, if that worked, the volume names, both through the bounded reader.
// A test that uses this therefore also fails when the reader strays past the end of the file, even
// if the result is right.
Found found(const Made& m)
{
    Found f;
    f.ok = read_disk(bounded(m), m.size(), f.disk, f.why);
    if (f.ok)
        name_volumes(bounded(m), f.disk);
    return f;
}

// ---- Disks the builder makes -----------------------------------------------------

TEST(RdbRead, FindsEveryPartitionOfTheDisksTheBuilderMakes)
{
    // The cylinders are inclusive at both ends, so a partition has high - low + 1 of them. An
    // empty `volume` means that no name is expected.
    struct Want {
        const char* drive;
        std::uint32_t dos_type, block_size, low, high;
        std::uint64_t offset; // bytes
        const char* volume;
    };
    struct Case {
        const char* name;
        Geometry geometry;
        std::vector<PartitionPlan> parts;
        std::vector<Want> want;
    };
    // Bytes in a cylinder of the three geometries: 11264, 131072 and 524288. Offsets are cylinder
    // numbers times these, whatever the partition's own block size. In the case past 4 GiB, 9001 x
    // 524288 is 4719116288, more than 32 bits hold.
    constexpr std::uint64_t small_cylinder = std::uint64_t{2} * 11 * 512;
    constexpr std::uint64_t wide_cylinder = std::uint64_t{4} * 64 * 512;
    constexpr std::uint64_t big_cylinder = std::uint64_t{16} * 64 * 512;
    // Partitions start after the cylinders that hold the list and follow one another without a
    // gap, unless the geometry asks for free cylinders. In the first case the list fits in
    // cylinder 0, so DH0 has 1 to 80, DH1 81 to 180 and DH2 181 to 210. With two free cylinders
    // and the list in 0 and 1, DH0 begins at 4 and ends at 13, and DH1 begins at 16, which is byte
    // 16 x 8192 = 131072.
    const Case cases[] = {
        {"512-byte blocks, a floppy volume among them",
         {},
         {floppy("DH0", 1, "Workbench"), plan("DH1", dos(3), 100, "Work"), plan("DH2", dos(0), 30, "Spare")},
         {{"DH0", dos(1), 512, 1, 80, 1 * small_cylinder, "Workbench"},
          {"DH1", dos(3), 512, 81, 180, 81 * small_cylinder, "Work"},
          {"DH2", dos(0), 512, 181, 210, 181 * small_cylinder, "Spare"}}},
        {"every larger block size, DOS\\6 and DOS\\7",
         {4, 64, 0, 0},
         {plan("DH0", dos(7), 3, "Long", 1024), plan("DH1", dos(6), 4, "Four", 4096),
          plan("DH2", dos(2), 2, "Big", 32768), plan("DH3", dos(5), 1, "Eight", 8192),
          plan("DH4", dos(4), 1, "Two", 2048), plan("DH5", dos(1), 1, "Sixteen", 16384)},
         {{"DH0", dos(7), 1024, 1, 3, 1 * wide_cylinder, "Long"},
          {"DH1", dos(6), 4096, 4, 7, 4 * wide_cylinder, "Four"},
          {"DH2", dos(2), 32768, 8, 9, 8 * wide_cylinder, "Big"},
          {"DH3", dos(5), 8192, 10, 10, 10 * wide_cylinder, "Eight"},
          {"DH4", dos(4), 2048, 11, 11, 11 * wide_cylinder, "Two"},
          {"DH5", dos(1), 16384, 12, 12, 12 * wide_cylinder, "Sixteen"}}},
        {"the Rigid Disk Block at block 15, free cylinders between",
         {1, 16, 15, 2}, // 15 + RDSK + 2 PART + FSHD = 19 blocks: cylinders 0 and 1
         {plan("DH0", dos(1), 10, "A"), plan("DH1", dos(4), 5, "B")},
         {{"DH0", dos(1), 512, 4, 13, 32768, "A"}, {"DH1", dos(4), 512, 16, 20, 131072, "B"}}},
        {"past 4 GiB",
         {16, 64, 0, 0},
         {plan("DH0", dos(3), 9000, "Low"), plan("DH1", dos(7), 100, "High", 4096)},
         {{"DH0", dos(3), 512, 1, 9000, 1 * big_cylinder, "Low"},
          {"DH1", dos(7), 4096, 9001, 9100, 9001 * big_cylinder, "High"}}},
        {"another file system listed, its volume not read",
         {},
         {plan("DH0", dos(3), 100, "Work"), plan("DH1", pfs3, 100, "Other")},
         {{"DH0", dos(3), 512, 1, 100, 1 * small_cylinder, "Work"},
          {"DH1", pfs3, 512, 101, 200, 101 * small_cylinder, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Made m = built(c.geometry, c.parts);
        const Found f = found(m);
        ASSERT_TRUE(f.ok) << f.why;
        EXPECT_TRUE(f.disk.rigid);
        ASSERT_EQ(f.disk.partitions.size(), c.want.size());
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            const Partition& p = f.disk.partitions[i];
            const Want& w = c.want[i];
            SCOPED_TRACE(w.drive);
            EXPECT_EQ(p.drive, w.drive);
            // Compared as text, so that a mismatch is printed as DOS\3 and not as a large decimal
            // number.
            EXPECT_EQ(dos_type_text(p.dos_type), dos_type_text(w.dos_type));
            EXPECT_EQ(p.block_size, w.block_size);
            EXPECT_EQ(p.low_cylinder, w.low);
            EXPECT_EQ(p.high_cylinder, w.high);
            EXPECT_EQ(p.surfaces, c.geometry.heads);
            // The geometry counts sectors of 512 bytes while the partition counts its own blocks:
            // 64 sectors make 8 blocks of 4096 bytes, or a single one of 32768. The length below
            // is worked out from the sectors and so must not depend on the block size.
            EXPECT_EQ(p.blocks_per_track, c.geometry.sectors * 512 / w.block_size);
            EXPECT_EQ(p.reserved, 2u);
            EXPECT_EQ(p.offset, w.offset);
            EXPECT_EQ(p.length, std::uint64_t{w.high - w.low + 1} * c.geometry.heads * c.geometry.sectors * 512);
            EXPECT_EQ(p.volume, w.volume);
        }
    }
}

// The floppy volume lies exactly where the reader says: the floppy reader
// finds its file there.
TEST(RdbRead, AFloppyVolumeInAPartitionReadsAsTheFloppy)
{
    // DH0 takes cylinders 1 to 7, so the floppy begins at cylinder 8, byte 90112. A reader that
    // ignored the partition's offset would not find it.
    const PartitionPlan work = floppy("DH1", 3, "Work");
    const Made m = built({}, {plan("DH0", dos(1), 7, "Boot"), work});
    const Found f = found(m);
    ASSERT_TRUE(f.ok) << f.why;
    ASSERT_EQ(f.disk.partitions.size(), 2u);
    const Partition& p = f.disk.partitions[1];
    // The root lies in the middle: (1759 + 2) / 2 = 880 for 1760 blocks with 2 reserved, rounded
    // down.
    EXPECT_EQ(root_block(p), 880u);
    Bytes bytes(p.length);
    ASSERT_TRUE(m.read(p.offset, bytes));
    EXPECT_EQ(bytes, work.contents);
    adf::Image image;
    std::string why;
    ASSERT_TRUE(image.load(bytes, why)) << why;
    adf::Entry e;
    EXPECT_TRUE(image.find("", "PHIL_03", e, why)) << why;
}

// Written as a sparse file and read through the file itself: 64-bit
// offsets all the way.
TEST(RdbRead, ASparseFileLargerThanFourGiB)
{
#ifdef _WIN32
    GTEST_SKIP() << "a file of Windows is not sparse unless asked to be";
#else
    const Made m = built({16, 64, 0, 0}, {plan("DH0", dos(3), 9000, "Low"), plan("DH1", dos(1), 100, "High")});
    const test::TempDir dir;
    const auto path = dir.path() / "big.hdf";
    {
        std::ofstream out(path, std::ios::binary);
        // Only the pieces that hold data are written. Seeking over the gaps leaves holes that read
        // as zeros, so the file is over 4 GiB long without that much being written.
        for (const auto& [at, bytes] : m.pieces()) {
            out.seekp(static_cast<std::streamoff>(at));
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        // One byte at the very end gives the file its full length; seeking alone would not extend
        // it. The stream is then closed by the end of the block, before the size is asked for.
        out.seekp(static_cast<std::streamoff>(m.size() - 1));
        out.put('\0');
        ASSERT_TRUE(out.flush());
    }
    const std::uint64_t size = std::filesystem::file_size(path);
    ASSERT_GT(size, std::uint64_t{1} << 32);
    std::ifstream in(path, std::ios::binary);
    const Reader file = [&in](std::uint64_t offset, std::span<std::byte> out) {
        // A read that ran into the end leaves the stream failed, and every later read would fail
        // with it. Clearing first makes each call independent of the one before.
        in.clear();
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
        return static_cast<std::size_t>(in.gcount()) == out.size();
    };
    Disk disk;
    std::string why;
    ASSERT_TRUE(read_disk(file, size, disk, why)) << why;
    name_volumes(file, disk);
    ASSERT_EQ(disk.partitions.size(), 2u);
    EXPECT_EQ(disk.partitions[1].offset, std::uint64_t{9001} * 16 * 64 * 512);
    EXPECT_EQ(disk.partitions[0].volume, "Low");
    EXPECT_EQ(disk.partitions[1].volume, "High");
#endif
}

TEST(RdbRead, AFileThatIsOnePartition)
{
    // `length` is the partition's and may be less than the file's. In the case with 100 bytes
    // more, the file has 20001 x 512 + 100 bytes and the partition ends at the last whole block.
    struct Case {
        const char* name = nullptr;
        Made made;
        std::uint64_t length = 0;
        std::uint64_t root = 0;
        std::uint32_t dos_type = 0;
        const char* volume = nullptr;
    };
    // The image is put at byte 0 with no partition list before it, so the reader has to fall back
    // on the DOS type in the first block.
    const auto floppy_file = [](adf::Density d, unsigned variant) {
        Made m;
        m.put(0, adf::Builder(d, variant, adf::date_of(built_at), "Floppy").image());
        return m;
    };
    // The extra bytes are added after the volume is made, so its root block is still placed for
    // `blocks` alone: for 20001 blocks that is (20000 + 2) / 2 = 10001.
    const auto single = [](std::uint64_t blocks, std::uint32_t dos_type, const char* volume, std::uint64_t tail) {
        Made m;
        std::string why;
        EXPECT_TRUE(make_single(blocks, plan("", dos_type, 0, volume), m, why)) << why;
        m.resize(m.size() + tail);
        return m;
    };
    // The PFS\3 file is accepted as a partition with its type but gets no volume name, though it
    // was made with "Other". Reading the list and reading a volume are separate steps, and only
    // the second needs a supported file system.
    const Case cases[] = {
        {"DD floppy", floppy_file(adf::Density::dd, 1), adf::dd_bytes, 880, dos(1), "Floppy"},
        {"HD floppy", floppy_file(adf::Density::hd, 4), adf::hd_bytes, 1760, dos(4), "Floppy"},
        {"formatted, DOS\\7", single(20000, dos(7), "Single", 0), std::uint64_t{20000} * 512, 10000, dos(7), "Single"},
        {"100 bytes more", single(20001, dos(2), "Odd", 100), std::uint64_t{20001} * 512, 10001, dos(2), "Odd"},
        {"another file system", single(20000, pfs3, "Other", 0), std::uint64_t{20000} * 512, 10000, pfs3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With neither drive name nor list to go by, the reader gives one partition from byte 0 in
        // 512-byte blocks and leaves `rigid` false.
        const Found f = found(c.made);
        ASSERT_TRUE(f.ok) << f.why;
        EXPECT_FALSE(f.disk.rigid);
        ASSERT_EQ(f.disk.partitions.size(), 1u);
        const Partition& p = f.disk.partitions[0];
        EXPECT_EQ(p.offset, 0u);
        EXPECT_EQ(p.length, c.length);
        EXPECT_EQ(p.block_size, 512u);
        EXPECT_EQ(root_block(p), c.root);
        EXPECT_EQ(dos_type_text(p.dos_type), dos_type_text(c.dos_type));
        EXPECT_EQ(p.volume, c.volume);
    }
}

// ---- A disk made by hand, with no builder -------------------------------------

void put32(Bytes& b, std::size_t at, std::uint32_t v)
{
    // Most significant byte first, as the Amiga stores its long words, whatever the byte order of
    // the machine that runs the test.
    for (std::size_t i = 0; i < 4; ++i)
        b[at + i] = static_cast<std::byte>(v >> (24 - 8 * i));
}

// Sets the long word at `sum_at` so that the `longs` long words from `from` add up to 0.
void checksum(Bytes& b, std::size_t from, std::size_t longs, std::size_t sum_at)
{
    // The field must be zero while the sum is taken, or its old value would count. The arithmetic
    // wraps at 32 bits: if the other long words add up to 5, the field becomes 0xFFFFFFFB and the
    // total is 0.
    put32(b, sum_at, 0);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < longs; ++i) {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k)
            v = v << 8 | std::to_integer<std::uint32_t>(b[from + 4 * i + k]);
        sum += v;
    }
    put32(b, sum_at, 0u - sum);
}

// One surface of 16 sectors a cylinder (8 KiB), ten cylinders. The Rigid
// Disk Block at sector 3, its one PART block at sector 5; the partition
// covers cylinders 2 to 9 in 2048-byte blocks, DOS\7, volume "Big".
TEST(RdbRead, AHandMadeDiskOf2048ByteBlocks)
{
    // 80 KiB of zeros; fields that are not set below stay 0. Sector 3 is byte 1536 and sector 5 is
    // byte 2560, because the list counts in 512-byte blocks although the partition uses 2048.
    Bytes disk(std::size_t{10} * 8192);
    const std::size_t rdsk = std::size_t{3} * 512;
    put32(disk, rdsk + 0, 0x5244534B);  // "RDSK"
    put32(disk, rdsk + 4, 64);          // summed long words: the 256-byte record
    put32(disk, rdsk + 12, 7);          // host id
    put32(disk, rdsk + 16, 512);        // block size of the list
    put32(disk, rdsk + 24, 0xFFFFFFFF); // no bad block list
    put32(disk, rdsk + 28, 5);          // the first PART block
    put32(disk, rdsk + 32, 0xFFFFFFFF); // no file system header (the reader does not need one)
    put32(disk, rdsk + 64, 10);         // cylinders
    put32(disk, rdsk + 68, 16);         // sectors a track
    put32(disk, rdsk + 72, 1);          // heads
    put32(disk, rdsk + 136, 2);         // first cylinder for partitions
    put32(disk, rdsk + 140, 9);         // last
    // Sealed last: any field set after this would make the sum wrong. The PART block and the root
    // block follow the same order.
    checksum(disk, rdsk, 64, rdsk + 8);

    const std::size_t part = std::size_t{5} * 512;
    put32(disk, part + 0, 0x50415254);  // "PART"
    put32(disk, part + 4, 64);          // summed long words
    put32(disk, part + 12, 7);          // host id
    put32(disk, part + 16, 0xFFFFFFFF); // the last PART block
    disk[part + 36] = std::byte{4};     // drive name: a length byte, then "WORK"
    std::memcpy(disk.data() + part + 37, "WORK", 4);
    const std::size_t environment = part + 128; // the DOS environment, in long words:
    // The count does not include itself, so entry 16, the DOS type, is the long word at byte 16 x
    // 4 = 64. A count of 15 would leave it out, which the damage cases try.
    put32(disk, environment + 0, 16);           // 16 entries follow, up to the DOS type
    put32(disk, environment + 4, 512);          // block size: 512 long words, 2048 bytes
    put32(disk, environment + 12, 1);           // surfaces
    put32(disk, environment + 16, 1);           // sectors a block (not used)
    put32(disk, environment + 20, 4);           // blocks a track: 4 x 2048 = the 8 KiB cylinder
    put32(disk, environment + 24, 2);           // reserved blocks at the start
    put32(disk, environment + 36, 2);           // low cylinder
    put32(disk, environment + 40, 9);           // high cylinder
    put32(disk, environment + 64, 0x444F5307);  // "DOS\7"
    checksum(disk, part, 64, part + 8);

    // 32 blocks from byte 16384: the root at (31 + 2) / 2 = 16, byte 49152.
    const std::size_t root = 16384 + std::size_t{16} * 2048;
    put32(disk, root + 0, 2);          // a header block
    put32(disk, root + 12, 512 - 56);  // hash table entries: the rest of the block
    put32(disk, root + 2048 - 4, 1);   // secondary type: root
    disk[root + 2048 - 80] = std::byte{3}; // the volume name, 80 bytes before the end
    std::memcpy(disk.data() + root + 2048 - 79, "Big", 3);
    // A root block is summed over the whole block, here 512 long words, and keeps its checksum at
    // byte 20. RDSK and PART keep theirs at byte 8 and say themselves how many long words are
    // summed.
    checksum(disk, root, 512, root + 20);

    Made m;
    m.put(0, disk);
    const Found f = found(m);
    ASSERT_TRUE(f.ok) << f.why;
    ASSERT_EQ(f.disk.partitions.size(), 1u);
    const Partition& p = f.disk.partitions[0];
    EXPECT_EQ(p.drive, "WORK");
    EXPECT_EQ(p.block_size, 2048u);
    // Cylinder 2 of 8192 bytes. The length covers eight cylinders, 2 to 9 inclusive: 8 x 8192 =
    // 65536.
    EXPECT_EQ(p.offset, 16384u);
    EXPECT_EQ(p.length, 65536u);
    EXPECT_EQ(root_block(p), 16u);
    EXPECT_EQ(dos_type_text(p.dos_type), "DOS\\7");
    EXPECT_EQ(p.volume, "Big");
}

// ---- Damage ----------------------------------------------------------------------

// RDSK at 0, DH0's PART at 1, DH1's at 2, FSHD at 3; cylinders of 22 blocks,
// DH0 on 1..40, DH1 on 41..100.
Made two_partitions()
{
    return built({}, {plan("DH0", dos(1), 40, "Workbench"), plan("DH1", dos(3), 60, "Work")});
}

constexpr std::uint64_t part1 = 512;  // DH0's PART block
constexpr std::uint64_t part2 = 1024; // DH1's
constexpr std::uint64_t env = 128;    // the DOS environment in a PART block
constexpr std::uint64_t cylinder_bytes = std::uint64_t{22} * 512;

TEST(RdbRead, RefusesEveryKindOfDamage)
{
    using Change = std::function<void(Made&)>;
    // Makes a change that sets one long word in the block that begins at byte `block`. Resealing
    // matters: with a stale checksum the block would be refused for that alone and the check under
    // test would not be reached. The checksum cases pass false for just that reason.
    const auto field = [](std::uint64_t block, std::uint64_t at, std::uint32_t v, bool reseal = true) {
        // Captured by value, because the change is kept in the table and runs after `field` has
        // returned.
        return Change([=](Made& m) {
            m.set_long(block + at, v);
            if (reseal)
                m.seal(block / 512);
        });
    };
    // Values sit just past a limit where there is one: 129 long words are 516 bytes, more than a
    // block, and 63 are 252, less than the 256-byte record. Block sizes are given in long words,
    // so 250 means 1000 bytes. DH0 has 40 x 22 = 880 blocks, so reserving 880 leaves none. DH1
    // ends with the file at cylinder 100, which puts 101 outside. `why` is the full message, so a
    // case refused for another reason fails.
    struct Case {
        const char* name;
        Change change;
        const char* why;
    } const cases[] = {
        {"RDSK checksum", field(0, 160, 0x41414141, false), "Rigid Disk Block at block 0 has a bad checksum or size"},
        {"RDSK sums more than its block", field(0, 4, 129), "Rigid Disk Block at block 0 has a bad checksum or size"},
        {"RDSK sums less than its record", field(0, 4, 63), "Rigid Disk Block at block 0 has a bad checksum or size"},
        {"RDSK in blocks of 1024", field(0, 16, 1024), "Rigid Disk Block: block size 1024 is not supported"},
        {"RDSK past block 15",
         [](Made& m) { m = built({2, 11, 16, 0}, {plan("DH0", dos(1), 40, "Workbench")}); },
         "no Rigid Disk Block and no file system at block 0"},
        {"PART checksum", field(part1, 200, 5, false), "partition block 1 is damaged"},
        {"PART tag", field(part1, 0, id_fshd), "partition block 1 is damaged"},
        {"list loops back", field(part2, 16, 1), "partition list loops"},
        {"PART names itself next", field(part1, 16, 1), "partition list loops"},
        {"PART names the RDSK next", field(part1, 16, 0), "partition list loops"},
        {"PART outside the file", field(part1, 16, 1000000), "partition block 1000000 is outside the file"},
        {"drive name of 32 bytes",
         [](Made& m) {
             // Replaces only the length byte; the characters after it stay. Block 1 is then
             // sealed, so that the name is what gets refused.
             m.put(part1 + 36, Bytes{std::byte{32}});
             m.seal(1);
         },
         "partition block 1: drive name too long"},
        {"environment too short", field(part1, env + 0, 15), "partition DH0: DOS environment too short"},
        {"block size 1000", field(part1, env + 4, 250), "partition DH0: block size 1000 is not allowed"},
        {"block size 256", field(part1, env + 4, 64), "partition DH0: block size 256 is not allowed"},
        {"block size 65536", field(part1, env + 4, 16384), "partition DH0: block size 65536 is not allowed"},
        {"block size 0", field(part1, env + 4, 0), "partition DH0: block size 0 is not allowed"},
        {"no surfaces", field(part1, env + 12, 0), "partition DH0: no cylinders, surfaces or blocks per track"},
        {"no blocks a track", field(part1, env + 20, 0), "partition DH0: no cylinders, surfaces or blocks per track"},
        {"low above high", field(part1, env + 36, 41), "partition DH0: no cylinders, surfaces or blocks per track"},
        {"no reserved blocks", field(part1, env + 24, 0), "partition DH0: 0 reserved blocks do not fit"},
        {"all blocks reserved", field(part1, env + 24, 880), "partition DH0: 880 reserved blocks do not fit"},
        {"past the file's end", field(part2, env + 40, 101), "partition DH1 lies outside the file"},
        {"far past, beyond 64 bits",
         [](Made& m) {
             // One cylinder would be (2^32 - 1) squared x 32768 bytes, about 2^79. A product taken
             // in 64 bits would wrap and might land inside the file; the reader has to notice that
             // and still call the partition outside.
             m.set_long(part1 + env + 4, 8192); // 32768-byte blocks
             m.set_long(part1 + env + 12, 0xFFFFFFFF);
             m.set_long(part1 + env + 20, 0xFFFFFFFF);
             m.set_long(part1 + env + 36, 0xFFFFFFF0);
             m.set_long(part1 + env + 40, 0xFFFFFFFF);
             m.seal(1);
         },
         "partition DH0 lies outside the file"},
        {"overlapping partitions", field(part2, env + 36, 40), "partition DH1 overlaps partition DH0"},
        {"a partition over the list", field(part1, env + 36, 0), "partition DH0 covers the Rigid Disk Block"},
        {"no RDB, no DOS type",
         [](Made& m) {
             Made junk;
             junk.put(0, test::pattern(100000, 3));
             m = junk;
         },
         "no Rigid Disk Block and no file system at block 0"},
        {"two blocks",
         [](Made& m) {
             Made tiny;
             // The file starts with a valid DOS type, but that alone is not enough: a file of two
             // blocks is refused like one with no file system.
             tiny.put(0, Bytes{std::byte{'D'}, std::byte{'O'}, std::byte{'S'}, std::byte{0}});
             tiny.resize(1024);
             m = tiny;
         },
         "no Rigid Disk Block and no file system at block 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new disk for each case, so that one change cannot hide or cause the failure of the
        // next. Some changes replace it altogether.
        Made m = two_partitions();
        c.change(m);
        const Found f = found(m);
        EXPECT_FALSE(f.ok);
        EXPECT_EQ(f.why, c.why);
    }
    // The base disk itself is sound.
    EXPECT_TRUE(found(two_partitions()).ok);
}

// Tries the limit itself, 128 partitions, which must be read, and one more, which must be refused.
// The partitions are one cylinder each to keep the disk small.
TEST(RdbRead, ThePartitionListIsBounded)
{
    for (const std::size_t count : {max_partitions, max_partitions + 1}) {
        std::vector<PartitionPlan> parts;
        for (std::size_t i = 0; i < count; ++i)
            parts.push_back(plan("DH" + std::to_string(i), dos(0), 1, "Vol"));
        const Found f = found(built({}, parts));
        EXPECT_EQ(f.ok, count == max_partitions) << count;
        if (count > max_partitions) {
            EXPECT_EQ(f.why, "partition list holds more than 128 partitions");
        }
    }
}

// A failed read ends the search at once. If it were taken for a block without the RDSK tag, the
// first case would report that there is no Rigid Disk Block and hide the real cause.
TEST(RdbRead, AReadThatFailsIsTheReason)
{
    const Made m = two_partitions();
    struct {
        std::uint64_t fails_at;
        const char* why;
    } const cases[] = {{0, "block 0 cannot be read"}, {part2, "block 2 cannot be read"}};
    for (const auto& c : cases) {
        // Fails only a read that begins exactly at the chosen byte; others go to the disk. Byte
        // 1024 is block 2, where DH1's PART block lies, so by then the RDSK and the first PART
        // have been read.
        const Reader failing = [&](std::uint64_t offset, std::span<std::byte> out) {
            return offset != c.fails_at && m.read(offset, out);
        };
        Disk disk;
        std::string why;
        EXPECT_FALSE(read_disk(failing, m.size(), disk, why));
        EXPECT_EQ(why, c.why);
    }
}

// ---- Volume names ------------------------------------------------------------------

TEST(RdbVolume, ARootBlockThatIsNotOneNamesNoVolume)
{
    // DH0: 880 blocks from byte 11264, the root at (879 + 2) / 2 = 440.
    constexpr std::uint64_t root = cylinder_bytes + std::uint64_t{440} * 512;
    using Change = std::function<void(Made&)>;
    // Like `field` in the damage test, but for a root block, whose sum covers all 128 long words
    // and is kept at byte 20. It is cleared before summing and then set to the negative of the
    // sum.
    const auto resealed = [](std::uint64_t at, std::uint32_t v) {
        return Change([=](Made& m) {
            m.set_long(root + at, v);
            m.set_long(root + 20, 0);
            std::uint32_t sum = 0;
            for (std::uint64_t i = 0; i < 512; i += 4)
                sum += m.long_at(root + i);
            m.set_long(root + 20, 0u - sum);
        });
    };
    // Offsets count from the start of the 512-byte root: the secondary type is the last long word,
    // at 508, and the name's length byte is at 512 - 80 = 432. Shifting 31 by 24 puts it in that
    // first byte and clears the three after it.
    struct {
        const char* name;
        Change change;
        const char* why;
    } const cases[] = {
        {"checksum", [](Made& m) { m.set_long(root + 100, 1); }, "root block 440 has a bad checksum"},
        {"not a header", resealed(0, 8), "root block 440 is not a root block"},
        {"not a root", resealed(508, 2), "root block 440 is not a root block"},
        {"name of 31", resealed(432, 31u << 24), "root block 440: volume name length 31 is out of range"},
        {"no name", resealed(432, 0), "root block 440: volume name length 0 is out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Made m = two_partitions();
        c.change(m);
        Disk disk;
        std::string why;
        // The list must still be read without error: read_disk does not judge root blocks, so a
        // damaged volume does not make the whole disk unreadable.
        ASSERT_TRUE(read_disk(m.reader(), m.size(), disk, why)) << why;
        std::string name;
        EXPECT_FALSE(volume_name(m.reader(), disk.partitions[0], name, why));
        EXPECT_EQ(why, c.why);
        // The other partition keeps its name; the damaged one has none.
        name_volumes(m.reader(), disk);
        // name_volumes reports nothing for the bad root; it leaves that name empty and goes on to
        // the next partition.
        EXPECT_EQ(disk.partitions[0].volume, "");
        EXPECT_EQ(disk.partitions[1].volume, "Work");
    }
}

// The last byte is written as a number even when it is a letter, and the first three only when
// they cannot stand as they are. So 0x5C41FF41 gives \92 for the backslash, A, \255 and then \65
// for the same letter A at the end. DOS\0 to DOS\7 are the supported types; DOS\8 has a readable
// name but is refused.
TEST(RdbVolume, DosTypesAsText)
{
    struct {
        std::uint32_t dos_type;
        const char* text;
        bool supported;
    } const cases[] = {
        {dos(0), "DOS\\0", true},          {dos(5), "DOS\\5", true},
        {dos(7), "DOS\\7", true},          {dos(8), "DOS\\8", false},
        {pfs3, "PFS\\3", false},           {0x53465300u, "SFS\\0", false},
        {0x00000000u, R"(\0\0\0\0)", false}, {0x5C41FF41u, R"(\92A\255\65)", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dos_type_text(c.dos_type), c.text);
        Partition p;
        p.dos_type = c.dos_type;
        std::string why;
        EXPECT_EQ(supported(p, why), c.supported) << c.text;
        EXPECT_EQ(why, c.supported ? std::string() : "file system " + std::string(c.text) + " is not supported");
    }
}

// ---- Choosing a partition ------------------------------------------------------

TEST(RdbChoose, ByDriveOrVolumeNameIgnoringCase)
{
    // `index` counts in the order of the list. For a refused name only the result and the message
    // are checked, not the index.
    struct Case {
        std::vector<PartitionPlan> parts;
        const char* name;
        int index; // -1: refused
        const char* why;
    };
    // DH2 can be found by its drive name and is then refused for its file system, while "Other" is
    // unknown because that volume is never read. "WORK" must pick Work and not Workbench: whole
    // names are compared.
    const std::vector<PartitionPlan> usual{plan("DH0", dos(1), 20, "Workbench"), plan("DH1", dos(3), 40, "Work"),
                                           plan("DH2", pfs3, 20, "Other")};
    // Drive and volume names share one search. "Work" fits two volumes here, and in the next list
    // "dh1" is both DH0's volume and DH1's drive, so both are ambiguous. A partition whose drive
    // and volume names both fit counts once, as the DH0 with volume "dh0" shows.
    const std::vector<PartitionPlan> twins{plan("DH0", dos(1), 20, "Work"), plan("DH1", dos(3), 20, "work")};
    const std::vector<PartitionPlan> crossed{plan("DH0", dos(1), 20, "DH1"), plan("DH1", dos(3), 20, "Data")};
    // The disk holds Latin-1 while names are asked for and printed in UTF-8, so byte E9 matches C3
    // A9. Ignoring case stops at the ASCII letters: the capital C3 89 does not match.
    const std::vector<PartitionPlan> latin1{plan("DH0", dos(3), 20, "Caf\xe9")};
    const Case cases[] = {
        {usual, "DH0", 0, ""},
        {usual, "dh1", 1, ""},
        {usual, "workbench", 0, ""},
        {usual, "WORK", 1, ""},
        {usual, "DH2", -1, "file system PFS\\3 is not supported"},
        {usual, "DH3", -1, "no partition DH3 (partitions: DH0 Workbench, DH1 Work, DH2)"},
        {usual, "Other", -1, "no partition Other (partitions: DH0 Workbench, DH1 Work, DH2)"},
        {usual, "Work2", -1, "no partition Work2 (partitions: DH0 Workbench, DH1 Work, DH2)"},
        {twins, "Work", -1, "partition Work is ambiguous (partitions: DH0 Work, DH1 work)"},
        {twins, "dh1", 1, ""},
        {crossed, "dh1", -1, "partition dh1 is ambiguous (partitions: DH0 DH1, DH1 Data)"},
        {crossed, "DATA", 1, ""},
        {{plan("DH0", dos(1), 20, "dh0")}, "DH0", 0, ""},
        {latin1, "caf\xc3\xa9", 0, ""},
        {latin1, "CAF\xc3\x89", -1, "no partition CAF\xc3\x89 (partitions: DH0 Caf\xc3\xa9)"},
        {{}, "DH0", -1, "no partition DH0 (no partitions)"},
        {usual, "", -1, "name a partition after the file (partitions: DH0 Workbench, DH1 Work, DH2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Found f = found(built({}, c.parts));
        ASSERT_TRUE(f.ok) << f.why;
        // No partition has this index, so a choose that succeeds without setting it fails the
        // comparison below.
        std::size_t index = 99;
        std::string why;
        EXPECT_EQ(choose(f.disk, c.name, index, why), c.index >= 0 && *c.why == '\0');
        if (c.index >= 0) {
            EXPECT_EQ(index, static_cast<std::size_t>(c.index));
        }
        EXPECT_EQ(why, c.why);
    }
}

// ---- Against an independent reader ------------------------------------------------

class RdbUnadf : public test::UnadfTest {
protected:
    // `volume` is the partition's place in the list, counted from 0, the same order as in
    // Disk::partitions.
    test::ToolRun list(const std::string& image, std::size_t volume)
    {
        return unadf({"-l", "-v", std::to_string(volume), image});
    }

    // The words unadf prints for a type. The directory cache is tested before the international
    // flag, so at most one of the two is named: DOS\3 gives "FFS INTL" and DOS\4 "OFS DIRCACHE".
    static std::string file_system(std::uint32_t dos_type)
    {
        const unsigned v = dos_type & 0xFF;
        return std::string((v & adf::flag_ffs) != 0 ? "FFS" : "OFS") +
               ((v & adf::flag_dircache) != 0 ? " DIRCACHE" : (v & adf::flag_intl) != 0 ? " INTL" : "");
    }
};

TEST_F(RdbUnadf, ListsThePartitionsTheReaderFinds)
{
    // Twelve partitions, a floppy and a formatted one in turn for each type from DOS\0 to DOS\5.
    // The formatted ones have 25 to 30 cylinders, so a wrong boundary in one shifts the sectors of
    // those after it.
    std::vector<PartitionPlan> parts;
    for (unsigned v = 0; v <= 5; ++v) {
        const std::string drive = "DH" + std::to_string(v);
        parts.push_back(floppy(drive.c_str(), v, ("Vol" + std::to_string(v)).c_str()));
        parts.push_back(plan("FD" + std::to_string(v), dos(v), 25 + v, "Formatted"));
    }
    const Made m = built({}, parts);
    const Found f = found(m);
    ASSERT_TRUE(f.ok) << f.why;
    ASSERT_EQ(f.disk.partitions.size(), parts.size());
    const test::TempDir dir;
    test::write_file(dir.path() / "disk.hdf", m.flat());
    // Number, drive name, first and last sector, file system.
    const std::regex volume(R"re(Volume : HD partition #([0-9]+) [0-9.]+ KBytes, "([^"]*)" )re"
                            R"re(between sectors \[([0-9]+)-([0-9]+)\]\. (.*) \. Filled.*)re");
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Partition& p = f.disk.partitions[i];
        SCOPED_TRACE(p.drive);
        const test::ToolRun run = list(dir.file("disk.hdf"), i);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("Volumes = " + std::to_string(parts.size()) + "\n"), std::string::npos) << run.out;
        std::smatch match;
        // Without this a listing in which no line has the expected form would pass, since the
        // comparisons run only for a matching line.
        bool seen = false;
        for (const std::string& line : test::lines(run.out)) {
            if (!std::regex_match(line, match, volume))
                continue;
            seen = true;
            EXPECT_EQ(match[1].str(), std::to_string(i));
            EXPECT_EQ(match[2].str(), p.drive);
            EXPECT_EQ(match[3].str(), std::to_string(p.offset / 512));
            // unadf prints the last sector itself, not the one after it, hence the 1 taken off.
            EXPECT_EQ(match[4].str(), std::to_string((p.offset + p.length) / 512 - 1));
            EXPECT_EQ(match[5].str(), file_system(p.dos_type));
        }
        EXPECT_TRUE(seen) << run.out;
        // The floppy volumes list their file: the partition's bytes are where both readers look.
        const bool has_file = !parts[i].contents.empty();
        // Only the floppies have contents, so the file must appear in their listings and must not
        // in the others. The size, date and name all come from `floppy`.
        EXPECT_EQ(run.out.find("2048  2025/12/23   0:00:00  PHIL_03") != std::string::npos, has_file) << run.out;
    }
}

TEST_F(RdbUnadf, ReadsAOnePartitionFileAsTheReaderDoes)
{
    for (unsigned v = 0; v <= 5; ++v) {
        SCOPED_TRACE(v);
        Made m;
        std::string why;
        // Even block counts: unadf takes one block too many in an odd one.
        ASSERT_TRUE(make_single(5000 + 2 * v, plan("", dos(v), 0, "Single"), m, why)) << why;
        const Found f = found(m);
        ASSERT_TRUE(f.ok) << f.why;
        ASSERT_EQ(f.disk.partitions.size(), 1u);
        EXPECT_EQ(f.disk.partitions[0].volume, "Single");
        const test::TempDir dir;
        test::write_file(dir.path() / "one.hdf", m.flat());
        const test::ToolRun run = list(dir.file("one.hdf"), 0);
        ASSERT_EQ(run.status, 0) << run.err;
        // The space and full stop after the file system are part of the search: without them "FFS"
        // would also be found in "FFS INTL". For DOS\0 the text is "between sectors [0-4999]. OFS
        // .".
        const std::string want = "between sectors [0-" + std::to_string(f.disk.partitions[0].length / 512 - 1) +
                                 "]. " + file_system(f.disk.partitions[0].dos_type) + " .";
        EXPECT_NE(run.out.find(want), std::string::npos) << run.out;
    }
}

} // namespace
} // namespace kaldoc::rdb
