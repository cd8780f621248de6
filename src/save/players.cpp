#include "save/players.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "store/fileio.h"
#include "save/report.h"

namespace kaldoc {

namespace {

// ---- Amiga to DOS ------------------------------------------------------------

// Room for any int in each number, so nothing is ever cut by the formatting.
constexpr std::size_t int_digits = 11; // "-2147483648"

constexpr std::uint16_t max_hours = 255;
constexpr std::uint8_t max_minutes = 59;
constexpr std::uint8_t max_seconds = 59;
constexpr std::uint16_t last_state_level = 113; // Levels holds 113 entries

// Who a note is about: "player BOB" (the number where there is no name),
// "hall-of-fame place 1 BOB".
std::string who(std::size_t number, const char (&name)[name_size])
{
    const std::string_view n = name_text(name);
    std::string text = "player ";
    if (n.empty())
        text.append(std::to_string(number)).append(" (no name)");
    else
        text.append(n);
    return text;
}

std::string fame_holder(std::size_t place, const char (&name)[name_size])
{
    const std::string_view n = name_text(name);
    std::string text = "hall-of-fame place ";
    text.append(std::to_string(place + 1));
    if (!n.empty())
        text.append(" ").append(n);
    return text;
}

std::string time_text(int hours, int minutes, int seconds)
{
    char text[3 * int_digits + 3];
    const int n = std::snprintf(text, sizeof text, "%03d:%02d:%02d", hours, minutes, seconds);
    return {text, n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof text - 1)};
}

constexpr std::string_view dos_most = " kept as 255:59:59, the most the DOS edition holds";

void rebuild_player(const player_list& entry, const player_status& status, std::size_t number, Player& out,
                    Notes& notes)
{
    std::memcpy(out.Name, entry.name, name_size);
    out.Zero = 0;

    const std::uint16_t h = status.hours.get();
    if (h > max_hours) {
        out.Hours = static_cast<std::uint8_t>(max_hours);
        out.Minutes = max_minutes;
        out.Seconds = max_seconds;
        notes.push_back(who(number, entry.name) + ": time " + time_text(h, status.minutes, status.seconds) +
                        std::string(dos_most));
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
        if (x < 1)
            continue; // empty slot
        if (x > last_state_level) {
            notes.push_back(who(number, entry.name) + ": skipped level " + std::to_string(x) +
                            " dropped, the DOS edition has no state for it");
            continue;
        }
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

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// " hhh:mm:ss" at the end of `text`.
bool ends_in_time(std::string_view text)
{
    if (text.size() < 10)
        return false;
    const std::string_view t = text.substr(text.size() - 10);
    return t[0] == ' ' && is_digit(t[1]) && is_digit(t[2]) && is_digit(t[3]) && t[4] == ':' && is_digit(t[5]) &&
           is_digit(t[6]) && t[7] == ':' && is_digit(t[8]) && is_digit(t[9]);
}

void rebuild_fame(const hall_of_fame& entry, std::size_t place, ShortPlayer& out, Notes& notes)
{
    // A name shorter than 8 characters moves the time to the left: the text
    // up to its first zero is then the name and " hhh:mm:ss".
    const std::string_view whole(reinterpret_cast<const char*>(&entry), sizeof entry);
    const std::string_view text = whole.substr(0, std::min(whole.find('\0'), whole.size()));
    std::string_view time(entry.time, sizeof entry.time);
    std::memset(out.Name, 0, name_size);
    if (text.size() < sizeof entry && ends_in_time(text)) {
        std::memcpy(out.Name, text.data(), text.size() - 10);
        time = text.substr(text.size() - 9);
    } else {
        std::memcpy(out.Name, entry.name, name_size);
    }
    out.Zero = 0;

    // "hhh:mm:ss": each number read from its own columns only, so that the
    // next entry's text never runs into the seconds.
    const int hours = parse_number(time.substr(0, 3));
    const int minutes = parse_number(time.substr(4, 2));
    const int seconds = parse_number(time.substr(7, 2));
    if (hours > max_hours) {
        out.Hours = static_cast<std::uint8_t>(max_hours);
        out.Minutes = max_minutes;
        out.Seconds = max_seconds;
        notes.push_back(fame_holder(place, out.Name) + ": time " +
                        time_text(hours, minutes, seconds) + std::string(dos_most));
    } else {
        out.Hours = static_cast<std::uint8_t>(hours);
        out.Minutes = static_cast<std::uint8_t>(minutes);
        out.Seconds = static_cast<std::uint8_t>(seconds);
    }
}

// ---- DOS to Amiga ------------------------------------------------------------

// Scans the level states into the position and up to three skipped levels;
// the skipped slots it does not fill are left as they are.
std::uint16_t scan_levels(const Player& player, std::size_t number, word (&skipped)[3], Notes& notes)
{
    std::uint16_t p = 0;
    std::size_t s = 0;
    for (std::uint16_t b = 0; b < level_count; ++b) {
        const std::uint8_t state = player.Levels[b];
        if (state == state_skipped && s == 3) {
            const auto solved = std::count(player.Levels + b + 1, player.Levels + level_count, state_solved);
            std::string note = who(number, player.Name) + ": level " + std::to_string(b + 1) +
                               " is a fourth skipped level, which the Amiga edition cannot hold: the player stands "
                               "at level " +
                               std::to_string(b + 1);
            if (solved > 0)
                note += ", and the " + std::to_string(solved) +
                        (solved == 1 ? " level solved after it is not carried" : " levels solved after it are not carried");
            notes.push_back(std::move(note));
        }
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

void put_fame(hall_of_fame& entry, std::size_t place, const ShortPlayer& holder, Notes& notes)
{
    if (holder.Minutes > 99 || holder.Seconds > 99)
        notes.push_back(fame_holder(place, holder.Name) + ": time " +
                        time_text(holder.Hours, holder.Minutes, holder.Seconds) +
                        " does not fit the Amiga edition's hhh:mm:ss text and will not read back");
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

// One line each, naming the file the value came from.
void tell_notes(const std::string& file, const Notes& notes, std::string_view fame_prefix = {},
                const std::string& fame_file = {})
{
    for (const std::string& note : notes)
        error(!fame_prefix.empty() && note.starts_with(fame_prefix) ? fame_file : file, note);
}

} // namespace

Notes amiga_to_dos(const player_info& info, PlayerList& players, HallFame& fame)
{
    Notes notes;
    for (std::size_t i = 0; i < player_count; ++i)
        rebuild_player(info.player_list[i], info.player_status[i], i, players.Player[i], notes);
    for (std::size_t d = 0; d < 3; ++d)
        rebuild_fame(info.hall_of_fame[d], d, fame.ShortPlayer[d], notes);
    return notes;
}

Notes dos_to_amiga(const PlayerList& players, const HallFame& fame, player_info& info)
{
    Notes notes;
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
        const std::uint16_t p = scan_levels(player, i, status.skipped, notes);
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
        put_fame(info.hall_of_fame[d], d, fame.ShortPlayer[d], notes);
    std::memset(info.unused_zero, 0, sizeof info.unused_zero);
    return notes;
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

std::optional<player_info> adc(const std::string& aname, const std::string& dnamep, const std::string& dnameh,
                               const Options& options)
{
    const KeepLocks run;
    return adc(run, aname, dnamep, dnameh, options);
}

std::optional<player_info> adc(const KeepLocks& run, const std::string& aname, const std::string& dnamep,
                               const std::string& dnameh, const Options& options)
{
    Replacement step(run, options);
    step.uses(aname, false, Replacement::Images::amiga);
    step.uses(dnamep, true, Replacement::Images::dos);
    step.uses(dnameh, true, Replacement::Images::dos);
    player_info info{};
    if (!step.read_record(aname, info))
        return std::nullopt;
    PlayerList players{};
    HallFame fame{};
    tell_notes(aname, amiga_to_dos(info, players, fame));

    // Both files are staged before either replaces its target.
    if (!step.add_record(dnamep, players) || !step.add_record(dnameh, fame) || !commit_told(step, options))
        return std::nullopt;
    return info;
}

namespace {

// The DOS pair read within `step` and turned into the Amiga block, with the
// notes on what the Amiga edition cannot hold told.
std::optional<player_info> read_dos(Replacement& step, const std::string& dnamep, const std::string& dnameh)
{
    PlayerList players{};
    HallFame fame{};
    // Both inputs are read, so that each fault is told at once.
    const bool have_players = step.read_record(dnamep, players);
    const bool have_fame = step.read_record(dnameh, fame);
    if (!have_players || !have_fame)
        return std::nullopt;
    player_info info{};
    tell_notes(dnamep, dos_to_amiga(players, fame, info), "hall-of-fame", dnameh);
    return info;
}

} // namespace

std::optional<player_info> dac(const std::string& aname, const std::string& dnamep, const std::string& dnameh,
                               const Options& options)
{
    const KeepLocks run;
    return dac(run, aname, dnamep, dnameh, options);
}

std::optional<player_info> dac(const KeepLocks& run, const std::string& aname, const std::string& dnamep,
                               const std::string& dnameh, const Options& options)
{
    Replacement step(run, options);
    step.uses(dnamep, false, Replacement::Images::dos);
    step.uses(dnameh, false, Replacement::Images::dos);
    step.uses(aname, true, Replacement::Images::amiga);
    const std::optional<player_info> info = read_dos(step, dnamep, dnameh);
    if (!info || !step.add_record(aname, *info) || !commit_told(step, options))
        return std::nullopt;
    return info;
}

std::optional<player_info> look_amiga(const std::string& aname, const Options& options)
{
    Replacement step(options);
    step.uses(aname, false, Replacement::Images::amiga);
    player_info info{};
    if (!step.read_record(aname, info))
        return std::nullopt;
    return info;
}

std::optional<player_info> look_dos(const std::string& dnamep, const std::string& dnameh, const Options& options)
{
    Replacement step(options);
    step.uses(dnamep, false, Replacement::Images::dos);
    step.uses(dnameh, false, Replacement::Images::dos);
    return read_dos(step, dnamep, dnameh);
}

} // namespace kaldoc
