// Whole runs with the Amiga side in a disk image: reading gives exactly what
// a folder with the same files gives, writing replaces the files inside and
// touches nothing else, and whatever is refused or fails leaves the image
// as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "amiga/adf.h"
#include "adf_make.h"
#include "amiga/adf_tool.h"
#include "amiga/rdb.h"
#include "app/cli.h"
#include "store/fileio.h"
#include "save/records.h"
#include "save/report.h"
#include "rdb_make.h"
#include "support.h"
#include "volume_make.h"

namespace kaldoc {
namespace {

namespace fs = std::filesystem;
using adf::Density;
using test::Bytes;
using test::Snapshot;

// ---- The save set ------------------------------------------------------------

using test::level_name;

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return s;
}

// The Amiga files of a save, by name; made once.
const std::vector<std::pair<std::string, Bytes>>& amiga_files()
{
    static const auto files = [] {
        std::vector<std::pair<std::string, Bytes>> out;
        out.emplace_back("PHIL_03", test::pattern(sizeof(player_info), 1));
        out.emplace_back("PHIL_02", test::pattern(offset + sizeof(LevelList) + 100, 2));
        for (std::size_t i = 0; i < level_count; ++i)
            out.emplace_back(level_name(i), test::pattern(sizeof(amiga_level), 100 + static_cast<unsigned>(i)));
        return out;
    }();
    return files;
}

// A file beside the save that no run may change.
const Bytes& notes()
{
    static const Bytes b = test::pattern(1000, 7);
    return b;
}

void fill_dos(const fs::path& dir)
{
    test::write_file(dir / "PLAYER.LST", test::pattern(sizeof(PlayerList), 11));
    test::write_file(dir / "HALLFAME.LST", test::pattern(sizeof(HallFame), 12));
    test::write_file(dir / "LEVEL.LST", test::pattern(sizeof(LevelList), 13));
    test::write_file(dir / "LEVELS.DAT", test::pattern(level_count * sizeof(dos_level), 14));
}

void fill_amiga_folder(const fs::path& dir)
{
    for (const auto& [name, bytes] : amiga_files())
        test::write_file(dir / name, bytes);
}

// 2025-12-23 00:00:00 UTC.
constexpr std::int64_t built_at = 1766448000;

// How a save lies in an image.
struct Kind {
    const char* what;
    Density density;
    unsigned type;           // DOS\0..DOS\5
    const char* folder = ""; // in the image, Latin-1
    const char* typed = "";  // the same folder as the command line names it, UTF-8
    bool lower_case = false; // the save's names in lower case in the image
};

const Kind kinds[] = {
    {"OFS", Density::dd, 0},
    {"FFS", Density::dd, 1},
    {"OFS international", Density::dd, 2},
    {"FFS international", Density::dd, 3},
    {"OFS directory cache", Density::dd, 4},
    {"FFS directory cache", Density::dd, 5},
    {"HD OFS", Density::hd, 0},
    {"HD FFS directory cache", Density::hd, 5},
    {"FFS in DATA", Density::dd, 1, "DATA", "DATA"},
    {"OFS directory cache in DATA", Density::dd, 4, "DATA", "data"},
    {"lower-case names", Density::dd, 1, "", "", true},
    {"Latin-1 folder name, international", Density::dd, 3, "SAV\xC9", "sav\xC3\xA9"},
};

// The save as an image: its files (less those in `leave_out`, `resized`
// to another length), a file beside them and, with the save in a folder, a
// decoy PHIL_03 in the root.
Bytes build(const Kind& k, const std::set<std::string>& leave_out, const std::map<std::string, std::size_t>& resized)
{
    adf::Builder b(k.density, k.type, adf::date_of(built_at));
    std::string why;
    const std::string folder = k.folder;
    if (!folder.empty()) {
        EXPECT_TRUE(b.folder(folder, why)) << why;
        EXPECT_TRUE(b.file("", "PHIL_03", test::pattern(sizeof(player_info), 99), why)) << why;
    }
    EXPECT_TRUE(b.file(folder, "NOTES", notes(), why)) << why;
    for (const auto& [name, bytes] : amiga_files()) {
        if (leave_out.contains(name))
            continue;
        const auto r = resized.find(name);
        const Bytes data = r == resized.end() ? bytes : test::pattern(r->second, 5);
        EXPECT_TRUE(b.file(folder, k.lower_case ? lower(name) : name, data, why)) << name << ": " << why;
    }
    Bytes out = b.image();
    EXPECT_FALSE(out.empty());
    return out;
}

// Building an image takes a while; each is made once.
Bytes image_of(const Kind& k, const std::set<std::string>& leave_out = {},
               const std::map<std::string, std::size_t>& resized = {})
{
    static std::map<std::string, Bytes> made;
    std::string key = k.what;
    for (const std::string& name : leave_out)
        key += " -" + name;
    for (const auto& [name, size] : resized)
        key += " " + name + "=" + std::to_string(size);
    auto [it, added] = made.try_emplace(key);
    if (added)
        it->second = build(k, leave_out, resized);
    return it->second;
}

std::string with(const std::string& path, const std::string& inner)
{
    return inner.empty() ? path : path + separator + inner;
}

// A file's bytes inside an image, read by the image room.
std::optional<Bytes> inside(const adf::Image& img, const std::string& folder, const std::string& name)
{
    adf::Entry e;
    std::string why;
    if (!img.find(folder, name, e, why))
        return std::nullopt;
    Bytes out(e.size);
    if (!img.read(e, 0, out, why))
        return std::nullopt;
    return out;
}

// ---- Reading from an image ---------------------------------------------------

// What `ad`/`adl` writes from a plain folder holding the save.
struct FolderRun {
    test::Run run;
    Snapshot dos;
};

FolderRun from_folder(const std::string& mode)
{
    const test::TempDir amiga, dos;
    fill_amiga_folder(amiga.path());
    FolderRun r{test::run_kaldoc({mode, amiga.str(), dos.str()}), {}};
    EXPECT_EQ(r.run.status, exit_ok) << r.run.err;
    r.dos = test::snapshot(dos.path());
    return r;
}

TEST(ImageRead, WritesWhatTheSameRunFromAFolderWrites)
{
    for (const std::string mode : {"ad", "adl"}) {
        const FolderRun want = from_folder(mode);
        ASSERT_EQ(want.dos.size(), mode == "ad" ? 2u : 4u);
        for (const Kind& k : kinds) {
            SCOPED_TRACE(mode + ", " + k.what);
            const test::TempDir dir, dos;
            test::write_file(dir.path() / "save.adf", image_of(k));
            const Bytes before = test::read_file(dir.path() / "save.adf");
            const test::Run got = test::run_kaldoc({mode, with(dir.file("save.adf"), k.typed), dos.str()});
            EXPECT_EQ(got.status, exit_ok) << got.err;
            EXPECT_EQ(got.err, "");
            EXPECT_EQ(got.out, want.run.out);
            EXPECT_TRUE(test::snapshot(dos.path()) == want.dos);
            EXPECT_TRUE(test::read_file(dir.path() / "save.adf") == before) << "a reading run changed the image";
            EXPECT_EQ(test::leftovers(dir.path()), "");
        }
    }
}

// Latin-1 letters match ignoring case only in international mode.
TEST(ImageRead, MatchesLatin1LettersOnlyInInternationalMode)
{
    const test::TempDir dir, dos;
    const Kind plain{"FFS, Latin-1 folder name", Density::dd, 1, "SAV\xC9", "sav\xC3\xA9"};
    test::write_file(dir.path() / "save.adf", image_of(plain));
    const std::string image = dir.file("save.adf");
    const test::Run wrong = test::run_kaldoc({"ad", with(image, "sav\xC3\xA9"), dos.str()});
    EXPECT_EQ(wrong.status, exit_failure);
    // The folder named as typed: UTF-8, as every path in a message.
    EXPECT_EQ(wrong.err, "kaldoc: " + image + "/sav\xC3\xA9: not found\n");
    const test::Run right = test::run_kaldoc({"ad", with(image, "SAV\xC3\x89"), dos.str()});
    EXPECT_EQ(right.status, exit_ok) << right.err;
}

// ---- Writing into an image --------------------------------------------------

using test::at_block;
using test::data_blocks;
using test::get32;
using test::records_in;

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

std::tuple<std::uint32_t, std::uint32_t, std::uint32_t> stamp(const Bytes& b, std::size_t at)
{
    return {get32(b, at), get32(b, at + 4), get32(b, at + 8)};
}

std::tuple<std::uint32_t, std::uint32_t, std::uint32_t> stamp(adf::Date d)
{
    return {d.days, d.minutes, d.ticks};
}

// The blocks a run that replaced `replaced` (in `folder`) may have changed,
// with the bytes of each it may have changed, from the image before it: the
// files' header dates and checksums and their data blocks, the root
// block's disk date and checksum, and in the folder's directory cache the
// files' record dates and the cache blocks' checksums.
std::map<std::uint32_t, Ranges> allowed(const Bytes& old, const std::string& folder,
                                        const std::set<std::string>& replaced, unsigned type,
                                        std::vector<std::uint32_t>& headers)
{
    std::map<std::uint32_t, Ranges> out;
    adf::Image img;
    std::string why;
    EXPECT_TRUE(img.load(old, why)) << why;
    std::uint32_t parent = 0;
    for (const std::string& name : replaced) {
        adf::Entry e;
        EXPECT_TRUE(img.find(folder, name, e, why)) << why;
        headers.push_back(e.header);
        parent = e.parent;
        out[e.header] = {{20, 24}, {420, 432}};
        for (const std::uint32_t d : data_blocks(old, e.header))
            out[d] = (type & adf::flag_ffs) != 0 ? Ranges{{0, adf::block_size}} : Ranges{{20, adf::block_size}};
    }
    out[img.root()] = {{20, 24}, {472, 484}};
    if ((type & adf::flag_dircache) == 0 || parent == 0)
        return out;
    int guard = 0;
    for (std::uint32_t c = get32(old, at_block(parent) + 504); c != 0 && guard++ < 100;
         c = get32(old, at_block(c) + 16)) {
        Ranges& r = out[c];
        r.emplace_back(20, 24);
        for (const std::size_t pos : records_in(old, c))
            if (std::find(headers.begin(), headers.end(), get32(old, at_block(c) + pos)) != headers.end())
                r.emplace_back(pos + 16, pos + 22);
    }
    return out;
}

// Every byte that changed outside what `allowed` lets change, as text.
std::string forbidden_changes(const Bytes& old, const Bytes& now, const std::map<std::uint32_t, Ranges>& ok)
{
    if (old.size() != now.size())
        return "the image changed its size";
    std::string out;
    for (std::uint32_t n = 0; n < old.size() / adf::block_size; ++n) {
        const auto it = ok.find(n);
        for (std::size_t i = 0; i < adf::block_size; ++i) {
            if (old[at_block(n) + i] == now[at_block(n) + i])
                continue;
            const bool fine = it != ok.end() && std::any_of(it->second.begin(), it->second.end(), [i](const auto& r) {
                                  return i >= r.first && i < r.second;
                              });
            if (!fine) {
                out += " block " + std::to_string(n) + " byte " + std::to_string(i);
                break;
            }
        }
    }
    return out;
}

// What `da`/`dal` writes into a plain folder holding the save.
struct FolderWrite {
    test::Run run;
    Snapshot amiga;
    std::set<std::string> replaced;
};

FolderWrite into_folder(const std::string& mode)
{
    const test::TempDir amiga, dos;
    fill_amiga_folder(amiga.path());
    fill_dos(dos.path());
    const Snapshot before = test::snapshot(amiga.path());
    FolderWrite w{test::run_kaldoc({mode, amiga.str(), dos.str()}), test::snapshot(amiga.path()), {}};
    EXPECT_EQ(w.run.status, exit_ok) << w.run.err;
    for (const auto& [name, bytes] : w.amiga)
        if (before.at(name) != bytes)
            w.replaced.insert(name);
    return w;
}

TEST(ImageWrite, ReplacesTheFilesAndChangesNothingElse)
{
    for (const std::string mode : {"da", "dal"}) {
        const FolderWrite want = into_folder(mode);
        ASSERT_EQ(want.replaced.size(), mode == "da" ? 1u : 2u + level_count);
        for (const Kind& k : kinds) {
            SCOPED_TRACE(mode + ", " + k.what);
            const test::TempDir dir, dos;
            fill_dos(dos.path());
            const Bytes old = image_of(k);
            test::write_file(dir.path() / "save.adf", old);
            const adf::Date from = adf::date_of(static_cast<std::int64_t>(std::time(nullptr)));
            const test::Run got = test::run_kaldoc({mode, with(dir.file("save.adf"), k.typed), dos.str()});
            const adf::Date to = adf::date_of(static_cast<std::int64_t>(std::time(nullptr)));
            ASSERT_EQ(got.status, exit_ok) << got.err;
            EXPECT_EQ(got.err, "");
            EXPECT_EQ(got.out, want.run.out);
            EXPECT_EQ(test::leftovers(dir.path()), "");
            const Bytes now = test::read_file(dir.path() / "save.adf");
            adf::Image img;
            std::string why;
            ASSERT_TRUE(img.load(now, why)) << why;
            EXPECT_TRUE(img.check(why)) << why;
            for (const auto& [name, bytes] : want.amiga)
                EXPECT_TRUE(inside(img, k.folder, name) == bytes) << name;
            EXPECT_TRUE(inside(img, k.folder, "NOTES") == notes());
            std::vector<std::uint32_t> headers;
            const auto ok = allowed(old, k.folder, want.replaced, k.type, headers);
            EXPECT_EQ(forbidden_changes(old, now, ok), "");
            // The dates are the run's.
            for (const std::size_t at : {at_block(img.root()) + 472, at_block(headers.front()) + 420}) {
                EXPECT_GE(stamp(now, at), stamp(from));
                EXPECT_LE(stamp(now, at), stamp(to));
            }
            if (mode == "dal") {
                // The level files' last 512 bytes are kept.
                const Bytes level = inside(img, k.folder, "PHIL_7E").value_or(Bytes{});
                const Bytes& was = amiga_files().back().second;
                EXPECT_TRUE(std::equal(level.begin() + sizeof(dos_level), level.end(), was.begin() + sizeof(dos_level)));
            }
        }
    }
}

// Two kinds of sound disk that other tools make: a wrong boot block checksum
// (the disk does not boot, and the boot block is never written) and stale
// bitmap pointers past the one a floppy needs, one naming a file header.
// Both are written, and the boot block and the root's pointers stay as
// they were.
TEST(ImageWrite, SoundDisksOthersMadeAreWritten)
{
    const Kind& k = kinds[1];
    const auto boot_sum_wrong = [&] {
        Bytes b = image_of(k);
        b[7] ^= std::byte{0x5A};
        return b;
    };
    const auto stale_pointers = [&] {
        Bytes b = image_of(k);
        adf::Image img;
        std::string why;
        adf::Entry e;
        EXPECT_TRUE(img.load(b, why) && img.find("", "PHIL_03", e, why)) << why;
        const std::size_t root = at_block(img.root());
        const std::uint32_t pages[] = {e.header, 0, 1760, 0x7FFFFFFF}; // pointers 1 to 4
        std::uint32_t sum = get32(b, root + 20);
        for (std::size_t i = 0; i < std::size(pages); ++i) {
            const std::size_t at = root + 316 + 4 * (i + 1);
            sum -= pages[i] - get32(b, at);
            for (int j = 0; j < 4; ++j)
                b[at + static_cast<std::size_t>(j)] = static_cast<std::byte>(pages[i] >> (24 - 8 * j));
        }
        for (int j = 0; j < 4; ++j)
            b[root + 20 + static_cast<std::size_t>(j)] = static_cast<std::byte>(sum >> (24 - 8 * j));
        return b;
    };
    const struct {
        const char* what;
        std::function<Bytes()> image;
    } disks[] = {{"boot block checksum wrong", boot_sum_wrong}, {"stale bitmap pointers", stale_pointers}};
    for (const std::string mode : {"da", "dal"}) {
        const FolderWrite want = into_folder(mode);
        for (const auto& d : disks) {
            SCOPED_TRACE(mode + ", " + d.what);
            const test::TempDir dir, dos;
            fill_dos(dos.path());
            const Bytes old = d.image();
            {
                adf::Image img;
                std::string why;
                ASSERT_TRUE(img.load(old, why)) << why;
                EXPECT_TRUE(img.check(why)) << why;
            }
            test::write_file(dir.path() / "save.adf", old);
            const test::Run got = test::run_kaldoc({mode, dir.file("save.adf"), dos.str()});
            ASSERT_EQ(got.status, exit_ok) << got.err;
            EXPECT_EQ(got.err, "");
            EXPECT_EQ(test::leftovers(dir.path()), "");
            const Bytes now = test::read_file(dir.path() / "save.adf");
            adf::Image img;
            std::string why;
            ASSERT_TRUE(img.load(now, why)) << why;
            for (const auto& [name, bytes] : want.amiga)
                EXPECT_TRUE(inside(img, "", name) == bytes) << name;
            std::vector<std::uint32_t> headers;
            EXPECT_EQ(forbidden_changes(old, now, allowed(old, "", want.replaced, k.type, headers)), "");
        }
    }
}

// An independent reader finds in the written image what the folder run
// wrote, and every other file as it was.
TEST(ImageWrite, UnadfExtractsWhatTheFolderRunWrote)
{
    std::string why;
    const std::string unadf = test::find_tool("unadf", why);
    if (unadf.empty())
        GTEST_SKIP() << why;
    const FolderWrite want = into_folder("dal");
    for (const Kind& k : {kinds[0], kinds[5], kinds[7], kinds[9]}) {
        SCOPED_TRACE(k.what);
        const test::TempDir dir, dos, out;
        fill_dos(dos.path());
        test::write_file(dir.path() / "save.adf", image_of(k));
        const std::string image = dir.file("save.adf");
        const test::Run got = test::run_kaldoc({"dal", with(image, k.typed), dos.str()});
        ASSERT_EQ(got.status, exit_ok) << got.err;
        const test::ToolRun x = test::run_tool(unadf, {"-r", image, "-d", out.str()});
        ASSERT_EQ(x.status, 0) << x.err;
        Snapshot expect;
        const std::string folder = k.folder;
        const std::string in = folder.empty() ? "" : folder + "/";
        for (const auto& [name, bytes] : want.amiga)
            expect[in + name] = bytes;
        expect[in + "NOTES"] = notes();
        if (!folder.empty())
            expect["PHIL_03"] = test::pattern(sizeof(player_info), 99);
        const Snapshot extracted = test::snapshot(out.path());
        EXPECT_EQ(extracted.size(), expect.size());
        for (const auto& [name, bytes] : expect) {
            const auto it = extracted.find(name);
            EXPECT_TRUE(it != extracted.end() && it->second == bytes) << name;
        }
    }
}

// ---- Refusals ------------------------------------------------------------------

// An image and a DOS folder for a run that must be refused.
struct Refusal {
    const char* what;
    const char* mode;
    // Makes the image; the message expected after "kaldoc: <image>", or
    // after "kaldoc: <image>: <prefix>" when `prefix` is set.
    std::function<Bytes()> image;
    std::string reason;
    bool prefix = false;
    bool read_only = false;
    bool players_done = false; // the player step run first, so that it has nothing to change
};

Bytes damaged_image()
{
    // A bad checksum in a data block of a file no run reads (OFS data
    // blocks carry one).
    adf::Builder b(Density::dd, 0, adf::date_of(built_at));
    std::string why;
    EXPECT_TRUE(b.file("", "NOTES", notes(), why)) << why;
    for (const auto& [name, bytes] : amiga_files())
        EXPECT_TRUE(b.file("", name, bytes, why)) << why;
    Bytes image = b.image();
    const std::uint32_t header = b.block_of("NOTES");
    long_word first{};
    std::memcpy(&first, image.data() + std::size_t{header} * adf::block_size + 16, sizeof first);
    image[std::size_t{first.get()} * adf::block_size + 100] ^= std::byte{0x10};
    return image;
}

// An image whose bitmap marks PHIL_03's first data block free, the bitmap
// block's checksum fixed; `block` is that block.
Bytes bitmap_damaged(std::uint32_t& block)
{
    Bytes b = image_of(kinds[1]);
    adf::Image img;
    std::string why;
    adf::Entry e;
    EXPECT_TRUE(img.load(b, why) && img.find("", "PHIL_03", e, why)) << why;
    block = data_blocks(b, e.header).front();
    const std::size_t map = at_block(881);
    const std::size_t at = map + 4 + static_cast<std::size_t>((block - 2) / 32) * 4;
    const std::uint32_t w = get32(b, at) | 1U << ((block - 2) % 32);
    const std::uint32_t old_sum = get32(b, map);
    // The checksum makes the block sum to zero: it falls by what the word grew.
    const std::uint32_t sum = old_sum - (w - get32(b, at));
    for (int i = 0; i < 4; ++i) {
        b[at + static_cast<std::size_t>(i)] = static_cast<std::byte>(w >> (24 - 8 * i));
        b[map + static_cast<std::size_t>(i)] = static_cast<std::byte>(sum >> (24 - 8 * i));
    }
    return b;
}

std::vector<Refusal> refusals()
{
    const Kind& ofs = kinds[0];
    std::uint32_t marked_free = 0;
    bitmap_damaged(marked_free);
    return {
        {"a file's block marked free in the bitmap", "da",
         [] {
             std::uint32_t block = 0;
             return bitmap_damaged(block);
         },
         ": damaged, so not written: bitmap marks block " + std::to_string(marked_free) + " free, but it is in use"},
        {"a level file missing", "dal", [&] { return image_of(ofs, {"PHIL_45"}); }, "/PHIL_45: not found", false, false, true},
        {"PHIL_03 longer", "da", [&] { return image_of(kinds[1], {}, {{"PHIL_03", 2100}}); },
         "/PHIL_03: is 2100 bytes in the image and would have to be 2048; a file inside an image keeps its length"},
        {"PHIL_03 shorter", "da", [&] { return image_of(kinds[5], {}, {{"PHIL_03", 1000}}); },
         "/PHIL_03: is 1000 bytes in the image and would have to be 2048; a file inside an image keeps its length"},
        {"a level file shorter", "dal", [&] { return image_of(kinds[2], {}, {{"PHIL_20", 1536}}); },
         "/PHIL_20: is 1536 bytes in the image and would have to be 2048; a file inside an image keeps its length",
         false, false, true},
        {"PHIL_02 without the whole level list", "dal", [&] { return image_of(kinds[4], {}, {{"PHIL_02", 208000}}); },
         "/PHIL_02: file is 208000 bytes, needs at least 208348", false, false, true},
        {"a damaged image", "da", damaged_image, ": damaged, so not written: ", true},
        {"not an image, reading", "ad", [] { return test::pattern(1000, 3); }, ": not an Amiga disk image, which is 901120 bytes (double density) or 1802240 bytes (high density)"},
        {"not an image, writing", "da", [] { return test::pattern(adf::dd_bytes - 512, 3); },
         ": not an Amiga disk image, which is 901120 bytes (double density) or 1802240 bytes (high density)"},
        {"a packed image", "ad",
         [&] {
             Bytes b = test::pattern(30000, 3);
             b[0] = std::byte{0x1f};
             b[1] = std::byte{0x8b};
             return b;
         },
         ": a damaged gzip file (", true},
        {"another file system", "ad",
         [&] {
             Bytes b = image_of(ofs);
             const char pfs[] = {'P', 'F', 'S', '\3'};
             std::memcpy(b.data(), pfs, sizeof pfs);
             return b;
         },
         ": file system PFS\\3 is not supported"},
        {"read-only", "da", [&] { return image_of(ofs); }, ": Permission denied", false, true},
    };
}

TEST(ImageRefusal, SaysWhyInOneLineAndLeavesEverythingAsItWas)
{
    for (const Refusal& r : refusals()) {
        SCOPED_TRACE(r.what);
        const test::TempDir dir, dos;
        fill_dos(dos.path());
        const fs::path file = dir.path() / "save.adf";
        test::write_file(file, r.image());
        const std::string image = dir.file("save.adf");
        if (r.players_done) {
            const test::Run first = test::run_kaldoc({"da", image, dos.str()});
            ASSERT_EQ(first.status, exit_ok) << first.err;
        }
        if (r.read_only)
            fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        const Snapshot before = test::snapshot(dir.path());
        const Snapshot dos_before = test::snapshot(dos.path());
        const test::Run got = test::run_kaldoc({r.mode, image, dos.str()});
        EXPECT_EQ(got.status, exit_failure);
        const auto lines = test::lines(got.err);
        ASSERT_EQ(lines.size(), 1u) << got.err;
        if (r.prefix)
            EXPECT_EQ(lines[0].rfind("kaldoc: " + image + r.reason, 0), 0u) << lines[0];
        else
            EXPECT_EQ(lines[0], "kaldoc: " + image + r.reason);
        EXPECT_TRUE(test::snapshot(dir.path()) == before) << "the image changed, or something was left beside it";
        EXPECT_TRUE(test::snapshot(dos.path()) == dos_before);
        EXPECT_EQ(test::leftovers(dir.path()), "");
        if (r.read_only)
            fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
    }
}

// A damaged block that reading does not need: `ad` reads the save as from a
// folder, only writing is refused.
TEST(ImageRefusal, ReadsADamagedImageButNeverWritesOne)
{
    const FolderRun want = from_folder("adl");
    const test::TempDir dir, dos;
    test::write_file(dir.path() / "save.adf", damaged_image());
    const test::Run got = test::run_kaldoc({"adl", dir.file("save.adf"), dos.str()});
    EXPECT_EQ(got.status, exit_ok) << got.err;
    EXPECT_EQ(got.out, want.run.out);
    EXPECT_TRUE(test::snapshot(dos.path()) == want.dos);
}

// The DOS side through a file is a FAT volume: an Amiga image there is
// refused by name, and nothing changes on either side.
TEST(ImageRefusal, NoFatVolumeInTheDosSidesImage)
{
    const test::TempDir dir, amiga;
    fill_amiga_folder(amiga.path());
    test::write_file(dir.path() / "save.adf", image_of(kinds[1]));
    const Snapshot before = test::snapshot(dir.path());
    const Snapshot amiga_before = test::snapshot(amiga.path());
    const std::string dos = with(dir.file("save.adf"), "DOS");
    for (const std::string mode : {"ad", "da", "adl", "dal"}) {
        const test::Run got = test::run_kaldoc({mode, amiga.str(), dos});
        EXPECT_EQ(got.status, exit_failure) << mode;
        // One line for each step the mode runs: the players', then the levels'.
        const auto lines = test::lines(got.err);
        ASSERT_EQ(lines.size(), mode.size() == 3 ? 2u : 1u) << mode << got.err;
        for (const std::string& line : lines)
            EXPECT_EQ(line.rfind("kaldoc: " + dir.file("save.adf") + ": holds no FAT volume", 0), 0u) << line;
    }
    EXPECT_TRUE(test::snapshot(dir.path()) == before);
    EXPECT_TRUE(test::snapshot(amiga.path()) == amiga_before);
}

// ---- Write-protected files ------------------------------------------------------

// The save laid in an image with where each file's header block starts, to
// set its protection bits: in the whole-floppy reader's floppy, and in the
// block-by-block volume's long-name floppy and hard-disk partition.
struct Laid {
    Bytes bytes;
    std::size_t block = adf::block_size;
    std::map<std::string, std::uint64_t> headers;
};

struct ProtectForm {
    const char* what;
    const char* inner; // after the image, as typed: the partition
    std::function<Laid()> lay;
};

void fill_volume(adf::VolumeMaker& v)
{
    std::string why;
    EXPECT_TRUE(v.file("", "NOTES", notes(), why)) << why;
    for (const auto& [name, bytes] : amiga_files())
        EXPECT_TRUE(v.file("", name, bytes, why)) << name << ": " << why;
    EXPECT_TRUE(v.finish(why)) << why;
}

Laid floppy_laid()
{
    adf::Builder b(Density::dd, 1, adf::date_of(built_at));
    std::string why;
    EXPECT_TRUE(b.file("", "NOTES", notes(), why)) << why;
    for (const auto& [name, bytes] : amiga_files())
        EXPECT_TRUE(b.file("", name, bytes, why)) << why;
    Laid l{b.image(), adf::block_size, {}};
    for (const auto& [name, bytes] : amiga_files())
        l.headers[name] = std::uint64_t{b.block_of(name)} * adf::block_size;
    return l;
}

Laid long_name_floppy_laid()
{
    rdb::Made m;
    adf::VolumeMaker v(m, 0, adf::dd_blocks, adf::block_size, 7, adf::date_of(built_at));
    fill_volume(v);
    Laid l{m.flat(), adf::block_size, {}};
    for (const auto& [name, bytes] : amiga_files())
        l.headers[name] = v.block_of(name) * adf::block_size;
    return l;
}

// Partition DH0 of 2048-byte blocks, so that the protection bits are found
// from the block's end, not at the floppy's offset.
Laid partition_laid()
{
    rdb::PartitionPlan plan;
    plan.drive = "DH0";
    plan.dos_type = rdb::dos_type_dos | 3U;
    plan.block_size = 2048;
    plan.cylinders = 16;
    rdb::Made m;
    rdb::Disk disk;
    std::string why;
    EXPECT_TRUE(rdb::make_rdb({4, 64, 0, 0}, {plan}, m, why)) << why;
    EXPECT_TRUE(rdb::read_disk(m.reader(), m.size(), disk, why)) << why;
    const rdb::Partition p = disk.partitions.at(0);
    adf::VolumeMaker v(m, p.offset, p.blocks(), p.block_size, 3, adf::date_of(built_at));
    fill_volume(v);
    Laid l{m.flat(), p.block_size, {}};
    for (const auto& [name, bytes] : amiga_files())
        l.headers[name] = p.offset + v.block_of(name) * p.block_size;
    return l;
}

const ProtectForm protect_forms[] = {
    {"DD FFS floppy", "", floppy_laid},
    {"DOS\\7 floppy", "", long_name_floppy_laid},
    {"DOS\\3 partition of 2048-byte blocks", "DH0", partition_laid},
};

// The protection long word of the header block at `at`, 192 bytes before
// the block's end, and the checksum that keeps the block sound.
std::size_t protection_at(const Laid& l, std::uint64_t at)
{
    return static_cast<std::size_t>(at) + l.block - 192;
}

void protect(Laid& l, const std::string& file, std::uint32_t bits)
{
    const std::uint64_t at = l.headers.at(file);
    const auto put = [&](std::size_t where, std::uint32_t v) {
        for (std::size_t i = 0; i < 4; ++i)
            l.bytes[where + i] = static_cast<std::byte>(v >> (24 - 8 * i));
    };
    put(protection_at(l, at), bits);
    put(static_cast<std::size_t>(at) + 20, 0);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < l.block; i += 4)
        sum += test::get32(l.bytes, static_cast<std::size_t>(at) + i);
    put(static_cast<std::size_t>(at) + 20, 0U - sum);
}

