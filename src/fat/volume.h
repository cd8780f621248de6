// The FAT volume of a DOS disk image, behind the Volume interface the
// step's places inside images speak to.
#pragma once

#include <memory>
#include <string>

#include "fs/volume.h"

namespace kaldoc::fat {

// Opens the FAT12, FAT16 or FAT32 volume of `image`: a floppy image (a boot
// sector at its start), a hard disk with an MBR partition table, or either
// as a fixed-size VHD (its 512-byte footer is not part of the disk). On a
// partitioned disk a first component "C:", "D:", ... of `inner` names the
// FAT partitions in table order, primary entries first, then the logical
// drives; it is taken off `inner`; without one the first is used. False and
// the reason about the image when it holds no volume this program reads.
// `image` must outlive the volume.
bool open(Device& image, std::string& inner, std::unique_ptr<Volume>& out, std::string& why);

} // namespace kaldoc::fat
