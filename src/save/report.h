// The readable report of an Amiga player block.
#pragma once

#include <string>

#include "store/options.h"
#include "save/records.h"

namespace kaldoc {

// The whole report, each line ended by '\n'.
std::string report(const player_info& info);

// The block as a table for people: the 20 players (numbered 1 to 20) with
// name, position, skipped levels, status and time, then the ranking's names
// and the hall of fame. Every byte of a name outside ' ' to '~' shows as '?'.
std::string table(const player_info& info);

// Prints the table with options.table, else the report.
bool show(const player_info& info, const Options& options);

} // namespace kaldoc
