// Blocks of a disk image written in place under a rollback journal: whole
// old or whole new whatever fails or kills the write, a later recovery
// leaving the image consistent, and journals that are torn, planted or
// copied from elsewhere never written into the image.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>

#include <csignal>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "image_support.h"
#include "store/fileio.h"
#include "store/io_ops.h"
#include "sys/os.h"
#include "store/rollback.h"
#include "support.h"
#include "store/test_hooks.h"

namespace kaldoc {
namespace {

namespace fs = std::filesystem;
using detail::Patch;
using detail::Rollback;
using test::all_error_lines;
using test::Bytes;
using test::nth_image_write;
using test::stderr_of;
using test::TempDir;

// Where the blocks go: a floppy's 512-byte blocks, a hard disk's of 512
// and 32768 bytes with one run longer than the journal's buffer, and blocks
// that follow one another, to be written as one range. Not in order, as a
// caller may give them.
struct Layout {
    const char* name;
    std::uint64_t size;
    std::vector<std::pair<std::uint64_t, std::size_t>> ranges; // offset, length
    std::size_t writes = ranges.size();                        // in-place writes they take
};

const Layout& floppy()
{
    static const Layout l{"floppy", 901120, {{512 * 1000, 1024}, {512 * 2, 512}, {512 * 881, 512}}};
    return l;
}

const Layout& hard_disk()
{
    static const Layout l{"hard disk", 1 << 20, {{32768 * 6, 32768}, {4096, 512}, {400000, 150000}}};
    return l;
}

const Layout& adjacent()
{
    static const Layout l{"adjacent",
                          901120,
                          {{512 * 11, 512}, {512 * 9, 512}, {512 * 40, 512}, {512 * 10, 512}, {512 * 12, 1024}},
                          2};
    return l;
}

std::vector<const Layout*> layouts()
{
    return {&floppy(), &hard_disk(), &adjacent()};
}

// The floppy's blocks in a smaller image, for the loops over every byte of
// a journal.
const Layout& small()
{
    static const Layout l{"small", 16384, {{8192, 1024}, {1024, 512}, {4096, 512}}};
    return l;
}

// An image with its bytes before and after the write, beside a file that
// nothing may touch.
struct Image {
    TempDir dir;
    std::string path;
    Bytes before, after;
    std::vector<Bytes> blocks;
    std::vector<Patch> patches;

    explicit Image(const Layout& l) : path(dir.file("disk.img")), before(test::shared_pattern(l.size, 1)), after(before)
    {
        for (std::size_t i = 0; i < l.ranges.size(); ++i) {
            const auto [where, length] = l.ranges[i];
            blocks.push_back(test::shared_pattern(length, 10 + static_cast<unsigned>(i)));
            std::copy(blocks[i].begin(), blocks[i].end(), after.begin() + static_cast<std::ptrdiff_t>(where));
        }
        for (std::size_t i = 0; i < l.ranges.size(); ++i)
            patches.push_back({l.ranges[i].first, blocks[i]});
        test::write_file(dir.path() / "disk.img", before);
        test::write_file(dir.path() / "notes.txt", test::shared_pattern(100, 7));
    }

    [[nodiscard]] std::string journal() const { return detail::rollback_journal(path); }
    [[nodiscard]] fs::path journal_path() const { return test::path_of(journal()); }
    [[nodiscard]] bool journal_left() const
    {
        std::error_code ec;
        return fs::exists(fs::symlink_status(journal_path(), ec));
    }
    [[nodiscard]] Bytes bytes() const { return test::read_file(test::path_of(path)); }

    // What else the folder holds: nothing once a write or a recovery is done.
    [[nodiscard]] std::vector<std::string> others() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            const std::string name = test::text_of(e.path().filename());
            if (name != "disk.img" && name != "notes.txt")
                names.push_back(name);
        }
        EXPECT_EQ(test::read_file(dir.path() / "notes.txt"), test::shared_pattern(100, 7));
        return names;
    }

