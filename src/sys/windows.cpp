// The system layer on Windows: UTF-8 paths turned into UTF-16, Win32 handles
// (so every file is binary), Windows errors mapped to errno so that messages
// read as on other systems.
// rand_s: the system's random numbers, declared only when this is defined.
#define _CRT_RAND_S // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the CRT's own switch, ours to set

#include "sys/os.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace kaldoc {
// Constant, so that other files may use it while they are initialised.
extern const char separator;
const char separator = '\\';
} // namespace kaldoc

namespace kaldoc::os {

// A drive's colon ends a folder name too ("C:NAME").
const std::string_view separators = "\\/:";
const bool names_ignore_case = true;
const std::string_view manual_pointer = "See kaldoc.txt beside kaldoc.exe for the details.";

namespace {

// errno for a Windows error with no errno counterpart: reason() then gives
// the system's own text for it.
constexpr int win32_errno = 0x10000;

// The Windows error behind the last win32_errno, as errno is for the others.
DWORD& win32_error()
{
    static DWORD code = 0;
    return code;
}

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
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CURRENT_DIRECTORY:
        return EACCES;
    case ERROR_LOCK_VIOLATION:
        return EWOULDBLOCK;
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
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
        return ENOTSUP;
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
    win32_error() = code;
    errno = e != 0 ? e : win32_errno;
    return false;
}

HANDLE handle_of(Handle h)
{
    return reinterpret_cast<HANDLE>(h); // NOLINT(performance-no-int-to-ptr): a Win32 handle kept as a number
}

Handle number_of(HANDLE h)
{
    return h == INVALID_HANDLE_VALUE ? none : reinterpret_cast<Handle>(h);
}

std::string narrow(const wchar_t* text, int length)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(std::max(size, 0)), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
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

// A file that another process has open cannot be replaced or deleted on
// Windows. Such handles are brief (a virus scanner, an indexer), so the call
// is tried again for about two seconds.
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

// Set by the console's handler, which Windows runs on a thread of its own.
std::atomic<int>& noted()
{
    static std::atomic<int> sig{0};
    return sig;
}

BOOL WINAPI note_console_event(DWORD event)
{
    int sig = 0;
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        sig = 2; // as SIGINT
        break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        sig = 1; // as SIGHUP
        break;
    default:
        return FALSE;
    }
    int expected = 0;
    noted().compare_exchange_strong(expected, sig);
    return TRUE;
}

// A name inside a folder given with or without its last separator.
std::string inside(const std::string& dir, const char* name)
{
    const bool ends = !dir.empty() && (dir.back() == '\\' || dir.back() == '/' || dir.back() == ':');
    return dir + (ends ? "" : "\\") + name;
}

} // namespace

std::string reason()
{
    if (errno != win32_errno)
        return std::strerror(errno);
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, win32_error(), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = length > 0 ? narrow(text, static_cast<int>(length)) : std::string();
    LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out.empty() ? "Windows error " + std::to_string(win32_error()) : out;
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

bool entry_exists(const std::string& path)
{
    return kind(path) != Kind::missing;
}


bool read_link(const std::string& /*path*/, std::string& /*target*/)
{
    // Links are left to the system, which follows them when opening.
    errno = EINVAL;
    return false;
}

long long effective_user()
{
    return -1;
}

bool entry_owner(const std::string& path, bool& exists, long long& owner)
{
    owner = -1;
    exists = entry_exists(path);
    return true;
}

bool info(Handle file, Info& out)
{
    BY_HANDLE_FILE_INFORMATION data{};
    if (GetFileInformationByHandle(handle_of(file), &data) == 0)
        return fail();
    out.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        out.kind = Kind::directory;
    else
        out.kind = GetFileType(handle_of(file)) == FILE_TYPE_DISK ? Kind::file : Kind::other;
    out.mode = 0;
    out.read_only = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    return true;
}

bool stat(const std::string& path, Info& out)
{
    std::wstring w;
    if (!widen(path, w))
        return false;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data) == 0)
        return fail();
    out.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    out.kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::directory
               : (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0  ? Kind::other
                                                                       : Kind::file;
    out.mode = 0;
    out.read_only = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    return true;
}

bool probe(const std::string& path, bool& exists, bool& link, Info& info)
{
    link = false;
    exists = stat(path, info);
    return exists || errno == ENOENT;
}

bool open_read(const std::string& path, Handle& file)
{
    std::wstring w;
    file = none;
    if (!widen(path, w))
        return false;
    // Others may read, write, rename or delete it meanwhile, as on POSIX.
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        file = number_of(h);
        return true;
    }
    const DWORD code = GetLastError();
    // Windows refuses to open a folder as a file with "access denied".
    if (code == ERROR_ACCESS_DENIED && kind(path) == Kind::directory) {
        errno = EISDIR;
        return false;
    }
    return fail(code);
}

