#include "fileio.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "adf.h"
#include "os.h"

namespace kaldoc {

namespace {

using os::Handle;

// ---- Test hook and interrupts ----------------------------------------------------

struct Hook {
    // The operations (counted from the start) that are to fail, with their errno.
    std::vector<std::pair<unsigned long, int>> failing;
    unsigned signal_countdown = 0;
    int signal = 0;
    unsigned long operations = 0;
    std::vector<std::string>* trace = nullptr;
    int held = 0; // > 0 while interrupts must wait: renames and their undo
    bool interrupt_reported = false;
};

Hook& hook()
{
    static Hook h;
    return h;
}

// While one exists, an interrupt waits: a commit's renames or their undo
// must not stop half way.
class Hold {
public:
    Hold() { ++hook().held; }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { --hook().held; }
};

// Counts one file operation; true when it must not run: the test hook
// makes it fail, or an interrupt came and nothing holds it back.
bool injected(std::string_view what, std::string_view path)
{
    Hook& h = hook();
    ++h.operations;
    if (h.trace != nullptr)
        h.trace->push_back(std::string(what) + " " + std::string(path));
    if (h.signal_countdown != 0 && --h.signal_countdown == 0)
        static_cast<void>(std::raise(h.signal));
    if (os::interrupt() != 0 && h.held == 0) {
        errno = EINTR;
        return true;
    }
    const auto it = std::find_if(h.failing.begin(), h.failing.end(),
                                 [&h](const auto& f) { return f.first == h.operations; });
    if (it == h.failing.end())
        return false;
    errno = it->second;
    h.failing.erase(it);
    return true;
}

std::string reason()
{
    if (errno == EINTR && os::interrupt() != 0)
        return "interrupted";
    return os::reason();
}

// ---- Paths -----------------------------------------------------------------

// Where the file name starts: after the last separator.
std::size_t name_start(std::string_view path)
{
    const std::size_t pos = path.find_last_of(os::separators);
    return pos == std::string::npos ? 0 : pos + 1;
}

// The folder as the program names it in messages: the path before the
// separator that join() put in front of the name.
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

// The folder's path for system calls: where the name goes after it.
std::string dir_prefix(std::string_view path)
{
    return std::string(path.substr(0, name_start(path)));
}

char fold(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string folded(std::string_view name)
{
    std::string out(name);
    std::transform(out.begin(), out.end(), out.begin(), fold);
    return out;
}

std::string size_reason(unsigned long long have, unsigned long long need)
{
    return "file is " + std::to_string(have) + " bytes, needs at least " + std::to_string(need);
}

// The hidden names a run gives its files beside a target, and the journal.
constexpr std::string_view temp_mark = ".kaldoc-";
constexpr std::size_t temp_random = 6;
constexpr std::string_view journal_name = ".kaldoc-commit";

bool is_temp_name(std::string_view name)
{
    if (name.size() < 1 + temp_mark.size() + temp_random || name[0] != '.')
        return false;
    const std::size_t at = name.size() - temp_random - temp_mark.size();
    if (name.substr(at, temp_mark.size()) != temp_mark)
        return false;
    return std::all_of(name.end() - temp_random, name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// ---- Counted file operations --------------------------------------------------

bool sys_open(const std::string& path, Handle& file)
{
    return !injected("open", path) && os::open_read(path, file);
}

// A name nobody else uses for a temporary file: random, and taken only if
// nothing has it yet (`make` creates it, or links to it), so that two runs
// at once never share one.
template <class Make>
bool unique_temp(const std::string& dir, std::string_view name, std::string& temp, Make make)
{
    static std::uint64_t counter = 0;
    static std::uint64_t seed = 0;
    if (seed == 0 && !os::random_bits(seed)) // no system randomness: the clock will do
        seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    constexpr std::string_view chars = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint64_t bits = seed ^ (++counter * 0x9E3779B97F4A7C15u);
        bits ^= bits >> 29;
        bits *= 0xBF58476D1CE4E5B9u;
        bits ^= bits >> 32;
        temp = dir;
        temp += '.';
        temp += name;
        temp += temp_mark;
        for (std::size_t i = 0; i < temp_random; ++i, bits /= chars.size())
            temp += chars[bits % chars.size()];
        if (make(temp))
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

bool sys_create_temp(const std::string& dir, std::string_view name, unsigned mode, std::string& temp, Handle& file)
{
    if (injected("create", dir + std::string(name)))
        return false;
    return unique_temp(dir, name, temp, [&](const std::string& t) { return os::create_new(t, mode, file); });
}

// Reads until `size` bytes or end of file; the count read, or -1.
long long sys_read(Handle file, std::byte* buf, std::size_t size, std::string_view path)
{
    std::size_t got = 0;
    while (got < size) {
        if (injected("read", path))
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

bool sys_write(Handle file, const std::byte* buf, std::size_t size, std::string_view path)
{
    std::size_t put = 0;
    while (put < size) {
        if (injected("write", path))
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

bool sys_fsync(Handle file, std::string_view path)
{
    return !injected("sync", path) && os::sync(file);
}

bool sys_close(Handle file, std::string_view path)
{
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

bool sys_open_dir(const std::string& dir, os::Dir& folder)
{
    return !injected("open-folder", dir) && os::open_dir(dir, folder);
}

bool sys_sync_dir(const os::Dir& folder, const std::string& dir)
{
    return !injected("sync-folder", dir) && os::sync_dir(folder);
}

// ---- Reading ---------------------------------------------------------------------

// Opens an existing regular file for reading, with its size.
bool open_input(const std::string& path, Handle& file, std::uint64_t& size)
{
    if (!sys_open(path, file)) {
        error(path, reason());
        return false;
    }
    os::Info info;
    std::string why;
    if (!os::info(file, info))
        why = reason();
    else if (info.kind == os::Kind::directory)
        why = std::strerror(EISDIR);
    else if (info.kind != os::Kind::file)
        why = "not a regular file";
    if (!why.empty()) {
        os::close(file);
        error(path, why);
        return false;
    }
    size = info.size;
    return true;
}

// Reads out.size() bytes at offset from a file found under `found`.
bool read_found(const std::string& found, std::span<std::byte> out, std::uint64_t offset)
{
    Handle file = os::none;
    std::uint64_t size = 0;
    if (!open_input(found, file, size))
        return false;

    const std::uint64_t need = offset + out.size();
    bool ok = size >= need;
    if (!ok)
        error(found, size_reason(size, need));
    else if (offset != 0 && !os::seek(file, offset)) {
        error(found, reason());
        ok = false;
    } else {
        const long long got = sys_read(file, out.data(), out.size(), found);
        if (got < 0) {
            error(found, reason());
            ok = false;
        } else if (static_cast<std::uint64_t>(got) < out.size()) {
            // It shrank after we looked at its size.
            error(found, size_reason(offset + static_cast<std::uint64_t>(got), need));
            ok = false;
        }
    }
    if (!sys_close(file, found) && ok) {
        error(found, reason());
        ok = false;
    }
    return ok;
}

// Several names that match when case is ignored: an error that lists them.
std::string several(std::vector<std::string> matches)
{
    std::sort(matches.begin(), matches.end());
    std::string why = "several files match when case is ignored: ";
    for (std::size_t i = 0; i < matches.size(); ++i)
        why += (i == 0 ? "" : ", ") + matches[i];
    return why;
}

// A folder's names, looked up exactly or ignoring case: one pass over the
// folder, then one lookup per name whatever its size.
class Listing {
public:
    void assign(std::vector<std::string> names)
    {
        names_ = std::move(names);
        exact_.clear();
        folded_.clear();
        for (const std::string& n : names_) {
            exact_.insert(n);
            if (!is_temp_name(n)) // our own files are never what a name means
                folded_[folded(n)].push_back(n);
        }
    }
    // A name the step itself has just made.
    void add(const std::string& name)
    {
        if (!exact_.insert(name).second)
            return;
        names_.push_back(name);
        folded_[folded(name)].push_back(name);
    }
    [[nodiscard]] const std::vector<std::string>& names() const { return names_; }
    [[nodiscard]] bool has(const std::string& name) const { return exact_.contains(name); }

    // The exact name wins; failing that the one entry that matches ignoring
    // case; `name` itself when none does.
    bool find(const std::string& name, std::string& found, std::string& why) const
    {
        found = name;
        if (exact_.contains(name))
            return true;
        const auto it = folded_.find(folded(name));
        if (it == folded_.end())
            return true;
        if (it->second.size() > 1) {
            why = several(it->second);
            return false;
        }
        found = it->second[0];
        return true;
    }

private:
    std::vector<std::string> names_;
    std::unordered_set<std::string> exact_;
    std::unordered_map<std::string, std::vector<std::string>> folded_;
};

// ---- The journal ----------------------------------------------------------------
//
// A list of idempotent operations, each done only while its first path
// still exists: "rename A B" and "remove A". Completing a journal twice is
// the same as once. Paths without a separator are names in the journal's
// folder; others are whole paths.

struct JournalOp {
    bool rename = false;
    std::string from;
    std::string to;
};

std::string encode_journal(const std::vector<JournalOp>& ops)
{
    std::string text = "kaldoc journal 1\n";
    auto put = [&text](const std::string& s) { text += std::to_string(s.size()) + ":" + s; };
    for (const JournalOp& op : ops) {
        text += op.rename ? "rename " : "remove ";
        put(op.from);
        if (op.rename) {
            text += ' ';
            put(op.to);
        }
        text += '\n';
    }
    text += "end\n";
    return text;
}

bool decode_journal(std::string_view text, std::vector<JournalOp>& ops)
{
    constexpr std::string_view head = "kaldoc journal 1\n";
    if (!text.starts_with(head))
        return false;
    std::size_t at = head.size();
    auto get = [&](std::string& out) {
        std::size_t n = 0;
        bool digits = false;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            n = n * 10 + static_cast<std::size_t>(text[at++] - '0');
            digits = true;
            if (n > 65536)
                return false;
        }
        if (!digits || at >= text.size() || text[at] != ':' || text.size() - at - 1 < n)
            return false;
        out.assign(text.substr(at + 1, n));
        at += 1 + n;
        return !out.empty();
    };
    for (;;) {
        const std::string_view rest = text.substr(at);
        if (rest == "end\n")
            return true;
        JournalOp op;
        if (rest.starts_with("rename "))
            op.rename = true;
        else if (!rest.starts_with("remove "))
            return false;
        at += 7;
        if (!get(op.from))
            return false;
        if (op.rename && (at >= text.size() || text[at++] != ' ' || !get(op.to)))
            return false;
        if (at >= text.size() || text[at++] != '\n')
            return false;
        ops.push_back(std::move(op));
    }
}

// A journal found in a folder may come from anywhere (a save set someone
// shared): it may only rename files of this program's own naming to names
// beside them, and remove names in its own folder or files of this
// program's own naming, never reach anything else.
bool safe(const JournalOp& op)
{
    auto bare = [](const std::string& p) {
        return !p.empty() && p != "." && p != ".." && p.find_first_of(os::separators) == std::string::npos;
    };
    auto ours = [](const std::string& p) { return is_temp_name(std::string_view(p).substr(name_start(p))); };
    if (!op.rename)
        return bare(op.from) || ours(op.from);
    return ours(op.from) && !op.to.empty() && dir_prefix(op.from) == dir_prefix(op.to) &&
           op.to.substr(name_start(op.to)) != "." && op.to.substr(name_start(op.to)) != "..";
}

// ---- Folders -----------------------------------------------------------------------

struct Folder;

// A folder inside an Amiga disk image: the image is read whole (it is at
// most 1.76 MB), changed in memory and written back as one new file.
struct ImagePlace {
    std::string file;  // the image file, as the program names it
    std::string inner; // the folder inside it: "" or "DATA/SUB"
    Folder* host = nullptr; // the folder holding the image file
    bool loaded = false;
    bool dirty = false;
    adf::Image image;

    // How messages name a file inside: "save.adf/DATA/PHIL_03".
    [[nodiscard]] std::string shown(const std::string& name) const
    {
        return file + "/" + (inner.empty() ? "" : inner + "/") + name;
    }
};

struct Folder {
    std::string dir;    // before the names: "dos/" (empty for the current folder)
    std::string shown;  // as messages name it: "dos"
    std::string needed; // the first path it was needed for, for messages
    bool write = false;
    bool open = false;
    Folder* same = nullptr; // another spelling of a folder already open
    os::Dir handle;
    Listing names; // listed once
    bool memory = false; // nothing to write back
    bool exclusive = false;
    bool listed = false; // names listed already, by an earlier step of the run
    std::unique_ptr<ImagePlace> image; // when the folder lies inside a disk image

    [[nodiscard]] std::string path_of(const std::string& name) const
    {
        return name.find_first_of(os::separators) == std::string::npos ? dir + name : name;
    }
    [[nodiscard]] std::string list_path() const { return dir.empty() ? "." : dir; }
};

bool exists(const std::string& path)
{
    return os::entry_exists(path);
}

// Reads a journal whole; it is small.
bool read_journal(const std::string& path, std::vector<JournalOp>& ops)
{
    Handle file = os::none;
    std::uint64_t size = 0;
    if (!open_input(path, file, size))
        return false;
    bool ok = size <= 1 << 24;
    std::string text(ok ? size : 0, '\0');
    if (ok) {
        const long long got = sys_read(file, reinterpret_cast<std::byte*>(text.data()), text.size(), path);
        ok = got == static_cast<long long>(size);
        if (!ok)
            error(path, got < 0 ? reason() : "changed while read");
    }
    if (!sys_close(file, path) && ok) {
        error(path, reason());
        ok = false;
    }
    if (ok && (!decode_journal(text, ops) || !std::all_of(ops.begin(), ops.end(), safe))) {
        error(path, "not a commit record of this program; remove it to go on");
        return false;
    }
    return ok;
}

// Carries out a journal's operations, then removes it.
bool complete_journal(Folder& f, const std::vector<JournalOp>& ops)
{
    const Hold hold;
    for (const JournalOp& op : ops) {
        const std::string from = f.path_of(op.from);
        if (!exists(from))
            continue;
        const bool done = op.rename ? sys_rename(from, f.path_of(op.to)) : sys_remove(from);
        if (!done) {
            error(op.rename ? f.path_of(op.to) : from, reason());
            return false;
        }
    }
    const std::string journal = f.dir + std::string(journal_name);
    if (!sys_sync_dir(f.handle, f.shown) || !sys_remove(journal)) {
        error(f.shown, reason());
        return false;
    }
    return true;
}

constexpr unsigned lock_wait_ms = 10000;

// Where a folder path runs through a regular file, that file is a disk
// image and the rest is a folder inside it: "save.adf/DATA/" gives
// "save.adf" and "DATA".
bool image_of(const std::string& dir, std::string& file, std::string& inner)
{
    if (dir.empty() || os::kind(dir) == os::Kind::directory)
        return false;
    for (std::size_t at = 0; at < dir.size();) {
        const std::size_t end = dir.find_first_of(os::separators, at);
        if (end == std::string::npos)
            return false;
        const std::string prefix = dir.substr(0, end);
        at = end + 1;
        if (prefix.empty() || prefix.back() == ':' || dir[end] == ':')
            continue; // the root, or a drive: "C" before the separator ":" of "C:"
        const os::Kind k = os::kind(prefix);
        if (k == os::Kind::directory)
            continue;
        if (k != os::Kind::file)
            return false;
        file = prefix;
        inner.clear();
        for (std::size_t i = at; i < dir.size(); ++i) {
            const char c = dir[i];
            const bool sep = os::separators.find(c) != std::string_view::npos;
            if (sep && (inner.empty() || inner.back() == '/'))
                continue;
            inner += sep ? '/' : c;
        }
        if (!inner.empty() && inner.back() == '/')
            inner.pop_back();
        return true;
    }
    return false;
}

// Names inside an image are Latin-1; the program's paths are UTF-8. A
// character Latin-1 has not is '\0', which no name matches.
std::string latin1(std::string_view utf8)
{
    std::string out;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
            const auto next = static_cast<unsigned char>(utf8[++i]);
            out += static_cast<char>(((c & 0x03U) << 6) | (next & 0x3FU));
        } else {
            out += '\0';
        }
    }
    return out;
}

// The image room's messages name files by their Latin-1 names inside the
// image; a message line is UTF-8, as the paths typed.
std::string utf8_of(std::string_view latin1)
{
    std::string out;
    for (const char ch : latin1) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            out += static_cast<char>(0xC0U | (c >> 6U));
            out += static_cast<char>(0x80U | (c & 0x3FU));
        }
    }
    return out;
}

// The bytes of one file inside an image, whole.
bool image_bytes(const ImagePlace& place, const adf::Entry& entry, std::vector<std::byte>& out, std::string& why)
{
    out.resize(entry.size);
    return place.image.read(entry, 0, out, why);
}

// The locks of steps that have ended, kept while a run goes on (KeepLocks).
struct HeldLock {
    std::string id;
    bool exclusive = false;
    os::Dir dir;
    // cppcheck-suppress unusedStructMember ; handed on to the next step, which takes it
    Listing names; // the folder's names: nobody else can have changed them
    bool listed = false;
};

struct Keeper {
    int depth = 0; // KeepLocks objects alive
    std::vector<HeldLock> locks;
};

Keeper& keeper()
{
    static Keeper k;
    return k;
}

std::vector<HeldLock>* held_locks()
{
    return keeper().depth > 0 ? &keeper().locks : nullptr;
}

} // namespace

// ---- The step ---------------------------------------------------------------------

struct Replacement::State {
    enum class Outcome { created, replaced, unchanged };

    struct Entry {
        Folder* folder = nullptr;
        std::string shown;  // the target as the user named it (after lookup)
        std::string target; // where the file really is, links followed
        std::string temp;
        Handle file = os::none; // the open temporary file, until synced
        Outcome outcome = Outcome::created;
        std::string kept;   // a second name of the old target during commit
        std::string backup; // with -b: NAME.~N~
        bool member = false; // a file inside a disk image, written with the image
    };

    Options options;
    std::vector<std::unique_ptr<Folder>> folders;
    std::vector<Entry> entries;
    // Files the step read through read_prefix(), by path, so that a target
    // among them is not looked at again: what it is, and its bytes if read
    // whole.
    struct Known {
        bool whole = false;
        std::vector<std::byte> bytes;
    };
    std::unordered_map<std::string, Known> known;
    bool locked = false;
    bool broken = false; // a fault was reported; the step can only fail

    Folder& plain_folder(const std::string& path, bool write);
    Folder& folder(const std::string& path, bool write, bool images = false);
    bool locate(const std::string& path, bool write, Folder*& where, std::string& found);
    bool load_image(Folder& f);
    static bool find_in_image(Folder& f, const std::string& path, adf::Entry& entry);
    bool add_to_image(Folder& f, const std::string& target, std::span<const std::byte> data, std::uint64_t offset,
                      bool patch);
    bool stage_images();
    bool add(const std::string& target, std::span<const std::byte> data);
    bool add_patched(const std::string& target, std::uint64_t offset, std::span<const std::byte> patch);
    bool lock_all();
    bool try_take(Folder& f, bool& busy);
    bool share_open(Folder& f, const std::string& id, bool& done);
    bool take(const std::vector<Folder*>& wanted);
    bool settle(Folder& f) const;
    bool ready();
    bool resolve(const std::string& path, bool write, Folder*& where, std::string& found);
    bool stage(const std::string& target, Entry& e, os::Info& info);
    static bool write_temp(Entry& e, std::span<const std::byte> data, unsigned mode, long long owner, long long group);
    static bool copy_patched(Entry& e, Handle source, std::uint64_t size, std::uint64_t offset,
                             std::span<const std::byte> patch);
    void discard();
    bool commit();
    bool sync_staged();
    bool prepare(const std::vector<Entry*>& moving, Folder& jf, bool journaled) const;
    bool rename_all(Folder& jf, bool journaled);
    static bool keep_old(Entry& e);
    void undo(std::size_t renamed, Folder& jf, bool journaled);
    [[nodiscard]] std::vector<JournalOp> undo_ops(std::size_t renamed) const;
    void forget_files();
    void tell() const;
};

namespace {

// Writes `text` as the folder's journal: to a temporary file, synced, then
// under the journal's name, and the folder synced, so that it is whole
// before anything it lists happens.
bool write_journal(Folder& f, const std::vector<JournalOp>& ops)
{
    const std::string text = encode_journal(ops);
    std::string temp;
    Handle file = os::none;
    const std::string journal = f.dir + std::string(journal_name);
    if (!sys_create_temp(f.dir, journal_name.substr(1), 0600, temp, file)) {
        error(f.shown, reason());
        return false;
    }
    bool ok = sys_write(file, reinterpret_cast<const std::byte*>(text.data()), text.size(), temp) &&
              sys_fsync(file, temp);
    const int saved = errno;
    ok = sys_close(file, temp) && ok;
    if (ok)
        ok = sys_rename(temp, journal) && sys_sync_dir(f.handle, f.shown);
    if (!ok) {
        if (errno == 0)
            errno = saved;
        error(journal, reason());
        os::remove(temp);
        os::remove(journal);
    }
    return ok;
}

} // namespace

// The folder holding `path`, as declared so far, or a new one.
Folder& Replacement::State::plain_folder(const std::string& path, bool write)
{
    const std::string dir = dir_prefix(path);
    for (const auto& f : folders) {
        if (f->dir == dir) {
            f->write = f->write || write;
            return *f;
        }
    }
    auto f = std::make_unique<Folder>();
    f->dir = dir;
    f->shown = folder_of(path);
    f->needed = path;
    f->write = write;
    folders.push_back(std::move(f));
    return *folders.back();
}

Folder& Replacement::State::folder(const std::string& path, bool write, bool images)
{
    const bool known_before = std::any_of(folders.begin(), folders.end(),
                                          [&](const auto& f) { return f->dir == dir_prefix(path); });
    Folder& f = plain_folder(path, write);
    std::string file, inner;
    if (!known_before && images && image_of(f.dir, file, inner)) {
        f.image = std::make_unique<ImagePlace>();
        f.image->file = file;
        f.image->inner = inner;
    }
    // The image file is written in its own folder, which the step locks.
    if (f.image)
        f.image->host = &plain_folder(f.image->file, write);
    return f;
}

namespace {
bool held_still(Folder& f, const std::string& id);
bool lock(Folder& f, bool& busy);
} // namespace

// Opens a folder and tries once to lock it: shared to read, exclusive to
// write or to complete an unfinished commit found in it. `busy` when
// another run holds it.
bool Replacement::State::try_take(Folder& f, bool& busy)
{
    busy = false;
    if (f.open || f.same != nullptr)
        return true;
    if (f.image) { // its host folder is locked for it
        f.open = true;
        return true;
    }
    if (!sys_open_dir(f.list_path(), f.handle)) {
        error(f.shown, reason() + " (needed for " + f.needed + ")");
        return false;
    }
    const std::string id = os::identity(f.handle);
    bool done = false;
    if (!share_open(f, id, done) || done)
        return done;
    if (options.dry_run || held_still(f, id)) {
        f.open = true; // a dry run looks, takes no lock, changes nothing
        return true;
    }
    if (!lock(f, busy))
        return false;
    f.open = true;
    return true;
}

// Another spelling of a folder this step has open already shares it.
bool Replacement::State::share_open(Folder& f, const std::string& id, bool& done)
{
    done = false;
    for (auto& other : folders) {
        if (other.get() == &f || !other->open || id.empty() || os::identity(other->handle) != id)
            continue;
        os::close_dir(f.handle);
        if (f.write && !other->write) {
            error(f.shown, "is read and written under two names in one step");
            return false;
        }
        f.same = other.get();
        done = true;
        return true;
    }
    return true;
}

namespace {

// True when an earlier step of this run holds the folder still, as this
// step needs it.
bool held_still(Folder& f, const std::string& id)
{
    std::vector<HeldLock>* held = held_locks();
    if (held == nullptr || id.empty())
        return false;
    const auto it = std::find_if(held->begin(), held->end(), [&](const HeldLock& h) { return h.id == id; });
    if (it == held->end())
        return false;
    if (it->exclusive || (!f.write && !exists(f.dir + std::string(journal_name)))) {
        // The step takes the lock over, and gives it back when it ends.
        os::close_dir(f.handle);
        f.handle = it->dir;
        f.exclusive = it->exclusive;
        f.names = std::move(it->names);
        f.listed = it->listed;
        f.memory = os::in_memory(f.handle);
        held->erase(it);
        return true;
    }
    // Shared, and wanted alone: a lock of ours would stand in the way.
    os::close_dir(it->dir);
    held->erase(it);
    return false;
}

// One try at the folder's lock: shared, or exclusive to write or to
// complete an unfinished commit in it.
bool lock(Folder& f, bool& busy)
{
    for (;;) {
        // A commit left unfinished needs the folder to itself, even to read.
        const bool exclusive = f.write || exists(f.dir + std::string(journal_name));
        f.exclusive = exclusive;
        if (injected("lock", f.shown)) {
            error(f.shown, reason());
            os::close_dir(f.handle);
            return false;
        }
        if (!os::try_lock(f.handle, f.list_path(), exclusive)) {
            busy = errno == EWOULDBLOCK;
            if (!busy)
                error(f.shown, reason());
            os::close_dir(f.handle);
            return false;
        }
        if (exclusive || !exists(f.dir + std::string(journal_name)))
            return true;
        // It appeared before our lock, so its run is gone: take it alone.
        f.write = true;
        os::close_dir(f.handle);
        if (!sys_open_dir(f.list_path(), f.handle)) {
            error(f.shown, reason());
            return false;
        }
    }
}

} // namespace

// Takes the folders given, all or none: a folder that another run holds
// makes the step give back what it took and wait, so that two runs taking
// the same folders in another order never wait for each other for ever.
bool Replacement::State::take(const std::vector<Folder*>& wanted)
{
    bool said = false;
    for (unsigned waited = 0;; waited += 20) {
        Folder* held = nullptr;
        for (Folder* f : wanted) {
            bool busy = false;
            if (try_take(*f, busy))
                continue;
            if (!busy)
                return false;
            held = f;
            break;
        }
        if (held == nullptr)
            return true;
        for (Folder* f : wanted) {
            if (f->open)
                os::close_dir(f->handle);
            f->open = false;
            f->same = nullptr;
        }
        if (waited >= lock_wait_ms) {
            error(held->shown, "in use by another kaldoc run");
            return false;
        }
        if (!said) {
            error(held->shown, "waiting for another kaldoc run to finish");
            said = true;
        }
        os::sleep_ms(20);
        if (os::interrupt() != 0) {
            errno = EINTR;
            error(held->shown, reason());
            return false;
        }
    }
}

// Completes an unfinished commit and removes the leftovers of dead runs.
bool Replacement::State::settle(Folder& f) const
{
    if (f.image || f.listed)
        return true; // settled by an earlier step of the run, and held since
    std::vector<std::string> names;
    if (!sys_list(f.list_path(), names)) {
        error(f.shown, reason() + " (needed for " + f.needed + ")");
        return false;
    }
    if (std::find(names.begin(), names.end(), journal_name) != names.end()) {
        if (options.dry_run) {
            if (!write_stdout(f.shown + ": unfinished commit of an earlier run; a conversion would complete it\n"))
                return false;
        } else {
            std::vector<JournalOp> ops;
            if (!read_journal(f.dir + std::string(journal_name), ops) || !complete_journal(f, ops))
                return false;
            error(f.shown, "completed the unfinished commit of an earlier run");
            names.clear();
            if (!sys_list(f.list_path(), names)) {
                error(f.shown, reason());
                return false;
            }
        }
    }
    if (!options.dry_run) {
        // Under our lock no live run has files in progress here.
        std::erase_if(names, [&f](const std::string& name) {
            if (!is_temp_name(name))
                return false;
            static_cast<void>(os::remove(f.dir + name)); // a later run tries again
            return true;
        });
    }
    f.names.assign(std::move(names));
    f.memory = os::in_memory(f.handle);
    f.listed = !options.dry_run;
    return true;
}

bool Replacement::State::lock_all()
{
    std::vector<Folder*> wanted;
    for (auto& f : folders)
        wanted.push_back(f.get());
    if (!take(wanted))
        return false;
    for (const auto& f : folders)
        if (f->same == nullptr && !settle(*f))
            return false;
    return true;
}

bool Replacement::State::ready()
{
    if (broken)
        return false;
    if (!locked) {
        locked = true;
        if (!lock_all()) {
            broken = true;
            return false;
        }
    }
    return true;
}

// The folder of `path`, opened and locked, and the name to use in it.
// The folder of `path`, opened and locked, and the name to use in it.
bool Replacement::State::locate(const std::string& path, bool write, Folder*& where, std::string& found)
{
    Folder& declared = folder(path, write);
    if (!ready())
        return false;
    if (!declared.open && declared.same == nullptr && (!take({&declared}) || !settle(declared))) {
        broken = true;
        return false;
    }
    Folder& f = declared.same != nullptr ? *declared.same : declared;
    if (write && !f.write) {
        error(f.shown, "locked for reading only");
        return false;
    }
    where = &f;
    found = path;
    if (f.image || os::names_ignore_case)
        return true; // inside an image AmigaDOS matches the name; on Windows the file system
    std::string match, why;
    if (!f.names.find(path.substr(name_start(path)), match, why)) {
        error(path, why);
        return false;
    }
    found = dir_prefix(path) + match;
    return true;
}

// As locate(), with the image read when the folder lies inside one.
bool Replacement::State::resolve(const std::string& path, bool write, Folder*& where, std::string& found)
{
    return locate(path, write, where, found) && (!where->image || load_image(*where));
}

// Reads the image a folder lies in, once, whole.
bool Replacement::State::load_image(Folder& f)
{
    ImagePlace& place = *f.image;
    if (place.loaded)
        return true;
    Folder* host = nullptr;
    std::string found;
    if (!locate(place.file, f.write, host, found))
        return false;
    Handle file = os::none;
    std::uint64_t size = 0;
    if (!open_input(found, file, size))
        return false;
    // Nothing larger is a disk image; more would only cost memory.
    constexpr std::uint64_t largest = 1802240;
    std::vector<std::byte> bytes(static_cast<std::size_t>(std::min(size, largest + 1)));
    const long long got = sys_read(file, bytes.data(), bytes.size(), found);
    std::string why = got < 0 ? reason() : std::string();
    if (!sys_close(file, found) && why.empty())
        why = reason();
    if (why.empty()) {
        bytes.resize(static_cast<std::size_t>(got));
        if (!place.image.load(std::move(bytes), why)) {
            error(found, utf8_of(why));
            broken = true;
            return false;
        }
    }
    if (!why.empty()) {
        error(found, why);
        broken = true;
        return false;
    }
    place.file = found;
    place.loaded = true;
    return true;
}

bool Replacement::State::find_in_image(Folder& f, const std::string& path, adf::Entry& entry)
{
    std::string why;
    if (f.image->image.find(latin1(f.image->inner), path.substr(name_start(path)), entry, why))
        return true;
    error(f.image->file + "/" + utf8_of(why));
    return false;
}

// A file inside an image gets new bytes of its own length: `data` whole, or
// with `patch` set, `data` over its bytes at `offset`.
bool Replacement::State::add_to_image(Folder& f, const std::string& target, std::span<const std::byte> data,
                                      std::uint64_t offset, bool patch)
{
    ImagePlace& place = *f.image;
    adf::Entry entry;
    if (!find_in_image(f, target, entry))
        return false;
    Entry e;
    e.folder = &f;
    e.member = true;
    e.shown = place.shown(target.substr(name_start(target)));
    e.target = e.shown;
    std::vector<std::byte> old;
    std::string why;
    if (!image_bytes(place, entry, old, why)) {
        error(place.file + "/" + utf8_of(why));
        return false;
    }
    std::vector<std::byte> now;
    if (patch) {
        if (offset + data.size() > old.size()) {
            error(e.shown, size_reason(old.size(), offset + data.size()));
            return false;
        }
        now = old;
        std::copy(data.begin(), data.end(), now.begin() + static_cast<std::ptrdiff_t>(offset));
    } else if (data.size() != old.size()) {
        // Blocks are not allocated in an image: a file keeps its length.
        error(e.shown, "is " + std::to_string(old.size()) + " bytes in the image and would have to be " +
                           std::to_string(data.size()) + "; a file inside an image keeps its length");
        return false;
    } else {
        now.assign(data.begin(), data.end());
    }
    if (now == old) {
        e.outcome = Outcome::unchanged;
    } else {
        e.outcome = Outcome::replaced;
        if (!place.image.rewrite(entry, now, adf::date_of(static_cast<std::int64_t>(std::time(nullptr))), why)) {
            error(place.file + "/" + utf8_of(why));
            return false;
        }
        place.dirty = true;
    }
    entries.push_back(std::move(e));
    return true;
}

// Each image with files changed is checked whole and staged as one new file.
bool Replacement::State::stage_images()
{
    for (const auto& f : folders) {
        if (!f->image || !f->image->dirty)
            continue;
        ImagePlace& place = *f->image;
        place.dirty = false;
        std::string why;
        if (!place.image.check(why)) {
            error(place.file, "damaged, so not written: " + utf8_of(why));
            return false;
        }
        if (!add(place.file, place.image.bytes()))
            return false;
    }
    return true;
}

bool Replacement::State::write_temp(Entry& e, std::span<const std::byte> data, unsigned mode, long long owner,
                                    long long group)
{
    const std::string dir = dir_prefix(e.target);
    if (!sys_create_temp(dir, e.target.substr(name_start(e.target)), mode, e.temp, e.file)) {
        const int code = errno;
        // The folder is at fault, not the file.
        if (code == EACCES || code == EROFS || code == ENOENT || code == ENOTDIR)
            error(folder_of(e.target), reason() + " (needed for " + e.shown + ")");
        else
            error(e.shown, reason());
        e.temp.clear();
        e.file = os::none;
        return false;
    }
    os::set_owner(e.file, owner, group);
    if (!sys_write(e.file, data.data(), data.size(), e.temp)) {
        error(e.shown, reason());
        return false;
    }
    if (!e.folder->memory)
        os::start_writeback(e.file);
    return true;
}

// Finds out where a target really is and what it is now: links followed,
// refused if it could not be replaced as the user expects. `info` tells of
// an existing target.
bool Replacement::State::stage(const std::string& target, Entry& e, os::Info& info)
{
    std::string found;
    if (!resolve(target, true, e.folder, found))
        return false;
    e.shown = found;
    e.target = found;

    // A link is followed: the file it leads to is replaced in its own
    // folder, and the link stays.
    bool there = false;
    for (int depth = 0;; ++depth) {
        bool link = false;
        if (injected("look", e.target) || !os::probe(e.target, there, link, info)) {
            error(e.shown, reason());
            return false;
        }
        std::string to;
        if (!link || !os::read_link(e.target, to))
            break;
        if (depth == 40) {
            errno = ELOOP;
            error(e.shown, reason());
            return false;
        }
        const bool whole = !to.empty() && (os::separators.find(to[0]) != std::string::npos);
        const std::string next = whole ? to : dir_prefix(e.target) + to;
        Folder* where = nullptr;
        std::string next_found;
        if (!resolve(next, true, where, next_found))
            return false;
        e.folder = where;
        e.target = next_found;
    }
    if (!there) {
        e.outcome = Outcome::created;
        return true;
    }
    std::string why;
    if (info.kind == os::Kind::directory)
        why = std::strerror(EISDIR);
    else if (info.kind != os::Kind::file)
        why = "not a regular file";
    else if (info.read_only || !os::may_write(e.target, info))
        why = std::strerror(EACCES);
    if (!why.empty()) {
        error(e.shown, why);
        return false;
    }
    e.outcome = Outcome::replaced;
    return true;
}

// Bytes equal to the file's from `offset` on, read through a small buffer.
bool same_bytes(Handle file, std::uint64_t offset, std::span<const std::byte> data, const std::string& path,
                bool& same)
{
    std::array<std::byte, 65536> buf{};
    same = true;
    if (!os::seek(file, offset)) {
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
        same = static_cast<std::size_t>(got) == n && std::memcmp(buf.data(), data.data() + at, n) == 0;
        at += n;
    }
    return true;
}

bool Replacement::State::copy_patched(Entry& e, Handle source, std::uint64_t size, std::uint64_t offset,
                                      std::span<const std::byte> patch)
{
    // The data as it lies, holes left as holes, then the patch over it.
    std::array<std::byte, 65536> buf{};
    for (std::uint64_t at = 0; at < size;) {
        std::uint64_t start = 0, end = 0;
        if (!os::next_data(source, at, size, start, end)) {
            error(e.shown, reason());
            return false;
        }
        if (start >= end)
            break;
        if (!os::seek(source, start) || !os::seek(e.file, start)) {
            error(e.shown, reason());
            return false;
        }
        for (std::uint64_t pos = start; pos < end;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end - pos));
            const long long got = sys_read(source, buf.data(), n, e.target);
            if (got != static_cast<long long>(n)) {
                error(e.target, got < 0 ? reason() : "changed while read");
                return false;
            }
            if (!sys_write(e.file, buf.data(), n, e.temp)) {
                error(e.shown, reason());
                return false;
            }
            pos += n;
        }
        at = end;
    }
    if (!os::seek(e.file, offset) || !sys_write(e.file, patch.data(), patch.size(), e.temp) ||
        !os::set_size(e.file, size)) {
        error(e.shown, reason());
        return false;
    }
    os::start_writeback(e.file);
    return true;
}

void Replacement::State::discard()
{
    const Hold hold; // removing what was staged must not stop half way
    for (Entry& e : entries) {
        if (e.file != os::none)
            os::close(e.file);
        e.file = os::none;
        if (!e.temp.empty())
            sys_remove(e.temp);
        if (!e.kept.empty())
            os::remove(e.kept);
        e.temp.clear();
        e.kept.clear();
    }
    entries.clear();
}

// A second name for the old target, so that an undo is a rename back.
// Where the file system has no links, a copy through a small buffer.
bool Replacement::State::keep_old(Entry& e)
{
    const std::string dir = dir_prefix(e.target);
    const std::string name = e.target.substr(name_start(e.target));
    if (!injected("link", e.target) &&
        unique_temp(dir, name, e.kept, [&](const std::string& t) { return os::link(e.target, t); }))
        return true;
    // No links here (EOPNOTSUPP is ENOTSUP on some systems, another code on others).
    const int code = errno;
    if (code != EPERM && code != ENOTSUP && code != EOPNOTSUPP && code != EXDEV && code != EMLINK) { // NOLINT(misc-redundant-expression)
        error(e.shown, reason());
        e.kept.clear();
        return false;
    }
    Handle in = os::none, out = os::none;
    std::uint64_t size = 0;
    if (!open_input(e.target, in, size)) {
        e.kept.clear();
        return false;
    }
    bool ok = sys_create_temp(dir, name, 0600, e.kept, out);
    std::array<std::byte, 65536> buf{};
    for (std::uint64_t at = 0; ok && at < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - at));
        ok = sys_read(in, buf.data(), n, e.target) == static_cast<long long>(n) &&
             sys_write(out, buf.data(), n, e.kept);
        at += n;
    }
    ok = ok && sys_fsync(out, e.kept);
    const int saved = errno;
    os::close(in);
    if (out != os::none)
        os::close(out);
    if (!ok) {
        errno = saved;
        error(e.shown, reason());
        if (!e.kept.empty())
            os::remove(e.kept);
        e.kept.clear();
    }
    return ok;
}

// The next free numbered backup name, NAME.~N~.
std::string backup_name(const Folder& f, const std::string& target)
{
    const std::string name = target.substr(name_start(target));
    const std::string head = name + ".~";
    unsigned long highest = 0;
    for (const std::string& entry : f.names.names()) {
        if (!entry.starts_with(head) || !entry.ends_with("~") || entry.size() <= head.size() + 1)
            continue;
        const std::string_view digits(entry.data() + head.size(), entry.size() - head.size() - 1);
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            digits.size() > 9)
            continue;
        highest = std::max(highest, std::stoul(std::string(digits)));
    }
    return dir_prefix(target) + head + std::to_string(highest + 1) + "~";
}

