#include "fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kaldoc {

namespace {

// ---- Test hook ------------------------------------------------------------

unsigned fail_countdown = 0;
unsigned long operations = 0;

// Counts one file operation; true when the test hook makes this one fail.
bool injected()
{
    ++operations;
    if (fail_countdown == 0 || --fail_countdown != 0)
        return false;
    errno = EIO;
    return true;
}

// ---- Counted system calls ---------------------------------------------------

int sys_open(const std::string& path, int flags, mode_t mode = 0)
{
    if (injected())
        return -1;
    int fd;
    do
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int sys_mkstemp(std::string& templ)
{
    if (injected())
        return -1;
    return ::mkstemp(templ.data());
}

// Reads until `size` bytes or end of file; the count read, or -1.
long long sys_read(int fd, std::byte* buf, std::size_t size)
{
    std::size_t got = 0;
    while (got < size) {
        if (injected())
            return -1;
        const ssize_t n = ::read(fd, buf + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(got);
}

bool sys_write(int fd, const std::byte* buf, std::size_t size)
{
    std::size_t put = 0;
    while (put < size) {
        if (injected())
            return false;
        const ssize_t n = ::write(fd, buf + put, size - put);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        put += static_cast<std::size_t>(n);
    }
    return true;
}

bool sys_fsync(int fd)
{
    return !injected() && ::fsync(fd) == 0;
}

bool sys_close(int fd)
{
    if (injected()) {
        ::close(fd);
        errno = EIO;
        return false;
    }
    return ::close(fd) == 0 || errno == EINTR;
}

bool sys_rename(const std::string& from, const std::string& to)
{
    return !injected() && std::rename(from.c_str(), to.c_str()) == 0;
}

bool sys_remove(const std::string& path)
{
    return !injected() && ::unlink(path.c_str()) == 0;
}

std::string reason()
{
    return std::strerror(errno);
}

// ---- Paths -----------------------------------------------------------------

// Where the file name starts: after the last separator.
std::size_t name_start(const std::string& path)
{
    const std::size_t pos = path.find_last_of(separator);
    return pos == std::string::npos ? 0 : pos + 1;
}

bool same_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

std::string size_reason(unsigned long long have, unsigned long long need)
{
    return "file is " + std::to_string(have) + " bytes, needs at least " + std::to_string(need);
}

// Opens an existing regular file for reading, with its size.
int open_input(const std::string& path, unsigned long long& size)
{
    const int fd = sys_open(path, O_RDONLY);
    if (fd < 0) {
        error(path, reason());
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int saved = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        errno = saved;
        error(path, errno != 0 ? reason() : "not a regular file");
        return -1;
    }
    size = static_cast<unsigned long long>(st.st_size);
    return fd;
}

// Writes `data` to a new temporary file beside `target` with the given
// permission bits; the temporary file is removed again on any failure.
bool write_temp(const std::string& target, std::span<const std::byte> data, mode_t mode, std::string& temp)
{
    const std::size_t start = name_start(target);
    temp = target.substr(0, start) + "." + target.substr(start) + ".kaldoc-XXXXXX";
    const int fd = sys_mkstemp(temp);
    if (fd < 0) {
        error(target, reason());
        return false;
    }
    bool ok = ::fchmod(fd, mode) == 0 && sys_write(fd, data.data(), data.size()) && sys_fsync(fd);
    const int saved = errno;
    ok = sys_close(fd) && ok;
    if (!ok) {
        if (errno == 0)
            errno = saved;
        error(target, reason());
        sys_remove(temp);
        return false;
    }
    return true;
}

mode_t new_file_mode()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

} // namespace

// ---- Public interface --------------------------------------------------------

std::string join(std::string_view dir, std::string_view name)
{
    std::string path(dir);
    path += separator;
    path += name;
    return path;
}

void error(std::string_view what, std::string_view why)
{
    std::string line = "kaldoc: ";
    line += what;
    line += ": ";
    line += why;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

bool write_stdout(std::string_view text)
{
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        error("standard output", errno != 0 ? reason() : "write failed");
        std::clearerr(stdout);
        return false;
    }
    return true;
}

bool lookup(const std::string& path, std::string& found)
{
    found = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT)
        return true; // the exact name, or a fault that opening it will report

    const std::size_t start = name_start(path);
    const std::string name = path.substr(start);
    std::string dir = path.substr(0, start);
    if (dir.empty())
        dir = ".";

    if (injected())
        return error(dir, reason()), false;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return true; // a missing folder: opening the file will say so
    int matches = 0;
    std::string match;
    while (const dirent* e = ::readdir(d)) {
        if (same_ignoring_case(e->d_name, name)) {
            ++matches;
            match = e->d_name;
        }
    }
    ::closedir(d);

    if (matches > 1) {
        error(path, "several files match this name when case is ignored");
        return false;
    }
    if (matches == 1)
        found = path.substr(0, start) + match;
    return true;
}

bool read_exact(const std::string& path, std::span<std::byte> out, std::uint64_t offset)
{
    std::string found;
    if (!lookup(path, found))
        return false;
    unsigned long long size = 0;
    const int fd = open_input(found, size);
    if (fd < 0)
        return false;

    const unsigned long long need = offset + out.size();
    bool ok = size >= need;
    if (!ok)
        error(found, size_reason(size, need));
    else if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        error(found, reason());
        ok = false;
    } else {
        const long long got = sys_read(fd, out.data(), out.size());
        if (got < 0) {
            error(found, reason());
            ok = false;
        } else if (static_cast<unsigned long long>(got) < out.size()) {
            // It shrank after we looked at its size.
            error(found, size_reason(offset + static_cast<unsigned long long>(got), need));
            ok = false;
        }
    }
    if (!sys_close(fd) && ok) {
        error(found, reason());
        ok = false;
    }
    return ok;
}

bool read_all(const std::string& path, std::vector<std::byte>& out)
{
    std::string found;
    if (!lookup(path, found))
        return false;
    unsigned long long size = 0;
    const int fd = open_input(found, size);
    if (fd < 0)
        return false;

    // One byte more than the size, so that a file that grew is read whole.
    out.resize(size + 1);
    std::size_t have = 0;
    bool ok = true;
    for (;;) {
        const long long got = sys_read(fd, out.data() + have, out.size() - have);
        if (got < 0) {
            error(found, reason());
            ok = false;
            break;
        }
        have += static_cast<std::size_t>(got);
        if (have < out.size())
            break;
        out.resize(out.size() * 2);
    }
    out.resize(have);
    if (!sys_close(fd) && ok) {
        error(found, reason());
        ok = false;
    }
    return ok;
}

Replacement::~Replacement()
{
    discard();
}

void Replacement::discard()
{
    for (const Entry& e : entries_)
        if (!e.temp.empty())
            sys_remove(e.temp);
    entries_.clear();
}

bool Replacement::add(const std::string& target, std::span<const std::byte> data)
{
    Entry e;
    if (!lookup(target, e.target))
        return false;
    struct stat st {};
    if (::stat(e.target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            error(e.target, reason());
            return false;
        }
        e.existed = true;
        e.mode = st.st_mode & 07777;
    } else {
        e.mode = new_file_mode();
    }
    if (!write_temp(e.target, data, static_cast<mode_t>(e.mode), e.temp))
        return false;
    entries_.push_back(std::move(e));
    return true;
}

bool Replacement::commit()
{
    // Keep what the targets hold now, so that a failed rename can be undone.
    // The last one is never undone: if its rename fails it did not happen,
    // and if it succeeds the commit is complete. So one rename alone, which
    // is atomic by itself, reads nothing.
    for (std::size_t i = 0; i + 1 < entries_.size(); ++i) {
        Entry& e = entries_[i];
        if (e.existed && !read_all(e.target, e.original)) {
            discard();
            return false;
        }
    }

    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (sys_rename(entries_[i].temp, entries_[i].target)) {
            entries_[i].temp.clear();
            continue;
        }
        error(entries_[i].target, reason());
        for (std::size_t j = i; j-- > 0;) {
            const Entry& done = entries_[j];
            std::string temp;
            const bool back = done.existed ? write_temp(done.target, done.original, static_cast<mode_t>(done.mode), temp) &&
                                                 sys_rename(temp, done.target)
                                           : sys_remove(done.target);
            if (!back)
                error(done.target, "could not be put back as it was: " + reason());
        }
        discard();
        return false;
    }
    entries_.clear();
    return true;
}

void fail_operation(unsigned n)
{
    fail_countdown = n;
}

unsigned long operations_done()
{
    return operations;
}

} // namespace kaldoc
