// The readable report of an Amiga player block.
#pragma once

#include <string>
#include <vector>

#include "store/fileio.h"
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

// What a committed step did, as -v (on standard error) and -n (on standard
// output) tell it: each created or replaced file on a line of its own, the
// unchanged ones in one line for each folder, or each on its own from -vv
// on.
void tell(const std::vector<StepFile>& listing, const Options& options);

// Commits the step and tells what it did, as above.
bool commit_told(Replacement& step, const Options& options);

} // namespace kaldoc
