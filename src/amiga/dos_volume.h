// An AmigaDOS volume read block by block through a Device: a partition of
// a hard-disk file, a file that is one partition, or a long-name floppy.
// Any block size from 512 to 32768 bytes, DOS\0..DOS\7; blocks read on
// demand through a small cache, changed blocks kept apart until written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fs/volume.h"

namespace kaldoc::amiga {

struct Layout {
    std::uint64_t offset = 0;     // of the partition's first byte in the device
    std::uint64_t blocks = 0;     // in the partition
    std::uint32_t block_size = 512;
    std::uint32_t reserved = 2;   // blocks before the bitmap's first
    std::uint32_t dos_type = 0;   // DOS\0..DOS\7
};

// The volume of `layout` on `device`, its root block read and checked; false
// and a reason about the image otherwise.
bool open_dos(Device& device, const Layout& layout, std::unique_ptr<Volume>& out, std::string& why);

} // namespace kaldoc::amiga