// The journal's name for a path: a bare name inside its folder.
std::string journal_path(const Folder& f, const std::string& path)
{
    if (path.starts_with(f.dir) && path.find_first_of(os::separators, f.dir.size()) == std::string::npos)
        return path.substr(f.dir.size());
    return path;
}

// What puts the step back after `renamed` entries were renamed: old files
// renamed back, new ones removed, the rest of the step's files removed.
std::vector<JournalOp> Replacement::State::undo_ops(std::size_t renamed) const
{
    std::vector<JournalOp> ops;
    for (std::size_t j = renamed; j-- > 0;) {
        const Entry& e = entries[j];
        if (e.outcome == Outcome::unchanged || e.member)
            continue;
        if (!e.kept.empty())
            ops.push_back({true, e.kept, e.target});
        else if (e.outcome == Outcome::created)
            ops.push_back({false, e.target, {}});
    }
    for (std::size_t j = renamed; j < entries.size(); ++j)
        if (!entries[j].temp.empty())
            ops.push_back({false, entries[j].temp, {}});
    for (const Entry& e : entries)
        if (!e.kept.empty())
            ops.push_back({false, e.kept, {}}); // gone already where it was renamed back
    return ops;
}

void Replacement::State::undo(std::size_t renamed, Folder& jf, bool journaled)
{
    const Hold hold;
    const std::vector<JournalOp> ops = undo_ops(renamed);
    // The undo replaces the journal, so that a kill now still ends undone.
    if (journaled) {
        std::vector<JournalOp> named;
        for (JournalOp op : ops) {
            op.from = journal_path(jf, op.from);
            if (op.rename)
                op.to = journal_path(jf, op.to);
            // A file created in another folder (through a link) is removed
            // below all the same; a journal may not name it.
            if (safe(op))
                named.push_back(std::move(op));
        }
        if (!write_journal(jf, named)) {
            // The journal of the commit stands, and every file it names must
            // stay for the next run, which completes the commit.
            error(jf.shown, "could not be put back; the next kaldoc run that uses it completes the commit");
            forget_files();
            return;
        }
    }
    for (const JournalOp& op : ops) {
        if (exists(op.from) && !(op.rename ? sys_rename(op.from, op.to) : sys_remove(op.from)))
            error(op.rename ? op.to : op.from, "could not be put back as it was: " + reason());
    }
    forget_files();
    if (journaled && sys_sync_dir(jf.handle, jf.shown))
        sys_remove(jf.dir + std::string(journal_name));
}

