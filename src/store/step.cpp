// The step: the folders it uses, locked and brought to a whole state; the
// new files staged beside their targets; the commit that renames them all
// or undoes them, with its journal.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>

#include "store/session.h"
#include "store/step_state.h"

namespace kaldoc {

using namespace detail;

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

constexpr unsigned lock_wait_ms = 10000;

std::vector<HeldLock>* held_locks()
{
    Session* run = current_session();
    return run != nullptr ? &run->locks : nullptr;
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

// True when an earlier step of this run holds the folder still, as this
// step needs it.
// Within a run, a file backed up once is not backed up again.
void backed_up(const std::string& target)
{
    if (Session* run = current_session(); run != nullptr)
        run->backed_up.insert(target);
}

bool held_still(Folder& f, const std::string& id)
{
    std::vector<HeldLock>* held = held_locks();
    if (held == nullptr || id.empty())
        return false;
    const auto it = std::find_if(held->begin(), held->end(), [&](const HeldLock& h) { return h.id == id; });
    if (it == held->end())
        return false;
    if (it->exclusive || (!f.write && !exists(f.journal_path()))) {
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
        const bool exclusive = f.write || exists(f.journal_path());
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
        if (exclusive || !exists(f.journal_path()))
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

// The folder holding `path`, as declared so far, or a new one.
Folder& Replacement::State::plain_folder(const std::string& path, bool write)
{
    const std::string dir = dir_prefix(path);
    for (const auto& f : folders) {
        if (!f->companion && f->dir == dir) {
            f->write = f->write || write;
            f->names.want(path.substr(dir.size()));
            return *f;
        }
    }
    auto f = std::make_unique<Folder>();
    f->names.want(path.substr(dir.size()));
    if (const Session* run = current_session(); run != nullptr)
        for (const std::string& other : run->expected)
            if (dir_prefix(other) == dir)
                f->names.want(other.substr(dir.size()));
    f->dir = dir;
    f->shown = folder_of(path);
    f->needed = path;
    f->write = write;
    folders.push_back(std::move(f));
    return *folders.back();
}

// Opens a folder and tries once to lock it: shared to read, exclusive to
// write or to complete an unfinished commit found in it. `busy` when
// another run holds it.
bool Replacement::State::try_take(Folder& f, bool& busy)
{
    busy = false;
    if (f.open || f.same != nullptr)
        return true;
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
            error(held->shown, "locked by another process");
            return false;
        }
        if (!said) {
            error(held->shown, "locked by another process; waiting for it to finish");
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
    if (f.listed)
        return true; // settled by an earlier step of the run, and held since
    std::vector<std::string> names;
    f.names.want(std::string(journal_name));
    if (!sys_list(f.list_path(), f.names, names)) {
        error(f.shown, reason() + " (needed for " + f.needed + ")");
        return false;
    }
    if (std::find(names.begin(), names.end(), journal_name) != names.end()) {
        Journal journal;
        if (!read_journal(f, journal))
            return false;
        if (options.dry_run) {
            if (!write_stdout(f.shown + ": unfinished commit of an earlier run; a conversion would complete it\n"))
                return false;
        } else {
            if (!complete_step(f, journal))
                return false;
            names.clear();
            if (!sys_list(f.list_path(), f.names, names)) {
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

// Completes the journal found in `f` and those of the same step in its
// other folders, which take_with_journals() locked. Where the lead is among
// them and one is missing, the step had renamed nothing yet: its journals
// are dropped and its files go as leftovers.
bool Replacement::State::complete_step(Folder& f, const Journal& journal) const
{
    std::vector<std::pair<Folder*, Journal>> parts;
    parts.emplace_back(&f, journal);
    for (const std::string& other : journal.folders) {
        const std::string dir = other + separator;
        const auto it = std::find_if(folders.begin(), folders.end(),
                                     [&](const auto& c) { return c->companion && c->dir == dir; });
        if (it == folders.end() || !(*it)->open)
            continue; // gone: nothing of the step is left there
        Folder& c = (*it)->same != nullptr ? *(*it)->same : **it;
        if (&c == &f || !exists(c.journal_path()))
            continue;
        Journal theirs;
        if (!read_journal(c, theirs))
            return false;
        if (theirs.token == journal.token)
            parts.emplace_back(&c, std::move(theirs));
    }
    const bool lead = std::any_of(parts.begin(), parts.end(), [](const auto& p) { return p.second.lead; });
    const bool drop = lead && parts.size() < 1 + journal.folders.size();
    for (auto& [c, part] : parts) {
        if (drop)
            part.ops.clear();
        if (!complete_journal(*c, part))
            return false;
        if (!drop)
            error(c->shown, "completed the unfinished commit of an earlier run");
    }
    return true;
}

// Takes the folders given and, where one holds the journal of a step that
// spans folders, the step's other folders with them, all or none.
bool Replacement::State::take_with_journals(std::vector<Folder*> wanted)
{
    if (!take(wanted))
        return false;
    if (options.dry_run)
        return true;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const Folder& f = wanted[i]->same != nullptr ? *wanted[i]->same : *wanted[i];
        if (f.listed || !exists(f.journal_path()))
            continue;
        Journal journal;
        if (!read_journal(f, journal))
            return false;
        bool more = false;
        for (const std::string& other : journal.folders) {
            const std::string dir = other + separator;
            if (os::kind(dir) != os::Kind::directory || std::any_of(wanted.begin(), wanted.end(), [&](const Folder* w) {
                    return w->companion && w->dir == dir;
                }))
                continue;
            auto c = std::make_unique<Folder>();
            c->dir = dir;
            c->shown = other;
            c->needed = c->journal_path();
            c->companion = true;
            folders.push_back(std::move(c));
            wanted.push_back(folders.back().get());
            more = true;
        }
        if (more && !take(wanted))
            return false;
    }
    return true;
}

// The folders taken only for a journal are done with once it is complete.
void Replacement::State::release_companions()
{
    for (auto& f : folders) {
        if (!f->companion || !f->open)
            continue;
        if (f->same == nullptr)
            os::close_dir(f->handle);
        f->open = false;
        f->same = nullptr;
        f->dir.clear(); // never matched again
    }
}

bool Replacement::State::lock_all()
{
    std::vector<Folder*> wanted;
    for (auto& f : folders)
        wanted.push_back(f.get());
    if (!take_with_journals(wanted))
        return false;
    for (const auto& f : folders)
        if (f->same == nullptr && !f->companion && !settle(*f))
            return false;
    release_companions();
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
bool Replacement::State::locate(const std::string& path, bool write, Folder*& where, std::string& found)
{
    Folder& declared = plain_folder(path, write);
    if (!ready())
        return false;
    if (!declared.open && declared.same == nullptr) {
        const bool ok = take_with_journals({&declared}) && settle(declared);
        release_companions();
        if (!ok) {
            broken = true;
            return false;
        }
    }
    Folder& f = declared.same != nullptr ? *declared.same : declared;
    if (write && !f.write) {
        error(f.shown, "locked for reading only");
        return false;
    }
    where = &f;
    return f.find(path, found);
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
    done.clear();
}

// A second name for the old target, so that an undo is a rename back.
// Where the file system has no links, a copy through a small buffer.
bool Replacement::State::keep_old(Entry& e)
{
    const std::string dir = dir_prefix(e.target);
    const std::string name = e.target.substr(name_start(e.target));
    if (sys_link_temp(e.target, dir, name, e.kept))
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

namespace {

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

// What identifies the entry's temporary and kept files, for its journal.
bool identify(Replacement::State::Entry& e)
{
    for (auto [path, id] : {std::pair{&e.temp, &e.temp_id}, std::pair{&e.kept, &e.kept_id}}) {
        bool there = false;
        if (path->empty())
            continue;
        if (!os::file_identity(*path, there, *id) || !there || id->empty()) {
            if (errno == 0 || there)
                errno = ENOENT;
            error(e.shown, reason());
            return false;
        }
    }
    return true;
}

// Removes a commit's journals: the lead first, and for good, before the
// others.
void remove_journals(const std::vector<Folder*>& journaled, bool backup)
{
    for (std::size_t i = 0; i < journaled.size(); ++i) {
        const Folder& f = *journaled[i];
        if (backup)
            static_cast<void>(os::sync_dir(f.handle));
        static_cast<void>(os::remove(f.journal_path()));
        if (i == 0 && journaled.size() > 1)
            static_cast<void>(os::sync_dir(f.handle));
    }
}

// What identifies a created target now that its temporary file is renamed
// over it: where the file system numbers files by their folder entry, the
// rename changed it.
std::string renamed_id(const Replacement::State::Entry& e)
{
    bool there = false;
    std::string id;
    return os::file_identity(e.target, there, id) && there && !id.empty() ? id : e.temp_id;
}

// A token that tells one step's journals from another's.
bool new_token(std::string& token)
{
    std::uint64_t bits = 0;
    if (!os::random_bits(bits))
        return false;
    constexpr std::string_view digits = "0123456789abcdef";
    token.clear();
    for (int i = 0; i < 16; ++i, bits >>= 4)
        token += digits[bits & 15];
    return true;
}

} // namespace

// What puts the step back after `renamed` entries were renamed: old files
// renamed back, new ones removed, the rest of the step's files removed.
std::vector<JournalOp> Replacement::State::undo_ops(std::size_t renamed) const
{
    std::vector<JournalOp> ops;
    for (std::size_t j = renamed; j-- > 0;) {
        const Entry& e = entries[j];
        if (e.outcome == Outcome::unchanged)
            continue;
        if (!e.kept.empty())
            ops.push_back({true, e.kept, e.target, e.kept_id});
        else if (e.outcome == Outcome::created)
            ops.push_back({false, e.target, {}, renamed_id(e)});
    }
    for (std::size_t j = renamed; j < entries.size(); ++j)
        if (!entries[j].temp.empty())
            ops.push_back({false, entries[j].temp, {}, entries[j].temp_id});
    for (const Entry& e : entries)
        if (!e.kept.empty())
            ops.push_back({false, e.kept, {}, e.kept_id}); // gone already where it was renamed back
    return ops;
}

void Replacement::State::undo(std::size_t renamed)
{
    const Hold hold;
    const std::vector<JournalOp> ops = undo_ops(renamed);
    // The undo replaces the journals, so that a kill now still ends undone.
    if (!journaled.empty() && !write_journals(ops)) {
        // The journals of the commit stand, and every file they name must
        // stay for the next run, which completes the commit.
        error(journaled.front()->shown,
              "could not be put back; the next kaldoc run that uses it completes the commit");
        forget_files();
        return;
    }
    for (const JournalOp& op : ops) {
        if (exists(op.from) && !(op.rename ? sys_rename(op.from, op.to) : sys_remove(op.from)))
            error(op.rename ? op.to : op.from, "could not be put back as it was: " + reason());
    }
    forget_files();
    bool synced = true;
    for (Folder* f : journaled)
        synced = sys_sync_dir(f->handle, f->shown) && synced;
    if (synced)
        for (Folder* f : journaled)
            sys_remove(f->journal_path());
}

// The step's files are dealt with: nothing is left for discard() to remove.
void Replacement::State::forget_files()
{
    for (Entry& e : entries) {
        e.temp.clear();
        e.kept.clear();
    }
}

namespace {

// How many files of each folder, in the order the folders come.
void count_in(std::vector<std::pair<std::string, std::size_t>>& counts, const std::string& folder)
{
    const auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == folder; });
    if (it == counts.end())
        counts.emplace_back(folder, 1);
    else
        ++it->second;
}

} // namespace

// Each created or replaced file on a line of its own; the unchanged ones in
// one line for each folder, or each on its own from -vv on.
void Replacement::State::tell() const
{
    if (!options.dry_run && options.verbose == 0)
        return;
    auto say = [this](const std::string& what, const std::string& how) {
        if (options.dry_run)
            write_stdout(what + ": " + how + "\n");
        else
            error(what, how);
    };
    std::vector<std::pair<std::string, std::size_t>> unchanged;
    for (const Done& e : done) {
        if (e.outcome == Outcome::unchanged && options.verbose < 2) {
            count_in(unchanged, folder_of(e.shown));
            continue;
        }
        std::string what = e.outcome == Outcome::created    ? "created"
                           : e.outcome == Outcome::replaced ? "replaced"
                                                            : "unchanged";
        if (options.dry_run && e.outcome != Outcome::unchanged)
            what.insert(0, "would be ");
        if (!e.backup.empty())
            what += ", old kept as " + e.backup;
        say(e.shown, what);
    }
    for (const auto& [where, count] : unchanged) {
        std::string how = std::to_string(count);
        how += count == 1 ? " file unchanged" : " files unchanged";
        say(where, how);
    }
}

// Every new file complete and on disk, in one batch, before anything is
// renamed.
bool Replacement::State::sync_staged()
{
    for (Entry& e : entries) {
        if (e.file == os::none)
            continue;
        // A file system held in memory has nowhere to sync to; the
        // operation still counts, so that the fault tests reach it.
        bool ok = e.folder->memory ? !injected("sync", e.temp) : sys_fsync(e.file, e.temp);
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

// Staged files stay open for one sync of them all as far as the limit on
// open files allows; a step of more files syncs them in batches.
bool Replacement::State::make_room()
{
    static const std::size_t limit = os::open_files_limit();
    // Room left for the folders, the inputs and the streams.
    static const std::size_t batch = std::max<std::size_t>(4, limit > 64 ? limit - 32 : limit / 2);
    const auto open = std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.file != os::none; });
    return static_cast<std::size_t>(open) < batch || sync_staged();
}

// The old files kept under second names (so that even a failed folder sync
// can be undone), the backup names chosen, and where more than one rename
// is to come (or a backup), the journals that list them.
bool Replacement::State::prepare(const std::vector<Entry*>& moving, bool journal)
{
    const Session* run = current_session();
    for (Entry* e : moving) {
        if (e->outcome != Outcome::replaced)
            continue;
        if (!keep_old(*e))
            return false;
        if (options.backup && (run == nullptr || !run->backed_up.contains(e->target))) {
            e->backup = backup_name(*e->folder, e->target);
            done[e->line].backup = e->backup;
        }
    }
    if (!journal)
        return true;
    // What each file is now, so that a journal acts on nothing else.
    for (Entry* e : moving) {
        if (!identify(*e))
            return false;
        if (std::find(journaled.begin(), journaled.end(), e->folder) == journaled.end())
            journaled.push_back(e->folder);
    }
    std::vector<JournalOp> ops;
    ops.reserve(2 * moving.size());
    for (const Entry* e : moving)
        ops.push_back({true, e->temp, e->target, e->temp_id});
    for (const Entry* e : moving) {
        if (e->kept.empty())
            continue;
        if (!e->backup.empty())
            ops.push_back({true, e->kept, e->backup, e->kept_id});
        else
            ops.push_back({false, e->kept, {}, e->kept_id});
    }
    if (write_journals(ops))
        return true;
    for (Folder* f : journaled)
        os::remove(f->journal_path());
    journaled.clear();
    return false;
}

// A journal in each folder of the commit, each with the operations on its
// own files, named inside it, and the full paths of the others; the lead
// first. Written whole before anything they list happens.
bool Replacement::State::write_journals(const std::vector<JournalOp>& ops)
{
    std::string token;
    if (!new_token(token)) {
        error(journaled.front()->shown, reason());
        return false;
    }
    std::vector<std::string> real(journaled.size());
    for (std::size_t i = 0; journaled.size() > 1 && i < journaled.size(); ++i) {
        if (!os::real_path(journaled[i]->list_path(), real[i])) {
            error(journaled[i]->shown, reason());
            return false;
        }
    }
    for (std::size_t i = 0; i < journaled.size(); ++i) {
        Folder& f = *journaled[i];
        Journal journal;
        journal.token = token;
        journal.lead = i == 0 && journaled.size() > 1;
        for (std::size_t j = 0; j < journaled.size(); ++j)
            if (j != i)
                journal.folders.push_back(real[j]);
        for (JournalOp op : ops) {
            // A folder may be spelt two ways in one step: the entries tell.
            const std::string dir = dir_prefix(op.from);
            if (std::none_of(entries.begin(), entries.end(),
                             [&](const Entry& e) { return e.folder == &f && dir_prefix(e.target) == dir; }))
                continue;
            op.from.erase(0, name_start(op.from));
            if (op.rename)
                op.to.erase(0, name_start(op.to));
            journal.ops.push_back(std::move(op));
        }
        if (!write_journal(f, journal))
            return false;
    }
    return true;
}

// The renames, then the folders synced; any failure undone. Interrupts wait.
bool Replacement::State::rename_all()
{
    const Hold hold;
    // Room for every folder before the first rename: an allocation that
    // failed between two renames would leave the step half done.
    std::vector<Folder*> touched;
    touched.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Entry& e = entries[i];
        if (e.outcome == Outcome::unchanged)
            continue;
        if (!sys_rename(e.temp, e.target)) {
            error(e.shown, reason());
            undo(i);
            return false;
        }
        e.temp.clear();
        if (std::find(touched.begin(), touched.end(), e.folder) == touched.end())
            touched.push_back(e.folder);
    }
    // The renames are durable only once their folders are.
    for (Folder* f : touched) {
        if (!sys_sync_dir(f->handle, f->shown)) {
            error(f->shown, reason());
            undo(entries.size());
            for (Folder* g : touched)
                os::sync_dir(g->handle);
            return false;
        }
    }
    // What is left is tidying up, which the journal would redo.
    for (Entry& e : entries) {
        if (e.outcome == Outcome::created)
            e.folder->names.add(e.target.substr(name_start(e.target)));
        if (e.kept.empty())
            continue;
        if (!e.backup.empty()) {
            static_cast<void>(os::rename(e.kept, e.backup));
            e.folder->names.add(e.backup.substr(name_start(e.backup)));
            backed_up(e.target);
        } else {
            static_cast<void>(os::remove(e.kept));
        }
        e.kept.clear();
    }
    remove_journals(journaled, options.backup);
    journaled.clear();
    return true;
}

bool Replacement::State::commit()
{
    if (broken || !stage_places() || (!options.dry_run && !sync_staged())) {
        discard();
        return false;
    }
    std::vector<Entry*> moving;
    for (Entry& e : entries)
        if (e.outcome != Outcome::unchanged)
            moving.push_back(&e);
    if (!options.dry_run && !moving.empty()) {
        // One rename alone is atomic by itself; several, or a backup to
        // make, need a journal.
        const bool journal = moving.size() > 1 || options.backup;
        if (!prepare(moving, journal) || !rename_all()) {
            journaled.clear();
            discard();
            return false;
        }
    }
    tell();
    discard(); // a dry run's entries; after a commit, nothing is left to remove
    if (Session* run = current_session(); run != nullptr)
        ++run->commits;
    return true;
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

unsigned long steps_committed()
{
    const Session* run = current_session();
    return run != nullptr ? run->commits : 0;
}

// The place `path` lies in: a folder inside an image where `images` lets
// the path run through one and the folder is new to the step, or else a
// host folder.
Place& Replacement::State::place(const std::string& path, bool write, bool images)
{
    const std::string dir = dir_prefix(path);
    for (auto& [at, p] : inside) {
        if (at == dir) {
            p->uses(*this, path, write);
            return *p;
        }
    }
    const bool known_before = std::any_of(folders.begin(), folders.end(), [&](const auto& f) { return f->dir == dir; });
    if (!known_before && images) {
        if (std::unique_ptr<Place> p = image_place(dir, path, write, *this); p != nullptr) {
            inside.emplace_back(dir, std::move(p));
            return *inside.back().second;
        }
    }
    return plain_folder(path, write);
}

// Each place inside another hands on what it changed.
bool Replacement::State::stage_places()
{
    // Staging adds files, which may declare more places (those that links
    // lead to): the places are collected first.
    std::vector<Place*> all;
    all.reserve(inside.size());
    for (auto& p : inside)
        all.push_back(p.second.get());
    return std::all_of(all.begin(), all.end(), [this](Place* p) { return p->stage(*this); });
}

bool Replacement::State::add(const std::string& target, std::span<const std::byte> data)
{
    return place(target, true).add(*this, target, data);
}

// A file the step was given, on the listing of what it did.
void Replacement::State::told(const std::string& shown, Outcome outcome)
{
    done.push_back({shown, outcome, {}});
}

void Replacement::State::record(Entry e)
{
    e.line = done.size();
    told(e.shown, e.outcome);
    entries.push_back(std::move(e));
}

void Replacement::uses(const std::string& path, bool write, bool images)
{
    state_->place(path, write, images);
}

bool Replacement::read(const std::string& path, std::span<std::byte> out, std::uint64_t offset)
{
    return state_->place(path, false).read(*state_, path, out, offset);
}

bool Replacement::read_prefix(const std::string& path, std::span<std::byte> out, std::size_t& got)
{
    got = 0;
    return state_->place(path, false).read_prefix(*state_, path, out, got);
}

bool Replacement::add(const std::string& target, std::span<const std::byte> data)
{
    return state_->add(target, data);
}

bool Replacement::add_patched(const std::string& target, std::uint64_t offset, std::span<const std::byte> patch)
{
    return state_->place(target, true).add_patched(*state_, target, offset, patch);
}

bool Replacement::commit()
{
    return state_->commit();
}

} // namespace kaldoc
