// The system layer on POSIX systems (Linux, macOS, the BSDs).
#include "sys/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#if __has_include(<linux/fs.h>)
#include <linux/fs.h>
#endif
#if __has_include(<linux/magic.h>)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kaldoc {
// Constant, so that other files may use it while they are initialised.
extern const char separator;
const char separator = '/';
} // namespace kaldoc

namespace kaldoc::os {

const std::string_view separators = "/";
const bool names_ignore_case = false;
const std::string_view manual_pointer = "See man kaldoc for the details.";

// errno holds the last failure, so the text must be asked for before another call, even a clean-up
// such as close(), can overwrite it.
std::string reason()
{
    return std::strerror(errno);
}

namespace {

Kind kind_of(mode_t mode)
{
    if (S_ISREG(mode))
        return Kind::file;
    return S_ISDIR(mode) ? Kind::directory : Kind::other;
}

// Written by the signal handler, so it cannot be anything but a global.
volatile std::sig_atomic_t noted = 0; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

extern "C" void note_interrupt(int sig)
{
    if (noted == 0)
        noted = sig;
}

} // namespace

// stat() follows links, so a link to a folder counts as a folder and a dangling link as missing.
// An error other than ENOENT, such as a parent folder that may not be searched, gives unknown, so
// a caller can tell "not there" from "cannot tell".
Kind kind(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? Kind::missing : Kind::unknown;
    return kind_of(st.st_mode);
}

// lstat() looks at the entry itself, so a dangling link exists here although kind() calls it
// missing. If the lookup fails for a reason other than ENOENT the answer is still true: a name is
// reported free only when the system says so.
bool entry_exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}


bool read_link(const std::string& path, std::string& target)
{
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0)
            return false;
        // readlink() cuts a long target short without an error and adds no zero byte. A full
        // buffer may therefore hold a truncated target: one of exactly 256 bytes is read again
        // with 512, and is accepted then because 256 < 512.
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            target = buf;
            return true;
        }
        buf.resize(buf.size() * 2);
    }
}

long long effective_user()
{
    return ::geteuid();
}

// The result tells whether the question could be answered, not whether the entry is there: a
// missing entry gives true with exists false and owner -1. A link's own owner is reported, not its
// target's.
bool entry_owner(const std::string& path, bool& exists, long long& owner)
{
    struct stat st {};
    exists = ::lstat(path.c_str(), &st) == 0;
    owner = exists ? static_cast<long long>(st.st_uid) : -1;
    return exists || errno == ENOENT;
}

namespace {

void fill(const struct stat& st, Info& out)
{
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.kind = kind_of(st.st_mode);
    // The file type bits are dropped; the permission, set-ID and sticky bits stay.
    out.mode = st.st_mode & 07777;
    // Read-only means that nobody has a write bit: 0444 is read-only, 0644 and 0464 are not.
    // Whether this user may write is the question of may_write().
    out.read_only = (st.st_mode & 0222) == 0;
    out.owner = st.st_uid;
    out.group = st.st_gid;
}

mode_t umask_now()
{
    // Read once: asking changes it for a moment.
    static const mode_t mask = [] {
        // The mask can be read only by setting it, and it belongs to the whole process: a file
        // made by another thread between the two calls would get no masking. The static keeps that
        // gap to a single time, and later changes of the mask go unseen.
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }();
    return mask;
}

} // namespace

bool info(Handle file, Info& out)
{
    struct stat st {};
    if (::fstat(static_cast<int>(file), &st) != 0)
        return false;
    fill(st, out);
    return true;
}

// A link is reported but not followed, and info is then left as the caller passed it, as it is for
// a missing entry. False means the lookup itself failed, with errno telling why.
bool probe(const std::string& path, bool& exists, bool& link, Info& info)
{
    struct stat st {};
    exists = ::lstat(path.c_str(), &st) == 0;
    link = exists && S_ISLNK(st.st_mode);
    if (exists && !link)
        fill(st, info);
    return exists || errno == ENOENT;
}

bool stat(const std::string& path, Info& out)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    fill(st, out);
    return true;
}

bool open_read(const std::string& path, Handle& file)
{
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never
    // come; with it the open returns and the file is refused as not regular.
    // For a regular file the flag changes nothing.
    int fd = -1;
    do
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    file = fd;
    return fd >= 0;
}

