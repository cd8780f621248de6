// A file system inside a disk image, as the step's places inside images see
// it: folders of files found by the volume's own name rule, read, given new
// contents, and the blocks that changed collected for the image to write.
// Implementations: AmigaDOS (src/amiga), FAT (src/fat); the store uses them
// through this room alone. They read through a Device and write nothing
// themselves: the image file decides how their changes reach the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kaldoc {

// The bytes a volume lies in: a whole image file, one partition of it, or
// an unpacked copy in memory. Read on demand; offsets are 64-bit.
class Device {
public:
    Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    virtual ~Device() = default;

    [[nodiscard]] virtual std::uint64_t size() const = 0;
    // Exactly out.size() bytes from `offset`; false and `why` past the end
    // or on a read error.
    virtual bool read(std::uint64_t offset, std::span<std::byte> out, std::string& why) = 0;
};

// New bytes for a device at `offset`, what a volume changed: whole blocks
// or sectors.
struct Change {
    std::uint64_t offset = 0;
    std::vector<std::byte> bytes;
};

// A file found in a volume.
struct VolumeFile {
    std::string name;       // as the volume spells it, UTF-8
    std::uint64_t size = 0; // in bytes
    std::uint64_t key = 0;  // the volume's own handle: a header block, a directory entry's place
};

class Volume {
public:
    Volume() = default;
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;
    virtual ~Volume() = default;

    // Every `why` below begins with the path inside the volume it is about
    // ("DATA/PHIL_03: hash chain loops"); the caller puts the image's name
    // before it. Paths are UTF-8 as typed; `folder` is "" for the root or
    // names separated by '/'.

    // Finds `name` in `folder` by the volume's own rule for names. A file
    // that is not there is true with `found` false; a folder that is not
    // there, or damage on the way, is false.
    virtual bool find(std::string_view folder, std::string_view name, VolumeFile& out, bool& found,
                      std::string& why) = 0;
    // Exactly out.size() bytes of the file from `offset`.
    virtual bool read(const VolumeFile& file, std::uint64_t offset, std::span<std::byte> out, std::string& why) = 0;
    // Gives the file `name` in `folder` the bytes `data`, dated `when`
    // (seconds since 1970 as std::time gives them): the file found there,
    // or a new one where the volume creates files. Later finds and reads
    // see the new bytes; nothing reaches the device.
    virtual bool write(std::string_view folder, std::string_view name, std::span<const std::byte> data,
                       std::int64_t when, std::string& why) = 0;
    // What must hold before the changes are written: a floppy checked
    // whole, a hard-disk volume where the step read and wrote. `why` as
    // above, without the words around it that the caller adds.
    virtual bool check(std::string& why) = 0;
    // The changes so far, in ascending order, none overlapping another.
    [[nodiscard]] virtual std::vector<Change> changes() const = 0;
};

} // namespace kaldoc