bool create_new(const std::string& path, unsigned /*mode*/, Handle& file)
{
    std::wstring w;
    file = none;
    if (!widen(path, w))
        return false;
    HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    file = number_of(h);
    return h != INVALID_HANDLE_VALUE || fail();
}

bool may_write(const std::string& /*path*/, const Info& info)
{
    return !info.read_only;
}

bool seek(Handle file, std::uint64_t offset)
{
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(handle_of(file), to, nullptr, FILE_BEGIN) != 0 || fail();
}

long long read_some(Handle file, std::byte* buf, std::size_t size)
{
    DWORD got = 0;
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (ReadFile(handle_of(file), buf, ask, &got, nullptr) == 0) {
        fail();
        return -1;
    }
    return got;
}

long long write_some(Handle file, const std::byte* buf, std::size_t size)
{
    DWORD put = 0;
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (WriteFile(handle_of(file), buf, ask, &put, nullptr) == 0) {
        fail();
        return -1;
    }
    return put;
}

bool next_data(Handle /*file*/, std::uint64_t from, std::uint64_t size, std::uint64_t& start, std::uint64_t& end)
{
    // Sparse files are rare here: the rest of the file is taken as data.
    start = std::min(from, size);
    end = size;
    return true;
}

bool set_size(Handle file, std::uint64_t size)
{
    return (seek(file, size) && SetEndOfFile(handle_of(file)) != 0) || fail();
}

void start_writeback(Handle /*file*/) {}

bool sync(Handle file)
{
    return FlushFileBuffers(handle_of(file)) != 0 || fail();
}

