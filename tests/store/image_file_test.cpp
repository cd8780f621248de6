// The image file on the host: a raw floppy changed in place under its
// rollback journal, keeping its inode and links; a gzip floppy unpacked and
// packed again; archives and oversized or damaged packed files refused; the
// whole-image backup; and a commit that fails or is killed at any operation
// leaving the image wholly old or wholly new for the next open.
#include <gtest/gtest.h>

// zlib's input pointers const, as the data given to it is.
#define ZLIB_CONST
#include <zlib.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "adf_make.h"
#include "amiga/volume.h"
#include "store/fileio.h"
#include "store/image_file.h"
#include "store/io_ops.h"
#include "store/rollback.h"
#include "image_support.h"
#include "store/test_hooks.h"
#include "support.h"

namespace kaldoc {
namespace {

namespace fs = std::filesystem;
using test::all_error_lines;
using test::Bytes;
using test::nth_image_write;
using test::stderr_of;
using test::TempDir;

// Runs ImageFile against floppy images in a temporary folder and compares the result with bytes
// worked out without it. Disk writes the image and holds its unpacked content before and after one
// fixed change; convert takes the image through open, volume, change, backup and commit. The
// sweeps at the end first count a clean run's operations, then repeat the run on a fresh Disk with
// one operation failing or killing it, and after_next_open judges what is left. Fault and trace
// hooks are global, so a test has to clear them before it looks at the image.
constexpr std::int64_t built_at = 1700000000;
constexpr std::int64_t changed_at = 1710000000;

// Equal seeds have to give equal bytes, since tests compare what they read back with a fresh
// player(9). Seed 1 is the old save and 9 the new one, both 3000 bytes, so the rewrite keeps the
// file's length.
Bytes player(unsigned seed)
{
    return test::pattern(3000, seed);
}

// A floppy with a save in DATA and a file beside it.
Bytes floppy(adf::Density density = adf::Density::dd)
{
    // Failures are thrown because gtest's ASSERT macros only work in functions returning void, and
    // this one returns the image.
    adf::Builder b(density, 1, adf::date_of(built_at));
    std::string why;
    if (!b.folder("DATA", why) || !b.file("DATA", "PHIL_03", player(1), why) ||
        !b.file("", "NOTES", test::pattern(700, 2), why))
        throw std::runtime_error(why);
    return b.image();
}

// What a conversion does to the volume: DATA/PHIL_03 rewritten.
bool change(Volume& v, std::string& why)
{
    // The volume is checked after the write, so a rewrite that leaves its structure unsound counts
    // as a failed change too. The new blocks are then fetched through changes().
    return v.write("DATA", "PHIL_03", player(9), changed_at, why) && v.check(why);
}

// The image a change must give, made without ImageFile.
Bytes changed(const Bytes& image)
{
    test::MemoryDevice m(image);
    std::string inner = "DATA", why;
    std::unique_ptr<Volume> v;
    if (!amiga::open(m, inner, v, why) || !change(*v, why))
        throw std::runtime_error(why);
    Bytes out = image;
    // Each change is an offset into the image and the bytes that belong there. The copy never
    // grows the image, so offset plus length has to stay within it; where two changes overlap, the
    // later one wins.
    for (const Change& c : v->changes())
        std::copy(c.bytes.begin(), c.bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(c.offset));
    return out;
}

// Packs data as one gzip file of `members` concatenated streams, which the format lets a reader
// join into one content. `members` must not be 0, as it divides. No name or time is put in the
// header, so the same input packs to the same bytes, and after_next_open relies on that when it
// compares a backup with gzip(d.before).
Bytes gzip(const Bytes& data, std::size_t members = 1)
{
    Bytes out;
    // Rounded up, so the last member takes what is left: 1802240 bytes in 3 members give 600747,
    // 600747 and 600746.
    const std::size_t part = (data.size() + members - 1) / members;
    // Empty data still needs one pass to give a valid empty stream. `part` is 0 then, so `at`
    // would never advance; the break at the end of the body stops the loop.
    for (std::size_t at = 0; at < data.size() || (at == 0 && data.empty()); at += part) {
        const std::size_t n = std::min(part, data.size() - at);
        z_stream z{};
        // Adding 16 to the window bits asks zlib for a gzip header and trailer in place of its
        // own.
        if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("deflateInit2");
        // Taken after deflateInit2, the bound is large enough for a single deflate call with
        // Z_FINISH to end the stream, so any result but Z_STREAM_END is an error.
        Bytes buf(deflateBound(&z, static_cast<uLong>(n)));
        z.next_in = reinterpret_cast<const Bytef*>(data.data() + at);
        z.avail_in = static_cast<uInt>(n);
        z.next_out = reinterpret_cast<Bytef*>(buf.data());
        z.avail_out = static_cast<uInt>(buf.size());
        const int r = deflate(&z, Z_FINISH);
        buf.resize(z.total_out);
        // The stream is freed before the result is judged, so the throw below does not leave it
        // allocated.
        deflateEnd(&z);
        if (r != Z_STREAM_END)
            throw std::runtime_error("deflate");
        out.insert(out.end(), buf.begin(), buf.end());
        if (data.empty())
            break;
    }
    return out;
}

// Stricter than a gzip reader: inflate stops at the end of the first member, so a second member or
// trailing bytes leave avail_in above 0 and throw. A commit's output therefore passes only as one
// member, however many the image had when it was read.
Bytes gunzip(const Bytes& data)
{
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        throw std::runtime_error("inflateInit2");
    // 4194304 bytes, more than twice the largest floppy's 1802240. Content that does not fit never
    // reaches Z_STREAM_END and is reported as not whole.
    Bytes out(4u << 20);
    z.next_in = reinterpret_cast<const Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int r = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    const bool whole = r == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    if (!whole)
        throw std::runtime_error("not one whole gzip stream");
    return out;
}

// The image on the host, beside a file that nothing may touch.
struct Disk {
    // Declared first because members are initialised in this order and `path` is made from `dir`.
    TempDir dir;
    std::string path;
    Bytes before, after; // the image itself, unpacked