// O_EXCL makes the call fail with EEXIST if the name is taken, even by a dangling link, so an
// existing file is never opened or cut short. The file gets exactly the given mode, whatever the
// umask: for 0664 under umask 022 open() makes 0644, the lost bit 020 is noticed, and fchmod()
// puts it back.
bool create_new(const std::string& path, unsigned mode, Handle& file)
{
    int fd = -1;
    const auto bits = static_cast<mode_t>(mode & 07777);
    do
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, bits);
    while (fd < 0 && errno == EINTR);
    file = fd;
    if (fd < 0)
        return false;
    // The umask took some bits away that the file is to have.
    if ((bits & umask_now()) != 0 && ::fchmod(fd, bits) != 0) {
        // The clean-up calls may change errno, and the caller is to see why fchmod() failed. The
        // new file is removed so that a failed call leaves nothing behind.
        const int saved = errno;
        ::close(fd);
        ::unlink(path.c_str());
        errno = saved;
        file = none;
        return false;
    }
    return true;
}

// Root passes whatever the mode bits say, and an owner is judged by the owner's write bit alone.
// For other users access() decides, since groups and access lists matter there.
bool may_write(const std::string& path, const Info& info)
{
    static const long long user = ::geteuid();
    if (user == 0)
        return true;
    if (info.owner == user)
        return (info.mode & S_IWUSR) != 0;
    return ::access(path.c_str(), W_OK) == 0;
}

bool seek(Handle file, std::uint64_t offset)
{
    return ::lseek(static_cast<int>(file), static_cast<off_t>(offset), SEEK_SET) >= 0;
}

// Returns the bytes read, which may be fewer than asked for, 0 at the end of the file, or -1 with
// errno set. A signal that arrives before any data only restarts the call.
long long read_some(Handle file, std::byte* buf, std::size_t size)
{
    ssize_t n = 0;
    do
        n = ::read(static_cast<int>(file), buf, size);
    while (n < 0 && errno == EINTR);
    return n;
}

// A write may take fewer bytes than given, so the caller has to go on with the rest, as
// clone_file() does with write_at().
long long write_some(Handle file, const std::byte* buf, std::size_t size)
{
    ssize_t n = 0;
    do
        n = ::write(static_cast<int>(file), buf, size);
    while (n < 0 && errno == EINTR);
    return n;
}

// Finds the next stretch [start, end) of stored data at or after from, so that holes can be
// skipped. With no data left both are size. For a 100000-byte file whose first 65536 bytes are a
// hole, asking from 0 gives 65536 and 100000. The search moves the handle's file offset, so a
// sequential read afterwards needs a seek() first.
bool next_data(Handle file, std::uint64_t from, std::uint64_t size, std::uint64_t& start, std::uint64_t& end)
{
    start = end = size;
    if (from >= size)
        return true;
#if defined(SEEK_DATA) && defined(SEEK_HOLE)
    const int fd = static_cast<int>(file);
    const off_t data = ::lseek(fd, static_cast<off_t>(from), SEEK_DATA);
    if (data < 0) {
        if (errno == ENXIO)
            return true; // only a hole is left
        // These codes mean that the file system cannot search for holes. The code then falls
        // through to the end, where the rest of the file, from up to size, is taken as data.
        if (errno != EINVAL && errno != ENOTSUP)
            return false;
    } else {
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0)
            return false;
        // The file may have grown since the caller took its size; the stretch is cut at size so
        // that later bytes are left out.
        start = std::min<std::uint64_t>(static_cast<std::uint64_t>(data), size);
        end = std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), size);
        return true;
    }
#else
    static_cast<void>(file);
#endif
    start = from;
    return true;
}

// Cuts the file or extends it; the bytes gained by extending read as zeros and usually take no
// space.
bool set_size(Handle file, std::uint64_t size)
{
    int r = 0;
    do
        r = ::ftruncate(static_cast<int>(file), static_cast<off_t>(size));
    while (r != 0 && errno == EINTR);
    return r == 0;
}

// Offset and length 0 mean the whole file. This starts the writing early so that a later sync()
// has less to wait for; it promises nothing about durability, which is why its result is dropped.
void start_writeback(Handle file)
{
#ifdef SYNC_FILE_RANGE_WRITE
    static_cast<void>(::sync_file_range(static_cast<int>(file), 0, 0, SYNC_FILE_RANGE_WRITE));
#else
    static_cast<void>(file);
#endif
}

