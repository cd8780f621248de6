// The command line: arguments, paths, dispatch.
#pragma once

#include <span>
#include <string>
#include <string_view>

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

// Builds the paths from the mode and the two directories as typed.
Paths make_paths(std::string_view mode, std::string_view amiga_dir, std::string_view dos_dir);

// The whole program after the platform has turned its arguments into UTF-8
// strings (the program name first). Returns the exit status.
int run(std::span<const std::string> args);

} // namespace kaldoc
