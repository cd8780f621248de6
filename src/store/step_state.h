// Inside one step (Replacement): the places it uses and the step's own
// state. Shared by the step's files and the places only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/fileio.h"
#include "store/io_ops.h"
#include "store/journal.h"
#include "store/place.h"
#include "store/place_host.h"
#include "sys/os.h"

namespace kaldoc {

struct Replacement::State {
    using Outcome = StepFile::Outcome;

    // A file of a host folder the step replaces.
    struct Entry {
        detail::Folder* folder = nullptr;
        std::string shown;  // the target as the user named it (after lookup)
        std::string target; // where the file really is, links followed
        std::string temp;
        os::Handle file = os::none; // the open temporary file, until synced
        Outcome outcome = Outcome::created;
        std::string kept;   // a second name of the old target during commit
        std::string backup; // with -b: NAME.~N~
        std::string temp_id, kept_id; // what identifies them, for the journal
        std::size_t line = 0; // its line in `outcomes`
    };

    Options options;
    detail::Session* run = nullptr; // the run the step belongs to, if any
    std::vector<std::unique_ptr<detail::Folder>> folders;
    // Places inside others (folders inside images), by the folder path as
    // the step names it.
    std::vector<std::pair<std::string, std::unique_ptr<detail::Place>>> inside;
    std::vector<Entry> entries;
    std::vector<StepFile> outcomes; // every file the step was given, in order
    // Files the step read through read_prefix(), by path, so that a target
    // among them is not looked at again: what it is, and its bytes if read
    // whole.
    struct Known {
        bool whole = false;
        std::vector<std::byte> bytes;
    };
    std::unordered_map<std::string, Known> known;
    std::vector<detail::Folder*> journaled; // the folders with a journal of this commit, the lead first
    // The step's condition:
    //   declared  folders declared, nothing taken yet
    //   taken     every folder taken and settled: reads and adds go on
    //   broken    a fault was reported; the step can only fail
    // declared -> taken | broken on the first read or add; taken -> broken
    // on a folder or an image that cannot be taken or read.
    enum class Phase { declared, taken, broken };
    Phase phase = Phase::declared;

    detail::Folder& plain_folder(const std::string& path, bool write);
    detail::Place& place(const std::string& path, bool write, Images images = Images::none);
    bool locate(const std::string& path, bool write, detail::Folder*& where, std::string& found);
    bool add(const std::string& target, std::span<const std::byte> data);
    void record(Entry e);
    void told(const std::string& shown, Outcome outcome);
    bool lock_all();
    bool try_take(detail::Folder& f, bool& busy);
    bool share_open(detail::Folder& f, const std::string& id, bool& done);
    bool take(const std::vector<detail::Folder*>& wanted);
    bool take_with_journals(std::vector<detail::Folder*> wanted);
    void release_companions();
    void release();
    bool settle(detail::Folder& f) const;
    bool complete_step(detail::Folder& f, const detail::Journal& journal) const;
    bool ready();
    bool follow(Entry& e, bool write, bool& there, os::Info& info);
    bool through_links(detail::Folder*& f, std::string& found);
    bool stage_places();
    bool write_places_in_place();
    // With -b, the name a whole copy of `target` (in `f`) is kept by,
    // unless an earlier step of the run kept one: "" then.
    [[nodiscard]] std::string image_backup(const detail::Folder& f, const std::string& target) const;
    void image_backed_up(detail::Folder& f, const std::string& target, const std::string& backup) const;
    void discard();
    bool commit(std::vector<StepFile>& listing);
    bool sync_staged();
    bool make_room();
    bool prepare(const std::vector<Entry*>& moving, bool journaled);
    bool write_journals(const std::vector<detail::JournalOp>& ops);
    bool rename_all();
    static bool keep_old(Entry& e);
    void undo(std::size_t renamed);
    [[nodiscard]] std::vector<detail::JournalOp> undo_ops(std::size_t renamed) const;
    void forget_files();
};

} // namespace kaldoc