// The step's files are dealt with: nothing is left for discard() to remove.
void Replacement::State::forget_files()
{
    for (Entry& e : entries) {
        e.temp.clear();
        e.kept.clear();
    }
}

void Replacement::State::tell() const
{
    for (const Entry& e : entries) {
        if (options.dry_run) {
            const char* what = e.outcome == Outcome::created    ? "would be created"
                               : e.outcome == Outcome::replaced ? "would be replaced"
                                                                : "unchanged";
            write_stdout(e.shown + ": " + what + "\n");
        } else if (options.verbose) {
            std::string what = e.outcome == Outcome::created    ? "created"
                               : e.outcome == Outcome::replaced ? "replaced"
                                                                : "unchanged";
            if (!e.backup.empty())
                what += ", old kept as " + e.backup;
            error(e.shown, what);
        }
    }
}

// Every new file complete and on disk, in one batch, before anything is
// renamed.
bool Replacement::State::sync_staged()
{
    for (Entry& e : entries) {
        if (e.file == os::none)
            continue;
        bool ok = sys_fsync(e.file, e.temp);
        const int saved = errno;
        ok = sys_close(e.file, e.temp) && ok;
        e.file = os::none;
        if (!ok) {
            if (errno == 0)
                errno = saved;
            error(e.shown, reason());
            return false;
        }
    }
    return true;
}

