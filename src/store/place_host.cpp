// A folder of the host as a place: names found in its listing, files read
// where their links lead, new files written under temporary names beside
// their targets (the step syncs and renames them at commit).
#include "store/place_host.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "store/rollback.h"
#include "store/step_state.h"

namespace kaldoc {

using namespace detail;

namespace {

using State = Replacement::State;
using Entry = State::Entry;
using Outcome = State::Outcome;

bool write_temp(Entry& e, std::span<const std::byte> data, unsigned mode, long long owner, long long group)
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
    if (e.outcome == Outcome::replaced && !os::copy_attributes(e.target, e.file)) {
        error(e.shown, reason());
        return false;
    }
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
bool stage_target(State& step, const std::string& target, Entry& e, os::Info& info)
{
    std::string found;
    if (!step.locate(target, true, e.folder, found))
        return false;
    e.shown = found;
    e.target = found;
    bool there = false;
    if (!step.follow(e, true, there, info))
        return false;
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

bool copy_patched(Entry& e, Handle source, std::uint64_t size, std::uint64_t offset, std::span<const std::byte> patch)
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
        // The new file is written in order: it stands at `at` already.
        if (!os::seek(source, start) || (start != at && !os::seek(e.file, start))) {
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

// Whether the existing target holds `data` already, from what the step
// read of it or from the file.
bool holds(const State& step, const Entry& e, std::span<const std::byte> data, bool& same)
{
    same = false;
    const auto k = step.known.find(e.target);
    if (k != step.known.end() && k->second.whole) {
        same = std::equal(data.begin(), data.end(), k->second.bytes.begin(), k->second.bytes.end());
        return true;
    }
    // A target that may be written but not read is replaced: its bytes
    // would only tell that it is unchanged.
    Handle old = os::none;
    if (!sys_open(e.target, old)) {
        if (errno == EACCES)
            return true;
        error(e.target, reason());
        return false;
    }
    const bool read = same_bytes(old, 0, data, e.target, same);
    os::close(old);
    return read;
}

} // namespace

void Folder::uses(State& /*step*/, const std::string& path, bool write_it)
{
    write = write || write_it;
    names.want(path.substr(dir.size()));
}

bool Folder::unfinished() const
{
    return exists(journal_path()) ||
           std::any_of(images.begin(), images.end(), [](const std::string& i) { return exists(rollback_journal(i)); });
}

std::string Folder::journal_path() const
{
    std::string path = dir;
    path += journal_name;
    return path;
}

bool Folder::find(const std::string& path, std::string& found)
{
    found = path;
    if (os::names_ignore_case)
        return true; // on Windows the file system matches the name
    // A name the folder was not listed for: listed again, for it too.
    const std::string name = path.substr(name_start(path));
    if (!names.covers(name)) {
        std::vector<std::string> listed;
        names.want(name);
        if (!sys_list(list_path(), names, listed)) {
            error(shown, reason() + " (needed for " + path + ")");
            return false;
        }
        names.assign(std::move(listed));
    }
    std::string match, why;
    if (!names.find(name, match, why)) {
        error(path, why);
        return false;
    }
    found = dir_prefix(path) + match;
    return true;
}

// Where e.target really is: links followed, each into the folder it leads
// to, which the step takes and settles. `info` tells of what is there.
bool State::follow(Entry& e, bool write, bool& there, os::Info& info)
{
    // A link is followed: the file it leads to is replaced in its own
    // folder, and the link stays.
    there = false;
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
        if (!may_follow(e.target, next))
            return false;
        Folder* where = nullptr;
        std::string next_found;
        if (!locate(next, write, where, next_found))
            return false;
        e.folder = where;
        e.target = next_found;
    }
    return true;
}

// A file read through a link is read where it lies, that folder taken and
// settled first, so that no read sees the files of a step left pending
// there.
bool State::through_links(Folder*& f, std::string& found)
{
    Entry e;
    e.folder = f;
    e.shown = found;
    e.target = found;
    bool there = false;
    os::Info info;
    // A link in a folder the step writes is one of its targets: where it
    // leads is written too, so taken to write from the start.
    if (!follow(e, f->write, there, info))
        return false;
    f = e.folder;
    found = e.target;
    return true;
}

bool Folder::read(State& step, const std::string& path, std::span<std::byte> out, std::uint64_t offset)
{
    Folder* f = nullptr;
    std::string found;
    if (!step.locate(path, false, f, found))
        return false;
    const std::string named = found; // messages name it so, wherever its links lead
    if (!step.through_links(f, found))
        return false;
    return read_found(found, out, offset, named);
}

bool Folder::read_prefix(State& step, const std::string& path, std::span<std::byte> out, std::size_t& got)
{
    Folder* f = nullptr;
    std::string found;
    if (!step.locate(path, false, f, found))
        return false;
    const std::string named = found;
    if (!step.through_links(f, found))
        return false;
    Handle file = os::none;
    if (!sys_open(found, file)) {
        // Missing, or write-only: nothing of it can be kept.
        if (errno == ENOENT || errno == EACCES)
            return true;
        error(named, reason());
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
        error(named, why);
        return false;
    }
    got = std::min(out.size(), static_cast<std::size_t>(n));
    std::copy_n(k.bytes.begin(), got, out.begin());
    k.whole = static_cast<std::size_t>(n) <= out.size();
    k.bytes.resize(k.whole ? got : 0);
    step.known[found] = std::move(k);
    return true;
}

bool Folder::add(State& step, const std::string& target, std::span<const std::byte> data)
{
    Folder* f = nullptr;
    std::string found;
    if (!step.locate(target, true, f, found))
        return false;
    Entry e;
    os::Info info;
    if (!stage_target(step, target, e, info))
        return false;
    unsigned mode = os::new_file_mode();
    if (e.outcome == Outcome::replaced) {
        mode = info.mode;
        bool same = false;
        if (info.size == data.size() && !holds(step, e, data, same))
            return false;
        if (same)
            e.outcome = Outcome::unchanged;
    }
    const bool write_it = e.outcome != Outcome::unchanged && !step.options.dry_run;
    step.record(std::move(e));
    return !write_it || (step.make_room() && write_temp(step.entries.back(), data, mode, info.owner, info.group));
}

bool Folder::add_patched(State& step, const std::string& target, std::uint64_t offset,
                         std::span<const std::byte> patch)
{
    Folder* f = nullptr;
    std::string found;
    if (!step.locate(target, true, f, found))
        return false;
    Entry e;
    os::Info info;
    if (!stage_target(step, target, e, info))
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
    step.record(std::move(e));
    Entry& added = step.entries.back();
    if (ok && !same && !step.options.dry_run)
        ok = step.make_room() && write_temp(added, {}, info.mode, info.owner, info.group) &&
             copy_patched(added, old, size, offset, patch);
    os::close(old);
    return ok;
}

} // namespace kaldoc