    // `packed` changes only what is written to the file; `before` and `after` stay unpacked. To
    // compare a packed Disk's bytes() with them, unpack it first.
    explicit Disk(const Bytes& image, bool packed = false, const std::string& name = "disk.adf")
        : path(dir.file(name)), before(image), after(changed(image))
    {
        test::write_file(test::path_of(path), packed ? gzip(image) : image);
        test::write_file(dir.path() / "notes.txt", test::shared_pattern(100, 7));
    }

    [[nodiscard]] Bytes bytes() const { return test::read_file(test::path_of(path)); }
    [[nodiscard]] std::string journal() const { return detail::rollback_journal(path); }
    [[nodiscard]] bool journal_left() const
    {
        // symlink_status does not follow links, so a dangling link under the journal's name still
        // counts as left. With an error code it does not throw, and a status that cannot be read
        // counts as no journal.
        std::error_code ec;
        return fs::exists(fs::symlink_status(test::path_of(journal()), ec));
    }
    [[nodiscard]] std::string backup() const { return dir.file("disk.adf.~1~"); }

    // Every other name in the folder.
    [[nodiscard]] std::vector<std::string> others() const
    {
        // The folder is listed in no set order, so the lists compared with this one hold at most
        // one name. A test expecting two would have to sort them.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            const std::string name = test::text_of(e.path().filename());
            if (test::path_of(name) != test::path_of(path).filename() && name != "notes.txt")
                names.push_back(name);
        }
        // Checked here so that each test asking for the other names also proves the neighbouring
        // file untouched.
        EXPECT_EQ(test::read_file(dir.path() / "notes.txt"), test::shared_pattern(100, 7));
        return names;
    }
};

struct Options {
    bool dry_run = false;
    // Empty means no backup is made.
    std::string backup;
    // The name used in messages; when it is empty they carry the path.
    std::string shown;
};

// One conversion into the image, as the step makes it: 0 when done, 1
// after error lines. A gzip image's new bytes go to `packed`.
int convert(const std::string& path, Bytes& packed, const Options& o = {})
{
    // The order matters: the backup has to be taken before commit, which overwrites a raw image
    // where it lies. ImageFile's own calls print their error lines, while change only hands back
    // `why`, so that one is printed here.
    ImageFile f;
    if (!f.open(path, o.shown, true, o.dry_run))
        return 1;
    std::string inner = "DATA", why;
    std::unique_ptr<Volume> v;
    if (!f.open_volume(amiga::open, inner, v))
        return 1;
    if (!change(*v, why)) {
        error(path + "/" + why);
        return 1;
    }
    // Asked for in a dry run as well. ADryRunWritesNothing expects no backup file then, so
    // ImageFile has to hold back by itself.
    if (!o.backup.empty() && !f.backup(o.backup))
        return 1;
    return f.commit(v->changes(), packed) ? 0 : 1;
}

// The save file as a fresh open of the image reads it.
Bytes read_player(const std::string& path)
{
    ImageFile f;
    std::string inner = "DATA", why;
    std::unique_ptr<Volume> v;
    VolumeFile file;
    bool found = false;
    // A lookup can succeed and still find nothing, so `found` is tested apart from the result of
    // find.
    if (!f.open(path, {}, false, false) || !f.open_volume(amiga::open, inner, v) ||
        !v->find("DATA", "PHIL_03", file, found, why) || !found)
        throw std::runtime_error("cannot read PHIL_03 of " + path + ": " + why);
    Bytes out(file.size);
    if (!v->read(file, 0, out, why))
        throw std::runtime_error(why);
    return out;
}

// An inode number is unique only within its device, so both are needed to tell whether two opens
// reached the same file.
void file_id(const std::string& path, std::uint64_t& device, std::uint64_t& inode)
{
    os::Handle f = os::none;
    if (!os::open_read(path, f) || !os::file_id(f, device, inode))
        throw std::runtime_error("cannot open " + path);
    os::close(f);
}

// ---- Raw images ---------------------------------------------------------------------

TEST(ImageFileTest, ARawFloppyIsRewrittenInPlace)
{
    const Disk d(floppy());
    // Without a difference the comparisons below would also pass for a commit that wrote nothing.
    ASSERT_NE(d.before, d.after);
    // The link shows whether the file itself was rewritten: an image replaced by renaming a new
    // file over it would leave the second name with the old bytes.
    const std::string link = d.dir.file("second-name.adf");
    fs::create_hard_link(test::path_of(d.path), test::path_of(link));
#ifndef _WIN32
    ASSERT_EQ(::chmod(d.path.c_str(), 0640), 0);
#endif
    // The two pairs start out different, so ids that were never filled in cannot compare equal.
    std::uint64_t device = 0, inode = 0, device_after = 1, inode_after = 1;
    file_id(d.path, device, inode);

    Bytes packed;
    int status = 1;
    const std::string err = stderr_of([&] { status = convert(d.path, packed); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(packed.empty());
    EXPECT_EQ(d.bytes(), d.after);
    EXPECT_EQ(test::read_file(test::path_of(link)), d.after);
    file_id(d.path, device_after, inode_after);
    EXPECT_EQ(device_after, device);
    EXPECT_EQ(inode_after, inode);
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(d.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_nlink, 2u);
#endif
    EXPECT_EQ(read_player(d.path), player(9));
    EXPECT_EQ(d.others(), std::vector<std::string>{"second-name.adf"});
}

TEST(ImageFileTest, ADryRunWritesNothing)
{
    for (const bool packed_image : {false, true}) {
        SCOPED_TRACE(packed_image ? "gzip" : "raw");
        const Disk d(floppy(), packed_image);
        const Bytes file = d.bytes();
        // Starts with one byte so that finding it empty afterwards proves the commit cleared it.
        Bytes packed{std::byte{1}};
        Options o;
        o.dry_run = true;
        o.backup = d.backup();
        EXPECT_EQ(convert(d.path, packed, o), 0);
        EXPECT_TRUE(packed.empty());
        EXPECT_EQ(d.bytes(), file);
        EXPECT_EQ(d.others(), std::vector<std::string>{});
    }
}

TEST(ImageFileTest, AReadingOpenOfAFileItMayNotWriteCommitsNothing)
{
    const Disk d(floppy());
    ImageFile f;
    // Opened with writing off. The change still succeeds in the volume, and only commit refuses
    // it.
    ASSERT_TRUE(f.open(d.path, {}, false, false));
    std::string inner = "DATA", why;
    std::unique_ptr<Volume> v;
    ASSERT_TRUE(f.open_volume(amiga::open, inner, v));
    ASSERT_TRUE(change(*v, why)) << why;
    Bytes packed;
    const std::string err = stderr_of([&] { EXPECT_FALSE(f.commit(v->changes(), packed)); });
    EXPECT_EQ(err, "kaldoc: " + d.path + ": opened for reading only\n");
    EXPECT_EQ(d.bytes(), d.before);
}

// ---- The journal an earlier run left ---------------------------------------------

std::vector<std::string> traced_convert(const Bytes& image, bool packed_image, const Options& o = {})
{
    const Disk d(image, packed_image);
    Options here = o;
    // Callers cannot know the path of a disk made here, so a non-empty backup is just a request
    // and is replaced by this disk's own.
    if (!here.backup.empty())
        here.backup = d.backup();
    std::vector<std::string> log;
    Bytes packed;
    trace_operations(&log);
    const int status = convert(d.path, packed, here);
    // Tracing stops before `log` goes out of scope, since the hook holds a pointer to it. Only the
    // conversion lies between the two calls, so entry i of the log is operation i + 1 of a run.
    trace_operations(nullptr);
    EXPECT_EQ(status, 0);
    return log;
}

// A disk that stops answering from the image's second write on: the image
// half new, its journal left.
void leave_pending(const Disk& d, const std::vector<std::string>& log)
{
    // The log comes from another Disk. Its numbers hold here because the same image and options go
    // through the same operations.
    const unsigned at = nth_image_write(log, d.path, 1);
    // One failure would not leave a journal: the run would put the old blocks back itself, as
    // AnyFailingOperationLeavesTheImageWhole shows. Failing 64 operations in a row makes that
    // put-back fail too.
    for (unsigned n = at; n < at + 64; ++n)
        fail_operation(n, EIO);
    Bytes packed;
    static_cast<void>(stderr_of([&] { EXPECT_EQ(convert(d.path, packed), 1); }));
    fail_operation(0);
    // An ASSERT in a helper leaves only the helper; the calling test goes on.
    ASSERT_TRUE(d.journal_left());
    ASSERT_NE(d.bytes(), d.before);
    ASSERT_NE(d.bytes(), d.after);
}

TEST(ImageFileTest, TheNextOpenPutsBackWhatAnEarlierRunLeftHalfWritten)
{
    const auto log = traced_convert(floppy(), false);
    const Disk d(floppy());
    leave_pending(d, log);
    const Bytes half = d.bytes();
    const std::string shown = "games/disk.adf"; // as the user named it

    // A dry run says what a conversion would do, and leaves it.
    ImageFile f;
    // The pending blocks are reported on stdout in a dry run and on stderr when they are really
    // put back, so the two streams are captured apart.
    test::CapturedStdout out;
    bool ok = false;
    const std::string err = stderr_of([&] { ok = f.open(d.path, shown, false, true); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(out.finish(), shown + ": blocks an earlier run left half written; a conversion would put them back\n");
    EXPECT_EQ(err, "");
    EXPECT_EQ(d.bytes(), half);
    EXPECT_TRUE(d.journal_left());
    f.close();

    // A reading run puts them back too, and says so.
    const std::string said = stderr_of([&] { ok = f.open(d.path, shown, false, false); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(said, "kaldoc: " + shown + ": put back the blocks an earlier run left half written\n");
    EXPECT_EQ(d.bytes(), d.before);
    EXPECT_FALSE(d.journal_left());
    f.close();

    // A conversion from the restored image has to reach the same bytes as one from an untouched
    // floppy.
    Bytes packed;
    EXPECT_EQ(convert(d.path, packed), 0);
    EXPECT_EQ(d.bytes(), d.after);
}

TEST(ImageFileTest, ATornJournalIsDiscardedOnTheNextOpen)
{
    const auto log = traced_convert(floppy(), false);
    const Disk d(floppy());
    leave_pending(d, log);
    const Bytes journal = test::read_file(test::path_of(d.journal()));
    // The image new, so that any byte put back would show.
    test::write_file(test::path_of(d.path), d.after);
    // From an empty journal to one lacking only its last byte. Each open removes the journal, so
    // it is written again for each length. A torn journal must not be applied: it dates from
    // before the first write in place, so there is nothing to undo.
    for (const std::size_t length : {std::size_t{0}, std::size_t{30}, journal.size() / 2, journal.size() - 1}) {
        SCOPED_TRACE("cut at " + std::to_string(length));
        test::write_file(test::path_of(d.journal()), std::span(journal).first(length));
        ImageFile f;
        bool ok = false;
        const std::string err = stderr_of([&] { ok = f.open(d.path, {}, true, false); });
        EXPECT_TRUE(ok);
        EXPECT_EQ(err, "");
        EXPECT_FALSE(d.journal_left());
        EXPECT_EQ(d.bytes(), d.after);
    }
}

TEST(ImageFileTest, AJournalOfAnotherImageStopsTheOpen)
{
    const Disk d(floppy());
    // Bytes that are no journal are told apart from a journal cut short: they stop the open and
    // stay where they are, while a torn one is removed without a line.
    test::write_file(test::path_of(d.journal()), test::pattern(500, 3));
    ImageFile f;
    bool ok = true;
    const std::string err = stderr_of([&] { ok = f.open(d.path, {}, true, false); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, "kaldoc: " + d.journal() + ": not a rollback journal of this image; remove it to go on\n");
    EXPECT_EQ(d.bytes(), d.before);
    EXPECT_TRUE(d.journal_left());
}

// ---- Packed images ------------------------------------------------------------------

TEST(ImageFileTest, AGzipFloppyIsReadAndPackedAgain)
{
    struct Case {
        const char* name;
        std::string file;
        std::size_t members;
        adf::Density density;
    };
    const std::vector<Case> cases = {
        {".adz", "disk.adz", 1, adf::Density::dd},
        {".adf.gz of two members", "disk.adf.gz", 2, adf::Density::dd},
        {"packed under a plain name", "disk.adf", 1, adf::Density::dd},
        {"a high-density floppy, the largest", "disk.adz", 3, adf::Density::hd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes image = floppy(c.density);
        // Written unpacked first and then overwritten, because Disk itself packs only
        // single-member files.
        const Disk d(image, false, c.file);
        const Bytes file = gzip(image, c.members);
        test::write_file(test::path_of(d.path), file);

        ImageFile f;
        ASSERT_TRUE(f.open(d.path, {}, true, false));
        // The case named disk.adf shows that the form follows the content, not the file's
        // extension.
        EXPECT_EQ(f.form(), ImageFile::Form::gzip);
        EXPECT_EQ(f.size(), image.size());
        std::string inner = "DATA", why;
        std::unique_ptr<Volume> v;
        ASSERT_TRUE(f.open_volume(amiga::open, inner, v));
        ASSERT_TRUE(change(*v, why)) << why;
        Bytes packed;
        ASSERT_TRUE(f.commit(v->changes(), packed));
        EXPECT_EQ(gunzip(packed), d.after);
        // Staging the new file is the caller's: this one is untouched.
        EXPECT_EQ(d.bytes(), file);
        EXPECT_FALSE(d.journal_left());
        // After the commit the open ImageFile reads the new content, although the file on the host
        // still holds the old.
        Bytes back(d.after.size());
        EXPECT_TRUE(f.read(0, back, why));
        EXPECT_EQ(back, d.after);
        f.close();

        // Takes the caller's part of putting the new file in place, to show that the packed bytes
        // open again.
        test::write_file(test::path_of(d.path), packed);
        EXPECT_EQ(read_player(d.path), player(9));
#ifndef _WIN32
        // And gzip itself agrees.
        const std::string out = d.dir.file("unpacked");
        // Fed through stdin, since gzip refuses to unpack a named file whose suffix it does not
        // know, such as disk.adf.
        const std::string command = "gzip -dc < '" + d.path + "' > '" + out + "'";
        ASSERT_EQ(std::system(command.c_str()), 0); // NOLINT(cert-env33-c): the system's gzip, on paths of our own
        EXPECT_EQ(test::read_file(test::path_of(out)), d.after);
#endif
    }
}

TEST(ImageFileTest, ArchivesAndBadPackedFilesAreRefused)
{
    const Bytes image = floppy();
    Bytes dms = test::pattern(4000, 5);
    // Only these four bytes mark an archive; the rest is a plain pattern.
    std::memcpy(dms.data(), "DMS!", 4);
    Bytes bad_sum = gzip(image);
    // A gzip file ends in 8 bytes, the CRC-32 and then the length. In a file of 1000 bytes the CRC
    // takes 992 to 995, and this flips a bit in 994.
    bad_sum[bad_sum.size() - 6] ^= std::byte{1}; // the CRC-32
    Bytes trailing = gzip(image);
    trailing.insert(trailing.end(), 40, std::byte{'x'});
    // Only the two gzip marker bytes are right and the rest are zeros, which inflate would reject
    // as a bad header. Expecting the oversized line shows that the file's size is judged before
    // any unpacking.
    Bytes huge(std::size_t{2} * largest_packed_image + 1);
    huge[0] = std::byte{0x1f};
    huge[1] = std::byte{0x8b};
    const Bytes packed = gzip(image);

    const std::string dms_line = "a DMS archive, not a disk image; unpack it with xdms first";
    const std::string oversized = "unpacks to more than a floppy's 1802240 bytes: not a floppy image";
    struct Case {
        const char* name;
        Bytes file;
        std::string line;
    };
    // The 64 MiB case is the opposite of `huge`: zeros pack so well that the file is small, and
    // only a limit on the unpacked length can refuse it. The first 10 bytes of a gzip file are its
    // fixed header, so that case ends before any data.
    const std::vector<Case> cases = {
        {"a DMS archive", dms, dms_line},
        {"a packed DMS archive", gzip(dms), dms_line},
        {"a byte more than a floppy, packed", gzip(Bytes(largest_packed_image + 1)), oversized},
        {"much more, packed", gzip(Bytes(std::size_t{64} << 20)), oversized},
        {"a packed file larger than any packed floppy", huge, oversized},
        {"cut short", Bytes(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed.size() / 2)),
         "a damaged gzip file (cut short)"},
        {"its header only", Bytes(packed.begin(), packed.begin() + 10), "a damaged gzip file (cut short)"},
        {"a wrong checksum", bad_sum, "a damaged gzip file (incorrect data check)"},
        {"data after its end", trailing, "a damaged gzip file (incorrect header check)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        const std::string path = dir.file("disk.adz");
        test::write_file(test::path_of(path), c.file);
        // Reading and writing opens must refuse alike, with the same line and the file left as it
        // was.
        for (const bool write : {false, true}) {
            ImageFile f;
            bool ok = true;
            const std::string err = stderr_of([&] { ok = f.open(path, "shown.adz", write, false); });
            EXPECT_FALSE(ok);
            EXPECT_EQ(err, "kaldoc: shown.adz: " + c.line + "\n");
            EXPECT_EQ(test::read_file(test::path_of(path)), c.file);
        }
    }
}

// ---- The backup ----------------------------------------------------------------------

TEST(ImageFileTest, TheBackupIsTheWholeOldImage)
{
    for (const bool packed_image : {false, true}) {
        SCOPED_TRACE(packed_image ? "gzip" : "raw");
        const Disk d(floppy(), packed_image);
        const Bytes file = d.bytes();
#ifndef _WIN32
        ASSERT_EQ(::chmod(d.path.c_str(), 0604), 0);
#endif
        Bytes packed;
        Options o;
        o.backup = d.backup();
        EXPECT_EQ(convert(d.path, packed, o), 0);
        // The backup is the file as it lay on the host, so a gzip image's backup stays packed.
        EXPECT_EQ(test::read_file(test::path_of(d.backup())), file);
        EXPECT_EQ(packed_image ? gunzip(packed) : d.bytes(), d.after);
        EXPECT_EQ(d.others(), std::vector<std::string>{"disk.adf.~1~"});
#ifndef _WIN32
        struct stat st {};
        ASSERT_EQ(::stat(d.backup().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0604u);
#endif
    }
}

TEST(ImageFileTest, ACloneKeepsTheHolesOfASparseFile)
{
    const TempDir dir;
    const fs::path from = dir.path() / "sparse.hdf", to = dir.path() / "copy.hdf";
    constexpr std::uint64_t size = std::uint64_t{32} << 20;
    const Bytes head = test::pattern(5000, 1), middle = test::pattern(70000, 2);
    test::write_file(from, head);
    // Growing the file this way leaves a hole. With the write at 16777216 below, the data is 0 to
    // 5000 and 16777216 to 16847216, and the rest of the 33554432 bytes reads as zeros.
    fs::resize_file(from, size);
    {
        os::Handle f = os::none;
        ASSERT_TRUE(os::open_update(test::text_of(from), f));
        ASSERT_EQ(os::write_at(f, size / 2, middle.data(), middle.size()), static_cast<long long>(middle.size()));
        os::close(f);
    }
    os::Handle in = os::none, out = os::none;
    ASSERT_TRUE(os::open_read(test::text_of(from), in));
    ASSERT_TRUE(os::create_new(test::text_of(to), 0600, out));
    EXPECT_TRUE(os::clone_file(in, out));
    os::close(in);
    os::close(out);
    ASSERT_EQ(fs::file_size(to), size);
    const Bytes copy = test::read_file(to);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), copy.begin()));
    EXPECT_TRUE(std::equal(middle.begin(), middle.end(), copy.begin() + static_cast<std::ptrdiff_t>(size / 2)));
    const auto zero = [](std::byte b) { return b == std::byte{0}; };
    EXPECT_TRUE(std::all_of(copy.begin() + static_cast<std::ptrdiff_t>(head.size()),
                            copy.begin() + static_cast<std::ptrdiff_t>(size / 2), zero));
    EXPECT_TRUE(std::all_of(copy.begin() + static_cast<std::ptrdiff_t>(size / 2 + middle.size()), copy.end(), zero));
#ifndef _WIN32
    // Shared blocks or a copy of the data alone: far less than its size.
    struct stat st {};
    ASSERT_EQ(::stat(test::text_of(to).c_str(), &st), 0);
    // st_blocks counts units of 512 bytes. The data is 75000 bytes, so 4 MiB leaves ample room for
    // the filesystem's own rounding, while a copy with its holes filled would take 32 MiB.
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, std::uint64_t{4} << 20);
#endif
}

// ---- Faults and kills ------------------------------------------------------------------

using ImageFileLoopTest = test::InMemory;

struct Form {
    const char* name;
    bool packed;
    bool backup;
};

const std::vector<Form>& forms()
{
    static const std::vector<Form> f = {
        {"raw", false, false}, {"raw with a backup", false, true}, {"gzip with a backup", true, true}};
    return f;
}

// After a conversion that failed or was killed, and the next open: the
// image wholly old or wholly new, no journal, a backup only whole, and
// nothing else but a killed run's temporary files.
enum class Whole { old, fresh, mixed };

// The reading open is what deals with a leftover journal, so it comes before any look at the
// image. Its messages go back in `err`, because only the caller knows whether a put-back was to be
// expected.
Whole after_next_open(const Disk& d, const Form& form, const Bytes& packed, std::string& err)
{
    ImageFile f;
    bool ok = false;
    err = stderr_of([&] { ok = f.open(d.path, {}, false, false); });
    EXPECT_TRUE(ok) << err;
    EXPECT_FALSE(d.journal_left());
    Bytes image(f.size());
    std::string why;
    EXPECT_TRUE(f.read(0, image, why)) << why;
    f.close();
    if (form.packed) {
        // The file itself never changes; the new bytes are the caller's.
        EXPECT_EQ(image, d.before);
        // Filled only when a commit succeeded in this process. The kill test passes an empty one,
        // as the child's buffer dies with it.
        if (!packed.empty()) {
            EXPECT_EQ(gunzip(packed), d.after);
        }
    }
    // A backup may be missing but never partial. Other names must be temporary ones.
    for (const std::string& name : d.others()) {
        if (name == "disk.adf.~1~")
            EXPECT_EQ(test::read_file(test::path_of(d.backup())), form.packed ? gzip(d.before) : d.before);
        else
            EXPECT_TRUE(detail::is_temp_name(name)) << name;
    }
    return image == d.before ? Whole::old : image == d.after ? Whole::fresh : Whole::mixed;
}

TEST_F(ImageFileLoopTest, AnyFailingOperationLeavesTheImageWhole)
{
    const Bytes image = floppy();
    for (const Form& form : forms()) {
        SCOPED_TRACE(form.name);
        Options o;
        // Only asks traced_convert for a backup; the real path is set for each Disk in the loop.
        if (form.backup)
            o.backup = "x";
        const auto total = static_cast<unsigned>(traced_convert(image, form.packed, o).size());
        // The extra pass, one past the last operation, meets no fault and has to succeed, which
        // proves that the count covers the whole run.
        for (unsigned n = 1; n <= total + 1; ++n) {
            SCOPED_TRACE("failing operation " + std::to_string(n) + " of " + std::to_string(total));
            const Disk d(image, form.packed);
            if (form.backup)
                o.backup = d.backup();
            Bytes packed;
            fail_operation(n, EIO);
            int status = -1;
            const std::string err = stderr_of([&] { status = convert(d.path, packed, o); });
            fail_operation(0);
            EXPECT_EQ(status, n > total ? 0 : 1);
            EXPECT_TRUE(status == 0 ? err.empty() : all_error_lines(err)) << err;
            EXPECT_TRUE(status == 0 || packed.empty());
            std::string again;
            const Whole w = after_next_open(d, form, packed, again);
            // The failed run has already put back what it wrote, so the next open has nothing to
            // report.
            EXPECT_EQ(again, "");
            // Any failure means the old image. With no failure a raw image is new, while a packed
            // file stays old because its new bytes are left to the caller.
            EXPECT_TRUE(w == (status == 0 && !form.packed ? Whole::fresh : Whole::old));
            // A failed run leaves nothing beside the image.
            if (status != 0) {
                EXPECT_EQ(d.others(), std::vector<std::string>{});
            }
        }
    }
}

#ifndef _WIN32
TEST_F(ImageFileLoopTest, KilledAtAnyOperationTheImageComesBackWhole)
{
    const Bytes image = floppy();
    for (const Form& form : forms()) {
        SCOPED_TRACE(form.name);
        Options o;
        if (form.backup)
            o.backup = "x";
        const auto total = static_cast<unsigned>(traced_convert(image, form.packed, o).size());
        // These show that the sweep reached each outcome; without them it would also pass if no
        // kill ever fell between two writes in place.
        bool saw_old = false, saw_new = false, saw_put_back = false;
        for (unsigned n = 1; n <= total + 1; ++n) {
            SCOPED_TRACE("killed at operation " + std::to_string(n) + " of " + std::to_string(total));
            const Disk d(image, form.packed);
            if (form.backup)
                o.backup = d.backup();
            // The conversion runs in a forked child, so SIGKILL ends only that and the parent can
            // open the image it left.
            const test::Forked child = test::fork_call(
                [&] {
                    Bytes packed;
                    return convert(d.path, packed, o);
                },
                n, SIGKILL);
            const bool finished = child.exited && child.status == 0;
            EXPECT_EQ(finished, n > total) << child.err;
            std::string err;
            const Whole w = after_next_open(d, form, {}, err);
            // Unlike a failed run, a killed one cannot clean up, so a put-back line is allowed
            // here. The next check accepts that exact line or silence.
            const bool put_back = !err.empty();
            EXPECT_EQ(err, put_back ? "kaldoc: " + d.path + ": put back the blocks an earlier run left half written\n"
                                    : "");
            EXPECT_TRUE(w != Whole::mixed);
            EXPECT_TRUE(!finished || w == (form.packed ? Whole::old : Whole::fresh));
            saw_old = saw_old || w == Whole::old;
            saw_new = saw_new || w == Whole::fresh;
            saw_put_back = saw_put_back || put_back;
        }
        // A packed image's file is never written here: its backup is.
        EXPECT_TRUE(saw_old && (form.packed || (saw_new && saw_put_back)));
    }
}
#else
// Keeps the same test name, so that it is listed as skipped and not missing where there is no
// fork().
TEST_F(ImageFileLoopTest, KilledAtAnyOperationTheImageComesBackWhole)
{
    GTEST_SKIP() << "needs fork() to kill a conversion at one operation";
}
#endif

} // namespace
} // namespace kaldoc
