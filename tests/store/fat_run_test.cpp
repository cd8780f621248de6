// Whole runs with the DOS side inside a FAT image: the files inside equal
// what the same run writes into a folder, as mtools reads them back;
// fsck.fat finds nothing to repair; no sector changes that the write had no
// business touching; damage is refused untouched; a kill at any operation
// leaves the image wholly old or wholly new once the next run is done.
// Images are made by mkfs.fat and mtools, or by tools/fat; skipped where
// those tools are not installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/cli.h"
#include "fat_make.h"
#include "image_support.h"
#include "store/rollback.h"
#include "store/test_hooks.h"
#include "support.h"

namespace kaldoc {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::Snapshot;

std::string upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::uint32_t le(const Bytes& b, std::uint64_t at, int n)
{
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v |= std::to_integer<std::uint32_t>(b[static_cast<std::size_t>(at) + static_cast<std::size_t>(i)]) << (8 * i);
    return v;
}

void set_le(Bytes& b, std::uint64_t at, int n, std::uint32_t v)
{
    for (int i = 0; i < n; ++i)
        b[static_cast<std::size_t>(at) + static_cast<std::size_t>(i)] = static_cast<std::byte>(v >> (8 * i));
}

// ---- The test's own reading of a FAT volume: where things lie ----------------------

struct Fat {
    std::uint64_t base = 0; // of the volume in the file
    std::uint32_t bps = 0, spc = 0, reserved = 0, fats = 0, root_entries = 0, fat_size = 0;
    std::uint32_t clusters = 0, root_cluster = 0, fsinfo = 0;
    int bits = 0;

    [[nodiscard]] std::uint64_t fat_at(std::uint32_t copy) const
    {
        const auto sectors = static_cast<std::uint64_t>(reserved) + static_cast<std::uint64_t>(copy) * fat_size;
        return base + sectors * bps;
    }
    [[nodiscard]] std::uint64_t root_at() const { return fat_at(fats); }
    [[nodiscard]] std::uint64_t data_at() const
    {
        const std::uint64_t root_bytes = static_cast<std::uint64_t>(root_entries) * 32;
        return root_at() + (root_bytes + bps - 1) / bps * bps;
    }
    [[nodiscard]] std::uint64_t cluster_at(std::uint32_t c) const
    {
        return data_at() + static_cast<std::uint64_t>(c - 2) * cluster_bytes();
    }
    [[nodiscard]] std::uint64_t cluster_bytes() const { return static_cast<std::uint64_t>(spc) * bps; }
};

Fat volume_at(const Bytes& b, std::uint64_t base)
{
    Fat f;
    f.base = base;
    f.bps = le(b, base + 11, 2);
    f.spc = std::to_integer<std::uint32_t>(b[static_cast<std::size_t>(base) + 13]);
    f.reserved = le(b, base + 14, 2);
    f.fats = std::to_integer<std::uint32_t>(b[static_cast<std::size_t>(base) + 16]);
    f.root_entries = le(b, base + 17, 2);
    std::uint32_t total = le(b, base + 19, 2);
    if (total == 0)
        total = le(b, base + 32, 4);
    f.fat_size = le(b, base + 22, 2);
    if (f.fat_size == 0) {
        f.fat_size = le(b, base + 36, 4);
        f.root_cluster = le(b, base + 44, 4);
        f.fsinfo = le(b, base + 48, 2);
    }
    const std::uint64_t meta = (f.data_at() - base) / f.bps;
    f.clusters = static_cast<std::uint32_t>((total - meta) / f.spc);
    f.bits = f.clusters < 4085 ? 12 : f.clusters < 65525 ? 16 : 32;
    return f;
}

std::uint32_t next_of(const Bytes& b, const Fat& f, std::uint32_t c)
{
    const std::uint64_t fat = f.fat_at(0);
    if (f.bits == 12) {
        const std::uint32_t w = le(b, fat + c + c / 2, 2);
        return (c & 1) != 0 ? w >> 4 : w & 0xFFF;
    }
    if (f.bits == 16)
        return le(b, fat + std::uint64_t{c} * 2, 2);
    return le(b, fat + std::uint64_t{c} * 4, 4) & 0x0FFFFFFF;
}

std::vector<std::uint32_t> chain_of(const Bytes& b, const Fat& f, std::uint32_t first)
{
    std::vector<std::uint32_t> out;
    for (std::uint32_t c = first; c >= 2 && c < f.clusters + 2 && out.size() <= f.clusters; c = next_of(b, f, c))
        out.push_back(c);
    return out;
}

// The byte ranges of a folder: the fixed root (first 0 on FAT12/16) or
// its clusters.
std::vector<std::pair<std::uint64_t, std::uint64_t>> folder_ranges(const Bytes& b, const Fat& f, std::uint32_t first)
{
    if (first == 0 && f.bits != 32)
        return {{f.root_at(), std::uint64_t{f.root_entries} * 32}};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const std::uint32_t c : chain_of(b, f, first == 0 ? f.root_cluster : first))
        out.emplace_back(f.cluster_at(c), f.cluster_bytes());
    return out;
}

struct Entry {
    std::uint64_t at = 0; // of its 32 bytes in the file
    std::string name;     // 8.3 as "NAME.EXT"
    std::uint32_t first = 0, size = 0;
    bool dir = false;
    bool long_name = false; // long-name entries before it
};

