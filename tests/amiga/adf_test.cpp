/*
 * Builds floppy images in memory with Builder, then finds, reads, rewrites and checks their files
 * through Image and compares the outcome with what was put in. One table of files and one of modes
 * drive most tests; the content of a file is computed again from its table entry, so no expected
 * bytes are stored. The Unadf fixture hands the same images to the external program unadf, so that
 * a mistake shared by Builder and Image still shows. The damage tests alter a finished image,
 * usually mending the block checksum, and expect one exact reason from the first call that must
 * refuse it. Several tests pick files and modes by index, so the order of both tables matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "amiga/adf.h"
#include "adf_make.h"
#include "amiga/adf_tool.h"
#include "support.h"

namespace kaldoc::adf {
namespace {

using test::Bytes;

// 2025-12-23 00:00:00 UTC, and a later moment for rewrites.
constexpr std::int64_t built_at = 1766448000;
// Three days, 5 hours, 7 minutes and 9 seconds later: 2025-12-26 05:07:09, which as an Amiga date
// is day 17526, minute 307, tick 450. Days, minutes and ticks all differ from those of built_at,
// so a field that a rewrite forgets to update is noticed.
constexpr std::int64_t rewritten_at = built_at + std::int64_t{86400} * 3 + std::int64_t{3600} * 5 + std::int64_t{60} * 7 + 9;

// The files of every test image: the save set's kinds of file, names that
// share a hash chain, lower case, a Latin-1 name, folders, an empty file.
struct File {
    // Folder path from the root with slashes between the parts and none at the ends; empty for the
    // root itself.
    const char* folder;
    const char* name;
    // Sizes sit around block limits: 489 is one byte more than the 488 an OFS data block holds,
    // 512 is exactly one FFS block, and 212992 is 416 FFS blocks, far more than the 72 that one
    // block table lists.
    std::size_t size;
};
// Tests refer to entries by position: 0 is PHIL_02, 1 PHIL_03, 4 file_5u, 5 phil_11, 7 EMPTY, 8
// DATA/PHIL_10 and 9 DATA/SUB/PHIL_7E. Add new files at the end, and expect the sets of listings
// to grow with them.
const File files[] = {
    {"", "PHIL_02", 212992},  {"", "PHIL_03", 2048},       {"", "file_1a", 700},   {"", "file_24", 1000},
    {"", "file_5u", 489},     {"", "phil_11", 2048},       {"", "caf\xe9", 100},   {"", "EMPTY", 0},
    {"DATA", "PHIL_10", 2048}, {"DATA/SUB", "PHIL_7E", 2048}, {"DATA/SUB", "x", 512},
};

// A file in the root gets its bare name with no leading slash, the form that Builder::block_of and
// the unadf listing are compared with.
std::string path_of(const File& f)
{
    return std::string(f.folder).empty() ? f.name : std::string(f.folder) + "/" + f.name;
}

// The seed comes from the size, the name's length and the salt, so the same entry gives the same
// bytes at each call: PHIL_03 has the seed 2048 * 31 + 7 = 63495. Rewrites pass another salt to
// get new content of the same length.
Bytes content_of(const File& f, unsigned salt = 0)
{
    return test::pattern(f.size, static_cast<unsigned>(f.size) * 31 + static_cast<unsigned>(std::strlen(f.name)) + salt);
}

struct Mode {
    Density density;
    // The number after DOS in the boot block. Tests also take it as bits, with flag_ffs and
    // flag_dircache.
    unsigned type;
};
// Positions count here too: modes[0] is a double density OFS disk, modes[1] the same with FFS, and
// modes[5] FFS with a directory cache.
const Mode modes[] = {{Density::dd, 0}, {Density::dd, 1}, {Density::dd, 2}, {Density::dd, 3},
                      {Density::dd, 4}, {Density::dd, 5}, {Density::hd, 0}, {Density::hd, 1},
                      {Density::hd, 5}};

std::string name_of(const Mode& m)
{
    return std::string(m.density == Density::dd ? "DD" : "HD") + " DOS\\" + std::to_string(m.type);
}

// Puts the whole file table on a disk of the given mode. It uses EXPECT because gtest's ASSERT
// macros return without a value and so cannot stand in a function that returns one; after a
// failure the half-filled builder still goes back to the test.
Builder make(const Mode& m)
{
    Builder b(m.density, m.type, date_of(built_at));
    std::string why;
    // Folders come first, outer before inner, since Builder refuses a file or folder whose parent
    // does not exist yet.
    EXPECT_TRUE(b.folder("DATA", why)) << why;
    EXPECT_TRUE(b.folder("DATA/SUB", why)) << why;
    for (const File& f : files)
        EXPECT_TRUE(b.file(f.folder, f.name, content_of(f), why)) << path_of(f) << ": " << why;
    return b;
}

// For images that must load. A refusal is recorded as a test failure with its reason, and the
// image is returned all the same.
Image loaded(const Bytes& bytes)
{
    Image image;
    std::string why;
    EXPECT_TRUE(image.load(bytes, why)) << why;
    return image;
}

template <class Block>
Block block_at(const Bytes& bytes, std::uint32_t n)
{
    // Works on a copy, so edits to the returned block reach the image only through store(). The
    // block number is not checked; n must lie inside the image.
    Block b{};
    std::memcpy(&b, bytes.data() + std::size_t{n} * block_size, sizeof b);
    return b;
}

// Stores a block and sets its checksum, as a damaged but well-summed block.
template <class Block>
void store(Bytes& bytes, std::uint32_t n, Block b, bool sum = true)
{
    // The block has to be in place before the sum is taken, because the checksum is computed over
    // the bytes in the image.
    std::memcpy(bytes.data() + std::size_t{n} * block_size, &b, sizeof b);
    if (!sum)
        return;
    // Offset 20 is where these blocks keep their checksum. The calculation leaves that field out,
    // so the old value still standing there does no harm.
    const std::uint32_t s = block_checksum(std::span<const std::byte, block_size>(bytes.data() + std::size_t{n} * block_size, block_size), 20);
    long_word w{};
    w.set(s);
    std::memcpy(bytes.data() + std::size_t{n} * block_size + 20, &w, sizeof w);
}

// The data blocks of a file, from its header and extension blocks, in order.
std::vector<std::uint32_t> data_blocks(const Bytes& bytes, std::uint32_t header)
{
    // The file header is read through ExtensionBlock as well, which works because both keep the
    // count, the block table and the extension link in the same places. There is no guard against
    // loops or a count beyond the table, so call this before damaging the links.
    std::vector<std::uint32_t> out;
    for (std::uint32_t t = header; t != 0;) {
        const auto x = block_at<ExtensionBlock>(bytes, t);
        // The table fills from its end: the first data block is in the last slot, the second in
        // the one before it. PHIL_03 with 2048 bytes uses five slots on an OFS disk (four times
        // 488 and 96 left) and four on an FFS disk.
        for (std::uint32_t i = 0; i < x.high_seq.get(); ++i)
            out.push_back(x.data_blocks[table_entries - 1 - i].get());
        t = x.extension.get();
    }
    return out;
}

// The header itself is not in the result, so a file whose blocks fit the header's own table gives
// an empty list.
std::vector<std::uint32_t> extension_blocks(const Bytes& bytes, std::uint32_t header)
{
    std::vector<std::uint32_t> out;
    for (std::uint32_t t = block_at<FileHeader>(bytes, header).extension.get(); t != 0;
         t = block_at<ExtensionBlock>(bytes, t).extension.get())
        out.push_back(t);
    return out;
}

// ---- Pieces ------------------------------------------------------------------

TEST(AdfDate, CountsFrom1978InUtc)
{
    struct {
        std::int64_t unix_seconds;
        Date date;
    } const cases[] = {
        {252460800, {0, 0, 0}},                     // 1978-01-01 00:00:00
        {252460800 + 86400 + 61, {1, 1, 50}},       // a day, a minute and a second later
        {built_at, {17523, 0, 0}},                  // 2025-12-23
        {built_at + 86399, {17523, 1439, 2950}},    // its last second
        {0, {0, 0, 0}},                             // before 1978: the earliest date there is
    };
    for (const auto& c : cases) {
        // Sample: one day and 61 seconds after the start of 1978 is day 1, minute 1, and the one
        // second left makes 50 ticks. The last second of a day is 1439 minutes and 59 seconds, and
        // 59 * 50 gives 2950.
        const Date d = date_of(c.unix_seconds);
        EXPECT_EQ(d.days, c.date.days) << c.unix_seconds;
        EXPECT_EQ(d.minutes, c.date.minutes) << c.unix_seconds;
        EXPECT_EQ(d.ticks, c.date.ticks) << c.unix_seconds;
    }
}

// A name's hash picks its slot in a folder's table, and same_name decides within the chain. Both
// must fold case in the same way, or a name typed in other case would be sought in the wrong
// chain.
TEST(AdfNames, HashAndCaseAsAmigaDosHasThem)
{
    // The three names of one hash chain that the format's description gives.
    EXPECT_EQ(hash_name("file_1a", false), hash_name("file_24", false));
    // With the rule worked by hand below, all three names end at 1928 or 2000 before the last
    // step, and both leave 56 when divided by 72.
    EXPECT_EQ(hash_name("file_1a", false), hash_name("file_5u", false));
    // One letter further gives 1929 and so slot 57.
    EXPECT_NE(hash_name("file_1a", false), hash_name("file_1b", false));
    // By hand: length 1, then (1 * 13 + 'A') & 0x7FF = 78, 78 % 72 = 6.
    EXPECT_EQ(hash_name("a", false), 6u);
    EXPECT_EQ(hash_name("PHIL_02", false), hash_name("phil_02", false));

    EXPECT_TRUE(same_name("Phil_03", "PHIL_03", false));
    EXPECT_FALSE(same_name("PHIL_03", "PHIL_3", false));
    EXPECT_FALSE(same_name("caf\xe9", "CAF\xc9", false)); // Latin-1 letters only in international mode
    EXPECT_TRUE(same_name("caf\xe9", "CAF\xc9", true));
    // The two signs lie 0x20 apart, 0xD7 and 0xF7, just as the upper and lower case letters around
    // them do, so a plain range test would wrongly fold them together.
    EXPECT_FALSE(same_name("\xf7", "\xd7", true)); // division and multiplication signs are no letters
    // Without international mode the bytes 0xE9 and 0xC9 enter the hash as they are, so the two
    // spellings part here and meet in the next line.
    EXPECT_NE(hash_name("caf\xe9", false), hash_name("CAF\xc9", false));
    EXPECT_EQ(hash_name("caf\xe9", true), hash_name("CAF\xc9", true));
}

TEST(AdfChecksums, NormalBlocksSumToZeroAndTheBootBlockCarries)
{
    Bytes block(block_size);
    // Filler that also leaves something other than zero in bytes 20 to 23, so the test fails if
    // the checksum counts its own field.
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::byte>(i * 37 + 11);
    const std::uint32_t sum = block_checksum(std::span<const std::byte, block_size>(block.data(), block_size), 20);
    // Stored by hand, most significant byte first, so that the test does not lean on long_word for
    // the byte order.
    block[20] = static_cast<std::byte>(sum >> 24);
    block[21] = static_cast<std::byte>(sum >> 16);
    block[22] = static_cast<std::byte>(sum >> 8);
    block[23] = static_cast<std::byte>(sum);
    std::uint64_t total = 0; // by hand, most significant byte first
    for (std::size_t i = 0; i < block.size(); i += 4)
        total += std::uint64_t{std::to_integer<unsigned>(block[i])} << 24 | std::to_integer<unsigned>(block[i + 1]) << 16 |
                 std::to_integer<unsigned>(block[i + 2]) << 8 | std::to_integer<unsigned>(block[i + 3]);
    // The 128 longs are added in 64 bits, where nothing is lost, and then cut to 32: the stored
    // sum has to bring the total to a multiple of 2^32.
    EXPECT_EQ(total % (std::uint64_t{1} << 32), 0u);

    // "DOS\0" and zeros: 0x444F5300 with no carry, inverted.
    Bytes boot(2 * block_size);
    std::memcpy(boot.data(), "DOS", 3);
    EXPECT_EQ(boot_checksum(std::span<const std::byte, 2 * block_size>(boot.data(), boot.size())), ~0x444F5300u);
    // Two longs of 0xFFFFFFFF: the carry of their sum comes round to 0xFFFFFFFF, inverted 0.
    std::memset(boot.data(), 0xFF, 4);
    // The second long goes at offset 8 because the long at offset 4 is the boot block's own
    // checksum field. 0xFFFFFFFF twice is 0x1FFFFFFFE; adding the carry back gives 0xFFFFFFFF.
    std::memset(boot.data() + 8, 0xFF, 4);
    EXPECT_EQ(boot_checksum(std::span<const std::byte, 2 * block_size>(boot.data(), boot.size())), 0u);
}

// ---- Reading -----------------------------------------------------------------

TEST(AdfImage, FindsAndReadsEveryFileInEveryMode)
{
    for (const Mode& m : modes) {
        SCOPED_TRACE(name_of(m));
        const Bytes bytes = make(m).image();
        // Density alone sets the size of the image; the file system type does not change it.
        ASSERT_EQ(bytes.size(), m.density == Density::dd ? dd_bytes : hd_bytes);
        const Image image = loaded(bytes);
        std::string why;
        EXPECT_TRUE(image.check(why)) << why;
        for (const File& f : files) {
            SCOPED_TRACE(path_of(f));
            Entry e;
            ASSERT_TRUE(image.find(f.folder, f.name, e, why)) << why;
            // Asserted before the buffer is compared, as the read below takes its length from the
            // table and not from the entry.
            ASSERT_EQ(image.size(e), f.size);
            Bytes out(f.size);
            // For EMPTY this is a read of no bytes at offset 0, which has to succeed.
            ASSERT_TRUE(image.read(e, 0, out, why)) << why;
            EXPECT_EQ(out, content_of(f));
        }
    }
}

TEST(AdfImage, MatchesNamesAsAmigaDosDoes)
{
    for (const Mode& m : modes) {
        SCOPED_TRACE(name_of(m));
        // The builder is kept, since its block_of tells where each file was put without going
        // through Image's own lookup.
        const Builder b = make(m);
        const Image image = loaded(b.image());
        // From DOS\2 upward names fold Latin-1 letters too, including the two types with a
        // directory cache.
        const bool international = m.type >= 2;
        struct {
            const char* folder;
            const char* name;
            const char* is; // the file it finds, "" for none
        } const cases[] = {
            {"", "phil_02", "PHIL_02"},    {"", "PHIL_11", "phil_11"},         {"data", "Phil_10", "DATA/PHIL_10"},
            {"DATA/sub", "X", "DATA/SUB/x"}, {"/DATA//SUB/", "phil_7e", "DATA/SUB/PHIL_7E"},
            {"", "FILE_24", "file_24"},    {"", "file_5U", "file_5u"},         {"", "CAF\xc9", international ? "caf\xe9" : ""},
            {"", "caf\xe9", "caf\xe9"},    {"", "PHIL_10", ""},                {"DATA", "PHIL_02", ""},
            {"", "file_1", ""},
        };
        // The rows cover other case in folders and names, stray slashes that must be ignored,
        // names that exist in another folder, and file_1, a mere beginning of real names. The
        // Latin-1 row expects a hit or a miss depending on the mode.
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.folder) + " " + c.name);
            Entry e;
            std::string why;
            const bool found = image.find(c.folder, c.name, e, why);
            ASSERT_EQ(found, *c.is != '\0') << why;
            // The header block is compared, not the name, so a hit on a wrong file with a similar
            // name fails.
            if (found)
                EXPECT_EQ(e.header, b.block_of(c.is));
            else
                EXPECT_NE(why.find(": not found"), std::string::npos) << why;
        }
        // The three colliding names really share one chain.
        const auto root = block_at<RootBlock>(b.image(), image.root());
        // The head of the chain comes straight from the root's table: file_1a was added first and
        // stands there, and file_24 hangs from it.
        const auto first = root.hash_table[hash_name("file_1a", international)].get();
        EXPECT_EQ(first, b.block_of("file_1a"));
        EXPECT_EQ(block_at<FileHeader>(b.image(), first).hash_chain.get(), b.block_of("file_24"));

        Entry e;
        std::string why;
        // A name that exists but is of the wrong kind gets its own reason, different from a
        // missing one, and the reason names the path part at fault.
        EXPECT_FALSE(image.find("", "DATA", e, why));
        EXPECT_EQ(why, "DATA: is a folder");
        EXPECT_FALSE(image.find("PHIL_03", "X", e, why));
        EXPECT_EQ(why, "PHIL_03: not a folder");
        EXPECT_FALSE(image.find("NONE", "X", e, why));
        EXPECT_EQ(why, "NONE: not found");
    }
}

TEST(AdfImage, ReadsAtAnOffsetAndRefusesPastTheEnd)
{
    // One OFS and one FFS disk, because the data bytes of a block differ: 488 against 512, so the
    // same offset falls in different blocks.
    for (const Mode& m : {modes[0], modes[1]}) {
        SCOPED_TRACE(name_of(m));
        const Image image = loaded(make(m).image());
        const File& big = files[0];
        const Bytes whole = content_of(big);
        Entry e;
        std::string why;
        ASSERT_TRUE(image.find("", "PHIL_02", e, why)) << why;
        // Within one block, across block and table boundaries, the very end.
        struct {
            std::uint64_t offset;
            std::size_t length;
        } const cases[] = {{0, 1},         {100, 300},          {487, 2},          {511, 2},
                           {488 * 72 - 5, 10}, {512 * 72 - 5, 10}, {205240, 3108},    {212991, 1},
                           {212992, 0},    {0, 212992}};
        // Offset 487 with 2 bytes crosses the first OFS block's end, and 511 the first FFS
        // block's. 488 * 72 - 5 and 512 * 72 - 5 start five bytes before the end of the header's
        // table and finish five bytes into the first extension block's. Reading 0 bytes at 212992,
        // exactly the end, is allowed.
        for (const auto& c : cases) {
            Bytes out(c.length);
            ASSERT_TRUE(image.read(e, c.offset, out, why)) << c.offset << ": " << why;
            EXPECT_TRUE(std::equal(out.begin(), out.end(), whole.begin() + static_cast<std::ptrdiff_t>(c.offset)))
                << c.offset;
        }
        // Starts on the last byte and wants one more; the reason gives the length and offset asked
        // for.
        Bytes two(2);
        EXPECT_FALSE(image.read(e, 212991, two, why));
        EXPECT_EQ(why, "PHIL_02: 2 bytes at 212991 lie past the end of the file");
        // An empty read is refused one byte past the end although it is accepted at the end, so
        // the offset is checked on its own and not just offset plus length.
        EXPECT_FALSE(image.read(e, 212993, std::span<std::byte>(), why));
    }
}

// ---- Against an independent reader ---------------------------------------------

class Unadf : public ::testing::Test {
protected:
    // Runs before each test of the fixture. A skip here keeps the test body from running, so
    // machines without unadf report these tests as skipped, not failed.
    void SetUp() override
    {
        std::string why;
        program_ = test::find_tool("unadf", why);
        if (program_.empty())
            GTEST_SKIP() << why;
    }

    // unadf's diagnostics: its banner and the pipe notice. For an empty OFS
    // file it also reads block 0, the boot block, as the file's first data
    // block (an empty file has none) and warns of that block; only then,
    // and only those warnings.
    static void only_known_warnings(const std::string& err, bool empty_ofs = false)
    {
        static const std::set<std::string> boot_as_data{
            "Warning <adfReadDataBlock : invalid checksum>", "Warning <adfReadDataBlock : id T_DATA not found>",
            "Warning <adfReadDataBlock : headerKey out of range>", "Warning <adfReadNextFileBlock : seqnum incorrect>"};
        // Each line has to be known, so a new complaint from unadf fails the test even when its
        // exit status is 0.
        for (const std::string& line : test::lines(err)) {
            // rfind with start 0 can match at the very beginning only, which makes it a test for a
            // prefix.
            const bool known = line.empty() || line.rfind("unADF v", 0) == 0 || line == "sending files to pipe." ||
                               (empty_ofs && boot_as_data.contains(line));
            EXPECT_TRUE(known) << "unadf: " << line;
        }
    }

    // "size date path" for every file, "date path/" for every folder; from
    // the hash tables, or with `cache` from the directory cache records.
    std::set<std::string> listing(const std::string& image, bool cache = false)
    {
        const test::ToolRun run = test::run_tool(program_, {cache ? "-lcr" : "-lr", image});
        EXPECT_EQ(run.status, 0) << run.err;
        only_known_warnings(run.err);
        std::set<std::string> out;
        // Three groups: the size, which is blank for folders, the date and the path. The time of
        // day must be there but is not captured, so listings are compared by day.
        const std::regex entry(R"(^ *([0-9]*) +([0-9]{4}/[0-9]{2}/[0-9]{2}) +[0-9]+:[0-9]{2}:[0-9]{2} +(.+)$)");
        for (const std::string& line : test::lines(run.out)) {
            std::smatch m;
            // Lines of another shape, such as headings, are passed over. A file line lost that way
            // still shows, because its entry is then missing from the set compared.
            if (!std::regex_match(line, m, entry))
                continue;
            // Gives "2048 2025/12/23 PHIL_03" for a file and "2025/12/23 DATA/" for a folder, the
            // same text that expected_listing builds.
            out.insert((m[1].str().empty() ? "" : m[1].str() + " ") + m[2].str() + " " + m[3].str());
        }
        return out;
    }

    Bytes extract(const std::string& image, const std::string& path, bool empty_ofs = false)
    {
        // With -p the file's content comes out on standard output, so nothing is written to disk
        // and the bytes are taken from the captured output.
        const test::ToolRun run = test::run_tool(program_, {"-p", image, path});
        EXPECT_EQ(run.status, 0) << path << ": " << run.err;
        only_known_warnings(run.err, empty_ofs);
        const auto* p = reinterpret_cast<const std::byte*>(run.out.data());
        return {p, p + run.out.size()};
    }

    // Every file dated 2025-12-23 but those rewritten three days later.
    static std::set<std::string> expected_listing(const std::set<std::size_t>& rewritten = {})
    {
        // Folders keep the build date even when a file inside them is rewritten.
        std::set<std::string> want{"2025/12/23 DATA/", "2025/12/23 DATA/SUB/"};
        // The numbers in `rewritten` are positions in the file table, as the rewriting test uses
        // them.
        for (std::size_t i = 0; i < std::size(files); ++i)
            want.insert(std::to_string(files[i].size) + (rewritten.contains(i) ? " 2025/12/26 " : " 2025/12/23 ") +
                        path_of(files[i]));
        return want;
    }

private:
    std::string program_;
};

// Checks Builder against a reader that shares no code with this program, first by name, size and
// date, then byte by byte.
TEST_F(Unadf, ListsAndExtractsEveryImageTheBuilderMakes)
{
    const test::TempDir dir;
    for (const Mode& m : modes) {
        SCOPED_TRACE(name_of(m));
        const std::string image = dir.file("made.adf");
        // The same file name serves each mode; the image is written again before unadf sees it.
        test::write_file(dir.path() / "made.adf", make(m).image());
        EXPECT_EQ(listing(image), expected_listing());
        if ((m.type & flag_dircache) != 0) {
            // The cache records hold names, sizes and dates a second time, so they are compared on
            // their own with the same expectation.
            EXPECT_EQ(listing(image, true), expected_listing());
        }
        for (const File& f : files)
            EXPECT_EQ(extract(image, path_of(f), f.size == 0 && (m.type & flag_ffs) == 0), content_of(f))
                << path_of(f);
    }
}

TEST(AdfBuilder, RefusesWhatAmigaDosWouldNot)
{
    // PHIL_03 is put in first, so that the rows can ask for it again in other case, and use it as
    // if it were a folder.
    Builder b(Density::dd, 1, date_of(built_at));
    std::string why;
    ASSERT_TRUE(b.file("", "PHIL_03", Bytes(2048), why)) << why;
    const Bytes before = b.image();
    struct {
        const char* folder;
        const char* name;
        std::size_t size;
        const char* why;
    } const cases[] = {
        {"", "phil_03", 10, "phil_03: exists"},
        {"NONE", "X", 10, "NONE: no such folder"},
        {"PHIL_03", "X", 10, "PHIL_03: no such folder"},
        {"", "", 10, ": not a valid name"},
        {"", "A/B", 10, "A/B: not a valid name"},
        {"", "A:B", 10, "A:B: not a valid name"},
        {"", "THIRTY_ONE_CHARACTERS_IS_TOO_L", 10, ""}, // 30: still fine
        {"", "THIRTY_ONE_CHARACTERS_IS_TOO_LO", 10, "THIRTY_ONE_CHARACTERS_IS_TOO_LO: not a valid name"},
        {"", "BIG", dd_bytes, "BIG: disk full"},
    };
    // An empty reason marks a row that must succeed. Clearing `why` first makes the second
    // comparison hold there too, and keeps the reason of one row from passing for the next. BIG is
    // as large as the whole disk, so its data cannot fit beside the disk's own blocks.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        why.clear();
        EXPECT_EQ(b.file(c.folder, c.name, Bytes(c.size), why), *c.why == '\0');
        EXPECT_EQ(why, c.why);
    }
    EXPECT_FALSE(b.folder("NONE/SUB", why));
    EXPECT_EQ(why, "NONE: no such folder");
    EXPECT_FALSE(b.folder("PHIL_03", why));
    EXPECT_EQ(why, "PHIL_03: exists");
    // After all those refusals the disk must still be consistent, with no blocks left taken by a
    // file that was not made.
    const Image image = loaded(b.image());
    EXPECT_TRUE(image.check(why)) << why;
}

TEST(AdfBuilder, FillsAnHdDiskWithOneLongExtensionChain)
{
    Builder b(Density::hd, 1, date_of(built_at));
    // An HD disk has 3520 blocks; less two boot blocks, the root and one bitmap block that is
    // 3516. The file takes 3450 for data, 47 extension blocks and a header, 3498 in all, which
    // leaves the 18.
    const Bytes big = test::pattern(3450 * block_size, 5); // 3450 data blocks, 47 extension blocks; 18 left
    std::string why;
    ASSERT_TRUE(b.file("", "BIG", big, why)) << why;
    // Needs 20 data blocks and a header, 21 in all, more than the 18 that are left.
    EXPECT_FALSE(b.file("", "MORE", Bytes(20 * block_size), why));
    EXPECT_EQ(why, "MORE: disk full");
    const Bytes bytes = b.image();
    const Image image = loaded(bytes);
    EXPECT_TRUE(image.check(why)) << why;
    // 3450 data blocks fill 47 tables of 72 and part of one more, 48 in all; the first of them is
    // the header's.
    EXPECT_EQ(extension_blocks(bytes, b.block_of("BIG")).size(), 47u);
    Entry e;
    ASSERT_TRUE(image.find("", "big", e, why)) << why;
    Bytes out(big.size());
    ASSERT_TRUE(image.read(e, 0, out, why)) << why;
    EXPECT_EQ(out, big);
}

// ---- Rewriting ---------------------------------------------------------------

// Which bytes of a block changed.
std::vector<std::size_t> changed(const Bytes& a, const Bytes& b, std::uint32_t n)
{
    // Offsets are counted from the start of block n. Both images must have the same size.
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < block_size; ++i)
        if (a[std::size_t{n} * block_size + i] != b[std::size_t{n} * block_size + i])
            out.push_back(i);
    return out;
}

// Ranges include their start and leave out their end. A range with both equal admits nothing, and
// an empty list of offsets passes.
bool within(const std::vector<std::size_t>& offsets, std::initializer_list<std::pair<std::size_t, std::size_t>> ranges)
{
    return std::all_of(offsets.begin(), offsets.end(), [&](std::size_t o) {
        return std::any_of(ranges.begin(), ranges.end(), [&](const auto& r) { return o >= r.first && o < r.second; });
    });
}

// Reads a long at any byte offset, aligned or not, in the disk's byte order.
std::uint32_t get32(const Bytes& bytes, std::size_t at)
{
    long_word w{};
    std::memcpy(&w, bytes.data() + at, sizeof w);
    return w.get();
}

// In a cache block that changed: only the file's own record's days, minutes
// and ticks, 6 bytes at an even offset, now `when`, and the checksum.
void expect_cache_dated(const Bytes& now, std::uint32_t n, const std::vector<std::size_t>& diff, const Entry& e,
                        Date when)
{
    std::vector<std::size_t> dates;
    // The checksum field is set aside first: it changes with the date and would otherwise count as
    // a stray byte.
    std::copy_if(diff.begin(), diff.end(), std::back_inserter(dates), [](std::size_t o) { return o < 20 || o >= 24; });
    // Stops here when nothing but the checksum changed, since the next line takes the first
    // element.
    ASSERT_FALSE(dates.empty());
    // The first changed byte may be the low half of the days. From 17523 to 17526 is 0x4473 to
    // 0x4476, so just the second byte differs; rounding down to an even offset finds the start of
    // the field.
    const std::size_t start = dates.front() - (dates.front() % 2);
    EXPECT_TRUE(within(dates, {{start, start + 6}}));
    const std::size_t r = std::size_t{n} * block_size + start;
    // A record keeps its file's header block number 16 bytes before the days, which proves that
    // the date went into this file's record and not a neighbour's.
    EXPECT_EQ(get32(now, r - 16), e.header) << "the file's own record";
    EXPECT_EQ(std::to_integer<unsigned>(now[r]) << 8 | std::to_integer<unsigned>(now[r + 1]), when.days);
    EXPECT_EQ(std::to_integer<unsigned>(now[r + 2]) << 8 | std::to_integer<unsigned>(now[r + 3]), when.minutes);
}

// Compares the whole image before and after a rewrite of `e`, block by block.
void expect_only_allowed_changes(const Bytes& old, const Bytes& now, const Entry& e, unsigned type, Date when)
{
    // The root is the middle block: 880 of 1760 on a DD disk, 1760 of 3520 on an HD disk.
    const auto root = static_cast<std::uint32_t>(old.size() / block_size / 2);
    // Taken from the old image, as a rewrite has to put the new content in the very blocks the
    // file already had.
    const std::vector<std::uint32_t> list = data_blocks(old, e.header);
    std::set<std::uint32_t> caches; // the folder's, which may change
    // Follows the cache chain of the folder that holds the file. For types without a cache the
    // condition fails at once and the set stays empty, so a change in such a block counts as
    // outside the file.
    for (std::uint32_t c = block_at<DirectoryBlock>(old, e.parent).extension.get();
         (type & flag_dircache) != 0 && c != 0; c = block_at<DirCacheBlock>(old, c).next.get())
        caches.insert(c);
    const std::size_t per = (type & flag_ffs) != 0 ? block_size : ofs_payload;
    bool cache_dated = false;
    for (std::uint32_t n = 0; n < old.size() / block_size; ++n) {
        const auto diff = changed(old, now, n);
        if (diff.empty())
            continue;
        SCOPED_TRACE("block " + std::to_string(n));
        const auto at = std::find(list.begin(), list.end(), n);
        if (at != list.end()) {
            // The file's bytes of it (not past the file's end), and an OFS block's checksum.
            const std::size_t length = std::min(per, e.size - static_cast<std::size_t>(at - list.begin()) * per);
            // An OFS block has 24 bytes of its own before the data, an FFS block none.
            const std::size_t data_at = block_size - per;
            // FFS data blocks carry no checksum, so for them the second range shrinks to 0 to 0
            // and allows nothing more.
            EXPECT_TRUE(within(diff, {{data_at, data_at + length}, {data_at == 0 ? 0 : 20, data_at == 0 ? 0 : 24}}));
        } else if (n == e.header) {
            // Bytes 20 to 23 are the checksum; 420 to 431 are the three longs of the file's date.
            EXPECT_TRUE(within(diff, {{20, 24}, {420, 432}}));
        } else if (n == root) {
            // Here 472 to 483 hold the date the disk was last altered. The root's other date
            // fields must keep their values.
            EXPECT_TRUE(within(diff, {{20, 24}, {472, 484}}));
        } else if (caches.contains(n)) {
            expect_cache_dated(now, n, diff, e, when);
            cache_dated = true;
        } else {
            ADD_FAILURE() << "a block outside the file changed";
        }
    }
    // A cache block left as it was is skipped in the loop above, so this is what notices a rewrite
    // that forgot the cache record.
    EXPECT_EQ(cache_dated, (type & flag_dircache) != 0);
    // The ranges above show where bytes changed, not what they became, and an unchanged block is
    // not looked at. The values are therefore read back: on the second file of a disk the root
    // already bears this date and does not differ at all.
    const auto h = block_at<FileHeader>(now, e.header);
    EXPECT_EQ(h.changed.days.get(), when.days);
    EXPECT_EQ(h.changed.minutes.get(), when.minutes);
    EXPECT_EQ(h.changed.ticks.get(), when.ticks);
    const auto r = block_at<RootBlock>(now, root);
    EXPECT_EQ(r.disk_altered.days.get(), when.days);
    EXPECT_EQ(r.disk_altered.minutes.get(), when.minutes);
    EXPECT_EQ(r.disk_altered.ticks.get(), when.ticks);
}

TEST(AdfRewrite, ChangesOnlyTheDataTheDatesAndTheirChecksums)
{
    const Date when = date_of(rewritten_at);
    for (const Mode& m : modes) {
        SCOPED_TRACE(name_of(m));
        // One image per mode takes all four rewrites in turn, so later ones work on a disk that
        // was already altered.
        Image image = loaded(make(m).image());
        // A long file with extension blocks, one in a folder, one with a single byte in its last
        // OFS block, and an empty one, where just the dates can change.
        for (const File* f : {&files[0], &files[8], &files[4], &files[7]}) { // PHIL_02, DATA/PHIL_10, file_5u, EMPTY
            SCOPED_TRACE(path_of(*f));
            // A fresh copy for each file; compared with the image as first built, the earlier
            // files' changes would be reported too.
            const Bytes old(image.bytes().begin(), image.bytes().end());
            Entry e;
            std::string why;
            ASSERT_TRUE(image.find(f->folder, f->name, e, why)) << why;
            const Bytes data = content_of(*f, 99);
            ASSERT_TRUE(image.rewrite(e, data, when, why)) << why;
            Bytes back(f->size);
            ASSERT_TRUE(image.read(e, 0, back, why)) << why;
            EXPECT_EQ(back, data);
            EXPECT_TRUE(image.check(why)) << why;
            expect_only_allowed_changes(old, Bytes(image.bytes().begin(), image.bytes().end()), e, m.type, when);
        }
    }
}

TEST(AdfImage, RefusesEntriesItCannotHaveGiven)
{
    // An image that was never loaded has to refuse each call with a reason rather than touch bytes
    // it does not have.
    Image empty;
    std::string why;
    Entry e;
    EXPECT_FALSE(empty.find("", "PHIL_03", e, why));
    EXPECT_EQ(why, "no image loaded");
    EXPECT_FALSE(empty.check(why));
    // Header block 5000 is beyond the 1760 blocks of a DD disk; the parent 880 is the real root,
    // so the header is the one thing wrong with it.
    const Entry stranger{5000, 880, 0, "PHIL_03"};
    EXPECT_FALSE(empty.rewrite(stranger, {}, date_of(rewritten_at), why));
    // The same made-up entry on a loaded disk with a directory cache: the number has to be checked
    // before it is used to reach a block.
    Image image = loaded(make(modes[5]).image());
    EXPECT_FALSE(image.rewrite(stranger, {}, date_of(rewritten_at), why));
    EXPECT_EQ(why, "PHIL_03: block number 5000 is outside the disk");
    Bytes one(1);
    EXPECT_FALSE(image.read(Entry{5000, 880, 1, "PHIL_03"}, 0, one, why));
    EXPECT_EQ(why, "PHIL_03: block number 5000 is outside the disk");
}

TEST(AdfRewrite, RefusesAnotherLengthAndLeavesTheImageAlone)
{
    Image image = loaded(make(modes[0]).image());
    const Bytes before(image.bytes().begin(), image.bytes().end());
    Entry e;
    std::string why;
    ASSERT_TRUE(image.find("", "PHIL_03", e, why)) << why;
    // Nothing at all, one byte short and one byte over; a rewrite keeps the file's blocks and
    // therefore its length.
    for (const std::size_t size : {std::size_t{0}, std::size_t{2047}, std::size_t{2049}}) {
        EXPECT_FALSE(image.rewrite(e, Bytes(size), date_of(rewritten_at), why));
        EXPECT_EQ(why, "PHIL_03: new content is " + std::to_string(size) + " bytes, the file has 2048");
    }
    EXPECT_TRUE(std::equal(before.begin(), before.end(), image.bytes().begin()));
}

TEST_F(Unadf, ExtractsWhatRewriteWroteAndTheRestUnchanged)
{
    const test::TempDir dir;
    for (const Mode& m : modes) {
        SCOPED_TRACE(name_of(m));
        Image image = loaded(make(m).image());
        std::string why;
        // PHIL_02, PHIL_03 and PHIL_7E in DATA/SUB: two in the root and one two folders down, so
        // two different folders have their caches updated.
        const std::set<std::size_t> rewritten{0, 1, 9};
        for (const std::size_t i : rewritten) {
            Entry e;
            ASSERT_TRUE(image.find(files[i].folder, files[i].name, e, why)) << why;
            ASSERT_TRUE(image.rewrite(e, content_of(files[i], 7), date_of(rewritten_at), why)) << why;
        }
        test::write_file(dir.path() / "rewritten.adf", image.bytes());
        const std::string path = dir.file("rewritten.adf");
        EXPECT_EQ(listing(path), expected_listing(rewritten));
        if ((m.type & flag_dircache) != 0) {
            EXPECT_EQ(listing(path, true), expected_listing(rewritten)) << "the cache records' dates";
        }
        for (std::size_t i = 0; i < std::size(files); ++i) {
            const bool replaced = rewritten.contains(i);
            // Salt 7 must match the one the rewrite used; files not rewritten are compared with
            // their first content.
            EXPECT_EQ(extract(path, path_of(files[i]), files[i].size == 0 && (m.type & flag_ffs) == 0),
                      content_of(files[i], replaced ? 7 : 0))
                << path_of(files[i]);
        }
    }
}


// ---- Damage ------------------------------------------------------------------

enum class Stage { load, find, read, rewrite, check, none }; // none: the image is sound

struct Damage {
    const char* what;
    // Selects the mode too, since some damage can be told only in one: OFS data blocks have
    // checksums, FFS ones do not, and cache blocks exist in types 4 and 5.
    unsigned type; // DOS\0..DOS\5 of the image damaged
    // The first step that must refuse. The steps before it have to succeed, and check() must find
    // fault in each case but those marked none.
    Stage fails;
    const char* folder; // the file looked up, read or rewritten
    // A string rather than a pointer, as one row uses a name computed at run time.
    std::string name;
    // Damages the image and gives the reason expected.
    std::function<std::string(Bytes&, const Builder&)> damage;
};

void flip(Bytes& bytes, std::uint32_t n, std::size_t at)
{
    std::byte& b = bytes[std::size_t{n} * block_size + at];
    // Turns over one bit and leaves the checksum alone. One bit changes a 32-bit sum by a power of
    // two, so the block cannot still add up to zero.
    b ^= std::byte{0x40};
}

// A name in file_1a's hash chain that no file has.
std::string absent_collider()
{
    // Tries two characters after "file_" in order. The first hit is file_0n: it reaches 1928 as
    // file_1a does, and so slot 56.
    const std::string chars = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (const char a : chars)
        for (const char b : chars) {
            std::string name = std::string("file_") + a + b;
            if (hash_name(name, false) == hash_name("file_1a", false) && name != "file_1a" && name != "file_24" &&
                name != "file_5u")
                return name;
        }
    return "";
}

std::string num(std::uint32_t v)
{
    return std::to_string(v);
}

// Sets a block's bit in the bitmap block of a floppy (block 881), and the
// bitmap block's checksum: a set bit is a free block.
void mark(Bytes& bytes, std::uint32_t n, bool free)
{
    const std::size_t map = std::size_t{881} * block_size;
    // The first long is the checksum, and the bits begin with block 2 because the two boot blocks
    // have none. Block 881 is bit 879: long 27, at byte 4 + 108 = 112, bit 15. For n below 2 the
    // subtraction would wrap.
    const std::size_t at = map + 4 + static_cast<std::size_t>((n - 2) / 32) * 4;
    std::uint32_t w = get32(bytes, at);
    w = free ? w | 1U << ((n - 2) % 32) : w & ~(1U << ((n - 2) % 32));
    for (int i = 0; i < 4; ++i)
        bytes[at + static_cast<std::size_t>(i)] = static_cast<std::byte>(w >> (24 - 8 * i));
    // The bitmap block has its checksum at offset 0, not 20, so store() would put it in the wrong
    // place.
    const std::uint32_t sum = block_checksum(std::span<const std::byte, block_size>(bytes.data() + map, block_size), 0);
    for (int i = 0; i < 4; ++i)
        bytes[map + static_cast<std::size_t>(i)] = static_cast<std::byte>(sum >> (24 - 8 * i));
}

// The last block the bitmap marks free.
std::uint32_t last_free(const Bytes& bytes)
{
    // Counts down from the highest block and gives 0 when none is free, a number the bitmap does
    // not cover. It looks at block 881, so it suits DD images alone.
    for (auto n = static_cast<std::uint32_t>(bytes.size() / block_size) - 1; n >= 2; --n)
        if ((get32(bytes, std::size_t{881} * block_size + 4 + static_cast<std::size_t>((n - 2) / 32) * 4) >> ((n - 2) % 32) & 1U) != 0)
            return n;
    return 0;
}

std::vector<Damage> damage_table()
{
    // Rows that change a field store the block with a right checksum, so that the check for that
    // field has to catch it. Rows that use flip() are about the checksum itself.
    return {
    {"short image", 0, Stage::load, "", "",
     [](Bytes& b, const Builder&) {
         b.pop_back();
         return std::string("not an Amiga disk image, which is 901120 bytes (double density) or 1802240 bytes (high density)");
     }},
    {"long image", 1, Stage::load, "", "",
     [](Bytes& b, const Builder&) {
         b.resize(hd_bytes + 512);
         return std::string("not an Amiga disk image, which is 901120 bytes (double density) or 1802240 bytes (high density)");
     }},
    {"DOS\\6", 1, Stage::load, "", "",
     [](Bytes& b, const Builder&) {
         // The fourth byte of the image is the file system's number.
         b[3] = std::byte{6};
         return std::string("file system DOS\\6 is not supported");
     }},
    {"DOS\\7", 1, Stage::load, "", "",
     [](Bytes& b, const Builder&) {
         b[3] = std::byte{7};
         return std::string("file system DOS\\7 is not supported");
     }},
    {"not DOS", 0, Stage::load, "", "",
     [](Bytes& b, const Builder&) {
         std::memcpy(b.data(), "KICK", 4);
         return std::string("not an AmigaDOS disk");
     }},
    {"root checksum", 0, Stage::load, "", "",
     [](Bytes& b, const Builder&) {
         flip(b, 880, 440);
         return std::string("root block 880 has a bad checksum");
     }},
    {"root type", 1, Stage::load, "", "",
     [](Bytes& b, const Builder&) {
         auto r = block_at<RootBlock>(b, 880);
         r.secondary_type.set(sub_dir);
         store(b, 880, r);
         return std::string("root block 880 is not a root block");
     }},
    {"header checksum", 0, Stage::find, "", "PHIL_03",
     [](Bytes& b, const Builder& m) {
         flip(b, m.block_of("PHIL_03"), 330);
         return "PHIL_03: block " + num(m.block_of("PHIL_03")) + " has a bad checksum";
     }},
    {"folder checksum", 1, Stage::find, "DATA", "PHIL_10",
     [](Bytes& b, const Builder& m) {
         flip(b, m.block_of("DATA"), 330);
         return "DATA: block " + num(m.block_of("DATA")) + " has a bad checksum";
     }},
    {"hash chain loop", 1, Stage::find, "", absent_collider(),
     [](Bytes& b, const Builder& m) {
         // The chain runs file_1a, file_24, file_5u; its end is tied back to its start. The name
         // looked up hashes to this chain but matches none of the three, so the search has to go
         // all the way round.
         auto h = block_at<FileHeader>(b, m.block_of("file_5u"));
         h.hash_chain.set(m.block_of("file_1a"));
         store(b, m.block_of("file_5u"), h);
         return std::string("root folder: hash chain loops");
     }},
    {"hash chain outside the disk", 0, Stage::find, "", "file_5u",
     [](Bytes& b, const Builder& m) {
         // The link that leads to file_5u is broken, one file before it, and the reason still
         // names the file being looked for.
         auto h = block_at<FileHeader>(b, m.block_of("file_24"));
         h.hash_chain.set(0x7FFFFFFF);
         store(b, m.block_of("file_24"), h);
         return "file_5u: block number " + num(0x7FFFFFFF) + " is outside the disk";
     }},
    {"extension chain loop", 1, Stage::read, "", "PHIL_02",
     [](Bytes& b, const Builder& m) {
         const auto ext = extension_blocks(b, m.block_of("PHIL_02"));
         auto x = block_at<ExtensionBlock>(b, ext[1]);
         // The second extension block points back to the first, so the file never reaches the end
         // of its chain.
         x.extension.set(ext[0]);
         store(b, ext[1], x);
         return std::string("PHIL_02: extension chain loops");
     }},
    {"data block outside the disk", 0, Stage::read, "", "PHIL_03",
     [](Bytes& b, const Builder& m) {
         auto h = block_at<FileHeader>(b, m.block_of("PHIL_03"));
         // The last slot holds the first data block, and 1760 is the first number past a DD disk,
         // whose last block is 1759.
         h.data_blocks[table_entries - 1].set(1760);
         store(b, m.block_of("PHIL_03"), h);
         return std::string("PHIL_03: block number 1760 is outside the disk");
     }},
    {"extension outside the disk", 1, Stage::read, "", "PHIL_02",
     [](Bytes& b, const Builder& m) {
         auto h = block_at<FileHeader>(b, m.block_of("PHIL_02"));
         // Block 1 exists but belongs to the boot area, so the allowed numbers have a lower limit
         // as well.
         h.extension.set(1);
         store(b, m.block_of("PHIL_02"), h);
         return std::string("PHIL_02: block number 1 is outside the disk");
     }},
    {"data block of another type", 0, Stage::read, "", "PHIL_03",
     [](Bytes& b, const Builder& m) {
         const auto list = data_blocks(b, m.block_of("PHIL_03"));
         auto d = block_at<DataBlock>(b, list[2]);
         d.type.set(type_header);
         store(b, list[2], d);
         return "PHIL_03: block " + num(list[2]) + " is not a data block";
     }},
    {"data block checksum", 0, Stage::read, "", "PHIL_03",
     [](Bytes& b, const Builder& m) {
         const auto list = data_blocks(b, m.block_of("PHIL_03"));
         flip(b, list[3], 100);
         return "PHIL_03: block " + num(list[3]) + " has a bad checksum";
     }},
    {"data block of another file", 0, Stage::read, "", "PHIL_03",
     [](Bytes& b, const Builder& m) {
         auto h = block_at<FileHeader>(b, m.block_of("PHIL_03"));
         const auto other = data_blocks(b, m.block_of("phil_11"));
         // Second slot to second block: the place in the sequence is right, and the block is a
         // sound one, so what gives it away is the file header it names as its owner.
         h.data_blocks[table_entries - 2].set(other[1]);
         store(b, m.block_of("PHIL_03"), h);
         return "PHIL_03: data block " + num(other[1]) + " is out of place";
     }},
    {"extension of another type", 1, Stage::read, "", "PHIL_02",
     [](Bytes& b, const Builder& m) {
         const auto ext = extension_blocks(b, m.block_of("PHIL_02"));
         auto x = block_at<ExtensionBlock>(b, ext[2]);
         x.type.set(type_data);
         store(b, ext[2], x);
         return "PHIL_02: block " + num(ext[2]) + " is not an extension block of this file";
     }},
    {"header size too large", 0, Stage::find, "", "PHIL_03",
     [](Bytes& b, const Builder& m) {
         auto h = block_at<FileHeader>(b, m.block_of("PHIL_03"));
         // This size needs 437 OFS blocks, but the header lists five and leads to no extension
         // block, so the disagreement shows without reading further.
         h.byte_size.set(212992);
         store(b, m.block_of("PHIL_03"), h);
         return std::string("PHIL_03: file size 212992 disagrees with its blocks");
     }},
    {"header size one block short", 1, Stage::read, "", "PHIL_02",
     [](Bytes& b, const Builder& m) {
         auto h = block_at<FileHeader>(b, m.block_of("PHIL_02"));
         // 415 blocks in place of 416 still fill the header's table and need five extension
         // blocks, so the header looks right and the surplus shows only further down the chain,
         // during the read.
         h.byte_size.set(212992 - 512);
         store(b, m.block_of("PHIL_02"), h);
         return "PHIL_02: file size " + num(212992 - 512) + " disagrees with its blocks";
     }},
    {"OFS data size", 0, Stage::read, "", "PHIL_03",
     [](Bytes& b, const Builder& m) {
         const auto list = data_blocks(b, m.block_of("PHIL_03"));
         auto d = block_at<DataBlock>(b, list.back());
         // The last block holds 2048 - 4 * 488 = 96 bytes and now claims 97.
         d.data_size.set(d.data_size.get() + 1);
         store(b, list.back(), d);
         return std::string("PHIL_03: file size 2048 disagrees with its blocks");
     }},
    {"directory cache checksum", 5, Stage::rewrite, "", "PHIL_03",
     [](Bytes& b, const Builder&) {
         // The root's extension field leads to the first block of its directory cache. Finding and
         // reading do not need the cache; rewriting does, because it has to date the file's record
         // there.
         const auto c = block_at<RootBlock>(b, 880).extension.get();
         flip(b, c, 200);
         return "root folder: block " + num(c) + " has a bad checksum";
     }},
    {"file with another folder as parent", 0, Stage::find, "", "PHIL_03",
     [](Bytes& b, const Builder& m) {
         auto h = block_at<FileHeader>(b, m.block_of("PHIL_03"));
         h.parent.set(m.block_of("DATA"));
         store(b, m.block_of("PHIL_03"), h);
         return "PHIL_03: block " + num(m.block_of("PHIL_03")) + " has the wrong parent";
     }},
    {"data block of two files", 1, Stage::check, "", "PHIL_03",
     [](Bytes& b, const Builder& m) {
         auto h = block_at<FileHeader>(b, m.block_of("PHIL_03"));
         const std::uint32_t shared = data_blocks(b, m.block_of("phil_11"))[0];
         // An FFS data block does not say whose it is, so each file still reads by itself and the
         // sharing comes out only when the whole disk is checked.
         h.data_blocks[table_entries - 1].set(shared);
         store(b, m.block_of("PHIL_03"), h);
         // Reported at the second of the two in the order of the hash table.
         const bool phil_03_first = hash_name("PHIL_03", false) < hash_name("phil_11", false);
         // PHIL_03 hashes to slot 10 and phil_11 to slot 21, so phil_11 is the second to be met
         // and the one named.
         return std::string(phil_03_first ? "phil_11" : "PHIL_03") + ": block " + num(shared) + " is used twice";
     }},
    {"directory cache chain loop", 5, Stage::check, "", "PHIL_03",
     [](Bytes& b, const Builder&) {
         const auto c = block_at<RootBlock>(b, 880).extension.get();
         auto d = block_at<DirCacheBlock>(b, c);
         d.next.set(c);
         store(b, c, d);
         return std::string("root folder: directory cache chain loops");
     }},
    {"directory cache short of an entry", 4, Stage::check, "DATA", "PHIL_10",
     [](Bytes& b, const Builder&) {
         const auto c = block_at<RootBlock>(b, 880).extension.get();
         auto d = block_at<DirCacheBlock>(b, c);
         // One record fewer than the root has entries, with each file still in its hash chain.
         d.records.set(d.records.get() - 1);
         store(b, c, d);
         return std::string("root folder: the directory cache disagrees with the folder");
     }},
    {"bitmap checksum", 1, Stage::check, "", "PHIL_03",
     [](Bytes& b, const Builder&) {
         flip(b, 881, 100);
         return std::string("bitmap block 881 is damaged");
     }},
    {"boot block checksum", 0, Stage::none, "", "PHIL_03",
     [](Bytes& b, const Builder&) {
         b[100] = std::byte{1}; // only whether the disk boots
         return std::string();
     }},
    {"stale bitmap pointers past the one needed", 1, Stage::none, "", "PHIL_03",
     [](Bytes& b, const Builder& m) {
         auto r = block_at<RootBlock>(b, 880);
         // A floppy's bitmap fits in one block, so the pointers after the first are not followed,
         // whatever they hold, and a rewrite has to leave them as they are.
         r.bitmap_pages[1].set(m.block_of("PHIL_03"));
         r.bitmap_pages[2].set(m.block_of("phil_11"));
         r.bitmap_pages[24].set(0x7FFFFFFF);
         store(b, 880, r);
         return std::string();
     }},
    {"a file's block marked free", 1, Stage::check, "", "PHIL_03",
     [](Bytes& b, const Builder& m) {
         const std::uint32_t n = data_blocks(b, m.block_of("PHIL_03"))[1];
         mark(b, n, true);
         return "bitmap marks block " + num(n) + " free, but it is in use";
     }},
    {"a folder's cache block marked free", 5, Stage::check, "DATA", "PHIL_10",
     [](Bytes& b, const Builder& m) {
         // Cache blocks belong to a folder and not to a file, so the check must count them as in
         // use as well.
         const std::uint32_t n = block_at<DirectoryBlock>(b, m.block_of("DATA")).extension.get();
         mark(b, n, true);
         return "bitmap marks block " + num(n) + " free, but it is in use";
     }},
    {"a free block marked used", 0, Stage::check, "", "PHIL_03",
     [](Bytes& b, const Builder&) {
         const std::uint32_t n = last_free(b);
         mark(b, n, false);
         return "bitmap marks block " + num(n) + " in use, but nothing uses it";
     }},
    {"bitmap flagged invalid, both wrong", 1, Stage::none, "", "PHIL_03",
     [](Bytes& b, const Builder& m) {
         mark(b, data_blocks(b, m.block_of("PHIL_03"))[1], true);
         mark(b, last_free(b), false);
         auto r = block_at<RootBlock>(b, 880);
         // With the flag at 0 the disk itself says that its bitmap is not to be relied on, so two
         // wrong bits are no reason to refuse it.
         r.bitmap_flag.set(0);
         store(b, 880, r);
         return std::string();
     }},
    {"file in the wrong chain", 1, Stage::check, "", "PHIL_03",
     [](Bytes& b, const Builder& m) {
         auto h = block_at<FileHeader>(b, m.block_of("file_5u"));
         // file_5u becomes file_Qu, which hashes to slot 28, but its header still hangs in the
         // chain of slot 56.
         h.name[5] = 'Q';
         store(b, m.block_of("file_5u"), h);
         return "file_Qu: block " + num(m.block_of("file_5u")) + " is in the wrong hash chain";
     }},
    };
}

// A file the damage leaves whole.
const File& intact_for(const Damage& d)
{
    // phil_11 stands in when PHIL_03 or the folder DATA is concerned, otherwise PHIL_03. A new row
    // must leave the file chosen here readable.
    return std::string(d.name) == "PHIL_03" || std::string(d.folder) == "DATA" ? files[5] : files[1];
}

TEST(AdfDamage, GivesTheReasonAndNeverCrashes)
{
    for (const Damage& d : damage_table()) {
        SCOPED_TRACE(d.what);
        const Builder b = make({Density::dd, d.type});
        Bytes bytes = b.image();
        // The damage is done to the raw bytes before loading, and the reason is worked out at the
        // same time because it quotes block numbers from this very image.
        const std::string reason = d.damage(bytes, b);
        Image image;
        std::string why;
        const bool loads = image.load(bytes, why);
        if (d.fails == Stage::load) {
            EXPECT_FALSE(loads);
            EXPECT_EQ(why, reason);
            // Without a loaded image there is nothing to look up, so the remaining steps are left
            // out.
            continue;
        }
        ASSERT_TRUE(loads) << why;
        Entry e;
        const bool found = image.find(d.folder, d.name, e, why);
        if (d.fails == Stage::find) {
            EXPECT_FALSE(found);
            EXPECT_EQ(why, reason);
        } else {
            ASSERT_TRUE(found) << why;
            Bytes out(image.size(e));
            const bool read = image.read(e, 0, out, why);
            if (d.fails == Stage::read) {
                EXPECT_FALSE(read);
                EXPECT_EQ(why, reason);
            } else {
                ASSERT_TRUE(read) << why;
                const Bytes before(image.bytes().begin(), image.bytes().end());
                // Writes back exactly what was read, so the contents compared at the end stay
                // valid even where two files share a block. For damage that only check() must
                // find, the result is not tested.
                const bool rewritten = image.rewrite(e, out, date_of(rewritten_at), why);
                if (d.fails == Stage::none) {
                    EXPECT_TRUE(rewritten) << why;
                    // The boot block and the root's bitmap fields stay as they were.
                    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 2 * block_size, image.bytes().begin()));
                    const std::size_t root = std::size_t{880} * block_size;
                    // Bytes 312 to 419 of the root: the bitmap flag and pointers, stale ones
                    // included.
                    EXPECT_TRUE(std::equal(before.begin() + root + 312, before.begin() + root + 420,
                                           image.bytes().begin() + root + 312));
                }
                if (d.fails == Stage::rewrite) {
                    EXPECT_FALSE(rewritten);
                    EXPECT_EQ(why, reason);
                    // A refusal has to come before the first byte is written, or the file would be
                    // left half old and half new.
                    EXPECT_TRUE(std::equal(before.begin(), before.end(), image.bytes().begin()))
                        << "a refused rewrite changed the image";
                }
            }
        }
        std::string check_why;
        // Runs for each image that loaded. Where an earlier step has already given the exact
        // reason, check() just has to give some reason, which may be worded for another path
        // through the disk.
        const bool sound = image.check(check_why);
        EXPECT_EQ(sound, d.fails == Stage::none) << check_why;
        if (d.fails == Stage::none)
            EXPECT_EQ(check_why, "");
        else if (d.fails == Stage::check)
            EXPECT_EQ(check_why, reason);
        else
            EXPECT_FALSE(check_why.empty());

        // What the damage does not touch still reads.
        const File& whole = intact_for(d);
        Entry ok;
        ASSERT_TRUE(image.find(whole.folder, whole.name, ok, why)) << why;
        Bytes content(whole.size);
        ASSERT_TRUE(image.read(ok, 0, content, why)) << why;
        EXPECT_EQ(content, content_of(whole));
    }
}

// Noise over any one block, of whatever kind: every call ends with an answer,
// under the sanitizers, whatever the bytes.
TEST(AdfDamage, SurvivesEveryBlockOverwritten)
{
    // OFS, FFS, and FFS with a directory cache, so that the different kinds of block are all
    // parsed.
    for (const unsigned type : {0u, 1u, 5u}) {
        SCOPED_TRACE(type);
        const Builder b = make({Density::dd, type});
        const Bytes clean = b.image();
        // Takes every seventh block from 2 up to 1759, 252 damaged images for each type. The noise
        // is seeded with the block number, so a failure comes back on the next run.
        for (std::uint32_t n = 2; n < dd_blocks; n += 7) {
            Bytes bytes = clean;
            const Bytes noise = test::pattern(block_size, n);
            std::copy(noise.begin(), noise.end(), bytes.begin() + static_cast<std::ptrdiff_t>(std::size_t{n} * block_size));
            Image image;
            std::string why;
            // A refused image is a good answer too. Results are ignored from here on; the test
            // passes if each call returns.
            if (!image.load(bytes, why))
                continue;
            (void)image.check(why);
            for (const File& f : files) {
                Entry e;
                if (!image.find(f.folder, f.name, e, why))
                    continue;
                // The size comes from a header that may be noise and could claim close to 4 GiB.
                // The limit of 1048576 bytes is more than a whole DD disk, so a file of a possible
                // size is still read in full.
                Bytes out(std::min<std::uint64_t>(image.size(e), 1u << 20));
                if (image.read(e, 0, out, why))
                    (void)image.rewrite(e, out, date_of(rewritten_at), why);
            }
        }
    }
}

} // namespace
} // namespace kaldoc::adf
