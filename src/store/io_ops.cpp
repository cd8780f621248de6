/*
 * Puts a thin layer over the os calls: each sys_ function asks injected() first, and when that
 * says stop, it fails with errno set as if the system had refused. Failures travel as a false or
 * -1 result plus errno, which the caller turns into text with reason() before another call can
 * overwrite it. The link checks and the whole-file readers sit on top and print their own error
 * lines, so their callers only pass the failure on. Reads and writes loop over partial transfers,
 * asking injected() again before each piece, so that a long transfer can stop between two pieces.
 */
#include "store/io_ops.h"
#include "store/listing.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "store/fileio.h"

namespace kaldoc::detail {

namespace {

// Where a run's temporary names start after the target's name, and how many
// random characters follow.
constexpr std::string_view temp_mark = ".kaldoc-";
// is_temp_name() recognises names by this same length, and the journal code cuts a tail of the
// same shape off a name to find its target. Changing the mark or the count here alone would make
// the journal reject or misread the names.
constexpr std::size_t temp_random = 6;

// A name nobody else uses for a temporary file: random, and taken only if
// nothing has it yet (`make` creates it, or links to it), so that two runs
// at once never share one.
template <class Make>
bool unique_temp(const std::string& dir, std::string_view name, std::string& temp, Make make)
{
    // Both live across calls, so a later call goes on with fresh counter values instead of trying
    // the same names again. As statics of a template they exist once for each kind of `make`.
    static std::uint64_t counter = 0;
    static std::uint64_t seed = 0;
    // Zero stands for "not seeded yet", so a seed that happens to come out as 0 is simply drawn
    // again on the next call.
    if (seed == 0 && !os::random_bits(seed)) // no system randomness: the clock will do
        seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    constexpr std::string_view chars = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The multiplier is odd, so different counter values give different products; the shifts
        // then carry high bits down to the low ones, which the characters below are taken from.
        std::uint64_t bits = seed ^ (++counter * 0x9E3779B97F4A7C15u);
        bits ^= bits >> 29;
        bits *= 0xBF58476D1CE4E5B9u;
        bits ^= bits >> 32;
        temp = dir;
        temp += '.';
        temp += name;
        temp += temp_mark;
        // Takes base-36 digits, lowest first: bits of 75 would give 75 % 36 = 3, 'd', then 75 / 36
        // = 2, 'c', then four times 'a', so "dcaaaa".
        for (std::size_t i = 0; i < temp_random; ++i, bits /= chars.size())
            temp += chars[bits % chars.size()];
        if (make(temp))
            return true;
        // Only a name already taken is worth another try. Other failures, such as a missing
        // folder, would come back for each name, and their errno is left for the caller's message.
        if (errno != EEXIST)
            return false;
    }
    return false;
}

} // namespace

Hook& hook()
{
    static Hook h;
    return h;
}

std::string reason()
{
    if (errno == EINTR && os::interrupt() != 0)
        return "interrupted";
    return os::reason();
}

// ---- Paths -----------------------------------------------------------------

std::size_t name_start(std::string_view path)
{
    const std::size_t pos = path.find_last_of(os::separators);
    return pos == std::string::npos ? 0 : pos + 1;
}

// "saves/disk.adf" gives "saves", "disk.adf" gives ".", and "/disk.adf" gives "/".
std::string folder_of(std::string_view path)
{
    const std::size_t start = name_start(path);
    if (start == 0)
        return ".";
    // "C:NAME" and "/NAME": the colon and a lone root separator belong to
    // the folder.
    if (start == 1 || path[start - 1] == ':')
        return std::string(path.substr(0, start));
    return std::string(path.substr(0, start - 1));
}

// Keeps the trailing separator, so a name can be appended as it is: "saves/disk.adf" gives
// "saves/", and "disk.adf" gives an empty string, not ".".
std::string dir_prefix(std::string_view path)
{
    return std::string(path.substr(0, name_start(path)));
}

std::string size_reason(unsigned long long have, unsigned long long need)
{
    return "file is " + std::to_string(have) + " bytes, needs at least " + std::to_string(need);
}

