#ifdef _WIN32
#define _CRT_RAND_S // rand_s: the system's random numbers
#endif

#include "fileio.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace kaldoc {

namespace {

// ---- System calls -------------------------------------------------------------
//
// The only code that differs between platforms: thin wrappers that report a
// failure in errno, so that everything above them reads the same everywhere.
// None of them counts for the test hook; the counted calls below do.

namespace os {

enum class Kind { missing, file, directory, other, unknown };

#ifdef _WIN32

using File = HANDLE;

// Separators that end a folder name; a drive's colon ends one too ("C:NAME").
constexpr std::string_view separators = "\\/:";

// errno for a Windows error with no errno counterpart: reason() then gives
// the system's own text for it.
constexpr int win32_errno = 0x10000;
DWORD win32_error = 0;

int errno_for(DWORD code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CURRENT_DIRECTORY:
        return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_INVALID_PARAMETER:
        return EINVAL;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
        return EPIPE;
    case ERROR_NO_UNICODE_TRANSLATION:
        return EILSEQ;
    default:
        return 0;
    }
}

bool fail(DWORD code = GetLastError())
{
    const int e = errno_for(code);
    win32_error = code;
    errno = e != 0 ? e : win32_errno;
    return false;
}

std::string narrow(const wchar_t* text, int length)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(std::max(size, 0)), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

std::string reason()
{
    if (errno != win32_errno)
        return std::strerror(errno);
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, win32_error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = length > 0 ? narrow(text, static_cast<int>(length)) : std::string();
    LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out.empty() ? "Windows error " + std::to_string(win32_error) : out;
}

// The program's paths are UTF-8; Windows takes UTF-16. A long path gets the
// \\?\ form, which lifts the old limit of 260 characters.
bool widen(const std::string& path, std::wstring& out)
{
    out.clear();
    if (path.empty())
        return fail(ERROR_FILE_NOT_FOUND);
    const int length = static_cast<int>(path.size());
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), length, nullptr, 0);
    if (size <= 0)
        return fail();
    out.resize(static_cast<std::size_t>(size));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), length, out.data(), size);

    // 248 rather than 260: a folder name leaves room for an 8.3 file name.
    if (out.size() < 248 || out.starts_with(L"\\\\?\\"))
        return true;
    const DWORD need = GetFullPathNameW(out.c_str(), 0, nullptr, nullptr);
    if (need == 0)
        return fail();
    std::wstring full(need, L'\0');
    const DWORD got = GetFullPathNameW(out.c_str(), need, full.data(), nullptr);
    if (got == 0 || got >= need)
        return fail();
    full.resize(got);
    out = full.starts_with(L"\\\\") ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
    return true;
}

Kind kind(const std::string& path)
{
    std::wstring w;
    if (!widen(path, w))
        return Kind::unknown;
    const DWORD attributes = GetFileAttributesW(w.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        fail();
        return errno == ENOENT ? Kind::missing : Kind::unknown;
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::directory : Kind::file;
}

bool open_read(const std::string& path, File& file)
{
    std::wstring w;
    if (!widen(path, w))
        return false;
    // Others may read, write, rename or delete it meanwhile, as on POSIX.
    file = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE)
        return true;
    const DWORD code = GetLastError();
    // Windows refuses to open a folder as a file with "access denied".
    if (code == ERROR_ACCESS_DENIED && kind(path) == Kind::directory) {
        errno = EISDIR;
        return false;
    }
    return fail(code);
}

// Creates a file that must not exist yet.
bool create_new(const std::string& path, File& file)
{
    std::wstring w;
    if (!widen(path, w))
        return false;
    file = CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    return file != INVALID_HANDLE_VALUE || fail();
}

// The size of an open regular file; false with a reason for anything else.
bool regular_size(File file, unsigned long long& size, std::string& why)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) {
        fail();
        why = reason();
        return false;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        why = std::strerror(EISDIR);
        return false;
    }
    if (GetFileType(file) != FILE_TYPE_DISK) {
        why = "not a regular file";
        return false;
    }
    size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return true;
}

bool seek(File file, std::uint64_t offset)
{
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(file, to, nullptr, FILE_BEGIN) || fail();
}

