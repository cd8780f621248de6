/*
 * Turns one conversion command into file steps and an exit status. run() answers help and version,
 * checks the mode, lets make_paths() derive the file names from the mode and the two folders, then
 * calls the player step and, if the mode asks for it, the level step. Interrupts are looked at
 * after the player step and again before the final status, and their status wins over the result
 * of the steps.
 */
#include "cli.h"

#include <string>
#include <vector>

#include "fileio.h"
#include "records.h"
#include "levels.h"
#include "players.h"

namespace kaldoc {

namespace {

constexpr std::string_view usage_text =
    "kaldoc ad|da[l][nn] <Amiga_path> <DOS_path>\n"
    "   ad - Amiga->DOS conversion\n"
    "   da - DOS->Amiga conversion\n"
    "    l - levels transfered too\n"
    "   nn - number of the levelset\n";

// A failed write turns even a help request into exit_failure, so the caller learns that the text
// did not get out.
int usage(int status, std::string_view before = {})
{
    std::string text(before);
    text += usage_text;
    return write_stdout(text) ? status : exit_failure;
}

bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

} // namespace

Paths make_paths(std::string_view mode, std::string_view amiga_dir, std::string_view dos_dir)
{
    Paths p;
    p.PHIL_ = join(amiga_dir, "PHIL_");
    p.PHIL_02 = join(amiga_dir, "PHIL_02");
    p.PHIL_03 = join(amiga_dir, "PHIL_03");

    // A mode of 4 or 5 characters names a numbered set by its last two.
    const std::size_t n = mode.size();
    // Length alone decides: "ad" and "adl" keep these names, while "adl05" has n = 5, takes "05"
    // from index 3 and gives LEVEL.L05 and LEVELS.D05. The Amiga names above do not depend on the
    // set.
    std::string list = "LEVEL.LST", players = "PLAYER.LST", fame = "HALLFAME.LST", levels = "LEVELS.DAT";
    if (n == 4 || n == 5) {
        const std::string set{mode.substr(n - 2)};
        list = "LEVEL.L" + set;
        players = "PLAYER.L" + set;
        fame = "HALLFAME.L" + set;
        levels = "LEVELS.D" + set;
    }
    p.LEVEL_LST = join(dos_dir, list);
    p.PLAYER_LST = join(dos_dir, players);
    p.HALLFAME_LST = join(dos_dir, fame);
    p.LEVELS_DAT = join(dos_dir, levels);
    return p;
}

int run(std::span<const std::string> args)
{
    catch_interrupts();
    // args[0] is the program name. Help and version must come before the count check, as either
    // one alone makes only two arguments.
    if (args.size() >= 2 && (args[1] == "-h" || args[1] == "--help"))
        return usage(exit_ok);
    if (args.size() >= 2 && args[1] == "--version")
        return write_stdout("kaldoc " KALDOC_VERSION "\n") ? exit_ok : exit_failure;
    if (args.size() < 4)
        return usage(exit_usage);

    const std::string& mode = args[1];
    // An empty mode gives '\0' and so ends in the usage error below.
    const char direction = mode.empty() ? '\0' : mode[0];
    if (direction != 'a' && direction != 'd')
        return usage(exit_usage, "Unknown option; usage:\n");

    // The set characters become part of a file name; a separator there would
    // move the file into another folder.
    if ((mode.size() == 4 || mode.size() == 5) &&
        (is_separator(mode[mode.size() - 2]) || is_separator(mode[mode.size() - 1]))) {
        error(mode, "a level set name cannot contain a path separator");
        return exit_usage;
    }

    const Paths p = make_paths(mode, args[2], args[3]);
    const bool levels = mode.size() >= 3 && mode[2] == 'l';

    // The level step runs whatever became of the player step.
    bool ok = direction == 'a' ? adc(p.PHIL_03, p.PLAYER_LST, p.HALLFAME_LST)
                               : dac(p.PHIL_03, p.PLAYER_LST, p.HALLFAME_LST);
    // An interrupt ends the run after the step it came in.
    if (const int sig = interrupted(); sig != 0) {
        // 128 plus the signal number is the shell convention: SIGINT, 2, gives 130. Returning here
        // skips the level step.
        report_interrupt();
        return 128 + sig;
    }
    if (levels) {
        const bool moved = direction == 'a' ? adl(p.PHIL_02, p.PHIL_, p.LEVEL_LST, p.LEVELS_DAT, offset)
                                            : dal(p.PHIL_02, p.PHIL_, p.LEVEL_LST, p.LEVELS_DAT, offset);
        // Keeps an earlier failure of the player step even when the levels went through.
        ok = moved && ok;
    }
    if (const int sig = interrupted(); sig != 0) {
        report_interrupt();
        return 128 + sig;
    }
    return ok ? exit_ok : exit_failure;
}

} // namespace kaldoc