std::vector<Entry> entries_of(const Bytes& b, const Fat& f, std::uint32_t first)
{
    std::vector<Entry> out;
    bool long_name = false;
    for (const auto& [from, length] : folder_ranges(b, f, first))
        for (std::uint64_t at = from; at < from + length; at += 32) {
            const auto lead = std::to_integer<unsigned>(b[static_cast<std::size_t>(at)]);
            const auto attr = std::to_integer<unsigned>(b[static_cast<std::size_t>(at) + 11]);
            if (lead == 0)
                return out;
            const bool after_long = std::exchange(long_name, lead != 0xE5 && attr == 0x0F);
            if (lead == 0xE5 || attr == 0x0F || (attr & 0x08) != 0)
                continue;
            Entry e;
            e.at = at;
            e.long_name = after_long;
            const auto* p = reinterpret_cast<const char*>(b.data() + at);
            std::string base(p, 8), ext(p + 8, 3);
            base.erase(base.find_last_not_of(' ') + 1);
            ext.erase(ext.find_last_not_of(' ') + 1);
            e.name = base;
            if (!ext.empty())
                e.name.append(".").append(ext);
            e.first = le(b, at + 26, 2) | (f.bits == 32 ? le(b, at + 20, 2) << 16 : 0);
            e.size = le(b, at + 28, 4);
            e.dir = (attr & 0x10) != 0;
            out.push_back(e);
        }
    return out;
}

// The first cluster of a folder by its path ("" the root: 0).
std::uint32_t folder_first(const Bytes& b, const Fat& f, const std::string& path)
{
    std::uint32_t at = 0;
    std::size_t from = 0;
    while (from < path.size()) {
        const std::size_t slash = std::min(path.find('/', from), path.size());
        const std::string part = upper(path.substr(from, slash - from));
        bool found = false;
        for (const Entry& e : entries_of(b, f, at))
            if (e.dir && e.name == part) {
                at = e.first;
                found = true;
            }
        EXPECT_TRUE(found) << path;
        if (!found)
            return 0;
        from = slash + 1;
    }
    return at;
}

// The sectors (of 512 bytes, numbered in the file) that a write of `files`
// in `folder` may change: both FATs, the FSInfo sector, the folder itself,
// and the clusters the files held before and hold after.
std::set<std::uint64_t> may_change(const Bytes& before, const Bytes& after, const Fat& f, const std::string& folder,
                                   const std::set<std::string>& files)
{
    std::set<std::uint64_t> out;
    const auto add = [&out](std::uint64_t from, std::uint64_t length) {
        for (std::uint64_t s = from / 512; s < (from + length + 511) / 512; ++s)
            out.insert(s);
    };
    add(f.fat_at(0), std::uint64_t{f.fats} * f.fat_size * f.bps);
    if (f.bits == 32)
        add(f.base + std::uint64_t{f.fsinfo} * f.bps, f.bps);
    for (const Bytes* b : {&before, &after}) {
        const std::uint32_t first = folder_first(*b, f, folder);
        for (const auto& [from, length] : folder_ranges(*b, f, first))
            add(from, length);
        for (const Entry& e : entries_of(*b, f, first))
            if (files.contains(e.name))
                for (const std::uint32_t c : chain_of(*b, f, e.first))
                    add(f.cluster_at(c), f.cluster_bytes());
    }
    return out;
}

// The sectors that differ where they may not.
std::string forbidden_changes(const Bytes& before, const Bytes& after, const std::set<std::uint64_t>& allowed)
{
    if (before.size() != after.size())
        return "the image's size changed";
    std::string out;
    for (std::uint64_t s = 0; s < before.size() / 512; ++s)
        if (!allowed.contains(s) &&
            std::memcmp(before.data() + s * 512, after.data() + s * 512, 512) != 0)
            out += " " + std::to_string(s);
    return out;
}

// An image with the dates of the entries of the root and of `folder`
// zeroed, which differ between two runs a second apart.
[[maybe_unused]] Bytes masked(Bytes b, const Fat& f, const std::string& folder)
{
    for (const std::uint32_t first : {0u, folder_first(b, f, folder)})
        for (const Entry& e : entries_of(b, f, first)) {
            std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(e.at + 13), 7, std::byte{});
            std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(e.at + 22), 4, std::byte{});
        }
    return b;
}

// ---- Images with a save in them ------------------------------------------------------

// 2025-12-23 00:00:00 UTC.
constexpr std::int64_t built_at = 1766448000;

enum class Maker { mkfs, ours };

struct Form {
    const char* what;
    Maker maker;
    int bits;            // of the volume the save is on
    bool mbr;            // a partitioned disk
    bool vhd;            // with a fixed VHD footer
    bool second;         // the save on D:, C: holding a decoy
    const char* typed;   // the folder as the command line names it, after the image
    const char* folder;  // the same inside its volume
};

const Form forms[] = {
    {"FAT12 floppy", Maker::mkfs, 12, false, false, false, "GAME", "GAME"},
    {"FAT16 MBR disk", Maker::mkfs, 16, true, false, false, "GAME", "GAME"},
    {"FAT32 MBR disk", Maker::mkfs, 32, true, false, false, "game", "GAME"},
    {"FAT16 fixed VHD", Maker::mkfs, 16, true, true, false, "GAME", "GAME"},
    {"FAT16 second partition", Maker::mkfs, 16, true, false, true, "D:/GAME", "GAME"},
    {"FAT12 floppy root, ours", Maker::ours, 12, false, false, false, "", ""},
    {"FAT16 second partition, ours", Maker::ours, 16, true, false, true, "d:/GAME", "GAME"},
};

using Files = std::vector<std::pair<std::string, const Bytes*>>;

// A save in an image: its bytes, where the save's volume lies, the folder.
struct Disk {
    Bytes bytes;
    Fat fat;
    std::uint64_t length = 0; // of the save's volume
    std::string typed, folder;

    // mtools' name of the volume in the file.
    [[nodiscard]] std::string mtools(const std::string& file) const
    {
        return file + "@@" + std::to_string(fat.base);
    }
    // A file of the save's folder as mtools names it.
    [[nodiscard]] std::string inside(const std::string& name) const
    {
        return "::" + (folder.empty() ? "" : folder + "/") + name;
    }
};

