#include "app/cli.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "store/fileio.h"
#include "save/records.h"
#include "save/levels.h"
#include "sys/os.h"
#include "save/players.h"
#include "save/report.h"

namespace kaldoc {

namespace {

constexpr std::string_view usage_text =
    "kaldoc ad|da[l][nn] <Amiga_path> <DOS_path>\n"
    "   ad - Amiga->DOS conversion\n"
    "   da - DOS->Amiga conversion\n"
    "    l - levels transfered too\n"
    "   nn - number of the levelset\n";

constexpr std::string_view options_text =
    "  -n, --dry-run   check everything, write nothing; list what would be written\n"
    "  -b, --backup    keep each replaced file as NAME.~N~, once a run\n"
    "  -v, --verbose   the files each step wrote, on standard error; -vv all of them\n"
    "  -t, --table     a table of the players; with a mode and one folder, that side\n"
    "  -h, --help      this text\n"
    "      --version   the program's version\n"
    "The Amiga path may be a disk image or a folder in one: save.adf, save.adf/DATA\n"
    "nn is exactly two characters, used as typed: ad07 and adl07 use PLAYER.L07\n"
    "Example: kaldoc adl amiga dos    the save and levels in amiga to the DOS files\n"
    "Example: kaldoc -t ad save.adf   the players in an image as a table, no writing\n";

int usage(int status, std::string_view before = {})
{
    std::string text(before);
    text += usage_text;
    return write_stdout(text) ? status : exit_failure;
}

// A usage error names no file, so its line has no path part.
bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

struct LongOption {
    std::string_view name;
    char short_name;
};

// Every option with its short letter; the long names may be shortened to
// any prefix that names one of them alone.
constexpr LongOption long_options[] = {
    {"dry-run", 'n'}, {"backup", 'b'}, {"verbose", 'v'}, {"table", 't'}, {"help", 'h'}, {"version", 'V'},
};

// One option letter (a long option's too): false once the command line is
// decided (help, version) or refused.
bool take(char letter, Command& out)
{
    switch (letter) {
    case 'n':
        out.options.dry_run = true;
        return true;
    case 'b':
        out.options.backup = true;
        return true;
    case 'v':
        out.options.verbose = std::min(out.options.verbose + 1, 2);
        return true;
    case 't':
        out.options.table = true;
        return true;
    case 'h':
        out.action = Command::Action::help;
        return false;
    case 'V':
        out.action = Command::Action::version;
        return false;
    default:
        return false;
    }
}

// "--name" or "--name=value" without the dashes: the letter it stands for,
// or 0 after setting `error`.
char long_letter(std::string_view arg, std::string& error)
{
    const std::string_view text = arg.substr(2);
    const std::size_t equals = text.find('=');
    const std::string_view name = text.substr(0, equals);

    const LongOption* found = nullptr;
    std::string candidates;
    int matches = 0;
    for (const LongOption& o : long_options) {
        if (o.name == name) {
            found = &o;
            matches = 1;
            break;
        }
        if (!name.empty() && o.name.starts_with(name)) {
            found = &o;
            ++matches;
            candidates += " '--";
            candidates += o.name;
            candidates += '\'';
        }
    }
    if (matches == 0) {
        error = "unrecognized option '" + std::string(arg) + "'";
        return 0;
    }
    if (matches > 1) {
        error = "option '--" + std::string(name) + "' is ambiguous; possibilities:" + candidates;
        return 0;
    }
    if (equals != std::string_view::npos) {
        error = "option '--" + std::string(found->name) + "' doesn't allow an argument";
        return 0;
    }
    return found->short_name;
}

// The option letters of one argument such as "-nvt".
bool take_short(std::string_view arg, Command& out, std::string& error)
{
    for (const char c : arg.substr(1)) {
        if (c == 'V' || !take(c, out)) {
            if (out.action == Command::Action::usage_error) {
                error = "invalid option -- '";
                error += c;
                error += '\'';
            }
            return false;
        }
    }
    return true;
}

// The operands as they always were read: a mode and two folders, the rest
// ignored.
bool check_operands(Command& out, std::string& error)
{
    const bool view = out.options.table && out.operands.size() == 2;
    if (out.operands.size() < 3 && !view)
        return false;
    const std::string& mode = out.operands[0];
    out.mode = read_mode(mode);
    if (out.mode.direction == Mode::Direction::unknown) {
        out.usage = Command::Usage::unknown_mode;
        return false;
    }

    // The set characters become part of a file name; a separator there would
    // move the file into another folder.
    if (std::ranges::any_of(out.mode.set, is_separator)) {
        error = mode + ": a level set name cannot contain a path separator";
        out.usage = Command::Usage::none;
        return false;
    }

    // An empty folder would put the files at the root (""/PHIL_03); the root
    // is still there as "/".
    if (view) {
        if (out.operands[1].empty()) {
            error = std::string(out.mode.direction == Mode::Direction::to_dos ? "the Amiga" : "the DOS") +
                    " folder is empty";
            return false;
        }
        out.action = Command::Action::view;
        return true;
    }
    if (out.operands[1].empty()) {
        error = "the Amiga folder is empty";
        return false;
    }
    if (out.operands[2].empty()) {
        error = "the DOS folder is empty";
        return false;
    }
    out.action = Command::Action::convert;
    return true;
}

// What an interrupted run leaves, step by step.
std::string left_by_interrupt(const Options& options, bool players_done, bool levels, bool levels_done)
{
    if (options.dry_run)
        return "a dry run; nothing was written";
    if (!levels)
        return players_done ? "the players were written" : "the players were not written";
    if (players_done)
        return levels_done ? "the players and the levels were written" : "the players were written, the levels were not";
    return levels_done ? "the levels were written, the players were not" : "neither the players nor the levels were written";
}

// After a failed player step: the Amiga files in the DOS folder, or the
// DOS files in the Amiga folder, are the folders given the wrong way round.
void hint_swapped(const std::string& amiga_dir, const std::string& dos_dir, const Paths& p)
{
    const std::string dos_name = p.PLAYER_LST.substr(dos_dir.size() + 1); // after the separator join() put
    const std::string amiga_in_dos = join(dos_dir, "PHIL_03");
    const std::string dos_in_amiga = join(amiga_dir, dos_name);
    const char* const swapped = "the folders look swapped: the Amiga folder comes first, then the DOS folder";
    if (present_file(amiga_in_dos) && !present_file(p.PLAYER_LST))
        error(dos_dir, "holds PHIL_03 and no " + dos_name + "; " + swapped);
    else if (present_file(dos_in_amiga) && !present_file(p.PHIL_03))
        error(amiga_dir, "holds " + dos_name + " and no PHIL_03; " + swapped);
}

// -t with a mode and one folder: that side's save, read as a dry run (no
// lock, nothing completed or written).
int show_one_side(const Command& command)
{
    const std::string& folder = command.operands[1];
    const Paths p = make_paths(command.mode, folder, folder);
    Options look = command.options;
    look.dry_run = true;
    const std::optional<player_info> info =
        command.mode.direction == Mode::Direction::to_dos ? look_amiga(p.PHIL_03, look) : look_dos(p.PLAYER_LST, p.HALLFAME_LST, look);
    const bool ok = info && show(*info, look);
    if (const int sig = interrupted(); sig != 0) {
        report_interrupt();
        return 128 + sig;
    }
    return ok ? exit_ok : exit_failure;
}

} // namespace

bool parse_command_line(std::span<const std::string> args, Command& out, std::string& error)
{
    out = Command{};
    error.clear();
    bool options_end = false;
    for (const std::string& arg : args) {
        if (options_end || arg.size() < 2 || arg[0] != '-') {
            out.operands.push_back(arg); // "-" too
        } else if (arg == "--") {
            options_end = true;
        } else if (arg[1] == '-') {
            const char letter = long_letter(arg, error);
            if (letter == 0 || !take(letter, out))
                return out.action != Command::Action::usage_error;
        } else if (!take_short(arg, out, error)) {
            return out.action != Command::Action::usage_error;
        }
    }
    return check_operands(out, error);
}

Mode read_mode(std::string_view mode)
{
    Mode m;
    if (!mode.empty() && mode[0] == 'a')
        m.direction = Mode::Direction::to_dos;
    else if (!mode.empty() && mode[0] == 'd')
        m.direction = Mode::Direction::to_amiga;
    m.levels = mode.size() >= 3 && mode[2] == 'l';
    // A mode of 4 or 5 characters names a numbered set by its last two.
    if (mode.size() == 4 || mode.size() == 5)
        m.set = mode.substr(mode.size() - 2);
    return m;
}

Paths make_paths(std::string_view mode, std::string_view amiga_dir, std::string_view dos_dir)
{
    return make_paths(read_mode(mode), amiga_dir, dos_dir);
}

Paths make_paths(const Mode& mode, std::string_view amiga_dir, std::string_view dos_dir)
{
    Paths p;
    p.PHIL_ = join(amiga_dir, "PHIL_");
    p.PHIL_02 = join(amiga_dir, "PHIL_02");
    p.PHIL_03 = join(amiga_dir, "PHIL_03");

    std::string list = "LEVEL.LST", players = "PLAYER.LST", fame = "HALLFAME.LST", levels = "LEVELS.DAT";
    if (!mode.set.empty()) {
        const std::string& set = mode.set;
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
    Command command;
    std::string why;
    parse_command_line(args.empty() ? args : args.subspan(1), command, why);

    switch (command.action) {
    case Command::Action::help: {
        std::string text(usage_text);
        text += options_text;
        text += os::manual_pointer;
        text += '\n';
        return write_stdout(text) ? exit_ok : exit_failure;
    }
    case Command::Action::version:
        return write_stdout("kaldoc " KALDOC_VERSION "\n") ? exit_ok : exit_failure;
    case Command::Action::usage_error:
        if (!why.empty())
            error(why);
        switch (command.usage) {
        case Command::Usage::none:
            return exit_usage;
        case Command::Usage::text:
            return usage(exit_usage);
        case Command::Usage::unknown_mode:
            return usage(exit_usage, "Unknown option; usage:\n");
        }
        return exit_usage;
    case Command::Action::view:
        return show_one_side(command);
    case Command::Action::convert:
        break;
    }

    const Options& options = command.options;
    const Paths p = make_paths(command.mode, command.operands[1], command.operands[2]);
    const bool levels = command.mode.levels;

    // The level step runs whatever became of the player step.
    // One run's steps come one after the other, whole.
    const KeepLocks keep;
    for (const std::string* path : {&p.PHIL_03, &p.PLAYER_LST, &p.HALLFAME_LST, &p.PHIL_02, &p.LEVEL_LST, &p.LEVELS_DAT})
        keep.expect(*path);
    if (levels)
        expect_level_files(keep, p.PHIL_);
    const bool to_dos = command.mode.direction == Mode::Direction::to_dos;
    const unsigned long before = keep.steps_committed();
    const std::optional<player_info> info = to_dos ? adc(keep, p.PHIL_03, p.PLAYER_LST, p.HALLFAME_LST, options)
                                                   : dac(keep, p.PHIL_03, p.PLAYER_LST, p.HALLFAME_LST, options);
    // cppcheck-suppress knownConditionTrueFalse ; the run's steps count in the session it holds
    const bool players_done = keep.steps_committed() > before;
    // No report once an interrupt has come: the run ends with its line.
    bool ok = info && interrupted() == 0 && show(*info, options);
    // An interrupt ends the run after the step it came in.
    if (const int sig = interrupted(); sig != 0) {
        report_interrupt(left_by_interrupt(options, players_done, levels, false));
        return 128 + sig;
    }
    if (!ok)
        hint_swapped(command.operands[1], command.operands[2], p);
    if (levels) {
        const unsigned long before_levels = keep.steps_committed();
        const bool moved = to_dos ? adl(keep, p.PHIL_02, p.PHIL_, p.LEVEL_LST, p.LEVELS_DAT, options)
                                  : dal(keep, p.PHIL_02, p.PHIL_, p.LEVEL_LST, p.LEVELS_DAT, options);
        ok = moved && ok;
        if (const int sig = interrupted(); sig != 0) {
            report_interrupt(left_by_interrupt(options, players_done, true, keep.steps_committed() > before_levels));
            return 128 + sig;
        }
    }
    if (options.dry_run && !write_stdout("dry run: nothing was written\n"))
        return exit_failure;
    return ok ? exit_ok : exit_failure;
}

namespace {

// Memory held back from the start and given up when an allocation first
// fails, so that the exception and the cleanup on its way out have room.
// malloc, because even a nothrow new throws inside to fail, and where there
// is no room to throw that is an abort.
void* reserve = nullptr; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

void give_back_reserve()
{
    if (reserve == nullptr)
        throw std::bad_alloc();
    std::free(reserve); // NOLINT(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
    reserve = nullptr;
}

} // namespace

int run_main(const std::function<std::vector<std::string>()>& arguments)
{
    // Not touched, so that it costs address space only.
    reserve = std::malloc(std::size_t{256} * 1024); // NOLINT(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
    if (reserve == nullptr) {
        static_cast<void>(std::fputs("kaldoc: out of memory\n", stderr));
        return exit_failure;
    }
    std::set_new_handler(give_back_reserve);
    // Whatever ran out of memory has cleaned up on the way here.
    try {
        const std::vector<std::string> args = arguments();
        return run(args);
    } catch (const std::bad_alloc&) {
        static_cast<void>(std::fputs("kaldoc: out of memory\n", stderr));
        return exit_failure;
    }
}

} // namespace kaldoc
