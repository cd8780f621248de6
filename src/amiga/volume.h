// The AmigaDOS volume of an image, behind the Volume interface the step's
// places inside images speak to.
#pragma once

#include <memory>
#include <string>

#include "fs/volume.h"

namespace kaldoc::amiga {

// Opens the AmigaDOS volume of `image`: a floppy image, a hard-disk file
// with a Rigid Disk Block, or a file that is one partition. `inner` is the
// path inside as typed; on a disk with a Rigid Disk Block its first
// component names the partition (drive or volume name, either case) and is
// taken off. False and the reason about the image when it holds no volume
// this program reads.
bool open(Device& image, std::string& inner, std::unique_ptr<Volume>& out, std::string& why);

// Names inside an AmigaDOS volume are Latin-1; the program's paths and
// messages are UTF-8. A character Latin-1 has not becomes '\0', which no
// name matches.
std::string latin1(std::string_view utf8);
std::string utf8_of(std::string_view latin1);

} // namespace kaldoc::amiga