void add_vhd(Bytes& b)
{
    Bytes footer(512, std::byte{0});
    std::memcpy(footer.data(), "conectix", 8);
    footer[63] = std::byte{2}; // fixed
    b.insert(b.end(), footer.begin(), footer.end());
}

// Writes an MBR with the given (type, first sector, sectors) entries.
void write_mbr(Bytes& disk, const std::vector<std::array<std::uint32_t, 3>>& entries)
{
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t e = 446 + 16 * i;
        disk[e + 4] = static_cast<std::byte>(entries[i][0]);
        set_le(disk, e + 8, 4, entries[i][1]);
        set_le(disk, e + 12, 4, entries[i][2]);
    }
    disk[510] = std::byte{0x55};
    disk[511] = std::byte{0xAA};
}

// Files to put beside the save that no run may change.
const Files& decoys()
{
    static const Files f = {{"NOTES.TXT", &test::shared_pattern(3000, 77)}, {"PLAYER.BAK", &test::shared_pattern(1200, 78)}};
    return f;
}

// mtools' name of a file in a folder ("" the root).
std::string in_folder(const std::string& folder, const std::string& name)
{
    return folder.empty() ? "::" + name : "::" + folder + "/" + name;
}

// An MBR disk in `file` with one FAT volume, or two with `form.second`,
// made by mkfs.fat; where the save's volume and the other one start.
struct Placed {
    std::uint64_t base = 0, other = 0, length = 0; // bytes
};

Placed mkfs_disk(const Form& form, const std::string& file, const std::vector<std::string>& args)
{
    const std::uint32_t start = 2048;
    std::uint32_t sectors = 65536;
    std::vector<std::string> type = {"-F", "16"};
    if (form.bits == 32) {
        sectors = 81920;
        type = {"-F", "32", "-s", "1"};
    } else if (form.second) {
        sectors = 8192;
        type = {"-F", "16", "-s", "1"};
    }
    const std::uint32_t second = start + sectors;
    std::vector<std::array<std::uint32_t, 3>> parts = {{form.bits == 32 ? 0x0Cu : 0x06u, start, sectors}};
    if (form.second)
        parts.push_back({0x06u, second, sectors});
    Bytes disk((std::uint64_t{start} + std::uint64_t{sectors} * parts.size()) * 512, std::byte{0});
    write_mbr(disk, parts);
    test::write_file(file, disk);
    for (const auto& part : parts) {
        std::vector<std::string> a = args;
        a.insert(a.end(), type.begin(), type.end());
        a.insert(a.end(), {"-h", std::to_string(part[1]), "--offset", std::to_string(part[1]), file,
                           std::to_string(sectors / 2)});
        test::must_run_fat_tool("mkfs.fat", a);
    }
    return {std::uint64_t{form.second ? second : start} * 512, std::uint64_t{start} * 512, std::uint64_t{sectors} * 512};
}

