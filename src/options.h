// What the user asked for beyond the mode and the two folders.
#pragma once

namespace kaldoc {

struct Options {
    bool dry_run = false; // -n: read, check and build everything, write nothing
    bool backup = false;  // -b: keep each replaced file as NAME.~N~
    bool verbose = false; // -v: one line per file on standard error after each step
    bool table = false;   // -t: a table for people instead of the report
};

} // namespace kaldoc
