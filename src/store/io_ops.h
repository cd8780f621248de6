// Inside the file layer (fileio.cpp and the step): every file operation
// passes injected(), so that interrupts and the test hooks reach each one;
// the path and name helpers; reads of whole regular files. Not part of the
// API.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/os.h"

namespace kaldoc::detail {

using os::Handle;

class Listing;

// ---- Interrupts and the test hooks ---------------------------------------------

struct Hook {
#ifdef KALDOC_TEST_HOOKS
    // The operations (counted from the start) that are to fail, with their errno.
    std::vector<std::pair<unsigned long, int>> failing;
    unsigned signal_countdown = 0;
    int signal = 0;
    unsigned long operations = 0;
    std::vector<std::string>* trace = nullptr;
#endif
    int held = 0; // > 0 while interrupts must wait: renames and their undo
    bool interrupt_reported = false;
};

Hook& hook();

// While one exists, an interrupt waits: a commit's renames or their undo
// must not stop half way.
class Hold {
public:
    Hold() { ++hook().held; }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { --hook().held; }
};

// Called before each file operation; true when it must not run: an
// interrupt came and nothing holds it back, or (in a build with the test
// hooks, which also count, log and signal here) the hook makes it fail.
#ifdef KALDOC_TEST_HOOKS
bool injected(std::string_view what, std::string_view path);
#else
inline bool injected(std::string_view /*what*/, std::string_view /*path*/)
{
    if (os::interrupt() != 0 && hook().held == 0) {
        errno = EINTR;
        return true;
    }
    return false;
}
#endif

// The text for errno; "interrupted" for an operation an interrupt stopped.
std::string reason();

// ---- Paths -----------------------------------------------------------------

// Where the file name starts: after the last separator.
std::size_t name_start(std::string_view path);

// The folder as the program names it in messages: the path before the
// separator that join() put in front of the name.
std::string folder_of(std::string_view path);

// The folder's path for system calls: where the name goes after it.
std::string dir_prefix(std::string_view path);

std::string size_reason(unsigned long long have, unsigned long long need);

// A hidden name a run gives its files beside a target: ".NAME.kaldoc-xxxxxx".
bool is_temp_name(std::string_view name);

bool exists(const std::string& path);

// ---- Counted file operations --------------------------------------------------

bool sys_open(const std::string& path, Handle& file);

// A new file for writing under a temporary name of its own beside `name` in
// `dir` (which ends in a separator or is empty): `temp` gets the name.
// A file that must not exist yet, under its own name.
bool sys_create_new(const std::string& path, unsigned mode, Handle& file);
bool sys_create_temp(const std::string& dir, std::string_view name, unsigned mode, std::string& temp, Handle& file);

// A second name for the file `from`, a temporary one beside `name` in `dir`.
bool sys_link_temp(const std::string& from, const std::string& dir, std::string_view name, std::string& temp);

// Reads until `size` bytes or end of file; the count read, or -1.
long long sys_read(Handle file, std::byte* buf, std::size_t size, std::string_view path);

bool sys_write(Handle file, const std::byte* buf, std::size_t size, std::string_view path);
bool sys_fsync(Handle file, std::string_view path);
bool sys_close(Handle file, std::string_view path);
bool sys_rename(const std::string& from, const std::string& to);
bool sys_remove(const std::string& path);
bool sys_list(const std::string& dir, std::vector<std::string>& names);
bool sys_list(const std::string& dir, const Listing& keeping, std::vector<std::string>& names);
bool sys_open_dir(const std::string& dir, os::Dir& folder);
bool sys_sync_dir(const os::Dir& folder, const std::string& dir);

// ---- Links -------------------------------------------------------------------------

// A link in a save folder is followed only when it is the user's own, or
// its owner owns what it names too, so that a link someone else planted
// cannot lead a run to the files of a third; root is no exception.
// `named` is the path of what `link` names. A refusal is reported, naming
// the link.
bool may_follow(const std::string& link, const std::string& named);

// may_follow() for every link from `path` on to the file it leads to.
bool links_allowed(const std::string& path);

// ---- Reading ---------------------------------------------------------------------

// Opens an existing regular file for reading, with its size. Messages name
// it `shown` where given: as the user named it, before links were followed.
bool open_input(const std::string& path, Handle& file, std::uint64_t& size, const std::string& shown = {});

// Reads out.size() bytes at offset from a file found under `found`.
bool read_found(const std::string& found, std::span<std::byte> out, std::uint64_t offset,
                const std::string& shown = {});

// Bytes equal to the file's from `offset` on, read through a small buffer.
bool same_bytes(Handle file, std::uint64_t offset, std::span<const std::byte> data, const std::string& path,
                bool& same);

// ---- Counted operations for changing a file in place --------------------------

bool sys_open_update(const std::string& path, Handle& file);

// The entry itself, never through a link (os::open_read_here).
bool sys_open_here(const std::string& path, Handle& file);

// Reads at `offset` until `size` bytes or end of file: the count read, or -1.
long long sys_read_at(Handle file, std::uint64_t offset, std::byte* buf, std::size_t size, std::string_view path);

bool sys_write_at(Handle file, std::uint64_t offset, const std::byte* buf, std::size_t size, std::string_view path);

} // namespace kaldoc::detail
