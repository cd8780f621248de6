#include "players.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "fileio.h"
#include "report.h"

namespace kaldoc {

namespace {

// ---- Amiga to DOS ------------------------------------------------------------

constexpr std::uint16_t max_hours = 255;
constexpr std::uint8_t max_minutes = 59;
constexpr std::uint8_t max_seconds = 59;
constexpr std::uint16_t last_state_level = 113; // Levels holds 113 entries

void rebuild_player(const player_list& entry, const player_status& status, Player& out)
{
    std::memcpy(out.Name, entry.name, name_size);
    out.Zero = 0;

    const std::uint16_t h = status.hours.get();
    if (h > max_hours) {
        out.Hours = static_cast<std::uint8_t>(max_hours);
        out.Minutes = max_minutes;
        out.Seconds = max_seconds;
    } else {
        out.Hours = static_cast<std::uint8_t>(h);
        out.Minutes = status.minutes;
        out.Seconds = status.seconds;
    }

    // Every level below the position is solved. Position 0 (no state 0, 1
    // or 2 in the DOS file it came from) solves nothing and starts at level
    // 1 instead of wrapping round to every level solved.
    const std::uint16_t p = status.position.get();
    std::memset(out.Levels, state_open, sizeof out.Levels);
    for (std::uint16_t b = 0; b < level_count; ++b)
        if (b + 1 < p)
            out.Levels[b] = state_solved;
    out.Reserved1 = 0;
    out.Startup_Level = static_cast<std::uint8_t>(p == 0 ? 1 : std::min(p, last_state_level));

    // The first skipped level goes last, so the player continues there.
    for (std::size_t k = 3; k-- > 0;) {
        const std::uint16_t x = status.skipped[k].get();
        if (x < 1 || x > last_state_level)
            continue; // empty slot, or a level no state byte stands for
        out.Levels[x - 1] = state_skipped;
        out.Startup_Level = static_cast<std::uint8_t>(x);
    }

    out.Reserved2 = status.status == status_finished ? 1 : 0;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A signed decimal number from these characters only: leading white space,
// an optional sign, then digits up to any other character (a zero byte
// too). No digit gives 0.
int parse_number(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    int value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10 + (text[i] - '0');
    return negative ? -value : value;
}

void rebuild_fame(const hall_of_fame& entry, ShortPlayer& out)
{
    std::memcpy(out.Name, entry.name, name_size);
    out.Zero = 0;

    // "hhh:mm:ss": each number read from its own columns only, so that the
    // next entry's text never runs into the seconds.
    const std::string_view time(entry.time, sizeof entry.time);
    const int hours = parse_number(time.substr(0, 3));
    const int minutes = parse_number(time.substr(4, 2));
    const int seconds = parse_number(time.substr(7, 2));
    if (hours > max_hours) {
        out.Hours = static_cast<std::uint8_t>(max_hours);
        out.Minutes = max_minutes;
        out.Seconds = max_seconds;
    } else {
        out.Hours = static_cast<std::uint8_t>(hours);
        out.Minutes = static_cast<std::uint8_t>(minutes);
        out.Seconds = static_cast<std::uint8_t>(seconds);
    }
}

// ---- DOS to Amiga ------------------------------------------------------------

// Scans the level states into the position and up to three skipped levels;
// the skipped slots it does not fill are left as they are.
std::uint16_t scan_levels(const Player& player, word (&skipped)[3])
{
    std::uint16_t p = 0;
    std::size_t s = 0;
    for (std::uint16_t b = 0; b < level_count; ++b) {
        const std::uint8_t state = player.Levels[b];
        if (state == state_open || (state == state_skipped && s == 3)) {
            p = static_cast<std::uint16_t>(b + 1);
            break;
        }
        if (state == state_skipped) {
            skipped[s++].set(static_cast<std::uint16_t>(b + 1));
            p = static_cast<std::uint16_t>(b + 2);
        } else if (state == state_solved) {
            p = static_cast<std::uint16_t>(b + 2);
        }
    }
    if (p >= position_past_end && s == 0)
        p = position_finished;
    return p;
}

// Formatted text into a fixed field: cut at the field's size, zero bytes
// after a shorter text.
template <class Field>
void put_text(Field& field, const char* text, int length)
{
    static_assert(std::is_trivially_copyable_v<Field>);
    const std::size_t n = length < 0 ? 0 : std::min(static_cast<std::size_t>(length), sizeof field);
    std::memset(&field, 0, sizeof field);
    std::memcpy(&field, text, n);
}

// Room for any int in each number, so nothing is ever cut by the formatting.
constexpr std::size_t int_digits = 11; // "-2147483648"
constexpr std::size_t text_room = 4 * int_digits + name_size + 8;

void put_ranking(player_ranking& entry, std::uint16_t position, const char (&name)[name_size],
                 std::uint8_t hours, std::uint8_t minutes, std::uint8_t seconds)
{
    const std::string_view n = name_text(name);
    char text[text_room];
    const int length = std::snprintf(text, sizeof text, "%03d %.*s %03d:%02d:%02d", position,
                                     static_cast<int>(n.size()), n.data(), hours, minutes, seconds);
    put_text(entry, text, length);
}

void put_fame(hall_of_fame& entry, const ShortPlayer& holder)
{
    const std::string_view n = name_text(holder.Name);
    char text[text_room];
    const int length = std::snprintf(text, sizeof text, "%.*s %03d:%02d:%02d", static_cast<int>(n.size()),
                                     n.data(), holder.Hours, holder.Minutes, holder.Seconds);
    put_text(entry, text, length);
}

bool beats(const player_status& x, const player_status& y)
{
    const std::uint16_t px = x.position.get();
    const std::uint16_t py = y.position.get();
    return px > py ||
           (px == py && shorter(x.hours.stored, x.minutes, x.seconds, y.hours.stored, y.minutes, y.seconds) == 1);
}

} // namespace

void amiga_to_dos(const player_info& info, PlayerList& players, HallFame& fame)
{
    for (std::size_t i = 0; i < player_count; ++i)
        rebuild_player(info.player_list[i], info.player_status[i], players.Player[i]);
    for (std::size_t d = 0; d < 3; ++d)
        rebuild_fame(info.hall_of_fame[d], fame.ShortPlayer[d]);
}

void dos_to_amiga(const PlayerList& players, const HallFame& fame, player_info& info)
{
    info = player_info{};

    // Which player's line stands at each place of the ranking built so far.
    std::size_t ranked[player_count];
    for (std::size_t i = 0; i < player_count; ++i) {
        const Player& player = players.Player[i];

        info.player_list[i].number.set(static_cast<std::uint16_t>(i));
        std::memcpy(info.player_list[i].name, player.Name, name_size);

        player_status& status = info.player_status[i];
        for (word& w : status.skipped)
            w.set(0);
        const std::uint16_t p = scan_levels(player, status.skipped);
        status.reserved = 1;
        status.status = p == position_past_end ? status_past_end : p > position_past_end ? status_finished : 0;
        std::memcpy(status.name, player.Name, name_size);
        status.hours.set(player.Hours);
        status.minutes = player.Minutes;
        status.seconds = player.Seconds;
        status.position.set(p);

        // The new line moves up past every line whose player it beats.
        std::size_t at = i;
        for (; at > 0 && beats(status, info.player_status[ranked[at - 1]]); --at) {
            info.player_ranking[at] = info.player_ranking[at - 1];
            ranked[at] = ranked[at - 1];
        }
        put_ranking(info.player_ranking[at], p, player.Name, player.Hours, player.Minutes, player.Seconds);
        ranked[at] = i;
    }

    for (std::size_t d = 0; d < 3; ++d)
        put_fame(info.hall_of_fame[d], fame.ShortPlayer[d]);
    std::memset(info.unused_zero, 0, sizeof info.unused_zero);
}

int shorter(std::uint16_t hours1, std::uint8_t minutes1, std::uint8_t seconds1,
            std::uint16_t hours2, std::uint8_t minutes2, std::uint8_t seconds2)
{
    const std::uint16_t h1 = endian(hours1);
    const std::uint16_t h2 = endian(hours2);
    if (h1 != h2)
        return h1 < h2 ? 1 : 0;
    if (minutes1 != minutes2)
        return minutes1 < minutes2 ? 1 : 0;
    return seconds1 < seconds2 ? 1 : 0;
}

bool adc(const std::string& aname, const std::string& dnamep, const std::string& dnameh,
         const Options& options)
{
    Replacement step(options);
    step.uses(aname, false, true);
    step.uses(dnamep, true);
    step.uses(dnameh, true);
    player_info info{};
    if (!step.read_record(aname, info))
        return false;
    PlayerList players{};
    HallFame fame{};
    amiga_to_dos(info, players, fame);

    // Both files are staged before either replaces its target.
    if (!step.add_record(dnamep, players) || !step.add_record(dnameh, fame) || !step.commit() || interrupted() != 0)
        return false;
    return show(info, options);
}

bool dac(const std::string& aname, const std::string& dnamep, const std::string& dnameh,
         const Options& options)
{
    Replacement step(options);
    step.uses(dnamep, false);
    step.uses(dnameh, false);
    step.uses(aname, true, true);
    PlayerList players{};
    HallFame fame{};
    // Both inputs are read, so that each fault is told at once.
    const bool have_players = step.read_record(dnamep, players);
    const bool have_fame = step.read_record(dnameh, fame);
    if (!have_players || !have_fame)
        return false;
    player_info info{};
    dos_to_amiga(players, fame, info);

    if (!step.add_record(aname, info) || !step.commit() || interrupted() != 0)
        return false;
    return show(info, options);
}

} // namespace kaldoc
