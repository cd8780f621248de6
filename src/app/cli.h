// The command line: arguments, paths, dispatch.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/options.h"

namespace kaldoc {

inline constexpr int exit_ok = 0;
inline constexpr int exit_failure = 1; // a file step failed
inline constexpr int exit_usage = 2;

// The seven paths of one run.
struct Paths {
    std::string PHIL_; // prefix of the Amiga level file names
    std::string PHIL_02;
    std::string PHIL_03;
    std::string LEVEL_LST;
    std::string PLAYER_LST;
    std::string HALLFAME_LST;
    std::string LEVELS_DAT;
};

// What the mode operand asks for: "ad" or "da", then 'l' for the levels too,
// and in a mode of 4 or 5 characters its last two name a numbered set.
struct Mode {
    enum class Direction { unknown, to_dos, to_amiga };
    Direction direction = Direction::unknown;
    bool levels = false;
    std::string set; // as typed; empty for the unnumbered files
};

// The one reading of a mode string.
Mode read_mode(std::string_view mode);

// What a command line asks for, before anything is run.
struct Command {
    // view: -t with a mode and one folder, that side's players as a table.
    enum class Action { convert, view, help, version, usage_error };
    // What goes to standard output after a usage error's line, if any.
    enum class Usage { none, text, unknown_mode };

    Action action = Action::usage_error;
    Usage usage = Usage::text;
    Options options;
    Mode mode; // of operands[0], once the command is a view or a conversion
    std::vector<std::string> operands; // what the options left, in order: mode, Amiga folder, DOS folder, ...
};

// Reads the arguments after the program name. Options may stand anywhere
// until "--"; the first -h/--help, --version or unknown option among them
// decides. False for a usage error, with `error` the line for standard error
// after "kaldoc: " (empty when the usage text alone tells it).
bool parse_command_line(std::span<const std::string> args, Command& out, std::string& error);

// Builds the paths from the mode and the two directories as typed.
Paths make_paths(const Mode& mode, std::string_view amiga_dir, std::string_view dos_dir);
Paths make_paths(std::string_view mode, std::string_view amiga_dir, std::string_view dos_dir);

// The whole program after the platform has turned its arguments into UTF-8
// strings (the program name first). Returns the exit status.
int run(std::span<const std::string> args);

// What an entry point does: memory held back for a failed allocation, the
// arguments made by `arguments`, the run, and running out of memory as one
// line and status 1 rather than an abort.
int run_main(const std::function<std::vector<std::string>()>& arguments);

} // namespace kaldoc
