/*
 * Builds player_info blocks in memory, passes them to report() and compares the returned text line
 * by line. The helpers fill fields the way the file stores them, zero-padded and without a
 * terminator when full, and split the text again. The tests rest on a fixed layout of 48 lines
 * counted from 0: headings at 0 to 3, ranking rows at 4 to 13, the name list at 16 to 20, status
 * lines at 23 to 42 and the hall of fame at 45 to 47, with a blank line and a title before the
 * last three sections.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "report.h"

namespace kaldoc {
namespace {

// N comes from the array itself, so longer text is cut at the field's end. Text of exactly N
// characters leaves no zero behind it: an 8-character name fills its 8 bytes.
template <std::size_t N>
void put(char (&field)[N], const std::string& text)
{
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(N, text.size()));
}

// Writes one formatted text across the whole record, over the borders of its members, so the
// caller gives the record's size.
void put_raw(void* record, std::size_t size, const std::string& text)
{
    std::memset(record, 0, size);
    std::memcpy(record, text.data(), std::min(size, text.size()));
}

// getline drops the last newline without adding an empty line after it, while empty lines inside
// the text are kept and counted.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

const char* const headings[] = {"KALDORIM Amiga - DOS converter 1.0", "Player info:", "", "Player ranking:"};

// With zero bytes at the start of the texts, ranking, list and hall-of-fame rows come out empty
// but still take their lines. A status line stops after "name:", so neither time nor position is
// printed.
TEST(Report, AllZeroBlock)
{
    const player_info info{};
    std::string expected;
    for (const char* h : headings)
        expected += std::string(h) + "\n";
    expected += std::string(10, '\n');
    expected += "\nPlayer list:\n" + std::string(5, '\n');
    expected += "\nPlayer status:\n";
    for (int i = 0; i < 20; ++i)
        expected += "stat:00:00 skipped:000,000,000 name:\n";
    expected += "\nHall of fame:\n\n\n\n";
    EXPECT_EQ(report(info), expected);
}

TEST(Report, EveryLineOfAFilledBlock)
{
    player_info info{};
    for (int i = 0; i < 20; ++i) {
        // For i = 0 this gives "010 PLAYERAZ 001:02:03", exactly 22 characters. The entry holds no
        // zero byte, so the right-hand column stays visible.
        put_raw(&info.player_ranking[i], sizeof info.player_ranking[i],
                std::string("0").append(std::to_string(10 + i)) + " PLAYER" + static_cast<char>('A' + i) + "Z 001:02:03");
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

    const auto lines = lines_of(report(info));
    // An assertion rather than an expectation, because the indexing below would run past a shorter
    // vector.
    ASSERT_EQ(lines.size(), 4u + 10 + 2 + 5 + 2 + 20 + 2 + 3);
    // Columns are filled downwards: the first row pairs entries 0 and 10, numbered 010 and 020.
    // The name list has four columns of five, so its first row shows entries 0, 5, 10 and 15.
    EXPECT_EQ(lines[4], "010 PLAYERAZ 001:02:03    020 PLAYERKZ 001:02:03");
    EXPECT_EQ(lines[13], "019 PLAYERJZ 001:02:03    029 PLAYERTZ 001:02:03");
    EXPECT_EQ(lines[14], "");
    EXPECT_EQ(lines[15], "Player list:");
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

// Words are printed as signed 16-bit numbers padded to three characters, so 0xFFFF gives -01.
// Minutes and seconds are unsigned bytes, and the first two bytes are printed in hexadecimal.
TEST(Report, StatusLineWordsPrintSigned)
{
    player_info info{};
    auto& s = info.player_status[0];
    s.reserved = 0xAB;
    s.status = 0x7;
    s.skipped[0].set(0xFFFF);
    s.skipped[1].set(0x8000);
    s.skipped[2].set(0x7FFF);
    put(s.name, "ABCDEFGH");
    s.hours.set(0xFFFE);
    s.minutes = 200;
    s.seconds = 255;
    s.position.set(0x8000);
    const auto lines = lines_of(report(info));
    const std::string& line = lines.at(23);
    EXPECT_EQ(line, "stat:ab:07 skipped:-01,-32768,32767 name:ABCDEFGH time:-02:200:255 pos:-32768");

    // The widest every field can get.
    s.skipped[0].set(0x8000);
    s.skipped[1].set(0x8000);
    s.skipped[2].set(0x8000);
    s.hours.set(0x8000);
    // The position is still 0x8000 from above. The labels and separators, three skipped words and
    // the hours at six characters each, an 8-character name and three-digit minutes and seconds
    // add up to 84.
    EXPECT_EQ(lines_of(report(info)).at(23).size(), 84u);
}

TEST(Report, ZeroBytesCutLinesShort)
{
    player_info info{};
    // A short name's formatted text ends inside its 22-byte entry: the zero
    // hides the right-hand column of that row.
    put_raw(&info.player_ranking[0], 22, "005 BOB 000:10:00");
    put_raw(&info.player_ranking[10], 22, "001 ALICEXYZ 000:01:00");
    // This text fills all 22 bytes, so unlike row 0 the row keeps its right-hand column.
    put_raw(&info.player_ranking[1], 22, "004 ABCDEFGH 000:10:00");
    put_raw(&info.player_ranking[11], 22, "001 ALICEXYZ 000:01:00");
    put(info.player_list[0].name, "AB");
    put(info.player_list[5].name, "CDEFGHIJ");
    put(info.player_status[0].name, "AB");
    info.player_status[0].position.set(7);
    put(info.player_status[1].name, "ABCDEFGH");
    // The zero cuts the name to ABC and takes the time and position off the line with it.
    info.player_status[1].name[3] = '\0';

    const auto lines = lines_of(report(info));
    EXPECT_EQ(lines.at(4), "005 BOB 000:10:00");
    EXPECT_EQ(lines.at(5), "004 ABCDEFGH 000:10:00    001 ALICEXYZ 000:01:00");
    EXPECT_EQ(lines.at(16), "AB");
    EXPECT_EQ(lines.at(23), "stat:00:00 skipped:000,000,000 name:AB");
    EXPECT_EQ(lines.at(24), "stat:00:00 skipped:000,000,000 name:ABC");
}

// Field bytes are printed as they are, except a line end, which would
// split its line and move every line after it.
TEST(Report, LineEndsInFieldsKeepTheLinesInPlace)
{
    player_info info{};
    put_raw(&info.player_ranking[0], 22, "001 AB\nCD 000:01:00");
    put(info.player_list[0].name, "A\nB\rC");
    put(info.player_status[0].name, "\n\n\n\n\n\n\n\n");
    put_raw(&info.hall_of_fame[2], 18, "X\r\nY 001:02:03");

    const auto lines = lines_of(report(info));
    // The count shows that no field byte started a new line. CR and LF are replaced one by one, so
    // "\r\n" becomes two question marks.
    ASSERT_EQ(lines.size(), 48u);
    EXPECT_EQ(lines[4], "001 AB?CD 000:01:00");
    EXPECT_EQ(lines[16], "A?B?C");
    EXPECT_EQ(lines[23], "stat:00:00 skipped:000,000,000 name:???????? time:000:00:00 pos:000");
    EXPECT_EQ(lines[47], "X??Y 001:02:03");
}

} // namespace
} // namespace kaldoc