bool close(Handle file)
{
    return CloseHandle(handle_of(file)) != 0 || fail();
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

bool link(const std::string& from, const std::string& to)
{
    std::wstring wfrom, wto;
    if (!widen(from, wfrom) || !widen(to, wto))
        return false;
    return CreateHardLinkW(wto.c_str(), wfrom.c_str(), nullptr) != 0 || fail();
}

// Windows keeps no permission bits or owners worth carrying over.
unsigned new_file_mode()
{
    return 0;
}

void set_owner(Handle /*file*/, long long /*owner*/, long long /*group*/) {}

bool copy_attributes(const std::string& /*from*/, Handle /*to*/)
{
    return true;
}

std::size_t open_files_limit()
{
    return std::size_t{1} << 20; // handles are bounded by memory alone
}

bool random_bits(std::uint64_t& bits)
{
    unsigned high = 0, low = 0;
    if (rand_s(&high) != 0 || rand_s(&low) != 0)
        return false;
    bits = (static_cast<std::uint64_t>(high) << 32) | low;
    return true;
}

bool list(const std::string& dir, std::vector<std::string>& names)
{
    return list(dir, [](std::string_view) { return true; }, names);
}

bool list(const std::string& dir, const std::function<bool(std::string_view)>& keep, std::vector<std::string>& names)
{
    std::wstring w;
    if (!widen(inside(dir, "*"), w))
        return false;
    WIN32_FIND_DATAW found{};
    HANDLE h = FindFirstFileW(w.c_str(), &found);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND || fail();
    do {
        const std::string name = narrow(found.cFileName, -1);
        // narrow() of a terminated string keeps the terminator.
        const std::string clean = name.empty() ? name : name.substr(0, name.size() - 1);
        if (clean != "." && clean != ".." && keep(clean))
            names.push_back(clean);
    } while (FindNextFileW(h, &found) != 0);
    const DWORD code = GetLastError();
    FindClose(h);
    return code == ERROR_NO_MORE_FILES || fail(code);
}

bool open_dir(const std::string& dir, Dir& folder)
{
    std::wstring w;
    folder = Dir{};
    if (!widen(dir, w))
        return false;
    HANDLE h = CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return fail();
    BY_HANDLE_FILE_INFORMATION data{};
    if (GetFileInformationByHandle(h, &data) == 0 || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        CloseHandle(h);
        errno = ENOTDIR;
        return false;
    }
    folder.handle = number_of(h);
    return true;
}

void close_dir(Dir& folder)
{
    if (folder.locked)
        ReleaseMutex(handle_of(folder.lock));
    if (folder.lock != none)
        CloseHandle(handle_of(folder.lock));
    if (folder.handle != none)
        CloseHandle(handle_of(folder.handle));
    folder = Dir{};
}

std::string identity(const Dir& folder)
{
    BY_HANDLE_FILE_INFORMATION data{};
    if (GetFileInformationByHandle(handle_of(folder.handle), &data) == 0)
        return {};
    return std::to_string(data.dwVolumeSerialNumber) + ":" + std::to_string(data.nFileIndexHigh) + ":" +
           std::to_string(data.nFileIndexLow);
}

// A folder cannot be locked itself, and a lock file would stay behind in
// the user's folder: a named mutex for the folder's identity stands for it.
// Windows gives it up when its process ends, however it ends. Runs that only
// read take it too, one after the other.
bool try_lock(Dir& folder, const std::string& /*dir*/, bool /*exclusive*/)
{
    if (folder.lock == none) {
        const std::string id = identity(folder);
        std::wstring name = L"Local\\kaldoc-folder-";
        name.append(id.begin(), id.end());
        HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
        if (h == nullptr)
            return fail();
        folder.lock = number_of(h);
    }
    switch (WaitForSingleObject(handle_of(folder.lock), 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED: // its last holder died: the folder is ours
        folder.locked = true;
        return true;
    case WAIT_TIMEOUT:
        errno = EWOULDBLOCK;
        return false;
    default:
        return fail();
    }
}

// MOVEFILE_WRITE_THROUGH has made every rename durable already.
bool sync_dir(const Dir& /*folder*/)
{
    return true;
}

bool in_memory(const Dir& /*folder*/)
{
    return false;
}

void catch_interrupts()
{
    SetConsoleCtrlHandler(note_console_event, TRUE);
}

int interrupt()
{
    return noted().load();
}

void sleep_ms(unsigned ms)
{
    Sleep(ms);
}

bool local_time(std::int64_t when, std::tm& out)
{
    const auto t = static_cast<std::time_t>(when);
    return localtime_s(&out, &t) == 0;
}

bool file_identity(const std::string& path, bool& exists, std::string& id)
{
    std::wstring w;
    id.clear();
    exists = false;
    if (!widen(path, w))
        return false;
    // The entry itself: a link or junction is looked at, not followed.
    HANDLE h = CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
            return true;
        return fail(code);
    }
    exists = true;
    BY_HANDLE_FILE_INFORMATION data{};
    const bool ok = GetFileInformationByHandle(h, &data) != 0;
    const bool plain = ok && GetFileType(h) == FILE_TYPE_DISK &&
                       (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    CloseHandle(h);
    if (!ok)
        return fail();
    if (plain)
        id = std::to_string(data.dwVolumeSerialNumber) + ":" + std::to_string(data.nFileIndexHigh) + ":" +
             std::to_string(data.nFileIndexLow) + ":" +
             std::to_string((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    return true;
}

bool real_path(const std::string& dir, std::string& out)
{
    std::wstring w;
    if (!widen(dir, w))
        return false;
    const DWORD need = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (need == 0)
        return fail();
    std::wstring full(need, L'\0');
    const DWORD got = GetFullPathNameW(w.c_str(), need, full.data(), nullptr);
    if (got == 0 || got >= need)
        return fail();
    out = narrow(full.data(), static_cast<int>(got));
    return true;
}


bool open_update(const std::string& path, Handle& file)
{
    std::wstring w;
    file = none;
    if (!widen(path, w))
        return false;
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return fail();
    file = number_of(h);
    return true;
}

bool open_read_here(const std::string& path, Handle& file)
{
    std::wstring w;
    file = none;
    if (!widen(path, w))
        return false;
    // The link itself, not what it names; then refused as a link.
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return fail();
    BY_HANDLE_FILE_INFORMATION data{};
    if (GetFileInformationByHandle(h, &data) == 0) {
        const DWORD code = GetLastError();
        CloseHandle(h);
        return fail(code);
    }
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        CloseHandle(h);
        errno = ELOOP;
        return false;
    }
    file = number_of(h);
    return true;
}

bool file_id(Handle file, std::uint64_t& device, std::uint64_t& number)
{
    BY_HANDLE_FILE_INFORMATION data{};
    if (GetFileInformationByHandle(handle_of(file), &data) == 0)
        return fail();
    device = data.dwVolumeSerialNumber;
    number = (static_cast<std::uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow;
    return true;
}

// Each handle here serves one thread: a seek before the call will do.
long long read_at(Handle file, std::uint64_t offset, std::byte* buf, std::size_t size)
{
    return seek(file, offset) ? read_some(file, buf, size) : -1;
}

long long write_at(Handle file, std::uint64_t offset, const std::byte* buf, std::size_t size)
{
    return seek(file, offset) ? write_some(file, buf, size) : -1;
}

// A plain copy through a buffer: ReFS alone has block clones, and its
// call needs cluster-aligned ranges of a file already that long.
bool clone_file(Handle from, Handle to)
{
    Info about;
    if (!info(from, about))
        return false;
    std::vector<std::byte> buf(std::size_t{1} << 20);
    for (std::uint64_t pos = 0; pos < about.size;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), about.size - pos));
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
    return true;
}

} // namespace kaldoc::os
