// The readable report of an Amiga player block.
#pragma once

#include <string>

#include "records.h"

namespace kaldoc {

// The whole report, each line ended by '\n'.
std::string report(const player_info& info);

// Prints the report on standard output; false after an error line.
bool showplayers(const player_info& info);

} // namespace kaldoc