// The old files kept under second names (so that even a failed folder sync
// can be undone), the backup names chosen, and where more than one rename
// is to come (or a backup), the journal that lists them.
bool Replacement::State::prepare(const std::vector<Entry*>& moving, Folder& jf, bool journaled) const
{
    for (Entry* e : moving) {
        if (e->outcome != Outcome::replaced)
            continue;
        if (!keep_old(*e))
            return false;
        if (options.backup)
            e->backup = backup_name(*e->folder, e->target);
    }
    if (!journaled)
        return true;
    std::vector<JournalOp> ops;
    ops.reserve(2 * moving.size());
    for (const Entry* e : moving)
        ops.push_back({true, journal_path(jf, e->temp), journal_path(jf, e->target)});
    for (const Entry* e : moving) {
        if (e->kept.empty())
            continue;
        if (!e->backup.empty())
            ops.push_back({true, journal_path(jf, e->kept), journal_path(jf, e->backup)});
        else
            ops.push_back({false, journal_path(jf, e->kept), {}});
    }
    return write_journal(jf, ops);
}

// The renames, then the folders synced; any failure undone. Interrupts wait.
bool Replacement::State::rename_all(Folder& jf, bool journaled)
{
    const Hold hold;
    std::set<Folder*> touched;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Entry& e = entries[i];
        if (e.outcome == Outcome::unchanged || e.member)
            continue;
        if (!sys_rename(e.temp, e.target)) {
            error(e.shown, reason());
            undo(i, jf, journaled);
            return false;
        }
        e.temp.clear();
        touched.insert(e.folder);
    }
    // The renames are durable only once their folders are.
    for (Folder* f : touched) {
        if (!sys_sync_dir(f->handle, f->shown)) {
            error(f->shown, reason());
            undo(entries.size(), jf, journaled);
            for (Folder* g : touched)
                os::sync_dir(g->handle);
            return false;
        }
    }
    // What is left is tidying up, which the journal would redo.
    for (Entry& e : entries) {
        if (e.outcome == Outcome::created && !e.member)
            e.folder->names.add(e.target.substr(name_start(e.target)));
        if (e.kept.empty())
            continue;
        if (!e.backup.empty()) {
            static_cast<void>(os::rename(e.kept, e.backup));
            e.folder->names.add(e.backup.substr(name_start(e.backup)));
        } else {
            static_cast<void>(os::remove(e.kept));
        }
        e.kept.clear();
    }
    if (journaled) {
        if (options.backup)
            static_cast<void>(os::sync_dir(jf.handle));
        static_cast<void>(os::remove(jf.dir + std::string(journal_name)));
    }
    return true;
}

