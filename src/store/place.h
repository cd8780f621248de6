// A place: the folder a step reads and writes, whatever holds it. A folder
// of the host (place_host.cpp) and a folder inside a disk image's volume
// (place_image.cpp) are the two kinds; another container is one more.
// Each finds names by its own rule, reads, stages what the step gives it,
// and at commit hands on what it changed by its own rule for making it
// durable: the host renames its files under the step's journal, a packed
// image stages itself as a file of the folder it lies in, a raw one is
// written in place under its rollback journal once the host is done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "store/fileio.h"

namespace kaldoc::detail {

class Place {
public:
    Place() = default;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    virtual ~Place() = default;

    // `path` is the file as the step was given it, in this place.
    virtual bool read(Replacement::State& step, const std::string& path, std::span<std::byte> out,
                      std::uint64_t offset) = 0;
    // Up to out.size() bytes from the start, `got` of them; a missing file is
    // 0 bytes and no error.
    virtual bool read_prefix(Replacement::State& step, const std::string& path, std::span<std::byte> out,
                             std::size_t& got) = 0;
    // Stages `data` as the new contents of `target`.
    virtual bool add(Replacement::State& step, const std::string& target, std::span<const std::byte> data) = 0;
    // Stages the target's own bytes with `patch` over them at `offset`.
    virtual bool add_patched(Replacement::State& step, const std::string& target, std::uint64_t offset,
                             std::span<const std::byte> patch) = 0;
    // At commit, before the host's files are synced and renamed: what the
    // place changed, handed to the place it lies in.
    virtual bool stage(Replacement::State& step) = 0;
    // At commit, after the host's files are renamed: what the place writes
    // in place, last, so that nothing of the host can fail after it.
    virtual bool write_in_place(Replacement::State& /*step*/) { return true; }
    // The step ends without its commit, or after it: nothing the place
    // holds for it stays pending.
    virtual void discard() = 0;
    // Declared once more, for `path`, to be written or only read.
    virtual void uses(Replacement::State& step, const std::string& path, bool write) = 0;
};

// The place of a folder path that runs through a file which is no folder
// (a disk image): "save.adf/DATA/" lies in the image "save.adf". Null for
// any other path.
std::unique_ptr<Place> image_place(const std::string& dir, const std::string& path, bool write,
                                   Replacement::Images images, Replacement::State& step);

} // namespace kaldoc::detail
