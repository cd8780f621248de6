// The step's commit: the staged files synced, the old ones kept by second
// names, the journals written, everything renamed and the folders synced;
// and on any failure the undo, which puts the step back as it was.
#include <algorithm>
#include <array>
#include <cerrno>

#include "store/session.h"
#include "store/step_state.h"

namespace kaldoc {

using namespace detail;

namespace {


// Within a run, a file backed up once is not backed up again.
void backed_up(Session* run, const std::string& target)
{
    if (run != nullptr)
        run->backed_up.insert(target);
}


} // namespace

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
    outcomes.clear();
    for (auto& p : inside)
        p.second->discard();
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
    for (Entry* e : moving) {
        if (e->outcome != Outcome::replaced)
            continue;
        if (!keep_old(*e))
            return false;
        if (options.backup && (run == nullptr || !run->backed_up.contains(e->target))) {
            e->backup = backup_name(*e->folder, e->target);
            outcomes[e->line].backup = e->backup;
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
            backed_up(run, e.target);
        } else {
            static_cast<void>(os::remove(e.kept));
        }
        e.kept.clear();
    }
    remove_journals(journaled, options.backup);
    journaled.clear();
    return true;
}

std::string Replacement::State::image_backup(const Folder& f, const std::string& target) const
{
    if (!options.backup || options.dry_run || (run != nullptr && run->backed_up.contains(target)))
        return {};
    return backup_name(f, target);
}

void Replacement::State::image_backed_up(Folder& f, const std::string& target, const std::string& backup) const
{
    f.names.add(backup.substr(name_start(backup)));
    backed_up(run, target);
}

bool Replacement::State::commit(std::vector<StepFile>& listing)
{
    if (phase == Phase::broken || !stage_places() || (!options.dry_run && !sync_staged())) {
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
    // Last, so that no failure of the host's part can follow it.
    if (!options.dry_run && !write_places_in_place()) {
        discard();
        return false;
    }
    listing = std::move(outcomes);
    outcomes.clear();
    discard(); // a dry run's entries; after a commit, nothing is left to remove
    if (run != nullptr)
        ++run->commits;
    return true;
}

} // namespace kaldoc
