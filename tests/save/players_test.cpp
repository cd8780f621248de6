/*
 * Checks the player conversion between the Amiga block and the two DOS files in three layers.
 * Tables of hand-picked cases call amiga_to_dos and dos_to_amiga on records in memory. A second
 * implementation of the rules, working on plain bytes at fixed offsets, is then compared with both
 * functions on filled and seeded random data. Last, Saves puts such data into temporary folders
 * and runs adc, dac and the built program on them, with the same model giving the expected files.
 * Outputs are often filled with junk first, so that a byte the conversion leaves unwritten shows
 * up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "store/fileio.h"
#include "save/players.h"
#include "save/records.h"
#include "save/report.h"
#include "support.h"

namespace kaldoc {
namespace {

// The field is cleared first, so a shorter text ends in zeros. A text of N characters or more
// fills it without a terminator, which is how a full 8-character name is stored.
template <std::size_t N>
void put(char (&field)[N], std::string_view text)
{
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(N, text.size()));
}

// The size is passed explicitly, so zero bytes inside the record become part of the string.
// Comparisons therefore cover the padding too and do not stop at the first zero.
template <class Record>
std::string raw(const Record& record)
{
    return {reinterpret_cast<const char*>(&record), sizeof record};
}

// Takes all 113 state bytes, including the two past level 111. They are widened to unsigned so
// that a failed comparison prints numbers instead of characters.
std::vector<unsigned> levels_of(const Player& p)
{
    return {p.Levels, p.Levels + sizeof p.Levels};
}

// ---- Amiga to DOS --------------------------------------------------------------

// The DOS states rebuilt from a position and the three skipped slots.
TEST(AmigaToDosPlayers, StatesFromPositionAndSkippedLevels)
{
    // A case reads like this: position 40 with skips 12 and 30 solves levels 1 to 39, turns 12 and
    // 30 into skipped, and starts at 12, the first usable slot. Without a usable skip the start is
    // the position itself, raised to 1 from 0 and held at 113 from above.
    struct {
        std::uint16_t position;
        std::uint16_t skipped[3];
        unsigned solved_below;      // levels 1 .. solved_below - 1 are solved
        std::vector<unsigned> twos; // level numbers (1 to 113) marked skipped
        unsigned startup;
    } const cases[] = {
        {1, {0, 0, 0}, 1, {}, 1},
        {2, {0, 0, 0}, 2, {}, 2},
        {40, {12, 30, 0}, 40, {12, 30}, 12},
        {112, {5, 9, 0}, 112, {5, 9}, 5},
        {111, {0, 0, 0}, 111, {}, 111},
        {113, {0, 0, 0}, 112, {}, 113},
        {114, {0, 0, 0}, 112, {}, 113},
        {999, {0, 0, 0}, 112, {}, 113},
        {0xFFFF, {0, 0, 0}, 112, {}, 113},
        // Position 0 solves nothing and starts at level 1; a skip still counts.
        {0, {0, 0, 0}, 0, {}, 1},
        {0, {7, 0, 0}, 0, {7}, 7},
        // The first skipped slot wins the start, whatever the order of values.
        {30, {0, 0, 20}, 30, {20}, 20},
        {30, {20, 10, 0}, 30, {10, 20}, 20},
        {30, {0, 25, 3}, 30, {3, 25}, 25},
        {10, {50, 0, 0}, 10, {50}, 50},
        // 112 and 113 mark the two entries past the last level.
        {5, {113, 112, 111}, 5, {111, 112, 113}, 113},
        // Values no state byte stands for are ignored.
        {50, {114, 0xFFFF, 0x8000}, 50, {}, 50},
        {50, {200, 0, 9}, 50, {9}, 9},
        {0, {0, 114, 0}, 0, {}, 1},
    };
    for (const auto& c : cases) {
        player_info info{};
        // Any entry but the first would do: the result has to land in the player of the same
        // index.
        auto& s = info.player_status[3];
        s.position.set(c.position);
        for (int k = 0; k < 3; ++k)
            s.skipped[k].set(c.skipped[k]);
        PlayerList players{};
        HallFame fame{};
        // The junk shows whether the conversion writes the zeros too: levels neither solved nor
        // skipped must come out as 0, not be left alone.
        std::memset(&players, 0xAA, sizeof players);
        amiga_to_dos(info, players, fame);

        // Level n sits at index n - 1. The skips are entered after the solved levels because a
        // skipped level below the position counts as skipped, not solved. The bound of 111 keeps
        // the last two entries at 0 however large the position is, since only a skip can mark
        // them.
        std::vector<unsigned> expected(113, 0);
        for (unsigned n = 1; n < c.solved_below && n <= 111; ++n)
            expected[n - 1] = 1;
        for (unsigned n : c.twos)
            expected[n - 1] = 2;
        const Player& p = players.Player[3];
        EXPECT_EQ(levels_of(p), expected) << "position " << c.position;
        EXPECT_EQ(p.Startup_Level, c.startup) << "position " << c.position;
        EXPECT_EQ(p.Reserved1, 0);
        EXPECT_EQ(p.Zero, 0);
    }
}

// Hours above 255 do not fit the DOS byte and replace the whole time, so 256:01:02 becomes
// 255:59:59 and not 255:01:02. The finished flag needs the status to be exactly 15: 0xFF, which
// has the same low four bits set, gives 0.
TEST(AmigaToDosPlayers, NameTimeAndFinishedFlag)
{
    struct {
        std::uint16_t hours;
        std::uint8_t minutes, seconds, status;
        unsigned want_h, want_m, want_s, want_reserved2;
    } const cases[] = {
        {1, 2, 3, 0, 1, 2, 3, 0},
        {0, 0, 0, 15, 0, 0, 0, 1},
        {255, 59, 59, 1, 255, 59, 59, 0},
        {255, 200, 77, 14, 255, 200, 77, 0}, // minutes and seconds are not range tested
        {256, 1, 2, 15, 255, 59, 59, 1},
        {300, 0, 0, 16, 255, 59, 59, 0},
        {0x8000, 0, 0, 0xFF, 255, 59, 59, 0},
        {0xFFFF, 9, 9, 0x0F, 255, 59, 59, 1},
    };
    for (const auto& c : cases) {
        player_info info{};
        auto& s = info.player_status[19];
        s.hours.set(c.hours);
        s.minutes = c.minutes;
        s.seconds = c.seconds;
        s.status = c.status;
        // The Amiga block holds the name twice. This different text in the status entry proves
        // that the DOS name is taken from player_list.
        put(s.name, "IGNORED!");
        std::memcpy(info.player_list[19].name, "AB\0DEF\xFFH", 8);
        PlayerList players{};
        HallFame fame{};
        amiga_to_dos(info, players, fame);
        const Player& p = players.Player[19];
        EXPECT_EQ(std::string(p.Name, 8), std::string("AB\0DEF\xFFH", 8)) << "the name is copied whole";
        EXPECT_EQ(p.Zero, 0);
        EXPECT_EQ(p.Hours, c.want_h) << c.hours;
        EXPECT_EQ(p.Minutes, c.want_m) << c.hours;
        EXPECT_EQ(p.Seconds, c.want_s) << c.hours;
        EXPECT_EQ(p.Reserved2, c.want_reserved2) << int(c.status);
    }
}

// Columns count from the start of the time field: hours are characters 0 to 2, minutes 3 places
// further on at 4 and 5, seconds at 7 and 8. For "12:34:56 " that gives "12:", "4:" and "6 ", so
// 12, 4 and 6. A negative number keeps its low byte: -4 becomes 252, and hours of -1 become 255
// without touching minutes and seconds.
TEST(AmigaToDosPlayers, HallOfFameTimesAreParsedColumnByColumn)
{
    struct {
        std::string time; // the 9 bytes of the field
        unsigned h, m, s;
    } const cases[] = {
        {"012:34:56", 12, 34, 56},
        {"000:00:00", 0, 0, 0},
        {"255:59:59", 255, 59, 59},
        {"300:00:00", 255, 59, 59},
        {"256:01:02", 255, 59, 59},
        {"999:99:99", 255, 59, 59},
        {"255:61:99", 255, 61, 99},
        {"  7: 8: 9", 7, 8, 9},
        {"\t\n5:\v6:\r7", 5, 6, 7},
        {"-01:02:03", 255, 2, 3}, // negative hours are not above 255: low bytes
        {"+12:+3:-4", 12, 3, 252},
        {"-99:-9:-1", 157, 247, 255},
        {"abc:de:fg", 0, 0, 0},
        {"1x2:3y:4z", 1, 3, 4},
        {"- 5:+ :- ", 0, 0, 0},
        {"001202303", 1, 2, 3}, // the separators are never read
        {"12:34:56 ", 12, 4, 6},
        {std::string("1\0" "9:45:\0" "7", 9), 1, 45, 0}, // a zero byte ends a number
        {std::string(9, '\0'), 0, 0, 0},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.time.size(), 9u);
        // Each time is tried in all three places, because what follows differs: another entry
        // after the first two, the unused bytes after the third.
        for (std::size_t d = 0; d < 3; ++d) {
            player_info info{};
            // Digits all around the entry must not run into its numbers.
            std::memset(info.hall_of_fame, '7', sizeof info.hall_of_fame);
            std::memset(info.unused_zero, '7', sizeof info.unused_zero);
            // The zero sits in the name's last byte, so the text before it is "9ABCDEF". That has
            // no time at its end, and the entry must still be read by its columns.
            std::memcpy(info.hall_of_fame[d].name, "9ABCDEF\0", 8);
            std::memcpy(info.hall_of_fame[d].time, c.time.data(), 9);
            PlayerList players{};
            HallFame fame{};
            amiga_to_dos(info, players, fame);
            const ShortPlayer& sp = fame.ShortPlayer[d];
            EXPECT_EQ(std::string(sp.Name, 8), std::string("9ABCDEF\0", 8));
            EXPECT_EQ(sp.Zero, 0);
            EXPECT_EQ(sp.Hours, c.h) << testing::PrintToString(c.time) << " place " << d;
            EXPECT_EQ(sp.Minutes, c.m) << testing::PrintToString(c.time) << " place " << d;
            EXPECT_EQ(sp.Seconds, c.s) << testing::PrintToString(c.time) << " place " << d;
        }
    }
}

// Entries lie back to back with no zero between them. After the first entry's "03" comes the next
// name, "12345678", so a number read without a limit would take those digits as well.
TEST(AmigaToDosPlayers, NextEntryDigitsStayOutOfTheSeconds)
{
    player_info info{};
    std::memcpy(&info.hall_of_fame[0], "ABCDEFGH 001:02:03", 18);
    std::memcpy(&info.hall_of_fame[1], "12345678 004:05:06", 18);
    PlayerList players{};
    HallFame fame{};
    amiga_to_dos(info, players, fame);
    EXPECT_EQ(fame.ShortPlayer[0].Seconds, 3);
    EXPECT_EQ(fame.ShortPlayer[1].Seconds, 6);
    EXPECT_EQ(std::string(fame.ShortPlayer[1].Name, 8), "12345678");
}

// A name shorter than 8 characters moves the time left; the text up to its
// zero says where the name ends.
TEST(AmigaToDosPlayers, HallOfFameShortNameTakesTheTimeAtTheEnd)
{
    // In "BOB 039:59:59" the last ten characters are a space and the time, and what stands before
    // them is the name. "BOB 39:59:59" lacks an hour digit, so the fixed columns apply: the name
    // is the first 8 bytes, "BOB 39:5", and the hours are read from ":59", which gives 0.
    struct {
        std::string entry; // 18 bytes, zero-padded
        std::string name;  // 8 bytes
        unsigned h, m, s;
    } const cases[] = {
        {"BOB 039:59:59", "BOB", 39, 59, 59},
        {" 001:02:03", "", 1, 2, 3},
        {"A 255:00:01", "A", 255, 0, 1},
        {"ABCDEFG 012:34:56", "ABCDEFG", 12, 34, 56},
        {"X Y 010:20:30", "X Y", 10, 20, 30},
        {"12 3 001:02:03", "12 3", 1, 2, 3},
        {"BOB 300:00:00", "BOB", 255, 59, 59},
        {"ABCDEFGH 001:02:03", "ABCDEFGH", 1, 2, 3}, // 8 characters: the columns
        // Not the form: the fixed columns, as they always were.
        {"BOB 39:59:59", "BOB 39:5", 0, 0, 0},
        {"BOB 039:59:5", "BOB 039:", 9, 0, 0},
        {"BOB 039-59:59", "BOB 039-", 9, 0, 0},
        {"BOB 0x9:59:59", "BOB 0x9:", 9, 0, 0},
        {"BOB\t039:59:59", "BOB\t039:", 9, 0, 0},
        {"", "", 0, 0, 0},
    };
    for (const auto& c : cases) {
        player_info info{};
        std::memset(info.unused_zero, '7', sizeof info.unused_zero);
        // A shorter entry copies only its own characters, and the zeros already in info then mark
        // the end of the text. At 18 characters there is no zero in the entry.
        std::memcpy(&info.hall_of_fame[1], c.entry.data(), std::min<std::size_t>(18, c.entry.size()));
        PlayerList players{};
        HallFame fame{};
        amiga_to_dos(info, players, fame);
        const ShortPlayer& sp = fame.ShortPlayer[1];
        std::string want = c.name;
        // The padding is part of the check: for "BOB" the remaining five name bytes must be zero
        // and must not keep the start of the time.
        want.resize(8, '\0');
        EXPECT_EQ(std::string(sp.Name, 8), want) << c.entry;
        EXPECT_EQ(sp.Zero, 0);
        EXPECT_EQ(sp.Hours, c.h) << c.entry;
        EXPECT_EQ(sp.Minutes, c.m) << c.entry;
        EXPECT_EQ(sp.Seconds, c.s) << c.entry;
    }
}

// Every name of 0 to 8 characters comes back with its time.
TEST(PlayerRoundTrip, HallOfFameNamesOfAnyLengthSurvive)
{
    // Lengths 0 to 7 come back through the short form and length 8 through the fixed columns, so
    // the loop crosses the border between the two ways of reading.
    for (std::size_t length = 0; length <= 8; ++length) {
        const std::string name = std::string("GUNNHILD").substr(0, length);
        HallFame fame{};
        for (std::size_t d = 0; d < 3; ++d) {
            put(fame.ShortPlayer[d].Name, name);
            // The three places get 39:59:59, 255:00:01 and 00:00:00, so both ends of the hour
            // range are covered with each name length.
            fame.ShortPlayer[d].Hours = static_cast<std::uint8_t>(d == 0 ? 39 : d == 1 ? 255 : 0);
            fame.ShortPlayer[d].Minutes = static_cast<std::uint8_t>(d == 0 ? 59 : 0);
            fame.ShortPlayer[d].Seconds = static_cast<std::uint8_t>(d == 0 ? 59 : d == 1 ? 1 : 0);
        }
        PlayerList players{};
        player_info info{};
        // An empty list of notes means that no value was reported as lost. Only then can the
        // comparison of all bytes below be expected to hold.
        EXPECT_TRUE(dos_to_amiga(players, fame, info).empty());
        PlayerList players_back{};
        HallFame back{};
        EXPECT_TRUE(amiga_to_dos(info, players_back, back).empty());
        EXPECT_EQ(raw(back), raw(fame)) << "name of " << length << " characters";
    }
}

// What the other edition cannot hold is kept as before, and said, one note
// per value, naming the player.
TEST(PlayerNotes, EachValueTheOtherEditionCannotHold)
{
    // Notes for players come before those for the hall of fame. Players are numbered from 0 and
    // places from 1, so player_status[3] is "player 3" while hall_of_fame[2] is "place 3". A
    // missing name is written as "(no name)".
    player_info info{};
    put(info.player_list[0].name, "GUNNHILD");
    info.player_status[0].hours.set(301);
    info.player_status[0].minutes = 15;
    info.player_status[0].seconds = 42;
    info.player_status[3].skipped[1].set(200);
    info.player_status[3].skipped[2].set(113); // a state byte stands for it
    std::memcpy(&info.hall_of_fame[2], "BOB 301:15:42", 13);
    // Exactly 255:59:59 is the largest time that fits, so this entry must not produce a note.
    std::memcpy(&info.hall_of_fame[0], "ABCDEFGH 255:59:59", 18);
    PlayerList players{};
    HallFame fame{};
    EXPECT_EQ(amiga_to_dos(info, players, fame),
              (Notes{"player GUNNHILD: time 301:15:42 kept as 255:59:59, the most the DOS edition holds",
                     "player 3 (no name): skipped level 200 dropped, the DOS edition has no state for it",
                     "hall-of-fame place 3 BOB: time 301:15:42 kept as 255:59:59, the most the DOS edition holds"}));
    EXPECT_EQ(players.Player[0].Hours, 255);
    EXPECT_EQ(fame.ShortPlayer[2].Hours, 255);

    // All levels solved makes the players not changed below finished ones, who have nothing to
    // report.
    PlayerList dos{};
    for (Player& p : dos.Player)
        std::memset(p.Levels, state_solved, sizeof p.Levels);
    put(dos.Player[1].Name, "PHIL");
    // Indexes 1 to 4 are levels 2 to 5. Three skips fit, so level 5 is the one too many. The
    // position stops there, and the solved levels 6 to 111, 106 of them, are lost.
    for (const std::size_t b : {1, 2, 3, 4})
        dos.Player[1].Levels[b] = state_skipped;
    put(dos.Player[2].Name, "ODA");
    for (const std::size_t b : {7, 8, 9, 109})
        dos.Player[2].Levels[b] = state_skipped;
    // Level 111 is open, so no solved level follows the fourth skip at 110. The note then ends
    // after the position and counts nothing.
    dos.Player[2].Levels[110] = state_open;
    HallFame dos_fame{};
    put(dos_fame.ShortPlayer[1].Name, "EIRIK");
    // 100 minutes need three digits where the text has two, so the result no longer has the form
    // hhh:mm:ss that the way back looks for.
    dos_fame.ShortPlayer[1].Minutes = 100;
    player_info built{};
    EXPECT_EQ(dos_to_amiga(dos, dos_fame, built),
              (Notes{"player PHIL: level 5 is a fourth skipped level, which the Amiga edition cannot hold: the "
                     "player stands at level 5, and the 106 levels solved after it are not carried",
                     "player ODA: level 110 is a fourth skipped level, which the Amiga edition cannot hold: the "
                     "player stands at level 110",
                     "hall-of-fame place 2 EIRIK: time 000:100:00 does not fit the Amiga edition's hhh:mm:ss text "
                     "and will not read back"}));
    EXPECT_EQ(built.player_status[1].position.get(), 5);
}

// ---- DOS to Amiga --------------------------------------------------------------

// A player whose states stop at `position` (1 to 111), or who finished.
Player player_at(unsigned position, std::string_view name = "PLAYER", unsigned h = 0, unsigned m = 0,
                 unsigned s = 0)
{
    // The levels after the open one stay solved, so the position comes out right only if the scan
    // stops at the first open level. Any position outside 1 to 111 leaves all levels solved, which
    // converts to 999. Callers that need 0 or 112 change the states afterwards.
    Player p{};
    put(p.Name, name);
    std::memset(p.Levels, state_solved, level_count);
    if (position >= 1 && position <= level_count)
        p.Levels[position - 1] = state_open;
    p.Hours = static_cast<std::uint8_t>(h);
    p.Minutes = static_cast<std::uint8_t>(m);
    p.Seconds = static_cast<std::uint8_t>(s);
    return p;
}

// The scan walks up from level 1 and stops at a 0 or at a fourth 2. A 1 or 2 moves the position to
// the next level; other values are passed over without moving it. In 1,2,2,2,2,1 the skips are 2,
// 3 and 4, and level 5 stops the scan. Passing level 111 gives 112 when there are skips and 999
// when there are none.
TEST(DosToAmigaPlayers, LevelScan)
{
    struct {
        const char* what;
        std::vector<std::uint8_t> start; // the first states
        std::uint8_t rest;               // every later one up to level 111
        std::vector<std::pair<unsigned, std::uint8_t>> at; // level, state
        unsigned position;
        std::vector<unsigned> skipped;
        unsigned status;
    } const cases[] = {
        {"all 0", {}, 0, {}, 1, {0, 0, 0}, 0},
        {"all 1", {}, 1, {}, 999, {0, 0, 0}, 15},
        {"2 at 5 and 9", {}, 1, {{5, 2}, {9, 2}}, 112, {5, 9, 0}, 1},
        {"1,2,2,2,2,1", {1, 2, 2, 2, 2, 1}, 1, {}, 5, {2, 3, 4}, 0},
        {"1,1,3,0", {1, 1, 3, 0}, 1, {}, 4, {0, 0, 0}, 0},
        {"3,3,1,0", {3, 3, 1, 0}, 1, {}, 4, {0, 0, 0}, 0},
        {"no 0, 1 or 2", {}, 3, {}, 0, {0, 0, 0}, 0},
        {"all 255", {}, 255, {}, 0, {0, 0, 0}, 0},
        {"1 then others", {1}, 7, {}, 2, {0, 0, 0}, 0},
        {"three skips, then 2 at 111", {2, 2, 2}, 1, {{111, 2}}, 111, {1, 2, 3}, 0},
        {"one skip at 111", {}, 1, {{111, 2}}, 112, {111, 0, 0}, 1},
        {"3 at level 111", {}, 1, {{111, 3}}, 111, {0, 0, 0}, 0},
        {"all 2", {}, 2, {}, 4, {1, 2, 3}, 0},
        {"0 at 111", {}, 1, {{111, 0}}, 111, {0, 0, 0}, 0},
        {"0 first", {0}, 1, {}, 1, {0, 0, 0}, 0},
        {"2, others, 0", {2, 9, 9, 0}, 1, {}, 4, {1, 0, 0}, 0},
    };
    for (const auto& c : cases) {
        PlayerList players{};
        // The other players are put at level 1 with valid states, and player 6 is checked at its
        // own index, so a mix-up of players would show.
        for (auto& p : players.Player)
            p = player_at(1);
        Player& p = players.Player[6];
        // The order builds up the case: first the filler for all 111 levels, then the given
        // opening states, then single levels, each overwriting what came before.
        std::memset(p.Levels, c.rest, level_count);
        std::copy(c.start.begin(), c.start.end(), p.Levels);
        for (const auto& [level, state] : c.at)
            p.Levels[level - 1] = state;
        // Never read: the entries past the last level, and the DOS-only bytes.
        p.Levels[111] = 0;
        p.Levels[112] = 2;
        p.Reserved1 = 9;
        p.Startup_Level = 77;
        p.Reserved2 = 1;
        HallFame fame{};
        player_info info{};
        dos_to_amiga(players, fame, info);
        const auto& s = info.player_status[6];
        EXPECT_EQ(s.position.get(), c.position) << c.what;
        EXPECT_EQ((std::vector<unsigned>{s.skipped[0].get(), s.skipped[1].get(), s.skipped[2].get()}), c.skipped)
            << c.what;
        // The status follows from the position: 15 for 999, 1 for 112 and 0 for everything else.
        EXPECT_EQ(s.status, c.status) << c.what;
        EXPECT_EQ(s.reserved, 1) << c.what;
    }
}

// Checks the same player in every place the Amiga block keeps him: ranking text, status entry and
// name list. Position 12 puts him first because the others stand at level 1.
TEST(DosToAmigaPlayers, TextsAndWordsOfOnePlayer)
{
    PlayerList players{};
    for (auto& p : players.Player)
        p = player_at(1, "OTHER");
    players.Player[0] = player_at(12, "ABCDEFGH", 1, 2, 3);
    HallFame fame{};
    put(fame.ShortPlayer[0].Name, "ABCDEFGH");
    fame.ShortPlayer[0].Hours = 255;
    fame.ShortPlayer[0].Minutes = 59;
    fame.ShortPlayer[0].Seconds = 59;
    player_info info{};
    dos_to_amiga(players, fame, info);

    EXPECT_EQ(raw(info.player_ranking[0]), "012 ABCDEFGH 001:02:03");
    EXPECT_EQ(raw(info.hall_of_fame[0]), "ABCDEFGH 255:59:59");
    const auto& s = info.player_status[0];
    const std::string bytes = raw(s);
    // Words are stored with the high byte first, so 1 hour is 00 01 at offset 16 of the status
    // entry and position 12 is 00 0C at offset 20. The raw bytes are compared because reading
    // through get() could not tell the byte order.
    EXPECT_EQ(bytes.substr(16, 2), std::string("\x00\x01", 2));
    EXPECT_EQ(s.minutes, 2);
    EXPECT_EQ(s.seconds, 3);
    EXPECT_EQ(bytes.substr(20, 2), std::string("\x00\x0C", 2));
    EXPECT_EQ(std::string(s.name, 8), "ABCDEFGH");
    EXPECT_EQ(raw(info.player_list[0]), std::string("\x00\x00", 2) + "ABCDEFGH");
    // The number of a list entry is its index from 0, so the last of the 20 entries holds 0x0013.
    EXPECT_EQ(raw(info.player_list[19]).substr(0, 2), std::string("\x00\x13", 2));
}

// Texts shorter than their field end in zero bytes; longer ones are cut.
TEST(DosToAmigaPlayers, TextFieldsAreCutOrZeroFilled)
{
    // A ranking text has room for 22 characters and a hall-of-fame text for 18. "999 ABCDEFGH
    // 255:200:255" has 24 and loses its last two, leaving "255:200:2". An empty name still keeps
    // its separating space, which is why one ranking text has two spaces in a row.
    struct {
        std::string name; // the 8 bytes of Name
        std::uint8_t zero;
        unsigned position, h, m, s;
        std::string ranking, fame;
    } const cases[] = {
        {"ABCDEFGH", 0, 12, 1, 2, 3, "012 ABCDEFGH 001:02:03", "ABCDEFGH 001:02:03"},
        {"ABCDEFGH", 'X', 12, 1, 2, 3, "012 ABCDEFGH 001:02:03", "ABCDEFGH 001:02:03"},
        {std::string("AB\0DEFGH", 8), 0, 3, 0, 0, 0, std::string("003 AB 000:00:00\0\0\0\0\0\0", 22),
         std::string("AB 000:00:00\0\0\0\0\0\0", 18)},
        {std::string(8, '\0'), 0, 2, 10, 20, 30, std::string("002  010:20:30\0\0\0\0\0\0\0\0", 22),
         std::string(" 010:20:30\0\0\0\0\0\0\0\0", 18)},
        {"ABCDEFGH", 0, 999, 255, 200, 255, "999 ABCDEFGH 255:200:2", "ABCDEFGH 255:200:2"},
        {"ABCDEFGH", 0, 7, 9, 100, 5, "007 ABCDEFGH 009:100:0", "ABCDEFGH 009:100:0"},
        {"ABCDEFGH", 0, 7, 9, 1, 100, "007 ABCDEFGH 009:01:10", "ABCDEFGH 009:01:10"},
    };
    for (const auto& c : cases) {
        PlayerList players{};
        for (auto& p : players.Player)
            p = player_at(1, "OTHER");
        Player& p = players.Player[0];
        p = player_at(c.position, "", c.h, c.m, c.s);
        std::memcpy(p.Name, c.name.data(), 8);
        // The byte after the name is not always zero here. An 'X' in it must not appear in the
        // texts, so the name has to be limited to 8 characters and not read up to a zero.
        p.Zero = c.zero;
        HallFame fame{};
        std::memcpy(fame.ShortPlayer[1].Name, c.name.data(), 8);
        fame.ShortPlayer[1].Zero = c.zero;
        fame.ShortPlayer[1].Hours = static_cast<std::uint8_t>(c.h);
        fame.ShortPlayer[1].Minutes = static_cast<std::uint8_t>(c.m);
        fame.ShortPlayer[1].Seconds = static_cast<std::uint8_t>(c.s);
        player_info info{};
        // With junk in every byte beforehand, the zeros expected after short texts and in the
        // unused part prove that the conversion wrote them.
        std::memset(&info, 0xEE, sizeof info);
        dos_to_amiga(players, fame, info);
        EXPECT_EQ(raw(info.player_ranking[0]), c.ranking) << testing::PrintToString(c.name);
        EXPECT_EQ(raw(info.hall_of_fame[1]), c.fame) << testing::PrintToString(c.name);
        // The tables keep the 8 bytes as they are.
        EXPECT_EQ(std::string(info.player_list[0].name, 8), c.name);
        EXPECT_EQ(std::string(info.player_status[0].name, 8), c.name);
        // A place with no name still gets a text: a space and a zero time make 10 characters, and
        // 8 zeros fill the entry.
        EXPECT_EQ(raw(info.hall_of_fame[0]), std::string(" 000:00:00") + std::string(8, '\0'));
        // The entries end at byte 1134 of the 2048, which leaves 914 bytes that must be zero.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.unused_zero), 914), std::string(914, '\0'));
    }
}

// Runs the built block through report() and so checks both together. A mistake in the texts' zero
// padding shows as a missing right-hand column.
TEST(DosToAmigaPlayers, ReportShowsTheBuiltBlock)
{
    PlayerList players{};
    for (unsigned i = 0; i < player_count; ++i)
        players.Player[i] = player_at(3, "PLAYER" + std::to_string(10 + i));
    Player& p = players.Player[0];
    // Position 0 makes player_at leave all levels solved. The two skips added next turn what would
    // be 999 into 112.
    p = player_at(0, "ABCDEFGH", 1, 2, 3);
    p.Levels[4] = state_skipped;
    p.Levels[8] = state_skipped;
    players.Player[1] = player_at(0, "FINISHED");
    players.Player[2] = player_at(1, "X");
    players.Player[3] = player_at(3, "SHORT");
    HallFame fame{};
    player_info info{};
    dos_to_amiga(players, fame, info);
    const auto lines = test::lines(report(info));
    ASSERT_GT(lines.size(), 34u);
    // Ranks: 999, 112, the players at 3 in player order, then X at 1.
    EXPECT_EQ(lines[4], "999 FINISHED 000:00:00    003 PLAYER21 000:00:00");
    EXPECT_EQ(lines[5], "112 ABCDEFGH 001:02:03    003 PLAYER22 000:00:00");
    EXPECT_EQ(lines[6], "003 SHORT 000:00:00"); // its zero byte hides the right column
    EXPECT_EQ(lines[13], "003 PLAYER20 000:00:00    001 X 000:00:00");
    EXPECT_EQ(lines[23], "stat:01:01 skipped:005,009,000 name:ABCDEFGH time:001:02:03 pos:112");
    EXPECT_EQ(lines[24], "stat:01:0f skipped:000,000,000 name:FINISHED time:000:00:00 pos:999");
}

// Ranking: the players' numbers from the top.
std::vector<unsigned> ranking_order(const player_info& info)
{
    // The player's number is read from the last two characters of an 8-character name such as
    // "PLAYER07". It works only on blocks whose names are built that way, and stoul throws if
    // there are no digits in that place.
    std::vector<unsigned> order;
    for (const auto& r : info.player_ranking)
        order.push_back(static_cast<unsigned>(std::stoul(std::string(r.name + 6, 2))));
    return order;
}

// A higher position ranks first, then the shorter time, then the lower player number. In the last
// case 999 comes before 112, and within each the shorter time leads, which gives players 11, 10,
// 9, 8 and then player 0 at position 50.
TEST(DosToAmigaPlayers, RankingOrder)
{
    struct Who {
        unsigned player, position, h, m, s;
    };
    struct {
        const char* what;
        Who others; // every player not named below
        std::vector<Who> players;
        std::vector<unsigned> top;
    } const cases[] = {
        {"positions 5, 10, 7, equal times",
         {0, 1, 0, 0, 0},
         {{0, 5, 1, 1, 1}, {1, 10, 1, 1, 1}, {2, 7, 1, 1, 1}},
         {1, 2, 0, 3, 4}},
        {"equal positions, different times",
         {0, 30, 3, 0, 0},
         {{0, 30, 2, 0, 0}, {1, 30, 1, 59, 59}, {2, 30, 1, 0, 1}, {3, 30, 1, 0, 0}, {4, 30, 0, 255, 255}},
         {4, 3, 2, 1, 0, 5, 6}},
        {"full ties keep player order",
         {0, 9, 1, 2, 3},
         {},
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
        {"the last player beats everyone", {0, 2, 0, 0, 0}, {{19, 3, 0, 0, 0}}, {19, 0, 1, 2}},
        {"finished, past the end, zero",
         {0, 50, 0, 0, 0},
         {{7, 0, 5, 0, 0}, {8, 112, 9, 0, 0}, {9, 112, 8, 0, 0}, {10, 999, 200, 0, 0}, {11, 999, 100, 0, 0}},
         {11, 10, 9, 8, 0}},
    };
    for (const auto& c : cases) {
        PlayerList players{};
        auto place = [&](unsigned i, unsigned position, unsigned h, unsigned m, unsigned s) {
            // Puts the number in two digits after PLAYER, so that the name has 8 characters and
            // ranking_order finds it.
            const std::string name = "PLAYER" + std::string(1, char('0' + i / 10)) + char('0' + i % 10);
            Player& p = players.Player[i];
            p = player_at(position, name, h, m, s);
            // player_at cannot make these two positions by itself. A skip at level 5 turns a
            // finished player into one at 112, and states of 5 throughout leave the position at 0.
            if (position == 112)
                p.Levels[4] = state_skipped;
            if (position == 0)
                std::memset(p.Levels, 5, level_count);
        };
        for (unsigned i = 0; i < player_count; ++i)
            place(i, c.others.position, c.others.h, c.others.m, c.others.s);
        for (const Who& w : c.players)
            place(w.player, w.position, w.h, w.m, w.s);
        HallFame fame{};
        player_info info{};
        dos_to_amiga(players, fame, info);
        const auto order = ranking_order(info);
        // Only as many places as the case lists are compared. The sorted copy further down covers
        // the rest by showing that all 20 numbers occur once.
        EXPECT_EQ(std::vector<unsigned>(order.begin(), order.begin() + static_cast<long>(c.top.size())), c.top)
            << c.what;
        auto sorted = order;
        std::sort(sorted.begin(), sorted.end());
        for (unsigned i = 0; i < player_count; ++i) {
            EXPECT_EQ(sorted[i], i) << c.what << ": every player ranks once";
            // Ranking must reorder the ranking texts alone: the name list and the status entries
            // stay in player order.
            EXPECT_EQ(info.player_list[i].number.get(), i);
            EXPECT_EQ(std::string(info.player_status[i].name + 6, 2), std::string(players.Player[i].Name + 6, 2));
        }
    }
}

// The result is 1 when the first time is strictly shorter and 0 otherwise, so equal times give 0.
// Minutes decide only when the hours are equal, and seconds only when both are. Hours count as
// unsigned here: 0x8000 is longer than 0x7FFF, although the report prints such a word as negative.
TEST(Shorter, ComparesHoursThenMinutesThenSeconds)
{
    struct {
        unsigned h1, m1, s1, h2, m2, s2;
        int result;
    } const cases[] = {
        {1, 0, 0, 0, 59, 59, 0},
        {0, 59, 59, 1, 0, 0, 1},
        {1, 2, 3, 1, 2, 3, 0},
        {0, 0, 0, 0, 0, 0, 0},
        {0, 0, 1, 0, 0, 2, 1},
        {0, 0, 2, 0, 0, 1, 0},
        {0, 1, 0, 0, 0, 59, 0},
        {0, 0, 59, 0, 1, 0, 1},
        {0, 100, 0, 0, 200, 0, 1}, // bytes are unsigned
        {0, 200, 0, 0, 100, 0, 0},
        {0, 0, 255, 0, 0, 0, 0},
        {256, 0, 0, 1, 0, 0, 0}, // the hours as numbers, not as stored
        {1, 0, 0, 256, 0, 0, 1},
        {255, 0, 0, 256, 0, 0, 1},
        {0x8000, 0, 0, 0x7FFF, 0, 0, 0},
        {0x7FFF, 0, 0, 0x8000, 0, 0, 1},
        {0xFFFF, 0, 0, 0xFFFF, 0, 1, 1},
    };
    for (const auto& c : cases) {
        // endian() wraps the hours as the block stores them, while minutes and seconds are plain
        // bytes. Stored, 256 is 01 00 and 1 is 00 01, so a comparison of unconverted words could
        // get the order wrong.
        EXPECT_EQ(shorter(endian(static_cast<std::uint16_t>(c.h1)), static_cast<std::uint8_t>(c.m1),
                          static_cast<std::uint8_t>(c.s1), endian(static_cast<std::uint16_t>(c.h2)),
                          static_cast<std::uint8_t>(c.m2), static_cast<std::uint8_t>(c.s2)),
                  c.result)
            << c.h1 << ":" << c.m1 << ":" << c.s1 << " against " << c.h2 << ":" << c.m2 << ":" << c.s2;
    }
}

// ---- Reference model ---------------------------------------------------------
//
// The conversion rules once more, on plain bytes at the offsets of the file
// layouts, with the numbers most significant byte first.

using Raw = std::vector<unsigned char>;

// Copies the record as unsigned bytes, so that the model can calculate with values above 127
// without a sign getting in.
template <class Record>
Raw raw_of(const Record& record)
{
    const auto* p = reinterpret_cast<const unsigned char*>(&record);
    return {p, p + sizeof record};
}

// A wrong size is reported as a failure, and the smaller of the two sizes is copied so that
// neither buffer is overrun. The missing rest stays zero.
template <class Record>
Record record_of(const Raw& bytes)
{
    Record r{};
    EXPECT_EQ(bytes.size(), sizeof r);
    std::memcpy(&r, bytes.data(), std::min(bytes.size(), sizeof r));
    return r;
}

// The high byte comes first: bytes 1 and 45 give 256 + 45 = 301. The model calculates this by hand
// so that it does not depend on the endian type being tested.
unsigned get16(const Raw& b, std::size_t at)
{
    return b[at] * 256u + b[at + 1];
}

// The reverse of get16 for values up to 65535; anything larger would lose its upper bits in the
// cast of v / 256.
void put16(Raw& b, std::size_t at, unsigned v)
{
    b[at] = static_cast<unsigned char>(v / 256);
    b[at + 1] = static_cast<unsigned char>(v % 256);
}

// The C library's own reading of a decimal number, on a copy that holds
// only the number's characters up to a zero byte.
int c_number(const Raw& b, std::size_t at, std::size_t length)
{
    // strtol skips leading white space, accepts a sign and stops at the first other character.
    // "+3" therefore gives 3, "3y" gives 3 and "de" gives 0. Copying at most length characters
    // keeps it from running into the next field.
    std::string text;
    for (std::size_t j = 0; j < length && b[at + j] != 0; ++j)
        text += static_cast<char>(b[at + j]);
    return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}

// Player i of the DOS file from entry i of the block's list and status.
void model_player(const Raw& a, std::size_t i, Raw& players)
{
    // A list entry is 10 bytes with the name after a 2-byte number. A status entry is 22 bytes:
    // status at 1, three skipped words from 2, the name at 8, hours at 16, minutes at 18, seconds
    // at 19 and the position at 20. A DOS player is 128 bytes.
    const std::size_t list = 440 + 10 * i, st = 640 + 22 * i, out = 128 * i;
    std::copy_n(a.begin() + static_cast<long>(list + 2), 8, players.begin() + static_cast<long>(out));
    const unsigned h = get16(a, st + 16);
    players[out + 9] = static_cast<unsigned char>(h > 255 ? 255 : h);
    players[out + 10] = h > 255 ? 59 : a[st + 18];
    players[out + 11] = h > 255 ? 59 : a[st + 19];

    const unsigned pos = get16(a, st + 20);
    // The states begin at byte 12 with level 1, so level n lies at 11 + n. Position 0 makes no
    // level smaller than itself, which leaves all of them open.
    for (unsigned level = 1; level <= 111; ++level)
        players[out + 11 + level] = level < pos ? 1 : 0;
    unsigned start = pos == 0 ? 1 : std::min(pos, 113u);
    bool first = true;
    // Runs after the solved levels so that a 2 replaces their 1. An unusable slot does not count
    // as the first: slots 200, 0 and 9 give a start of 9. The highest accepted value, 113, writes
    // byte 124, the last state.
    for (std::size_t k = 0; k < 3; ++k) {
        const unsigned x = get16(a, st + 2 + 2 * k);
        if (x == 0 || x > 113)
            continue;
        players[out + 11 + x] = 2;
        if (first)
            start = x;
        first = false;
    }
    players[out + 126] = static_cast<unsigned char>(start);
    players[out + 127] = a[st + 1] == 15 ? 1 : 0;
}

void model_amiga_to_dos(const Raw& a, Raw& players, Raw& fame)
{
    // 20 players of 128 bytes and 3 places of 12. Starting from zeros also sets the expected value
    // of the bytes that nothing below writes, such as the one after each name.
    players.assign(2560, 0);
    fame.assign(36, 0);
    for (std::size_t i = 0; i < 20; ++i)
        model_player(a, i, players);
    // A text "NAME hhh:mm:ss" with a name of 0 to 7 characters, ended by a
    // zero inside the entry.
    static const std::regex short_form("([\\s\\S]{0,7}) ([0-9]{3}):([0-9]{2}):([0-9]{2})");
    for (std::size_t d = 0; d < 3; ++d) {
        const std::size_t at = 1080 + 18 * d, out = 12 * d;
        std::string text;
        for (std::size_t j = 0; j < 18 && a[at + j] != 0; ++j)
            text += static_cast<char>(a[at + j]);
        std::smatch found;
        // The text must end in a zero inside the entry: 18 characters without one are a full entry
        // and go by columns. As the whole text has to match, the time can only be its last ten
        // characters, so a name may itself contain spaces, colons or digits.
        if (text.size() < 18 && std::regex_match(text, found, short_form)) {
            const std::string name = found[1].str();
            std::copy(name.begin(), name.end(), fame.begin() + static_cast<long>(out));
            const int h = std::stoi(found[2].str());
            fame[out + 9] = static_cast<unsigned char>(h > 255 ? 255 : h);
            fame[out + 10] = static_cast<unsigned char>(h > 255 ? 59 : std::stoi(found[3].str()));
            fame[out + 11] = static_cast<unsigned char>(h > 255 ? 59 : std::stoi(found[4].str()));
            continue;
        }
        std::copy_n(a.begin() + static_cast<long>(at), 8, fame.begin() + static_cast<long>(out));
        // Hours, minutes and seconds start at bytes 9, 13 and 16, so the separators at 12 and 15
        // are not read. The test against 255 is made on the signed number: -1 passes it and is
        // stored as 255 by the mask, with minutes and seconds kept.
        const int h = c_number(a, at + 9, 3), m = c_number(a, at + 13, 2), s = c_number(a, at + 16, 2);
        fame[out + 9] = static_cast<unsigned char>(h > 255 ? 255 : h & 0xFF);
        fame[out + 10] = static_cast<unsigned char>(h > 255 ? 59 : m & 0xFF);
        fame[out + 11] = static_cast<unsigned char>(h > 255 ? 59 : s & 0xFF);
    }
}

// Pads but does not cut: 5 in two places is "05", while 100 stays "100" and makes the whole text
// longer.
std::string digits(unsigned n, std::size_t width)
{
    std::string text = std::to_string(n);
    if (text.size() < width)
        text.insert(0, width - text.size(), '0');
    return text;
}

// Stops at the first zero or after 8 bytes, so the byte behind a full name is not taken into the
// text.
std::string text_name(const Raw& b, std::size_t at)
{
    std::string name;
    for (std::size_t j = 0; j < 8 && b[at + j] != 0; ++j)
        name += static_cast<char>(b[at + j]);
    return name;
}

// Writes the whole field in every case, either cutting the text at size or filling up with zeros.
void put_cut(Raw& b, std::size_t at, std::size_t size, const std::string& text)
{
    for (std::size_t j = 0; j < size; ++j)
        b[at + j] = j < text.size() ? static_cast<unsigned char>(text[j]) : 0;
}

// The position of the player whose record starts at byte `in`, and the
// skipped levels, three slots with 0 for an empty one.
unsigned model_scan(const Raw& players, std::size_t in, std::vector<unsigned>& skips)
{
    // The caller passes an empty skips, since its size decides which 2 is the fourth. For the
    // states 1,2,2,2,2,1 the position moves to 5 after level 4, and the fourth 2 at level 5 then
    // ends the loop with that value. If no 0, 1 or 2 occurs, the position stays 0.
    unsigned pos = 0;
    for (unsigned level = 1; level <= 111; ++level) {
        const unsigned state = players[in + 11 + level];
        if (state == 0 || (state == 2 && skips.size() == 3)) {
            pos = level;
            break;
        }
        if (state == 2)
            skips.push_back(level);
        if (state == 1 || state == 2)
            pos = level + 1;
    }
    // A position of 112 means that the scan went through level 111. Only a player without skips
    // counts as finished and gets 999.
    if (pos >= 112 && skips.empty())
        pos = 999;
    skips.resize(3, 0);
    return pos;
}

Raw model_dos_to_amiga(const Raw& players, const Raw& fame)
{
    // The filler is a value that the rules do not ask for, so a byte the model forgot would show
    // up as a difference instead of matching by chance.
    Raw a(2048, 0xA5);
    struct Line {
        unsigned pos, h, m, s;
        std::string text;
    };
    std::vector<Line> lines;
    for (std::size_t i = 0; i < 20; ++i) {
        const std::size_t in = 128 * i, st = 640 + 22 * i;
        std::vector<unsigned> skips;
        const unsigned pos = model_scan(players, in, skips);

        put16(a, 440 + 10 * i, static_cast<unsigned>(i));
        std::copy_n(players.begin() + static_cast<long>(in), 8, a.begin() + static_cast<long>(440 + 10 * i + 2));
        a[st] = 1;
        // Status 15 marks the finished player, 1 the one who reached the end with skips left, and
        // 0 all others.
        a[st + 1] = pos == 999 ? 15 : pos == 112 ? 1 : 0;
        for (std::size_t k = 0; k < 3; ++k)
            put16(a, st + 2 + 2 * k, skips[k]);
        std::copy_n(players.begin() + static_cast<long>(in), 8, a.begin() + static_cast<long>(st + 8));
        const unsigned h = players[in + 9], m = players[in + 10], s = players[in + 11];
        put16(a, st + 16, h);
        a[st + 18] = static_cast<unsigned char>(m);
        a[st + 19] = static_cast<unsigned char>(s);
        put16(a, st + 20, pos);
        // Position and times are kept as numbers beside the text, because the sort must compare
        // the real values and the text may be cut later.
        lines.push_back({pos, h, m, s,
                         digits(pos, 3) + " " + text_name(players, in) + " " + digits(h, 3) + ":" + digits(m, 2) +
                             ":" + digits(s, 2)});
    }
    // A stable sort leaves players with equal position and time in the order of the files, which
    // is the third ranking rule.
    std::stable_sort(lines.begin(), lines.end(), [](const Line& x, const Line& y) {
        if (x.pos != y.pos)
            return x.pos > y.pos;
        return std::tie(x.h, x.m, x.s) < std::tie(y.h, y.m, y.s);
    });
    for (std::size_t r = 0; r < 20; ++r)
        put_cut(a, 22 * r, 22, lines[r].text);
    for (std::size_t d = 0; d < 3; ++d) {
        const std::size_t in = 12 * d;
        put_cut(a, 1080 + 18 * d, 18,
                text_name(fame, in) + " " + digits(fame[in + 9], 3) + ":" + digits(fame[in + 10], 2) + ":" +
                    digits(fame[in + 11], 2));
    }
    // The three places end at 1080 + 3 * 18 = 1134, and from there on the block is zero.
    std::fill(a.begin() + 1134, a.end(), 0);
    return a;
}

// ---- Random and edge inputs --------------------------------------------------

class Inputs {
public:
    // A fixed seed gives the same sequence on every run, so the case number in a failure message
    // is enough to find the input again.
    explicit Inputs(unsigned seed) : gen_(seed) {}

    unsigned below(unsigned n) { return static_cast<unsigned>(gen_() % n); }
    unsigned char byte() { return static_cast<unsigned char>(gen_()); }

    // A word value that often lies near the limits the rules care about.
    unsigned near(unsigned centre, unsigned spread)
    {
        // A quarter of the values are any word, a quarter lie around the centre and half run from
        // 0 to just below centre + spread. near(112, 8) gives 104 to 120 in the second case. The
        // min keeps the unsigned subtraction from wrapping when the centre is smaller than the
        // spread.
        switch (below(4)) {
        case 0:
            return below(65536);
        case 1:
            return centre + below(2 * spread + 1) - std::min(centre, spread);
        default:
            return below(centre + spread);
        }
    }

    // Fills the block with random bytes, then bends the fields on which the rules branch. Purely
    // random words would nearly always lie far above the limits of 113 and 255 and test little
    // besides the caps.
    Raw amiga()
    {
        Raw a(2048);
        for (auto& b : a)
            b = byte();
        for (std::size_t i = 0; i < 20; ++i) {
            const std::size_t st = 640 + 22 * i;
            const unsigned special[] = {0, 1, 111, 112, 113, 114, 999, 0xFFFF};
            put16(a, st + 20, below(3) == 0 ? special[below(8)] : near(112, 8));
            for (std::size_t k = 0; k < 3; ++k)
                put16(a, st + 2 + 2 * k, below(3) == 0 ? 0 : near(113, 3));
            put16(a, st + 16, near(255, 2));
            if (below(2) == 0)
                a[st + 1] = below(2) == 0 ? 15 : static_cast<unsigned char>(below(16));
        }
        // 40 of the 50 characters are digits, so most times contain numbers, while blanks, signs
        // and other bytes still turn up. The -1 leaves out the literal's closing zero; zeros come
        // in separately, about one in 20.
        const char alphabet[] = "0123456789012345678901234567890123456789 \t\n\v+-:xA\xFF";
        for (std::size_t d = 0; d < 3; ++d)
            for (std::size_t j = 9; j < 18; ++j)
                a[1080 + 18 * d + j] =
                    below(20) == 0 ? 0 : static_cast<unsigned char>(alphabet[below(sizeof alphabet - 1)]);
        short_fame(a, alphabet);
        return a;
    }

    // Some hall-of-fame entries as a short name leaves them, a few of them
    // just off that form.
    template <std::size_t N>
    void short_fame(Raw& a, const char (&alphabet)[N])
    {
        // About a third of the entries are rewritten as name, space and time. A name of 8
        // characters makes the text 18 long, with no room for a zero, so this also produces full
        // entries that go by columns.
        for (std::size_t d = 0; d < 3; ++d) {
            if (below(3) != 0)
                continue;
            const std::size_t at = 1080 + 18 * d, length = below(9);
            std::string text;
            for (std::size_t j = 0; j < length; ++j)
                text += static_cast<char>(1 + below(255));
            text += ' ';
            for (const char c : std::string("ddd:dd:dd"))
                text += c == 'd' ? static_cast<char>('0' + below(10)) : c;
            // One text in eight gets one of its last ten characters replaced, which are the space
            // and the time, and so may just miss the short form.
            if (below(8) == 0)
                text[text.size() - 1 - below(10)] = alphabet[below(N - 1)];
            // After the closing zero the entry is filled with random bytes, which a correct reader
            // must ignore.
            for (std::size_t j = 0; j < 18; ++j)
                a[at + j] = j < text.size() ? static_cast<unsigned char>(text[j]) : j == text.size() ? 0 : byte();
        }
    }

    // Mostly solved levels, so that the scan reaches far.
    unsigned char state()
    {
        // In a thousand states 8 are open, 32 skipped, 10 something else and 950 solved. Over 111
        // levels that makes about one open and three or four skipped, so scans end in every way:
        // at an open level, at a fourth skip or past the last level.
        const unsigned r = below(1000);
        if (r < 8)
            return 0;
        if (r < 40)
            return 2;
        if (r < 50)
            return r < 45 ? 3 : byte();
        return 1;
    }

    void name(Raw& b, std::size_t at, bool full)
    {
        // A full name has no zero among its 8 bytes. Otherwise about one byte in ten is zero and
        // the name ends early.
        for (std::size_t j = 0; j < 8; ++j)
            b[at + j] = full ? static_cast<unsigned char>(1 + below(255)) : below(10) == 0 ? 0 : byte();
    }

    // Minutes or seconds: often equal, sometimes past 99 unless `small`.
    unsigned char time_part(bool small)
    {
        // Half the values lie below 60 and a quarter are 0 or 1, so that equal times occur and
        // later parts of the comparison decide. With small, nothing reaches 100, which keeps the
        // text at two digits.
        switch (below(4)) {
        case 0:
            return small ? static_cast<unsigned char>(below(100)) : byte();
        case 1:
            return static_cast<unsigned char>(below(2));
        default:
            return static_cast<unsigned char>(below(60));
        }
    }

    void dos(Raw& players, Raw& fame, bool round_trip)
    {
        players.resize(2560);
        fame.resize(36);
        for (auto& b : players)
            b = byte();
        for (auto& b : fame)
            b = byte();
        // Style 0 makes neighbours equal and style 1 limits the hours to 0 and 1. Independent
        // random players would rarely tie, and the ranking's later rules would hardly be tested.
        const unsigned style = below(4); // how alike the players are: ties matter
        for (std::size_t i = 0; i < 20; ++i) {
            const std::size_t in = 128 * i;
            name(players, in, round_trip);
            if (style == 0 && i > 0 && below(2) == 0) {
                // Copies the time and the 111 states from the player before, 114 bytes from byte
                // 9. Position and time are then equal while the names differ, so only the player
                // order can decide.
                std::copy_n(players.begin() + 128 * static_cast<long>(i - 1) + 9, 3 + 111,
                            players.begin() + static_cast<long>(in) + 9);
                continue;
            }
            // Three players in 20 have solved everything, one has states from 3 to 255 only and so
            // ends at position 0, and the rest get mixed states.
            const unsigned kind = below(20);
            for (std::size_t b = 0; b < 111; ++b)
                players[in + 12 + b] = kind < 3 ? 1 : kind == 3 ? static_cast<unsigned char>(3 + below(253)) : state();
            // Position 0 cannot make the round trip: it gives a DOS player with all levels open,
            // which reads back as position 1.
            if (round_trip && players[in + 12] > 2)
                players[in + 12] = 1; // level 1 sets the position, so it is never 0
            players[in + 9] = style == 1 ? static_cast<unsigned char>(below(2)) : byte();
            players[in + 10] = time_part(round_trip);
            players[in + 11] = time_part(round_trip);
        }
        for (std::size_t d = 0; d < 3; ++d) {
            name(fame, 12 * d, round_trip);
            fame[12 * d + 10] = time_part(round_trip);
            fame[12 * d + 11] = time_part(round_trip);
        }
    }

private:
    std::mt19937 gen_;
};

// Where two byte strings first differ, for readable failures.
std::string first_difference(const Raw& got, const Raw& want)
{
    // The sizes must be equal before the comparison below, because this form of mismatch takes the
    // length from the first range and would read past a shorter second one.
    if (got.size() != want.size())
        return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
    const auto at = std::mismatch(got.begin(), got.end(), want.begin());
    if (at.first == got.end())
        return "none";
    return "byte " + std::to_string(at.first - got.begin()) + ": " + std::to_string(*at.first) + " instead of " +
           std::to_string(*at.second);
}

Raw filled(std::size_t size, unsigned char value)
{
    // Not braces: they would make a two-byte vector of size and value.
    return Raw(size, value); // NOLINT(modernize-return-braced-init-list)
}

// An assertion inside a helper ends only the helper, so the calling loop goes on to the next
// block. The byte strings are compared as one truth value and first_difference names the first
// wrong byte, which avoids printing thousands of bytes.
void expect_amiga_to_dos_matches(const Raw& a, const std::string& what)
{
    Raw want_players, want_fame;
    model_amiga_to_dos(a, want_players, want_fame);
    PlayerList players{};
    HallFame fame{};
    std::memset(&players, 0x5A, sizeof players);
    std::memset(&fame, 0x5A, sizeof fame);
    amiga_to_dos(record_of<player_info>(a), players, fame);
    ASSERT_TRUE(raw_of(players) == want_players) << what << ", " << first_difference(raw_of(players), want_players);
    ASSERT_TRUE(raw_of(fame) == want_fame) << what << ", " << first_difference(raw_of(fame), want_fame);
}

void expect_dos_to_amiga_matches(const Raw& players, const Raw& fame, const std::string& what)
{
    player_info info{};
    // The function gets a dirty block, and all 2048 bytes are compared, so this also proves that
    // it writes the whole record.
    std::memset(&info, 0x5A, sizeof info);
    dos_to_amiga(record_of<PlayerList>(players), record_of<HallFame>(fame), info);
    const Raw want = model_dos_to_amiga(players, fame);
    ASSERT_TRUE(raw_of(info) == want) << what << ", " << first_difference(raw_of(info), want);
}

TEST(PlayerModel, AmigaToDosOnEdgeAndRandomBlocks)
{
    // Equal bytes reach several limits at once. A block of 0x39 is all digit nines, so the
    // hall-of-fame hours read 999 and are held at 255:59:59; a block of 0x01 has hours of 257,
    // just above what fits.
    for (unsigned char v : {0x00, 0x01, 0x02, 0x0F, 0x20, 0x30, 0x39, 0x6F, 0x70, 0x71, 0x80, 0xFF})
        expect_amiga_to_dos_matches(filled(2048, v), "filled with " + std::to_string(v));
    Inputs in(2024);
    for (int n = 0; n < 3000; ++n)
        expect_amiga_to_dos_matches(in.amiga(), "random block " + std::to_string(n));
}

TEST(PlayerModel, DosToAmigaOnEdgeAndRandomFiles)
{
    // A file of 0x01 has every level solved and gives 999, one of 0x02 has every level skipped and
    // stops at 4, and 0x64 makes minutes and seconds 100, whose texts are cut. The hall of fame is
    // filled separately so that its cases combine with these.
    for (unsigned char v : {0x00, 0x01, 0x02, 0x03, 0x20, 0x39, 0x64, 0xFF})
        for (unsigned char f : {0x00, 0x41, 0xFF})
            expect_dos_to_amiga_matches(filled(2560, v), filled(36, f),
                                        "filled with " + std::to_string(v) + ", " + std::to_string(f));
    Inputs in(1999);
    Raw players, fame;
    for (int n = 0; n < 2000; ++n) {
        in.dos(players, fame, false);
        expect_dos_to_amiga_matches(players, fame, "random files " + std::to_string(n));
    }
}

// With full names, minutes and seconds below 100 and no player at position
// 0, nothing is lost on the way back to DOS.
TEST(PlayerModel, DosToAmigaToDosToAmigaKeepsTheBlock)
{
    // The two Amiga blocks are compared and not the DOS files, because the first step already
    // drops what the Amiga has no place for, such as the states after the position. From then on
    // nothing more may change.
    Inputs in(7);
    Raw players, fame;
    for (int n = 0; n < 2000; ++n) {
        in.dos(players, fame, true);
        player_info first{};
        dos_to_amiga(record_of<PlayerList>(players), record_of<HallFame>(fame), first);
        PlayerList back{};
        HallFame back_fame{};
        amiga_to_dos(first, back, back_fame);
        player_info second{};
        dos_to_amiga(back, back_fame, second);
        ASSERT_TRUE(raw_of(second) == raw_of(first))
            << "case " << n << ", " << first_difference(raw_of(second), raw_of(first));
    }
}

// ---- Files -------------------------------------------------------------------

namespace fs = std::filesystem;
using test::TempDir;

test::Bytes bytes_of(const Raw& r)
{
    test::Bytes b(r.size());
    std::transform(r.begin(), r.end(), b.begin(), [](unsigned char c) { return std::byte{c}; });
    return b;
}

Raw raw_file(const std::string& path)
{
    const test::Bytes b = test::read_file(path);
    Raw r(b.size());
    std::transform(b.begin(), b.end(), r.begin(), [](std::byte c) { return std::to_integer<unsigned char>(c); });
    return r;
}

void write_raw(const std::string& path, const Raw& data)
{
    test::write_file(path, bytes_of(data));
}

// What one captured step did: its result, and the text it sent to standard output and standard
// error.
struct Outcome {
    bool ok = false;
    std::string out, err;
};

// Turns the step's true or false into an exit status of 0 or 1 for the in-process runner and back
// again, so that a step looks like a run of the program.
template <class Step>
Outcome captured(Step step)
{
    const test::InProcess r = test::in_process([&step] { return step() ? 0 : 1; });
    return {r.status == 0, r.out, r.err};
}

// An Amiga folder and a DOS folder with every input of both directions and
// an old version of every output.
// Random saves bent so that every value fits the other edition, which the
// conversions would otherwise warn about: hours up to 255, skipped levels up
// to 113, at most three skips, hall-of-fame minutes and seconds below 100.
void make_holdable(Raw& block, Raw& players, Raw& fame)
{
    for (std::size_t i = 0; i < 20; ++i) {
        const std::size_t st = 640 + 22 * i;
        // Keeping the low byte brings the hours into range and still varies them: 301 becomes 45.
        if (get16(block, st + 16) > 255)
            put16(block, st + 16, get16(block, st + 16) & 0xFF);
        for (std::size_t k = 0; k < 3; ++k)
            if (get16(block, st + 2 + 2 * k) > 113)
                put16(block, st + 2 + 2 * k, 0);
        // The fourth and later skips become solved. This can move the player's position, so it has
        // to happen before the model works out the expected files.
        unsigned skips = 0;
        for (std::size_t b = 0; b < 111; ++b) {
            unsigned char& state = players[128 * i + 12 + b];
            if (state == 2 && ++skips > 3)
                state = 1;
        }
    }
    for (std::size_t d = 0; d < 3; ++d) {
        // Hours below 100, in the fixed columns and in a short name's form.
        const std::size_t at = 1080 + 18 * d;
        // A leading zero limits the hours in the columns to 99. This write comes before the length
        // is counted, because it may replace the zero that ended the text and so make the text
        // longer.
        block[at + 9] = '0';
        std::size_t length = 0;
        while (length < 18 && block[at + length] != 0)
            ++length;
        // In a short entry the time takes the last nine characters. For "BOB 301:15:42", 13 long,
        // the space is at 3 and the first hour digit at 13 - 9 = 4, so the time becomes 001:15:42.
        if (length >= 10 && length < 18 && block[at + length - 10] == ' ')
            block[at + length - 9] = '0';
        fame[12 * d + 10] %= 100;
        fame[12 * d + 11] %= 100;
    }
}

// Two temporary folders with a valid set of files, and the same contents in memory for the model.
// The seeds are fixed, so every Saves starts out the same. The tests change the files and go on
// using block, players and fame as the known originals.
struct Saves {
    TempDir amiga, dos;
    Raw block = Inputs(11).amiga();
    Raw players, fame;

    Saves()
    {
        Inputs(12).dos(players, fame, false);
        // Comes before the files are written, so that files and memory agree and a test may expect
        // an empty standard error.
        make_holdable(block, players, fame);
        write_raw(amiga.file("PHIL_03"), block);
        write_raw(dos.file("PLAYER.LST"), players);
        write_raw(dos.file("HALLFAME.LST"), fame);
    }

    [[nodiscard]] std::string PHIL_03() const { return amiga.file("PHIL_03"); }
    [[nodiscard]] std::string PLAYER_LST() const { return dos.file("PLAYER.LST"); }
    [[nodiscard]] std::string HALLFAME_LST() const { return dos.file("HALLFAME.LST"); }

    // Converts and then prints the report from the block that adc returns. If adc returns nothing,
    // show is not called and the outcome is a failure with no output.
    [[nodiscard]] Outcome ad() const
    {
        return captured([&] {
            const auto info = adc(PHIL_03(), PLAYER_LST(), HALLFAME_LST());
            return info && show(*info, {});
        });
    }
    [[nodiscard]] Outcome da() const
    {
        return captured([&] {
            const auto info = dac(PHIL_03(), PLAYER_LST(), HALLFAME_LST());
            return info && show(*info, {});
        });
    }

    using Snapshot = std::pair<std::map<std::string, test::Bytes>, std::map<std::string, test::Bytes>>;
    // Covers both folders, so one comparison also finds changed inputs and files left in the wrong
    // folder.
    [[nodiscard]] Snapshot snapshot() const { return {test::snapshot(amiga.path()), test::snapshot(dos.path())}; }
};

// A directory iterator gives names in no fixed order; sorting lets the tests compare with a
// written list.
std::vector<std::string> names_in(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> names_as_kept(const fs::path& dir)
{
    std::vector<std::string> names = names_in(dir);
    for (std::string& n : names)
        n = test::as_kept(n);
    return names;
}

TEST(PlayerFiles, AmigaToDosWritesBothFilesAndTheReport)
{
    // A longer Amiga file is fine: only its first block counts.
    for (std::size_t extra : {0, 1, 2048}) {
        // New folders for every length, because the conversion replaces the files that the next
        // round would need.
        Saves saves;
        Raw longer = saves.block;
        longer.resize(2048 + extra, 0x33);
        write_raw(saves.PHIL_03(), longer);
        fs::remove(saves.HALLFAME_LST()); // one new file, one replaced
        Raw want_players, want_fame;
        model_amiga_to_dos(saves.block, want_players, want_fame);

        const Outcome o = saves.ad();
        EXPECT_TRUE(o.ok) << o.err;
        EXPECT_EQ(o.err, "");
        // The report must come from the first 2048 bytes alone, so it is built from the original
        // block and not from the longer file.
        EXPECT_EQ(o.out, report(record_of<player_info>(saves.block)));
        EXPECT_TRUE(raw_file(saves.PLAYER_LST()) == want_players) << extra;
        EXPECT_TRUE(raw_file(saves.HALLFAME_LST()) == want_fame) << extra;
        EXPECT_TRUE(raw_file(saves.PHIL_03()) == longer);
        // The exact lists of names show that no temporary file was left behind in either folder.
        EXPECT_EQ(names_in(saves.dos.path()), (std::vector<std::string>{"HALLFAME.LST", "PLAYER.LST"}));
        EXPECT_EQ(names_in(saves.amiga.path()), std::vector<std::string>{"PHIL_03"});
    }
}

TEST(PlayerFiles, DosToAmigaWritesTheBlockAndTheReport)
{
    for (std::size_t extra : {0, 1, 100}) {
        Saves saves;
        Raw players = saves.players, fame = saves.fame;
        players.resize(2560 + extra, 0x44);
        fame.resize(36 + extra, 0x55);
        write_raw(saves.PLAYER_LST(), players);
        write_raw(saves.HALLFAME_LST(), fame);
        write_raw(saves.PHIL_03(), Raw(3000, 0x66)); // the old block is never read
        const Raw want = model_dos_to_amiga(saves.players, saves.fame);

        const Outcome o = saves.da();
        EXPECT_TRUE(o.ok) << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.out, report(record_of<player_info>(want)));
        // The old file had 3000 bytes, so equality with the 2048 of the model also shows that it
        // was replaced and not overwritten in place.
        EXPECT_TRUE(raw_file(saves.PHIL_03()) == want) << extra;
        EXPECT_TRUE(raw_file(saves.PLAYER_LST()) == players);
        EXPECT_TRUE(raw_file(saves.HALLFAME_LST()) == fame);
        EXPECT_EQ(names_in(saves.amiga.path()), std::vector<std::string>{"PHIL_03"});
        EXPECT_EQ(names_in(saves.dos.path()), (std::vector<std::string>{"HALLFAME.LST", "PLAYER.LST"}));
    }
}

TEST(PlayerFiles, MissingInputChangesNothing)
{
    struct {
        bool amiga_to_dos;
        // A pointer to the member that names the file, so one loop can remove a different input in
        // each case.
        std::string (Saves::*missing)() const;
    } const cases[] = {
        {true, &Saves::PHIL_03},
        {false, &Saves::PLAYER_LST},
        {false, &Saves::HALLFAME_LST},
    };
    for (const auto& c : cases) {
        Saves saves;
        const std::string path = (saves.*c.missing)();
        fs::remove(path);
        // Taken after the removal: the run must neither change the other files nor create the
        // missing one.
        const auto before = saves.snapshot();
        const Outcome o = c.amiga_to_dos ? saves.ad() : saves.da();
        EXPECT_FALSE(o.ok) << path;
        EXPECT_EQ(o.out, "") << path;
        EXPECT_EQ(o.err, "kaldoc: " + path + ": No such file or directory\n");
        EXPECT_EQ(saves.snapshot(), before) << path;
    }
}

// Every length short of a whole record is refused before anything is
// written, with the file's size and the size it needs. One capture and one
// look at the folders for all lengths keeps this fast: a run that wrote
// anything, or left a temporary file, would still show at the end.
TEST(PlayerFiles, EveryShortInputIsRefused)
{
    struct {
        bool amiga_to_dos;
        std::string (Saves::*input)() const;
        // A pointer to the matching contents in memory, which gives both the prefixes to write and
        // the size that the error line must name.
        Raw Saves::*content;
    } const cases[] = {
        {true, &Saves::PHIL_03, &Saves::block},
        {false, &Saves::PLAYER_LST, &Saves::players},
        {false, &Saves::HALLFAME_LST, &Saves::fame},
    };
    for (const auto& c : cases) {
        Saves saves;
        const std::string path = (saves.*c.input)();
        const Raw& whole = saves.*c.content;
        const auto before = saves.snapshot();
        std::string want_err;
        std::size_t refused = 0;
        const Outcome o = captured([&] {
            // Goes from the empty file up to one byte short, for example 0 to 35 for the hall of
            // fame. The expected error lines are collected in the same order as the runs.
            for (std::size_t n = 0; n < whole.size(); ++n) {
                write_raw(path, Raw(whole.begin(), whole.begin() + static_cast<long>(n)));
                if (!(c.amiga_to_dos ? adc(saves.PHIL_03(), saves.PLAYER_LST(), saves.HALLFAME_LST())
                                     : dac(saves.PHIL_03(), saves.PLAYER_LST(), saves.HALLFAME_LST())))
                    ++refused;
                want_err += "kaldoc: " + path + ": file is " + std::to_string(n) + " bytes, needs at least " +
                            std::to_string(whole.size()) + "\n";
            }
            return true;
        });
        EXPECT_EQ(refused, whole.size()) << path;
        EXPECT_EQ(o.out, "") << path;
        EXPECT_EQ(o.err, want_err) << path;

        // With the input whole again, nothing may differ.
        write_raw(path, whole);
        // The snapshot was taken while the input was whole, so it has to be written back before
        // the folders can be compared.
        EXPECT_EQ(saves.snapshot(), before) << path;
    }
}

// The DOS direction writes two files. Where only one target is bad, the good one must stay as it
// was too, so a run may not replace the first file before it knows that the second can be written.
TEST(PlayerFiles, UnwritableTargetChangesNothing)
{
    struct {
        const char* what;
        bool amiga_to_dos;
        const char* players; // "" for the usual name
        const char* fame;
        const char* amiga;
        const char* failing; // the path in the error line: a missing folder is named itself
    } const cases[] = {
        {"DOS folder missing", true, "gone/PLAYER.LST", "gone/HALLFAME.LST", "", "gone"},
        {"hall-of-fame folder missing", true, "", "gone/HALLFAME.LST", "", "gone"},
        {"player folder missing", true, "gone/PLAYER.LST", "", "", "gone"},
        {"hall of fame is a folder", true, "", "folder", "", "folder"},
        {"Amiga folder missing", false, "", "", "gone/PHIL_03", "gone"},
        {"Amiga block is a folder", false, "", "", "folder", "folder"},
    };
    for (const auto& c : cases) {
        Saves saves;
        const TempDir& out = c.amiga_to_dos ? saves.dos : saves.amiga;
        // Created before the snapshot, so that it belongs to the expected state. A target that is
        // a folder cannot be replaced by a file.
        fs::create_directory(out.file("folder"));
        auto pick = [&](const char* name, const std::string& usual) { return *name != '\0' ? out.file(name) : usual; };
        const std::string players = pick(c.players, saves.PLAYER_LST());
        const std::string fame = pick(c.fame, saves.HALLFAME_LST());
        const std::string amiga = pick(c.amiga, saves.PHIL_03());
        const auto before = saves.snapshot();
        const Outcome o = captured([&] {
            return (c.amiga_to_dos ? adc(amiga, players, fame) : dac(amiga, players, fame)).has_value();
        });
        EXPECT_FALSE(o.ok) << c.what;
        EXPECT_EQ(o.out, "") << c.what;
        // Only the start of the line is compared, up to the path, because the reason after it
        // comes from the system. The count of newlines makes sure that it is the only error.
        EXPECT_EQ(o.err.rfind("kaldoc: " + out.file(c.failing) + ": ", 0), 0u) << c.what << ": " << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << c.what << ": " << o.err;
        EXPECT_EQ(saves.snapshot(), before) << c.what;
    }
}

// Files copied from a DOS disk may have lower-case names: they are read and
// replaced under the name they have.
TEST(PlayerFiles, NamesFoundIgnoringCase)
{
    Saves saves;
    test::rename_case(saves.PLAYER_LST(), saves.dos.file("player.lst"));
    test::rename_case(saves.HALLFAME_LST(), saves.dos.file("HallFame.Lst"));
    test::rename_case(saves.PHIL_03(), saves.amiga.file("phil_03"));

    Outcome o = saves.da();
    EXPECT_TRUE(o.ok) << o.err;
    const Raw built = model_dos_to_amiga(saves.players, saves.fame);
    EXPECT_TRUE(raw_file(saves.amiga.file("phil_03")) == built);
    EXPECT_EQ(names_as_kept(saves.amiga.path()), std::vector<std::string>{test::as_kept("phil_03")});

    o = saves.ad();
    EXPECT_TRUE(o.ok) << o.err;
    // The second run reads the block that the first one has just written, so the expected files
    // come from built and not from saves.block.
    Raw want_players, want_fame;
    model_amiga_to_dos(built, want_players, want_fame);
    EXPECT_TRUE(raw_file(saves.dos.file("player.lst")) == want_players);
    EXPECT_TRUE(raw_file(saves.dos.file("HallFame.Lst")) == want_fame);
    EXPECT_EQ(names_as_kept(saves.dos.path()),
              (std::vector<std::string>{test::as_kept("HallFame.Lst"), test::as_kept("player.lst")}));
}

// The built program, both directions, through its command line.
TEST(PlayerFiles, EndToEndBothDirections)
{
    Saves saves;
    const Raw built = model_dos_to_amiga(saves.players, saves.fame);
    test::Run r = test::run_kaldoc({"da", saves.amiga.str(), saves.dos.str()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, report(record_of<player_info>(built)));
    EXPECT_TRUE(raw_file(saves.PHIL_03()) == built);

    // The first run has replaced this file with its result. Writing the random block back gives
    // the second direction an input of its own.
    write_raw(saves.PHIL_03(), saves.block);
    Raw want_players, want_fame;
    model_amiga_to_dos(saves.block, want_players, want_fame);
    r = test::run_kaldoc({"ad", saves.amiga.str(), saves.dos.str()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, report(record_of<player_info>(saves.block)));
    EXPECT_TRUE(raw_file(saves.PLAYER_LST()) == want_players);
    EXPECT_TRUE(raw_file(saves.HALLFAME_LST()) == want_fame);
    EXPECT_EQ(names_in(saves.dos.path()), (std::vector<std::string>{"HALLFAME.LST", "PLAYER.LST"}));
}

// A value the other edition cannot hold is converted as always, and told on
// standard error with the file it came from; the run still succeeds.
TEST(PlayerFiles, LossesAreToldWithTheFileTheyCameFrom)
{
    Saves saves;
    Raw block = saves.block;
    const std::string name = "GUNNHILD";
    // Byte 442 is the name in list entry 0: the list starts at 440 and the name follows a 2-byte
    // number. The hours, minutes and seconds below belong to status entry 0, which starts at 640.
    std::copy(name.begin(), name.end(), block.begin() + 442);
    put16(block, 640 + 16, 301);
    block[640 + 18] = 15;
    block[640 + 19] = 42;
    write_raw(saves.PHIL_03(), block);
    test::Run r = test::run_kaldoc({"ad", saves.amiga.str(), saves.dos.str()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "kaldoc: " + saves.PHIL_03() +
                         ": player GUNNHILD: time 301:15:42 kept as 255:59:59, the most the DOS edition holds\n");
    // Byte 9 of the file is the hour byte of player 0, which shows that the reported value was
    // written as well.
    EXPECT_EQ(raw_file(saves.PLAYER_LST())[9], 255);

    Raw players = saves.players, fame = saves.fame;
    constexpr std::ptrdiff_t player4 = 512; // player 4, 128 bytes each
    std::copy(name.begin(), name.end(), players.begin() + player4);
    // All 111 levels are solved first and then levels 1 to 4 turned into skipped. The fourth skip
    // is level 4, and the solved levels 5 to 111 after it are the 107 in the message.
    std::fill_n(players.begin() + player4 + 12, 111, 1);
    std::fill_n(players.begin() + player4 + 12, 4, 2);
    // The seconds of the third place. 150 needs three digits, so the time does not fit the text's
    // two.
    fame[12 * 2 + 11] = 150;
    write_raw(saves.PLAYER_LST(), players);
    write_raw(saves.HALLFAME_LST(), fame);
    r = test::run_kaldoc({"da", saves.amiga.str(), saves.dos.str()});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = test::lines(r.err);
    // One line for each loss: the player's names PLAYER.LST and the hall of fame's names
    // HALLFAME.LST, although a single run read both files.
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0], "kaldoc: " + saves.PLAYER_LST() +
                            ": player GUNNHILD: level 4 is a fourth skipped level, which the Amiga edition cannot hold: "
                            "the player stands at level 4, and the 107 levels solved after it are not carried");
    EXPECT_TRUE(lines[1].starts_with("kaldoc: " + saves.HALLFAME_LST() + ": hall-of-fame place 3")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(" does not fit the Amiga edition's hhh:mm:ss text and will not read back"));
}

} // namespace
} // namespace kaldoc
