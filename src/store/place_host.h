// A folder of the host as a place: opened, locked and listed by the step,
// names found in its listing exactly or ignoring case, new files staged
// beside their targets and renamed over them at commit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "store/io_ops.h"
#include "store/place.h"
#include "sys/os.h"

namespace kaldoc::detail {

struct Folder final : Place {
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
};

} // namespace kaldoc::detail