bool sync(Handle file)
{
    int r = 0;
    do
        r = ::fsync(static_cast<int>(file));
    while (r != 0 && errno == EINTR);
    return r == 0;
}

// EINTR counts as closed and the call is not repeated: on Linux the descriptor is already
// released, and a second close() could hit a file that another thread has just opened under the
// same number.
bool close(Handle file)
{
    return ::close(static_cast<int>(file)) == 0 || errno == EINTR;
}

// An existing target is replaced in one step, so others see either the old file or the new one.
// The new name is sure to survive a crash only after sync_dir() on its folder.
bool rename(const std::string& from, const std::string& to)
{
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool remove(const std::string& path)
{
    return ::unlink(path.c_str()) == 0;
}

// Unlike rename(), this fails with EEXIST if the target name is taken, so it can give a file a
// name without replacing another.
bool link(const std::string& from, const std::string& to)
{
    return ::link(from.c_str(), to.c_str()) == 0;
}

// The mode an ordinary new file would get: with umask 022, 0666 becomes 0644.
unsigned new_file_mode()
{
    return 0666 & ~umask_now();
}

void set_owner(Handle file, long long owner, long long group)
{
    static const long long user = ::geteuid();
    static const long long own_group = ::getegid();
    if (owner < 0 || group < 0 || (owner == user && group == own_group))
        return;
    // Only a privileged process may give a file away; for anyone else the
    // new file stays theirs, as any editor's save would.
    if (::fchown(static_cast<int>(file), static_cast<uid_t>(owner), static_cast<gid_t>(group)) != 0)
        return; // not allowed: the file stays this user's
}

namespace {

// The calls on extended attributes; macOS's take an options argument.
ssize_t list_attributes(const char* path, char* names, std::size_t size)
{
#ifdef __APPLE__
    return ::listxattr(path, names, size, 0);
#else
    return ::listxattr(path, names, size);
#endif
}

ssize_t get_attribute(const char* path, const char* name, void* value, std::size_t size)
{
#ifdef __APPLE__
    return ::getxattr(path, name, value, size, 0, 0);
#else
    return ::getxattr(path, name, value, size);
#endif
}

int set_attribute(int fd, const char* name, const void* value, std::size_t size)
{
#ifdef __APPLE__
    return ::fsetxattr(fd, name, value, size, 0, 0);
#else
    return ::fsetxattr(fd, name, value, size, 0);
#endif
}

// Codes that mean the file system or the user's rights do not allow the attribute. Callers count
// them as success, so a copy goes on without it. The first two are one number on Linux but may
// differ elsewhere.
bool refused(int code)
{
    return code == ENOTSUP || code == EOPNOTSUPP || code == EPERM; // NOLINT(misc-redundant-expression)
}

} // namespace

namespace {

// The names of a file's extended attributes, each ended by a zero byte.
// Sizes are asked first; a list that grows in between is asked again.
bool attribute_names(const std::string& from, std::vector<char>& names)
{
    for (;;) {
        const ssize_t n = list_attributes(from.c_str(), nullptr, 0);
        if (n <= 0) {
            names.clear();
            return n == 0 || refused(errno);
        }
        names.resize(static_cast<std::size_t>(n));
        const ssize_t got = list_attributes(from.c_str(), names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            return true;
        }
        // ERANGE says that the list outgrew the buffer between the two calls, so the loop asks for
        // the size again. Another error ends it with an empty list.
        if (errno != ERANGE) {
            names.clear();
            return refused(errno);
        }
    }
}

// The value buffer comes from the caller so that its memory serves one attribute after another.
// Its length may exceed what was read if the value shrank between the calls, so got, not
// value.size(), is what gets written.
bool copy_attribute(const std::string& from, const char* name, Handle to, std::vector<char>& value)
{
    ssize_t got = -1;
    for (;;) {
        const ssize_t n = get_attribute(from.c_str(), name, nullptr, 0);
        if (n < 0)
            break;
        value.resize(static_cast<std::size_t>(n));
        got = get_attribute(from.c_str(), name, value.data(), value.size());
        if (got >= 0 || errno != ERANGE)
            break;
    }
    if (got < 0)
        return errno == ENODATA || refused(errno); // gone meanwhile, or not ours to read
    return set_attribute(static_cast<int>(to), name, value.data(), static_cast<std::size_t>(got)) == 0 ||
           refused(errno);
}

} // namespace

bool copy_attributes(const std::string& from, Handle to)
{
    std::vector<char> names, value;
    if (!attribute_names(from, names))
        return false;
    // Steps through names packed end to end: for "user.a" and "user.b", each with its zero byte,
    // at goes 0, 7, 14 and stops at the size of 14. A last name without a zero byte would push at
    // past the size and is skipped, since it could not be passed on as a C string.
    for (std::size_t at = 0; at < names.size();) {
        const char* name = names.data() + at;
        const std::size_t len = ::strnlen(name, names.size() - at);
        at += len + 1;
        if (len != 0 && at <= names.size() && !copy_attribute(from, name, to, value))
            return false;
    }
    return true;
}

// The soft limit is the one that counts for this process. If there is none, or it cannot be read,
// 1048576 stands in, so callers always have a finite number.
std::size_t open_files_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 1 << 20;
    return static_cast<std::size_t>(limit.rlim_cur);
}