Disk by_mkfs(const Form& form, const Files& files, const std::vector<std::string>& extra)
{
    const test::TempDir dir;
    const std::string file = dir.file("d.img");
    Disk d;
    std::uint64_t base = 0;
    std::uint64_t decoy_base = 0;
    std::vector<std::string> args = {"--invariant"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (form.mbr) {
        const Placed at = mkfs_disk(form, file, args);
        base = at.base;
        decoy_base = at.other;
        d.length = at.length;
    } else {
        args.insert(args.end(), {"-C", "-F", "12", file, "1440"});
        test::must_run_fat_tool("mkfs.fat", args);
        d.length = std::uint64_t{1440} * 1024;
    }
    const std::string local = dir.file("put.tmp");
    const auto put = [&](std::uint64_t at, const std::string& folder, const Files& what, bool make_folder) {
        const std::string img = file + "@@" + std::to_string(at);
        if (make_folder && !folder.empty())
            test::must_run_fat_tool("mmd", {"-i", img, "::" + folder});
        for (const auto& [name, bytes] : what) {
            test::write_file(local, *bytes);
            test::must_run_fat_tool("mcopy", {"-i", img, local, in_folder(folder, name)});
        }
    };
    put(base, form.folder, decoys(), true);
    put(base, form.folder, files, false);
    if (form.second)
        put(decoy_base, "GAME", files, true); // the same save on C:, which no run may touch
    d.bytes = test::read_file(file);
    if (form.vhd)
        add_vhd(d.bytes);
    d.fat = volume_at(d.bytes, base);
    return d;
}

Disk by_us(const Form& form, const Files& files)
{
    using namespace fat_make;
    // The save's volume gets the decoys too; the other one a copy of the save.
    const auto fill = [&](Builder& b, bool save) {
        std::string why;
        if (form.folder[0] != '\0') {
            EXPECT_TRUE(b.folder(form.folder, why)) << why;
        }
        for (const auto& [name, bytes] : save ? decoys() : Files{}) {
            EXPECT_TRUE(b.file(form.folder, name, *bytes, why)) << why;
        }
        for (const auto& [name, bytes] : files)
            EXPECT_TRUE(upper(name) == name ? b.file(form.folder, name, *bytes, why)
                                            : b.file(form.folder, upper(name), *bytes, why, name))
                << name << ": " << why;
    };
    Disk d;
    if (!form.mbr) {
        Builder b(floppy_144(), built_at);
        fill(b, true);
        d.bytes = b.image().flat();
        d.fat = volume_at(d.bytes, 0);
        d.length = d.bytes.size();
        return d;
    }
    Format c;
    c.type = Type::fat16;
    c.sectors = 16384;
    c.sectors_per_cluster = 1;
    Builder first(c, built_at), second(c, built_at);
    fill(first, false);
    fill(second, true);
    Sparse disk;
    std::string why;
    std::vector<std::uint64_t> starts;
    EXPECT_TRUE(mbr_disk({{&first, 0}, {&second, 0}}, 0, disk, why, &starts)) << why;
    if (form.vhd)
        add_vhd_footer(disk, built_at);
    d.bytes = disk.flat();
    d.fat = volume_at(d.bytes, starts.at(1) * 512);
    d.length = c.sectors * 512;
    return d;
}

// Building one takes a few tool runs; each is made once.
const Disk& disk_of(const Form& form, const Files& files, const std::vector<std::string>& extra = {})
{
    static std::map<std::string, Disk> made;
    std::string key = form.what;
    for (const auto& [name, bytes] : files)
        key += "/" + name + "=" + std::to_string(reinterpret_cast<std::uintptr_t>(bytes));
    for (const std::string& e : extra)
        key += " " + e;
    auto [it, added] = made.try_emplace(key);
    if (added)
    {
        it->second = form.maker == Maker::mkfs ? by_mkfs(form, files, extra) : by_us(form, files);
        it->second.typed = form.typed;
        it->second.folder = form.folder;
    }
    return it->second;
}

std::string with(const std::string& file, const std::string& inner)
{
    return inner.empty() ? file : file + "/" + inner;
}

class FatRun : public test::InMemory {
protected:
    void SetUp() override
    {
        InMemory::SetUp();
        std::string why_not;
        if (!test::have_fat_tools(why_not))
            GTEST_SKIP() << why_not;
    }
};

// The outside checks of an image after a write: fsck.fat on a copy of the
// volume finds nothing to repair, and mtools reads `want` from the folder,
// which holds those files and the decoys, nothing else.
void check_outside(const std::string& file, const Disk& d, const Snapshot& want, const std::string& what)
{
    const test::TempDir scratch;
    const Bytes now = test::read_file(file);
    const std::string slice = scratch.file("slice.img");
    test::write_file(slice, std::span(now).subspan(static_cast<std::size_t>(d.fat.base), static_cast<std::size_t>(d.length)));
    std::string out;
    EXPECT_EQ(test::run_fat_tool("fsck.fat", {"-n", slice}, out), 0) << what << "\n" << out;
    std::set<std::string> names;
    for (const auto& [name, bytes] : want) {
        const std::string got = scratch.file("got.tmp");
        fs::remove(got);
        EXPECT_EQ(test::run_fat_tool("mcopy", {"-n", "-i", d.mtools(file), d.inside(upper(name)), got}, out), 0)
            << what << ": " << name << ": " << out;
        EXPECT_TRUE(fs::exists(got) && test::read_file(got) == bytes) << what << ": " << name << " differs in the image";
        names.insert(upper(name));
    }
    for (const auto& [name, bytes] : decoys())
        names.insert(name);
    // A long name found with its short one is kept; a file made has none.
    std::set<std::string> listed;
    for (const Entry& e : entries_of(now, d.fat, folder_first(now, d.fat, d.folder)))
        if (!e.dir) {
            listed.insert(e.name);
            const std::vector<Entry> was = entries_of(d.bytes, d.fat, folder_first(d.bytes, d.fat, d.folder));
            const auto old = std::ranges::find_if(was, [&](const Entry& o) { return o.name == e.name; });
            EXPECT_EQ(e.long_name, old != was.end() && old->long_name) << what << ": " << e.name;
        }
    EXPECT_EQ(listed, names) << what;
    // A lower-case name kept as it was made (mcopy marks the case in the
    // short entry, tools/fat writes a long-name entry): mtools shows it so.
    for (const auto& [name, bytes] : want)
        if (const std::size_t dot = name.find('.'); name != upper(name) && dot != std::string::npos) {
            EXPECT_EQ(test::run_fat_tool("mdir", {"-i", d.mtools(file), d.inside("")}, out), 0) << out;
            std::string shown = name.substr(0, dot);
            shown.resize(8, ' ');
            EXPECT_TRUE(out.find(shown + " " + name.substr(dot + 1) + " ") != std::string::npos ||
                        out.find(" " + name + "\n") != std::string::npos)
                << what << ": " << name << " lost its letters\n" << out;
        }
}

// The names a run changed or made in a side.
std::set<std::string> written(const Snapshot& before, const Snapshot& complete)
{
    std::set<std::string> out;
    for (const auto& [name, bytes] : complete)
        if (const auto it = before.find(name); it == before.end() || it->second != bytes)
            out.insert(upper(name));
    return out;
}

std::string what_of(const std::string& mode, const Form& form, test::Layout layout)
{
    return mode + ", " + form.what + (layout == test::Layout::for_mode ? ", some files missing" : ", every file");
}

// ---- Each mode in each form, against the same run on folders -----------------------

// A run of each mode into (or from) each form, with the save's files laid
// out as `layout` says, against the same run on folders.
void each_mode_as_on_folders(test::Layout layout)
{
    for (const std::string mode : {"ad", "adl", "da", "dal"}) {
        const test::SaveSetup setup{mode, layout, false, false, 1, 0};
        const test::SaveResult& ref = test::reference(setup);
        for (const Form& form : forms) {
            const std::string what = what_of(mode, form, layout);
            SCOPED_TRACE(what);
            const Disk& d = disk_of(form, test::dos_files(setup));
            const test::TempDir amiga, dir;
            test::fill_amiga(amiga.path(), setup);
            const std::string file = dir.file("dos.img");
            test::write_file(file, d.bytes);
            const test::Run got = test::run_kaldoc({mode, amiga.str(), with(file, form.typed)});
            EXPECT_EQ(got.status, exit_ok) << got.err;
            if (got.status != exit_ok)
                continue;
            EXPECT_EQ(got.err, "");
            EXPECT_EQ(got.out, ref.out);
            EXPECT_EQ(test::leftovers(dir.path()) + test::leftovers(amiga.path()), "");
            EXPECT_EQ(test::snapshot(dir.path()).size(), 1u);
            const Bytes now = test::read_file(file);
            if (mode[0] == 'd') {
                EXPECT_TRUE(now == d.bytes) << "the image read was changed";
                EXPECT_EQ(test::differing(test::visible(amiga.path()), ref.complete.amiga), "");
                continue;
            }
            EXPECT_EQ(test::differing(test::visible(amiga.path()), ref.before.amiga), "");
            check_outside(file, d, ref.complete.dos, what);
            const auto files = written(ref.before.dos, ref.complete.dos);
            EXPECT_EQ(forbidden_changes(d.bytes, now, may_change(d.bytes, now, d.fat, d.folder, files)), "");
        }
    }
}

// Every file there: each is rewritten in its own clusters.
TEST_F(FatRun, EachModeRewritesTheFilesAsTheSameRunOnFolders)
{
    each_mode_as_on_folders(test::Layout::every_file);
}

// A file missing (created), one of another length (grown), one found
// under a lower-case long name (kept).
TEST_F(FatRun, EachModeCreatesAndResizesFilesAsTheSameRunOnFolders)
{
    each_mode_as_on_folders(test::Layout::for_mode);
}

// A numbered set beside the unnumbered one: its own files inside the image
// are written, the others stay as they were.
TEST_F(FatRun, NumberedSetsWriteTheirOwnFiles)
{
    const test::SaveSetup setup{"adl", test::Layout::every_file, false, false, 1, 0};
    Files files = test::dos_files(setup);
    const Files plain = files;
    std::vector<std::string> names;
    for (auto& [name, bytes] : files) {
        name = name == "LEVELS.DAT" ? "LEVELS.D07" : name.substr(0, name.size() - 3) + "L07";
        names.push_back(name);
    }
    files.insert(files.end(), plain.begin(), plain.end());
    ASSERT_EQ(names.front(), "PLAYER.L07");
    for (const std::string mode : {"ad07", "adl07", "da07", "dal07"}) {
        // The same run on folders.
        const test::TempDir amiga_want, dos_want;
        test::fill_amiga(amiga_want.path(), setup);
        for (const auto& [name, bytes] : files)
            test::write_file(dos_want.path() / name, *bytes);
        const Snapshot dos_before = test::visible(dos_want.path());
        const test::Run want = test::run_kaldoc({mode, amiga_want.str(), dos_want.str()});
        ASSERT_EQ(want.status, exit_ok) << want.err;
        const Snapshot dos_after = test::visible(dos_want.path());
        for (const Form& form : {forms[0], forms[2]}) {
            const std::string what = mode + ", " + form.what;
            SCOPED_TRACE(what);
            const Disk& d = disk_of(form, files);
            const test::TempDir amiga, dir;
            test::fill_amiga(amiga.path(), setup);
            const std::string file = dir.file("dos.img");
            test::write_file(file, d.bytes);
            const test::Run got = test::run_kaldoc({mode, amiga.str(), with(file, form.typed)});
            ASSERT_EQ(got.status, exit_ok) << got.err;
            EXPECT_EQ(got.out, want.out);
            EXPECT_EQ(test::differing(test::visible(amiga.path()), test::visible(amiga_want.path())), "");
            const Bytes now = test::read_file(file);
            if (mode[0] == 'd') {
                EXPECT_TRUE(now == d.bytes);
                continue;
            }
            check_outside(file, d, dos_after, what);
            const auto changed = written(dos_before, dos_after);
            EXPECT_TRUE(changed.contains("PLAYER.L07") && !changed.contains("PLAYER.LST"));
            EXPECT_EQ(forbidden_changes(d.bytes, now, may_change(d.bytes, now, d.fat, d.folder, changed)), "");
        }
    }
}

// Both sides in images at once: an ADF for the Amiga side, a FAT image
// for the DOS side, each as the same run on folders leaves it.
TEST_F(FatRun, BothSidesInImages)
{
    for (const std::string mode : {"ad", "adl", "da", "dal"}) {
        // Every level file in the ADF, which keeps its files' lengths.
        const test::SaveSetup setup{mode, test::Layout::every_file, false, true, 1, 0};
        const test::SaveResult& ref = test::reference(setup);
        const Form& form = forms[1];
        const std::string what = mode + ", ADF and " + form.what;
        SCOPED_TRACE(what);
        const Disk& d = disk_of(form, test::dos_files(setup));
        const test::SaveSet f(setup); // its DOS folder stays unused
        const std::string file = f.dos.file("dos.img");
        for (const auto& [name, bytes] : test::dos_files(setup))
            fs::remove(f.dos.path() / name);
        test::write_file(file, d.bytes);
        const Bytes adf = test::read_file(f.amiga.path() / "save.adf");
        const test::Run got = test::run_kaldoc({mode, f.amiga_side(), with(file, form.typed)});
        ASSERT_EQ(got.status, exit_ok) << got.err;
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.out, ref.out);
        EXPECT_EQ(f.leftovers(), "");
        const Bytes now = test::read_file(file);
        const Bytes adf_now = test::read_file(f.amiga.path() / "save.adf");
        if (mode[0] == 'd') {
            EXPECT_TRUE(now == d.bytes) << "the FAT image read was changed";
            EXPECT_TRUE(test::masked(adf_now) == test::masked(ref.complete.amiga.at("save.adf")));
            continue;
        }
        EXPECT_TRUE(adf_now == adf) << "the ADF read was changed";
        check_outside(file, d, ref.complete.dos, what);
        const auto files = written(ref.before.dos, ref.complete.dos);
        EXPECT_EQ(forbidden_changes(d.bytes, now, may_change(d.bytes, now, d.fat, d.folder, files)), "");
    }
}

