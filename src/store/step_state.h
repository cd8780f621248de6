// Inside one step (Replacement): the folders it uses, the disk images some
// of them lie in, and the step's own state. Shared by step.cpp and
// step_image.cpp only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "amiga/adf.h"
#include "store/fileio.h"
#include "store/io_ops.h"
#include "store/journal.h"
#include "sys/os.h"

namespace kaldoc {

namespace detail {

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
    bool companion = false; // taken only to complete a journal of a step that spans folders
    std::unique_ptr<ImagePlace> image; // when the folder lies inside a disk image

    [[nodiscard]] std::string path_of(const std::string& name) const
    {
        return name.find_first_of(os::separators) == std::string::npos ? dir + name : name;
    }
    [[nodiscard]] std::string list_path() const { return dir.empty() ? "." : dir; }
};

} // namespace detail

struct Replacement::State {
    enum class Outcome { created, replaced, unchanged };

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
        bool member = false; // a file inside a disk image, written with the image
    };

    Options options;
    std::vector<std::unique_ptr<detail::Folder>> folders;
    std::vector<Entry> entries;
    // Files the step read through read_prefix(), by path, so that a target
    // among them is not looked at again: what it is, and its bytes if read
    // whole.
    struct Known {
        bool whole = false;
        std::vector<std::byte> bytes;
    };
    std::unordered_map<std::string, Known> known;
    std::vector<detail::Folder*> journaled; // the folders with a journal of this commit, the lead first
    bool locked = false;
    bool broken = false; // a fault was reported; the step can only fail

    detail::Folder& plain_folder(const std::string& path, bool write);
    detail::Folder& folder(const std::string& path, bool write, bool images = false);
    bool locate(const std::string& path, bool write, detail::Folder*& where, std::string& found);
    bool follow_image_links(const detail::Folder& f, const std::string& found, std::string& real);
    bool load_image(detail::Folder& f);
    static bool find_in_image(detail::Folder& f, const std::string& path, adf::Entry& entry);
    bool add_to_image(detail::Folder& f, const std::string& target, std::span<const std::byte> data,
                      std::uint64_t offset, bool patch);
    bool stage_images();
    static bool read_image(detail::Folder& f, const std::string& path, std::span<std::byte> out,
                           std::uint64_t offset);
    static bool read_image_prefix(detail::Folder& f, const std::string& path, std::span<std::byte> out,
                                  std::size_t& got);
    bool holds(const Entry& e, std::span<const std::byte> data, bool& same) const;
    bool add(const std::string& target, std::span<const std::byte> data);
    bool add_patched(const std::string& target, std::uint64_t offset, std::span<const std::byte> patch);
    bool lock_all();
    bool try_take(detail::Folder& f, bool& busy);
    bool share_open(detail::Folder& f, const std::string& id, bool& done);
    bool take(const std::vector<detail::Folder*>& wanted);
    bool take_with_journals(std::vector<detail::Folder*> wanted);
    void release_companions();
    bool settle(detail::Folder& f) const;
    bool complete_step(detail::Folder& f, const detail::Journal& journal) const;
    bool ready();
    bool resolve(const std::string& path, bool write, detail::Folder*& where, std::string& found);
    bool stage(const std::string& target, Entry& e, os::Info& info);
    bool follow(Entry& e, bool write, bool& there, os::Info& info);
    bool through_links(detail::Folder*& f, std::string& found);
    static bool write_temp(Entry& e, std::span<const std::byte> data, unsigned mode, long long owner, long long group);
    static bool copy_patched(Entry& e, os::Handle source, std::uint64_t size, std::uint64_t offset,
                             std::span<const std::byte> patch);
    void discard();
    bool commit();
    bool sync_staged();
    bool make_room();
    bool prepare(const std::vector<Entry*>& moving, bool journaled);
    bool write_journals(const std::vector<detail::JournalOp>& ops);
    bool rename_all();
    static bool keep_old(Entry& e);
    void undo(std::size_t renamed);
    [[nodiscard]] std::vector<detail::JournalOp> undo_ops(std::size_t renamed) const;
    void forget_files();
    void tell() const;
};

} // namespace kaldoc