bool Replacement::State::commit()
{
    if (broken || !stage_images() || (!options.dry_run && !sync_staged())) {
        discard();
        return false;
    }
    std::vector<Entry*> moving;
    for (Entry& e : entries)
        if (e.outcome != Outcome::unchanged && !e.member)
            moving.push_back(&e);
    if (!options.dry_run && !moving.empty()) {
        // One rename alone is atomic by itself; several, or a backup to
        // make, need a journal.
        const bool journaled = moving.size() > 1 || options.backup;
        Folder& jf = *moving.front()->folder;
        if (!prepare(moving, jf, journaled) || !rename_all(jf, journaled)) {
            discard();
            return false;
        }
    }
    tell();
    discard(); // a dry run's entries; after a commit, nothing is left to remove
    return true;
}

// ---- Public interface --------------------------------------------------------

std::string join(std::string_view dir, std::string_view name)
{
    std::string path(dir);
    path += separator;
    path += name;
    return path;
}

namespace {

// Control bytes shown as escapes, so that a message is always one line and
// never steers the terminal.
std::string escaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (b < 0x20 || b == 0x7F) {
            constexpr std::string_view hex = "0123456789abcdef";
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 0xF];
        } else
            out += c;
    }
    return out;
}

} // namespace

void error(std::string_view what, std::string_view why)
{
    if (why.starts_with("interrupted")) {
        // One line for an interrupt, whatever was under way.
        if (hook().interrupt_reported)
            return;
        hook().interrupt_reported = true;
    }
    std::string line = "kaldoc: ";
    line += escaped(what);
    line += ": ";
    line += escaped(why);
    line += '\n';
    // Standard error is the last place to report to: a failure here is lost.
    static_cast<void>(std::fwrite(line.data(), 1, line.size(), stderr));
}