// ---- Damage refused through the program ----------------------------------------------

TEST_F(FatRun, DamageIsRefusedInOneLineAndTheImageIsLeftAsItWas)
{
    const test::SaveSetup setup{"ad", test::Layout::every_file, false, false, 1, 0};
    const Form& form = forms[0];
    const Disk& d = disk_of(form, test::dos_files(setup));
    const std::uint32_t game = folder_first(d.bytes, d.fat, "GAME");
    Entry player;
    for (const Entry& e : entries_of(d.bytes, d.fat, game))
        if (e.name == "PLAYER.LST")
            player = e;
    ASSERT_NE(player.first, 0u);
    const std::vector<std::uint32_t> chain = chain_of(d.bytes, d.fat, player.first);
    ASSERT_GE(chain.size(), 3u);
    const auto fat12 = [&](Bytes& b, std::uint32_t copy, std::uint32_t c, std::uint32_t v) {
        const std::uint64_t at = d.fat.fat_at(copy) + c + c / 2;
        std::uint32_t w = le(b, at, 2);
        w = (c & 1) != 0 ? (w & 0x000F) | (v << 4) : (w & 0xF000) | v;
        set_le(b, at, 2, w);
    };
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        const char* says; // in the one line
    };
    const std::vector<Case> cases = {
        {"no boot sector", [](Bytes& b) { std::fill_n(b.begin(), 64, std::byte{}); }, "holds no FAT volume"},
        {"FAT copies disagree on the player file's chain", [&](Bytes& b) { fat12(b, 1, chain[1], chain[2] + 7); },
         "the FAT copies disagree"},
        {"the player file's chain loops",
         [&](Bytes& b) {
             fat12(b, 0, chain[2], chain[0]);
             fat12(b, 1, chain[2], chain[0]);
         },
         "loops"},
        {"the player file's size disagrees with its chain",
         [&](Bytes& b) { set_le(b, player.at + 28, 4, player.size + 4096); }, "its size is"},
    };
    for (const std::string mode : {"ad", "da"})
        for (const Case& c : cases) {
            SCOPED_TRACE(mode + ", " + c.what);
            Bytes damaged = d.bytes;
            c.damage(damaged);
            const test::TempDir amiga, dir;
            test::fill_amiga(amiga.path(), setup);
            const Snapshot amiga_before = test::visible(amiga.path());
            const std::string file = dir.file("dos.img");
            test::write_file(file, damaged);
            const test::Run got = test::run_kaldoc({mode, amiga.str(), with(file, "GAME")});
            EXPECT_EQ(got.status, exit_failure);
            const auto lines = test::lines(got.err);
            ASSERT_EQ(lines.size(), 1u) << got.err;
            EXPECT_EQ(lines[0].rfind("kaldoc: " + file, 0), 0u) << lines[0];
            EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
            EXPECT_TRUE(test::read_file(file) == damaged);
            EXPECT_EQ(test::snapshot(dir.path()).size(), 1u);
            EXPECT_EQ(test::differing(test::visible(amiga.path()), amiga_before), "");
        }
}

