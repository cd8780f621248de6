// The step's folders and locks: each folder opened, locked (shared to read,
// exclusive to write or to complete a commit left in it), brought to a
// whole state and listed, all of them or none; and the folder of a path
// found among them.
#include <algorithm>
#include <cerrno>

#include "store/session.h"
#include "store/step_state.h"

namespace kaldoc {

using namespace detail;

namespace {


constexpr unsigned lock_wait_ms = 10000;


// True when an earlier step of this run holds the folder still, as this
// step needs it.
bool held_still(Session* run, Folder& f, const std::string& id)
{
    std::vector<HeldLock>* held = run != nullptr ? &run->locks : nullptr;
    if (held == nullptr || id.empty())
        return false;
    const auto it = std::find_if(held->begin(), held->end(), [&](const HeldLock& h) { return h.id == id; });
    if (it == held->end())
        return false;
    if (it->exclusive || (!f.write && !f.unfinished())) {
        // The step takes the lock over, and gives it back when it ends.
        os::close_dir(f.handle);
        f.handle = it->dir;
        f.hold(it->exclusive, it->listed);
        f.names = std::move(it->names);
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
        const bool exclusive = f.write || f.unfinished();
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
        if (exclusive || !f.unfinished()) {
            f.hold(exclusive, false);
            return true;
        }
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
    if (run != nullptr)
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
    if (f.open() || f.same != nullptr)
        return true;
    if (!sys_open_dir(f.list_path(), f.handle)) {
        error(f.shown, reason() + " (needed for " + f.needed + ")");
        return false;
    }
    const std::string id = os::identity(f.handle);
    bool done = false;
    if (!share_open(f, id, done) || done)
        return done;
    if (options.dry_run || held_still(run, f, id)) {
        if (options.dry_run)
            f.held = Folder::Held::looking; // a dry run looks, takes no lock, changes nothing
        return true;
    }
    return lock(f, busy);
}

// Another spelling of a folder this step has open already shares it.
bool Replacement::State::share_open(Folder& f, const std::string& id, bool& done)
{
    done = false;
    for (auto& other : folders) {
        if (other.get() == &f || !other->open() || id.empty() || os::identity(other->handle) != id)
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
            if (f->open())
                os::close_dir(f->handle);
            f->held = Folder::Held::closed;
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
    if (f.settled())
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
    if (!options.dry_run)
        f.hold(f.exclusive(), true);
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
        if (it == folders.end() || !(*it)->open())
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
        if (f.settled() || !exists(f.journal_path()))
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
        if (!f->companion || !f->open())
            continue;
        if (f->same == nullptr)
            os::close_dir(f->handle);
        f->held = Folder::Held::closed;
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
    if (phase == Phase::declared)
        phase = lock_all() ? Phase::taken : Phase::broken;
    return phase == Phase::taken;
}

// The folder of `path`, opened and locked, and the name to use in it.
bool Replacement::State::locate(const std::string& path, bool write, Folder*& where, std::string& found)
{
    Folder& declared = plain_folder(path, write);
    if (!ready())
        return false;
    if (!declared.open() && declared.same == nullptr) {
        const bool ok = take_with_journals({&declared}) && settle(declared);
        release_companions();
        if (!ok) {
            phase = Phase::broken;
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


// The step's folders, as it ends: each it locked handed on to the run, for
// its next step; the others closed.
void Replacement::State::release()
{
    std::vector<HeldLock>* held = run != nullptr ? &run->locks : nullptr;
    for (auto& f : folders) {
        if (held != nullptr && f->open() && !options.dry_run && f->handle.handle != os::none) {
            held->push_back({os::identity(f->handle), f->exclusive(), f->handle, std::move(f->names), f->settled()});
            f->handle = os::Dir{};
        }
        os::close_dir(f->handle);
    }
}

} // namespace kaldoc