// A file whose protection denies writing is refused as AmigaDOS refuses to
// open it for writing: one line, status 1, the image and the whole step as
// they were (the other level files of dal too), with -n as well. Other
// bits (delete, execute, read, archive ...) do not stop a write, and
// reading a protected file stays allowed.
TEST(ImageRefusal, AWriteProtectedFileIsRefusedAndItsStepLeftUnwritten)
{
    constexpr std::uint32_t no_write = 4;
    struct Case {
        const char* what;
        std::vector<std::string> options;
        const char* mode;
        const char* file;
        std::uint32_t bits;
        bool refused;
        bool players_first = false; // the player step run first, so that it has nothing to change
    };
    const Case cases[] = {
        {"da, PHIL_03 not writable", {}, "da", "PHIL_03", no_write, true},
        {"dal, one level file not writable nor deletable", {}, "dal", "PHIL_45", no_write | 1U, true, true},
        {"-n da, PHIL_03 not writable", {"-n"}, "da", "PHIL_03", no_write, true},
        {"da, every other bit set", {}, "da", "PHIL_03", ~no_write, false},
        {"ad, PHIL_03 neither writable nor readable", {}, "ad", "PHIL_03", 0xFU, false},
    };
    for (const ProtectForm& form : protect_forms) {
        const Laid plain = form.lay();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(form.what) + ", " + c.what);
            Laid l = plain;
            protect(l, c.file, c.bits);
            const test::TempDir dir, dos;
            fill_dos(dos.path());
            const fs::path file = dir.path() / "save.img";
            test::write_file(file, l.bytes);
            const std::string image = dir.file("save.img");
            const std::string side = with(image, form.inner);
            if (c.players_first) {
                const test::Run first = test::run_kaldoc({"da", side, dos.str()});
                ASSERT_EQ(first.status, exit_ok) << first.err;
            }
            const Snapshot before = test::snapshot(dir.path());
            const Snapshot dos_before = test::snapshot(dos.path());
            std::vector<std::string> args = c.options;
            args.insert(args.end(), {c.mode, side, dos.str()});
            const test::Run got = test::run_kaldoc(args);
            if (c.refused) {
                EXPECT_EQ(got.status, exit_failure);
                // Named as the command line named it, partition and all.
                const std::string named = image + "/" + (*form.inner == 0 ? "" : std::string(form.inner) + "/");
                EXPECT_EQ(got.err, "kaldoc: " + named + c.file + ": write-protected in the image\n");
                EXPECT_TRUE(test::snapshot(dir.path()) == before) << "the image changed, or something was left beside it";
            } else {
                EXPECT_EQ(got.status, exit_ok) << got.err;
                EXPECT_EQ(got.err, "");
                const Bytes now = test::read_file(file);
                EXPECT_EQ(now != l.bytes, c.mode[0] == 'd') << "written or read as it should not be";
                const std::size_t at = protection_at(l, l.headers.at(c.file));
                EXPECT_EQ(test::get32(now, at), c.bits) << "the protection bits changed";
            }
            EXPECT_TRUE(test::snapshot(dos.path()) == dos_before || c.mode[0] == 'a');
            EXPECT_EQ(test::leftovers(dir.path()), "");
        }
    }
}