// One read or write of at most `size` bytes: the count moved, or -1.
long long read_some(File file, std::byte* buf, std::size_t size)
{
    DWORD got = 0;
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!ReadFile(file, buf, ask, &got, nullptr)) {
        fail();
        return -1;
    }
    return got;
}

long long write_some(File file, const std::byte* buf, std::size_t size)
{
    DWORD put = 0;
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!WriteFile(file, buf, ask, &put, nullptr)) {
        fail();
        return -1;
    }
    return put;
}

bool sync(File file)
{
    return FlushFileBuffers(file) || fail();
}

bool close(File file)
{
    return CloseHandle(file) || fail();
}

// A file that another process has open cannot be replaced or deleted on
// Windows. Such handles are brief (another run reading its targets back, a
// virus scanner), so the call is tried again for about two seconds.
template <class Call>
bool retried(Call call)
{
    for (DWORD wait = 1;; wait *= 2) {
        if (call())
            return true;
        const DWORD code = GetLastError();
        if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION && code != ERROR_LOCK_VIOLATION) ||
            wait > 1024)
            return fail(code);
        Sleep(wait);
    }
}

// Replaces an existing target too, and returns only once the move is on disk.
bool rename(const std::string& from, const std::string& to)
{
    std::wstring wfrom, wto;
    if (!widen(from, wfrom) || !widen(to, wto))
        return false;
    return retried([&] {
        return MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    });
}

bool remove(const std::string& path)
{
    std::wstring w;
    return widen(path, w) && retried([&] { return DeleteFileW(w.c_str()) != 0; });
}

// Windows keeps no permission bits worth carrying over.
unsigned mode_of(const std::string&)
{
    return 0;
}

unsigned new_file_mode()
{
    return 0;
}

bool set_mode(File, unsigned)
{
    return true;
}

bool random_bits(std::uint64_t& bits)
{
    unsigned high = 0, low = 0;
    if (rand_s(&high) != 0 || rand_s(&low) != 0)
        return false;
    bits = (static_cast<std::uint64_t>(high) << 32) | low;
    return true;
}

#else // POSIX

using File = int;

constexpr std::string_view separators = "/";

std::string reason()
{
    return std::strerror(errno);
}

Kind kind(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? Kind::missing : Kind::unknown;
    if (S_ISDIR(st.st_mode))
        return Kind::directory;
    return S_ISREG(st.st_mode) ? Kind::file : Kind::other;
}

// True unless nothing at all has this exact name (a dangling link counts).
bool entry_exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The names in a folder; false when it cannot be read.
bool list(const std::string& dir, std::vector<std::string>& names)
{
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return false;
    while (const dirent* e = ::readdir(d))
        names.emplace_back(e->d_name);
    ::closedir(d);
    return true;
}

bool open_read(const std::string& path, File& file)
{
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never
    // come; with it the open returns and the file is refused as not regular.
    // For a regular file the flag changes nothing.
    do
        file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    while (file < 0 && errno == EINTR);
    return file >= 0;
}

bool create_new(const std::string& path, File& file)
{
    do
        file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    while (file < 0 && errno == EINTR);
    return file >= 0;
}

bool regular_size(File file, unsigned long long& size, std::string& why)
{
    struct stat st {};
    if (::fstat(file, &st) != 0) {
        why = reason();
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
        return false;
    }
    size = static_cast<unsigned long long>(st.st_size);
    return true;
}

