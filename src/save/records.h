// On-disk records of both editions' save files. Every record is exactly its
// file layout: read and written whole, no padding, no host-dependent fields.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "sys/byte_order.h"

namespace kaldoc {

// A name field: 8 character codes, no terminator inside the field. As text
// it is the characters before the first zero byte.
inline constexpr std::size_t name_size = 8;

constexpr std::string_view name_text(const char (&name)[name_size])
{
    std::size_t n = 0;
    while (n < name_size && name[n] != '\0')
        ++n;
    return {name, n};
}

// ---- DOS edition: single bytes only ------------------------------------

inline constexpr std::size_t player_count = 20;
inline constexpr std::size_t level_count = 111;

// The Amiga level files: index 0 is PHIL_10, index 110 PHIL_7E, the index
// plus 16 in two upper-case hex digits after the prefix.
inline constexpr std::string_view level_prefix = "PHIL_";

constexpr std::array<char, 2> level_suffix(std::size_t index)
{
    constexpr std::string_view digits = "0123456789ABCDEF";
    const std::size_t n = index + 16;
    return {digits[(n >> 4) & 0xF], digits[n & 0xF]};
}

static_assert(level_suffix(0)[0] == '1' && level_suffix(0)[1] == '0');
static_assert(level_suffix(level_count - 1)[0] == '7' && level_suffix(level_count - 1)[1] == 'E');

// The file name of level index 0..110 in a folder: "PHIL_10" .. "PHIL_7E".
inline std::string level_file_name(std::size_t index)
{
    const std::array<char, 2> suffix = level_suffix(index);
    std::string name(level_prefix);
    name.append(suffix.data(), suffix.size());
    return name;
}

struct Player {
    char Name[name_size];
    std::uint8_t Zero; // always 0, so Name reads as a terminated string
    std::uint8_t Hours;
    std::uint8_t Minutes;
    std::uint8_t Seconds;
    std::uint8_t Levels[113]; // state of level n at n - 1: 0 open, 1 solved, 2 skipped
    std::uint8_t Reserved1;
    std::uint8_t Startup_Level;
    std::uint8_t Reserved2; // 1 for a player who finished with no skip
};

struct PlayerList {
    struct Player Player[player_count];
};

struct ShortPlayer {
    char Name[name_size];
    std::uint8_t Zero;
    std::uint8_t Hours;
    std::uint8_t Minutes;
    std::uint8_t Seconds;
};

struct HallFame {
    struct ShortPlayer ShortPlayer[3];
};

inline constexpr std::uint8_t state_open = 0;
inline constexpr std::uint8_t state_solved = 1;
inline constexpr std::uint8_t state_skipped = 2;

// ---- Amiga edition: one 2048-byte block, file PHIL_03 -------------------

// "%03d %s %03d:%02d:%02d": position, name, time; the columns hold for an
// 8-character name.
struct player_ranking {
    char position[3];
    char space1;
    char name[name_size];
    char space2;
    char time[9];
};

struct player_list {
    word number; // signed on the Amiga; 0 to 19
    char name[name_size];
};

inline constexpr std::uint16_t position_finished = 999; // past the end, no skip
inline constexpr std::uint16_t position_past_end = 112;
inline constexpr std::uint8_t status_past_end = 1;
inline constexpr std::uint8_t status_finished = 15;

struct player_status {
    std::uint8_t reserved;
    std::uint8_t status;
    word skipped[3]; // level numbers, 0 for an empty slot
    char name[name_size];
    word hours;
    std::uint8_t minutes;
    std::uint8_t seconds;
    word position;
};

// "%s %03d:%02d:%02d": name, time.
struct hall_of_fame {
    char name[name_size];
    char space;
    char time[9];
};

struct player_info {
    struct player_ranking player_ranking[player_count]; // best first
    struct player_list player_list[player_count];       // by player number
    struct player_status player_status[player_count];   // by player number
    struct hall_of_fame hall_of_fame[3];
    std::uint8_t unused_zero[914];
};

// ---- Levels ----------------------------------------------------------------

struct LevelList_Entry {
    char Level_Number[3];
    char Space;
    char Name[23];
    char LineFeed;
};

struct LevelList {
    struct LevelList_Entry LevelList_Entry[level_count];
};

struct dos_level {
    std::uint8_t content[1536];
};

struct amiga_level {
    struct dos_level actual_level;
    std::uint8_t unused[512]; // the DOS edition has no counterpart
};

// Where the level list lies inside PHIL_02, for every level set.
inline constexpr std::int32_t offset = 205240;

// ---- Layout guards ----------------------------------------------------------

static_assert(sizeof(word) == 2);
static_assert(sizeof(long_word) == 4);
static_assert(sizeof(Player) == 128);
static_assert(offsetof(Player, Zero) == 8);
static_assert(offsetof(Player, Hours) == 9);
static_assert(offsetof(Player, Minutes) == 10);
static_assert(offsetof(Player, Seconds) == 11);
static_assert(offsetof(Player, Levels) == 12);
static_assert(offsetof(Player, Reserved1) == 125);
static_assert(offsetof(Player, Startup_Level) == 126);
static_assert(offsetof(Player, Reserved2) == 127);
static_assert(sizeof(PlayerList) == 2560);
static_assert(sizeof(ShortPlayer) == 12);
static_assert(offsetof(ShortPlayer, Hours) == 9);
static_assert(sizeof(HallFame) == 36);

static_assert(sizeof(player_ranking) == 22);
static_assert(offsetof(player_ranking, name) == 4);
static_assert(offsetof(player_ranking, time) == 13);
static_assert(sizeof(player_list) == 10);
static_assert(offsetof(player_list, name) == 2);
static_assert(sizeof(player_status) == 22);
static_assert(offsetof(player_status, status) == 1);
static_assert(offsetof(player_status, skipped) == 2);
static_assert(offsetof(player_status, name) == 8);
static_assert(offsetof(player_status, hours) == 16);
static_assert(offsetof(player_status, minutes) == 18);
static_assert(offsetof(player_status, seconds) == 19);
static_assert(offsetof(player_status, position) == 20);
static_assert(sizeof(hall_of_fame) == 18);
static_assert(offsetof(hall_of_fame, time) == 9);
static_assert(offsetof(player_info, player_list) == 440);
static_assert(offsetof(player_info, player_status) == 640);
static_assert(offsetof(player_info, hall_of_fame) == 1080);
static_assert(offsetof(player_info, unused_zero) == 1134);
static_assert(sizeof(player_info) == 2048);

static_assert(sizeof(LevelList_Entry) == 28);
static_assert(offsetof(LevelList_Entry, Name) == 4);
static_assert(offsetof(LevelList_Entry, LineFeed) == 27);
static_assert(sizeof(LevelList) == 3108);
static_assert(sizeof(dos_level) == 1536);
static_assert(sizeof(amiga_level) == 2048);
static_assert(offsetof(amiga_level, unused) == 1536);

static_assert(std::is_trivially_copyable_v<PlayerList> && std::is_trivially_copyable_v<HallFame> &&
              std::is_trivially_copyable_v<player_info> && std::is_trivially_copyable_v<LevelList> &&
              std::is_trivially_copyable_v<amiga_level>);

} // namespace kaldoc
