// Whole runs through disk images as the program writes them: raw images
// changed in place under their rollback journal (inode and links kept),
// the journal a kill leaves put back by the next run, packed floppies, -b,
// and the DOS side in FAT images of every form, alone and with the Amiga
// side in an image too.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/cli.h"
#include "fat/volume.h"
#include "fat_make.h"
#include "rdb_make.h"
#include "store/test_hooks.h"
#include "fs/volume.h"
#include "image_support.h"
#include "support.h"

namespace kaldoc {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::SaveSetup;
using test::Snapshot;

constexpr std::string_view put_back_line = "put back the blocks an earlier run left half written";
constexpr std::string_view pending_line = "blocks an earlier run left half written; a conversion would put them back";

[[maybe_unused]] std::string rollback_of(const fs::path& image)
{
    return (image.parent_path() / ("." + image.filename().string() + ".kaldoc-rollback")).string();
}

[[maybe_unused]] std::vector<std::string> with_program(std::vector<std::string> args)
{
    args.insert(args.begin(), "kaldoc");
    return args;
}

// The full path of an installed tool, or "".
std::string tool(const std::string& name)
{
    std::string why_not;
    return test::find_tool(name, why_not);
}

// ---- FAT images of the DOS side ---------------------------------------------

enum class Form { floppy12, mbr16, mbr32, vhd16, mkfs12 };

struct FormRow {
    const char* name;
    Form form;
    const char* folder; // where the save lies inside: "" the root
    const char* inner;  // the path after the image, as the user types it
};

const FormRow forms[] = {
    {"FAT12 floppy", Form::floppy12, "", ""},
    {"FAT16 MBR disk, C: named", Form::mbr16, "GAME", "C:/GAME"},
    {"FAT32 MBR disk", Form::mbr32, "GAME", "GAME"},
    {"FAT16 fixed VHD", Form::vhd16, "", ""},
};

// A floppy made by mkfs.fat and filled by mcopy, where they are installed.
const FormRow mkfs_floppy{"FAT12 floppy of mkfs.fat and mcopy", Form::mkfs12, "", ""};

bool have_mkfs()
{
    return !tool("mkfs.fat").empty() && !tool("mcopy").empty();
}

struct FatImage {
    Bytes bytes;
    std::uint64_t volume_at = 0; // where the volume starts, for fsck.fat
    std::uint64_t volume_size = 0;
};

// A FAT image of `form` holding `files` in `folder`, made by the project's
// builder.
FatImage fat_image(Form form, const std::vector<std::pair<std::string, const Bytes*>>& files,
                   const std::string& folder)
{
    namespace fm = fat_make;
    if (form == Form::mkfs12) {
        // Made once: mkfs.fat and mcopy take longer than a run.
        static std::map<std::vector<std::pair<std::string, const Bytes*>>, FatImage> made;
        if (const auto it = made.find(files); it != made.end())
            return it->second;
        const test::TempDir dir;
        const std::string file = dir.file("floppy.img");
        const test::ToolRun mkfs = test::run_tool(tool("mkfs.fat"), {"-C", "-F", "12", "--invariant", file, "1440"});
        EXPECT_EQ(mkfs.status, 0) << mkfs.err;
        for (const auto& [name, bytes] : files) {
            // Dated long ago (-m keeps it): a run dating a file in the same two
            // seconds as mcopy did would leave its entry's sector unchanged and
            // move the operations the sweep stops at.
            test::write_file(dir.path() / name, *bytes);
            constexpr std::chrono::seconds year_2020{1577836800};
            fs::last_write_time(dir.path() / name, std::chrono::file_clock::from_sys(std::chrono::sys_seconds{year_2020}));
            const test::ToolRun copied =
                test::run_tool(tool("mcopy"), {"-m", "-i", file, dir.file(name), "::" + name});
            EXPECT_EQ(copied.status, 0) << copied.err;
        }
        FatImage out;
        out.bytes = test::read_file(file);
        out.volume_size = out.bytes.size();
        return made.emplace(files, out).first->second;
    }
    fm::Format f = fm::floppy_144();
    if (form == Form::mbr16 || form == Form::vhd16) {
        f = fm::Format{};
        f.type = fm::Type::fat16;
        f.sectors = 32768;
    } else if (form == Form::mbr32) {
        f = fm::Format{};
        f.type = fm::Type::fat32;
        f.sectors = 70000;
        f.sectors_per_cluster = 1;
    }
    constexpr std::int64_t when = 1766448000;
    fm::Builder b(f, when);
    std::string why;
    EXPECT_TRUE(b.valid(why)) << why;
    if (!folder.empty()) {
        EXPECT_TRUE(b.folder(folder, why)) << why;
    }
    for (const auto& [name, bytes] : files)
        EXPECT_TRUE(b.file(folder, name, *bytes, why)) << name << ": " << why;
    FatImage out;
    if (form == Form::floppy12) {
        out.bytes = b.image().flat();
        out.volume_size = out.bytes.size();
        return out;
    }
    fm::Sparse disk;
    std::vector<std::uint64_t> starts;
    EXPECT_TRUE(fm::mbr_disk({{&b, 0}}, 0, disk, why, &starts)) << why;
    out.volume_at = starts.empty() ? 0 : starts[0] * fm::sector_size;
    out.volume_size = f.sectors * fm::sector_size;
    if (form == Form::vhd16)
        fm::add_vhd_footer(disk, when);
    out.bytes = disk.flat();
    return out;
}

// The files `names` inside a FAT image's folder, through the FAT reader;
// a missing one is absent from the result.
std::map<std::string, Bytes> fat_files(const Bytes& image, const std::string& inner, const std::vector<std::string>& names)
{
    test::MemoryDevice device(image);
    std::string path = inner, why;
    std::unique_ptr<Volume> volume;
    std::map<std::string, Bytes> out;
    if (!fat::open(device, path, volume, why)) {
        ADD_FAILURE() << why;
        return out;
    }
    for (const std::string& name : names) {
        VolumeFile f;
        bool found = false;
        EXPECT_TRUE(volume->find(path, name, f, found, why)) << why;
        if (!found)
            continue;
        Bytes b(static_cast<std::size_t>(f.size));
        EXPECT_TRUE(volume->read(f, 0, b, why)) << why;
        out[name] = std::move(b);
    }
    return out;
}

// fsck.fat -n and mtools' mtype on the written image, where installed: the
// volume needs no repair and mtype reads every file as `want` holds it.
void outside_tools_agree(const fs::path& image, const FatImage& made, const std::string& folder,
                         const std::map<std::string, Bytes>& want)
{
    const std::string fsck = tool("fsck.fat"), mtype = tool("mtype");
    if (fsck.empty() || mtype.empty())
        return;
    const Bytes now = test::read_file(image);
    const fs::path volume = image.string() + ".volume";
    test::write_file(volume, std::span(now).subspan(static_cast<std::size_t>(made.volume_at),
                                                     static_cast<std::size_t>(made.volume_size)));
    const test::ToolRun checked = test::run_tool(fsck, {"-n", volume.string()});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    for (const auto& [name, bytes] : want) {
        std::string inside = "::";
        if (!folder.empty())
            inside += folder + "/";
        inside += name;
        const test::ToolRun typed = test::run_tool(mtype, {"-i", volume.string(), inside});
        EXPECT_EQ(typed.status, 0) << name << typed.err;
        const Bytes got(reinterpret_cast<const std::byte*>(typed.out.data()),
                        reinterpret_cast<const std::byte*>(typed.out.data()) + typed.out.size());
        EXPECT_TRUE(got == bytes) << name << ": mtype reads other bytes";
    }
    fs::remove(volume);
}

std::vector<std::string> names_of(const Snapshot& s)
{
    std::vector<std::string> out;
    for (const auto& [name, bytes] : s)
        out.push_back(name);
    return out;
}

// ---- Raw images rewritten in place ------------------------------------------------

#ifndef _WIN32
// The image is changed where it lies: the same inode, its hard link sees the
// new bytes, its bits kept; with -b a whole copy of the old image beside it.
TEST(ImageInPlace, KeepsInodeLinksAndBitsWithOrWithoutBackup)
{
    for (const bool backup : {false, true}) {
        SCOPED_TRACE(backup ? "-b" : "plain");
        SaveSetup setup{"dal", test::Layout::every_file, backup, true, 1};
        const test::SaveSet s(setup);
        const test::TempDir other;
        const fs::path image = s.amiga.path() / "save.adf";
        const Bytes old = test::read_file(image);
        fs::create_hard_link(image, other.path() / "link.adf");
        fs::permissions(image, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        struct stat before {};
        ASSERT_EQ(::stat(image.c_str(), &before), 0);
        const test::Run got = test::run_kaldoc(s.program_args());
        ASSERT_EQ(got.status, exit_ok) << got.err;
        struct stat after {};
        ASSERT_EQ(::stat(image.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_nlink, 2u);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        const Bytes now = test::read_file(image);
        EXPECT_TRUE(now != old);
        EXPECT_TRUE(test::read_file(other.path() / "link.adf") == now);
        EXPECT_EQ(test::differing(s.state(), test::reference(setup).complete), "");
        EXPECT_EQ(s.leftovers(), "");
        EXPECT_EQ(fs::exists(s.amiga.path() / "save.adf.~1~"), backup);
        if (backup) {
            EXPECT_TRUE(test::read_file(s.amiga.path() / "save.adf.~1~") == old);
        }
    }
}
#endif

// ---- Packed floppies ---------------------------------------------------------------

Bytes gzipped(const Bytes& plain)
{
    uLongf size = compressBound(static_cast<uLong>(plain.size())) + 64;
    Bytes out(size);
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(plain.data())); // NOLINT(cppcoreguidelines-pro-type-const-cast)
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

Bytes gunzipped(const Bytes& packed)
{
    Bytes out(2 << 20);
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(packed.data())); // NOLINT(cppcoreguidelines-pro-type-const-cast)
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

// Each mode through save.adz and save.adf.gz gives what it gives through the
// plain floppy: the same DOS files, and packed again, the same image.
TEST(ImagePacked, RoundTripsEqualThePlainFloppysRuns)
{
    for (const std::string mode : {"ad", "da", "adl", "dal"}) {
        SaveSetup setup{mode, test::Layout::every_file, false, true, 1};
        const test::SaveResult& ref = test::reference(setup);
        for (const std::string name : {"save.adz", "save.adf.gz"}) {
            std::string trace = mode;
            trace += ' ';
            trace += name;
            SCOPED_TRACE(trace);
            const test::SaveSet s(setup);
            const fs::path plain = s.amiga.path() / "save.adf";
            const fs::path packed = s.amiga.path() / name;
            test::write_file(packed, gzipped(test::read_file(plain)));
            fs::remove(plain);
            const test::Run got = test::run_kaldoc({mode, packed.string(), s.dos.str()});
            ASSERT_EQ(got.status, exit_ok) << got.err;
            EXPECT_EQ(got.out, ref.out);
            test::SaveState now = s.state();
            now.amiga.erase(name);
            now.amiga["save.adf"] = gunzipped(test::read_file(packed));
            EXPECT_EQ(test::differing(now, ref.complete), "");
            EXPECT_EQ(s.leftovers(), "");
        }
    }
}

TEST(ImagePacked, DmsIsRefusedUntouched)
{
    const test::TempDir dir, dos;
    Bytes dms = test::pattern(4000, 3);
    std::memcpy(dms.data(), "DMS!", 4);
    test::write_file(dir.path() / "save.dms", dms);
    test::fill_dos(dos.path(), SaveSetup{});
    const Snapshot dos_before = test::snapshot(dos.path());
    const Snapshot before = test::snapshot(dir.path());
    for (const std::string mode : {"ad", "da"}) {
        const test::Run got = test::run_kaldoc({mode, dir.file("save.dms"), dos.str()});
        EXPECT_EQ(got.status, exit_failure);
        EXPECT_EQ(got.err, "kaldoc: " + dir.file("save.dms") +
                               ": a DMS archive, not a disk image; unpack it with xdms first\n");
        EXPECT_TRUE(test::snapshot(dir.path()) == before);
        EXPECT_TRUE(test::snapshot(dos.path()) == dos_before);
    }
}

// ---- The DOS side in FAT images ------------------------------------------------------

// A save set whose DOS side is a FAT image dos.img of one form (and whose
// Amiga side may be a floppy image too).
struct FatSet {
    FatSet(const std::string& m, const FormRow& row, bool amiga_image)
        : setup{m, test::Layout::every_file, false, amiga_image, 1}, form(row)
    {
        test::fill_amiga(amiga.path(), setup);
        made = fat_image(row.form, test::dos_files(setup), row.folder);
        test::write_file(image(), made.bytes);
    }
    [[nodiscard]] fs::path image() const { return dos.path() / "dos.img"; }
    [[nodiscard]] std::string amiga_side() const
    {
        return setup.image ? (amiga.path() / "save.adf").string() : amiga.str();
    }
    [[nodiscard]] std::string dos_side() const
    {
        return image().string() + (std::string(form.inner).empty() ? "" : "/" + std::string(form.inner));
    }
    [[nodiscard]] std::vector<std::string> args() const { return {setup.mode, amiga_side(), dos_side()}; }
    // The DOS files inside, as a folder's snapshot would hold them.
    [[nodiscard]] std::map<std::string, Bytes> dos_files(const std::vector<std::string>& names) const
    {
        return fat_files(test::read_file(image()), form.inner, names);
    }
    [[nodiscard]] std::string leftovers() const { return test::leftovers(amiga.path()) + test::leftovers(dos.path()); }

    SaveSetup setup;
    FormRow form;
    test::TempDir amiga, dos;
    FatImage made;
};

// ad, adl, da, dal with the DOS side in every FAT form, the Amiga side in a
// folder or in a floppy image: the same files as the same run on folders,
// the volume sound to fsck.fat, mtools reading the files alike.
TEST(ImageFat, EveryModeInEveryFormGivesWhatFoldersGive)
{
    for (const bool amiga_image : {false, true}) {
        for (const std::string mode : {"ad", "adl", "da", "dal"}) {
            SaveSetup folders{mode, test::Layout::every_file, false, amiga_image, 1};
            const test::SaveResult& ref = test::reference(folders);
            const std::vector<std::string> names = names_of(ref.complete.dos);
            std::vector<FormRow> rows(std::begin(forms), std::end(forms));
            if (have_mkfs())
                rows.push_back(mkfs_floppy);
            for (const FormRow& row : rows) {
                SCOPED_TRACE(mode + ", " + row.name + (amiga_image ? ", Amiga side in a floppy" : ""));
                const FatSet s(mode, row, amiga_image);
                const test::Run got = test::run_kaldoc(s.args());
                ASSERT_EQ(got.status, exit_ok) << got.err;
                EXPECT_EQ(got.err, "");
                EXPECT_EQ(got.out, ref.out);
                const std::map<std::string, Bytes> dos = s.dos_files(names);
                EXPECT_EQ(test::differing(Snapshot(dos.begin(), dos.end()), ref.complete.dos), "");
                EXPECT_EQ(test::differing(test::SaveState{test::visible(s.amiga.path()), {}},
                                          test::SaveState{ref.complete.amiga, {}}),
                          "");
                EXPECT_EQ(s.leftovers(), "");
                if (mode[0] == 'a')
                    outside_tools_agree(s.image(), s.made, row.folder, dos);
            }
        }
    }
}

// ---- Killed at every operation ----------------------------------------------------

#ifndef _WIN32

// One image target of the kill sweep: the Amiga side in a floppy (da, dal)
// or the DOS side in a FAT16 disk (ad, adl).
struct Target {
    std::string mode;
    bool fat = false;
    bool rdb = false; // the floppy's volume as partition DH0 of a hard-disk file
    bool mkfs = false; // the FAT image a floppy of mkfs.fat and mcopy, not a FAT16 disk of ours
};

std::string name_of(const Target& t)
{
    return t.mode + (t.mkfs ? "_fat12_of_mkfs" : t.fat ? "_fat16" : t.rdb ? "_rdb_partition" : "_floppy");
}

void PrintTo(const Target& t, std::ostream* os)
{
    *os << name_of(t);
}

// A hard-disk file whose partition DH0 holds the floppy `adf` block for
// block (80 cylinders of 2 x 11 blocks), after a Rigid Disk Block; `at` is
// where the partition starts.
Bytes rdb_disk(const Bytes& adf, std::uint64_t& at)
{
    rdb::PartitionPlan dh0;
    dh0.drive = "DH0";
    dh0.dos_type = static_cast<std::uint32_t>(adf[0]) << 24 | static_cast<std::uint32_t>(adf[1]) << 16 |
                   static_cast<std::uint32_t>(adf[2]) << 8 | static_cast<std::uint32_t>(adf[3]);
    dh0.cylinders = 80;
    dh0.contents = adf;
    rdb::PartitionPlan dh1;
    dh1.drive = "DH1";
    dh1.cylinders = 20;
    dh1.volume = "WORK";
    rdb::Made made;
    std::string why;
    EXPECT_TRUE(rdb::make_rdb(rdb::Geometry{}, {dh0, dh1}, made, why)) << why;
    Bytes disk = made.flat();
    at = 0;
    for (std::uint64_t o = 0; o + adf.size() <= disk.size(); o += 512)
        if (std::equal(adf.begin(), adf.begin() + 1024, disk.begin() + static_cast<std::ptrdiff_t>(o))) {
            at = o;
            break;
        }
    EXPECT_NE(at, 0u);
    return disk;
}

// A fixture of either kind, with what it takes to look at its image.
class Fixture {
public:
    explicit Fixture(const Target& t) : target_(t)
    {
        if (t.fat) {
            fat_ = std::make_unique<FatSet>(t.mode, t.mkfs ? mkfs_floppy : forms[1], false);
            test::fill_amiga(spare_.path(), fat_->setup);
        } else {
            set_ = std::make_unique<test::SaveSet>(SaveSetup{t.mode, test::Layout::every_file, false, true, 1});
        }
        if (t.rdb) {
            const fs::path adf = set_->amiga.path() / "save.adf";
            test::write_file(image(), rdb_disk(test::read_file(adf), part_at_));
            fs::remove(adf);
        }
    }
    [[nodiscard]] std::vector<std::string> args() const
    {
        if (fat_)
            return fat_->args();
        return {target_.mode, amiga_side(), set_->dos.str()};
    }
    [[nodiscard]] std::string amiga_side() const
    {
        return target_.rdb ? image().string() + "/DH0" : set_->amiga_side();
    }
    // The save set as a floppy's would be: the partition as save.adf.
    [[nodiscard]] test::SaveState state() const
    {
        test::SaveState now = set_->state();
        if (target_.rdb) {
            const Bytes disk = now.amiga.at("games.hdf");
            now.amiga.erase("games.hdf");
            now.amiga["save.adf"] = Bytes(disk.begin() + static_cast<std::ptrdiff_t>(part_at_),
                                          disk.begin() + static_cast<std::ptrdiff_t>(part_at_ + std::uint64_t{1760} * 512));
        }
        return now;
    }
    // A run that only reads the image: the other direction, into a folder
    // of its own.
    [[nodiscard]] std::vector<std::string> reader() const
    {
        if (fat_)
            return {"da", spare_.str(), fat_->dos_side()};
        return {"ad", amiga_side(), spare_.str()};
    }
    [[nodiscard]] fs::path image() const
    {
        return fat_ ? fat_->image() : set_->amiga.path() / (target_.rdb ? "games.hdf" : "save.adf");
    }
    [[nodiscard]] std::string leftovers() const { return fat_ ? fat_->leftovers() : set_->leftovers(); }

    // Which steps the image shows done, each wholly, or "mixed".
    [[nodiscard]] std::string whole(const test::SaveResult& ref) const
    {
        return fat_ ? whole_fat(ref) : whole_amiga(ref);
    }

private:
    [[nodiscard]] std::string whole_amiga(const test::SaveResult& ref) const
    {
        const bool levels = test::levels_mode(target_.mode);
        for (const bool p : {false, true})
            for (const bool l : {false, true})
                if ((levels || !l) && test::differing(state(), test::wanted(ref, p, l)).empty())
                    return std::string(p ? "players" : "") + (l ? "levels" : "");
        return "mixed";
    }

    // One step's DOS files inside the image: all as before, all as the
    // complete run made them, or neither.
    enum class Whole { old, fresh, mixed };
    [[nodiscard]] static Whole step_in(const std::map<std::string, Bytes>& got, const test::SaveResult& ref, bool players)
    {
        bool old = true, fresh = true;
        for (const auto& [name, bytes] : ref.complete.dos) {
            if (test::player_file(name) != players)
                continue;
            const auto it = got.find(name);
            const auto was = ref.before.dos.find(name);
            const bool there = it != got.end();
            fresh = fresh && there && it->second == bytes;
            old = old && (was == ref.before.dos.end() ? !there : there && it->second == was->second);
        }
        return old ? Whole::old : fresh ? Whole::fresh : Whole::mixed;
    }

    [[nodiscard]] std::string whole_fat(const test::SaveResult& ref) const
    {
        const std::map<std::string, Bytes> got = fat_->dos_files(names_of(ref.complete.dos));
        std::string out;
        for (const bool players : {true, false}) {
            const Whole w = step_in(got, ref, players);
            if (w == Whole::mixed)
                return "mixed";
            if (w == Whole::fresh)
                out += players ? "players" : "levels";
        }
        return out;
    }

    Target target_;
    test::TempDir spare_; // the reading run's other side
    std::unique_ptr<test::SaveSet> set_;
    std::unique_ptr<FatSet> fat_;
    std::uint64_t part_at_ = 0;
};

// The reference of a target (for the FAT one, the folder run's files), and
// where the sweep stops a run: at every operation that writes, syncs,
// renames, removes or locks (of a run of block writes to one file, the
// first and the last), and at every 25th operation besides (dal and adl
// read 111 files and write hundreds of blocks).
struct Swept {
    const test::SaveResult* ref = nullptr;
    std::vector<unsigned> points;
};

const Swept& reference_of(const Target& t)
{
    static std::map<std::string, Swept> made;
    const std::string key = t.mode + (t.mkfs ? "mkfs" : t.fat ? "fat" : t.rdb ? "rdb" : "adf");
    if (const auto it = made.find(key); it != made.end())
        return it->second;
    Swept out;
    out.ref = &test::reference(SaveSetup{t.mode, test::Layout::every_file, false, !t.fat, 1});
    const Fixture f(t);
    const std::vector<std::string> args = with_program(f.args());
    std::vector<std::string> log;
    trace_operations(&log);
    EXPECT_EQ(test::in_process([&args] { return run(args); }).status, exit_ok);
    trace_operations(nullptr);
    for (std::size_t i = 0; i < log.size(); ++i) {
        const std::string what = log[i].substr(0, log[i].find(' '));
        const bool looks = what == "read" || what == "look" || what == "open" || what == "close" || what.starts_with("stat");
        // Of a run of the same operation on one file (the journal's or the
        // image's block writes), its first, its last and every 25th.
        const bool inside_run = i > 0 && i + 1 < log.size() && log[i - 1] == log[i] && log[i + 1] == log[i];
        if ((!looks && !inside_run) || i % 25 == 0)
            out.points.push_back(static_cast<unsigned>(i + 1));
    }
    return made.emplace(key, std::move(out)).first->second;
}

// Killed at operation `n`, where the journal stands whole and nothing is
// written in place yet: the journal cut short by a byte, as a kill while it
// was written leaves it, is dropped by the next run without a line, and the
// image stays as it was.
bool torn_is_dropped(const Target& t, unsigned n, const Bytes& original, const std::string& what)
{
    const Fixture f(t);
    const std::vector<std::string> args = with_program(f.args());
    static_cast<void>(test::fork_call([&args] { return run(args); }, n, SIGKILL));
    const std::string journal = rollback_of(f.image());
    EXPECT_TRUE(fs::exists(journal) && fs::file_size(journal) > 0) << what;
    fs::resize_file(journal, fs::file_size(journal) - 1);
    const test::Run next = test::run_kaldoc(f.reader());
    EXPECT_EQ(next.status, exit_ok) << what << ", torn: " << next.err;
    EXPECT_EQ(next.err.find(put_back_line), std::string::npos) << what << ", torn: " << next.err;
    EXPECT_FALSE(fs::exists(journal)) << what << ", torn";
    EXPECT_TRUE(test::read_file(f.image()) == original) << what << ", torn";
    return true;
}

using KilledInAnImage = test::InMemoryWith<Target>;

// SIGKILL at every operation of a run into an image: where a whole journal
// is left, -n reports it and changes nothing; one the kill cut short -n
// passes over, and the image is as it was. The next run, reading or
// writing, puts a whole one back (with its line) or drops a torn one; the
// image then shows every step wholly old or wholly new, and a writing run
// ends complete.
TEST_P(KilledInAnImage, TheNextRunLeavesItWhollyOldOrNew)
{
    const Target& t = GetParam();
    if (t.mkfs && !have_mkfs())
        GTEST_SKIP() << "mkfs.fat or mcopy not installed";
    const Swept& swept = reference_of(t);
    const test::SaveResult& ref = *swept.ref;
    ASSERT_FALSE(swept.points.empty());
    unsigned put_back = 0;
    bool torn_seen = false, cut_short_seen = false;
    for (const unsigned n : swept.points) {
        const std::string what = t.mode + ", killed at operation " + std::to_string(n);
        const Fixture f(t);
        const Bytes original = test::read_file(f.image());
        const std::vector<std::string> args = with_program(f.args());
        const test::Forked killed = test::fork_call([&args] { return run(args); }, n, SIGKILL);
        ASSERT_FALSE(killed.exited) << what << ": not killed";
        const std::string journal = rollback_of(f.image());
        bool pending = false;
        if (fs::exists(journal)) {
            const Bytes image = test::read_file(f.image());
            std::vector<std::string> dry_args = f.args();
            dry_args.insert(dry_args.begin(), "-n");
            const test::Run looked = test::run_kaldoc(dry_args);
            pending = looked.out.find(pending_line) != std::string::npos;
            if (!pending) {
                // Killed while the journal was written: the next run drops
                // it, and the checks below find no step mixed.
                cut_short_seen = true;
            } else if (!torn_seen && image == original) {
                torn_seen = torn_is_dropped(t, n, original, what);
            }
            EXPECT_TRUE(test::read_file(f.image()) == image) << what << ": -n wrote";
            EXPECT_TRUE(fs::exists(journal)) << what << ": -n removed the journal";
        }
        const bool again = n % 2 == 0;
        const test::Run next = test::run_kaldoc(again ? f.args() : f.reader());
        EXPECT_EQ(next.status, exit_ok) << what << ": " << next.err;
        EXPECT_EQ(next.err.find(put_back_line) != std::string::npos, pending) << what << ": " << next.err;
        EXPECT_FALSE(fs::exists(journal)) << what;
        EXPECT_EQ(f.leftovers(), "") << what;
        const std::string done = f.whole(ref);
        EXPECT_NE(done, "mixed") << what;
        if (again) {
            EXPECT_EQ(done, test::levels_mode(t.mode) ? "playerslevels" : "players") << what;
        }
        put_back += pending ? 1 : 0;
        if (HasFailure())
            return;
    }
    EXPECT_GT(put_back, 0u) << "no kill left a journal to put back";
    EXPECT_TRUE(torn_seen) << "no kill left a whole journal before the first write in place";
    EXPECT_TRUE(cut_short_seen) << "no kill left a journal cut short";
}

// An I/O error at each of those operations: the run fails with its lines
// or gets through; the image is then wholly old or new for each step (a
// journal a failed put-back left is dealt with by the next run), and the
// same run after it ends complete.
TEST_P(KilledInAnImage, AFailureAtAnyOperationLeavesItWhole)
{
    const Target& t = GetParam();
    if (t.mkfs && !have_mkfs())
        GTEST_SKIP() << "mkfs.fat or mcopy not installed";
    const Swept& swept = reference_of(t);
    const test::SaveResult& ref = *swept.ref;
    for (const unsigned n : swept.points) {
        const std::string what = t.mode + ", failing at operation " + std::to_string(n);
        const Fixture f(t);
        const std::vector<std::string> args = with_program(f.args());
        fail_operation(n);
        const test::InProcess failed = test::in_process([&args] { return run(args); });
        fail_operation(0);
        EXPECT_TRUE(failed.status == exit_ok || (failed.status == exit_failure && !failed.err.empty()))
            << what << ": " << failed.status << " " << failed.err;
        if (!fs::exists(rollback_of(f.image()))) {
            EXPECT_NE(f.whole(ref), "mixed") << what << ": " << failed.err;
        }
        const test::Run next = test::run_kaldoc(f.args());
        EXPECT_EQ(next.status, exit_ok) << what << ": " << next.err;
        EXPECT_EQ(f.whole(ref), test::levels_mode(t.mode) ? "playerslevels" : "players") << what;
        EXPECT_EQ(f.leftovers(), "") << what;
        if (HasFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Images, KilledInAnImage,
                         testing::Values(Target{"da"}, Target{"dal"}, Target{"da", false, true},
                                         Target{"dal", false, true}, Target{"ad", true}, Target{"adl", true},
                                         Target{"ad", true, false, true}),
                         [](const testing::TestParamInfo<Target>& p) { return name_of(p.param); });

#endif

} // namespace
} // namespace kaldoc