#ifndef _WIN32
// ---- Images reached through links and descriptors -----------------------------

// An image reached through two links in two other folders: written where
// it lies, the links kept, nothing left in any of the three folders.
TEST(ImageLinks, AnImageBehindLinksInOtherFoldersIsWrittenWhereItLies)
{
    const FolderWrite want = into_folder("da");
    for (const bool dry : {false, true}) {
        SCOPED_TRACE(dry ? "-n" : "written");
        const test::TempDir top, dos;
        fill_dos(dos.path());
        fs::create_directory(top.path() / "l1");
        fs::create_directory(top.path() / "l2");
        const Bytes old = image_of(kinds[1]);
        test::write_file(top.path() / "l2" / "y.adf", old);
        fs::create_symlink("../l2/y.adf", top.path() / "l1" / "x.adf");
        fs::create_symlink("l1/x.adf", top.path() / "a.adf");
        std::vector<std::string> args{"da", top.file("a.adf"), dos.str()};
        if (dry)
            args.insert(args.begin(), "-n");
        const test::Run got = test::run_kaldoc(args);
        ASSERT_EQ(got.status, exit_ok) << got.err;
        EXPECT_EQ(got.err, "");
        for (const char* folder : {"", "l1", "l2"})
            EXPECT_EQ(test::leftovers(top.path() / folder), "") << folder;
        EXPECT_EQ(fs::read_symlink(top.path() / "a.adf"), "l1/x.adf");
        EXPECT_EQ(fs::read_symlink(top.path() / "l1" / "x.adf"), "../l2/y.adf");
        const Bytes now = test::read_file(top.path() / "l2" / "y.adf");
        if (dry) {
            EXPECT_TRUE(now == old);
            continue;
        }
        adf::Image img;
        std::string why;
        ASSERT_TRUE(img.load(now, why)) << why;
        EXPECT_TRUE(img.check(why)) << why;
        EXPECT_TRUE(inside(img, "", "PHIL_03") == want.amiga.at("PHIL_03"));
    }
}