// A full FAT12 root with a file to create: one line, nothing written.
TEST_F(FatRun, AFullRootFolderIsRefusedWhenAFileMustBeCreated)
{
    // 16 root entries: two decoys, three save files and eleven fillers.
    const test::SaveSetup setup{"ad", test::Layout::for_mode, false, false, 1, 0};
    Files files = test::dos_files(setup);
    ASSERT_EQ(files.size(), 1u); // player.lst, no hall of fame
    files[0].first = "PLAYER.LST";
    for (int i = 0; i < 13; ++i)
        files.emplace_back("F" + std::to_string(i) + ".DAT", &test::shared_pattern(10, 900 + static_cast<unsigned>(i)));
    Form form = forms[0];
    form.folder = "";
    const Disk& d = disk_of(form, files, {"-r", "16"});
    ASSERT_EQ(entries_of(d.bytes, d.fat, 0).size(), 16u);
    const test::TempDir amiga, dir;
    test::fill_amiga(amiga.path(), setup);
    const std::string file = dir.file("dos.img");
    test::write_file(file, d.bytes);
    const test::Run got = test::run_kaldoc({"ad", amiga.str(), file});
    EXPECT_EQ(got.status, exit_failure);
    EXPECT_EQ(got.err, "kaldoc: " + file +
                           "/HALLFAME.LST: the root folder is full (16 entries), so the file cannot be created\n");
    EXPECT_TRUE(test::read_file(file) == d.bytes);
    EXPECT_EQ(test::snapshot(dir.path()).size(), 1u);
}

// ---- Read-only files ----------------------------------------------------------------

