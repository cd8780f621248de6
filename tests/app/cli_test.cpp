/*
 * Runs the command line end to end and checks exit status, both output streams and the files left
 * behind. Tests in the Paths and ParseCommandLine groups call make_paths and parse_command_line in
 * process; the others start the built program through run_kaldoc on temporary folders. A typical
 * test fills the folders with records of the right size, takes a snapshot, runs a command and
 * compares, so a refused command is caught if it changes a file. Expected tables and DOS sets come
 * from the same record functions the program uses, not from stored text.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli.h"
#include "store/fileio.h"
#include "save/players.h"
#include "save/records.h"
#include "save/report.h"
#include "support.h"

namespace kaldoc {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::run_kaldoc;
using test::TempDir;

// Serves both as the start of the help text and as the whole standard output of a plain usage
// error. The closing newline matters: expect_help cuts the help off right after this text and
// expects the next line to begin there.
constexpr std::string_view usage_lines =
    "kaldoc ad|da[l][nn] <Amiga_path> <DOS_path>\n"
    "   ad - Amiga->DOS conversion\n"
    "   da - DOS->Amiga conversion\n"
    "    l - levels transfered too\n"
    "   nn - number of the levelset\n";

// --help: the usage lines, one line per option, the image forms, the set
// name, two examples, the way to the manual.
void expect_help(const test::Run& r, const std::string& what)
{
    EXPECT_EQ(r.status, exit_ok) << what;
    EXPECT_EQ(r.err, "") << what;
    // Must be an ASSERT: with shorter output the substr below would throw instead of reporting a
    // failure. It leaves only this helper, so the calling test goes on with its own checks.
    ASSERT_TRUE(r.out.starts_with(usage_lines)) << what << ": " << r.out;
    const std::vector<std::string> lines = test::lines(r.out.substr(usage_lines.size()));
    EXPECT_TRUE(r.out.ends_with('\n')) << what;
    // Six options, the image line, the nn line, two examples and the manual line make 11. The
    // checks below index up to lines[10], so a wrong count has to stop here.
    ASSERT_EQ(lines.size(), 11u) << what << ": " << r.out;
    // The space after each name stops a longer option name from matching. --version has no short
    // letter, so four spaces stand where the others have "-n, ".
    const char* const options[] = {"-n, --dry-run ", "-b, --backup ", "-v, --verbose ",
                                   "-t, --table ",   "-h, --help ",   "    --version "};
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_NE(lines[i].find(options[i]), std::string::npos) << what << ": " << lines[i];
    EXPECT_NE(lines[6].find("disk image"), std::string::npos) << what << ": " << lines[6];
    EXPECT_TRUE(lines[7].starts_with("nn is exactly two characters")) << what << ": " << lines[7];
    EXPECT_TRUE(lines[8].starts_with("Example: kaldoc ") && lines[9].starts_with("Example: kaldoc "));
#ifdef _WIN32
    EXPECT_NE(lines[10].find("kaldoc.txt"), std::string::npos) << what << ": " << lines[10];
#else
    EXPECT_NE(lines[10].find("man kaldoc"), std::string::npos) << what << ": " << lines[10];
#endif
    // Only the lines after the usage text are measured, as that text was cut off above.
    for (const std::string& line : lines)
        EXPECT_LE(line.size(), 80u) << line;
}

TEST(Paths, DefaultAndNumberedNames)
{
    const std::string s(1, separator);
    struct {
        std::string mode, list, players, fame, levels;
    } const cases[] = {
        {"ad", "LEVEL.LST", "PLAYER.LST", "HALLFAME.LST", "LEVELS.DAT"},
        {"adl", "LEVEL.LST", "PLAYER.LST", "HALLFAME.LST", "LEVELS.DAT"},
        {"adl07", "LEVEL.L07", "PLAYER.L07", "HALLFAME.L07", "LEVELS.D07"},
        {"ad07", "LEVEL.L07", "PLAYER.L07", "HALLFAME.L07", "LEVELS.D07"},
        {"adl1", "LEVEL.Ll1", "PLAYER.Ll1", "HALLFAME.Ll1", "LEVELS.Dl1"},
        {"da_x9", "LEVEL.Lx9", "PLAYER.Lx9", "HALLFAME.Lx9", "LEVELS.Dx9"},
        {"adl123", "LEVEL.LST", "PLAYER.LST", "HALLFAME.LST", "LEVELS.DAT"},
    };
    const std::string dos_dir = "C:" + s + "GAME";
    const std::string dos_prefix = dos_dir + s;
    for (const auto& c : cases) {
        const Paths p = make_paths(c.mode, "A:", dos_dir);
        // The Amiga names are the same for every mode, as a set name changes DOS names only. The
        // separator is added even after a bare drive such as "A:".
        EXPECT_EQ(p.PHIL_, "A:" + s + "PHIL_") << c.mode;
        EXPECT_EQ(p.PHIL_02, "A:" + s + "PHIL_02");
        EXPECT_EQ(p.PHIL_03, "A:" + s + "PHIL_03");
        EXPECT_EQ(p.LEVEL_LST, dos_prefix + c.list) << c.mode;
        EXPECT_EQ(p.PLAYER_LST, dos_prefix + c.players) << c.mode;
        EXPECT_EQ(p.HALLFAME_LST, dos_prefix + c.fame) << c.mode;
        EXPECT_EQ(p.LEVELS_DAT, dos_prefix + c.levels) << c.mode;
    }
    // A trailing separator is kept, so it doubles; any length fits.
    const std::string long_dir(300, 'd');
    EXPECT_EQ(make_paths("ad", long_dir, "dos" + s).PLAYER_LST, "dos" + s + s + "PLAYER.LST");
    EXPECT_EQ(make_paths("ad", long_dir, "dos").PHIL_03, long_dir + s + "PHIL_03");
}

// Usage errors never touch a file.
TEST(CommandLine, UsageAndExitStatus)
{
    const std::string usage(usage_lines);
    TempDir amiga, dos;
    // A block of the right size gives the "ad" direction something to convert, so a command that
    // was wrongly accepted would leave files in the DOS folder.
    test::write_file(amiga.file("PHIL_03"), test::pattern(sizeof(player_info), 1));
    const auto before_a = test::snapshot(amiga.path());

    // Fewer than three operands print the bare usage; three operands with a wrong first letter put
    // the "Unknown option" line before it. Options are not operands, so "-n ad folder" counts as
    // two, while after "--" the "-x" becomes the mode. "AD" shows that the mode letters are
    // case-sensitive.
    struct {
        std::vector<std::string> args;
        int status;
        std::string out;
    } const cases[] = {
        {{}, exit_usage, usage},
        {{"ad", amiga.str()}, exit_usage, usage},
        {{"x", amiga.str(), dos.str()}, exit_usage, "Unknown option; usage:\n" + usage},
        {{"AD", amiga.str(), dos.str()}, exit_usage, "Unknown option; usage:\n" + usage},
        {{"", amiga.str(), dos.str()}, exit_usage, "Unknown option; usage:\n" + usage},
        {{"--", "-x", amiga.str(), dos.str()}, exit_usage, "Unknown option; usage:\n" + usage},
        {{"-n", "ad", amiga.str()}, exit_usage, usage},
    };
    for (const auto& c : cases) {
        const auto r = run_kaldoc(c.args);
        // The empty row has no args[0] to read, so it gets a label of its own.
        const std::string what = c.args.empty() ? "(no arguments)" : c.args[0];
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_EQ(r.err, "") << what;
        EXPECT_EQ(test::snapshot(amiga.path()), before_a) << what;
        EXPECT_TRUE(fs::is_empty(dos.path())) << what;
    }
}

// Help wins over a complete conversion command wherever it stands: before or after the operands,
// inside a cluster as in "-nh", or shortened to "--he".
TEST(CommandLine, Help)
{
    TempDir amiga, dos;
    test::write_file(amiga.file("PHIL_03"), test::pattern(sizeof(player_info), 1));
    const auto before = test::snapshot(amiga.path());
    // The first element spells out its type, which gives the braced list its element type; the
    // plain braces after it are converted to that type.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-h"}, {"--help"}, {"--help", "da", amiga.str(), dos.str()},
          {"da", amiga.str(), dos.str(), "--help"}, {"-nh", "da", amiga.str(), dos.str()},
          {"da", amiga.str(), dos.str(), "--he"}}) {
        const std::string what = args.back();
        expect_help(run_kaldoc(args), what);
        EXPECT_EQ(test::snapshot(amiga.path()), before) << what;
        EXPECT_TRUE(fs::is_empty(dos.path())) << what;
    }
}

// Version takes the same precedence as help. "--vers" is the shortest form that works, because
// "--ver" also begins --verbose.
TEST(CommandLine, Version)
{
    TempDir amiga, dos;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, {"-n", "--version", "da", amiga.str(), dos.str()},
          {"da", amiga.str(), dos.str(), "--vers"}}) {
        const auto r = run_kaldoc(args);
        EXPECT_EQ(r.status, exit_ok) << args[0];
        // rfind with position 0 can match only at the very start, so this is a prefix test and
        // leaves the version number itself open.
        EXPECT_EQ(r.out.rfind("kaldoc ", 0), 0u) << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(fs::is_empty(amiga.path()));
        EXPECT_TRUE(fs::is_empty(dos.path()));
    }
}

// The options as parsed, spelled as their letters in the order n, b, v, t.
std::string letters(const Options& o)
{
    std::string s;
    s += o.dry_run ? "n" : "";
    s += o.backup ? "b" : "";
    // verbose is a count, not a flag: "-v" gives "v" and "-vv" would give "vv".
    s += std::string(static_cast<std::size_t>(o.verbose), 'v');
    s += o.table ? "t" : "";
    return s;
}

// Options take effect in reading order until one decides the outcome: "--h --foo" is help, but
// "--foo --help" is an error. A long option may be shortened while it fits one name only, and it
// is resolved before its argument is refused, so "--t=" is reported as '--table'. Operands are
// checked after that: their number, the mode letter, then the folders with the Amiga one first.
// Thus "x" with two empty folders is an unknown mode, not an empty folder.
TEST(ParseCommandLine, OptionsOperandsAndUsageErrors)
{
    using Action = Command::Action;
    using Usage = Command::Usage;
    using Args = std::vector<std::string>;
    const Args three = {"ad", "a", "d"};
    struct {
        Args args;
        Action action;
        std::string options;
        Args operands; // checked for a conversion only
        // Rows may end before this member. No message is then expected, as for a command with too
        // few operands, where the usage text alone is the answer.
        std::string error{};
        Usage usage = Usage::text;
    } const cases[] = {
        // Anywhere among the operands, alone or combined, long or short.
        {{"ad", "a", "d"}, Action::convert, "", three},
        {{"-n", "ad", "a", "d"}, Action::convert, "n", three},
        {{"ad", "-b", "a", "d"}, Action::convert, "b", three},
        {{"ad", "a", "d", "-v"}, Action::convert, "v", three},
        {{"ad", "a", "-t", "d"}, Action::convert, "t", three},
        {{"-nbvt", "ad", "a", "d"}, Action::convert, "nbvt", three},
        {{"-tv", "ad", "a", "-bn", "d"}, Action::convert, "nbvt", three},
        {{"-nn", "-n", "ad", "a", "d"}, Action::convert, "n", three},
        {{"--dry-run", "--backup", "ad", "a", "d", "--verbose", "--table"}, Action::convert, "nbvt", three},
        {{"--dry", "--b", "--verb", "--t", "ad", "a", "d"}, Action::convert, "nbvt", three},
        // "--" ends the options; "-" is an operand.
        {{"--", "ad", "-x", "d"}, Action::convert, "", {"ad", "-x", "d"}},
        {{"-n", "--", "ad", "-b", "--"}, Action::convert, "n", {"ad", "-b", "--"}},
        {{"ad", "--", "--help", "d"}, Action::convert, "", {"ad", "--help", "d"}},
        {{"ad", "-", "-"}, Action::convert, "", {"ad", "-", "-"}},
        {{"ad", "a", "d", "more", "-v"}, Action::convert, "v", {"ad", "a", "d", "more"}},
        // Help and version anywhere before "--"; the first decisive option wins.
        {{"ad", "a", "d", "--help"}, Action::help, "", {}},
        {{"-n", "-h", "ad", "a", "d"}, Action::help, "", {}},
        {{"-nhx"}, Action::help, "", {}},
        {{"--h", "--foo"}, Action::help, "", {}},
        {{"--version", "-x"}, Action::version, "", {}},
        {{"ad", "-n", "--versi", "a", "d"}, Action::version, "", {}},
        {{"-V"}, Action::usage_error, "", {}, "invalid option -- 'V'"},
        {{"--foo", "--help"}, Action::usage_error, "", {}, "unrecognized option '--foo'"},
        {{"--", "--help"}, Action::usage_error, "", {}},
        // Refused options.
        {{"ad", "a", "d", "-x"}, Action::usage_error, "", {}, "invalid option -- 'x'"},
        {{"-nbx", "ad", "a", "d"}, Action::usage_error, "", {}, "invalid option -- 'x'"},
        {{"--foo", "ad", "a", "d"}, Action::usage_error, "", {}, "unrecognized option '--foo'"},
        {{"--foo=bar"}, Action::usage_error, "", {}, "unrecognized option '--foo=bar'"},
        {{"--dry-runs"}, Action::usage_error, "", {}, "unrecognized option '--dry-runs'"},
        {{"---"}, Action::usage_error, "", {}, "unrecognized option '---'"},
        {{"--="}, Action::usage_error, "", {}, "unrecognized option '--='"},
        {{"--ver"}, Action::usage_error, "", {}, "option '--ver' is ambiguous; possibilities: '--verbose' '--version'"},
        {{"--table=1"}, Action::usage_error, "", {}, "option '--table' doesn't allow an argument"},
        {{"--t=", "ad", "a", "d"}, Action::usage_error, "", {}, "option '--table' doesn't allow an argument"},
        // The operands as always: too few, a mode letter, a set name, and
        // now empty folders.
        {{}, Action::usage_error, "", {}},
        {{"-n", "ad", "a"}, Action::usage_error, "", {}},
        {{"x", "a", "d"}, Action::usage_error, "", {}, "", Usage::unknown_mode},
        {{"", "a", "d"}, Action::usage_error, "", {}, "", Usage::unknown_mode},
        {{"x", "", ""}, Action::usage_error, "", {}, "", Usage::unknown_mode},
        {{"ad/x", "a", "d"}, Action::usage_error, "", {}, "ad/x: a level set name cannot contain a path separator",
         Usage::none},
        {{"da", "", "d"}, Action::usage_error, "", {}, "the Amiga folder is empty"},
        {{"ad", "a", ""}, Action::usage_error, "", {}, "the DOS folder is empty"},
        {{"-n", "adl07", "", ""}, Action::usage_error, "", {}, "the Amiga folder is empty"},
        {{"ad", "/", "/"}, Action::convert, "", {"ad", "/", "/"}},
    };
    for (const auto& c : cases) {
        std::string what;
        // Brackets keep empty arguments visible in a failure: "", "a", "d" is shown as [][a][d].
        for (const auto& a : c.args)
            what += "[" + a + "]";
        Command command;
        // Old values go in on purpose. The parser has to replace the operands, not append to them,
        // and has to clear the message even when it succeeds or has nothing to say.
        command.operands = {"stale"};
        std::string why = "stale";
        const bool ok = parse_command_line(c.args, command, why);
        // Help and version count as success; only a usage error returns false.
        EXPECT_EQ(ok, c.action != Action::usage_error) << what;
        EXPECT_EQ(command.action, c.action) << what;
        EXPECT_EQ(why, c.error) << what;
        // Options and operands mean something only for a conversion. The row "-n -h ad a d" lists
        // no options although -n was read first, and that is not compared.
        if (c.action == Action::convert) {
            EXPECT_EQ(letters(command.options), c.options) << what;
            EXPECT_EQ(command.operands, c.operands) << what;
        }
        if (c.action == Action::usage_error) {
            EXPECT_EQ(command.usage, c.usage) << what;
        }
    }
}

// A usage error touches nothing: its line on standard error, the usage on
// standard output, status 2, even where a conversion would have run.
TEST(CommandLine, UsageErrorsTouchNothing)
{
    TempDir amiga, dos;
    test::write_file(amiga.file("PHIL_03"), test::pattern(sizeof(player_info), 1));
    // With all three records in place, either direction has its input and would overwrite files in
    // the other folder. That is why both folders need a snapshot here.
    test::write_file(dos.file("PLAYER.LST"), test::pattern(sizeof(PlayerList), 2));
    test::write_file(dos.file("HALLFAME.LST"), test::pattern(sizeof(HallFame), 3));
    const auto before_a = test::snapshot(amiga.path());
    const auto before_d = test::snapshot(dos.path());
    const std::string a = amiga.str(), d = dos.str(), usage(usage_lines);

    struct {
        std::vector<std::string> args;
        std::string err;
    } const cases[] = {
        {{"--foo", "da", a, d}, "kaldoc: unrecognized option '--foo'\n"},
        {{"da", a, d, "-x"}, "kaldoc: invalid option -- 'x'\n"},
        {{"-nx", "ad", a, d}, "kaldoc: invalid option -- 'x'\n"},
        {{"ad", a, d, "--ver"}, "kaldoc: option '--ver' is ambiguous; possibilities: '--verbose' '--version'\n"},
        {{"da", a, d, "--table=yes"}, "kaldoc: option '--table' doesn't allow an argument\n"},
        // Without the check these would read /PHIL_03 and /PLAYER.LST.
        {{"ad", "", d}, "kaldoc: the Amiga folder is empty\n"},
        {{"da", a, ""}, "kaldoc: the DOS folder is empty\n"},
        {{"-n", "--", "ad", "", ""}, "kaldoc: the Amiga folder is empty\n"},
    };
    for (const auto& c : cases) {
        const auto r = run_kaldoc(c.args);
        EXPECT_EQ(r.status, exit_usage) << c.err;
        EXPECT_EQ(r.err, c.err);
        // The reason is on standard error, so standard output holds the usage without the "Unknown
        // option" line that a wrong mode letter gets.
        EXPECT_EQ(r.out, usage) << c.err;
        EXPECT_EQ(test::snapshot(amiga.path()), before_a) << c.err;
        EXPECT_EQ(test::snapshot(dos.path()), before_d) << c.err;
    }
}

// -t prints the table of the block read or built instead of the report;
// the files come out as without it.
TEST(CommandLine, TableInsteadOfTheReport)
{
    // The third folder, plain, receives the same conversion without -t and is the reference for
    // the files written with it.
    TempDir amiga, dos, plain;
    test::write_file(amiga.file("PHIL_03"), test::pattern(sizeof(player_info), 7));
    player_info info{};
    ASSERT_TRUE(read_record(amiga.file("PHIL_03"), info));
    ASSERT_EQ(run_kaldoc({"ad", amiga.str(), plain.str()}).status, exit_ok);

    const auto to_dos = run_kaldoc({"ad", amiga.str(), dos.str(), "-t"});
    EXPECT_EQ(to_dos.status, exit_ok) << to_dos.err;
    EXPECT_EQ(to_dos.err, "");
    EXPECT_EQ(to_dos.out, table(info));
    EXPECT_EQ(test::snapshot(dos.path()), test::snapshot(plain.path()));

    const auto to_amiga = run_kaldoc({"--table", "da", amiga.str(), dos.str()});
    EXPECT_EQ(to_amiga.status, exit_ok) << to_amiga.err;
    // Read again after the run, because this run has just rebuilt PHIL_03 from the DOS files. The
    // expected table is that of the new block.
    ASSERT_TRUE(read_record(amiga.file("PHIL_03"), info));
    EXPECT_EQ(to_amiga.out, table(info));
    // The pattern block does not come back the same from its trip through the DOS files. The two
    // tables therefore differ, and printing the block that was there before the run would be
    // noticed.
    EXPECT_NE(to_amiga.out, to_dos.out) << "the block built anew, not the one read before";
}

// -t with a mode and one folder shows that side's players and writes
// nothing: the Amiga block as it is, or the block a DOS set makes.
TEST(CommandLine, TableOfOneSideAlone)
{
    TempDir amiga, dos;
    test::write_file(amiga.file("PHIL_03"), test::pattern(sizeof(player_info), 7));
    player_info info{};
    ASSERT_TRUE(read_record(amiga.file("PHIL_03"), info));
    const auto before_a = test::snapshot(amiga.path());
    // With -t two operands are enough, and the single folder belongs to the side the mode names as
    // its source: Amiga for "ad", DOS for "da".
    const auto seen = run_kaldoc({"-t", "ad", amiga.str()});
    EXPECT_EQ(seen.status, exit_ok) << seen.err;
    EXPECT_EQ(seen.err, "");
    EXPECT_EQ(seen.out, table(info));
    EXPECT_EQ(test::snapshot(amiga.path()), before_a);

    // The DOS set is made in process and saved as set 07 only. The same functions then build the
    // block whose table "da07" should print, so nothing has to be converted on disk.
    PlayerList players{};
    HallFame fame{};
    amiga_to_dos(info, players, fame);
    test::write_record(dos.file("PLAYER.L07"), players);
    test::write_record(dos.file("HALLFAME.L07"), fame);
    player_info built{};
    dos_to_amiga(players, fame, built);
    const auto before_d = test::snapshot(dos.path());
    const auto set = run_kaldoc({"da07", dos.str(), "--table"});
    EXPECT_EQ(set.status, exit_ok) << set.err;
    EXPECT_EQ(set.err, "");
    EXPECT_EQ(set.out, table(built));
    EXPECT_EQ(test::snapshot(dos.path()), before_d);

    // The default set is not there; one folder without -t is still too few.
    const auto missing = run_kaldoc({"-t", "da", dos.str()});
    // The command itself is well formed, so a missing input gives exit_failure and not exit_usage.
    // Both missing files are named, not just the first.
    EXPECT_EQ(missing.status, exit_failure);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "kaldoc: " + dos.file("PLAYER.LST") + ": No such file or directory\n" + "kaldoc: " +
                               dos.file("HALLFAME.LST") + ": No such file or directory\n");
    const auto too_few = run_kaldoc({"ad", amiga.str()});
    EXPECT_EQ(too_few.status, exit_usage);
    EXPECT_EQ(test::snapshot(dos.path()), before_d);
    EXPECT_EQ(test::snapshot(amiga.path()), before_a);
}

// The folders given the wrong way round: after the missing input, a line
// that says so, naming the folder that holds the other edition's files.
TEST(CommandLine, SaysWhenTheFoldersLookSwapped)
{
    TempDir amiga, dos, empty;
    test::write_file(amiga.file("PHIL_03"), test::pattern(sizeof(player_info), 7));
    // This run puts PLAYER.LST and HALLFAME.LST into the DOS folder, while the Amiga folder keeps
    // only PHIL_03. Each folder now shows clearly which edition it holds.
    ASSERT_EQ(run_kaldoc({"ad", amiga.str(), dos.str()}).status, exit_ok);
    const std::string swapped = "the folders look swapped: the Amiga folder comes first, then the DOS folder\n";
    const std::string amiga_holds = "kaldoc: " + amiga.str() + ": holds PHIL_03 and no PLAYER.LST; " + swapped;
    const std::string dos_holds = "kaldoc: " + dos.str() + ": holds PLAYER.LST and no PHIL_03; " + swapped;
    // At most one hint follows the missing files. With both folders swapped it names the one given
    // in the DOS place, which holds PHIL_03, in either direction. When that one is empty, as in
    // the third row, it names the folder given in the Amiga place, which holds PLAYER.LST.
    struct {
        std::vector<std::string> args;
        std::string err;
    } const cases[] = {
        {{"ad", dos.str(), amiga.str()}, "kaldoc: " + dos.file("PHIL_03") + ": No such file or directory\n" + amiga_holds},
        {{"da", dos.str(), amiga.str()},
         "kaldoc: " + amiga.file("PLAYER.LST") + ": No such file or directory\n" + "kaldoc: " +
             amiga.file("HALLFAME.LST") + ": No such file or directory\n" + amiga_holds},
        {{"ad", dos.str(), empty.str()}, "kaldoc: " + dos.file("PHIL_03") + ": No such file or directory\n" + dos_holds},
        // Nothing of the other edition where it does not belong: no hint.
        {{"ad", empty.str(), dos.str()}, "kaldoc: " + empty.file("PHIL_03") + ": No such file or directory\n"},
        {{"da", amiga.str(), empty.str()},
         "kaldoc: " + empty.file("PLAYER.LST") + ": No such file or directory\n" + "kaldoc: " +
             empty.file("HALLFAME.LST") + ": No such file or directory\n"},
    };
    for (const auto& c : cases) {
        const auto before_a = test::snapshot(amiga.path()), before_d = test::snapshot(dos.path());
        const auto r = run_kaldoc(c.args);
        EXPECT_EQ(r.status, exit_failure) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(r.err, c.err) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(test::snapshot(amiga.path()), before_a);
        EXPECT_EQ(test::snapshot(dos.path()), before_d);
    }
}

// The set name ends up inside a file name: "ad/x" has four characters, so its set would be "/x"
// and the file PLAYER.L/x, a path into another folder. Slash and backslash are both refused on
// every platform.
TEST(CommandLine, RefusesASeparatorInTheSetName)
{
    TempDir amiga, dos;
    test::write_file(amiga.file("PHIL_03"), test::pattern(sizeof(player_info), 1));
    for (const std::string mode : {"ad/x", "adl\\", "da/1"}) {
        const auto r = run_kaldoc({mode, amiga.str(), dos.str()});
        EXPECT_EQ(r.status, exit_usage) << mode;
        // This error prints no usage text, unlike the other usage errors, though the status is the
        // same.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "kaldoc: " + mode + ": a level set name cannot contain a path separator\n");
        EXPECT_TRUE(fs::is_empty(dos.path()));
    }
}

#ifndef _WIN32
// Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. The
// program has to survive that, report the failed write and return a status of its own.
TEST(CommandLine, StandardOutputClosedByItsReader)
{
    TempDir amiga, dos;
    test::write_file(amiga.file("PHIL_03"), test::pattern(sizeof(player_info), 7));
    int fds[2];
    // The read end is closed before the program starts. If it stayed open here, the short report
    // would fit into the pipe's buffer and the write would succeed.
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    // The write end must stay open until the program has been started with it; after that this
    // process no longer needs its copy.
    test::Running running({"ad", amiga.str(), dos.str()}, fds[1]);
    ::close(fds[1]);
    const test::Run r = running.wait();

    EXPECT_EQ(r.status, exit_failure) << "(-1: ended by a signal)";
    EXPECT_EQ(r.err, "kaldoc: standard output: Broken pipe\n");
    // The conversion stands even though its report could not be delivered: both files are there at
    // full size.
    EXPECT_EQ(fs::file_size(dos.file("PLAYER.LST")), sizeof(PlayerList));
    EXPECT_EQ(fs::file_size(dos.file("HALLFAME.LST")), sizeof(HallFame));
}
#endif

// An Amiga folder with a player block and a full set of level files.
void make_amiga(const TempDir& amiga)
{
    test::write_file(amiga.file("PHIL_03"), test::pattern(sizeof(player_info), 7));
    // The level list does not start at the beginning of PHIL_02 but after offset bytes, so the
    // file has to be that much longer than the list.
    test::write_file(amiga.file("PHIL_02"), test::pattern(offset + sizeof(LevelList), 8));
    for (unsigned i = 0; i < level_count; ++i) {
        // Level files are numbered in hexadecimal from 16 on: index 0 is PHIL_10 and index 110 is
        // PHIL_7E. Seven characters and the terminator fill the array; from index 240 on a third
        // digit would be needed, and the check on the returned length would fail.
        char name[8];
        ASSERT_EQ(std::snprintf(name, sizeof name, "PHIL_%02X", i + 16), 7);
        test::write_file(amiga.file(name), test::pattern(sizeof(amiga_level), 100 + i));
    }
}

// Which of the DOS files a mode writes: the first character picks the
// direction, the third asks for the levels, a length of 4 or 5 picks a set.
TEST(Dispatch, ModesPickDirectionLevelsAndSet)
{
    // The expected names are in sorted order to match the sorted listing below. "aa" and "adx"
    // show that the second letter is ignored and that a third one other than l adds nothing, while
    // "adl1" asks for the levels and picks set "l1" at once.
    struct {
        std::string mode;
        std::vector<std::string> written;
    } const cases[] = {
        {"a", {"HALLFAME.LST", "PLAYER.LST"}},
        {"ad", {"HALLFAME.LST", "PLAYER.LST"}},
        {"aa", {"HALLFAME.LST", "PLAYER.LST"}},
        {"adx", {"HALLFAME.LST", "PLAYER.LST"}},
        {"adl", {"HALLFAME.LST", "LEVEL.LST", "LEVELS.DAT", "PLAYER.LST"}},
        {"ad07", {"HALLFAME.L07", "PLAYER.L07"}},
        {"adl07", {"HALLFAME.L07", "LEVEL.L07", "LEVELS.D07", "PLAYER.L07"}},
        {"adl1", {"HALLFAME.Ll1", "LEVEL.Ll1", "LEVELS.Dl1", "PLAYER.Ll1"}},
    };
    for (const auto& c : cases) {
        // New folders for each mode, so files written by the mode before are not counted.
        TempDir amiga, dos;
        make_amiga(amiga);
        const auto r = run_kaldoc({c.mode, amiga.str(), dos.str()});
        EXPECT_EQ(r.status, exit_ok) << c.mode << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.mode;
        std::vector<std::string> written;
        for (const auto& e : fs::directory_iterator(dos.path()))
            written.push_back(e.path().filename().string());
        // directory_iterator gives no fixed order, so the names are sorted before they are
        // compared.
        std::sort(written.begin(), written.end());
        EXPECT_EQ(written, c.written) << c.mode;
    }
}

// Only the first letter sets the direction: "dd" converts to the Amiga just as "da" does.
TEST(Dispatch, DosToAmigaWithAnyChosenSecondLetter)
{
    for (const std::string mode : {"da", "dd"}) {
        TempDir amiga, dos;
        test::write_file(dos.file("PLAYER.LST"), Bytes(sizeof(PlayerList)));
        test::write_file(dos.file("HALLFAME.LST"), Bytes(sizeof(HallFame)));
        const auto r = run_kaldoc({mode, amiga.str(), dos.str()});
        EXPECT_EQ(r.status, exit_ok) << mode << ": " << r.err;
        EXPECT_EQ(fs::file_size(amiga.file("PHIL_03")), sizeof(player_info)) << mode;
        EXPECT_EQ(r.out.rfind("KALDORIM Amiga - DOS converter 1.0\n", 0), 0u) << mode;
    }
}

// The level step does not depend on the player step, and the status tells
// that one of them failed.
TEST(Dispatch, LevelsMoveEvenWhenThePlayersFail)
{
    TempDir amiga, dos;
    make_amiga(amiga);
    // PHIL_02 and the level files stay, so only the player step lacks its input.
    fs::remove(amiga.file("PHIL_03"));
    const auto r = run_kaldoc({"adl", amiga.str(), dos.str()});
    EXPECT_EQ(r.status, exit_failure);
    // The report belongs to the player step; the level step succeeds without printing anything.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kaldoc: " + amiga.file("PHIL_03") + ": No such file or directory\n");
    // LEVELS.DAT is the level records one after another with no header, so its size is an exact
    // multiple.
    EXPECT_EQ(fs::file_size(dos.file("LEVELS.DAT")), level_count * sizeof(dos_level));
    EXPECT_FALSE(fs::exists(dos.file("PLAYER.LST")));
}

TEST(Dispatch, BothStepsFailingGiveOneLineEach)
{
    TempDir amiga, dos;
    const auto r = run_kaldoc({"adl", amiga.str(), dos.str()});
    EXPECT_EQ(r.status, exit_failure);
    // The errors come in the order of the steps, players first. The level files are missing as
    // well, but the level step stops at PHIL_02 and adds no line for them.
    EXPECT_EQ(r.err, "kaldoc: " + amiga.file("PHIL_03") + ": No such file or directory\n" + "kaldoc: " +
                         amiga.file("PHIL_02") + ": No such file or directory\n");
    EXPECT_TRUE(fs::is_empty(dos.path()));
}

} // namespace
} // namespace kaldoc
