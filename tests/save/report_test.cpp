/*
 * Checks the two text forms of a player_info block: report, a fixed layout of 48 lines, and table,
 * aligned columns with values in words. Each test starts from a zeroed block, fills fields through
 * put or put_raw, formats it and compares lines by index or by heading. The two forms treat the
 * same bytes differently: report prints words as signed and lets a zero byte cut off the rest of a
 * line, while table prints them as unsigned and pads short names.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "save/report.h"
#include "support.h"

namespace kaldoc {
namespace {

// Takes the field's size from its type, zeroes the field and copies at most N bytes. Text of N
// bytes or more leaves no terminator, which is how the tests make a full name.
template <std::size_t N>
void put(char (&field)[N], const std::string& text)
{
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(N, text.size()));
}

// Writes text over a whole record, across its members, and zeroes what is left. The size must be
// the record's own, since a void pointer carries none. A literal passed as text ends at its first
// zero, and longer text is cut at size.
void put_raw(void* record, std::size_t size, std::string_view text)
{
    std::memset(record, 0, size);
    static_cast<void>(text.copy(static_cast<char*>(record), size));
}

const char* const headings[] = {"KALDORIM Amiga - DOS converter 1.0", "Player info:", "", "Player ranking:"};

TEST(Report, AllZeroBlock)
{
    const player_info info{};
    std::string expected;
    for (const char* h : headings)
        expected += std::string(h) + "\n";
    // Twenty ranking entries print in two columns of ten, and empty entries still take up their
    // row. The player list below has five rows for the same reason: four columns of five.
    expected += std::string(10, '\n');
    expected += "\nPlayer list:\n" + std::string(5, '\n');
    expected += "\nPlayer status:\n";
    // An empty name ends the line right after "name:", so no time or position follows even though
    // both fields hold zero.
    for (int i = 0; i < 20; ++i)
        expected += "stat:00:00 skipped:000,000,000 name:\n";
    expected += "\nHall of fame:\n\n\n\n";
    EXPECT_EQ(report(info), expected);
}

TEST(Report, EveryLineOfAFilledBlock)
{
    player_info info{};
    for (int i = 0; i < 20; ++i) {
        // Three digits, an eight-letter name and a nine-character time fill all 22 bytes. With no
        // zero in the entry, the right-hand column of the row stays visible.
        put_raw(&info.player_ranking[i], sizeof info.player_ranking[i],
                std::string("0").append(std::to_string(10 + i)) + " PLAYER" + static_cast<char>('A' + i) +
                    "Z 001:02:03");
        put(info.player_list[i].name, "NAME" + std::to_string(10 + i) + "XY");
        info.player_list[i].number.set(static_cast<std::uint16_t>(i));
        auto& s = info.player_status[i];
        s.reserved = 1;
        s.status = static_cast<std::uint8_t>(i == 0 ? 15 : 0);
        s.skipped[0].set(5);
        s.skipped[1].set(9);
        s.skipped[2].set(0);
        put(s.name, "STAT" + std::to_string(10 + i) + "XY");
        s.hours.set(1);
        s.minutes = 2;
        s.seconds = 3;
        s.position.set(static_cast<std::uint16_t>(100 + i));
    }
    put_raw(&info.hall_of_fame[0], 18, "ABCDEFGH 255:59:59");
    put_raw(&info.hall_of_fame[1], 18, "BOB 001:00:00");
    put_raw(&info.hall_of_fame[2], 18, "");

    const auto lines = test::lines(report(info));
    // The sum follows the sections: headings, ranking, then an empty line and a heading before
    // each of the list, the status lines and the hall of fame. The total is 48.
    ASSERT_EQ(lines.size(), 4u + 10 + 2 + 5 + 2 + 20 + 2 + 3);
    // Columns are filled downwards, so row r pairs entry r with entry r + 10: 010 stands beside
    // 020 here, and 019 beside 029 on the last row.
    EXPECT_EQ(lines[4], "010 PLAYERAZ 001:02:03    020 PLAYERKZ 001:02:03");
    EXPECT_EQ(lines[13], "019 PLAYERJZ 001:02:03    029 PLAYERTZ 001:02:03");
    EXPECT_EQ(lines[14], "");
    EXPECT_EQ(lines[15], "Player list:");
    // The list steps by five across a row: players 0, 5, 10 and 15.
    EXPECT_EQ(lines[16], "NAME10XY   NAME15XY   NAME20XY   NAME25XY");
    EXPECT_EQ(lines[20], "NAME14XY   NAME19XY   NAME24XY   NAME29XY");
    EXPECT_EQ(lines[22], "Player status:");
    EXPECT_EQ(lines[23], "stat:01:0f skipped:005,009,000 name:STAT10XY time:001:02:03 pos:100");
    EXPECT_EQ(lines[42], "stat:01:00 skipped:005,009,000 name:STAT29XY time:001:02:03 pos:119");
    EXPECT_EQ(lines[44], "Hall of fame:");
    EXPECT_EQ(lines[45], "ABCDEFGH 255:59:59");
    EXPECT_EQ(lines[46], "BOB 001:00:00");
    EXPECT_EQ(lines[47], "");
}

TEST(Report, StatusLineWordsPrintSigned)
{
    player_info info{};
    auto& s = info.player_status[0];
    s.reserved = 0xAB;
    s.status = 0x7;
    // 0xFFFF reads as -1 and is padded to three characters with the sign counted, giving -01.
    // 0x8000 and 0x7FFF are the two ends of the signed range.
    s.skipped[0].set(0xFFFF);
    s.skipped[1].set(0x8000);
    s.skipped[2].set(0x7FFF);
    put(s.name, "ABCDEFGH");
    s.hours.set(0xFFFE);
    // Minutes and seconds are single bytes and stay unsigned, so 200 and 255 print as they are,
    // unlike the hours word, where 0xFFFE gives -02.
    s.minutes = 200;
    s.seconds = 255;
    s.position.set(0x8000);
    const auto lines = test::lines(report(info));
    const std::string& line = lines.at(23);
    EXPECT_EQ(line, "stat:ab:07 skipped:-01,-32768,32767 name:ABCDEFGH time:-02:200:255 pos:-32768");

    // The widest every field can get.
    s.skipped[0].set(0x8000);
    s.skipped[1].set(0x8000);
    s.skipped[2].set(0x8000);
    s.hours.set(0x8000);
    // Each of the five words now prints as -32768, six characters. With the eight-byte name and
    // three-digit minutes and seconds, the line comes to 84.
    EXPECT_EQ(test::lines(report(info)).at(23).size(), 84u);
}

TEST(Report, ZeroBytesCutLinesShort)
{
    player_info info{};
    // A short name's formatted text ends inside its 22-byte entry: the zero
    // hides the right-hand column of that row.
    put_raw(&info.player_ranking[0], 22, "005 BOB 000:10:00");
    put_raw(&info.player_ranking[10], 22, "001 ALICEXYZ 000:01:00");
    put_raw(&info.player_ranking[1], 22, "004 ABCDEFGH 000:10:00");
    put_raw(&info.player_ranking[11], 22, "001 ALICEXYZ 000:01:00");
    put(info.player_list[0].name, "AB");
    // This name belongs to the second column of the first list row. It must not appear, because
    // the zeros after AB end that row.
    put(info.player_list[5].name, "CDEFGHIJ");
    put(info.player_status[0].name, "AB");
    // The position must stay hidden too: the name before it on the line is shorter than its field.
    info.player_status[0].position.set(7);
    put(info.player_status[1].name, "ABCDEFGH");
    // Puts a zero inside a name that was full, so the line stops at ABC although letters follow in
    // the field.
    info.player_status[1].name[3] = '\0';

    const auto lines = test::lines(report(info));
    EXPECT_EQ(lines.at(4), "005 BOB 000:10:00");
    EXPECT_EQ(lines.at(5), "004 ABCDEFGH 000:10:00    001 ALICEXYZ 000:01:00");
    EXPECT_EQ(lines.at(16), "AB");
    EXPECT_EQ(lines.at(23), "stat:00:00 skipped:000,000,000 name:AB");
    EXPECT_EQ(lines.at(24), "stat:00:00 skipped:000,000,000 name:ABC");
}

// A line end in a field would split its line and move every line after it.
TEST(Report, LineEndsInFieldsKeepTheLinesInPlace)
{
    player_info info{};
    put_raw(&info.player_ranking[0], 22, "001 AB\nCD 000:01:00");
    put(info.player_list[0].name, "A\nB\rC");
    // Eight line ends fill the field and leave no zero, so the time and position still print after
    // the eight question marks.
    put(info.player_status[0].name, "\n\n\n\n\n\n\n\n");
    put_raw(&info.hall_of_fame[2], 18, "X\r\nY 001:02:03");

    const auto lines = test::lines(report(info));
    ASSERT_EQ(lines.size(), 48u);
    EXPECT_EQ(lines[4], "001 AB?CD 000:01:00");
    EXPECT_EQ(lines[16], "A?B?C");
    EXPECT_EQ(lines[23], "stat:00:00 skipped:000,000,000 name:???????? time:000:00:00 pos:000");
    EXPECT_EQ(lines[47], "X??Y 001:02:03");
}

// Every byte value in every kind of field: a control byte (below 0x20, and
// 0x7F) prints as '?', a zero ends the field, any other byte prints as it is.
TEST(Report, ControlBytesInFieldsPrintAsQuestionMarks)
{
    // Starts at 1 because a zero would end the field instead of printing.
    for (unsigned v = 1; v < 256; ++v) {
        const char b = static_cast<char>(v);
        // Compares v and not b, since char may be signed and bytes from 0x80 up would then be
        // negative and count as below 0x20.
        const char shown = v < 0x20 || v == 0x7F ? '?' : b;
        player_info info{};
        put_raw(&info.player_ranking[0], 22, std::string("001 A") + b + "B 000:01:00");
        put(info.player_list[0].name, std::string("A") + b + "B");
        // Eight copies fill the name, which keeps the time and position on the expected line.
        put(info.player_status[0].name, std::string(8, b));
        put_raw(&info.hall_of_fame[0], 18, std::string(1, b) + " 001:02:03");

        const auto lines = test::lines(report(info));
        ASSERT_EQ(lines.size(), 48u) << v;
        EXPECT_EQ(lines[4], std::string("001 A") + shown + "B 000:01:00") << v;
        EXPECT_EQ(lines[16], std::string("A") + shown + "B") << v;
        EXPECT_EQ(lines[23], "stat:00:00 skipped:000,000,000 name:" + std::string(8, shown) + " time:000:00:00 pos:000")
            << v;
        EXPECT_EQ(lines[45], std::string(1, shown) + " 001:02:03") << v;
    }
}

// ---- The table ----------------------------------------------------------------

// The rows of the players' part of a table: after "Players:" and the
// heading, one per player.
std::vector<std::string> player_rows(const std::string& text)
{
    const auto lines = test::lines(text);
    EXPECT_GE(lines.size(), 22u);
    // EXPECT_GE records a failure but carries on, and ASSERT_GE cannot be used in a function that
    // returns a value. The early return keeps the iterators below inside the vector.
    if (lines.size() < 22)
        return {};
    return {lines.begin() + 2, lines.begin() + 22};
}

// The lines after a part's heading, up to the empty line that ends it.
std::vector<std::string> part(const std::string& text, const std::string& heading)
{
    const auto lines = test::lines(text);
    std::vector<std::string> out;
    auto at = std::find(lines.begin(), lines.end(), heading);
    EXPECT_NE(at, lines.end()) << heading;
    // Skips the heading itself. The hall of fame is the last part and has no empty line after it,
    // so the end of the lines stops the walk as well.
    for (++at; at < lines.end() && !at->empty(); ++at)
        out.push_back(*at);
    return out;
}

// Gives one finished player, one past the end with a full-length name, and eighteen who have not
// started, named P3 to P20.
player_info finished_player_block()
{
    player_info info{};
    for (std::size_t i = 0; i < 20; ++i) {
        info.player_list[i].number.set(static_cast<std::uint16_t>(i));
        put(info.player_list[i].name, std::string("P").append(std::to_string(i + 1)));
    }
    put(info.player_list[0].name, "ASTRID");
    auto& s = info.player_status[0];
    s.status = 15;
    s.position.set(999);
    s.hours.set(41);
    s.minutes = 7;
    s.seconds = 33;
    put(info.player_list[1].name, "ABCDEFGH"); // no terminator: the field is full
    auto& t = info.player_status[1];
    t.status = 1;
    t.position.set(112);
    t.skipped[0].set(5);
    // The zero between two used words must be left out, so the row shows "5, 64".
    t.skipped[1].set(0);
    t.skipped[2].set(64);
    t.hours.set(300);
    t.minutes = 0;
    t.seconds = 1;
    return info;
}

TEST(Table, OneRowPerPlayerInAlignedColumns)
{
    const std::string text = table(finished_player_block());
    const auto lines = test::lines(text);
    ASSERT_GE(lines.size(), 22u);
    EXPECT_EQ(lines[0], "Players:");
    EXPECT_EQ(lines[1], "  #  Name      Position        Skipped              Status        Time");
    // Players are numbered from 1, so the row for index 0 starts with 1. An empty skipped list
    // shows a dash.
    const auto rows = player_rows(text);
    EXPECT_EQ(rows[0], "  1  ASTRID    finished        -                    finished      041:07:33");
    EXPECT_EQ(rows[1], "  2  ABCDEFGH  past the end    5, 64                past the end  300:00:01");
    EXPECT_EQ(rows[2], "  3  P3        not started     -                    playing       000:00:00");
    EXPECT_EQ(rows[19], " 20  P20       not started     -                    playing       000:00:00");
}

// Every value a position or a status word can hold has its words, and the
// widest of them keep the columns in place.
TEST(Table, PositionsAndStatusInWords)
{
    // 111 and 112 lie on either side of the last level, and 113 falls back to its number. Status
    // bytes other than 0, 1 and 15 fall back to hex.
    struct {
        std::uint16_t position;
        std::string position_words;
        std::uint8_t status;
        std::string status_words;
    } const cases[] = {
        {0, "not started", 0, "playing"},          {1, "level 1", 1, "past the end"},
        {24, "level 24", 15, "finished"},          {111, "level 111", 7, "other (0x07)"},
        {112, "past the end", 0xff, "other (0xff)"}, {999, "finished", 2, "other (0x02)"},
        {113, "position 113", 14, "other (0x0e)"}, {65535, "position 65535", 16, "other (0x10)"},
    };
    player_info info{};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto& s = info.player_status[i];
        s.position.set(cases[i].position);
        s.status = cases[i].status;
        // Three words of 65535 make the widest skipped text, 19 characters. The table prints them
        // unsigned, where the report would show -01.
        for (word& w : s.skipped)
            w.set(65535);
        s.hours.set(65535);
        s.minutes = 255;
        s.seconds = 255;
        put(info.player_list[i].name, "ABCDEFGH");
    }
    const auto lines = test::lines(table(info));
    const std::string& heading = lines.at(1);
    const auto rows = player_rows(table(info));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string& row = rows.at(i);
        // Cuts the row where the heading's word starts, so text that has slipped sideways fails
        // the comparison. The two spaces expected after it show that the words end there and that
        // even the widest keep a gap.
        const auto column = [&](const char* name) { return row.substr(heading.find(name)); };
        EXPECT_TRUE(column("Position").starts_with(cases[i].position_words + "  ")) << row;
        EXPECT_TRUE(column("Skipped").starts_with("65535, 65535, 65535  ")) << row;
        EXPECT_TRUE(column("Status").starts_with(cases[i].status_words + "  ")) << row;
        EXPECT_EQ(column("Time"), "65535:255:255") << row;
    }
}

// A name is the bytes before its first zero, at most 8, and no byte of it
// reaches a terminal as a command.
TEST(Table, NamesShowEveryByteSafely)
{
    // Names with zeros inside are built with an explicit length of 8, because a string made from a
    // plain literal stops at the first zero. Bytes from 0x80 up show as '?' here, while the report
    // prints them unchanged.
    struct {
        std::string name; // 8 bytes, zeros after a shorter name
        std::string shown;
    } const cases[] = {
        {std::string("BO\0\0\0\0\0\0", 8), "BO"},
        {"ABCDEFGH", "ABCDEFGH"},
        {std::string("\x1b[2J\0\0\0\0", 8), "?[2J"},
        {std::string("A\aB\tC\x7f\0\0", 8), "A?B?C?"},
        {"\r\n\x01\x1f\x80\x9b\xe9\xff", "????????"},
        {std::string("AB\0CDEFG", 8), "AB"},
        {" ~ ~ ~ ~", " ~ ~ ~ ~"},
    };
    player_info info{};
    for (std::size_t i = 0; i < std::size(cases); ++i)
        std::memcpy(info.player_list[i].name, cases[i].name.data(), 8);
    const auto rows = player_rows(table(info));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string expected = cases[i].shown;
        expected.resize(8, ' ');
        // Eleven characters from column 5 cover the padded name, the two-space gap and the first
        // letter of "not started", so a name that took more or less room would shift the n.
        EXPECT_EQ(rows.at(i).substr(5, 11), expected + "  " + "n") << i;
    }
    // Checks the whole text, not just the names: apart from line ends, only printable ASCII may
    // come out.
    for (const char c : table(info))
        EXPECT_TRUE(c == '\n' || (c >= ' ' && c <= '~')) << static_cast<int>(static_cast<unsigned char>(c));
}

TEST(Table, RankingAndHallOfFameByName)
{
    player_info info{};
    put_raw(&info.player_ranking[0], 22, "999 FENWICK 039:59:59");
    put_raw(&info.player_ranking[1], 22, "999 ABCDEFGH 041:07:33"); // all 22 bytes, no zero
    put_raw(&info.player_ranking[2], 22, "");                      // empty entries are left out
    // The literal is split because a hex escape takes in every hex digit after it, and B is one.
    put_raw(&info.player_ranking[3], 22, "024 A\x1b" "B 001:02:03");
    // The space inside the name must survive; only the leading number and the trailing time are
    // dropped.
    put_raw(&info.player_ranking[4], 22, "024 AL ICE 001:02:03");
    // With no space to split at, the whole entry is shown as the name. Empty entries use up no
    // rank, so index 19 comes out as number 5.
    put_raw(&info.player_ranking[19], 22, "NOSPACES");
    put_raw(&info.hall_of_fame[0], 18, "ABCDEFGH 255:59:59");
    put_raw(&info.hall_of_fame[1], 18, "BOB 001:00:00");
    // An entry with no time prints only its name, without padding after it.
    put_raw(&info.hall_of_fame[2], 18, "\x07");
    const std::string text = table(info);
    EXPECT_EQ(part(text, "Ranking:"),
              (std::vector<std::string>{"  1  FENWICK", "  2  ABCDEFGH", "  3  A?B", "  4  AL ICE", "  5  NOSPACES"}));
    EXPECT_EQ(part(text, "Hall of fame:"),
              (std::vector<std::string>{"  1  ABCDEFGH  255:59:59", "  2  BOB       001:00:00", "  3  ?"}));

    const player_info empty{};
    EXPECT_EQ(part(table(empty), "Ranking:"), std::vector<std::string>{"  (empty)"});
    EXPECT_EQ(part(table(empty), "Hall of fame:"), std::vector<std::string>{"  (empty)"});
    // The text ends straight after the last part, with one line end and no empty line.
    EXPECT_TRUE(table(empty).ends_with("Hall of fame:\n  (empty)\n"));
}

} // namespace
} // namespace kaldoc