// A file marked read-only is refused as DOS refuses to open it for writing:
// one line, status 1, the image and the whole step as they were (the
// player file written before it too), with -n as well. The hidden and
// system bits do not stop a write, which keeps them; reading a read-only
// file stays allowed. Images of tools/fat, so no outside tool is needed.
TEST(FatReadOnly, AReadOnlyFileIsRefusedAndItsStepLeftUnwritten)
{
    constexpr std::uint8_t read_only = 0x01, hidden_system = 0x06, archive = 0x20;
    struct Case {
        const char* what;
        std::vector<std::string> options;
        const char* mode;
        const char* file;
        std::uint8_t bits;
        bool refused;
        bool players_first = false; // the player step run first, so that it has nothing to change
    };
    const Case cases[] = {
        {"ad, the hall of fame read-only", {}, "ad", "HALLFAME.LST", read_only, true},
        {"adl, the levels file read-only", {}, "adl", "LEVELS.DAT", read_only | archive, true, true},
        {"-n ad, the player file read-only", {"-n"}, "ad", "PLAYER.LST", read_only, true},
        {"ad, the hall of fame hidden and system", {}, "ad", "HALLFAME.LST", hidden_system, false},
        {"da, the player file read-only", {}, "da", "PLAYER.LST", read_only, false},
    };
    const test::SaveSetup setup{"adl", test::Layout::every_file, false, false, 1, 0};
    for (const Form& form : {forms[5], forms[6]}) {
        const Disk& d = disk_of(form, test::dos_files(setup));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(form.what) + ", " + c.what);
            std::uint64_t entry_at = 0;
            for (const Entry& e : entries_of(d.bytes, d.fat, folder_first(d.bytes, d.fat, d.folder)))
                if (e.name == c.file)
                    entry_at = e.at + 11;
            ASSERT_NE(entry_at, 0u);
            Bytes image = d.bytes;
            image[entry_at] = std::byte{c.bits};
            const test::TempDir amiga, dir;
            test::fill_amiga(amiga.path(), setup);
            const Snapshot amiga_before = test::visible(amiga.path());
            const std::string file = dir.file("dos.img");
            test::write_file(file, image);
            const std::string side = with(file, form.typed);
            if (c.players_first) {
                const test::Run first = test::run_kaldoc({"ad", amiga.str(), side});
                ASSERT_EQ(first.status, exit_ok) << first.err;
                image = test::read_file(file);
            }
            std::vector<std::string> args = c.options;
            args.insert(args.end(), {c.mode, amiga.str(), side});
            const test::Run got = test::run_kaldoc(args);
            const Bytes now = test::read_file(file);
            if (c.refused) {
                EXPECT_EQ(got.status, exit_failure);
                // Named as the command line named it, drive and all.
                const std::string typed = *form.typed == 0 ? "" : std::string(form.typed) + "/";
                std::string line = "kaldoc: " + file;
                line.append("/").append(typed).append(c.file).append(": read-only in the image\n");
                EXPECT_EQ(got.err, line);
                EXPECT_TRUE(now == image) << "the image changed";
            } else {
                EXPECT_EQ(got.status, exit_ok) << got.err;
                EXPECT_EQ(got.err, "");
                EXPECT_EQ(now != image, c.mode[0] == 'a') << "written or read as it should not be";
                EXPECT_EQ(std::to_integer<unsigned>(now[entry_at]), c.mode[0] == 'a' ? c.bits | archive : c.bits);
            }
            EXPECT_EQ(test::snapshot(dir.path()).size(), 1u) << "something was left beside the image";
            // What the read-only file was read for is written as from a folder.
            const bool reads = !c.refused && c.mode[0] == 'd';
            const test::SaveSetup folders{c.mode, test::Layout::every_file, false, false, 1, 0};
            EXPECT_EQ(test::differing(test::visible(amiga.path()),
                                      reads ? test::reference(folders).complete.amiga : amiga_before),
                      "");
        }
    }
}

// ---- -n and -b ------------------------------------------------------------------------

TEST_F(FatRun, DryRunChangesNothingAndBackupKeepsTheWholeImage)
{
    const test::SaveSetup setup{"adl", test::Layout::every_file, false, false, 1, 0};
    const test::SaveResult& ref = test::reference(setup);
    // The drive is named in the lines as the command line named it.
    for (const Form& form : {forms[1], forms[3], forms[6]}) {
        for (const bool dry : {true, false}) {
            SCOPED_TRACE(std::string(form.what) + (dry ? ", -n" : ", -b"));
            const Disk& d = disk_of(form, test::dos_files(setup));
            const test::TempDir amiga, dir;
            test::fill_amiga(amiga.path(), setup);
            const std::string file = dir.file("dos.img");
            test::write_file(file, d.bytes);
            const test::Run got = test::run_kaldoc({dry ? "-n" : "-bv", "adl", amiga.str(), with(file, form.typed)});
            ASSERT_EQ(got.status, exit_ok) << got.err;
            const Snapshot after = test::snapshot(dir.path());
            if (dry) {
                EXPECT_NE(got.out.find(with(file, form.typed) + "/LEVELS.DAT: would be replaced\n"), std::string::npos)
                    << got.out;
                EXPECT_NE(got.out.find(file + ": would be replaced\n"), std::string::npos) << got.out;
                EXPECT_EQ(after.size(), 1u);
                EXPECT_TRUE(after.at("dos.img") == d.bytes);
                continue;
            }
            std::string line = "kaldoc: " + file;
            line.append(": replaced, old kept as ").append(file).append(".~1~\n");
            EXPECT_NE(got.err.find(line), std::string::npos) << got.err;
            ASSERT_EQ(after.size(), 2u);
            EXPECT_TRUE(after.at("dos.img.~1~") == d.bytes);
            check_outside(file, d, ref.complete.dos, "-b");
        }
    }
}

// ---- Killed at any operation -------------------------------------------------------

#ifndef _WIN32

// A DOS image and an Amiga folder, as a run into the image finds them.
struct KillFixture {
    const Disk& disk;
    std::string mode;
    test::TempDir amiga, dir;
    std::string file;

    KillFixture(const Disk& d, std::string m, const test::SaveSetup& setup) : disk(d), mode(std::move(m))
    {
        test::fill_amiga(amiga.path(), setup);
        file = dir.file("dos.img");
        test::write_file(file, d.bytes);
    }
    [[nodiscard]] std::vector<std::string> args(const std::string& run_mode, const std::string& typed) const
    {
        return {"kaldoc", run_mode, amiga.str(), with(file, typed)};
    }
};

struct Kill {
    // cppcheck-suppress unusedStructMember ; read through GetParam()
    const char* mode;
    // cppcheck-suppress unusedStructMember
    test::Layout layout;
    // cppcheck-suppress unusedStructMember
    std::size_t form; // in forms[]: the small ones, copied anew for every kill
};

std::string name_of(const Kill& k)
{
    return std::string(k.mode) + (k.layout == test::Layout::every_file ? "_rewritten" : "_created") +
           (k.form == 0 ? "_floppy" : "_second_partition");
}

