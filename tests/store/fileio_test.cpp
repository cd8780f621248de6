/*
 * Exercises name lookup, bounded and whole-file reads, and a grouped file replacement whose target
 * files change at commit. Tests build a scratch folder, run the operations there, then compare
 * bytes, captured error text or a snapshot of the folder. The fault tests work in two passes: a
 * traced run gives the position of an operation in the log, then the same sequence is repeated
 * with that operation made to fail. Tracing and fault injection outlive a single call, so they are
 * switched on just before the steps under test and off again before later file work.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "store/fileio.h"
#include "sys/os.h"
#include "support.h"
#include "store/test_hooks.h"

namespace kaldoc {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::TempDir;

// The length comes from the string's size and not from a terminator, so a zero byte inside the
// text would be carried over too.
Bytes text(const std::string& s)
{
    Bytes b(s.size());
    for (std::size_t i = 0; i < s.size(); ++i)
        b[i] = static_cast<std::byte>(s[i]);
    return b;
}

// Looks only at the direct entries of the folder, and at any position in the name. It therefore
// finds both an output waiting under a name like ".PLAYER.LST.kaldoc-abc123" and the journal
// ".kaldoc-commit". The folder must exist, since the iterator throws otherwise.
bool has_temp_file(const fs::path& dir)
{
    return std::any_of(fs::directory_iterator(dir), fs::directory_iterator(), [](const fs::directory_entry& e) {
        return e.path().filename().string().find(".kaldoc-") != std::string::npos;
    });
}

TEST(Join, KeepsTheDirectoryAsTyped)
{
    // The separator is a single character. As a string it can be joined to the literals below,
    // where adding a char to a literal would move the pointer instead.
    const std::string sep(1, separator);
    EXPECT_EQ(join("saves", "PHIL_03"), "saves" + sep + "PHIL_03");
    // A separator the user already typed is not merged with the added one, so with "/" the result
    // is "saves//PHIL_03".
    EXPECT_EQ(join("saves" + sep, "PHIL_03"), "saves" + sep + sep + "PHIL_03");
}

// Windows file systems match names ignoring case by themselves, so lookup
// takes every name as given there.
TEST(Lookup, FindsNamesIgnoringCaseButPrefersTheExactOne)
{
#ifdef _WIN32
    GTEST_SKIP() << "the file system itself ignores case on Windows";
#endif
    TempDir dir;
    test::write_file(dir.file("player.lst"), text("lower"));
    test::write_file(dir.file("HallFame.Lst"), text("mixed"));
    // This name and the next differ only in case, so a request for LEVEL.LST has two candidates.
    // The exact spelling must win without the ambiguity error of the test below.
    test::write_file(dir.file("LEVEL.LST"), text("exact"));
    test::write_file(dir.file("level.lst"), text("other"));

    struct {
        std::string asked, found;
    } const cases[] = {
        {"PLAYER.LST", "player.lst"},
        {"HALLFAME.LST", "HallFame.Lst"},
        {"LEVEL.LST", "LEVEL.LST"},
        {"LEVELS.DAT", "LEVELS.DAT"}, // no match: a new file gets the exact name
    };
    for (const auto& c : cases) {
        std::string found;
        // A name with no match still counts as success, because callers also look up names of
        // files they are about to create. Only the returned spelling tells the cases apart.
        ASSERT_TRUE(lookup(dir.file(c.asked), found)) << c.asked;
        EXPECT_EQ(found, dir.file(c.found));
    }
}

TEST(Lookup, SeveralMatchesAndNoExactNameIsAnError)
{
#ifdef _WIN32
    GTEST_SKIP() << "the file system itself ignores case on Windows";
#endif
    TempDir dir;
    test::write_file(dir.file("player.lst"), text("a"));
    // With "player.lst" and "Player.lst" both present and neither spelled as asked, lookup has no
    // ground for choosing. The message is expected to list the capital first, although that file
    // was made second.
    test::write_file(dir.file("Player.lst"), text("b"));
    std::string found;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(lookup(dir.file("PLAYER.LST"), found));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kaldoc: " + dir.file("PLAYER.LST") + ": several files match when case is ignored: Player.lst, player.lst\n");
}

TEST(ReadExact, ReadsTheFirstBytesFromAnOffset)
{
    TempDir dir;
    const Bytes data = test::pattern(100, 1);
    test::write_file(dir.file("f"), data);

    // The size of the buffer is the number of bytes asked for. Ten bytes from offset 90 end
    // exactly at byte 100, the last position that still fits.
    Bytes out(10);
    ASSERT_TRUE(read_exact(dir.file("f"), out, 90));
    EXPECT_EQ(out, Bytes(data.begin() + 90, data.end()));
    // Without an offset the read starts at byte 0, and it reuses the buffer, replacing the ten
    // bytes of the read before.
    ASSERT_TRUE(read_exact(dir.file("f"), out));
    EXPECT_EQ(out, Bytes(data.begin(), data.begin() + 10));
}

TEST(ReadExact, RefusesWhatIsNotThere)
{
    TempDir dir;
    test::write_file(dir.file("short"), test::pattern(99, 2));
    fs::create_directory(dir.path() / "folder");

    // The size a file needs is the offset plus the 100-byte buffer. On the 99-byte file, offset 0
    // gives 100 and offset 1 gives 101, and the message reports that sum and not the buffer size.
    struct {
        std::string name;
        std::uint64_t offset;
        std::string message;
    } const cases[] = {
        {"short", 0, "file is 99 bytes, needs at least 100"},
        {"short", 1, "file is 99 bytes, needs at least 101"},
        {"missing", 0, "No such file or directory"},
        {"folder", 0, "Is a directory"},
    };
    for (const auto& c : cases) {
        Bytes out(100, std::byte{0x5A});
        testing::internal::CaptureStderr();
        EXPECT_FALSE(read_exact(dir.file(c.name), out, c.offset)) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "kaldoc: " + dir.file(c.name) + ": " + c.message + "\n");
    }
}

TEST(ReadAll, ReadsTheWholeFile)
{
    TempDir dir;
    // The sizes run from an empty file, which must succeed with no bytes, to one of 200000 bytes.
    // The same file name is rewritten in each round, while the output buffer starts empty.
    for (std::size_t size : {0u, 1u, 4096u, 200000u}) {
        const Bytes data = test::pattern(size, 3);
        test::write_file(dir.file("f"), data);
        Bytes out;
        ASSERT_TRUE(read_all(dir.file("f"), out));
        EXPECT_EQ(out, data) << size;
    }
}

TEST(ReadAll, RefusesAFileShorterThanAsked)
{
    TempDir dir;
    test::write_file(dir.file("f"), test::pattern(99, 4));
    Bytes out;
    // The minimum is inclusive: 99 bytes satisfy a request for 99, and one more makes the same
    // file too short.
    EXPECT_TRUE(read_all(dir.file("f"), out, 99));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(read_all(dir.file("f"), out, 100));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kaldoc: " + dir.file("f") + ": file is 99 bytes, needs at least 100\n");
}

TEST(Replacement, ReplacesOnlyOnCommit)
{
    TempDir dir;
    test::write_file(dir.file("a"), text("old a"));
    {
        // The inner scope ends the Replacement before the last checks, so they see the folder
        // after its destructor has run and not just after commit.
        Replacement r;
        ASSERT_TRUE(r.add(dir.file("a"), text("new a")));
        ASSERT_TRUE(r.add(dir.file("b"), text("new b")));
        // Between add and commit the old content is still what a reader gets under the target
        // name, and the new file b does not exist under its own name.
        EXPECT_EQ(test::read_file(dir.file("a")), text("old a"));
        EXPECT_FALSE(fs::exists(dir.file("b")));
        ASSERT_TRUE(r.commit());
    }
    EXPECT_EQ(test::read_file(dir.file("a")), text("new a"));
    EXPECT_EQ(test::read_file(dir.file("b")), text("new b"));
    EXPECT_FALSE(has_temp_file(dir.path()));
}

// A target that can be written but not read (mode 0222; as root only a
// refused open shows it) is replaced, and a file whose start cannot be read
// counts as having none; any other fault opening it is an error.
TEST(Replacement, ATargetThatCannotBeReadIsReplaced)
{
    // EACCES stands for a target that may not be read, which is no obstacle to replacing it. EIO
    // stands for a real fault, after which the old file must stay. The expectations below turn on
    // this one comparison.
    for (const int code : {EACCES, EIO}) {
        TempDir dir;
        test::write_file(dir.file("a"), text("old a"));
        // Where the old bytes are opened: the first open of the target.
        std::vector<std::string> log;
        {
            // This trial run is never committed, so the target still holds "old a" when the same
            // add is repeated with a fault.
            Replacement r;
            trace_operations(&log);
            ASSERT_TRUE(r.add(dir.file("a"), text("new a")));
            trace_operations(nullptr);
        }
        // The log counts from 0 and fail_operation from 1, hence the + 1 further down: an open
        // found at index 3 is the fourth operation. Both runs start from the same folder contents,
        // which keeps the position valid.
        const auto open = std::find(log.begin(), log.end(), "open " + dir.file("a"));
        ASSERT_NE(open, log.end());
        testing::internal::CaptureStderr();
        bool ok = false;
        {
            Replacement r;
            fail_operation(static_cast<unsigned>(open - log.begin() + 1), code);
            ok = r.add(dir.file("a"), text("new a")) && r.commit();
            // Zero disarms the fault. Were it left armed, it could strike the reads and checks
            // that follow.
            fail_operation(0);
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, code == EACCES) << err;
        EXPECT_EQ(test::read_file(dir.file("a")), text(code == EACCES ? "new a" : "old a"));
        EXPECT_EQ(err, code == EACCES ? "" : "kaldoc: " + dir.file("a") + ": Input/output error\n");
        EXPECT_FALSE(has_temp_file(dir.path()));

        // The buffer holds three bytes, so 9 is no count a read could give. If read_prefix left
        // `got` alone it would keep that value, and the check for 0 would notice.
        std::vector<std::byte> start(3);
        std::size_t got = 9;
        Replacement r;
        log.clear();
        trace_operations(&log);
        ASSERT_TRUE(r.read_prefix(dir.file("a"), start, got));
        trace_operations(nullptr);
        const auto prefix_open = std::find(log.begin(), log.end(), "open " + dir.file("a"));
        ASSERT_NE(prefix_open, log.end());
        // A new object begins in the same state as `r` did, so the open of the target comes at the
        // traced position and cannot be spared by something `r` already learned.
        Replacement again;
        testing::internal::CaptureStderr();
        fail_operation(static_cast<unsigned>(prefix_open - log.begin() + 1), code);
        EXPECT_EQ(again.read_prefix(dir.file("a"), start, got), code == EACCES);
        fail_operation(0);
        // The unreadable file is accepted silently, with a length of 0, while the other fault must
        // print something.
        EXPECT_EQ(testing::internal::GetCapturedStderr().empty(), code == EACCES);
        if (code == EACCES) {
            EXPECT_EQ(got, 0u);
        }
    }
}

TEST(Replacement, LeavesNothingWhenNotCommitted)
{
    TempDir dir;
    test::write_file(dir.file("a"), text("old a"));
    {
        // Neither add is followed by a commit, so the end of this scope is what has to drop the
        // prepared output of both files.
        Replacement r;
        ASSERT_TRUE(r.add(dir.file("a"), text("new a")));
        ASSERT_TRUE(r.add(dir.file("b"), text("new b")));
    }
    EXPECT_EQ(test::read_file(dir.file("a")), text("old a"));
    EXPECT_FALSE(fs::exists(dir.file("b")));
    EXPECT_FALSE(has_temp_file(dir.path()));
}

TEST(Replacement, RefusesFoldersAndMissingFolders)
{
    TempDir dir;
    fs::create_directory(dir.path() / "taken");
    // The parent folder does not exist here, unlike the first case, where the target name itself
    // is taken by a folder.
    const std::string missing = (dir.path() / "nowhere" / "PLAYER.LST").string();
    // One object takes both refused adds, so the first refusal must not keep the second from being
    // checked and reported in its turn.
    Replacement r;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(r.add(dir.file("taken"), text("x")));
    EXPECT_FALSE(r.add(missing, text("x")));
    // A missing folder is named itself, with the file it was needed for.
    const std::string nowhere = (dir.path() / "nowhere").string();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kaldoc: " + dir.file("taken") + ": Is a directory\n" + "kaldoc: " + nowhere +
                  ": No such file or directory (needed for " + missing + ")\n");
    EXPECT_TRUE(fs::is_directory(dir.path() / "taken"));
    EXPECT_FALSE(has_temp_file(dir.path()));
}

TEST(Replacement, KeepsPermissionBitsAndTheExistingNamesCase)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no permission bits to keep";
#else
    TempDir dir;
    // The file on disk is in lower case and the step asks for upper case. The replacement has to
    // go through lookup, or a second file would appear beside the first.
    test::write_file(dir.file("player.lst"), text("old"));
    ::chmod(dir.file("player.lst").c_str(), 0640);
    Replacement r;
    ASSERT_TRUE(r.add(dir.file("PLAYER.LST"), text("new")));
    ASSERT_TRUE(r.commit());

    EXPECT_EQ(test::read_file(dir.file("player.lst")), text("new"));
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("player.lst").c_str(), &st), 0);
    // The mode also carries the file type, so it is masked first: 0100640 & 07777 leaves 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Exactly one entry proves two things at once: no PLAYER.LST was made next to player.lst, and
    // no temporary file or journal stayed behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 1u);
#endif
}

TEST(Replacement, NewFilesFollowTheUmask)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no umask";
#else
    TempDir dir;
    // The mask takes bits away from the usual 0666 of a new file: 0666 & ~027 is 0640, the mode
    // expected at the end.
    const mode_t old = ::umask(027);
    Replacement r;
    // The result is kept and asserted only after the mask is restored. The mask belongs to the
    // whole process, and a failing ASSERT returns at once, which would leave it changed for later
    // tests. Since commit runs under the restored mask, the mode has to be settled during add.
    const bool added = r.add(dir.file("new"), text("x"));
    ::umask(old);
    ASSERT_TRUE(added);
    ASSERT_TRUE(r.commit());
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
#endif
}

// The order of the durable work: every file written before any is synced,
// every one synced before the first rename, the folder synced after the
// last, and no old target read back to be able to undo.
TEST(Replacement, CommitSyncsOnceInABatchAndThenTheFolder)
{
    TempDir dir;
    test::write_file(dir.file("a"), text("old a"));
    test::write_file(dir.file("b"), text("old b"));
    std::vector<std::string> log;
    {
        Replacement r;
        trace_operations(&log);
        // The outcome is stored first and asserted after tracing is off, so that a failure cannot
        // return while the tracer still points at this local log.
        const bool ok = r.add(dir.file("a"), text("new a")) && r.add(dir.file("b"), text("new b")) &&
                        r.add(dir.file("c"), text("new c")) && r.commit();
        trace_operations(nullptr);
        ASSERT_TRUE(ok);
    }
    // The journal's own writing comes between the batch and the renames.
    auto is = [](const std::string& op, const std::string& what) {
        // The journal is written, synced and renamed as well, and its entries would blur the order
        // of the target files. The space at the end of "sync " matters too: it keeps "sync-folder
        // " from matching.
        return op.starts_with(what) && op.find("kaldoc-commit") == std::string::npos;
    };
    // Gives an index into the log, or the size of the log when nothing matches.
    auto first = [&](const std::string& what) {
        return std::find_if(log.begin(), log.end(), [&](const std::string& op) { return is(op, what); }) - log.begin();
    };
    // Searches backwards and turns the reverse position into a forward index: for a match at index
    // 4, rend minus the iterator is 5, and 5 - 1 is 4. Without a match the result is -1.
    auto last = [&](const std::string& what) {
        return log.rend() - std::find_if(log.rbegin(), log.rend(), [&](const std::string& op) { return is(op, what); }) - 1;
    };
    // The full log goes with the order checks, because two indexes alone would not show which
    // operation came too early.
    const std::string listing = [&] {
        std::string all;
        for (const std::string& op : log)
            all += op + "\n";
        return all;
    }();
    EXPECT_LT(last("write "), first("sync ")) << listing;
    // The rename of a is the first of the three, as files are renamed in the order they were
    // added, and c is the last. These two therefore bound the whole group of renames.
    EXPECT_LT(last("sync "), first("rename " + dir.file("a"))) << listing;
    EXPECT_GT(last("sync-folder "), last("rename " + dir.file("c"))) << listing;
    // An old target is compared with its output once, when added, and not
    // read back at commit for an undo.
    for (const std::string& target : {dir.file("a"), dir.file("b")}) {
        EXPECT_EQ(std::count(log.begin(), log.end(), "open " + target), 1) << listing;
        // From the first sync on, an old target may be renamed over or linked but not read. The
        // one open counted above must belong to the comparison made by add.
        EXPECT_EQ(std::find(log.begin() + first("sync "), log.end(), "read " + target), log.end()) << listing;
    }
    EXPECT_EQ(test::read_file(dir.file("c")), text("new c"));
    EXPECT_FALSE(has_temp_file(dir.path()));
}

// Renames that the folder has not made durable are no commit: a failing
// folder sync fails the step and puts the old files back.
TEST(Replacement, AFailedFolderSyncFailsTheStep)
{
    TempDir dir;
    test::write_file(dir.file("a"), text("old a"));
    test::write_file(dir.file("b"), text("old b"));
    // One snapshot serves both rounds, since each round has to put the folder back exactly as it
    // was.
    const auto before = test::snapshot(dir.path());
    // The first round replaces a alone and the second replaces a and b, so a step with a single
    // file must give the same guarantee as a group.
    for (const bool several : {false, true}) {
        auto attempt = [&](std::vector<std::string>* log) {
            Replacement r;
            trace_operations(log);
            // The counter runs on through the whole process, so the work of this attempt is the
            // difference between two readings.
            const unsigned long start = operations_done();
            bool ok = r.add(dir.file("a"), text("new a")) && (!several || r.add(dir.file("b"), text("new b"))) &&
                      r.commit();
            trace_operations(nullptr);
            return std::pair{ok, operations_done() - start};
        };
        // Where the folder sync after the renames comes in a clean run.
        std::vector<std::string> log;
        {
            // The clean run needs its own folder, because it commits and would otherwise use up
            // the old files that the failing run has to restore.
            TempDir probe;
            test::write_file(probe.file("a"), text("old a"));
            test::write_file(probe.file("b"), text("old b"));
            Replacement r;
            trace_operations(&log);
            ASSERT_TRUE(r.add(probe.file("a"), text("new a")) && (!several || r.add(probe.file("b"), text("new b"))) &&
                        r.commit());
            trace_operations(nullptr);
        }
        // The journal's renames are left out here, as they would put the starting point of the
        // next search in the wrong place.
        const auto last_rename = std::find_if(log.rbegin(), log.rend(), [](const std::string& op) {
            return op.starts_with("rename ") && op.find(".kaldoc-commit") == std::string::npos;
        });
        // The base of a reverse iterator is the element after the one it refers to, so this search
        // starts right behind the last rename and finds the folder sync that makes the renames
        // durable, not an earlier one.
        const auto sync = std::find_if(last_rename.base(), log.end(),
                                       [](const std::string& op) { return op.starts_with("sync-folder "); });
        ASSERT_NE(sync, log.end());
        fail_operation(static_cast<unsigned>(sync - log.begin() + 1));
        testing::internal::CaptureStderr();
        // The attempt makes the same calls as the clean run on files of the same content, so the
        // fault lands on that folder sync.
        const auto [ok, count] = attempt(nullptr);
        fail_operation(0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok) << several;
        EXPECT_GT(count, 0u);
        // The error names the folder and not a file, because by then each rename had gone through
        // and only the folder could not be synced.
        EXPECT_EQ(err, "kaldoc: " + dir.str() + ": Input/output error\n") << several;
        EXPECT_EQ(test::snapshot(dir.path()), before) << several;
    }
}

// The fixture of the tests that fail chosen operations of a commit: two old
// files, and a step that replaces both.
void fill_pair(const TempDir& dir)
{
    test::write_file(dir.file("a"), text("old a"));
    test::write_file(dir.file("b"), text("old b"));
}

bool replace_pair(const TempDir& dir)
{
    Replacement r;
    // The chain stops at the first step that fails, so commit is not reached after a refused add.
    // The Replacement ends with this return, and callers see the folder after its cleanup.
    return r.add(dir.file("a"), text("new a")) && r.add(dir.file("b"), text("new b")) && r.commit();
}

// replace_pair() on a fresh pair with these operations failing (each with
// its errno), traced; whether it got through in `ok`.
std::vector<std::string> traced_pair(const std::vector<std::pair<unsigned, int>>& failing, bool& ok)
{
    std::vector<std::string> log;
    const TempDir probe;
    // The files are written before faults are armed and tracing begins, so that position 1 is the
    // first operation of the step itself.
    fill_pair(probe);
    // Faults add up: each call arms one more position, and a single call with 0 clears them
    // together.
    for (const auto& [at, code] : failing)
        fail_operation(at, code);
    trace_operations(&log);
    testing::internal::CaptureStderr();
    ok = replace_pair(probe);
    // The text is thrown away. These runs only serve to find positions, and the tests check
    // messages in a run of their own.
    testing::internal::GetCapturedStderr();
    trace_operations(nullptr);
    fail_operation(0);
    return log;
}

// Where a file system has no hard links, the old targets are kept by a
// copy instead: the step still commits, and a failed rename is still undone.
TEST(Replacement, WithoutHardLinksOldFilesAreCopied)
{
    // A clean run with the given operations failing, traced; the copies make
    // every later operation come later.
    auto trace = [](const std::vector<std::pair<unsigned, int>>& failing) {
        // Even with the links refused the step has to commit. Otherwise the log would hold an
        // undo, and positions taken from it would be of no use.
        bool ok = false;
        std::vector<std::string> log = traced_pair(failing, ok);
        EXPECT_TRUE(ok);
        return log;
    };
    // Returns a position counted from 1, ready for fail_operation, with 0 for no match. The same
    // number also resumes the search: a match at index 6 gives 7, and starting at index 7 skips
    // it.
    auto find = [](const std::vector<std::string>& log, const std::string& what, unsigned after) {
        for (unsigned i = after; i < log.size(); ++i)
            if (log[i].starts_with(what) && log[i].find("kaldoc-commit") == std::string::npos)
                return i + 1;
        return 0u;
    };
    std::vector<std::pair<unsigned, int>> failing;
    const unsigned first_link = find(trace({}), "link ", 0);
    ASSERT_NE(first_link, 0u);
    failing.emplace_back(first_link, EPERM);
    // The position of the second link is taken from a run in which the first already fails, since
    // copying a takes more operations than linking it and moves everything behind it.
    const unsigned second_link = find(trace(failing), "link ", first_link);
    ASSERT_NE(second_link, 0u);
    failing.emplace_back(second_link, EPERM);
    const std::vector<std::string> copied = trace(failing);
    unsigned last_rename = 0;
    // Walks through the renames of targets until none is left. The one kept is that of b, which
    // was added last.
    for (unsigned at = find(copied, "rename ", 0); at != 0; at = find(copied, "rename ", at))
        last_rename = at;
    ASSERT_NE(last_rename, 0u);

    for (const bool rename_fails : {false, true}) {
        TempDir dir;
        fill_pair(dir);
        const auto before = test::snapshot(dir.path());
        for (const auto& [at, code] : failing)
            fail_operation(at, code);
        // Failing the last rename leaves a already replaced and b not, so the undo has to bring a
        // back from its copy.
        if (rename_fails)
            fail_operation(last_rename);
        testing::internal::CaptureStderr();
        const bool ok = replace_pair(dir);
        fail_operation(0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(has_temp_file(dir.path())) << rename_fails;
        if (rename_fails) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(test::snapshot(dir.path()), before);
            EXPECT_EQ(err, "kaldoc: " + dir.file("b") + ": Input/output error\n");
        } else {
            EXPECT_TRUE(ok) << err;
            EXPECT_EQ(err, "");
            EXPECT_EQ(test::read_file(dir.file("a")), text("new a"));
            EXPECT_EQ(test::read_file(dir.file("b")), text("new b"));
        }
    }
}

// A commit record left in a folder is completed by the next step that uses
// the folder; one that could do anything this program's own unfinished
// commit there could not (a save set from someone else may hold anything)
// is refused, and nothing anywhere is changed.
TEST(Replacement, CommitRecordsOnlyTouchTheirOwnFiles)
{
    // A field is its length, a colon and the bytes, so "GAME.EXE" becomes "8:GAME.EXE". The length
    // lets a name contain spaces or even a zero byte without ending the field early.
    auto field = [](const std::string& p) { return std::to_string(p.size()) + ":" + p; };
    // Builds a complete record around the given operations. Apart from the cases that spoil the
    // form or size on purpose, a refusal must then come from the operations or from what kind of
    // file the record is.
    auto record = [&](const std::vector<std::string>& ops) {
        std::string text = "kaldoc journal 2\ntoken 4:abcd\n";
        for (const std::string& op : ops)
            text += op + "\n";
        return text + "end\n";
    };
    // Gives the identity text of an existing file. A record carries it next to the name, so that a
    // different file under the same name can be told apart.
    auto id_of = [](const std::string& path) {
        bool there = false;
        std::string id;
        EXPECT_TRUE(os::file_identity(path, there, id) && there && !id.empty()) << path;
        return id;
    };
    // The name follows the program's own pattern: a dot, the target's name, ".kaldoc-" and six
    // characters. The loop below creates this file with the content "new".
    const std::string temp = ".PLAYER.LST.kaldoc-abc123";
    const char* const not_ours = "not a commit record of this program; remove it to go on";
    struct Case {
        const char* what;
        // Makes the record in `dir`, given the scratch root and the victim's folder.
        std::function<void(const TempDir& root, const std::string& dir, const std::string& victim)> plant;
        const char* says; // nullptr: completed
    };
    const auto put = [](const std::string& path, const std::string& bytes) {
        test::write_file(test::path_of(path), std::as_bytes(std::span{bytes}));
    };
    const std::string sep(1, separator);
    const std::vector<Case> cases = {
        {"its own rename",
         [&](const TempDir&, const std::string& d, const std::string&) {
             // The pattern for a valid record: the source is a temporary name made from the
             // target's name, both lie in this folder, and the identity is that of the file really
             // there. The refused cases depart from this.
             put(d + sep + ".kaldoc-commit",
                 record({"rename " + field(temp) + " " + field("PLAYER.LST") + " " + field(id_of(d + sep + temp))}));
         },
         nullptr},
        {"its own rename and backup",
         [&](const TempDir&, const std::string& d, const std::string&) {
             const std::string kept = ".PLAYER.LST.kaldoc-kkkkkk";
             // The link keeps the old PLAYER.LST under a second name, so after the first rename
             // its content is still there to become the backup PLAYER.LST.~1~.
             ASSERT_TRUE(os::link(d + sep + "PLAYER.LST", d + sep + kept));
             put(d + sep + ".kaldoc-commit",
                 record({"rename " + field(temp) + " " + field("PLAYER.LST") + " " + field(id_of(d + sep + temp)),
                         "rename " + field(kept) + " " + field("PLAYER.LST.~1~") + " " +
                             field(id_of(d + sep + kept))}));
         },
         nullptr},
        {"a zero byte in a name",
         [&](const TempDir&, const std::string& d, const std::string& v) {
             // Read in full, this name ends like one of the program's temporary files, but a C
             // call would stop at the zero byte and reach important.doc. The identity given is
             // that of important.doc, so it raises no objection by itself.
             const std::string name = v + sep + "important.doc" + std::string(1, '\0') + sep + ".x.kaldoc-aaaaaa";
             put(d + sep + ".kaldoc-commit", record({"remove " + field(name) + " " + field(id_of(v + sep + "important.doc"))}));
         },
         not_ours},
        {"a whole path to a file of the program's naming",
         [&](const TempDir&, const std::string& d, const std::string& v) {
             // Both the file name pattern and the identity are right here. What rules the record
             // out is that the name is a path leading to another folder.
             const std::string name = v + sep + ".f.kaldoc-abc123";
             put(name, "theirs");
             put(d + sep + ".kaldoc-commit", record({"remove " + field(name) + " " + field(id_of(name))}));
         },
         not_ours},
        {"a relative path out of the folder",
         [&](const TempDir&, const std::string& d, const std::string& v) {
             put(d + sep + ".kaldoc-commit", record({"remove " + field(".." + sep + "victim" + sep + "important.doc") +
                                                     " " + field(id_of(v + sep + "important.doc"))}));
         },
         not_ours},
        {"a rename into the parent",
         [&](const TempDir&, const std::string& d, const std::string&) {
             // The source is valid, so this case rests on the target alone: ".." is not a file of
             // this folder.
             put(d + sep + ".kaldoc-commit",
                 record({"rename " + field(temp) + " " + field("..") + " " + field(id_of(d + sep + temp))}));
         },
         not_ours},
        {"a remove of a file not its own",
         [&](const TempDir&, const std::string& d, const std::string&) {
             put(d + sep + ".kaldoc-commit", record({"remove " + field("GAME.EXE") + " " + field("2049:131:4")}));
         },
         not_ours},
        {"a rename of a planted file of its naming",
         [&](const TempDir&, const std::string& d, const std::string&) {
             // The name fits the pattern, but the identity in the record is a fixed text and not
             // taken from the planted file. A fitting name alone must not be enough.
             put(d + sep + ".GAME.EXE.kaldoc-aaaaaa", "virus");
             put(d + sep + ".kaldoc-commit", record({"rename " + field(".GAME.EXE.kaldoc-aaaaaa") + " " +
                                                     field("GAME.EXE") + " " + field("2049:131:5")}));
         },
         not_ours},
        {"a rename of a file not of its naming",
         [&](const TempDir&, const std::string& d, const std::string&) {
             // The names are the wrong way round: an ordinary file would be moved to a temporary
             // name. Its identity is correct, so the naming rule has to refuse it.
             put(d + sep + ".kaldoc-commit", record({"rename " + field("HALLFAME.LST") + " " + field(temp) + " " +
                                                     field(id_of(d + sep + "HALLFAME.LST"))}));
         },
         not_ours},
#ifndef _WIN32
        {"a rename of a planted link",
         [&](const TempDir&, const std::string& d, const std::string& v) {
             // The identity is that of the file the link leads to, so a check that followed the
             // link would find it matching. The link itself has to be noticed.
             fs::create_symlink(".." + sep + "victim" + sep + "important.doc", test::path_of(d + sep + ".PLAYER.LST.kaldoc-aaaaaa"));
             put(d + sep + ".kaldoc-commit", record({"rename " + field(".PLAYER.LST.kaldoc-aaaaaa") + " " +
                                                     field("PLAYER.LST") + " " + field(id_of(v + sep + "important.doc"))}));
         },
         not_ours},
        {"a record that is a link to a valid one",
         [&](const TempDir&, const std::string& d, const std::string& v) {
             put(v + sep + "record",
                 record({"rename " + field(temp) + " " + field("PLAYER.LST") + " " + field(id_of(d + sep + temp))}));
             // The content would be accepted in a regular file. Only the way it is reached
             // differs, so the record must be refused without following the link.
             fs::create_symlink(test::path_of(v + sep + "record"), test::path_of(d + sep + ".kaldoc-commit"));
         },
         not_ours},
        {"a record of another user",
         [&](const TempDir&, const std::string& d, const std::string&) {
             const std::string path = d + sep + ".kaldoc-commit";
             put(path, record({"rename " + field(temp) + " " + field("PLAYER.LST") + " " + field(id_of(d + sep + temp))}));
             // Only root can give it away; for anyone else the row is one more valid record.
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(test::path_of(path).c_str(), 65534, 65534), 0);
             }
         },
         ::geteuid() == 0 ? not_ours : nullptr},
#endif
        {"a record that is a folder",
         [&](const TempDir&, const std::string& d, const std::string&) {
             fs::create_directory(test::path_of(d + sep + ".kaldoc-commit"));
         },
         not_ours},
        {"a record copied from another folder with the same names",
         [&](const TempDir& root, const std::string& d, const std::string&) {
             // Folder E has a file of the same name and content as the one in D. The record
             // carries the identity of E's file, so names and bytes agree and only the identity
             // gives the copy away.
             const std::string e = root.file("E");
             fs::create_directory(test::path_of(e));
             put(e + sep + temp, "new");
             put(d + sep + ".kaldoc-commit",
                 record({"rename " + field(temp) + " " + field("PLAYER.LST") + " " + field(id_of(e + sep + temp))}));
         },
         not_ours},
        {"a record of the old form",
         [&](const TempDir&, const std::string& d, const std::string&) {
             // This form has neither a token nor identities, so nothing ties its names to the
             // files now in the folder.
             put(d + sep + ".kaldoc-commit", "kaldoc journal 1\nrename " + field(temp) + " " + field("PLAYER.LST") + "\nend\n");
         },
         not_ours},
        {"a record over the size any step writes",
         [&](const TempDir&, const std::string& d, const std::string&) {
             // Each line comes to 38 bytes with its newline, so 9000 of them make 342000 bytes.
             // Every operation is well formed, and the size alone leads to the refusal.
             std::vector<std::string> ops(9000, "remove " + field(".GONE.kaldoc-abc123") + " " + field("1:2:3"));
             put(d + sep + ".kaldoc-commit", record(ops));
         },
         "too large for a commit record of this program; remove it to go on"},
        {"a record of 17 MB",
         [&](const TempDir&, const std::string& d, const std::string&) {
             // The record is complete and has no operations; 17 << 20, or 17825792, newlines
             // follow its end. The size has to be judged although the part that matters is short.
             put(d + sep + ".kaldoc-commit", record({}) + std::string(17 << 20, '\n'));
         },
         "too large for a commit record of this program; remove it to go on"},
    };
    for (const Case& c : cases) {
        TempDir root;
        const std::string dir = root.file("D"), victim = root.file("victim");
        const std::string in_dir = dir + sep;
        fs::create_directory(test::path_of(dir));
        fs::create_directory(test::path_of(victim));
        put(victim + sep + "important.doc", "keep me");
        put(in_dir + "PLAYER.LST", "old");
        put(in_dir + "HALLFAME.LST", "fame");
        put(in_dir + "GAME.EXE", "game");
        put(in_dir + temp, "new");
        // Planting comes after the ordinary files are in place, because many cases ask for their
        // identities. The snapshot follows it, so the planted files count as part of the state to
        // be kept.
        c.plant(root, dir, victim);
        const auto before = test::snapshot(root.path());
        {
            // A dry run looks at the record as closely, and changes nothing.
            Options dry;
            dry.dry_run = true;
            test::CapturedStdout out;
            testing::internal::CaptureStderr();
            bool ok = false;
            {
                Replacement r(dry);
                // OTHER has nothing to do with the record. Using the folder at all is what makes
                // the step look at an unfinished commit there.
                ok = r.add(in_dir + "OTHER", text("x")) && r.commit();
            }
            const std::string err = testing::internal::GetCapturedStderr();
            const std::string said = out.finish();
            EXPECT_EQ(ok, c.says == nullptr) << c.what << ", dry run: " << err;
            EXPECT_EQ(err, c.says == nullptr ? "" : "kaldoc: " + in_dir + ".kaldoc-commit: " + c.says + "\n")
                << c.what << ", dry run";
            // Only the start of the output is compared, as the dry run may go on to report its own
            // step. For a refused record this line must be absent.
            EXPECT_EQ(said.starts_with(dir + ": unfinished commit of an earlier run; a conversion would complete it\n"),
                      c.says == nullptr)
                << c.what << ", dry run: " << said;
            EXPECT_EQ(test::snapshot(root.path()), before) << c.what << ", dry run";
        }
        testing::internal::CaptureStderr();
        bool ok = false;
        {
            // The real run works on the same tree as the dry one, which is possible only because
            // the dry run left the record and its files untouched.
            Replacement r;
            ok = r.add(dir + sep + "OTHER", text("x")) && r.commit();
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.says == nullptr) << c.what << ": " << err;
        if (c.says == nullptr) {
            EXPECT_EQ(test::read_file(dir + sep + "PLAYER.LST"), text("new")) << c.what;
            EXPECT_EQ(err, "kaldoc: " + dir + ": completed the unfinished commit of an earlier run\n") << c.what;
            // The journal's name contains ".kaldoc-" as well, so this also shows that the
            // completed record was removed.
            EXPECT_FALSE(has_temp_file(dir)) << c.what;
            EXPECT_EQ(test::read_file(victim + sep + "important.doc"), text("keep me")) << c.what;
            EXPECT_EQ(test::read_file(dir + sep + "GAME.EXE"), text("game")) << c.what;
        } else {
            EXPECT_EQ(err, "kaldoc: " + in_dir + ".kaldoc-commit: " + c.says + "\n") << c.what;
            // A refusal stops the new step too: OTHER is not created, and the comparison covers
            // the victim's folder as well as D.
            EXPECT_EQ(test::snapshot(root.path()), before) << c.what;
        }
    }
}

// A second fault while a failed commit is being undone: when the undo
// cannot even write its journal, every file the commit's journal names is
// left for the next run, which completes the commit.
TEST(Replacement, AnUndoThatCannotStartLeavesTheCommitToTheNextRun)
{
    // Wraps the traced run for faults that all use EIO. Whether the step got through is dropped,
    // since only the order of operations is wanted.
    auto traced = [](const std::vector<unsigned>& failing) {
        std::vector<std::pair<unsigned, int>> with_codes;
        with_codes.reserve(failing.size());
        for (const unsigned at : failing)
            with_codes.emplace_back(at, EIO);
        bool ok = false;
        return traced_pair(with_codes, ok);
    };
    // The rename of b, then the first operation of the undo's journal.
    const std::vector<std::string> clean = traced({});
    unsigned at_rename = 0;
    for (unsigned i = 0; i < clean.size(); ++i)
        if (clean[i].starts_with("rename ") && clean[i].ends_with(std::string(1, separator) + "b"))
            at_rename = i + 1;
    ASSERT_NE(at_rename, 0u);
    // The undo appears only in a run where the rename fails, so its first journal operation has to
    // be looked up in this second log and not in the clean one.
    const std::vector<std::string> undone = traced({at_rename});
    unsigned at_undo = 0;
    // The position counts from 1, so used as an index it already names the entry after the failed
    // rename. The first journal entry from there on belongs to the undo.
    for (unsigned i = at_rename; i < undone.size() && at_undo == 0; ++i)
        if (undone[i].find("kaldoc-commit") != std::string::npos)
            at_undo = i + 1;
    ASSERT_NE(at_undo, 0u);

    TempDir dir;
    fill_pair(dir);
    // Both faults are armed for one run: the rename of b starts the undo, and the second fault
    // stops the undo at its first journal operation.
    fail_operation(at_rename);
    fail_operation(at_undo);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(replace_pair(dir));
    fail_operation(0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("the next kaldoc run that uses it completes the commit"), std::string::npos) << err;
    // The journal must survive the failed step, because it is the only list of what is left to
    // rename.
    EXPECT_TRUE(fs::exists(test::path_of(dir.file(".kaldoc-commit"))));

    // The next step that uses the folder finishes the first one.
    testing::internal::CaptureStderr();
    {
        Replacement r;
        EXPECT_TRUE(r.add(dir.file("c"), text("c")) && r.commit());
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kaldoc: " + dir.str() + ": completed the unfinished commit of an earlier run\n");
    // The first step reported failure, yet its new contents are what ends up in place: the later
    // step carries the journal forward and does not go back to the old files.
    EXPECT_EQ(test::read_file(dir.file("a")), text("new a"));
    EXPECT_EQ(test::read_file(dir.file("b")), text("new b"));
    EXPECT_FALSE(has_temp_file(dir.path()));
}

} // namespace
} // namespace kaldoc