void error(std::string_view message)
{
    std::string line = "kaldoc: ";
    line += escaped(message);
    line += '\n';
    static_cast<void>(std::fwrite(line.data(), 1, line.size(), stderr));
}

bool write_stdout(std::string_view text)
{
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        error("standard output", errno != 0 ? os::reason() : "write failed");
        std::clearerr(stdout);
        return false;
    }
    return true;
}

void catch_interrupts()
{
    os::catch_interrupts();
}

int interrupted()
{
    return os::interrupt();
}

void report_interrupt()
{
    if (hook().interrupt_reported)
        return;
    hook().interrupt_reported = true;
    const int sig = os::interrupt();
    std::string name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "signal " + std::to_string(sig);
    if (sig == 1)
        name = "SIGHUP";
    const std::string line = "kaldoc: interrupted by " + name + "\n";
    static_cast<void>(std::fwrite(line.data(), 1, line.size(), stderr));
}

bool lookup(const std::string& path, std::string& found)
{
    found = path;
    if (os::names_ignore_case || exists(path))
        return true; // the exact name, or a fault that opening it will report
    const std::string dir = dir_prefix(path);
    std::vector<std::string> names;
    if (injected("list", dir)) {
        error(folder_of(path), reason());
        return false;
    }
    if (!os::list(dir.empty() ? "." : dir, names))
        return true; // a missing folder: opening the file will say so
    Listing listing;
    listing.assign(std::move(names));
    std::string match, why;
    if (!listing.find(path.substr(name_start(path)), match, why)) {
        error(path, why);
        return false;
    }
    found = dir + match;
    return true;
}