void PrintTo(const Kill& k, std::ostream* os)
{
    *os << name_of(k);
}

class Killed : public FatRun, public testing::WithParamInterface<Kill> {};

// Where to kill a run whose operations are `log`: every operation that
// changes something in the image's folder, with those around it; every 16th
// of the reading between, all of them in a short run; and past the last,
// until a run gets through (a forked run may take an operation or two more
// than the one traced, which came first in its process).
std::set<unsigned> kill_points(const std::vector<std::string>& log, const std::string& dir)
{
    std::set<unsigned> points;
    for (std::size_t i = 0; i < log.size(); ++i) {
        const std::string verb = log[i].substr(0, log[i].find(' '));
        const bool reading = verb == "read" || verb == "look" || verb == "list" || verb == "open";
        const auto n = static_cast<unsigned>(i + 1);
        if (!reading && log[i].find(dir) != std::string::npos)
            for (unsigned k = n > 2 ? n - 2 : 1; k <= n + 2; ++k)
                points.insert(k);
        if (n % 16 == 0 || log.size() <= 100)
            points.insert(n);
    }
    for (std::size_t n = log.size() + 1; n <= log.size() + 10; ++n)
        points.insert(static_cast<unsigned>(n));
    return points;
}

// What the sweep has seen so far.
struct Seen {
    bool journal = false, put_back = false, through = false;
};

// A run killed at operation `n`, then the next run; the image whole after it.
void kill_once(const Disk& d, const Form& form, const test::SaveSetup& setup, const std::vector<Bytes>& whole_states,
               unsigned n, Seen& seen)
{
    const std::string& mode = setup.mode;
    const auto mask = [&](const Bytes& b) { return masked(b, d.fat, d.folder); };
    const Bytes& complete = whole_states.back();
    const KillFixture f(d, mode, setup);
    const test::Forked killed = test::fork_call([&] { return run(f.args(mode, form.typed)); }, n, SIGKILL);
    if (killed.exited) {
        seen.through = true;
        EXPECT_EQ(killed.status, exit_ok) << killed.err;
        EXPECT_TRUE(mask(test::read_file(f.file)) == complete);
        return;
    }
    const bool journal = fs::exists(detail::rollback_journal(f.file));
    seen.journal = seen.journal || journal;
    const Bytes left = mask(test::read_file(f.file));
    EXPECT_TRUE(journal || std::ranges::find(whole_states, left) != whole_states.end())
        << "a mixed image and no rollback journal beside it";
    // The next run: the same again, or one that only reads the image
    // (where the image holds what that reads either way).
    const bool again = n % 2 == 0 || setup.layout == test::Layout::for_mode;
    const test::TempDir elsewhere;
    const test::Forked next = test::fork_call([&] {
        return run(again ? f.args(mode, form.typed)
                         : std::vector<std::string>{"kaldoc", "da", elsewhere.str(), with(f.file, form.typed)});
    });
    EXPECT_TRUE(next.exited && next.status == exit_ok) << next.err;
    seen.put_back = seen.put_back || next.err.find("put back") != std::string::npos;
    EXPECT_FALSE(fs::exists(detail::rollback_journal(f.file)));
    EXPECT_EQ(test::leftovers(f.dir.path()), "");
    const Bytes after = mask(test::read_file(f.file));
    if (again) {
        EXPECT_TRUE(after == complete) << "the same run again did not leave the image new";
    } else {
        EXPECT_TRUE(std::ranges::find(whole_states, after) != whole_states.end()) << "the image is mixed";
        EXPECT_TRUE(journal || after == left) << "a reader changed an image with no journal";
    }
}

// After a kill the image may be mixed only with its rollback journal
// beside it; the next run (the same again, or one that only reads the
// image) leaves it wholly old or wholly new, step by step.
TEST_P(Killed, AtAnyOperationTheNextRunLeavesTheImageWhole)
{
    const std::string mode = GetParam().mode;
    const test::SaveSetup setup{mode, GetParam().layout, false, false, 1, 0};
    const Form& form = forms[GetParam().form];
    const Disk& d = disk_of(form, test::dos_files(setup));
    // The image before, after a whole run and, for adl, after its player step alone.
    std::vector<Bytes> whole_states{masked(d.bytes, d.fat, d.folder)};
    std::set<unsigned> points;
    for (const std::string& m : mode == "adl" ? std::vector<std::string>{"ad", "adl"} : std::vector<std::string>{"ad"}) {
        const KillFixture f(d, m, setup);
        std::vector<std::string> log;
        trace_operations(&log);
        const test::InProcess o = test::run_in_process(f.args(m, form.typed));
        trace_operations(nullptr);
        ASSERT_EQ(o.status, exit_ok) << o.err;
        whole_states.push_back(masked(test::read_file(f.file), d.fat, d.folder));
        points = kill_points(log, f.dir.str());
    }
    Seen seen;
    for (const unsigned n : points) {
        if (seen.through)
            break;
        SCOPED_TRACE(mode + ", " + form.what + ", killed at operation " + std::to_string(n));
        kill_once(d, form, setup, whole_states, n, seen);
        if (HasFailure())
            return;
    }
    EXPECT_TRUE(seen.through);
    EXPECT_TRUE(seen.journal && seen.put_back);
}

INSTANTIATE_TEST_SUITE_P(Fat, Killed,
                         testing::Values(Kill{"ad", test::Layout::every_file, 0}, Kill{"adl", test::Layout::every_file, 0},
                                         Kill{"ad", test::Layout::for_mode, 0}, Kill{"adl", test::Layout::for_mode, 0},
                                         Kill{"ad", test::Layout::for_mode, 4}),
                         [](const testing::TestParamInfo<Kill>& p) { return name_of(p.param); });

#endif

} // namespace
} // namespace kaldoc