bool seek(File file, std::uint64_t offset)
{
    return ::lseek(file, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

long long read_some(File file, std::byte* buf, std::size_t size)
{
    ssize_t n = 0;
    do
        n = ::read(file, buf, size);
    while (n < 0 && errno == EINTR);
    return n;
}

long long write_some(File file, const std::byte* buf, std::size_t size)
{
    ssize_t n = 0;
    do
        n = ::write(file, buf, size);
    while (n < 0 && errno == EINTR);
    return n;
}

bool sync(File file)
{
    return ::fsync(file) == 0;
}

bool close(File file)
{
    return ::close(file) == 0 || errno == EINTR;
}

bool rename(const std::string& from, const std::string& to)
{
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool remove(const std::string& path)
{
    return ::unlink(path.c_str()) == 0;
}

unsigned mode_of(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

unsigned new_file_mode()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

bool set_mode(File file, unsigned mode)
{
    return ::fchmod(file, static_cast<mode_t>(mode)) == 0;
}

bool random_bits(std::uint64_t& bits)
{
    return ::getentropy(&bits, sizeof bits) == 0;
}

#endif

} // namespace os

using os::File;
using os::reason;

// ---- Test hook ------------------------------------------------------------

struct Hook {
    unsigned fail_countdown = 0;
    unsigned signal_countdown = 0;
    int signal = 0;
    unsigned long operations = 0;
};

Hook& hook()
{
    static Hook h;
    return h;
}

// Counts one file operation; true when the test hook makes this one fail.
bool injected()
{
    Hook& h = hook();
    ++h.operations;
    if (h.signal_countdown != 0 && --h.signal_countdown == 0)
        static_cast<void>(std::raise(h.signal));
    if (h.fail_countdown == 0 || --h.fail_countdown != 0)
        return false;
    errno = EIO;
    return true;
}

// ---- Counted file operations --------------------------------------------------

bool sys_open(const std::string& path, File& file)
{
    return !injected() && os::open_read(path, file);
}

// A name nobody else uses for the temporary file: random, and created only
// if it does not exist yet, so that two runs at once never share one.
bool sys_create_temp(const std::string& prefix, std::string& temp, File& file)
{
    if (injected())
        return false;
    static std::uint64_t counter = 0;
    constexpr std::string_view chars = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint64_t bits = 0;
        if (!os::random_bits(bits)) // no system randomness: the clock will do
            bits = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        bits ^= ++counter * 0x9E3779B97F4A7C15u;
        temp = prefix;
        for (int i = 0; i < 6; ++i, bits /= chars.size())
            temp += chars[bits % chars.size()];
        if (os::create_new(temp, file))
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// Reads until `size` bytes or end of file; the count read, or -1.
long long sys_read(File file, std::byte* buf, std::size_t size)
{
    std::size_t got = 0;
    while (got < size) {
        if (injected())
            return -1;
        const long long n = os::read_some(file, buf + got, size - got);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(got);
}

bool sys_write(File file, const std::byte* buf, std::size_t size)
{
    std::size_t put = 0;
    while (put < size) {
        if (injected())
            return false;
        const long long n = os::write_some(file, buf + put, size - put);
        if (n < 0)
            return false;
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        put += static_cast<std::size_t>(n);
    }
    return true;
}

bool sys_fsync(File file)
{
    return !injected() && os::sync(file);
}

bool sys_close(File file)
{
    if (injected()) {
        os::close(file);
        errno = EIO;
        return false;
    }
    return os::close(file);
}

bool sys_rename(const std::string& from, const std::string& to)
{
    return !injected() && os::rename(from, to);
}

bool sys_remove(const std::string& path)
{
    return !injected() && os::remove(path);
}

// ---- Paths -----------------------------------------------------------------

// Where the file name starts: after the last separator.
std::size_t name_start(const std::string& path)
{
    const std::size_t pos = path.find_last_of(os::separators);
    return pos == std::string::npos ? 0 : pos + 1;
}

[[maybe_unused]] bool same_ignoring_case(std::string_view a, std::string_view b)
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
bool open_input(const std::string& path, File& file, unsigned long long& size)
{
    if (!sys_open(path, file)) {
        error(path, reason());
        return false;
    }
    std::string why;
    if (!os::regular_size(file, size, why)) {
        os::close(file);
        error(path, why);
        return false;
    }
    return true;
}

// Writes `data` to a new temporary file beside `target` with the given
// permission bits; the temporary file is removed again on any failure.
bool write_temp(const std::string& target, std::span<const std::byte> data, unsigned mode, std::string& temp)
{
    const std::size_t start = name_start(target);
    File file{};
    if (!sys_create_temp(target.substr(0, start) + "." + target.substr(start) + ".kaldoc-", temp, file)) {
        error(target, reason());
        temp.clear();
        return false;
    }
    bool ok = os::set_mode(file, mode) && sys_write(file, data.data(), data.size()) && sys_fsync(file);
    const int saved = errno;
    ok = sys_close(file) && ok;
    if (!ok) {
        if (errno == 0)
            errno = saved;
        error(target, reason());
        sys_remove(temp);
        temp.clear();
        return false;
    }
    return true;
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
    // Standard error is the last place to report to: a failure here is lost.
    static_cast<void>(std::fwrite(line.data(), 1, line.size(), stderr));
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
#ifdef _WIN32
    // The file system matches names ignoring case by itself.
    return true;
#else
    if (os::entry_exists(path))
        return true; // the exact name, or a fault that opening it will report

    const std::size_t start = name_start(path);
    const std::string name = path.substr(start);
    std::string dir = path.substr(0, start);
    if (dir.empty())
        dir = ".";

    if (injected()) {
        error(dir, reason());
        return false;
    }
    std::vector<std::string> names;
    if (!os::list(dir, names))
        return true; // a missing folder: opening the file will say so
    int matches = 0;
    std::string match;
    for (const std::string& entry : names) {
        if (same_ignoring_case(entry, name)) {
            ++matches;
            match = entry;
        }
    }

    if (matches > 1) {
        error(path, "several files match this name when case is ignored");
        return false;
    }
    if (matches == 1)
        found = path.substr(0, start) + match;
    return true;
#endif
}

bool read_exact(const std::string& path, std::span<std::byte> out, std::uint64_t offset)
{
    std::string found;
    if (!lookup(path, found))
        return false;
    File file{};
    unsigned long long size = 0;
    if (!open_input(found, file, size))
        return false;

    const unsigned long long need = offset + out.size();
    bool ok = size >= need;
    if (!ok)
        error(found, size_reason(size, need));
    else if (!os::seek(file, offset)) {
        error(found, reason());
        ok = false;
    } else {
        const long long got = sys_read(file, out.data(), out.size());
        if (got < 0) {
            error(found, reason());
            ok = false;
        } else if (static_cast<unsigned long long>(got) < out.size()) {
            // It shrank after we looked at its size.
            error(found, size_reason(offset + static_cast<unsigned long long>(got), need));
            ok = false;
        }
    }
    if (!sys_close(file) && ok) {
        error(found, reason());
        ok = false;
    }
    return ok;
}

bool read_all(const std::string& path, std::vector<std::byte>& out, std::uint64_t min_size)
{
    std::string found;
    if (!lookup(path, found))
        return false;
    File file{};
    unsigned long long size = 0;
    if (!open_input(found, file, size))
        return false;

    // One byte more than the size, so that a file that grew is read whole.
    out.resize(size + 1);
    std::size_t have = 0;
    bool ok = true;
    for (;;) {
        const long long got = sys_read(file, out.data() + have, out.size() - have);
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
    if (!sys_close(file) && ok) {
        error(found, reason());
        ok = false;
    }
    if (ok && have < min_size) {
        error(found, size_reason(have, min_size));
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
    const os::Kind kind = os::kind(e.target);
    if (kind == os::Kind::directory) {
        errno = EISDIR;
        error(e.target, reason());
        return false;
    }
    if (kind == os::Kind::missing || kind == os::Kind::unknown) {
        e.mode = os::new_file_mode(); // a fault here shows when the rename fails
    } else {
        e.existed = true;
        e.mode = os::mode_of(e.target);
    }
    if (!write_temp(e.target, data, e.mode, e.temp))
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
            bool back = false;
            if (done.existed) {
                std::string temp;
                back = write_temp(done.target, done.original, done.mode, temp) && sys_rename(temp, done.target);
                if (!back && !temp.empty()) {
                    const int saved = errno;
                    sys_remove(temp);
                    errno = saved;
                }
            } else {
                back = sys_remove(done.target);
            }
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
    hook().fail_countdown = n;
}

void signal_at_operation(unsigned n, int sig)
{
    hook().signal_countdown = n;
    hook().signal = sig;
}

unsigned long operations_done()
{
    return hook().operations;
}

} // namespace kaldoc