bool random_bits(std::uint64_t& bits)
{
    return ::getentropy(&bits, sizeof bits) == 0;
}

bool list(const std::string& dir, std::vector<std::string>& names)
{
    return list(dir, [](std::string_view) { return true; }, names);
}

// Names are added to what the vector already holds, in the order the system gives them, which is
// not sorted. After a failure the names found so far remain in it.
bool list(const std::string& dir, const std::function<bool(std::string_view)>& keep, std::vector<std::string>& names)
{
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return false;
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != ".." && keep(name))
            names.emplace_back(name);
        // readdir() returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared before each call because keep() or the vector may have set it.
        errno = 0;
    }
    const int saved = errno;
    ::closedir(d);
    errno = saved;
    return saved == 0;
}

bool open_dir(const std::string& dir, Dir& folder)
{
    int fd = -1;
    do
        fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    folder.handle = fd;
    return fd >= 0;
}

// Closing the descriptor also gives up the lock that try_lock() took on it. The handle is then set
// to none, so a second call does nothing.
void close_dir(Dir& folder)
{
    if (folder.handle != none)
        ::close(static_cast<int>(folder.handle));
    folder.handle = none;
}

// Device and inode number name the folder itself, so two paths that lead to it give the same text.
// An empty result means that it could not be read.
std::string identity(const Dir& folder)
{
    struct stat st {};
    if (::fstat(static_cast<int>(folder.handle), &st) != 0)
        return {};
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Never waits: if another holder is in the way it returns false with EWOULDBLOCK. Shared locks can
// be held side by side, an exclusive one only alone. The lock belongs to the open folder and ends
// when that is closed, also when the process dies.
bool try_lock(Dir& folder, const std::string& /*dir*/, bool exclusive)
{
    int r = 0;
    do
        r = ::flock(static_cast<int>(folder.handle), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    while (r != 0 && errno == EINTR);
    if (r != 0 && errno == EAGAIN)
        errno = EWOULDBLOCK;
    return r == 0;
}

// Syncing a file does not make its name durable; the folder's own entries need this after a
// create, rename or remove.
bool sync_dir(const Dir& folder)
{
    int r = 0;
    do
        r = ::fsync(static_cast<int>(folder.handle));
    while (r != 0 && errno == EINTR);
    // Some file systems cannot sync a folder: their renames are as durable as
    // they get.
    return r == 0 || errno == EINVAL || errno == ENOTSUP;
}

bool in_memory(const Dir& folder)
{
#ifdef TMPFS_MAGIC
    struct statfs fs {};
    return ::fstatfs(static_cast<int>(folder.handle), &fs) == 0 &&
           (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
#else
    static_cast<void>(folder);
    return false;
#endif
}

void catch_interrupts()
{
    struct sigaction sa {};
    sa.sa_handler = note_interrupt;
    sigemptyset(&sa.sa_mask);
    // Without SA_RESTART a signal cuts a blocking call short with EINTR. The loops in this file
    // resume their calls, so a caller learns of the signal by asking interrupt().
    sa.sa_flags = 0;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
    // A reader that has gone away, or a file over the size limit, is a failed
    // write like any other: an error line, not a silent death.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
}

// Gives the first signal caught, such as SIGINT, or 0 for none. It is never reset, so once set it
// stays set.
int interrupt()
{
    return noted;
}

// nanosleep() wants less than a full second in tv_nsec: 1500 ms becomes 1 s and 500000000 ns. A
// caught signal ends the sleep early, and the rest is not slept, so an interrupt is noticed soon.
void sleep_ms(unsigned ms)
{
    struct timespec t {};
    t.tv_sec = ms / 1000;
    t.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    ::nanosleep(&t, nullptr);
}

bool local_time(std::int64_t when, std::tm& out)
{
    const auto t = static_cast<std::time_t>(when);
    return localtime_r(&t, &out) != nullptr;
}

// Only a regular file gets an id, made of device, inode and size. A folder or a link gives exists
// true with an empty id, and a missing entry gives true with exists false.
bool file_identity(const std::string& path, bool& exists, std::string& id)
{
    struct stat st {};
    id.clear();
    exists = ::lstat(path.c_str(), &st) == 0;
    if (exists && S_ISREG(st.st_mode))
        id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size);
    return exists || errno == ENOENT;
}

bool real_path(const std::string& dir, std::string& out)
{
    std::array<char, PATH_MAX> full{};
    if (::realpath(dir.c_str(), full.data()) == nullptr)
        return false;
    out = full.data();
    return true;
}


bool open_update(const std::string& path, Handle& file)
{
    // O_NONBLOCK as in open_read(): a FIFO is refused, not waited for.
    int fd = -1;
    do
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    file = fd;
    return fd >= 0;
}

// O_NOFOLLOW refuses a link as the last part of the path; links among the folders before it are
// still followed.
bool open_read_here(const std::string& path, Handle& file)
{
    int fd = -1;
    do
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    while (fd < 0 && errno == EINTR);
    file = fd;
    return fd >= 0;
}

bool file_id(Handle file, std::uint64_t& device, std::uint64_t& number)
{
    struct stat st {};
    if (::fstat(static_cast<int>(file), &st) != 0)
        return false;
    device = static_cast<std::uint64_t>(st.st_dev);
    number = static_cast<std::uint64_t>(st.st_ino);
    return true;
}

// pread() leaves the handle's file offset alone, so the caller needs no seek() and the offset
// moved by next_data() does not matter.
long long read_at(Handle file, std::uint64_t offset, std::byte* buf, std::size_t size)
{
    ssize_t n = 0;
    do
        n = ::pread(static_cast<int>(file), buf, size, static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    return n;
}

long long write_at(Handle file, std::uint64_t offset, const std::byte* buf, std::size_t size)
{
    ssize_t n = 0;
    do
        n = ::pwrite(static_cast<int>(file), buf, size, static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    return n;
}

// First asks for a reflink, which shares the blocks of the whole file, and otherwise copies the
// data stretches one by one. Holes are skipped, not written as zeros, so the target should be
// empty: old bytes in it would show through there.
bool clone_file(Handle from, Handle to)
{
#ifdef FICLONE
    if (::ioctl(static_cast<int>(to), FICLONE, static_cast<int>(from)) == 0)
        return true;
    // No reflink here (another file system, or one without them): a copy.
#endif
    Info about;
    if (!info(from, about))
        return false;
    std::vector<std::byte> buf(std::size_t{1} << 20);
    std::uint64_t at = 0;
    while (at < about.size) {
        std::uint64_t start = 0, end = 0;
        if (!next_data(from, at, about.size, start, end))
            return false;
        if (start >= about.size)
            break;
        for (std::uint64_t pos = start; pos < end;) {
            // A stretch of 1.5 MiB takes two rounds, 1 MiB and then 0.5 MiB. A short read is fine,
            // as pos moves on by what was really read.
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end - pos));
            const long long got = read_at(from, pos, buf.data(), n);
            if (got <= 0) {
                if (got == 0)
                    errno = EIO; // the file shrank under us
                return false;
            }
            for (long long put = 0; put < got;) {
                const long long w = write_at(to, pos + static_cast<std::uint64_t>(put), buf.data() + put,
                                             static_cast<std::size_t>(got - put));
                if (w < 0)
                    return false;
                put += w;
            }
            pos += static_cast<std::uint64_t>(got);
        }
        at = end;
    }
    // A hole at the end is no write: the size says it.
    return set_size(to, about.size);
}

} // namespace kaldoc::os