// Standard input, a pipe, a descriptor of a deleted file: the image is the
// file a write would replace, or the run is refused before anything is
// written.
TEST(ImageLinks, StandardInputAndDescriptorsServeOnlyWhereTheyNameTheFile)
{
    struct Case {
        const char* what;
        const char* script; // $K the program and its options, $I the image, $D the DOS folder
        const char* err;    // "" for a run that writes the image
    };
    const Case cases[] = {
        {"stdin from the image", "exec $K da /dev/stdin $D < $I", ""},
        {"stdin from a pipe", "cat $I | $K da /dev/stdin $D", "kaldoc: /dev/stdin: not a regular file\n"},
        {"stdin from a pipe, reading", "cat $I | $K ad /dev/stdin $D", "kaldoc: /dev/stdin: not a regular file\n"},
        {"a descriptor of a deleted image", "exec 3< $I; rm $I; exec $K da /dev/fd/3 $D",
         "kaldoc: /dev/fd/3: No such file or directory\n"},
        {"a named pipe", "rm $I; mkfifo $I; exec $K da $I $D", "kaldoc: <img>: not a regular file\n"},
    };
    const FolderWrite want = into_folder("da");
    const auto quoted = [](const std::string& s) { return "'" + s + "'"; };
    for (const bool dry : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (dry ? ", -n" : ""));
            const test::TempDir dir, dos;
            fill_dos(dos.path());
            const Bytes old = image_of(kinds[1]);
            test::write_file(dir.path() / "save.adf", old);
            const std::string image = dir.file("save.adf");
            std::string script = c.script;
            const std::pair<std::string, std::string> words[] = {
                {"$K", quoted(KALDOC_BINARY) + (dry ? " -n" : "")}, {"$I", quoted(image)}, {"$D", quoted(dos.str())}};
            for (const auto& [word, value] : words)
                for (std::size_t at = script.find(word); at != std::string::npos; at = script.find(word, at + value.size()))
                    script.replace(at, word.size(), value);
            const Snapshot dos_before = test::snapshot(dos.path());
            const test::ToolRun got = test::run_tool("/bin/sh", {"-c", script});
            std::string err = c.err;
            if (const auto at = err.find("<img>"); at != std::string::npos)
                err.replace(at, 5, image);
            EXPECT_EQ(got.err, err);
            EXPECT_EQ(got.status, err.empty() ? exit_ok : exit_failure);
            EXPECT_EQ(test::leftovers(dir.path()), "");
            EXPECT_TRUE(test::snapshot(dos.path()) == dos_before);
            const Snapshot after = test::snapshot(dir.path());
            if (!err.empty() || dry) {
                // Nothing written, nothing made beside it.
                EXPECT_LE(after.size(), 1u);
                if (fs::is_regular_file(dir.path() / "save.adf")) {
                    EXPECT_TRUE(after.at("save.adf") == old);
                }
                continue;
            }
            ASSERT_EQ(after.size(), 1u);
            adf::Image img;
            std::string why;
            ASSERT_TRUE(img.load(after.begin()->second, why)) << why;
            EXPECT_TRUE(inside(img, "", "PHIL_03") == want.amiga.at("PHIL_03"));
        }
    }
}
#endif