    [[nodiscard]] bool write() const { return write(patches); }
    [[nodiscard]] bool write(const std::vector<Patch>& p) const
    {
        os::Handle file = os::none;
        if (!os::open_update(path, file))
            throw std::runtime_error("cannot open " + path);
        const bool ok = detail::write_in_place(path, file, p);
        os::close(file);
        return ok;
    }
};

enum class Whole { old, fresh, mixed };

Whole whole(const Image& im)
{
    const Bytes b = im.bytes();
    return b == im.before ? Whole::old : b == im.after ? Whole::fresh : Whole::mixed;
}

// The operations of a write that nothing disturbs.
std::vector<std::string> traced_write(const Layout& l)
{
    const Image im(l);
    std::vector<std::string> log;
    trace_operations(&log);
    const bool ok = im.write();
    trace_operations(nullptr);
    EXPECT_TRUE(ok);
    return log;
}

// A disk that stops answering at the image's write number `writes` + 1 (0:
// the first): the undo cannot read the journal either, so the journal
// stays, and the image holds the first `writes` ranges (in offset order)
// new.
void leave_pending(const Image& im, const std::vector<std::string>& log, std::size_t writes)
{
    const unsigned at = nth_image_write(log, im.path, writes);
    for (unsigned n = at; n < at + 64; ++n)
        fail_operation(n, EIO);
    const std::string err = stderr_of([&] { EXPECT_FALSE(im.write()); });
    fail_operation(0);
    ASSERT_TRUE(im.journal_left()) << err;
}

Rollback recover(const Image& im, std::string& err, bool dry_run = false)
{
    Rollback r = Rollback::failed;
    err = stderr_of([&] { r = detail::recover(im.path, dry_run); });
    return r;
}

std::string put_back_line(const Image& im)
{
    return "kaldoc: " + im.path + ": put back the blocks an earlier run left half written\n";
}

using RollbackLoopTest = test::InMemory;

// ---- Writing -----------------------------------------------------------------------

TEST(RollbackTest, WritesTheBlocksInPlaceAfterTheirOldBytesAreSafe)
{
    for (const Layout* l : layouts()) {
        SCOPED_TRACE(l->name);
        const Image im(*l);
        EXPECT_EQ(im.journal(), im.dir.file(".disk.img.kaldoc-rollback"));
        // A step's folder settling removes temporary names: never a live journal.
        EXPECT_FALSE(detail::is_temp_name(".disk.img.kaldoc-rollback"));

        std::uint64_t device = 0, inode = 0, device_after = 1, inode_after = 1;
        os::Handle f = os::none;
        ASSERT_TRUE(os::open_read(im.path, f) && os::file_id(f, device, inode));
        os::close(f);

        std::vector<std::string> log;
        trace_operations(&log);
        bool ok = false;
        const std::string err = stderr_of([&] { ok = im.write(); });
        trace_operations(nullptr);
        EXPECT_TRUE(ok);
        EXPECT_EQ(err, "");
        EXPECT_TRUE(whole(im) == Whole::fresh);
        EXPECT_EQ(im.others(), std::vector<std::string>{});
        ASSERT_TRUE(os::open_read(im.path, f) && os::file_id(f, device_after, inode_after));
        os::close(f);
        EXPECT_EQ(device_after, device);
        EXPECT_EQ(inode_after, inode);

        // The journal is whole and durable under its name before the
        // image changes, and goes only once the image is synced.
        auto first = [&](const std::string& entry, std::size_t from = 0) {
            const auto it = std::find(log.begin() + static_cast<std::ptrdiff_t>(from), log.end(), entry);
            return static_cast<std::size_t>(it - log.begin());
        };
        const std::string dir = detail::folder_of(im.path);
        const std::size_t named = first("sync " + im.journal()), written = first("write " + im.path),
                          synced = first("sync " + im.path), removed = first("remove " + im.journal());
        ASSERT_LT(removed, log.size());
        EXPECT_LT(first("create " + im.journal()), named);
        EXPECT_LT(named, written);
        EXPECT_LT(written, synced);
        EXPECT_LT(synced, removed);
        EXPECT_LT(first("sync-folder " + dir, named), written);
        EXPECT_LT(first("sync-folder " + dir, removed), log.size());
        EXPECT_EQ(std::count_if(log.begin(), log.end(), [&](const std::string& e) { return e == "write " + im.path; }),
                  static_cast<std::ptrdiff_t>(l->writes));
    }
}

