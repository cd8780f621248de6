// A folder of the host as a place: opened, locked and listed by the step,
// names found in its listing exactly or ignoring case, new files staged
// beside their targets and renamed over them at commit.
//
// A host folder is in one of these conditions (Folder::Held):
//
//   closed      declared, not open: before it is taken, after it is given
//               back (to wait for another run, or a companion done with)
//   looking     open, no lock: a dry run looks, takes none, changes nothing
//   shared      open, locked shared: only read
//   exclusive   open, locked alone: written, or holding a commit left
//               unfinished that the step completes
//   shared_settled, exclusive_settled
//               as the two above, and brought to a whole state: a commit
//               left unfinished completed, leftovers removed, its names
//               listed; nothing of another run can be pending in it
//
//   closed   -> looking                  taken by a dry run
//   closed   -> shared | exclusive       locked (shared turns exclusive
//                                        when a journal appears meanwhile)
//   closed   -> any open one             taken over from an earlier step of
//                                        the run, as that one left it
//   shared   -> shared_settled           settled (not by a dry run)
//   exclusive -> exclusive_settled       settled
//   any open -> closed                   given back
//
// A folder found to be another spelling of one open already stays closed
// and points to it (`same`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "store/io_ops.h"
#include "store/listing.h"
#include "store/place.h"
#include "sys/os.h"

namespace kaldoc::detail {

struct Folder final : Place {
    std::string dir;    // before the names: "dos/" (empty for the current folder)
    std::string shown;  // as messages name it: "dos"
    std::string needed; // the first path it was needed for, for messages
    bool write = false;
    enum class Held { closed, looking, shared, exclusive, shared_settled, exclusive_settled };
    Held held = Held::closed;
    Folder* same = nullptr; // another spelling of a folder already open
    os::Dir handle;
    Listing names; // listed once
    bool memory = false; // nothing to write back
    bool companion = false; // taken only to complete a journal of a step that spans folders
    std::vector<std::string> images; // disk images in it the step opens, by path

    // A commit left unfinished in it: the step's journal, or an image's
    // rollback journal beside one of `images`. Either needs the folder
    // taken alone, even to read.
    [[nodiscard]] bool unfinished() const;

    [[nodiscard]] bool open() const { return held != Held::closed; }
    [[nodiscard]] bool exclusive() const { return held == Held::exclusive || held == Held::exclusive_settled; }
    [[nodiscard]] bool settled() const { return held == Held::shared_settled || held == Held::exclusive_settled; }
    // Locked, or taken over locked, as `exclusive` and `settled` say.
    void hold(bool alone, bool whole)
    {
        held = alone ? (whole ? Held::exclusive_settled : Held::exclusive) : (whole ? Held::shared_settled : Held::shared);
    }

    [[nodiscard]] std::string path_of(const std::string& name) const
    {
        return name.find_first_of(os::separators) == std::string::npos ? dir + name : name;
    }
    [[nodiscard]] std::string list_path() const { return dir.empty() ? "." : dir; }
    // Where the folder's commit journal lies.
    [[nodiscard]] std::string journal_path() const;

    // The name `path` has in the folder, by its listing: the exact name, or
    // the one that matches it ignoring case. Listed again for a name the
    // listing was not made for.
    bool find(const std::string& path, std::string& found);

    void uses(Replacement::State& step, const std::string& path, bool write) override;
    bool read(Replacement::State& step, const std::string& path, std::span<std::byte> out,
              std::uint64_t offset) override;
    bool read_prefix(Replacement::State& step, const std::string& path, std::span<std::byte> out,
                     std::size_t& got) override;
    bool add(Replacement::State& step, const std::string& target, std::span<const std::byte> data) override;
    bool add_patched(Replacement::State& step, const std::string& target, std::uint64_t offset,
                     std::span<const std::byte> patch) override;
    // The step syncs and renames the host's files itself, under its journal.
    bool stage(Replacement::State& /*step*/) override { return true; }
    // Its staged files are the step's entries, which the step removes.
    void discard() override {}
};

} // namespace kaldoc::detail
