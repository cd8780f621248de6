// The program's only contact with the file system and standard streams:
// exact reads, steps that replace files all or nothing, name lookup and
// error lines. What differs between platforms lives in os.h.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/options.h"

namespace kaldoc {

// The separator put between a folder and a name: '/' or '\'.
extern const char separator;

// dir, the separator, name: the directory exactly as typed.
std::string join(std::string_view dir, std::string_view name);

// Prints "kaldoc: <what>: <reason>" on standard error, control bytes shown
// escaped so that it stays one line.
void error(std::string_view what, std::string_view why);

// The same for a message about no one path: "kaldoc: <message>".
void error(std::string_view message);

// The name error lines begin with, for another program built on these
// functions (kaldoc_demo); "kaldoc" unless set.
void set_program_name(std::string_view name);

// Writes text to standard output and flushes it; an error line on failure.
bool write_stdout(std::string_view text);

// The name under which `path` is to be opened. The exact name wins; failing
// that, the one entry of its directory that matches it ignoring ASCII case.
// No match gives the exact name back (a new file gets it); several matches
// and no exact one are an error. On Windows the file system matches names
// ignoring case by itself, and the name is given back as it is.
bool lookup(const std::string& path, std::string& found);

// Whether a file of that name is there (found as lookup() finds it, or
// not); no message either way.
bool present_file(const std::string& path);

// Fills `out` from byte `offset` of the file at `path` (after lookup). A file
// that ends before offset + out.size() is an error naming both sizes.
bool read_exact(const std::string& path, std::span<std::byte> out, std::uint64_t offset = 0);

// Reads the whole file at `path` (after lookup). A file shorter than
// `min_size` is an error naming both sizes.
bool read_all(const std::string& path, std::vector<std::byte>& out, std::uint64_t min_size = 0);

template <class Record>
bool read_record(const std::string& path, Record& record, std::uint64_t offset = 0)
{
    return read_exact(path, std::as_writable_bytes(std::span{&record, 1}), offset);
}

// From now on an interrupt (SIGINT, SIGTERM, SIGHUP, Ctrl-C) is noted
// rather than ending the process at once, and a broken pipe or a file over
// the size limit is a failed write.
void catch_interrupts();

// The signal that interrupted the run (SIGINT, SIGTERM, SIGHUP), or 0. The
// file layer stops at the next file operation once it is set, except while
// a step renames its files or undoes them.
int interrupted();

// Prints the line for an interrupt, unless one was printed already, with
// `what` it left after the signal's name.
void report_interrupt(std::string_view what = {});

// One step: the files it reads and the files it replaces together, all or
// none.
//
// Each folder the step uses is locked for it (shared to read, exclusive to
// write; uses() declares them, and they are taken together on the first
// read or add, waiting a few seconds for another run), listed once, and
// brought to a whole state first: a commit that an earlier run left
// unfinished is completed, and its leftover temporary files removed.
//
// add() writes each output to a new temporary file beside its target (an
// output equal to what the target holds is left alone); commit() syncs
// them, records the renames it is about to make in a journal in the folder,
// renames them all, syncs the folder, and removes the journal. An old
// target is kept by a second name until the end, so that a failed rename
// is undone by renaming it back. Whatever is not committed is removed when
// the object goes.
class KeepLocks;

// What a committed step did to one file, for the listing -v and -n print.
struct StepFile {
    enum class Outcome { created, replaced, unchanged };
    std::string shown;  // as messages name it
    std::string folder; // its folder, as messages name it
    Outcome outcome = Outcome::created;
    std::string backup; // with -b: the name the old file is kept by
};

class Replacement {
public:
    // A step of no run: what it locked it gives back when it goes.
    explicit Replacement(const Options& options = {});
    // A step of the run `run`.
    explicit Replacement(const KeepLocks& run, const Options& options = {});
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;
    ~Replacement();

    // Which file system a path through a regular file (a disk image) means
    // a folder of: none (the path is a host folder's alone), an AmigaDOS
    // volume, or a FAT volume of the DOS side.
    enum class Images { none, amiga, dos };

    // Declares the folder holding `path` as read or written by this step.
    // With `images` other than none, a path through a regular file means a
    // folder inside that image's volume.
    void uses(const std::string& path, bool write, Images images = Images::none);

    // As read_exact, within the step.
    bool read(const std::string& path, std::span<std::byte> out, std::uint64_t offset = 0);

    template <class Record>
    bool read_record(const std::string& path, Record& record, std::uint64_t offset = 0)
    {
        return read(path, std::as_writable_bytes(std::span{&record, 1}), offset);
    }

    // Up to out.size() bytes from the start of the file, if it exists:
    // `got` is how many (0 for a missing file).
    bool read_prefix(const std::string& path, std::span<std::byte> out, std::size_t& got);

    bool add(const std::string& target, std::span<const std::byte> data);

    template <class Record>
    bool add_record(const std::string& target, const Record& record)
    {
        return add(target, std::as_bytes(std::span{&record, 1}));
    }

    // The target's own bytes with `patch` over them at `offset`, copied
    // through a small buffer, holes kept. The target must reach that far.
    bool add_patched(const std::string& target, std::uint64_t offset, std::span<const std::byte> patch);

    // Commits the step; `listing` gets what it did to each file, in the
    // order they were given (a dry run's: what it would do). The step
    // prints none of it.
    bool commit(std::vector<StepFile>& listing);
    bool commit();

    struct State;

private:
    std::unique_ptr<State> state_;
};

namespace detail {
class Session;
} // namespace detail

// One run: while it exists, the folders each of its steps locked stay
// locked until it goes, so that the steps of one run follow each other with
// no other run's step in between.
class KeepLocks {
public:
    KeepLocks();
    KeepLocks(const KeepLocks&) = delete;
    KeepLocks& operator=(const KeepLocks&) = delete;
    ~KeepLocks();

    // A file a step of the run will use: each folder is listed once a run,
    // for the names of all its steps.
    void expect(const std::string& path) const;

    // Steps of the run whose commit went through (a dry run's too).
    [[nodiscard]] unsigned long steps_committed() const;

private:
    friend class Replacement; // its steps keep what they hold in the run
    std::unique_ptr<detail::Session> own_;
};

} // namespace kaldoc
