// What the user asked for beyond the mode and the two folders.
#pragma once

namespace kaldoc {

struct Options {
    bool dry_run = false; // -n: read, check and build everything, write nothing
    bool backup = false;  // -b: keep each replaced file as NAME.~N~
    int verbose = 0;      // -v: what each step wrote, on standard error; -vv: unchanged files too
    bool table = false;   // -t: a table for people instead of the report
};

} // namespace kaldoc
