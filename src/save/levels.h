// The level list and the 111 levels, copied between the editions' files
// without being interpreted.
#pragma once

#include <cstdint>
#include <string>

#include "store/fileio.h"
#include "store/options.h"

namespace kaldoc {

// anamel: the Amiga file holding the level list at byte `offset` (PHIL_02);
// anamed: the prefix of the Amiga level file names (PHIL_);
// dnamel, dnamed: the DOS level list and levels file.
// Both return false after printing an error line; then nothing was changed.
bool adl(const std::string& anamel, const std::string& anamed, const std::string& dnamel,
         const std::string& dnamed, const Options& options = {});
bool dal(const std::string& anamel, const std::string& anamed, const std::string& dnamel,
         const std::string& dnamed, const Options& options = {});
// The same as steps of the run `run`.
bool adl(const KeepLocks& run, const std::string& anamel, const std::string& anamed, const std::string& dnamel,
         const std::string& dnamed, const Options& options);
bool dal(const KeepLocks& run, const std::string& anamel, const std::string& anamed, const std::string& dnamel,
         const std::string& dnamed, const Options& options);

// Tells the run the Amiga level files under the prefix anamed.
void expect_level_files(const KeepLocks& keep, const std::string& anamed);

} // namespace kaldoc