TEST(RollbackTest, RefusesBlocksItCannotWriteWhole)
{
    const Image im(floppy());
    const Bytes other(512, std::byte{1});
    struct Case {
        const char* name;
        std::vector<Patch> patches;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"past the end", {{floppy().size - 256, other}}, im.path + ": blocks to write lie past the end of the image"},
        {"far past the end", {{~std::uint64_t{0} - 100, other}}, im.path + ": blocks to write lie past the end of the image"},
        {"overlapping", {{2048, other}, {2048 + 511, other}}, im.path + ": blocks to write overlap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool ok = true;
        const std::string err = stderr_of([&] { ok = im.write(c.patches); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(err, "kaldoc: " + c.line + "\n");
        EXPECT_TRUE(whole(im) == Whole::old);
        EXPECT_EQ(im.others(), std::vector<std::string>{});
    }

    // A pending journal is the next recovery's: a write never replaces it.
    const Bytes planted(10, std::byte{'x'});
    test::write_file(im.journal_path(), planted);
    bool ok = true;
    const std::string err = stderr_of([&] { ok = im.write(); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, "kaldoc: " + im.journal() + ": an earlier run's rollback journal is still there\n");
    EXPECT_TRUE(whole(im) == Whole::old);
    EXPECT_EQ(test::read_file(im.journal_path()), planted);
}

// Every operation of the write fails in turn: the write either succeeds
// whole or says why and leaves the image as it was, with nothing beside it.
TEST_F(RollbackLoopTest, AnyFailingOperationLeavesTheImageWhole)
{
    for (const Layout* l : layouts()) {
        SCOPED_TRACE(l->name);
        const auto total = static_cast<unsigned>(traced_write(*l).size());
        for (unsigned n = 1; n <= total + 1; ++n) {
            SCOPED_TRACE("failing operation " + std::to_string(n) + " of " + std::to_string(total));
            const Image im(*l);
            fail_operation(n, EIO);
            bool ok = false;
            const std::string err = stderr_of([&] { ok = im.write(); });
            fail_operation(0);
            EXPECT_EQ(ok, n > total);
            EXPECT_TRUE(ok ? err.empty() : all_error_lines(err)) << err;
            EXPECT_TRUE(whole(im) == (ok ? Whole::fresh : Whole::old));
            EXPECT_FALSE(im.journal_left());
            std::string again;
            EXPECT_EQ(recover(im, again), Rollback::none);
            EXPECT_EQ(again, "");
            EXPECT_EQ(im.others(), std::vector<std::string>{});
        }
    }
}

#ifndef _WIN32
// SIGKILL at every operation of the write, in a child; then a recovery:
// the image is wholly old or wholly new, and no journal is left.
TEST_F(RollbackLoopTest, KilledAtAnyOperationTheImageComesBackWhole)
{
    for (const Layout* l : layouts()) {
        SCOPED_TRACE(l->name);
        const auto total = static_cast<unsigned>(traced_write(*l).size());
        std::set<Rollback> seen;
        bool saw_old = false, saw_new = false;
        for (unsigned n = 1; n <= total + 1; ++n) {
            SCOPED_TRACE("killed at operation " + std::to_string(n) + " of " + std::to_string(total));
            const Image im(*l);
            const test::Forked child = test::fork_call([&im] { return im.write() ? 0 : 1; }, n, SIGKILL);
            const bool finished = child.exited && child.status == 0;
            EXPECT_EQ(finished, n > total) << child.err;
            std::string err;
            const Rollback r = recover(im, err);
            seen.insert(r);
            EXPECT_TRUE(r == Rollback::none || r == Rollback::put_back || r == Rollback::discarded);
            EXPECT_EQ(err, r == Rollback::put_back ? put_back_line(im) : "");
            const Whole w = whole(im);
            EXPECT_TRUE(w != Whole::mixed);
            EXPECT_TRUE(!finished || w == Whole::fresh);
            saw_old = saw_old || w == Whole::old;
            saw_new = saw_new || w == Whole::fresh;
            EXPECT_FALSE(im.journal_left());
            // A killed run may leave its temporary file, which the folder's
            // settling removes; nothing else.
            for (const std::string& name : im.others())
                EXPECT_TRUE(detail::is_temp_name(name)) << name;
        }
        EXPECT_TRUE(saw_old && saw_new);
        EXPECT_TRUE(seen.contains(Rollback::put_back));
    }
}
#else
TEST_F(RollbackLoopTest, KilledAtAnyOperationTheImageComesBackWhole)
{
    GTEST_SKIP() << "needs fork() to kill a write at one operation";
}
#endif

// ---- Recovery ----------------------------------------------------------------------

TEST(RollbackTest, RecoveryPutsBackWhatAnEarlierRunLeftHalfWritten)
{
    for (const Layout* l : layouts()) {
        SCOPED_TRACE(l->name);
        const Image im(*l);
        leave_pending(im, traced_write(*l), l->writes - 1);
        const Bytes half = im.bytes(), journal = test::read_file(im.journal_path());
        ASSERT_TRUE(whole(im) == Whole::mixed);

        std::string err;
        Rollback r = Rollback::failed;
        const std::string out = [&] {
            test::CapturedStdout captured;
            r = recover(im, err, true);
            return captured.finish();
        }();
        EXPECT_EQ(r, Rollback::pending);
        EXPECT_EQ(out, im.path + ": blocks an earlier run left half written; a conversion would put them back\n");
        EXPECT_EQ(err, "");
        EXPECT_EQ(im.bytes(), half);
        EXPECT_EQ(test::read_file(im.journal_path()), journal);

        EXPECT_EQ(recover(im, err), Rollback::put_back);
        EXPECT_EQ(err, put_back_line(im));
        EXPECT_TRUE(whole(im) == Whole::old);
        EXPECT_EQ(im.others(), std::vector<std::string>{});
        EXPECT_EQ(recover(im, err), Rollback::none);

        // Once back, the write goes through.
        EXPECT_TRUE(im.write());
        EXPECT_TRUE(whole(im) == Whole::fresh);
    }
}

// A recovery that fails at any of its operations says so and leaves either
// the journal for the next run, or the image old; the next run finishes.
TEST_F(RollbackLoopTest, ARecoveryThatFailsIsFinishedByTheNext)
{
    for (const Layout* l : layouts()) {
        SCOPED_TRACE(l->name);
        const auto log = traced_write(*l);
        unsigned total = 0;
        {
            const Image im(*l);
            leave_pending(im, log, 1);
            const unsigned long start = operations_done();
            std::string err;
            EXPECT_EQ(recover(im, err), Rollback::put_back);
            total = static_cast<unsigned>(operations_done() - start);
        }
        for (unsigned n = 1; n <= total + 1; ++n) {
            SCOPED_TRACE("failing operation " + std::to_string(n) + " of " + std::to_string(total));
            const Image im(*l);
            leave_pending(im, log, 1);
            fail_operation(n, EIO);
            std::string err;
            const Rollback r = recover(im, err);
            fail_operation(0);
            EXPECT_EQ(r, n > total ? Rollback::put_back : Rollback::failed);
            EXPECT_TRUE(r == Rollback::put_back ? err == put_back_line(im) : all_error_lines(err)) << err;
            const bool left = im.journal_left();
            EXPECT_TRUE(left || whole(im) == Whole::old);
            EXPECT_EQ(recover(im, err), left ? Rollback::put_back : Rollback::none);
            EXPECT_TRUE(whole(im) == Whole::old);
            EXPECT_FALSE(im.journal_left());
            EXPECT_EQ(im.others(), std::vector<std::string>{});
        }
    }
}

// Where the journal is cut short, at every length, or a byte of it changed,
// nothing was written in place yet: the journal goes and the image stays
// as it is (here new, so that any byte put back would show).
TEST_F(RollbackLoopTest, ATornJournalIsDiscardedWithoutWriting)
{
    Image im(small());
    leave_pending(im, traced_write(small()), 0);
    const Bytes journal = test::read_file(im.journal_path());
    test::write_file(test::path_of(im.path), im.after);
    for (std::size_t length = 0; length < journal.size(); ++length) {
        SCOPED_TRACE("cut at " + std::to_string(length) + " of " + std::to_string(journal.size()));
        test::write_file(im.journal_path(), std::span(journal).first(length));
        std::string err;
        EXPECT_EQ(recover(im, err, true), Rollback::discarded);
        EXPECT_TRUE(im.journal_left());
        EXPECT_EQ(recover(im, err), Rollback::discarded);
        EXPECT_EQ(err, "");
        EXPECT_FALSE(im.journal_left());
        EXPECT_TRUE(whole(im) == Whole::fresh);
    }
    for (std::size_t at = sizeof(detail::RollbackHeader); at < journal.size(); ++at) {
        SCOPED_TRACE("byte " + std::to_string(at) + " changed");
        Bytes changed = journal;
        changed[at] ^= std::byte{0x20};
        test::write_file(im.journal_path(), changed);
        std::string err;
        const Rollback r = recover(im, err);
        // A changed range may also leave the image or overlap another,
        // which no journal of ours does.
        EXPECT_TRUE(r == Rollback::discarded || r == Rollback::refused) << err;
        const bool data = at >= journal.size() - 8 || at == sizeof(detail::RollbackHeader) + sizeof(detail::RollbackRange);
        EXPECT_TRUE(!data || r == Rollback::discarded);
        EXPECT_TRUE(whole(im) == Whole::fresh);
        std::error_code ec;
        fs::remove(im.journal_path(), ec);
    }
}

// Where range `i` of a journal starts.
std::size_t range_at(const Bytes& journal, std::size_t i)
{
    std::size_t at = sizeof(detail::RollbackHeader);
    for (; i > 0; --i) {
        detail::RollbackRange r{};
        std::memcpy(&r, journal.data() + at, sizeof r);
        at += sizeof r + r.length.get();
    }
    return at;
}

// The checksum made right again after a change, so that only the check the
// change is about can catch it.
void resum(Bytes& journal)
{
    quad_word sum{};
    sum.set(detail::rollback_checksum(std::span(journal).first(journal.size() - sizeof sum)));
    std::memcpy(journal.data() + journal.size() - sizeof sum, &sum, sizeof sum);
}

void set_field(Bytes& journal, std::size_t at, std::uint64_t value)
{
    quad_word q{};
    q.set(value);
    std::memcpy(journal.data() + at, &q, sizeof q);
    resum(journal);
}

// What is at a path, links not followed: to see that it was left alone.
std::string entry_state(const fs::path& path)
{
    std::error_code ec;
    const fs::file_status s = fs::symlink_status(path, ec);
    if (fs::is_symlink(s))
        return "link to " + fs::read_symlink(path).string();
    if (fs::is_directory(s))
        return "folder";
    if (!fs::is_regular_file(s))
        return "nothing";
    if (fs::file_size(path) > (1u << 20))
        return "large file of " + std::to_string(fs::file_size(path));
    const Bytes b = test::read_file(path);
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Journals that this program's own write of this image could not have
// left: each is refused with one line, the image and the journal untouched.
TEST(RollbackTest, AJournalNotOfThisImageIsRefusedUntouched)
{
    const auto log = traced_write(floppy());
    const Image source(floppy());
    leave_pending(source, log, 0);
    const Bytes sound = test::read_file(source.journal_path());

    using detail::RollbackHeader;
    struct Case {
        const char* name;
        std::function<void(const Image&)> plant;
    };
    const std::vector<Case> cases = {
        {"another image's journal, the same size and bytes",
         [&](const Image& im) { test::write_file(im.journal_path(), sound); }},
        {"garbage", [&](const Image& im) { test::write_file(im.journal_path(), test::pattern(sound.size(), 99)); }},
        {"a folder", [&](const Image& im) { fs::create_directory(im.journal_path()); }},
        {"over the bound",
         [&](const Image& im) {
             test::write_file(im.journal_path(), sound);
             fs::resize_file(im.journal_path(), detail::max_rollback_file + 1);
         }},
        {"longer than it says",
         [&](const Image& im) {
             Bytes j = sound;
             j.push_back(std::byte{0});
             test::write_file(im.journal_path(), j);
         }},
        {"the image's size since changed",
         [&](const Image& im) {
             test::write_file(im.journal_path(), sound);
             fs::resize_file(test::path_of(im.path), floppy().size + 512);
         }},
    };
    // The cases below are edits of the image's own journal.
    struct Edit {
        const char* name;
        std::function<void(Bytes&)> change;
    };
    const std::vector<Edit> edits = {
        {"a range past the end", [](Bytes& j) { set_field(j, range_at(j, 0), floppy().size - 256); }},
        {"a range far past the end", [](Bytes& j) { set_field(j, range_at(j, 0), ~std::uint64_t{0} - 100); }},
        {"overlapping ranges",
         [](Bytes& j) {
             detail::RollbackRange first{};
             std::memcpy(&first, j.data() + range_at(j, 0), sizeof first);
             set_field(j, range_at(j, 1), first.offset.get() + 100);
         }},
        {"more ranges than any step writes",
         [](Bytes& j) { set_field(j, offsetof(RollbackHeader, ranges), detail::max_rollback_ranges + 1); }},
        {"fewer old bytes than its ranges hold",
         [](Bytes& j) { set_field(j, offsetof(RollbackHeader, bytes), 1024); }},
        {"another inode", [](Bytes& j) {
             detail::RollbackHeader h{};
             std::memcpy(&h, j.data(), sizeof h);
             set_field(j, offsetof(RollbackHeader, inode), h.inode.get() + 1);
         }},
    };

    auto check = [](const Image& im, const char* name) {
        SCOPED_TRACE(name);
        const Bytes image = im.bytes();
        const std::string journal = entry_state(im.journal_path());
        const std::string line = "kaldoc: " + im.journal() + ": not a rollback journal of this image; remove it to go on\n";
        for (const bool dry_run : {true, false}) {
            std::string err;
            EXPECT_EQ(recover(im, err, dry_run), Rollback::refused);
            EXPECT_EQ(err, line);
            EXPECT_EQ(im.bytes(), image);
            EXPECT_EQ(entry_state(im.journal_path()), journal);
        }
    };
    for (const Case& c : cases) {
        Image im(floppy());
        test::write_file(test::path_of(im.path), im.after);
        c.plant(im);
        check(im, c.name);
    }
    for (const Edit& e : edits) {
        Image im(floppy());
        leave_pending(im, log, 0);
        test::write_file(test::path_of(im.path), im.after);
        Bytes j = test::read_file(im.journal_path());
        e.change(j);
        test::write_file(im.journal_path(), j);
        check(im, e.name);
    }
#ifndef _WIN32
    // A link to the image's own sound journal kept elsewhere.
    Image im(floppy());
    leave_pending(im, log, 0);
    test::write_file(test::path_of(im.path), im.after);
    const TempDir elsewhere;
    fs::rename(im.journal_path(), elsewhere.path() / "journal");
    fs::create_symlink(elsewhere.path() / "journal", im.journal_path());
    check(im, "a link to a sound journal");
#endif
}

// ---- Large images -------------------------------------------------------------------

Bytes bytes_at(const std::string& path, std::uint64_t offset, std::size_t size)
{
    std::ifstream f(test::path_of(path), std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    Bytes out(size);
    f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
    if (!f)
        throw std::runtime_error("cannot read " + path);
    return out;
}

void put_bytes(const std::string& path, std::uint64_t offset, const Bytes& data)
{
    std::fstream f(test::path_of(path), std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!f.flush())
        throw std::runtime_error("cannot write " + path);
}

TEST(RollbackTest, WritesAndPutsBackBlocksPastFourGigabytes)
{
    const TempDir dir;
    const std::string path = dir.file("large.hdf");
    constexpr std::uint64_t size = (std::uint64_t{5} << 30) + 4096;
    test::write_file(test::path_of(path), Bytes{});
    std::error_code ec;
    fs::resize_file(test::path_of(path), size, ec);
    if (ec)
        GTEST_SKIP() << "this file system holds no sparse file of 5 GiB: " << ec.message();

    const Bytes low = test::pattern(512, 3), high = test::pattern(32768, 4);
    const std::uint64_t far = (std::uint64_t{4} << 30) + std::uint64_t{32768} * 3;
    const std::vector<Patch> patches = {{far, high}, {1024, low}};
    auto write = [&] {
        os::Handle file = os::none;
        if (!os::open_update(path, file))
            throw std::runtime_error("cannot open " + path);
        const bool ok = detail::write_in_place(path, file, patches);
        os::close(file);
        return ok;
    };
    auto is_old = [&] {
        return bytes_at(path, far, high.size()) == Bytes(high.size()) && bytes_at(path, 1024, low.size()) == Bytes(low.size());
    };
    auto is_new = [&] { return bytes_at(path, far, high.size()) == high && bytes_at(path, 1024, low.size()) == low; };
    auto make_old = [&] {
        put_bytes(path, far, Bytes(high.size()));
        put_bytes(path, 1024, Bytes(low.size()));
    };
    const std::string journal = detail::rollback_journal(path);

    std::vector<std::string> log;
    trace_operations(&log);
    EXPECT_TRUE(write());
    trace_operations(nullptr);
    EXPECT_TRUE(is_new());
    EXPECT_EQ(fs::file_size(test::path_of(path)), size);
    EXPECT_FALSE(fs::exists(test::path_of(journal)));

    // A failure at the far range's write is undone from the journal.
    make_old();
    const unsigned second = nth_image_write(log, path, 1);
    fail_operation(second, EIO);
    const std::string err = stderr_of([&] { EXPECT_FALSE(write()); });
    fail_operation(0);
    EXPECT_EQ(err, "kaldoc: " + path + ": " + std::strerror(EIO) + "\n");
    EXPECT_TRUE(is_old());
    EXPECT_FALSE(fs::exists(test::path_of(journal)));

    // The disk stops answering there: the journal stays, and the next run
    // puts the low range back.
    for (unsigned n = second; n < second + 64; ++n)
        fail_operation(n, EIO);
    static_cast<void>(stderr_of([&] { EXPECT_FALSE(write()); }));
    fail_operation(0);
    EXPECT_EQ(bytes_at(path, 1024, low.size()), low);
    ASSERT_TRUE(fs::exists(test::path_of(journal)));
    Rollback r = Rollback::failed;
    const std::string said = stderr_of([&] { r = detail::recover(path, false); });
    EXPECT_EQ(r, Rollback::put_back);
    EXPECT_EQ(said, "kaldoc: " + path + ": put back the blocks an earlier run left half written\n");
    EXPECT_TRUE(is_old());
    EXPECT_FALSE(fs::exists(test::path_of(journal)));
}

} // namespace
} // namespace kaldoc
