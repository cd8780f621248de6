// Any 2048 bytes as an Amiga player block: the DOS records rebuilt from it
// must be well formed whatever the block holds.
#include <algorithm>
#include <cstring>

#include "check.h"
#include "save/players.h"
#include "save/records.h"

using namespace kaldoc;
using kaldoc::fuzz::require;

namespace {

constexpr std::uint16_t last_state_level = 113; // Levels has 113 entries

// The level states a player must end up with: levels below the position
// solved (none for position 0), skipped levels that fit a state byte
// marked 2, everything else open.
void check_levels(const Player& p, const player_status& s, std::size_t i)
{
    const std::uint16_t position = s.position.get();
    bool skipped[last_state_level] = {};
    for (const word& w : s.skipped) {
        const std::uint16_t x = w.get();
        if (x >= 1 && x <= last_state_level)
            skipped[x - 1] = true;
    }
    for (std::size_t b = 0; b < last_state_level; ++b) {
        std::uint8_t want = state_open;
        if (skipped[b])
            want = state_skipped;
        else if (b < level_count && b + 1 < position)
            want = state_solved;
        require(p.Levels[b] == want, "level state", i * 1000 + b);
    }

    // The first usable skipped level wins; without one the position, kept
    // within the state bytes (position 0 starts at level 1).
    std::uint8_t startup = position == 0 ? 1 : static_cast<std::uint8_t>(std::min(position, last_state_level));
    for (std::size_t k = 3; k-- > 0;) {
        const std::uint16_t x = s.skipped[k].get();
        if (x >= 1 && x <= last_state_level)
            startup = static_cast<std::uint8_t>(x);
    }
    require(p.Startup_Level == startup, "Startup_Level", i);
    require(p.Startup_Level <= last_state_level, "Startup_Level at most 113", i);
}

void check_time(const Player& p, const player_status& s, std::size_t i)
{
    const std::uint16_t h = s.hours.get();
    if (h > 255) {
        require(p.Hours == 255 && p.Minutes == 59 && p.Seconds == 59, "time over 255 hours", i);
    } else {
        require(p.Hours == h && p.Minutes == s.minutes && p.Seconds == s.seconds, "time copied", i);
    }
}

// A time text of plain digits ("hhh:mm:ss") must read back as those
// numbers, or 255:59:59 when the hours do not fit a byte.
void check_fame_time(const ShortPlayer& holder, const char* t, std::size_t d)
{
    auto digits = [t](std::size_t from, std::size_t n) {
        int v = 0;
        for (std::size_t k = from; k < from + n; ++k) {
            if (t[k] < '0' || t[k] > '9')
                return -1;
            v = v * 10 + (t[k] - '0');
        }
        return v;
    };
    const int h = digits(0, 3), m = digits(4, 2), s = digits(7, 2);
    if (h < 0 || m < 0 || s < 0)
        return;
    if (h > 255)
        require(holder.Hours == 255 && holder.Minutes == 59 && holder.Seconds == 59, "hall of fame over 255 hours", d);
    else
        require(holder.Hours == h && holder.Minutes == m && holder.Seconds == s, "hall of fame time read back", d);
}

// The length of a text "NAME hhh:mm:ss" with a name of 0 to 7 characters,
// ended by a zero within the entry, or 0 for any other text.
std::size_t short_form(const hall_of_fame& entry)
{
    const char* text = reinterpret_cast<const char*>(&entry); // all its 18 bytes
    std::size_t n = 0;
    while (n < sizeof entry && text[n] != '\0')
        ++n;
    if (n < 10 || n >= sizeof entry)
        return 0;
    const char* t = text + n - 10;
    const char shape[] = " ddd:dd:dd";
    for (std::size_t k = 0; k < 10; ++k)
        if (shape[k] == 'd' ? t[k] < '0' || t[k] > '9' : t[k] != shape[k])
            return 0;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto info = fuzz::load<player_info>(data, size);

    // Two runs over differently filled outputs: any byte left unset, or any
    // dependence on something but the block, shows as a difference.
    PlayerList players{};
    PlayerList again{};
    HallFame fame{};
    HallFame fame_again{};
    fuzz::poison(players, 0xA5);
    fuzz::poison(fame, 0xA5);
    fuzz::poison(again, 0x5A);
    fuzz::poison(fame_again, 0x5A);
    amiga_to_dos(info, players, fame);
    amiga_to_dos(info, again, fame_again);
    require(fuzz::same(players, again), "players a pure function of the block");
    require(fuzz::same(fame, fame_again), "hall of fame a pure function of the block");

    for (std::size_t i = 0; i < player_count; ++i) {
        const Player& p = players.Player[i];
        const player_status& s = info.player_status[i];
        require(std::memcmp(p.Name, info.player_list[i].name, name_size) == 0, "name from the player list", i);
        require(p.Zero == 0, "Zero", i);
        for (std::size_t b = 0; b < sizeof p.Levels; ++b)
            require(p.Levels[b] <= state_skipped, "state 0, 1 or 2", i * 1000 + b);
        check_levels(p, s, i);
        check_time(p, s, i);
        require(p.Reserved1 == 0, "Reserved1", i);
        require(p.Reserved2 == (s.status == status_finished ? 1 : 0), "Reserved2 from the status", i);
    }
    for (std::size_t d = 0; d < 3; ++d) {
        const ShortPlayer& holder = fame.ShortPlayer[d];
        const hall_of_fame& entry = info.hall_of_fame[d];
        require(holder.Zero == 0, "hall of fame Zero", d);
        if (const std::size_t n = short_form(entry); n != 0) {
            char name[name_size] = {};
            std::memcpy(name, entry.name, n - 10);
            require(std::memcmp(holder.Name, name, name_size) == 0, "short hall of fame name", d);
            check_fame_time(holder, reinterpret_cast<const char*>(&entry) + n - 9, d);
        } else {
            require(std::memcmp(holder.Name, entry.name, name_size) == 0, "hall of fame name", d);
            check_fame_time(holder, entry.time, d);
        }
    }
    return 0;
}