bool read_exact(const std::string& path, std::span<std::byte> out, std::uint64_t offset)
{
    std::string found;
    return lookup(path, found) && read_found(found, out, offset);
}

bool read_all(const std::string& path, std::vector<std::byte>& out, std::uint64_t min_size)
{
    std::string found;
    if (!lookup(path, found))
        return false;
    Handle file = os::none;
    std::uint64_t size = 0;
    if (!open_input(found, file, size))
        return false;

    // One byte more than the size, so that a file that grew is read whole.
    out.resize(size + 1);
    std::size_t have = 0;
    bool ok = true;
    for (;;) {
        const long long got = sys_read(file, out.data() + have, out.size() - have, found);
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
    if (!sys_close(file, found) && ok) {
        error(found, reason());
        ok = false;
    }
    if (ok && have < min_size) {
        error(found, size_reason(have, min_size));
        ok = false;
    }
    return ok;
}

Replacement::Replacement(const Options& options) : state_(std::make_unique<State>())
{
    state_->options = options;
}

Replacement::~Replacement()
{
    state_->discard();
    std::vector<HeldLock>* held = held_locks();
    for (auto& f : state_->folders) {
        if (held != nullptr && f->open && !state_->options.dry_run && f->handle.handle != os::none) {
            held->push_back({os::identity(f->handle), f->exclusive, f->handle, std::move(f->names), f->listed});
            f->handle = os::Dir{};
        }
        os::close_dir(f->handle);
    }
}

KeepLocks::KeepLocks()
{
    ++keeper().depth;
}

KeepLocks::~KeepLocks()
{
    if (--keeper().depth > 0)
        return;
    for (HeldLock& h : keeper().locks)
        os::close_dir(h.dir);
    keeper().locks.clear();
}

void Replacement::uses(const std::string& path, bool write, bool images)
{
    state_->folder(path, write, images);
}

bool Replacement::read(const std::string& path, std::span<std::byte> out, std::uint64_t offset)
{
    Folder* f = nullptr;
    std::string found;
    if (!state_->resolve(path, false, f, found))
        return false;
    if (!f->image)
        return read_found(found, out, offset);
    adf::Entry entry;
    if (!state_->find_in_image(*f, path, entry))
        return false;
    const std::string shown = f->image->shown(path.substr(name_start(path)));
    if (entry.size < offset + out.size()) {
        error(shown, size_reason(entry.size, offset + out.size()));
        return false;
    }
    std::string why;
    if (!f->image->image.read(entry, offset, out, why)) {
        error(f->image->file + "/" + utf8_of(why));
        return false;
    }
    return true;
}

bool Replacement::read_prefix(const std::string& path, std::span<std::byte> out, std::size_t& got)
{
    got = 0;
    Folder* f = nullptr;
    std::string found;
    if (!state_->resolve(path, false, f, found))
        return false;
    if (f->image) {
        // A file missing from an image is told when it is to be written.
        adf::Entry entry;
        std::string why;
        if (!f->image->image.find(latin1(f->image->inner), path.substr(name_start(path)), entry, why))
            return true;
        got = static_cast<std::size_t>(std::min<std::uint64_t>(entry.size, out.size()));
        if (!f->image->image.read(entry, 0, out.first(got), why)) {
            error(f->image->file + "/" + utf8_of(why));
            return false;
        }
        return true;
    }
    Handle file = os::none;
    if (!sys_open(found, file)) {
        if (errno == ENOENT)
            return true;
        error(found, reason());
        return false;
    }
    // One byte more than asked tells whether that was the whole file; what
    // kind of file it is, adding it as a target checks.
    State::Known k;
    k.bytes.resize(out.size() + 1);
    const long long n = sys_read(file, k.bytes.data(), k.bytes.size(), found);
    std::string why = n < 0 ? reason() : std::string();
    if (!sys_close(file, found) && why.empty())
        why = reason();
    if (!why.empty()) {
        error(found, why);
        return false;
    }
    got = std::min(out.size(), static_cast<std::size_t>(n));
    std::copy_n(k.bytes.begin(), got, out.begin());
    k.whole = static_cast<std::size_t>(n) <= out.size();
    k.bytes.resize(k.whole ? got : 0);
    state_->known[found] = std::move(k);
    return true;
}

bool Replacement::add(const std::string& target, std::span<const std::byte> data)
{
    return state_->add(target, data);
}

bool Replacement::State::add(const std::string& target, std::span<const std::byte> data)
{
    Folder* f = nullptr;
    std::string found;
    if (!resolve(target, true, f, found))
        return false;
    if (f->image)
        return add_to_image(*f, target, data, 0, false);
    Entry e;
    os::Info info;
    if (!stage(target, e, info))
        return false;
    unsigned mode = os::new_file_mode();
    if (e.outcome == Outcome::replaced) {
        mode = info.mode;
        bool same = false;
        if (info.size == data.size()) {
            const auto k = known.find(e.target);
            if (k != known.end() && k->second.whole) {
                same = std::equal(data.begin(), data.end(), k->second.bytes.begin(), k->second.bytes.end());
            } else {
                Handle old = os::none;
                std::uint64_t size = 0;
                if (!open_input(e.target, old, size))
                    return false;
                const bool read = same_bytes(old, 0, data, e.target, same);
                os::close(old);
                if (!read)
                    return false;
            }
        }
        if (same)
            e.outcome = Outcome::unchanged;
    }
    const bool write = e.outcome != Outcome::unchanged && !options.dry_run;
    entries.push_back(std::move(e));
    return !write || write_temp(entries.back(), data, mode, info.owner, info.group);
}

bool Replacement::add_patched(const std::string& target, std::uint64_t offset, std::span<const std::byte> patch)
{
    return state_->add_patched(target, offset, patch);
}

bool Replacement::State::add_patched(const std::string& target, std::uint64_t offset, std::span<const std::byte> patch)
{
    Folder* f = nullptr;
    std::string found;
    if (!resolve(target, true, f, found))
        return false;
    if (f->image)
        return add_to_image(*f, target, patch, offset, true);
    Entry e;
    os::Info info;
    if (!stage(target, e, info))
        return false;
    if (e.outcome != Outcome::replaced) {
        errno = ENOENT;
        error(e.shown, reason());
        return false;
    }
    Handle old = os::none;
    std::uint64_t size = 0;
    if (!open_input(e.target, old, size))
        return false;
    const std::uint64_t need = offset + patch.size();
    bool same = false;
    bool ok = size >= need;
    if (!ok)
        error(e.shown, size_reason(size, need));
    else
        ok = same_bytes(old, offset, patch, e.target, same);
    if (ok && same)
        e.outcome = Outcome::unchanged;
    entries.push_back(std::move(e));
    Entry& added = entries.back();
    if (ok && !same && !options.dry_run)
        ok = write_temp(added, {}, info.mode, info.owner, info.group) && copy_patched(added, old, size, offset, patch);
    os::close(old);
    return ok;
}

bool Replacement::commit()
{
    return state_->commit();
}

void fail_operation(unsigned n, int code)
{
    if (n == 0)
        hook().failing.clear();
    else
        hook().failing.emplace_back(hook().operations + n, code);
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

void trace_operations(std::vector<std::string>* log)
{
    hook().trace = log;
}

} // namespace kaldoc