// ---- -n, -v, -b ------------------------------------------------------------------

TEST(ImageOptions, DryRunVerboseAndBackupNameTheFileAndTheImage)
{
    struct Case {
        std::vector<std::string> options;
        std::string out_start; // with <img> for the image's path
        std::string err;
        bool written;
        bool backup;
    };
    const std::string would = "<img>/PHIL_03: would be replaced\n<img>: would be replaced\n";
    const std::string replaced = "kaldoc: <img>/PHIL_03: replaced\nkaldoc: <img>: replaced";
    const Case cases[] = {
        {{"-n"}, would, "", false, false},
        {{"-n", "-b", "-v"}, would, "", false, false},
        {{"-v"}, "", replaced + "\n", true, false},
        {{"-b"}, "", "", true, true},
        {{"-b", "-v"}, "", replaced + ", old kept as <img>.~1~\n", true, true},
    };
    const auto put = [](std::string text, const std::string& image) {
        for (std::size_t at = text.find("<img>"); at != std::string::npos; at = text.find("<img>"))
            text.replace(at, 5, image);
        return text;
    };
    for (const Case& c : cases) {
        std::string what;
        for (const std::string& o : c.options)
            what += o + " ";
        SCOPED_TRACE(what);
        const test::TempDir dir, dos;
        fill_dos(dos.path());
        const Bytes old = image_of(kinds[1]);
        test::write_file(dir.path() / "save.adf", old);
        // Bits of its own, which the new image keeps.
        fs::permissions(dir.path() / "save.adf", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        const fs::perms mode = fs::status(dir.path() / "save.adf").permissions();
        const std::string image = dir.file("save.adf");
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"da", image, dos.str()});
        const test::Run got = test::run_kaldoc(args);
        EXPECT_EQ(got.status, exit_ok) << got.err;
        EXPECT_EQ(got.out.rfind(put(c.out_start, image), 0), 0u) << got.out.substr(0, 200);
        if (c.out_start.empty()) {
            EXPECT_EQ(got.out.find("would be"), std::string::npos);
        }
        EXPECT_EQ(got.err, put(c.err, image));
        EXPECT_EQ(test::read_file(dir.path() / "save.adf") != old, c.written);
        EXPECT_EQ(fs::status(dir.path() / "save.adf").permissions(), mode);
        EXPECT_EQ(fs::exists(dir.path() / "save.adf.~1~"), c.backup);
        if (c.backup) {
            EXPECT_TRUE(test::read_file(dir.path() / "save.adf.~1~") == old);
        }
        EXPECT_EQ(test::snapshot(dir.path()).size(), c.backup ? 2u : 1u);
    }
}