bool is_temp_name(std::string_view name)
{
    // The shortest match has 1 + 8 + 6 = 15 characters; this test also keeps the subtraction below
    // from wrapping around. For ".x.kaldoc-abc123", 16 long, the mark is looked for at 16 - 6 - 8
    // = 2.
    if (name.size() < 1 + temp_mark.size() + temp_random || name[0] != '.')
        return false;
    const std::size_t at = name.size() - temp_random - temp_mark.size();
    if (name.substr(at, temp_mark.size()) != temp_mark)
        return false;
    return std::all_of(name.end() - temp_random, name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

bool exists(const std::string& path)
{
    return os::entry_exists(path);
}

// ---- Counted file operations --------------------------------------------------

bool sys_open(const std::string& path, Handle& file)
{
    return !injected("open", path) && os::open_read(path, file);
}

bool sys_create_new(const std::string& path, unsigned mode, Handle& file)
{
    return !injected("create", path) && os::create_new(path, mode, file);
}

bool sys_create_temp(const std::string& dir, std::string_view name, unsigned mode, std::string& temp, Handle& file)
{
    if (injected("create", dir + std::string(name)))
        return false;
    // injected() was asked once above, not for each name tried. On failure `temp` still holds the
    // last name tried, which may belong to someone else's file.
    return unique_temp(dir, name, temp, [&](const std::string& t) { return os::create_new(t, mode, file); });
}

bool sys_link_temp(const std::string& from, const std::string& dir, std::string_view name, std::string& temp)
{
    return !injected("link", from) &&
           unique_temp(dir, name, temp, [&](const std::string& t) { return os::link(from, t); });
}

namespace {

// Reads until `size` bytes or the end, one counted read at a time;
// `some(got)` reads what it can into byte `got` on.
template <class Some>
long long read_fully(std::size_t size, std::string_view path, Some some)
{
    std::size_t got = 0;
    while (got < size) {
        // A failure here or in the read drops the count so far: the caller gets -1, never a
        // partial count. A result shorter than `size` therefore means the file ended.
        if (injected("read", path))
            return -1;
        const long long n = some(got);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(got);
}

} // namespace

long long sys_read(Handle file, std::byte* buf, std::size_t size, std::string_view path)
{
    return read_fully(size, path, [&](std::size_t got) { return os::read_some(file, buf + got, size - got); });
}

namespace {

// Writes until all `size` bytes are put, one counted write at a time;
// `some(put)` writes what it can from byte `put` on.
template <class Some>
bool write_fully(std::size_t size, std::string_view path, Some some)
{
    std::size_t put = 0;
    while (put < size) {
        if (injected("write", path))
            return false;
        const long long n = some(put);
        if (n < 0)
            return false;
        // A write that puts nothing would keep this loop going forever, and it need not have set
        // errno, so it is reported as a full disk. Bytes put by earlier rounds stay in the file.
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        put += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

bool sys_write(Handle file, const std::byte* buf, std::size_t size, std::string_view path)
{
    return write_fully(size, path, [&](std::size_t put) { return os::write_some(file, buf + put, size - put); });
}

bool sys_fsync(Handle file, std::string_view path)
{
    return !injected("sync", path) && os::sync(file);
}

bool sys_close(Handle file, std::string_view path)
{
    // The handle is closed even when the operation is made to fail, or it would leak. errno is
    // kept across that close so that the caller sees the injected cause.
    if (injected("close", path)) {
        const int saved = errno;
        os::close(file);
        errno = saved;
        return false;
    }
    return os::close(file);
}

bool sys_rename(const std::string& from, const std::string& to)
{
    return !injected("rename", to) && os::rename(from, to);
}

bool sys_remove(const std::string& path)
{
    return !injected("remove", path) && os::remove(path);
}

bool sys_list(const std::string& dir, std::vector<std::string>& names)
{
    return !injected("list", dir) && os::list(dir, names);
}

bool sys_list(const std::string& dir, const Listing& keeping, std::vector<std::string>& names)
{
    // The filter is handed to os::list by reference, so `keeping` has to outlive only this call.
    return !injected("list", dir) &&
           os::list(dir, [&keeping](std::string_view name) { return keeping.keeps(name); }, names);
}

bool sys_open_dir(const std::string& dir, os::Dir& folder)
{
    return !injected("open-folder", dir) && os::open_dir(dir, folder);
}

bool sys_sync_dir(const os::Dir& folder, const std::string& dir)
{
    return !injected("sync-folder", dir) && os::sync_dir(folder);
}

// ---- Links -------------------------------------------------------------------------

bool may_follow(const std::string& link, const std::string& named)
{
    const long long me = os::effective_user();
    if (me < 0)
        return true; // no owners to go by
    bool there = false;
    long long owner = -1;
    if (!os::entry_owner(link, there, owner)) {
        error(link, reason());
        return false;
    }
    // The user's own link passes before its target is looked at, so it may also lead to nothing.
    if (owner == me)
        return true;
    long long named_owner = -1;
    if (!os::entry_owner(named, there, named_owner)) {
        error(link, reason());
        return false;
    }
    // `there` now speaks of the named file, no longer of the link. For user 1000, a link of user
    // 1001 to a file of 1001 is followed; one to a file of 1002, or of 1000 itself, is refused.
    if (there && named_owner == owner)
        return true;
    error(link, there ? "a link of another user to a file of another owner; not followed"
                      : "a link of another user to a file that does not exist; not followed");
    return false;
}

namespace {

// Where a link leads: a whole path, or one relative to the link's folder.
std::string link_target(const std::string& link, const std::string& to)
{
    // In "saves/a", a target "old/b" becomes "saves/old/b", while "/b" stays as it is.
    const bool whole = !to.empty() && (os::separators.find(to[0]) != std::string::npos);
    return whole ? to : dir_prefix(link) + to;
}

} // namespace

bool links_allowed(const std::string& path)
{
    std::string at = path;
    for (int depth = 0; depth < 40; ++depth) {
        std::string to;
        if (!os::read_link(at, to))
            return true; // no link (any other fault, opening it tells)
        // Each hop is judged against the next path, not the final file, so one foreign link in the
        // middle of a chain is enough to refuse it.
        const std::string next = link_target(at, to);
        if (!may_follow(at, next))
            return false;
        at = next;
    }
    return true; // the system's own limit on links answers the open
}

// ---- Reading ---------------------------------------------------------------------

bool open_input(const std::string& path, Handle& file, std::uint64_t& size, const std::string& shown)
{
    const std::string& named = shown.empty() ? path : shown;
    if (!sys_open(path, file)) {
        error(named, reason());
        return false;
    }
    // The kind and size are asked of the open handle, not the path, so they describe the very file
    // that will be read even if the name is replaced meanwhile.
    os::Info info;
    std::string why;
    if (!os::info(file, info))
        why = reason();
    else if (info.kind == os::Kind::directory)
        why = std::strerror(EISDIR);
    else if (info.kind != os::Kind::file)
        why = "not a regular file";
    // The text was already taken from errno, so the close cannot spoil it. After a failure the
    // caller has no handle to close; after success closing it is the caller's duty.
    if (!why.empty()) {
        os::close(file);
        error(named, why);
        return false;
    }
    size = info.size;
    return true;
}

bool read_found(const std::string& found, std::span<std::byte> out, std::uint64_t offset, const std::string& shown)
{
    const std::string& named = shown.empty() ? found : shown;
    Handle file = os::none;
    std::uint64_t size = 0;
    // The links are checked before the open, since opening already follows them.
    if (!links_allowed(found) || !open_input(found, file, size, named))
        return false;

    const std::uint64_t need = offset + out.size();
    // With offset 512 and 1024 bytes wanted, a file of 1000 bytes fails here with "needs at least
    // 1536", before `out` is touched. Failures further down may leave `out` partly filled.
    bool ok = size >= need;
    if (!ok)
        error(named, size_reason(size, need));
    else if (offset != 0 && !os::seek(file, offset)) {
        error(named, reason());
        ok = false;
    } else {
        const long long got = sys_read(file, out.data(), out.size(), found);
        if (got < 0) {
            error(named, reason());
            ok = false;
        } else if (static_cast<std::uint64_t>(got) < out.size()) {
            // It shrank after we looked at its size.
            error(named, size_reason(offset + static_cast<std::uint64_t>(got), need));
            ok = false;
        }
    }
    // The close comes first in the condition so that it happens on each path; its own error is
    // reported only when nothing was reported before, which keeps it to one line.
    if (!sys_close(file, found) && ok) {
        error(named, reason());
        ok = false;
    }
    return ok;
}

// The result tells whether the comparison could be made, `same` how it came out: differing bytes
// are no error. Empty data counts as equal without a read.
bool same_bytes(Handle file, std::uint64_t offset, std::span<const std::byte> data, const std::string& path,
                bool& same)
{
    std::array<std::byte, 65536> buf{};
    same = true;
    if (offset != 0 && !os::seek(file, offset)) { // a file just opened stands at 0
        error(path, reason());
        return false;
    }
    for (std::size_t at = 0; at < data.size() && same;) {
        const std::size_t n = std::min(buf.size(), data.size() - at);
        const long long got = sys_read(file, buf.data(), n, path);
        if (got < 0) {
            error(path, reason());
            return false;
        }
        // A file that ends too early counts as different, while bytes beyond the end of `data` go
        // unnoticed, so a caller that needs equal lengths has to compare sizes itself. 100000
        // bytes are compared as 65536 and then 34464, stopping after the first piece that differs.
        same = static_cast<std::size_t>(got) == n && std::memcmp(buf.data(), data.data() + at, n) == 0;
        at += n;
    }
    return true;
}

// ---- Counted operations for changing a file in place --------------------------

bool sys_open_update(const std::string& path, Handle& file)
{
    return !injected("open-update", path) && os::open_update(path, file);
}

bool sys_open_here(const std::string& path, Handle& file)
{
    return !injected("open", path) && os::open_read_here(path, file);
}

long long sys_read_at(Handle file, std::uint64_t offset, std::byte* buf, std::size_t size, std::string_view path)
{
    // Each round moves the file offset and the buffer together: after 100 bytes from offset 512,
    // the next read starts at 612 and fills from buf + 100.
    return read_fully(size, path,
                      [&](std::size_t got) { return os::read_at(file, offset + got, buf + got, size - got); });
}

bool sys_write_at(Handle file, std::uint64_t offset, const std::byte* buf, std::size_t size, std::string_view path)
{
    // False can mean that part of the range is already overwritten, so putting the old bytes back
    // has to cover the whole range.
    return write_fully(size, path,
                       [&](std::size_t put) { return os::write_at(file, offset + put, buf + put, size - put); });
}

} // namespace kaldoc::detail
