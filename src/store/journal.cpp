#include "store/journal.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "store/fileio.h"
#include "store/io_ops.h"
#include "store/place_host.h"
#include "sys/os.h"

namespace kaldoc::detail {

namespace {

constexpr std::string_view head = "kaldoc journal 2\n";

// One name, inside one folder.
bool bare(const std::string& p)
{
    return !p.empty() && p != "." && p != ".." && p.find('\0') == std::string::npos &&
           p.find_first_of("/\\") == std::string::npos && p.find_first_of(os::separators) == std::string::npos;
}

// The name a temporary file ".NAME.kaldoc-xxxxxx" was made for.
std::string made_for(const std::string& temp)
{
    constexpr std::size_t tail = std::string_view(".kaldoc-xxxxxx").size();
    return temp.substr(1, temp.size() - 1 - tail);
}

// NAME.~N~
bool backup_of(const std::string& name, const std::string& backup)
{
    const std::string start = name + ".~";
    if (!backup.starts_with(start) || !backup.ends_with("~") || backup.size() <= start.size() + 1)
        return false;
    return std::all_of(backup.begin() + static_cast<std::ptrdiff_t>(start.size()), backup.end() - 1,
                       [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

std::string encode_journal(const Journal& journal)
{
    std::string text(head);
    auto put = [&text](const std::string& s) { text += std::to_string(s.size()) + ":" + s; };
    text += "token ";
    put(journal.token);
    text += '\n';
    if (journal.lead)
        text += "lead\n";
    for (const std::string& folder : journal.folders) {
        text += "folder ";
        put(folder);
        text += '\n';
    }
    for (const JournalOp& op : journal.ops) {
        text += op.rename ? "rename " : "remove ";
        put(op.from);
        if (op.rename) {
            text += ' ';
            put(op.to);
        }
        text += ' ';
        put(op.id);
        text += '\n';
    }
    text += "end\n";
    return text;
}

namespace {

// The fields of a journal, one after the other.
struct Fields {
    std::string_view text;
    std::size_t at = 0;

    // "N:" and N bytes, not empty.
    bool get(std::string& out)
    {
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
    }
    bool word(std::string_view w)
    {
        if (!text.substr(at).starts_with(w))
            return false;
        at += w.size();
        return true;
    }
    bool space() { return at < text.size() && text[at++] == ' '; }
    bool line_end() { return at < text.size() && text[at++] == '\n'; }
};

} // namespace

bool decode_journal(std::string_view text, Journal& journal)
{
    Fields in{text};
    if (!in.word(head) || !in.word("token ") || !in.get(journal.token) || !in.line_end())
        return false;
    journal.lead = in.word("lead\n");
    while (in.word("folder ")) {
        std::string folder;
        if (!in.get(folder) || !in.line_end() || folder.find('\0') != std::string::npos)
            return false;
        journal.folders.push_back(std::move(folder));
    }
    for (;;) {
        if (text.substr(in.at) == "end\n")
            return true;
        JournalOp op;
        op.rename = in.word("rename ");
        if (!op.rename && !in.word("remove "))
            return false;
        if (!in.get(op.from) || (op.rename && (!in.space() || !in.get(op.to))))
            return false;
        if (!in.space() || !in.get(op.id) || !in.line_end())
            return false;
        journal.ops.push_back(std::move(op));
    }
}

bool safe(const JournalOp& op)
{
    if (!bare(op.from) || op.id.empty())
        return false;
    if (!op.rename)
        return true; // which file it may be, its identity tells
    if (!is_temp_name(op.from) || !bare(op.to))
        return false;
    const std::string name = made_for(op.from);
    return op.to == name || backup_of(name, op.to);
}

// ---- The journal as a file of its folder ----------------------------------------

namespace {

constexpr std::string_view not_ours = "not a commit record of this program; remove it to go on";

bool whole_path(const std::string& p)
{
    return !p.empty() && (os::separators.find(p[0]) != std::string::npos || (p.size() > 2 && p[1] == ':'));
}

// The file an operation acts on: gone (done already), or the very file the
// step made, its entry a regular file and no link.
bool still_ours(const Folder& f, const JournalOp& op, bool& there, bool& ours)
{
    std::string id;
    if (!os::file_identity(f.dir + op.from, there, id))
        return false;
    ours = !there || id == op.id;
    return true;
}

} // namespace

// Reads a folder's journal, at most journal_limit bytes, and checks it
// whole: the record itself a regular file, every operation within what this
// program's own step in this folder could have left.
bool read_journal(const Folder& f, Journal& journal)
{
    const std::string path = f.journal_path();
    std::string id;
    bool there = false;
    if (!os::file_identity(path, there, id)) {
        error(path, reason());
        return false;
    }
    if (!there) {
        errno = ENOENT;
        error(path, reason());
        return false;
    }
    if (id.empty()) { // a link, a folder, a device
        error(path, std::string(not_ours));
        return false;
    }
    // Only a record this user's own run left: in a folder others may write
    // to, one of theirs could name files they know the identity of.
    const long long me = os::effective_user();
    long long owner = -1;
    if (me >= 0 && (!os::entry_owner(path, there, owner) || owner != me)) {
        error(path, std::string(not_ours));
        return false;
    }
    Handle file = os::none;
    std::uint64_t size = 0;
    if (!open_input(path, file, size))
        return false;
    std::string text(journal_limit + 1, '\0');
    const long long got = sys_read(file, reinterpret_cast<std::byte*>(text.data()), text.size(), path);
    bool ok = got >= 0;
    if (!ok)
        error(path, reason());
    if (!sys_close(file, path) && ok) {
        error(path, reason());
        ok = false;
    }
    if (!ok)
        return false;
    if (static_cast<std::size_t>(got) > journal_limit) {
        error(path, "too large for a commit record of this program; remove it to go on");
        return false;
    }
    text.resize(static_cast<std::size_t>(got));
    bool valid = decode_journal(text, journal) && std::all_of(journal.ops.begin(), journal.ops.end(), safe) &&
                 journal.folders.size() <= 64 && std::all_of(journal.folders.begin(), journal.folders.end(), whole_path);
    for (std::size_t i = 0; valid && i < journal.ops.size(); ++i) {
        bool ours = false;
        if (!still_ours(f, journal.ops[i], there, ours)) {
            error(f.dir + journal.ops[i].from, reason());
            return false;
        }
        valid = ours;
    }
    if (!valid)
        error(path, std::string(not_ours));
    return valid;
}

// Carries out a journal's operations, then removes it.
bool complete_journal(Folder& f, const Journal& journal)
{
    const Hold hold;
    for (const JournalOp& op : journal.ops) {
        const std::string from = f.dir + op.from;
        bool there = false, ours = false;
        if (!still_ours(f, op, there, ours)) {
            error(from, reason());
            return false;
        }
        if (!there)
            continue;
        if (!ours) { // changed since the journal was checked
            error(f.journal_path(), std::string(not_ours));
            return false;
        }
        const bool done = op.rename ? sys_rename(from, f.dir + op.to) : sys_remove(from);
        if (!done) {
            error(op.rename ? f.dir + op.to : from, reason());
            return false;
        }
    }
    const std::string path = f.journal_path();
    if (!sys_sync_dir(f.handle, f.shown) || !sys_remove(path)) {
        error(f.shown, reason());
        return false;
    }
    return true;
}

// Writes the folder's journal: to a temporary file, synced, then under the
// journal's name, and the folder synced, so that it is whole before
// anything it lists happens.
bool write_journal(Folder& f, const Journal& journal)
{
    const std::string text = encode_journal(journal);
    const std::string path = f.journal_path();
    if (text.size() > journal_limit) {
        error(f.shown, "too many files for one step");
        return false;
    }
    std::string temp;
    Handle file = os::none;
    if (!sys_create_temp(f.dir, journal_name.substr(1), 0600, temp, file)) {
        error(f.shown, reason());
        return false;
    }
    bool ok = sys_write(file, reinterpret_cast<const std::byte*>(text.data()), text.size(), temp) &&
              sys_fsync(file, temp);
    const int saved = errno;
    ok = sys_close(file, temp) && ok;
    if (ok)
        ok = sys_rename(temp, path) && sys_sync_dir(f.handle, f.shown);
    if (!ok) {
        if (errno == 0)
            errno = saved;
        error(path, reason());
        os::remove(temp);
        os::remove(path);
    }
    return ok;
}

} // namespace kaldoc::detail