// Both steps of dal rewrite the image; its one backup holds what it held
// before the run.
TEST(ImageOptions, OneBackupOfTheImageForTheWholeRun)
{
    const test::TempDir dir, dos;
    fill_dos(dos.path());
    const Bytes old = image_of(kinds[1]);
    test::write_file(dir.path() / "save.adf", old);
    const test::Run got = test::run_kaldoc({"-bv", "dal", dir.file("save.adf"), dos.str()});
    EXPECT_EQ(got.status, exit_ok) << got.err;
    const std::size_t first = got.err.find("old kept as");
    EXPECT_NE(first, std::string::npos) << got.err;
    EXPECT_EQ(got.err.find("old kept as", first + 1), std::string::npos) << got.err;
    EXPECT_TRUE(test::read_file(dir.path() / "save.adf.~1~") == old);
    EXPECT_FALSE(fs::exists(dir.path() / "save.adf.~2~"));
    EXPECT_TRUE(test::read_file(dir.path() / "save.adf") != old);
    EXPECT_EQ(test::snapshot(dir.path()).size(), 2u);
}

// -t ad with an image alone: the table of the block inside, the image as it was.
TEST(ImageOptions, TableOfTheSaveInAnImage)
{
    const test::TempDir dir;
    const Bytes old = image_of(kinds[1]);
    test::write_file(dir.path() / "save.adf", old);
    player_info info{};
    std::memcpy(&info, amiga_files().front().second.data(), sizeof info);
    const test::Run got = test::run_kaldoc({"-t", "ad", dir.file("save.adf")});
    EXPECT_EQ(got.status, exit_ok) << got.err;
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.out, table(info));
    EXPECT_TRUE(test::read_file(dir.path() / "save.adf") == old);
    EXPECT_EQ(test::snapshot(dir.path()).size(), 1u);
}

} // namespace
} // namespace kaldoc
