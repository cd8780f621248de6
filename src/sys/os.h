// The system layer: the few calls on files, folders, locks and signals that
// differ between platforms, one source per platform beside this header
// (posix.cpp, windows.cpp); everything above reads the same on both.
// Every call reports a failure in errno; reason() turns it into text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kaldoc::os {

// Every character that ends a folder name (on Windows a drive's colon too).
// The one the program puts there itself is kaldoc::separator (fileio.h).
extern const std::string_view separators;

// True where the file system itself matches names ignoring case.
extern const bool names_ignore_case;

// Where --help sends the reader for the whole manual.
extern const std::string_view manual_pointer;

// The text for errno.
std::string reason();

// An open file, folder or lock; `none` when there is none.
using Handle = std::intptr_t;
inline constexpr Handle none = -1;

enum class Kind { missing, file, directory, other, unknown };

// What a path names, links followed. `unknown` leaves the fault in errno.
Kind kind(const std::string& path);

// True unless nothing at all has this exact name (a dangling link counts).
bool entry_exists(const std::string& path);

struct Info;

// The same look, telling a symbolic link too, and of anything else what
// info() would; false with errno on a fault other than a missing name.
bool probe(const std::string& path, bool& exists, bool& link, Info& info);

// Where a symbolic link leads, relative to the folder holding the link as
// the system resolves it; false with errno EINVAL when `path` is no link.
bool read_link(const std::string& path, std::string& target);

// The user this process acts as, for the rule on following links in a save
// folder; -1 where the platform has no such rule. Windows: -1. Its links
// are followed by the system when a file is opened (read_link reads none),
// and their owners are no user numbers to compare: every link is followed
// there as before.
long long effective_user();

// The owner of the entry itself, a link not followed (-1 where the platform
// has owners of no such kind); `exists` false when nothing has the name.
// False with errno on another fault.
bool entry_owner(const std::string& path, bool& exists, long long& owner);

struct Info {
    std::uint64_t size = 0;
    Kind kind = Kind::unknown;
    unsigned mode = 0;       // permission bits where the platform has them
    bool read_only = false;  // no write bit at all, or the read-only attribute
    long long owner = -1;    // user and group where the platform has them
    long long group = -1;
};

bool info(Handle file, Info& out);

// The same for a path, links followed.
bool stat(const std::string& path, Info& out);

bool open_read(const std::string& path, Handle& file);

// Creates a file that must not exist yet, for writing, with exactly these
// permission bits where the platform has them.
bool create_new(const std::string& path, unsigned mode, Handle& file);

// True when this process may open the existing file, whose `info` this is,
// for writing.
bool may_write(const std::string& path, const Info& info);

bool seek(Handle file, std::uint64_t offset);

// One read or write of at most `size` bytes: the count moved, or -1.
long long read_some(Handle file, std::byte* buf, std::size_t size);
long long write_some(Handle file, const std::byte* buf, std::size_t size);

// Where the next stretch of data at or after `from` starts and ends; a file
// with holes has gaps between them. Without support the rest is all data.
// At the end of the file start == end == size.
bool next_data(Handle file, std::uint64_t from, std::uint64_t size, std::uint64_t& start, std::uint64_t& end);

// Makes the file `size` bytes long (a hole at the end where supported).
bool set_size(Handle file, std::uint64_t size);

// Asks the system to start writing the file's data out now, without waiting.
void start_writeback(Handle file);


bool sync(Handle file);
bool close(Handle file);

// Replaces `to` if it exists; on return the move is done.
bool rename(const std::string& from, const std::string& to);
bool remove(const std::string& path);

// A second name for an existing file; false where the file system has none.
bool link(const std::string& from, const std::string& to);

// Permission bits for a new file (0666 less the umask).
unsigned new_file_mode();
// The owner and group of an open file, where this process may set them;
// otherwise nothing.
void set_owner(Handle file, long long owner, long long group);

// The extended attributes of the file at `from` (on Linux its POSIX ACL is
// one of them) given to the open file `to`, as far as the file systems
// take them: one that `to`'s file system refuses (ENOTSUP), or that this
// process may not set (EPERM), is left out. Windows: nothing is copied; a
// new file has the ACL its folder passes on, and alternate data streams
// are not kept. False with errno on another fault.
bool copy_attributes(const std::string& from, Handle to);

// How many files this process may have open at once.
std::size_t open_files_limit();

bool random_bits(std::uint64_t& bits);

// The names in a folder, "." and ".." left out.
bool list(const std::string& dir, std::vector<std::string>& names);
// The same, keeping only the names `keep` is true for: a folder of any size
// costs no more than what is kept.
bool list(const std::string& dir, const std::function<bool(std::string_view)>& keep, std::vector<std::string>& names);

// An open folder, for its lock, its identity and syncing its entries.
struct Dir {
    Handle handle = none;
    Handle lock = none; // where the lock needs a handle of its own
    bool locked = false;
};
bool open_dir(const std::string& dir, Dir& folder);
void close_dir(Dir& folder);

// The same text for every path that reaches this folder.
std::string identity(const Dir& folder);

// Tries once to lock the folder (shared or exclusive) without waiting;
// false with EWOULDBLOCK when another process holds a conflicting lock.
// A lock dies with the process; close_dir() releases it.
bool try_lock(Dir& folder, const std::string& dir, bool exclusive);

// Makes the folder's entries (the renames into it) durable.
bool sync_dir(const Dir& folder);

// True for a folder on a file system held in memory, which has nothing to
// write back.
bool in_memory(const Dir& folder);

// Interrupts (SIGINT, SIGTERM, SIGHUP; Ctrl-C, Ctrl-Break and closing the
// console on Windows) are noted instead of ending the process; SIGPIPE and
// SIGXFSZ are ignored, so that the write fails and says so.
void catch_interrupts();

// The signal number of the first interrupt noted, or 0.
int interrupt();

void sleep_ms(unsigned ms);

// The local calendar time of `when` (seconds since 1970), as the dates
// inside DOS volumes are kept; false when the system cannot tell it.
bool local_time(std::int64_t when, std::tm& out);

// What tells the file a name holds from any other, the name's own entry
// looked at (a link is not followed): its device, number and size, or ""
// when it is a link or no regular file. `exists` false when nothing has
// that name; false with errno on another fault.
bool file_identity(const std::string& path, bool& exists, std::string& id);

// The folder's full path, links resolved, as it is named from anywhere.
bool real_path(const std::string& dir, std::string& out);

// ---- Changing an existing file in place ----------------------------------------

// Opens an existing file for reading and writing, links followed.
bool open_update(const std::string& path, Handle& file);

// Opens for reading the entry of that very name, never a file a symbolic
// link names (ELOOP for a link).
bool open_read_here(const std::string& path, Handle& file);

// What tells the file apart from every other on this machine: its device
// (or volume) and its number there.
bool file_id(Handle file, std::uint64_t& device, std::uint64_t& number);

// One read or write of at most `size` bytes at `offset`, whatever the file
// position: the count moved, or -1.
long long read_at(Handle file, std::uint64_t offset, std::byte* buf, std::size_t size);
long long write_at(Handle file, std::uint64_t offset, const std::byte* buf, std::size_t size);

// The whole of the open file `from` into `to`, a new empty file open for
// writing: a reflink sharing its blocks where the file system offers one
// (FICLONE on Linux), otherwise a copy that skips the holes of a sparse
// file, leaving holes in `to` too. Windows: a plain copy.
bool clone_file(Handle from, Handle to);

} // namespace kaldoc::os
